// kelbra serve under the Windows service manager, and its installation.
#include <filesystem>
#include <mutex>
#include <thread>

#include "service_host.hpp"

#ifdef _WIN32
#include <windows.h>

namespace kelbra::cli {

namespace {

constexpr wchar_t kName[] = L"kelbra";

// g_mutex orders the reports of the control handler (on the dispatcher's
// thread) and of serve (on ServiceMain's): RUNNING never follows
// STOP_PENDING, nor STOP_PENDING STOPPED.
enum class Phase { starting, running, stopping, stopped };
std::mutex g_mutex;
Phase g_phase = Phase::starting;
SERVICE_STATUS_HANDLE g_handle = nullptr;
// For the life of the process: a control handler still under way when the
// service has stopped finds it there.
ServiceHost g_host;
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

void enter(Phase phase, DWORD state, DWORD exit_code = NO_ERROR) {
  const std::lock_guard lock(g_mutex);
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

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string last_error(const char* what) { return std::string(what) + " failed (Windows error " + std::to_string(GetLastError()) + ")"; }

}  // namespace

int run_as_windows_service(const std::function<int(const ServiceHost&)>& serve) {
  g_serve = &serve;
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kName), service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return 1;
  return g_result;
}

bool install_windows_service(const std::string& config, const std::string& state_dir, std::string& why) {
  wchar_t exe[MAX_PATH];
  if (!GetModuleFileNameW(nullptr, exe, MAX_PATH)) return why = last_error("GetModuleFileName"), false;
  std::wstring command = L"\"" + std::wstring(exe) + L"\" serve --windows-service";
  if (!config.empty()) command += L" --config \"" + std::filesystem::absolute(wide(config)).wstring() + L"\"";
  // The service runs as LocalSystem, whose own folders no clerk looks into.
  std::wstring state = wide(state_dir);
  if (state.empty()) {
    const char* program_data = std::getenv("ProgramData");
    state = std::filesystem::path(wide(program_data ? program_data : "C:\\ProgramData")) / L"kelbra";
  }
  command += L" --state-dir \"" + std::filesystem::absolute(state).wstring() + L"\"";

  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (!scm) return why = last_error("Opening the service manager (run as administrator)"), false;
  SC_HANDLE s = CreateServiceW(scm, kName, L"Kelbra key service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                               nullptr, nullptr);
  if (!s) {
    why = GetLastError() == ERROR_SERVICE_EXISTS ? "the service kelbra is installed already"
                                                 : last_error("Creating the service");
    CloseServiceHandle(scm);
    return false;
  }
  SERVICE_DESCRIPTIONW d{const_cast<LPWSTR>(L"Owns the card encoders and takes key jobs over a local HTTP API.")};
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
  SC_HANDLE s = OpenServiceW(scm, kName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
  if (!s) {
    why = GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? "the service kelbra is not installed"
                                                         : last_error("Opening the service");
    CloseServiceHandle(scm);
    return false;
  }
  SERVICE_STATUS status{};
  if (ControlService(s, SERVICE_CONTROL_STOP, &status))
    for (int i = 0; i < 120 && QueryServiceStatus(s, &status) && status.dwCurrentState != SERVICE_STOPPED; ++i)
      Sleep(500);
  const bool ok = DeleteService(s);
  if (!ok) why = last_error("Removing the service");
  CloseServiceHandle(s);
  CloseServiceHandle(scm);
  return ok;
}

}  // namespace kelbra::cli

#else

namespace kelbra::cli {

namespace {
constexpr const char* kNotHere =
    "Windows services exist only on Windows; on Linux install the systemd unit kelbra.service (docs/service.md)";
}

int run_as_windows_service(const std::function<int(const ServiceHost&)>&) { return 2; }

bool install_windows_service(const std::string&, const std::string&, std::string& why) {
  why = kNotHere;
  return false;
}

bool uninstall_windows_service(std::string& why) {
  why = kNotHere;
  return false;
}

bool reload_windows_service(std::string& why) {
  why = "kelbra service reload is for the Windows service; on Linux reload with systemctl reload kelbra (or kill -HUP)";
  return false;
}

}  // namespace kelbra::cli

#endif
