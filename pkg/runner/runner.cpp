/*
 * Runs a daemon function under a service manager and reports its state. Execute starts the daemon
 * and several helper threads, which all push into one event channel, and a single loop turns those
 * events into status reports: first waiting for readiness, then serving control requests. Stopping
 * cancels the daemon's context and waits a limited time; a daemon still running after that is set
 * aside when the service object is destroyed. The remaining code prepares the log file and
 * connects Execute to the service facility.
 */
#include "pkg/runner/runner.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "internal/base/env.hpp"
#include "internal/base/fds.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/timefmt.hpp"

namespace rodiravo::pkg::runner {

using namespace std::chrono_literals;

// The signal latches: once given it stays, and later calls do nothing.
void ReadySignal::Signal() {
  std::lock_guard lk(mu_);
  if (done_) return;
  done_ = true;
  cv_.notify_all();
}

bool ReadySignal::Signalled() {
  std::lock_guard lk(mu_);
  return done_;
}

bool ReadySignal::Wait(const base::Context& ctx) {
  // Must be declared before the lock below. If the stop was already requested, the callback runs
  // right here and takes mu_ itself; on the way out the lock has to be released before the
  // destructor waits for a running callback. Locking in the callback keeps the wake-up from
  // slipping in between the check and the sleep.
  std::stop_callback wake(ctx.StopToken(), [this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return done_ || ctx.Err(); });
  // True whenever the signal was given, even if the context has ended as well.
  return done_;
}

ReadySignal& processReady() {
  static ReadySignal s;
  return s;
}

namespace {

enum class evKind { completion, ready, startTimer, stopTimer, request };
// req carries meaning only for the request kind.
struct event {
  evKind kind;
  ChangeRequest req;
};

}  // namespace

namespace {

// Daemon tasks that a timed-out stop gave up on. Never joined: the service
// is already reported stopped, and the process exit ends them. Held (and
// never freed) so that no thread object is destroyed while joinable.
std::mutex abandonedMu;
std::vector<std::thread>* abandonedTasks = nullptr;

void abandon(std::thread t) {
  std::lock_guard lk(abandonedMu);
  if (abandonedTasks == nullptr) abandonedTasks = new std::vector<std::thread>;
  abandonedTasks->push_back(std::move(t));
}

}  // namespace

// Blocks until every abandoned daemon has returned. The list is swapped out first so that the
// joins do not hold the lock.
void joinAbandonedTasks() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lk(abandonedMu);
    if (abandonedTasks != nullptr) tasks.swap(*abandonedTasks);
  }
  for (std::thread& t : tasks) t.join();
}

// daemonDone_ is shared with the daemon thread, which may set it after this object is gone.
norvaleService::norvaleService(DaemonFunc run, Options opts)
    : runFunc_(std::move(run)), opts_(std::move(opts)), daemonDone_(std::make_shared<std::atomic<bool>>(false)) {}

norvaleService::~norvaleService() {
  for (std::thread& t : tasks_) {
    if (!t.joinable()) continue;
    // A daemon that never finished after the stop would hold the process
    // past the service's end: the next start would collide with it.
    if (daemonDone_->load()) {
      t.join();
    } else {
      abandon(std::move(t));
    }
  }
}

