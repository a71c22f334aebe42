// Option parsing and the printing of card explanations.
#include <algorithm>
#include <charconv>
#include <limits>
#include <iostream>
#include <regex>

#include "card_prompt.hpp"
#include "cli.hpp"
#include "drivers.hpp"
#include "desk/card_fields.hpp"
#include "desk/json.hpp"
#include "desk/owner.hpp"
#include "service_desk.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace kelbra::cli {

// Turns global options and option text into checked values, and prints the results. Context opens
// things in layers on first use: the desk needs the journal and the configuration, the journal
// needs the configuration for its path, and the encoder kind needs the configuration only when
// --encoder is absent. The parsers take an option's name with its text and throw a UsageError
// naming that option, so a bad value stops the command at once. The printing helpers write to
// standard output, with printable() escaping echoed text. The walk over the command tree at the
// end only changes help output.
EncoderKind Context::kind() {
  if (!encoder_given) return config().encoder;
  return accept(parse_encoder_kind(encoder_name), "--encoder", encoder_name);
}

const desk::Config& Context::config() {
  if (config_) return *config_;
  auto loaded = desk::load_config(desk::ConfigSources::from_environment(config_file));
  if (!loaded) throw UsageError(loaded.error().message, loaded.error().failure);
  // An option given on the command line overrides the file.
  if (encoder_given) {
    loaded->encoder = accept(parse_encoder_kind(encoder_name), "--encoder", encoder_name);
    loaded->set_by("desk.encoder", "--encoder");
  }
  if (!journal_file.empty()) {
    loaded->journal = journal_file;
    loaded->set_by("journal.path", "--journal");
  }
  if (!workstation.empty()) {
    loaded->workstation = workstation;
    loaded->set_by("desk.workstation", "--workstation");
  }
  if (no_verify) loaded->set_by("desk.verify", "--no-verify");
  if (no_wait) {
    loaded->card_wait_seconds = 0;
    loaded->set_by("desk.card_wait_seconds", "--no-wait");
  }
  return *(config_ = std::move(*loaded));
}

const util::Clock& Context::clock() {
  if (!clock_) clock_ = std::make_unique<util::SystemClock>(config().time_zone);
  return *clock_;
}

desk::Journal& Context::journal() {
  if (journal_) return *journal_;
  auto opened = desk::Journal::open(config().journal, clock());
  if (!opened) throw DeviceFailure(opened.error());
  journal_ = std::move(*opened);
  // What a crash or a pulled plug left between a write and its outcome.
  const auto interrupted = journal_->recover(config().workstation);
  if (interrupted && !interrupted->empty()) {
    std::cerr << "kelbra: " << interrupted->size()
              << " card operation(s) were interrupted before their outcome was recorded; the card may exist:\n";
    for (const desk::Entry& e : *interrupted)
      std::cerr << "  entry " << e.id << "  " << e.time << "  " << e.operation << (e.room.empty() ? "" : " room ")
                << e.room << "  " << e.kind << "\n";
    std::cerr << "kelbra: they are marked unconfirmed (kelbra journal --status unconfirmed); read such a card with "
                 "kelbra read to see what it holds.\n";
  }
  // The hotel's privacy policy holds for the tool's own opening as for the service's.
  if (config().guest_name_days > 0 || config().keep_days > 0)
    if (const auto removed = journal_->apply_retention(config().guest_name_days, config().keep_days); !removed)
      throw DeviceFailure(removed.error());
  return *journal_;
}

// Every device command reaches its encoder through encoder() or desk(): the
// lock is taken here, once, before the first exchange, and held to the end.
void Context::own_encoder(EncoderKind k) {
  require_driver(k);
  if (encoder_lock_) return;
  std::string program = "kelbra";
  for (const CLI::App* at = app; at;) {
    const auto chosen = at->get_subcommands();
    if (chosen.empty()) break;
    at = chosen.front();
    program += " " + at->get_name();
  }
  encoder_lock_.emplace(done(desk::own_encoder(k, program)));
}

Encoder Context::encoder() {
  const EncoderKind k = kind();
  own_encoder(k);
  return Encoder(k);
}

desk::Desk& Context::desk() {
  if (!desk_) {
    const EncoderKind k = kind();
    own_encoder(k);
    desk_ = std::make_unique<desk::Desk>(config(), journal(), k);
    card_prompt_ = std::make_unique<CardPrompt>();
    desk_->set_card_waiter(card_prompt_.get());
  }
  return *desk_;
}

