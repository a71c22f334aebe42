// The token file: tokens made, revoked and checked, read again when the file changes.
#include "service/tokens.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "service/job.hpp"
#include "util/digest.hpp"
#include "util/hex.hpp"
#include "util/platform.hpp"

namespace kelbra::service {

namespace {

// 32 bytes from the system's random source, as 64 hex digits after a prefix
// that makes a leaked token easy to recognise.
std::string new_token() {
  std::array<std::uint8_t, 32> bytes{};
  // The token's whole strength is these 32 random bytes. The prefix adds none, yet it is part of
  // what gets hashed, so a token must be presented with it.
  util::random_bytes(bytes);
  return "kbt_" + hex::lower_text(bytes);
}

// Compares without stopping at the first difference.
bool same(std::string_view a, std::string_view b) {
  // Unequal lengths may return at once: read() keeps only hashes of 64 digits, so the length tells
  // nothing about a stored one.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// A name has to stay one field of the token file. A space in it would shift hash and creation time
// in read(), and a leading '#' would turn its line into a comment.
bool valid_token_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' && c != ':') return false;
  return true;
}

TokenStore::TokenStore(std::filesystem::path file, Now now) : file_(std::move(file)), now_(std::move(now)) {}

// A line: name, hash, created, then role=<role> and expires=<UTC time> when
// given. A line of a file made before roles has neither and acts as admin; a
// line with a role or expiry this service cannot read is left out (refused),
// never given more than it says.
std::vector<TokenEntry> TokenStore::read() const {
  std::vector<TokenEntry> out;
  std::ifstream in(file_);
  std::string line;
  // A file that cannot be opened fails the first getline, so it reads as an empty list, not as an
  // error; add() relies on this to make the first token.
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    TokenEntry e;
    if (!(fields >> e.name >> e.hash >> e.created) || e.hash.size() != 64) continue;
    // The flag matters because an empty optional means something else later: rights() takes a
    // missing role for admin, and expired() takes a missing expiry for none. Once false it stays
    // false, even if a later field of the line reads well.
    bool readable = true;
    for (std::string extra; fields >> extra;) {
      if (extra.starts_with("role=")) {
        e.role = parse_role(std::string_view(extra).substr(5));
        readable = readable && e.role.has_value();
      } else if (extra.starts_with("expires=")) {
        e.expires = parse_utc(std::string_view(extra).substr(8));
        readable = readable && e.expires.has_value();
      } else {
        // An unknown field drops the line too, since it might be a limit this code would otherwise
        // ignore.
        readable = false;
      }
    }
    if (readable) out.push_back(e);
  }
  return out;
}

bool TokenStore::write(const std::vector<TokenEntry>& entries) const {
  std::error_code ec;
  // A bare file name has no parent path, and so no folder to make.
  if (file_.has_parent_path()) util::make_private_folder(file_.parent_path(), ec);
  std::string text =
      "# kelbra service tokens: name, SHA-256 of the token, created, role, expiry. Managed by `kelbra token`.\n";
  for (const TokenEntry& e : entries) {
    text += e.name + ' ' + e.hash + ' ' + e.created;
    // Role and expiry are written only when set, so an entry from before roles comes out of a
    // rewrite as it went in, and read() gives it the same rights.
    if (e.role) text += " role=" + std::string(name_of(*e.role));
    if (e.expires) text += " expires=" + utc_text(*e.expires);
    text += '\n';
  }
  return util::write_durably(file_, text);
}

std::optional<TokenStore::Added> TokenStore::add(const std::string& name, std::string& why, Role role,
                                                 std::optional<TimePoint> expires) {
  // Held from the read to the write, so that two threads cannot both find a name free or overwrite
  // each other's entry.
  const std::lock_guard lock(mutex_);
  if (!valid_token_name(name)) {
    why = "a token name is 1 to 64 letters, digits, '-', '_', '.' or ':'";
    return std::nullopt;
  }
  // The same comparison as expired(): a token whose expiry is exactly now would be refused at its
  // first use.
  if (expires && *expires <= now_()) {
    why = "it would have expired already (" + utc_text(*expires) + "); give a later time";
    return std::nullopt;
  }
  // Read from the file, not through current(), so the change is made to what the file holds now
  // and not to the cache.
  auto entries = read();
  for (const TokenEntry& e : entries)
    if (e.name == name) {
      why = "a token named " + name + " exists; revoke it first or choose another name";
      return std::nullopt;
    }
  // The token in clear lives only in this result; the entry below gets its hash. It is returned
  // only once the file is written, so no caller shows a token that was not stored.
  Added added{new_token()};
  entries.push_back({name, util::sha256_hex(added.token), utc_text(now_()), role, expires});
  if (!write(entries)) {
    why = "the token file " + file_.string() + " cannot be written";
    return std::nullopt;
  }
  // Makes the next current() read the file whatever its stamp says. As current() then takes that
  // for a first look, reread_ is set by hand, or the listener would miss this change. It is called
  // by the next list(), verify() or holder_of(), not from here.
  loaded_ = false;
  reread_ = true;
  return added;
}

bool TokenStore::revoke(const std::string& name) {
  const std::lock_guard lock(mutex_);
  auto entries = read();
  const auto n = std::erase_if(entries, [&](const TokenEntry& e) { return e.name == name; });
  loaded_ = false;
  reread_ = true;
  // An unknown name leaves the file untouched and gives false, as a failed write does.
  return n > 0 && write(entries);
}

bool TokenStore::set_role(const std::string& name, Role role, std::string& why) {
  const std::lock_guard lock(mutex_);
  auto entries = read();
  const auto e = std::ranges::find(entries, name, &TokenEntry::name);
  if (e == entries.end()) {
    why = "no token named " + name + " (see kelbra token list)";
    return false;
  }
  // Hash and expiry stay, so whatever is bound to the token's hash still finds it through
  // holder_of(), now with the new role.
  e->role = role;
  loaded_ = false;
  reread_ = true;
  if (write(entries)) return true;
  why = "the token file " + file_.string() + " cannot be written";
  return false;
}

// Read again whenever the file changed, so that a token revoked by
// `kelbra token revoke` is refused at once.
const std::vector<TokenEntry>& TokenStore::current() const {
  // Taken before the read: if the file changes in between, the older stamp is kept, the next look
  // sees a difference and reads again. With no stamp the list is empty and every token is refused.
  const auto stamp = util::file_stamp(file_);
  if (!loaded_ || stamp != cached_stamp_) {
    cached_ = stamp ? read() : std::vector<TokenEntry>{};
    reread_ = reread_ || loaded_;  // not the first look: the file changed
    cached_stamp_ = stamp;
    loaded_ = true;
  }
  // A reference into the cache, good only while mutex_ is held; callers copy what they need before
  // they let go.
  return cached_;
}

void TokenStore::on_reload(std::function<void()> listener) {
  const std::lock_guard lock(mutex_);
  on_reload_ = std::move(listener);
}

void TokenStore::reloaded() const {
  std::function<void()> listener;
  {
    // The flag is cleared and the listener copied under the lock, then called without it. A
    // listener may ask the store again, and mutex_ is not recursive; with the flag already down,
    // that inner call does not start the listener a second time.
    const std::lock_guard lock(mutex_);
    if (!reread_) return;
    reread_ = false;
    listener = on_reload_;
  }
  if (listener) listener();
}

std::vector<TokenEntry> TokenStore::list() const {
  std::vector<TokenEntry> out;
  {
    const std::lock_guard lock(mutex_);
    out = current();
  }
  reloaded();
  return out;
}

// The expiry is the first moment the token no longer works: one set to 18:00 is good at 17:59:59
// and refused at 18:00:00.
bool TokenStore::expired(const TokenEntry& e) const { return e.expires && *e.expires <= now_(); }

std::expected<TokenHolder, TokenProblem> TokenStore::verify(std::string_view token) const {
  const std::string hash = util::sha256_hex(token);
  std::optional<TokenEntry> found;
  {
    const std::lock_guard lock(mutex_);
    for (const TokenEntry& e : current())
      if (same(e.hash, hash)) found = e;
  }
  reloaded();
  if (!found)
    return std::unexpected(TokenProblem{TokenProblem::Kind::Unknown,
                                        "the token is not known or was revoked; ask for a new one "
                                        "(kelbra token add NAME)"});
  // Checked after the match, so the holder of an expired token hears that it expired, and when,
  // not that it is unknown.
  if (expired(*found))
    return std::unexpected(TokenProblem{TokenProblem::Kind::Expired,
                                        "the token " + found->name + " expired at " + utc_text(*found->expires) +
                                            "; ask for a new one (kelbra token add NAME --expires ...)"});
  return TokenHolder{found->name, found->rights(), found->hash};
}

std::optional<TokenHolder> TokenStore::holder_of(std::string_view id) const {
  std::optional<TokenHolder> holder;
  {
    const std::lock_guard lock(mutex_);
    for (const TokenEntry& e : current())
      if (same(e.hash, id) && !expired(e)) holder = TokenHolder{e.name, e.rights(), e.hash};
  }
  reloaded();
  return holder;
}

std::expected<TimePoint, std::string> parse_expiry(std::string_view text, TimePoint now) {
  using namespace std::chrono;
  const std::string forms = "give a while from now (12h, 30d) or a UTC date or time (2027-06-30, 2027-06-30T18:00)";
  std::optional<TimePoint> at;
  if (text.size() >= 2 && (text.back() == 'h' || text.back() == 'd')) {
    std::int64_t n = 0;
    const auto digits = text.substr(0, text.size() - 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // from_chars stops at the first character that is no digit, so the end test refuses "1.5d",
    // which would otherwise pass as 1. "0h" and "-3d" fail n > 0; "30d" becomes 720 hours.
    if (ec == std::errc{} && end == digits.data() + digits.size() && n > 0 && n <= 10 * 366 * 24)
      at = now + (text.back() == 'h' ? hours(n) : hours(24 * n));
  } else {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, used = 0;
    const std::string t(text);
    // %n stores how many characters were used and does not count in sscanf's result. "2027-6-30x"
    // has 10 characters and gives three numbers, but stops after 9 and is refused.
    const bool day_only =
        t.size() == 10 && std::sscanf(t.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) == 3 && used == 10;
    const bool with_time = !day_only && t.size() == 16 &&
                           std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d%n", &y, &mo, &d, &h, &mi, &used) == 5 &&
                           used == 16;
    const year_month_day day{year{y}, month{static_cast<unsigned>(mo)}, std::chrono::day{static_cast<unsigned>(d)}};
    // ok() refuses days the calendar lacks, such as 2027-02-30. A date alone means the midnight
    // that ends it: "2027-06-30" becomes 2027-07-01T00:00, so the token works all through the
    // 30th.
    if ((day_only || with_time) && day.ok() && h < 24 && mi < 60)
      at = day_only ? sys_days{day} + days{1} : sys_days{day} + hours{h} + minutes{mi};
  }
  if (!at) return std::unexpected("\"" + std::string(text) + "\" is no expiry; " + forms);
  if (*at <= now) return std::unexpected("\"" + std::string(text) + "\" lies in the past; give a later time");
  return *at;
}

}  // namespace kelbra::service
