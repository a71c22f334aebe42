// HMAC-SHA256 signatures and the PMS clients' keys file.
#include "service/mqtt/signing.hpp"

#include "service/mqtt/private_file.hpp"
#include "util/hex.hpp"
#include "util/platform.hpp"

#include <fstream>
#include <sstream>

namespace kelbra::service::mqtt {

namespace {

// Signs and checks messages with per-client secret keys, and reads those keys from a private file.
// KeyRing::load() reads the file, parse() turns its lines into keys and roles, and find() gives
// the key with which a caller signs or verifies a topic and body. Both directions build the same
// text through signed_text(), so a change there breaks every signature made before it. Key bytes
// are wiped when a SecretKey is destroyed or replaced.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The line break marks where the topic ends. Without it topic "a" with body "bc" and topic "ab"
// with body "c" would be the same text and share a signature.
std::string signed_text(std::string_view topic, std::string_view body) {
  std::string text;
  text.reserve(topic.size() + 1 + body.size());
  text.append(topic).append(1, '\n').append(body);
  return text;
}

std::string hex_of(const Digest& d) { return hex::lower_text(d); }

std::optional<Digest> digest_of_hex(std::string_view text) {
  Digest d{};
  if (!hex::read_exactly(text, d)) return std::nullopt;
  return d;
}

// Goes through all the bytes even after a difference, so that the time taken does not tell how
// much of a guessed signature was right. The volatile keeps the compiler from adding an early
// exit.
bool same_digest(const Digest& a, const Digest& b) {
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  // Moving a key onto itself would otherwise wipe it before the move.
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

SecretKey::~SecretKey() { wipe(); }

void SecretKey::wipe() {
  // The wipe must come before clear(), which sets the size to 0 but leaves the bytes in memory.
  if (!bytes_.empty()) util::wipe_secret(bytes_.data(), bytes_.size());
  bytes_.clear();
}

Digest SecretKey::sign(std::string_view topic, std::string_view body) const {
  return hmac_sha256(bytes_, signed_text(topic, body));
}

bool SecretKey::verifies(std::string_view topic, std::string_view body, const Digest& signature) const {
  return same_digest(sign(topic, body), signature);
}

bool valid_client_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::expected<KeyRing, std::string> KeyRing::load(const std::filesystem::path& file) {
  auto content = read_private_file(file, "keys", "keys_file");
  if (!content) return std::unexpected(content.error());
  auto ring = parse(*content, file.string());
  // The ring holds its own decoded keys by now, so the file's text can be wiped, also when parsing
  // failed.
  util::wipe_secret(content->data(), content->size());
  return ring;
}

std::expected<KeyRing, std::string> KeyRing::parse(std::string_view text, const std::string& source) {
  KeyRing ring;
  std::size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // A '#' starts a comment anywhere in the line, also after a key.
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trimmed(line);
    if (line.empty()) continue;
    const std::string where = source + ":" + std::to_string(line_no);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos)
      return std::unexpected(where + ": expected `client-id = key in hex [role=clerk]`.");
    const std::string_view client = trimmed(line.substr(0, eq));
    std::string_view key_hex = trimmed(line.substr(eq + 1));
    std::optional<Role> role;
    if (const auto space = key_hex.find_first_of(" \t"); space != std::string_view::npos) {
      const std::string_view rest = trimmed(key_hex.substr(space));
      key_hex = key_hex.substr(0, space);
      // The rest after "role=" goes to parse_role() whole, so further words after the role are
      // part of what it has to accept.
      role = rest.starts_with("role=") ? parse_role(rest.substr(5)) : std::nullopt;
      if (!role)
        return std::unexpected(where + ": after the key only role=<role> may follow, the role one of " + role_names() +
                               ".");
    }
    if (!valid_client_id(client))
      return std::unexpected(where + ": the client id may hold 1 to 64 letters, digits, '-', '_' or '.'.");
    auto bytes = hex::bytes_of(key_hex);
    if (!bytes || bytes->size() < kShortestKey) {
      // A key too short to use is still a secret someone wrote down, so its bytes are wiped as
      // well.
      if (bytes) util::wipe_secret(bytes->data(), bytes->size());
      return std::unexpected(where + ": the key of " + std::string(client) + " must be at least " +
                             std::to_string(kShortestKey * 2) + " hex digits (for example `openssl rand -hex 32`).");
    }
    // Needed because emplace() would silently keep the first key and drop the second.
    if (ring.keys_.contains(client)) return std::unexpected(where + ": " + std::string(client) + " has a key already.");
    ring.keys_.emplace(std::string(client), SecretKey(std::move(*bytes)));
    ring.roles_.emplace(std::string(client), role.value_or(Role::Clerk));
    // Kept apart from roles_, where a client given Clerk by default looks like one that states it.
    if (!role) ring.without_role_.emplace_back(client);
  }
  return ring;
}

// An unknown client gets Clerk too, so this does not tell whether a client has a key; find() does.
Role KeyRing::role_of(std::string_view client) const {
  const auto it = roles_.find(client);
  return it == roles_.end() ? Role::Clerk : it->second;
}

// The pointer leads into the ring's own map, so it must not be used after the ring is gone.
const SecretKey* KeyRing::find(std::string_view client) const {
  const auto it = keys_.find(client);
  return it == keys_.end() ? nullptr : &it->second;
}

}  // namespace kelbra::service::mqtt
