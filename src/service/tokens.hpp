// Bearer tokens: each has a name (who it is: "pms", "front-desk-2"), a role
// (what it may do) and perhaps an expiry; only a hash of the token is stored,
// so the file gives no token away. A token is shown once, when it is made.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/roles.hpp"
#include "util/platform.hpp"

namespace kelbra::service {

using TimePoint = std::chrono::system_clock::time_point;

struct TokenEntry {
  std::string name;
  std::string hash;          // SHA-256 of the token, hex: what names this token and no other
  std::string created;       // ISO 8601 UTC
  std::optional<Role> role;  // nothing: made before roles, acts as admin until given one
  std::optional<TimePoint> expires;
  Role rights() const { return role.value_or(Role::Admin); }
};

// A token that stands: whose it is, what it may do, and its hash, which a
// web desk session is bound to (a token made again under the same name is
// another token).
struct TokenHolder {
  std::string name;
  Role role = Role::Clerk;
  std::string id;
};

struct TokenProblem {
  enum class Kind { Unknown, Expired } kind;
  std::string message;  // a sentence for the refusal
};

class TokenStore {
 public:
  using Now = std::function<TimePoint()>;
  explicit TokenStore(std::filesystem::path file, Now now = std::chrono::system_clock::now);

  // A new token for name; refused (nothing) when the name is taken or not
  // 1 to 64 of letters, digits, '-', '_', '.', ':', or the expiry is past.
  struct Added {
    std::string token;
  };
  std::optional<Added> add(const std::string& name, std::string& why, Role role = Role::Clerk,
                           std::optional<TimePoint> expires = std::nullopt);
  bool revoke(const std::string& name);
  // Gives a token another role (the token itself stays as it is).
  bool set_role(const std::string& name, Role role, std::string& why);
  std::vector<TokenEntry> list() const;

  // Who holds the token, or why it is refused. Reads the file again when it
  // changed, so a token revoked by `kelbra token revoke` is refused at once.
  std::expected<TokenHolder, TokenProblem> verify(std::string_view token) const;
  // The same for a token known by its hash (a web desk session's).
  std::optional<TokenHolder> holder_of(std::string_view id) const;

  const std::filesystem::path& file() const { return file_; }

  // Called, outside the store's lock, after the file was read again because
  // it changed (a token revoked or made by another process).
  void on_reload(std::function<void()> listener);

 private:
  void reloaded() const;  // calls the listener when the last look read the file again
  std::vector<TokenEntry> read() const;
  const std::vector<TokenEntry>& current() const;  // mutex_ held
  bool write(const std::vector<TokenEntry>& entries) const;
  bool expired(const TokenEntry& e) const;

  std::filesystem::path file_;
  Now now_;
  mutable std::mutex mutex_;
  mutable std::vector<TokenEntry> cached_;
  mutable std::optional<util::FileStamp> cached_stamp_;
  mutable bool loaded_ = false;
  mutable bool reread_ = false;  // current() read the file again since the listener was last called
  std::function<void()> on_reload_;
};

bool valid_token_name(std::string_view name);

// `--expires`: a while from now ("12h", "30d") or a UTC date the token works
// through ("2027-06-30": until that day ends) or a UTC time ("2027-06-30T18:00").
// Refused when not of these forms or not after now.
std::expected<TimePoint, std::string> parse_expiry(std::string_view text, TimePoint now);

}  // namespace kelbra::service
