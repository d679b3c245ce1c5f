// A small service-control layer: create, open, read, change and delete a
// service, query its state, start it, stop it. Linux drives systemd through systemctl (every call with
// a time limit); Windows logic sits behind a table of service-manager calls
// so it is built and tested here with a fake. Managers and services are
// used from one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/command.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::platform::service {

// The state numbers Windows defines; systemd's states are mapped onto them.
enum class State : uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

// A start request for a service that runs already (Windows error 1056).
extern const base::Error& ErrAlreadyRunning;
// The service manager knows no service of that name.
extern const base::Error& ErrNoService;
// The caller lacks the rights (Windows error 5).
extern const base::Error& ErrAccessDenied;
// A stop request for a service that does not run (Windows error 1062).
extern const base::Error& ErrNotActive;
// The old service is deleted but still open somewhere (Windows error 1072).
extern const base::Error& ErrMarkedForDelete;

// Start types, with the Windows numbers.
inline constexpr uint32_t kStartBoot = 0, kStartAutomatic = 2, kStartManual = 3, kStartDisabled = 4;

// What an install writes.
struct InstallDefinition {
  std::string Executable;          // absolute
  std::vector<std::string> Args;   // after the executable
  std::string DisplayName;
  std::string Description;
  // Set in the service's environment (systemd: Environment= lines).
  std::vector<std::pair<std::string, std::string>> Environment;
};

// An installed service's settings as the manager shows them.
struct Settings {
  uint32_t StartType = kStartAutomatic;
  std::string CommandLine;  // as the manager stores it
};

class Service {
 public:
  virtual ~Service() = default;
  virtual base::Result<State> Query() = 0;
  // Asks the service to start; on Windows it does not wait for it, under
  // systemd it waits for the start job.
  virtual base::Error Start() = 0;
  // Sends the stop control; does not wait for it.
  virtual base::Error Stop() = 0;
  // The exit code of the service's last run.
  virtual base::Result<uint32_t> ExitCode() = 0;
  virtual base::Result<Settings> Read() = 0;
  // Rewrites an installed service to match definition: automatic start, its
  // command line and names; what else it had is kept.
  virtual base::Error Update(const InstallDefinition& definition) = 0;
  // Restarts after failures, also after an exit with an error code.
  virtual base::Error SetRecovery() = 0;
  virtual base::Error Delete() = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual base::Result<std::unique_ptr<Service>> Open(const std::string& name) = 0;
  // Registers a new service that starts at boot.
  virtual base::Result<std::unique_ptr<Service>> Create(const std::string& name, const InstallDefinition& definition) = 0;
};

// systemd through systemctl; units are written to UnitDir.
struct SystemdOptions {
  base::CommandRunner Run;  // empty: the host's
  std::chrono::seconds Timeout{20};
  // A start waits for its job (systemd's own start limit is 90 s).
  std::chrono::seconds StartTimeout{100};
  std::string Systemctl = "systemctl";
  std::string UnitDir = "/etc/systemd/system";
};
// The unit file of definition; an error when a piece cannot be written in a unit
// (a line break).
base::Result<std::string> UnitFile(const InstallDefinition& definition);
// One word of an ExecStart line, quoted and with % and $ escaped.
std::string SystemdQuote(const std::string& word);
std::unique_ptr<Manager> NewSystemdManager(SystemdOptions opts = {});
// True when this host runs systemd as its service manager.
bool SystemdRunning();

// The host's service manager (systemd here); an error when there is none.
base::Result<std::unique_ptr<Manager>> Connect();

