#include "util/private_file.hpp"

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on
#include <io.h>
#include <fcntl.h>
#include <vector>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

namespace kelbra::util {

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

constexpr ACCESS_MASK kReads = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED;

std::optional<std::string> broad_reader(PSID sid) {
  for (const auto& [type, name] : kBroad) {
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buffer;
    if (CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(sid, buffer)) return name;
  }
  return std::nullopt;
}

// The user this process runs as.
std::vector<BYTE> current_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  const bool ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  if (!ok) return {};
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  std::vector<BYTE> out(GetLengthSid(sid));
  CopySid(static_cast<DWORD>(out.size()), out.data(), sid);
  return out;
}

// Full control for the user, SYSTEM and the administrators, and nobody else:
// a protected access list, so the folder's own does not pass on.
bool restrict_to_owner(const std::filesystem::path& path, bool folder) {
  std::vector<BYTE> user = current_user_sid();
  BYTE system[SECURITY_MAX_SID_SIZE], admins[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof system, admins_size = sizeof admins;
  if (user.empty() || !CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &system_size) ||
      !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size))
    return false;
  EXPLICIT_ACCESSW access[3] = {};
  PSID sids[3] = {user.data(), system, admins};
  for (int i = 0; i < 3; ++i) {
    access[i].grfAccessPermissions = GENERIC_ALL;
    access[i].grfAccessMode = SET_ACCESS;
    access[i].grfInheritance = folder ? SUB_CONTAINERS_AND_OBJECTS_INHERIT : NO_INHERITANCE;
    access[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
  }
  PACL acl = nullptr;
  if (SetEntriesInAclW(3, access, nullptr, &acl) != ERROR_SUCCESS) return false;
  std::wstring name = path.wstring();
  const DWORD rc = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, acl, nullptr);
  LocalFree(acl);
  return rc == ERROR_SUCCESS;
}
#endif

bool create_one_folder(const std::filesystem::path& folder, std::error_code& ec) {
#ifdef _WIN32
  if (!std::filesystem::create_directory(folder, ec)) return false;
  if (restrict_to_owner(folder, true)) return true;
  ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
  return false;
#else
  // 0700 is unchanged by any umask that leaves the owner's bits.
  if (::mkdir(folder.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) ec = std::error_code(errno, std::generic_category());
  return false;
#endif
}

}  // namespace

bool make_private_folder(const std::filesystem::path& folder, std::error_code& ec, bool restrict_existing) {
  ec.clear();
  if (folder.empty()) return true;
  if (std::filesystem::is_directory(folder, ec)) {
    if (!restrict_existing) return true;
#ifdef _WIN32
    if (restrict_to_owner(folder, true)) return true;
    ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
#else
    if (::chmod(folder.c_str(), 0700) == 0) return true;
    ec = std::error_code(errno, std::generic_category());
#endif
    return false;
  }
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder && !std::filesystem::exists(parent, ec))
    if (!make_private_folder(parent, ec)) return false;
  ec.clear();
  create_one_folder(folder, ec);
  return !ec && std::filesystem::is_directory(folder, ec);
}

std::FILE* open_private(const std::filesystem::path& file, const char* mode) {
#ifdef _WIN32
  const bool existed = std::filesystem::exists(file);
  std::FILE* f = _wfopen(file.wstring().c_str(), std::filesystem::path(mode).wstring().c_str());
  if (f && !existed) restrict_to_owner(file, false);
  return f;
#else
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  flags |= std::strchr(mode, 'a') ? O_APPEND : O_TRUNC;
  const int fd = ::open(file.c_str(), flags, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, mode);
  if (!f) ::close(fd);
  return f;
#endif
}

bool create_private(const std::filesystem::path& file) {
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) return true;
  std::FILE* f = open_private(file, "ab");
  if (!f) return false;
  std::fclose(f);
  return true;
}

std::optional<std::string> readable_by_others(const std::filesystem::path& file) {
#ifdef _WIN32
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(file.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return std::nullopt;
  std::optional<std::string> who;
  if (!dacl) {
    who = "everyone (the file has no access list)";
  } else {
    // Allowing entries only: a denying one before them is rare for such a
    // file, and counting it as no protection errs on the safe side.
    for (DWORD i = 0; i < dacl->AceCount && !who; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) continue;
      const auto* header = static_cast<const ACE_HEADER*>(ace);
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
      const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
      if ((allowed->Mask & kReads) == 0) continue;
      who = broad_reader(const_cast<DWORD*>(&allowed->SidStart));
    }
  }
  LocalFree(sd);
  return who;
#else
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return std::nullopt;
  return "group or other users";
#endif
}

std::string private_command(const std::string& file) {
#ifdef _WIN32
  // SIDs, not names: the names of SYSTEM and Administrators are translated.
  return "icacls \"" + file +
         "\" /inheritance:r /grant:r *S-1-5-18:R *S-1-5-32-544:F (SYSTEM, which runs the service, and the "
         "administrators; add /grant:r USER:R for another account that runs kelbra serve)";
#else
  return "chmod 600 " + file;
#endif
}

}  // namespace kelbra::util
