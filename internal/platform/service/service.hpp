// A small service-control layer: open a service by name, query its state,
// start it, stop it. Linux drives systemd through systemctl (every call with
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
extern const base::Error ErrAlreadyRunning;
// The service manager knows no service of that name.
extern const base::Error ErrNoService;

class Service {
 public:
  virtual ~Service() = default;
  virtual base::Result<State> Query() = 0;
  // Asks the service to start; does not wait for it.
  virtual base::Error Start() = 0;
  // Sends the stop control; does not wait for it.
  virtual base::Error Stop() = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual base::Result<std::unique_ptr<Service>> Open(const std::string& name) = 0;
};

// systemd through systemctl.
struct SystemdOptions {
  base::CommandRunner Run;  // empty: the host's
  std::chrono::seconds Timeout{20};
  std::string Systemctl = "systemctl";
};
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
struct WindowsAPI {
  std::function<base::Result<Handle>()> OpenSCManager;
  std::function<base::Result<Handle>(Handle scm, const std::string& name)> OpenService;
  // The service's current state number.
  std::function<base::Result<uint32_t>(Handle svc)> QueryServiceStatus;
  std::function<base::Error(Handle svc)> StartService;
  std::function<base::Error(Handle svc)> ControlServiceStop;
  std::function<void(Handle h)> CloseServiceHandle;
  // Starts argv with a hidden window and these creation flags, releases
  // the process handle and gives the process id.
  std::function<base::Result<int>(const std::vector<std::string>& argv, uint32_t flags)> CreateProcess;
};
base::Result<std::unique_ptr<Manager>> ConnectWindows(WindowsAPI api);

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
