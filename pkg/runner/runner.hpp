// The service host of the daemon commands. Under the Windows service
// manager the daemon function runs as the service "rodiravo" with its start,
// ready and stop reports and its log file; from a console (and on Linux) it
// simply runs, and on Linux the readiness and the stop go to systemd's
// notify socket when NOTIFY_SOCKET names one. The service body is written
// against a small facility layer so it runs here with a fake.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/channel.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::pkg::runner {

using DaemonFunc = std::function<void(const base::Context&)>;

// Service manager numbers.
inline constexpr uint32_t kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4;
inline constexpr uint32_t kCmdStop = 1, kCmdInterrogate = 4, kCmdShutdown = 5;
inline constexpr uint32_t kAcceptStop = 1, kAcceptShutdown = 4;
// Execute's service-specific exit code when the daemon ended unasked.
inline constexpr uint32_t kDaemonEndedExitCode = 1;

struct ServiceStatus {
  uint32_t State = 0;
  uint32_t Accepts = 0;
  uint32_t CheckPoint = 0;
  uint32_t WaitHint = 0;  // milliseconds
  uint32_t Win32ExitCode = 0;
  uint32_t ServiceSpecificExitCode = 0;
  bool operator==(const ServiceStatus&) const = default;
};

struct ChangeRequest {
  uint32_t Cmd = 0;
  uint32_t EventType = 0;
  uintptr_t EventData = 0;
  ServiceStatus CurrentStatus;
};

// A one-shot, process-wide event: signalled at most once.
class ReadySignal {
 public:
  void Signal();
  bool Signalled();
  // True once signalled, false when ctx ended first.
  bool Wait(const base::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;
};
ReadySignal& processReady();

// What the host needs of the platform's service control.
class ServiceFacility {
 public:
  virtual ~ServiceFacility() = default;
  // Whether the service control manager started this process.
  virtual base::Result<bool> IsService() = 0;
  // Runs the body under the service dispatcher until the service stopped.
  using Body = std::function<std::pair<bool, uint32_t>(const std::vector<std::string>& args,
                                                       base::Channel<ChangeRequest>& requests,
                                                       const std::function<void(const ServiceStatus&)>& status)>;
  virtual base::Error RunService(const std::string& name, Body body) = 0;
  virtual int ProcessID() = 0;
  // Points the standard output and error (and the OS's handles) at fd.
  virtual void RedirectStandardHandles(int fd) = 0;
};

// The service handler: one daemon function.
class norvaleService {
 public:
  struct Options {
    base::Clock* clock = nullptr;  // nullptr: the system clock
    ReadySignal* ready = nullptr;  // nullptr: the process's
    std::function<void()> ensureTrayAgent;
  };
  norvaleService(DaemonFunc run, Options opts);
  // Joins a daemon task that finished; one still running after a stop that
  // timed out is left to the process exit, not waited for.
  ~norvaleService();
  norvaleService(const norvaleService&) = delete;
  norvaleService& operator=(const norvaleService&) = delete;

  // (service-specific code used, code): (false, 0) after a stop request,
  // (true, kDaemonEndedExitCode) when the daemon function ended by itself.
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, base::Channel<ChangeRequest>& requests,
                                    const std::function<void(const ServiceStatus&)>& status);

 private:
  DaemonFunc runFunc_;
  Options opts_;
  std::vector<std::thread> tasks_;
  std::shared_ptr<std::atomic<bool>> daemonDone_;  // the daemon function returned
};

// Waits for the daemon tasks that timed-out stops left running (tests only:
// the service process never waits for them).
void joinAbandonedTasks();

// The service log path under a program-data folder ("C:\ProgramData" when blank).
std::string ServiceLogPathFor(const std::string& programData);
// This platform's service log: the Windows file, or "" on Linux (journal).
std::string ServiceLogPath();

// Moves a log larger than 5 MiB to path + ".1" (replacing an older one).
void rotateServiceLog(const std::string& path);
// Creates the folder (0755), rotates, opens for appending (0644); -1 on failure.
int openServiceLog(const std::string& path);

// The service-start work: redirect the log, then run the body as "rodiravo".
// Exits the process (status 1) when the facility fails.
void runAsService(ServiceFacility& facility, DaemonFunc fn, const std::string& logPath);

// The entry of every daemon command (see the file comment).
void RunServiceHook(DaemonFunc fn);
// Signals readiness; safe from any task, any number of times.
void MarkServiceReady();
// Tells systemd the daemon is stopping (Linux; once).
void MarkServiceStopping();

// Sends one notification datagram to the socket NOTIFY_SOCKET names ("@"
// for the abstract namespace); nothing when unset. Returns the error.
base::Error notifySystemd(const std::string& state);

}  // namespace rodiravo::pkg::runner
