#include "service/tokens.hpp"

#include <fstream>
#include <random>
#include <sstream>

#include "service/job.hpp"
#include "service/sha256.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kelbra::service {

namespace {

// 32 bytes from the system's random source, as 64 hex digits after a prefix
// that makes a leaked token easy to recognise.
std::string new_token() {
  std::random_device source;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string t = "kbt_";
  for (int i = 0; i < 8; ++i) {
    const std::uint32_t word = source();
    for (int j = 0; j < 8; ++j) t += kDigits[(word >> (4 * j)) & 0xF];
  }
  return t;
}

// Compares without stopping at the first difference.
bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

bool valid_token_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' && c != ':') return false;
  return true;
}

TokenStore::TokenStore(std::filesystem::path file) : file_(std::move(file)) {}

std::vector<TokenEntry> TokenStore::read() const {
  std::vector<TokenEntry> out;
  std::ifstream in(file_);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    TokenEntry e;
    if (fields >> e.name >> e.hash >> e.created && e.hash.size() == 64) out.push_back(e);
  }
  return out;
}

bool TokenStore::write(const std::vector<TokenEntry>& entries) const {
  std::error_code ec;
  if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path(), ec);
  const std::filesystem::path tmp = file_.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
#ifndef _WIN32
    ::chmod(tmp.c_str(), 0600);
#endif
    out << "# kelbra service tokens: name, SHA-256 of the token, created. Managed by `kelbra token`.\n";
    for (const TokenEntry& e : entries) out << e.name << ' ' << e.hash << ' ' << e.created << '\n';
    if (!out.flush()) return false;
  }
  std::filesystem::rename(tmp, file_, ec);
  return !ec;
}

std::optional<TokenStore::Added> TokenStore::add(const std::string& name, std::string& why) {
  const std::lock_guard lock(mutex_);
  if (!valid_token_name(name)) {
    why = "a token name is 1 to 64 letters, digits, '-', '_', '.' or ':'";
    return std::nullopt;
  }
  auto entries = read();
  for (const TokenEntry& e : entries)
    if (e.name == name) {
      why = "a token named " + name + " exists; revoke it first or choose another name";
      return std::nullopt;
    }
  Added added{new_token()};
  entries.push_back({name, sha256_hex(added.token), utc_now()});
  if (!write(entries)) {
    why = "the token file " + file_.string() + " cannot be written";
    return std::nullopt;
  }
  loaded_ = false;
  return added;
}

bool TokenStore::revoke(const std::string& name) {
  const std::lock_guard lock(mutex_);
  auto entries = read();
  const auto n = std::erase_if(entries, [&](const TokenEntry& e) { return e.name == name; });
  loaded_ = false;
  return n > 0 && write(entries);
}

std::vector<TokenEntry> TokenStore::list() const {
  const std::lock_guard lock(mutex_);
  return read();
}

std::optional<std::string> TokenStore::verify(std::string_view token) const {
  const std::string hash = sha256_hex(token);
  const std::lock_guard lock(mutex_);
  std::error_code ec;
  const auto time = std::filesystem::last_write_time(file_, ec);
  const auto size = ec ? 0 : std::filesystem::file_size(file_, ec);
  if (!loaded_ || time != cached_time_ || size != cached_size_) {
    cached_ = ec ? std::vector<TokenEntry>{} : read();
    cached_time_ = time;
    cached_size_ = size;
    loaded_ = true;
  }
  std::optional<std::string> name;
  for (const TokenEntry& e : cached_)
    if (same(e.hash, hash)) name = e.name;
  return name;
}

}  // namespace kelbra::service
