// Windows: started by the service control manager, the daemon function
// runs as the service "rodiravo" under the service control dispatcher, its
// log in the service log file; from a console it simply runs.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <mutex>

#include "internal/base/env.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/wide_windows.hpp"
#include "internal/platform/service/service.hpp"
#include "pkg/runner/runner.hpp"

namespace rodiravo::pkg::runner {

namespace {

// The dispatcher calls ServiceMain and the control handler with no room for
// an object of ours: a process runs one service body, kept here.
struct dispatch {
  std::wstring name;
  ServiceFacility::Body body;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  std::mutex mu;
  ServiceStatus last;  // under mu
  base::Channel<ChangeRequest> requests{16};
  base::Error err;     // RegisterServiceCtrlHandlerExW's failure
};
dispatch* current = nullptr;

void report(const ServiceStatus& s, bool serviceSpecific = false) {
  {
    std::lock_guard lk(current->mu);
    current->last = s;
  }
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = s.State;
  st.dwControlsAccepted = s.Accepts;
  st.dwCheckPoint = s.CheckPoint;
  st.dwWaitHint = s.WaitHint;
  st.dwWin32ExitCode = serviceSpecific ? ERROR_SERVICE_SPECIFIC_ERROR : s.Win32ExitCode;
  st.dwServiceSpecificExitCode = s.ServiceSpecificExitCode;
  if (!::SetServiceStatus(current->statusHandle, &st)) {
    base::Logf("service status %d: %s", s.State, base::WindowsErrorText(::GetLastError()));
  }
}

// Runs on the dispatcher's thread; the body reads the requests on its own.
// A request that finds the queue full (nobody reads any more) is dropped.
DWORD WINAPI controlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID) {
  ChangeRequest r{control, eventType, reinterpret_cast<uintptr_t>(eventData), {}};
  {
    std::lock_guard lk(current->mu);
    r.CurrentStatus = current->last;
  }
  (void)current->requests.TrySend(r);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  current->statusHandle = ::RegisterServiceCtrlHandlerExW(current->name.c_str(), controlHandler, nullptr);
  if (current->statusHandle == nullptr) {
    current->err = base::Errorf("RegisterServiceCtrlHandlerExW: %s", base::WindowsErrorText(::GetLastError()));
    return;
  }
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(base::Utf8(argv[i]));
  auto [specific, code] = current->body(args, current->requests, [](const ServiceStatus& s) { report(s); });
  current->requests.Close();
  ServiceStatus stopped{kStopped, 0, 0, 0, specific ? 0u : code, specific ? code : 0u};
  report(stopped, specific);
}

class windowsFacility : public ServiceFacility {
 public:
  base::Result<bool> IsService() override { return platform::service::IsWindowsService(); }
  base::Error RunService(const std::string& name, Body body) override {
    static dispatch d;
    if (current != nullptr) return base::Error::New("a service body runs already in this process");
    d.name = base::Utf16(name);
    d.body = std::move(body);
    current = &d;
    SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), serviceMain}, {nullptr, nullptr}};
    if (!::StartServiceCtrlDispatcherW(table)) {
      return base::Errorf("StartServiceCtrlDispatcherW: %s", base::WindowsErrorText(::GetLastError()));
    }
    return d.err;
  }
  int ProcessID() override { return static_cast<int>(::GetCurrentProcessId()); }
  // The C runtime's streams and the system's handles, so that children and
  // crash reports write to the file too.
  void RedirectStandardHandles(int fd) override {
    std::fflush(nullptr);
    ::_dup2(fd, 1);
    ::_dup2(fd, 2);
    const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    ::SetStdHandle(STD_OUTPUT_HANDLE, h);
    ::SetStdHandle(STD_ERROR_HANDLE, h);
  }
};

}  // namespace

std::string ServiceLogPath() { return ServiceLogPathFor(base::Getenv("ProgramData")); }

void MarkServiceReady() { processReady().Signal(); }

void MarkServiceStopping() {}

void RunServiceHook(DaemonFunc fn) {
  windowsFacility facility;
  base::Result<bool> service = facility.IsService();
  if (!service) {
    base::Logf("failed to determine whether running as a Windows service: %v", service.error());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  if (!*service) {
    fn(base::Background());
    return;
  }
  runAsService(facility, std::move(fn), ServiceLogPath());
}

// systemd's notify socket does not exist here.
base::Error notifySystemd(const std::string&) {
  if (base::Getenv("NOTIFY_SOCKET").empty()) return {};
  return base::Error::New("notify socket: not available on Windows");
}

}  // namespace rodiravo::pkg::runner