ServiceDesk* Context::service() {
  if (direct) return nullptr;
  if (!service_) {
    service_ = std::shared_ptr<ServiceDesk>(ServiceDesk::find(config_file, kind()));
    // These choose the direct path's journal and writes; the service keeps its own.
    if (*service_ && (!journal_file.empty() || !workstation.empty() || no_verify))
      throw UsageError(
          "--journal, --workstation and --no-verify are for driving the encoder directly, but the key "
          "service at " +
          (*service_)->socket() +
          " drives it: leave them out, or stop the service and "
          "add --direct");
  }
  return service_->get();
}

SiteCode Context::site(const std::string& text) {
  if (!text.empty()) return accept(SiteCode::make(parse_number("--site", text, 0, SiteCode::kMax)), "--site", text);
  if (config().site) return *config().site;
  throw UsageError(
      "no site code: give --site, or set site in the [hotel] section of the configuration "
      "(kelbra config show says which file is read)");
}

std::string journal_time(const std::string& option, const std::string& text) {
  static const std::regex kForm(R"(\d{4}-\d{2}-\d{2}(T\d{2}(:\d{2}(:\d{2})?)?)?)");
  if (!text.empty() && !std::regex_match(text, kForm))
    throw UsageError(option + " \"" + printable(text) +
                     "\" refused: give a date YYYY-MM-DD or a date and time "
                     "YYYY-MM-DDThh:mm");
  return text;
}

desk::Job cli_job(const std::string& reference) { return {"cli", reference, ""}; }

DateTime validity_end(Context& ctx, const DateTime& begin, const std::string& end, const std::string& nights) {
  if (!end.empty() && !nights.empty()) throw UsageError("give either --end (--until) or --nights, not both");
  if (!end.empty()) return date_time(ctx, "--end", end);
  if (nights.empty())
    throw UsageError("give the end of the validity: --end (or --until) YYYY-MM-DDThh:mm, or --nights N");
  const auto n = static_cast<int>(parse_number("--nights", nights, 1, 365));
  const auto t = desk::days_after(begin, n, ctx.config().check_out.hour, ctx.config().check_out.minute);
  return accept(t, "--nights", nights);
}

std::int64_t parse_whole(std::string_view option, std::string_view text, std::int64_t min, std::int64_t max) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string_view digits = hex ? text.substr(2) : text;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
  // "-0" is no way to write 0: a sign slipped in where none belongs.
  const bool negative_zero = !digits.empty() && digits.front() == '-' && v == 0;
  if (digits.empty() || (ec != std::errc{} && ec != std::errc::result_out_of_range) ||
      end != digits.data() + digits.size() || negative_zero)
    throw UsageError(
        std::string(option) + " " +
        desk::refusal("\"" + printable(text) + "\"", "it is no number; give a number from " + std::to_string(min) +
                                                         " to " + std::to_string(max) + " (decimal, or hex with 0x)"));
  // Too many digits for any range: out of range, not unreadable.
  if (ec == std::errc::result_out_of_range)
    return digits.front() == '-' ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return v;
}

std::int64_t parse_number(std::string_view option, std::string_view text, std::int64_t min, std::int64_t max) {
  const std::int64_t v = parse_whole(option, text, min, max);
  if (v < min || v > max)
    throw UsageError(std::string(option) + " " +
                     desk::refusal("\"" + printable(text) + "\"", desk::out_of_range(min, max)));
  return v;
}

std::uint8_t parse_byte(std::string_view option, std::string_view text) {
  return static_cast<std::uint8_t>(parse_number(option, text, 0, 255));
}

std::vector<std::uint8_t> parse_bytes(std::string_view option, std::string_view text) {
  return accept(parse_hex(text), option, text);
}

DateTime date_time(Context& ctx, std::string_view option, const std::string& text) {
  if (text == "now") return accept(desk::card_now(ctx.clock()), option, text);
  return accept(DateTime::parse(text), option, text);
}

// A second call on the same subcommand replaces the first footer, so several examples go into one
// text, each later line bringing its own two-space indent.
void example(CLI::App* sub, std::string_view text) { sub->footer("Example:\n  " + std::string(text)); }

std::string with_article(std::string_view noun) {
  const bool vowel = !noun.empty() && std::string_view("aeiou").find(noun.front()) != std::string_view::npos;
  return (vowel ? "an " : "a ") + std::string(noun);
}

// A path or text that is not UTF-8 (a state directory named in another
// encoding) cannot go into JSON as it is: its bad bytes become U+FFFD.
void print_json(const Json& j) { std::cout << j.dump(2, ' ', false, Json::error_handler_t::replace) << "\n"; }

