/*
 * Reads a file of secrets after checking that other users of the computer cannot read it.
 * read_private_file asks readable_by_others first and opens the file only when that names nobody;
 * otherwise its error carries the command from private_command. The Windows and POSIX branches
 * answer the same question, one from the access list and the other from the mode bits.
 */
#include "service/mqtt/private_file.hpp"

#include <fstream>
#include <sstream>

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on
#else
#include <sys/stat.h>
#endif

namespace kelbra::service::mqtt {

namespace {

#ifdef _WIN32
// The groups that stand for "anyone who may log on here".
constexpr std::pair<WELL_KNOWN_SID_TYPE, const char*> kBroad[] = {
    {WinWorldSid, "Everyone"},
    {WinAuthenticatedUserSid, "Authenticated Users"},
    {WinBuiltinUsersSid, "Users"},
    {WinBuiltinGuestsSid, "Guests"},
    {WinAnonymousSid, "anonymous logons"},
    {WinInteractiveSid, "interactive users"},
    {WinNetworkSid, "network logons"},
};

// One of these bits is enough for an entry to count as letting its group read.
constexpr ACCESS_MASK kReads = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED;

// Compares SIDs, which do not change with the system's language; the English name is only for the
// error message.
std::optional<std::string> broad_reader(PSID sid) {
  for (const auto& [type, name] : kBroad) {
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buffer;
    if (CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(sid, buffer)) return name;
  }
  return std::nullopt;
}
#endif

// Only builds text for the error message; nothing is run.
std::string private_command(const std::string& name) {
#ifdef _WIN32
  // SIDs, not names: the names of SYSTEM and Administrators are translated.
  return "icacls \"" + name +
         "\" /inheritance:r /grant:r *S-1-5-18:R *S-1-5-32-544:F (SYSTEM, which runs the service, and the "
         "administrators; add /grant:r USER:R for another account that runs kelbra serve)";
#else
  return "chmod 600 " + name;
#endif
}

}  // namespace

std::optional<std::string> readable_by_others(const std::filesystem::path& file) {
#ifdef _WIN32
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(file.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return std::nullopt;
  std::optional<std::string> who;
  // A missing list grants everyone access. An empty list grants nobody any, and the loop below
  // then finds no entry.
  if (!dacl) {
    who = "everyone (the file has no access list)";
  } else {
    // Allowing entries only: a denying one before them is rare for such a
    // file, and counting it as no protection errs on the safe side.
    for (DWORD i = 0; i < dacl->AceCount && !who; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) continue;
      const auto* header = static_cast<const ACE_HEADER*>(ace);
      // An inherit-only entry applies to children of an object, not to the object itself.
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
      const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
      if ((allowed->Mask & kReads) == 0) continue;
      // The SID is stored inside the entry, starting at SidStart, so that field's address is the
      // SID's.
      who = broad_reader(const_cast<DWORD*>(&allowed->SidStart));
    }
  }
  // dacl points into sd, so sd is freed only after the loop; who holds its own copy of the name.
  LocalFree(sd);
  return who;
#else
  struct stat st {};
  // The mask is octal: 0600 leaves 0 and passes, 0640 leaves 040 and is reported.
  if (::stat(file.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return std::nullopt;
  return "group or other users";
#endif
}

std::expected<std::string, std::string> read_private_file(const std::filesystem::path& file, std::string_view what,
                                                          std::string_view setting) {
  const std::string name = file.string();
  const std::string subject = "The MQTT " + std::string(what) + " file " + name;
  if (const auto who = readable_by_others(file))
    return std::unexpected(subject + " may be read by " + *who + " on this computer. Make it private: " +
                           private_command(name) + ".");
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(subject + " cannot be read. Check the path in [mqtt] " + std::string(setting) + ".");
  // Taken byte for byte, line ends included; an empty file gives an empty string, not an error.
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kelbra::service::mqtt
