// Linux: the daemon function runs directly; readiness and the stop go to
// systemd (Type=notify) when NOTIFY_SOCKET is set; the log is standard error.
#include <atomic>

#include "internal/base/env.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/timefmt.hpp"
#include "pkg/runner/runner.hpp"

namespace rodiravo::pkg::runner {

using namespace std::chrono_literals;

namespace {
std::atomic<bool> readySent{false};
std::atomic<bool> stoppingSent{false};

void sendReady() {
  if (readySent.exchange(true)) return;
  if (base::Error e = notifySystemd("READY=1")) base::Logf("service notify: %v", e);
}
}  // namespace

std::string ServiceLogPath() { return ""; }

void MarkServiceReady() {
  processReady().Signal();
  sendReady();
}

void MarkServiceStopping() {
  if (stoppingSent.exchange(true)) return;
  if (base::Error e = notifySystemd("STOPPING=1")) base::Logf("service notify: %v", e);
}

void RunServiceHook(DaemonFunc fn) {
  auto pair = base::WithCancel(base::Background());
  const base::Context ctx = pair.first;
  std::jthread startTimer;
  if (!base::Getenv("NOTIFY_SOCKET").empty()) {
    // systemd waits for READY=1; a daemon that never reports it still
    // counts as started after the start timer, as the Windows service does.
    startTimer = std::jthread([ctx = ctx] {
      if (!base::SystemClock().SleepFor(ctx, 60s) && !processReady().Signalled()) {
        base::Logf("service start: the agent is not ready after %s; reporting it running", base::FormatDuration(60s));
        sendReady();
      }
    });
  }
  fn(base::Background());
  MarkServiceStopping();
  pair.second();
}

}  // namespace rodiravo::pkg::runner