namespace {
// The length of the UTF-8 sequence at the start of text, or 0 when it is none
// or a control character (C1 controls are two-byte sequences C2 80 to C2 9F).
std::size_t printable_sequence(std::string_view text) {
  // Reads through unsigned char, because plain char may be signed and bytes from 0x80 up would
  // then compare as negative.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return lead >= 0x20 && lead != 0x7F ? 1 : 0;
  std::size_t n = 0;
  std::uint32_t code = 0;
  // Leads C0 and C1 are left out, since they could only start an overlong form of an ASCII
  // character.
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    code = lead & 0x07u;
  } else {
    return 0;
  }
  if (text.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: for C3 A9 the lead leaves 3, and 3 << 6 | 0x29 gives
    // 0xE9.
    code = (code << 6) | (byte(i) & 0x3Fu);
  }
  // Indexed by sequence length, this rejects overlong forms: E0 80 80 decodes to 0, below 0x800.
  // The next line also rejects surrogates, such as ED A0 80, and values above 0x10FFFF.
  const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  const bool valid = code >= smallest[n] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
  return valid && (code < 0x80 || code > 0x9F) ? n : 0;
}
}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t n = printable_sequence(text);
    if (n != 0) {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
      continue;
    }
    const auto b = static_cast<std::uint8_t>(text.front());
    out += "\\x";
    out += hex::digit_char(b >> 4);
    out += hex::digit_char(b & 0xF);
    text.remove_prefix(1);
  }
  return out;
}

void print_explanation(const CardExplanation& e) {
  // The widths are taken over all fields before anything is printed, so the subtractions in the
  // second loop cannot go below zero.
  std::size_t label_width = 0, value_width = 0;
  for (const Field& f : e.fields) {
    label_width = std::max(label_width, f.label.size());
    value_width = std::max(value_width, f.value.size());
  }
  for (const Field& f : e.fields) {
    std::string line = "  " + f.label + std::string(label_width - f.label.size() + 2, ' ') + f.value;
    if (!f.detail.empty()) line += std::string(value_width - f.value.size() + 2, ' ') + "(" + f.detail + ")";
    std::cout << line << "\n";
  }
  // "Image" has five letters, so the padding label_width - 5 + 2 becomes label_width - 3. With a
  // label width of 9 that is six spaces, and the hex starts in the value column.
  std::cout << "  Image" << std::string(label_width - 3, ' ') << hex_text(e.image) << "\n";
  for (const std::string& n : e.notes) std::cout << "  Note: " << n << "\n";
}

}  // namespace kelbra::cli

namespace kelbra::cli {

namespace {

// Each option's value as its help names it: the type and the range accepted
// (a card's fields name theirs from their description).
constexpr std::pair<std::string_view, std::string_view> kValueTypes[] = {
    {"--begin", "DATE-TIME|now"},
    {"--until", "DATE-TIME"},
    {"--time", "DATE-TIME"},
    {"--nights", "1..365"},
    {"--format", "table|csv|json"},
    {"--max", "0..256"},
    {"--value", "0..255"},
    {"--mode1", "0..255"},
    {"--mode2", "0..255"},
    {"--address", "0..255"},
    {"--data", "HEX"},
    {"--type", "0..2"},
    {"--to", "guest|f|same|read-only"},
    {"--encoder", "d12|d12c"},
    {"--config", "FILE"},
    {"--journal", "FILE"},
    {"--workstation", "NAME"},
    {"--room", "ROOM"},
    {"--reference", "TEXT"},
    {"--encoding", "utf-8|windows-1252|latin-1"},
    {"--separator", ",|;"},
    {"--since", "DATE[Thh:mm]"},
    {"--operation", "OPERATION"},
    {"--status", "STATE"},
    {"--page-size", "1..100000"},
    {"--state-dir", "DIR"},
    {"--token-file", "FILE"},
    {"--port", "PORT"},
    {"--after", "CURSOR|ENTRY-ID"},
    {"--before", "CURSOR"},
    {"--job", "JOB-ID"},
    {"--image", "HEX×20"},
    {"--serial", "HEX×4"},
    {"--seconds", "0..62"},
    {"--count", "1..256"},
};

}  // namespace

void name_value_types(CLI::App& app) {
  for (CLI::Option* o : app.get_options()) {
    for (const auto& [name, type] : kValueTypes)
      if (o->check_lname(std::string(name.substr(2)))) o->type_name(std::string(type));
    // Every text the tool takes is UTF-8 before it reaches a journal.
    if (o->get_type_size() != 0)
      o->check(
          [](const std::string& value) {
            return util::is_utf8(value) ? std::string()
                                        : "\"" + printable(value) + "\" is not UTF-8 text; give it as UTF-8";
          },
          "");
  }
  for (CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) name_value_types(*sub);
}

}  // namespace kelbra::cli
