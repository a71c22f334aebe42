// platform.hpp on Windows.
#include "util/platform.hpp"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include "util/platform_os.hpp"

namespace kelbra::util {

namespace {

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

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

}  // namespace

namespace os {

bool create_private_folder(const std::filesystem::path& folder, std::error_code& ec) {
  if (!std::filesystem::create_directory(folder, ec)) return false;
  if (restrict_to_owner(folder, true)) return true;
  ec = last_error();
  return false;
}

bool restrict_folder(const std::filesystem::path& folder, std::error_code& ec) {
  if (restrict_to_owner(folder, true)) return true;
  ec = last_error();
  return false;
}

}  // namespace os

std::FILE* open_private(const std::filesystem::path& file, const char* mode) {
  const bool existed = std::filesystem::exists(file);
  std::FILE* f = _wfopen(file.wstring().c_str(), std::filesystem::path(mode).wstring().c_str());
  if (f && !existed) restrict_to_owner(file, false);
  return f;
}

std::optional<std::string> readable_by_others(const std::filesystem::path& file) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(file.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd) != ERROR_SUCCESS)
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
}

std::string private_command(const std::string& file) {
  // SIDs, not names: the names of SYSTEM and Administrators are translated.
  return "icacls \"" + file +
         "\" /inheritance:r /grant:r *S-1-5-18:R *S-1-5-32-544:F (SYSTEM, which runs the service, and the "
         "administrators; add /grant:r USER:R for another account that runs kelbra serve)";
}

bool flush_to_disk(std::FILE* file) { return _commit(_fileno(file)) == 0; }

void FlushHandle::close() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1)));
}

bool FlushHandle::open(const std::filesystem::path& file) {
  if (handle_ != -1) return true;
  // FlushFileBuffers needs write access; every share mode, so that the
  // writer's own handle and its deleting the file are not in the way.
  const HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return true;
}

bool FlushHandle::flush() const { return handle_ != -1 && FlushFileBuffers(reinterpret_cast<HANDLE>(handle_)) != 0; }

bool replace_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool replace_keeping(const std::filesystem::path& current, const std::filesystem::path& next,
                     const std::filesystem::path& archive) {
  if (ReplaceFileW(current.c_str(), next.c_str(), archive.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
    return true;
  // The current file went to the archive but the new one did not follow.
  return GetLastError() == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 && replace_durably(next, current);
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& file) {
  WIN32_FILE_ATTRIBUTE_DATA a{};
  if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &a)) return std::nullopt;
  const auto wide = [](DWORD high, DWORD low) { return std::int64_t((std::uint64_t{high} << 32) | low); };
  return FileStamp{wide(a.ftLastWriteTime.dwHighDateTime, a.ftLastWriteTime.dwLowDateTime),
                   wide(a.nFileSizeHigh, a.nFileSizeLow)};
}

void random_bytes(std::span<std::uint8_t> bytes) {
  if (BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    throw std::system_error(last_error(), "the system's random generator");
}

void wipe_secret(void* data, std::size_t size) { SecureZeroMemory(data, size); }

std::optional<std::filesystem::path> program_folder() {
  wchar_t program[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, program, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::nullopt;
  return std::filesystem::path(program).parent_path();
}

std::filesystem::path machine_data_folder() {
  char path[MAX_PATH];
  if (SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path) == S_OK) return path;
  const char* variable = std::getenv("PROGRAMDATA");
  const std::filesystem::path named(variable ? variable : "");
  return named.is_absolute() ? named : std::filesystem::path();
}

std::string host_name() {
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof name;
  if (GetComputerNameA(name, &size) && size > 0) return std::string(name, size);
  return "desk";
}

std::int64_t current_process_id() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

bool process_alive(std::int64_t pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;  // another account's process
  DWORD code = 0;
  const bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return alive;
}

std::string boot_identity() {
  const auto up = std::chrono::milliseconds(GetTickCount64());
  const auto booted = std::chrono::system_clock::now() - up;
  return "started:" +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(booted.time_since_epoch()).count());
}

bool is_terminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

bool enable_escape_sequences(std::FILE* stream) {
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
  constexpr DWORD ENABLE_VIRTUAL_TERMINAL_PROCESSING = 0x0004;
#endif
  const auto console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  // Not a console (a file, a pipe, NUL) or one too old for the sequences.
  if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) return false;
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

namespace {

std::atomic<bool> interrupt_caught{false};

// Called on a thread of its own; TRUE: handled, the program goes on.
BOOL WINAPI on_console_interrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  interrupt_caught = true;
  return TRUE;
}

}  // namespace

// The C runtime's SIGINT covers Ctrl-C alone; a handler of the console's own
// takes Ctrl-Break too, and comes before the runtime's.
InterruptCatch::InterruptCatch() {
  interrupt_caught = false;
  SetConsoleCtrlHandler(on_console_interrupt, TRUE);
}

InterruptCatch::~InterruptCatch() { SetConsoleCtrlHandler(on_console_interrupt, FALSE); }

bool InterruptCatch::caught() const { return interrupt_caught; }

std::optional<std::string> raise_open_file_limit() { return std::nullopt; }

bool open_in_browser(const std::string& url) {
  const auto r =
      reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return r > 32;
}

}  // namespace kelbra::util
