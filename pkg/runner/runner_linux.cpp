// Linux: the daemon function runs directly; readiness and the stop go to
// systemd (Type=notify) when NOTIFY_SOCKET is set; the log is standard error.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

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

base::Error notifySystemd(const std::string& state) {
  std::string path = base::Getenv("NOTIFY_SOCKET");
  if (path.empty()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return base::Error::New("notify socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("notify socket: %s", std::strerror(errno));
  ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  int e = errno;
  ::close(fd);
  if (n < 0) return base::Errorf("notify %s: %s", path, std::strerror(e));
  return {};
}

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
