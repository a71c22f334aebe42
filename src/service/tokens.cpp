/*
 * Keeps named tokens in a text file, one line each with name, hash and creation time. Adding and
 * revoking read the whole file, change the list and put a rewritten file in its place. Verifying
 * hashes the given token and looks for that hash in a cached list, which is read again when the
 * file's time or size differs. add(), revoke(), list() and verify() hold the one mutex throughout
 * their file and cache work, so the private methods they call must not lock it.
 */
#include "service/tokens.hpp"

#include <fstream>
#include <random>
#include <sstream>

#include "service/job.hpp"
#include "service/sha256.hpp"

#ifdef _WIN32
#include <windows.h>
#else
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
  // Each 32-bit word gives eight digits, lowest four bits first: 0x12345678 becomes 87654321.
  // Eight words make 64 digits, 68 characters with the prefix.
  for (int i = 0; i < 8; ++i) {
    const std::uint32_t word = source();
    for (int j = 0; j < 8; ++j) t += kDigits[(word >> (4 * j)) & 0xF];
  }
  return t;
}

// Compares without stopping at the first difference.
bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differing bits collect in diff and are looked at only after the last character, so the time
  // taken does not tell how many leading characters agree.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

bool valid_token_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // A space would split the name into two fields in the file, and a leading '#' would turn the
  // line into a comment, so neither may pass. The cast matters because isalnum is undefined for
  // negative char values.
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
    // A line with fewer than three fields or a hash of another length is skipped, so the next
    // write() leaves it out too.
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
    // A failed write, such as on a full disk, shows here, while the old file is still in place;
    // the block then closes the stream before the rename.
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
  // The new file may have the same size and time as the old one, so the cache is dropped outright
  // and not left to the stamp.
  loaded_ = false;
  return added;
}

bool TokenStore::revoke(const std::string& name) {
  const std::lock_guard lock(mutex_);
  auto entries = read();
  const auto n = std::erase_if(entries, [&](const TokenEntry& e) { return e.name == name; });
  loaded_ = false;
  // False means either that no entry had the name, and the file was left alone, or that the write
  // failed.
  return n > 0 && write(entries);
}

namespace {

// What tells one version of the file from the next, from one look at it:
// the file's time to the nanosecond and its size; nothing for no file.
std::optional<std::pair<std::int64_t, std::int64_t>> stamp_of(const std::filesystem::path& file) {
#ifdef _WIN32
  WIN32_FILE_ATTRIBUTE_DATA a{};
  if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &a)) return std::nullopt;
  const auto wide = [](DWORD high, DWORD low) { return std::int64_t((std::uint64_t{high} << 32) | low); };
  return std::pair<std::int64_t, std::int64_t>{wide(a.ftLastWriteTime.dwHighDateTime, a.ftLastWriteTime.dwLowDateTime),
                                               wide(a.nFileSizeHigh, a.nFileSizeLow)};
#else
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return std::pair<std::int64_t, std::int64_t>{std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                                               st.st_size};
#endif
}

}  // namespace

// Read again whenever the file changed, so that a token revoked by
// `kelbra token revoke` is refused at once.
const std::vector<TokenEntry>& TokenStore::current() const {
  // Taken before reading: if the file changes in between, this older stamp no longer matches and
  // the next call reads again. With no file the list is empty and every token is refused.
  const auto stamp = stamp_of(file_);
  if (!loaded_ || stamp != cached_stamp_) {
    cached_ = stamp ? read() : std::vector<TokenEntry>{};
    cached_stamp_ = stamp;
    loaded_ = true;
  }
  return cached_;
}

std::vector<TokenEntry> TokenStore::list() const {
  const std::lock_guard lock(mutex_);
  return current();
}

std::optional<std::string> TokenStore::verify(std::string_view token) const {
  const std::string hash = sha256_hex(token);
  const std::lock_guard lock(mutex_);
  std::optional<std::string> name;
  for (const TokenEntry& e : current())
    if (same(e.hash, hash)) name = e.name;
  return name;
}

}  // namespace kelbra::service
