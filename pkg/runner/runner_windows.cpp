// Windows: from a console the daemon function simply runs. The service
// dispatcher's calls (whether the service manager started this process,
// StartServiceCtrlDispatcher and the status reports) are not filled in this
// build yet, so a start by the service manager is not answered and the
// manager gives up on it; the log is standard error.
#include "internal/base/context.hpp"
#include "internal/base/env.hpp"
#include "internal/base/format.hpp"
#include "pkg/runner/runner.hpp"

namespace rodiravo::pkg::runner {

std::string ServiceLogPath() { return ""; }

void MarkServiceReady() { processReady().Signal(); }

void MarkServiceStopping() {}

void RunServiceHook(DaemonFunc fn) { fn(base::Background()); }

// systemd's notify socket does not exist here.
base::Error notifySystemd(const std::string&) {
  if (base::Getenv("NOTIFY_SOCKET").empty()) return {};
  return base::Error::New("notify socket: not available on Windows");
}

}  // namespace rodiravo::pkg::runner
