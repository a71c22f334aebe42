// HMAC-SHA256 signatures of requests and replies, and the keys of the PMS
// clients allowed to send them. The digest comes from the platform's own
// crypto library (OpenSSL on Linux, CNG on Windows).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/roles.hpp"
#include "util/digest.hpp"

namespace kelbra::service::mqtt {

using util::Digest;
using util::hmac_sha256;

// What is signed: the topic, a line feed, the body, so that a body signed
// for one desk's topic is refused on another's.
std::string signed_text(std::string_view topic, std::string_view body);

std::string hex_of(const Digest& d);                         // 64 lower-case hex digits
std::optional<Digest> digest_of_hex(std::string_view text);  // either case; nothing unless 64 digits
// Compares in time independent of where the digests differ.
bool same_digest(const Digest& a, const Digest& b);

// A client's key: wiped from memory when dropped, never printed.
class SecretKey {
 public:
  explicit SecretKey(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey(SecretKey&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretKey& operator=(SecretKey&& other) noexcept;
  ~SecretKey();

  Digest sign(std::string_view topic, std::string_view body) const;
  bool verifies(std::string_view topic, std::string_view body, const Digest& signature) const;

 private:
  void wipe();
  std::vector<std::uint8_t> bytes_;
};

inline constexpr std::size_t kShortestKey = 16;  // bytes; shorter keys are refused when read

// The PMS clients' keys, read from a file of lines
// `client-id = hex-key [role=clerk|manager|engineer|admin]` ('#' starts a
// comment). A key that names no role acts as a clerk: a chain's PMS makes
// guest keys and reads cards, and more must be given by name. On POSIX the
// file must not be readable by group or others. The error names the file and
// line, never the key.
class KeyRing {
 public:
  static std::expected<KeyRing, std::string> load(const std::filesystem::path& file);
  static std::expected<KeyRing, std::string> parse(std::string_view text, const std::string& source);

  const SecretKey* find(std::string_view client) const;
  // The role a client's requests run with (clerk for an unknown client).
  Role role_of(std::string_view client) const;
  // The clients whose line names no role.
  const std::vector<std::string>& without_role() const { return without_role_; }
  std::size_t size() const { return keys_.size(); }

 private:
  std::map<std::string, SecretKey, std::less<>> keys_;
  std::map<std::string, Role, std::less<>> roles_;
  std::vector<std::string> without_role_;
};

// A client id as topics and key files accept it: 1 to 64 of A-Z a-z 0-9 - _ .
bool valid_client_id(std::string_view id);

}  // namespace kelbra::service::mqtt