std::pair<bool, uint32_t> norvaleService::Execute(const std::vector<std::string>&,
                                                  base::Channel<ChangeRequest>& requests,
                                                  const std::function<void(const ServiceStatus&)>& status) {
  base::Clock& clock = opts_.clock ? *opts_.clock : base::SystemClock();
  ReadySignal& ready = opts_.ready ? *opts_.ready : processReady();
  status(ServiceStatus{kStartPending, 0, 0, 60000, 0, 0});

  auto svc = base::WithCancel(base::Background());
  // Two separate contexts: this one asks the daemon to stop, while execCtx ends the helpers and
  // stays alive during the wait for the daemon.
  const base::Context svcCtx = svc.first;
  const base::CancelFunc svcCancel = svc.second;
  // Ends the helper tasks (not the daemon) on every way out.
  auto exec = base::WithCancel(base::Background());
  const base::Context execCtx = exec.first;
  const base::CancelFunc execCancel = exec.second;
  // Shared ownership, because an abandoned daemon can still push its completion after Execute has
  // returned.
  auto events = std::make_shared<base::Channel<event>>(64);
  auto push = [events](event e) { (void)events->TrySend(std::move(e)); };

  // Captures copies only, neither this nor locals by reference, since the thread may outlive both.
  tasks_.emplace_back([run = runFunc_, ctx = svcCtx, push, done = daemonDone_] {
    run(ctx);
    done->store(true);
    push({evKind::completion, {}});
  });
  // These threads are joined when Execute returns, so each exit must cancel execCtx first or the
  // join would hang. ensureTrayAgent gets no context and has to return by itself.
  std::vector<std::jthread> helpers;
  if (opts_.ensureTrayAgent) helpers.emplace_back(opts_.ensureTrayAgent);
  helpers.emplace_back([&ready, ctx = execCtx, push] {
    if (ready.Wait(ctx)) push({evKind::ready, {}});
  });
  helpers.emplace_back([&clock, ctx = execCtx, push] {
    if (!clock.SleepFor(ctx, 60s)) push({evKind::startTimer, {}});
  });
  helpers.emplace_back([&requests, ctx = execCtx, push] {
    for (;;) {
      base::Result<ChangeRequest> r = requests.Recv(ctx);
      if (!r) return;
      push({evKind::request, *r});
    }
  });

  auto next = [&]() -> event {
    // Waits without a cancellable context: whatever should wake the loop has to arrive as an
    // event.
    base::Result<event> e = events->Recv(base::Background());
    return *e;
  };
  bool completed = false;
  // Returns once the daemon has completed or 25 seconds have passed. Other events taken meanwhile,
  // such as a second stop request, are discarded.
  auto stopSequence = [&] {
    status(ServiceStatus{kStopPending, 0, 0, 25000, 0, 0});
    svcCancel();
    if (completed) return;
    auto timerPair = base::WithCancel(execCtx);
    const base::Context timerCtx = timerPair.first;
    std::jthread timer([&clock, ctx = timerCtx, push] {
      if (!clock.SleepFor(ctx, 25s)) push({evKind::stopTimer, {}});
    });
    for (;;) {
      event e = next();
      if (e.kind == evKind::completion) break;
      if (e.kind == evKind::stopTimer) {
        base::Logf("service stop: the agent did not finish within %s; exiting anyway", base::FormatDuration(25s));
        break;
      }
    }
    // Wakes the timer thread; its join at the end of this scope would otherwise last for the rest
    // of the 25 seconds.
    timerPair.second();
  };
  // Reports an ordinary stop: no service-specific error, code 0.
  auto finish = [&] {
    svcCancel();
    execCancel();
    return std::pair<bool, uint32_t>{false, 0};
  };
  // A daemon that ended without being asked to is a failure of the
  // service (service-specific code 1), so the manager's recovery restarts it.
  auto failed = [&] {
    svcCancel();
    execCancel();
    return std::pair<bool, uint32_t>{true, kDaemonEndedExitCode};
  };

  // Start phase.
  for (bool started = false; !started;) {
    event e = next();
    switch (e.kind) {
      case evKind::request:
        // An interrogation is answered with the status that came along in the request.
        if (e.req.Cmd == kCmdInterrogate) {
          status(e.req.CurrentStatus);
        } else if (e.req.Cmd == kCmdStop || e.req.Cmd == kCmdShutdown) {
          stopSequence();
          return finish();
        }
        break;
      case evKind::completion:
        completed = true;
        status(ServiceStatus{kStopPending, 0, 0, 0, 0, 0});
        return failed();
      // A slow start is not a failure: the service is reported running and the daemon carries on.
      case evKind::startTimer:
        base::Logf("service start: the agent is not ready after %s; reporting it running", base::FormatDuration(60s));
        started = true;
        break;
      case evKind::ready:
        started = true;
        break;
      case evKind::stopTimer:
        break;
    }
  }
  // Stop and shutdown are announced as accepted only from here on, though the start loop handles
  // them too.
  status(ServiceStatus{kRunning, kAcceptStop | kAcceptShutdown, 0, 0, 0, 0});
  // Running phase.
  for (;;) {
    event e = next();
    if (e.kind == evKind::completion) {
      completed = true;
      status(ServiceStatus{kStopPending, 0, 0, 0, 0, 0});
      return failed();
    }
    // The loser of the race between ready and startTimer can still turn up here and no longer
    // matters.
    if (e.kind != evKind::request) continue;
    if (e.req.Cmd == kCmdInterrogate) {
      status(e.req.CurrentStatus);
    } else if (e.req.Cmd == kCmdStop || e.req.Cmd == kCmdShutdown) {
      stopSequence();
      status(ServiceStatus{kStopPending, 0, 0, 0, 0, 0});
      return finish();
    } else {
      base::Logf("unexpected control request #%d", e.req.Cmd);
    }
  }
}

std::string ServiceLogPathFor(const std::string& programData) {
  std::string root = programData.empty() ? std::string("C:\\ProgramData") : programData;
  return root + "\\Norvale\\rodiravo.log";
}

// Rotates only above 5 MiB (5242880 bytes); a file of exactly that size stays. A failed rename is
// ignored, and logging goes on in the old file.
void rotateServiceLog(const std::string& path) {
  if (auto size = base::StatSize(path); size && *size > 5 * 1024 * 1024) (void)base::RenameFile(path, path + ".1");
}

// Returns -1 if the directory cannot be created; failing to set its mode is tolerated. Rotation
// has to precede opening, as an open descriptor would follow the renamed file.
int openServiceLog(const std::string& path) {
  std::error_code ec;
  std::filesystem::path dir = base::FsPath(path).parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return -1;
    std::filesystem::permissions(dir, static_cast<std::filesystem::perms>(0755), ec);
  }
  rotateServiceLog(path);
  return base::AppendFileFd(path, 0644);
}

void runAsService(ServiceFacility& facility, DaemonFunc fn, const std::string& logPath) {
  // The log is optional: with a negative descriptor the service runs without redirected output.
  int fd = openServiceLog(logPath);
  if (fd >= 0) {
    facility.RedirectStandardHandles(fd);
    base::Logf("rodiravo service starting (pid %d)", facility.ProcessID());
  }
  // The callback holds a reference too, so the object lives as long as the facility keeps the
  // callback.
  auto svc = std::make_shared<norvaleService>(std::move(fn), norvaleService::Options{});
  base::Error err = facility.RunService(
      "rodiravo", [svc](const std::vector<std::string>& args, base::Channel<ChangeRequest>& req,
                        const std::function<void(const ServiceStatus&)>& status) { return svc->Execute(args, req, status); });
  if (err) {
    base::Logf("windows service failed: %v", err);
    // _exit skips the usual flushing of stdio buffers, so it is done by hand. It also skips static
    // destructors, which a daemon thread still running could otherwise collide with.
    std::fflush(nullptr);
    ::_exit(1);
  }
}

}  // namespace rodiravo::pkg::runner
