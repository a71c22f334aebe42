// Secrets read only from files no other user may read.
#include "service/mqtt/private_file.hpp"

#include <fstream>
#include <sstream>

#include "util/platform.hpp"

namespace kelbra::service::mqtt {

// Checks who may read the file before opening it, so a secret that other users can reach is
// refused without being read. Failures come back as sentences for the administrator, naming the
// file.
std::expected<std::string, std::string> read_private_file(const std::filesystem::path& file, std::string_view what,
                                                          std::string_view setting) {
  const std::string name = file.string();
  const std::string subject = "The MQTT " + std::string(what) + " file " + name;
  if (const auto who = util::readable_by_others(file))
    return std::unexpected(subject + " may be read by " + *who +
                           " on this computer. Make it private: " + util::private_command(name) + ".");
  // Binary mode returns the bytes as stored: line ends stay in, and callers strip them.
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(subject + " cannot be read. Check the path in [mqtt] " + std::string(setting) + ".");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kelbra::service::mqtt
