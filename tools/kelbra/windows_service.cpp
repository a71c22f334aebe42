// kelbra serve under the Windows service manager, and its installation; its
// lines in the Event Log. (Built on Windows only: service_host_posix.cpp has
// what stands in for these elsewhere, and systemd's side.)
#include <windows.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "service_host.hpp"
#include "service_log.hpp"
#include "systemd_notify.hpp"

namespace kelbra::cli {

namespace {

constexpr wchar_t kName[] = L"kelbra";
constexpr wchar_t kEventSourceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\kelbra";
// The one message of kelbra.exe's message table (event_log.mc): "%1", the line itself.
constexpr DWORD kLogLineEvent = 1;

// g_mutex orders the reports of the control handler (on the dispatcher's
// thread) and of serve (on ServiceMain's): RUNNING never follows
// STOP_PENDING, nor STOP_PENDING STOPPED.
enum class Phase { starting, running, stopping, stopped };
std::mutex g_mutex;
Phase g_phase = Phase::starting;
// Null until the handler is registered; report sends nothing before that.
SERVICE_STATUS_HANDLE g_handle = nullptr;
// For the life of the process: a control handler still under way when the
// service has stopped finds it there.
ServiceHost g_host;
// Points at the caller's function, which stays valid because run_as_windows_service does not
// return while the dispatcher runs.
const std::function<int(const ServiceHost&)>* g_serve = nullptr;
int g_result = 0;

void report(DWORD state, DWORD exit_code = NO_ERROR) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  // Stop and shutdown are taken from the start on: one that comes while
  // the service starts is kept and honoured as soon as it can stop.
  // A reload (kelbra service reload) once it runs.
  s.dwControlsAccepted =
      state == SERVICE_START_PENDING || state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  if (state == SERVICE_RUNNING) s.dwControlsAccepted |= SERVICE_ACCEPT_PARAMCHANGE;
  s.dwWin32ExitCode = exit_code;
  // The running job finishes before the service stops: allow it time.
  s.dwWaitHint = state == SERVICE_STOP_PENDING ? 60000 : 10000;
  if (g_handle) SetServiceStatus(g_handle, &s);
}

// The check, the change and the report happen under one lock, so two threads cannot send their
// reports in the opposite order to their phases.
void enter(Phase phase, DWORD state, DWORD exit_code = NO_ERROR) {
  const std::lock_guard lock(g_mutex);
  // Drops repeats as well as steps back. If a stop arrives during start-up the phase is stopping,
  // so serve's later running is ignored, and so is its own stopping. Skipping ahead is allowed: a
  // failed start goes straight from starting to stopped.
  if (phase <= g_phase) return;
  g_phase = phase;
  report(state, exit_code);
}

DWORD WINAPI control(DWORD code, DWORD, LPVOID, LPVOID) {
  if (code == SERVICE_CONTROL_STOP || code == SERVICE_CONTROL_SHUTDOWN) {
    enter(Phase::stopping, SERVICE_STOP_PENDING);
    g_host.stop.request(code == SERVICE_CONTROL_STOP ? "the service manager's stop control"
                                                     : "the service manager, as Windows shuts down");
    return NO_ERROR;
  }
  if (code == SERVICE_CONTROL_PARAMCHANGE) {
    // Not on the dispatcher's thread: the reload may take a moment, and the
    // stop control must still get through meanwhile.
    std::thread([] { g_host.reload.request("kelbra service reload"); }).detach();
    return NO_ERROR;
  }
  return code == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI service_main(DWORD, LPWSTR*) {
  g_host.on_running = [](const std::string&) { enter(Phase::running, SERVICE_RUNNING); };
  g_host.on_stopping = [](const std::string&) { enter(Phase::stopping, SERVICE_STOP_PENDING); };
  g_handle = RegisterServiceCtrlHandlerExW(kName, control, nullptr);
  if (!g_handle) return;
  report(SERVICE_START_PENDING);
  try {
    g_result = (*g_serve)(g_host);
  } catch (...) {
    g_result = 1;
  }
  enter(Phase::stopped, SERVICE_STOPPED, g_result == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR);
}

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string last_error(const char* what) {
  return std::string(what) + " failed (Windows error " + std::to_string(GetLastError()) + ")";
}

WORD event_type(LogLevel level) {
  switch (level) {
    case LogLevel::error: return EVENTLOG_ERROR_TYPE;
    case LogLevel::warning: return EVENTLOG_WARNING_TYPE;
    case LogLevel::info: break;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

}  // namespace

int run_as_windows_service(const std::function<int(const ServiceHost&)>& serve) {
  g_serve = &serve;
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kName), service_main}, {nullptr, nullptr}};
  // Returns only when the service has stopped. It fails at once if the process was not started by
  // the service manager, for example from a console, and serve is then never called.
  if (!StartServiceCtrlDispatcherW(table)) return 1;
  return g_result;
}