// The Windows service-manager calls the logic needs; the Windows build
// fills it with the real API, tests with a fake. Handles are opaque.
using Handle = uintptr_t;
// Payload of an error from a Windows call.
struct Win32Error {
  uint32_t Code = 0;
};
// The settings QueryServiceConfigW and QueryServiceConfig2W give
// (description, delayed start, SID type), and what the change calls write.
struct WinServiceConfig {
  uint32_t ServiceType = 0x10;  // a process of its own
  uint32_t StartType = kStartAutomatic;
  uint32_t ErrorControl = 1;    // normal
  std::string BinaryPathName;
  std::string LoadOrderGroup;
  std::vector<std::string> Dependencies;
  std::string ServiceStartName;  // empty: the local system account
  std::string DisplayName;
  std::string Description;
  bool DelayedAutoStart = false;
  uint32_t SidType = 0;
  bool operator==(const WinServiceConfig&) const = default;
};
// SC_ACTION: type 1 is a restart.
struct WinAction {
  uint32_t Type = 0;
  uint32_t DelayMs = 0;
  bool operator==(const WinAction&) const = default;
};
struct WindowsAPI {
  std::function<base::Result<Handle>()> OpenSCManager;
  std::function<base::Result<Handle>(Handle scm, const std::string& name)> OpenService;
  // CreateServiceW (no account, password, group or dependencies), then the
  // description.
  std::function<base::Result<Handle>(Handle scm, const std::string& name, const WinServiceConfig& c)> CreateService;
  std::function<base::Result<WinServiceConfig>(Handle svc)> QueryServiceConfig;
  // ChangeServiceConfigW, then SID type, delayed start and description.
  std::function<base::Error(Handle svc, const WinServiceConfig& c)> ChangeServiceConfig;
  // SERVICE_CONFIG_FAILURE_ACTIONS and SERVICE_CONFIG_FAILURE_ACTIONS_FLAG.
  std::function<base::Error(Handle svc, uint32_t resetSeconds, const std::vector<WinAction>& actions)> SetFailureActions;
  std::function<base::Error(Handle svc, bool onNonCrashFailures)> SetFailureActionsFlag;
  // The service's current state number.
  std::function<base::Result<uint32_t>(Handle svc)> QueryServiceStatus;
  // QueryServiceStatusEx's Win32 exit code.
  std::function<base::Result<uint32_t>(Handle svc)> QueryExitCode;
  std::function<base::Error(Handle svc)> StartService;
  std::function<base::Error(Handle svc)> ControlServiceStop;
  std::function<base::Error(Handle svc)> DeleteService;
  std::function<void(Handle h)> CloseServiceHandle;
  // Starts argv with a hidden window and these creation flags, releases
  // the process handle and gives the process id.
  std::function<base::Result<int>(const std::vector<std::string>& argv, uint32_t flags)> CreateProcess;
};
base::Result<std::unique_ptr<Manager>> ConnectWindows(WindowsAPI api);
// The real calls (Windows builds only).
WindowsAPI HostWindowsAPI();
// The error of a failed Windows call: "<call>: <system text>" with the code
// as its Win32Error (Windows builds only).
base::Error WindowsCallError(const char* call, uint32_t code);
// The same for the calling thread's last error.
base::Error WindowsLastError(const char* call);
// Whether the service control manager started this process: its parent is
// services.exe, which starts nothing but services (Windows builds only).
base::Result<bool> IsWindowsService();

// One command line from pieces, quoted so CommandLineToArgvW gives them back.
std::string WindowsCommandLine(const std::vector<std::string>& pieces);

// Creation flags of a detached helper: detached process, new process
// group, out of the caller's job; the second try stays in the job.
inline constexpr uint32_t kDetachedFlags = 0x01000208;
inline constexpr uint32_t kDetachedFlagsInJob = 0x00000208;
// Starts argv detached on Windows: first with kDetachedFlags, then once more
// with kDetachedFlagsInJob; gives the process id.
base::Result<int> StartDetachedWindows(const WindowsAPI& api, const std::vector<std::string>& argv);

// Starts argv so that it outlives this process and a stop of our service:
// under systemd as a transient unit "<unitPrefix>-<our pid>" (systemd-run
// --collect), else in a new session with standard streams on /dev/null.
// Nobody waits for it. Gives its process id (0 when systemd does not say).
struct DetachOptions {
  base::CommandRunner Run;  // empty: the host's
  std::string UnitPrefix = "rodiravo-update-finish";
  bool UseSystemd = true;   // false: always the new-session form
};
base::Result<int> StartDetached(const std::vector<std::string>& argv, const DetachOptions& opts = {});

}  // namespace rodiravo::platform::service
