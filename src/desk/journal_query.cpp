// The filter words of the journal read once, for the HTTP journal and the CLI alike.
#include "desk/journal_query.hpp"

#include <charconv>
#include <regex>

#include "desk/journal.hpp"
#include "desk/vocabulary.hpp"

namespace kelbra::desk {

namespace {

// The word goes along apart from the sentence, so a caller can tell which filter was refused; the
// sentence quotes the text as given.
WordRefused refused(const std::string& word, const std::string& text, const std::string& why) {
  return {word, "\"" + text + "\" refused: " + why};
}

// The whole text must be the number: "12x" stops from_chars before the end, " 12" and "+12" do not
// parse, a value past 64 bits sets ec, and a negative one falls below min. All get the same
// refusal.
std::expected<std::int64_t, WordRefused> whole(const std::string& word, const std::string& text, std::int64_t min) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || v < min)
    return std::unexpected(refused(word, text, "give a whole number from " + std::to_string(min)));
  return v;
}

// A time's bound as the query compares it: a UTC prefix.
std::expected<std::string, WordRefused> bound(const std::string& word, const std::string& text, bool until,
                                              const util::TimeZone& zone) {
  // Groups used below: 1 to 3 the date, 5 hour, 7 minute, 9 second, 10 the fraction with its
  // point, 11 the Z. Group 11 matches even when empty, so its length is tested, not matched. A
  // group added here shifts these numbers.
  static const std::regex kForm(R"((\d{4})-(\d{2})-(\d{2})(T(\d{2})(:(\d{2})(:(\d{2})(\.\d{1,3})?)?)?)?(Z?))");
  std::smatch m;
  // A part left out passes, so a date alone is enough; stoi only sees the digits the form let
  // through.
  const auto in = [&m](int group, int low, int high) {
    return !m[group].matched || (std::stoi(m[group]) >= low && std::stoi(m[group]) <= high);
  };
  // Years past the clock's reach (2262) would overflow it; no journal entry is outside these.
  if (!std::regex_match(text, m, kForm) || !in(1, 1970, 2199) || !in(2, 1, 12) || !in(3, 1, 31) || !in(5, 0, 23) ||
      !in(7, 0, 59) || !in(9, 0, 59) || (m[10].matched && !m[11].length()))
    return std::unexpected(refused(word, text,
                                   "give a date YYYY-MM-DD or a date and time YYYY-MM-DDThh:mm[:ss], the hotel's, "
                                   "from 1970 to 2199; with a Z at its end (and milliseconds if need be) it is UTC"));
  // The Z is cut off, as the bounds carry no zone mark: "2026-12-23T12:30:05.250Z" comes back as
  // "2026-12-23T12:30:05.250", while without a fraction the Z only makes history_bound reckon in
  // UTC instead of the hotel's zone.
  const bool utc = m[11].length() > 0;
  const std::string wall = utc ? text.substr(0, text.size() - 1) : text;
  // To the millisecond it is a stamp as the journal keeps them.
  if (m[10].matched) return wall;
  return history_bound(wall, until, utc ? util::TimeZone::utc() : zone);
}

}  // namespace

// Stops at the first word refused, in the order below. Encoder, actor, reference and room are
// taken as they come; a value no entry has is not refused here.
std::expected<JournalQuery, WordRefused> journal_query(const JournalWords& w, const util::TimeZone& zone) {
  JournalQuery q;
  q.encoder = w.encoder;
  q.actor = w.actor;
  q.reference = w.reference;
  q.room = w.room;
  if (w.operation) {
    if (stored_operations(*w.operation).empty())
      return std::unexpected(refused("operation", *w.operation,
                                     "it is no operation of the journal; give " + listed(journal_operations())));
    // The word itself is kept, not the stored operations it stands for; those were looked up only
    // to see that there are some.
    q.operation = w.operation;
  }
  if (w.state) {
    if (!stored_state(*w.state))
      return std::unexpected(
          refused("state", *w.state, "it is no state of the journal; give " + listed(journal_states())));
    q.state = w.state;
  }
  if (w.job) {
    const auto id = whole("job", *w.job, 1);
    if (!id) return std::unexpected(id.error());
    // The minimum of 1 above keeps the cast from wrapping a negative number.
    q.job = static_cast<std::uint64_t>(*id);
  }
  // Both bounds take one path; only until differs, choosing the last second a time names instead
  // of its first.
  for (const auto& [word, text, until, into] :
       {std::tuple{"since", &w.since, false, &q.since}, std::tuple{"until", &w.until, true, &q.until}}) {
    if (!*text) continue;
    const auto b = bound(word, **text, until, zone);
    if (!b) return std::unexpected(b.error());
    *into = *b;
  }
  // Tested before either is parsed, so two cursors are refused as a pair even when one is no
  // number.
  if (w.before && w.after)
    return std::unexpected(
        refused("after", *w.after, "give either before (older entries) or after (newer ones), not both"));
  if (w.before) {
    const auto c = whole("before", *w.before, 0);
    if (!c) return std::unexpected(c.error());
    q.before = *c;
  }
  if (w.after) {
    const auto c = whole("after", *w.after, 0);
    if (!c) return std::unexpected(c.error());
    q.after = *c;
    // A cursor of 0 is allowed and still turns the order round, so after 0 differs from giving no
    // cursor.
    q.oldest_first = true;
  }
  return q;
}

}  // namespace kelbra::desk
