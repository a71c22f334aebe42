// Bearer tokens: each has a name (who it is: "pms", "front-desk-2"); only a
// hash of the token is stored, so the file gives no token away. A token is
// shown once, when it is made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelbra::service {

struct TokenEntry {
  std::string name;
  std::string hash;     // SHA-256 of the token, hex
  std::string created;  // ISO 8601 UTC
};

class TokenStore {
 public:
  explicit TokenStore(std::filesystem::path file);

  // A new token for name; refused (nothing) when the name is taken or not
  // 1 to 64 of letters, digits, '-', '_', '.', ':'.
  struct Added {
    std::string token;
  };
  std::optional<Added> add(const std::string& name, std::string& why);
  bool revoke(const std::string& name);
  std::vector<TokenEntry> list() const;

  // The name of the token, or nothing. Reads the file again when it changed,
  // so a token revoked by `kelbra token revoke` is refused at once.
  std::optional<std::string> verify(std::string_view token) const;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::vector<TokenEntry> read() const;
  const std::vector<TokenEntry>& current() const;  // mutex_ held
  bool write(const std::vector<TokenEntry>& entries) const;

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  mutable std::vector<TokenEntry> cached_;
  mutable std::optional<std::pair<std::int64_t, std::int64_t>> cached_stamp_;
  mutable bool loaded_ = false;
};

bool valid_token_name(std::string_view name);

}  // namespace kelbra::service
