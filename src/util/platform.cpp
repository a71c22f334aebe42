// The parts of platform.hpp that are the same on every system, built on the
// steps of platform_os.hpp.
#include "util/platform.hpp"

#include <cstdlib>
#include <stdexcept>

#include "util/platform_os.hpp"

namespace kelbra::util {

bool same_boot(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;  // unknown: assume the worst
  constexpr std::string_view kStarted = "started:";
  if (a.starts_with(kStarted) && b.starts_with(kStarted)) {
    // Start times worked out from the uptime move with clock corrections;
    // no computer restarts within a minute of its last start and loses power.
    try {
      return std::abs(std::stoll(a.substr(kStarted.size())) - std::stoll(b.substr(kStarted.size()))) <= 60;
    } catch (const std::exception&) {
      return false;
    }
  }
  return a == b;
}

bool make_private_folder(const std::filesystem::path& folder, std::error_code& ec, bool restrict_existing) {
  ec.clear();
  if (folder.empty()) return true;
  if (std::filesystem::is_directory(folder, ec)) return !restrict_existing || os::restrict_folder(folder, ec);
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder && !std::filesystem::exists(parent, ec))
    if (!make_private_folder(parent, ec)) return false;
  ec.clear();
  os::create_private_folder(folder, ec);
  return !ec && std::filesystem::is_directory(folder, ec);
}

bool create_private(const std::filesystem::path& file) {
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) return true;
  std::FILE* f = open_private(file, "ab");
  if (!f) return false;
  std::fclose(f);
  return true;
}

bool write_durably(const std::filesystem::path& file, std::string_view text) {
  const std::filesystem::path fresh = file.string() + ".tmp";
  std::error_code ec;
  std::filesystem::remove(fresh, ec);  // a left-over one keeps its mode; a new one is private
  std::FILE* out = open_private(fresh, "wb");
  if (!out) return false;
  const bool written =
      std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0 && flush_to_disk(out);
  if (std::fclose(out) != 0 || !written || !replace_durably(fresh, file)) {
    std::filesystem::remove(fresh, ec);
    return false;
  }
  return true;
}

}  // namespace kelbra::util