bool install_windows_service(const std::string& config, const std::string& state_dir, std::string& why) {
  wchar_t exe[MAX_PATH];
  if (!GetModuleFileNameW(nullptr, exe, MAX_PATH)) return why = last_error("GetModuleFileName"), false;
  // Quoted because the path may contain spaces. --windows-service makes the started process go
  // through the dispatcher.
  std::wstring command = L"\"" + std::wstring(exe) + L"\" serve --windows-service";
  // Made absolute because a service does not start in the installer's current folder, where a
  // relative path was meant.
  if (!config.empty()) command += L" --config \"" + std::filesystem::absolute(wide(config)).wstring() + L"\"";
  // The service runs as LocalSystem, whose own folders no clerk looks into.
  std::wstring state = wide(state_dir);
  if (state.empty()) {
    const char* program_data = std::getenv("ProgramData");
    state = std::filesystem::path(wide(program_data ? program_data : "C:\\ProgramData")) / L"kelbra";
  }
  // Written even when no folder was given, so it overrides service.state_dir in the file; token
  // commands for this service need the same --state-dir.
  command += L" --state-dir \"" + std::filesystem::absolute(state).wstring() + L"\"";

  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (!scm) return why = last_error("Opening the service manager (run as administrator)"), false;
  SC_HANDLE s = CreateServiceW(scm, kName, L"Kelbra key service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                               nullptr, nullptr);
  if (!s) {
    // The error code is read before the handle is closed, which could change it.
    why = GetLastError() == ERROR_SERVICE_EXISTS ? "the service kelbra is installed already"
                                                 : last_error("Creating the service");
    CloseServiceHandle(scm);
    return false;
  }
  SERVICE_DESCRIPTIONW d{const_cast<LPWSTR>(L"Owns the card encoders and takes key jobs over a local HTTP API.")};
  // The result is not checked: the service is installed even if its description could not be set.
  ChangeServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, &d);
  CloseServiceHandle(s);
  CloseServiceHandle(scm);
  return true;
}

bool reload_windows_service(std::string& why) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return why = last_error("Opening the service manager (run as administrator)"), false;
  SC_HANDLE s = OpenServiceW(scm, kName, SERVICE_PAUSE_CONTINUE);
  if (!s) {
    why = GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? "the service kelbra is not installed"
                                                         : last_error("Opening the service (run as administrator)");
    CloseServiceHandle(scm);
    return false;
  }
  SERVICE_STATUS status{};
  const bool ok = ControlService(s, SERVICE_CONTROL_PARAMCHANGE, &status);
  if (!ok)
    why = GetLastError() == ERROR_SERVICE_NOT_ACTIVE || GetLastError() == ERROR_SERVICE_CANNOT_ACCEPT_CTRL
              ? "the service kelbra is not running (or still starting); start it with sc start kelbra"
              : last_error("Asking the service to reload");
  CloseServiceHandle(s);
  CloseServiceHandle(scm);
  return ok;
}

bool uninstall_windows_service(std::string& why) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return why = last_error("Opening the service manager (run as administrator)"), false;
  // Asks for just the rights used below: stop, query and delete.
  SC_HANDLE s = OpenServiceW(scm, kName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
  if (!s) {
    why = GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? "the service kelbra is not installed"
                                                         : last_error("Opening the service");
    CloseServiceHandle(scm);
    return false;
  }
  SERVICE_STATUS status{};
  // A service that is not running refuses the control, and the wait is skipped. Otherwise it lasts
  // up to 120 times 500 ms, 60 seconds, the same as the hint given while stopping.
  if (ControlService(s, SERVICE_CONTROL_STOP, &status))
    for (int i = 0; i < 120 && QueryServiceStatus(s, &status) && status.dwCurrentState != SERVICE_STOPPED; ++i)
      Sleep(500);
  // Windows only marks the service for deletion; it disappears once it has stopped and its open
  // handles are closed.
  const bool ok = DeleteService(s);
  if (!ok) why = last_error("Removing the service");
  CloseServiceHandle(s);
  CloseServiceHandle(scm);
  return ok;
}

// ---- the Event Log

EventLog::EventLog() : source_(RegisterEventSourceW(nullptr, kName)) {}

EventLog::~EventLog() {
  if (source_) DeregisterEventSource(source_);
}

void EventLog::write(LogLevel level, std::string_view text) {
  if (!source_) return;
  const std::wstring message = wide(text);
  LPCWSTR strings[] = {message.c_str()};
  ReportEventW(source_, event_type(level), 0, kLogLineEvent, nullptr, 1, 0, strings, nullptr);
}

const std::string_view kLogFileLineEnd = "\r\n";

bool register_event_source(std::string& why) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    why = "registering the Event Log source kelbra failed (Windows error " + std::to_string(GetLastError()) +
          "; run as administrator)";
    return false;
  }
  // kelbra.exe carries the message table the Event Viewer shows the lines with.
  wchar_t exe[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  RegSetValueExW(key, L"EventMessageFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(exe),
                 (length + 1) * sizeof(wchar_t));
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  RegCloseKey(key);
  return true;
}

void unregister_event_source() { RegDeleteKeyW(HKEY_LOCAL_MACHINE, kEventSourceKey); }

// ---- what systemd has elsewhere

// The service manager here reads no standard error, and has no socket.
bool stderr_is_journal() { return false; }

bool notify_systemd(std::string_view, std::string* why) {
  if (why) *why = "no service manager socket on Windows";
  return false;
}

}  // namespace kelbra::cli
