/*
 * Restarts the installed service on a freshly updated binary and puts the previous binary back if
 * the service does not stay up. Finish parses the flags, sends the log to a file, opens the
 * service and calls restartService, which builds on stopService and waitState. On failure it swaps
 * the files by renaming and restarts once more. The exit code is 2 for bad arguments, 0 when the
 * service stays up or cannot be opened, and 1 otherwise, even after a rollback that worked.
 */
#include "internal/base/fds.hpp"
#include "internal/update/finish.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/update/manager.hpp"

namespace rodiravo::update {

using platform::service::Service;
using platform::service::State;

namespace {

struct finishFlags {
  std::string version;
  std::string binary;
};

// The two flags with Go's flag rules: one or two dashes, "-f=v" or "-f v",
// parsing ends at the first non-flag or after "--".
bool parseFinishFlags(const std::vector<std::string>& args, finishFlags& out,
                      const std::function<void(std::string_view)>& err) {
  const std::string usage =
      "Usage of update-finish:\n"
      "  -binary string\n"
      "    \tinstalled binary path\n"
      "  -version string\n"
      "    \tversion that was installed\n";
  // An empty msg prints the usage alone, as for -help.
  auto fail = [&](const std::string& msg) {
    if (!msg.empty()) err(msg + "\n");
    err(usage);
    return false;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) break;  // "--"
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool hasValue = false;
    // Splits at the first '=', so "--binary=a=b" yields "a=b". With "-binary=" the value is empty
    // but present, and the next argument is not consumed.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    std::string* dst = name == "version" ? &out.version : name == "binary" ? &out.binary : nullptr;
    if (!dst) {
      if (name == "help" || name == "h") return fail("");
      return fail("flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // Takes the next argument even if it begins with a dash; ++i keeps it from being read as a
      // flag.
      value = args[++i];
    }
    *dst = value;
  }
  return true;
}

base::Error queryErr(const base::Error& e) { return base::Errorf("query: %w", e); }

}  // namespace

// Reads the state before the clock, so there is at least one query, and a state reached during the
// last sleep still counts.
base::Error waitState(Service& svc, State wanted, std::chrono::nanoseconds limit, base::Clock& clock) {
  auto deadline = clock.SteadyNow() + limit;
  for (;;) {
    auto st = svc.Query();
    if (!st) return queryErr(st.error());
    if (*st == wanted) return {};
    if (clock.SteadyNow() > deadline) {
      return base::Errorf("service state %d, want %d after %s", static_cast<uint32_t>(*st),
                          static_cast<uint32_t>(wanted), base::FormatDuration(limit));
    }
    (void)clock.SleepFor(base::Background(), kStatePoll);
  }
}

base::Error stopService(Service& svc, base::Clock& clock) {
  auto st = svc.Query();
  if (!st) return queryErr(st.error());
  if (*st == State::Stopped) return {};
  // A stop already in progress is waited for, not requested again.
  if (*st != State::StopPending) {
    if (auto err = svc.Stop()) {
      // The service may have ended by itself between the query and the stop request; the refusal
      // then does not matter.
      auto again = svc.Query();
      if (again && *again == State::Stopped) return {};
      return base::Errorf("stop: %w", err);
    }
  }
  return waitState(svc, State::Stopped, kStateWait, clock);
}

base::Error restartService(Service& svc, base::Clock& clock) {
  if (auto err = stopService(svc, clock)) return err;
  // The service was just seen stopped, so "already running" means something else started it since.
  // The checks below judge it the same way.
  if (auto err = svc.Start(); err && !base::Is(err, platform::service::ErrAlreadyRunning)) {
    return base::Errorf("start: %w", err);
  }
  // Reaching Running once is not enough: the second look after kStayUp catches a binary that
  // starts and then crashes, and that error triggers the rollback in Finish.
  if (auto err = waitState(svc, State::Running, kStateWait, clock)) return err;
  (void)clock.SleepFor(base::Background(), kStayUp);
  auto st = svc.Query();
  if (!st) return queryErr(st.error());
  if (*st != State::Running) {
    return base::Errorf("service stopped within %s of starting", base::FormatDuration(kStayUp));
  }
  return {};
}

int Finish(const std::vector<std::string>& args) { return Finish(args, FinishOptions{}); }

int Finish(const std::vector<std::string>& args, const FinishOptions& opts) {
  auto errOut = opts.Stderr ? opts.Stderr : [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); };
  finishFlags f;
  if (!parseFinishFlags(args, f, errOut)) return 2;
  if (f.binary.empty()) {
    errOut("update-finish: --binary is required\n");
    return 2;
  }
  base::Clock& clock = opts.Clock ? *opts.Clock : base::SystemClock();

  struct LogTo {
    int fd = -1;
    bool set = false;
    base::LogSink old;
    // Puts the old sink back before closing fd, because the installed sink writes to it. As log is
    // declared before mgr and svc, it is destroyed after them.
    ~LogTo() {
      if (set) base::SetLogSink(old);
      if (fd >= 0) ::close(fd);
    }
  } log;
  // If the log file cannot be opened, messages keep going to the sink already in place and the
  // update still proceeds.
  log.fd = openFinishLog(opts.LogPath.empty() ? finishLogPath() : opts.LogPath);
  if (log.fd >= 0) {
    int fd = log.fd;
    log.old = base::SetLogSink([fd](std::string_view line) { (void)!::write(fd, line.data(), line.size()); });
    log.set = true;
  }

  auto mgr = opts.Connect ? opts.Connect() : platform::service::Connect();
  if (!mgr) {
    base::Logf("update-finish: service manager: %v", mgr.error());
    return 1;
  }
  auto svc = (*mgr)->Open(kServiceName);
  if (!svc) {
    base::Logf("update-finish: no %s service; binary updated to %s", kServiceName, f.version);
    return 0;
  }
  Service& s = **svc;
  base::Error err = restartService(s, clock);
  if (!err) {
    base::Logf("update-finish: %s running %s", kServiceName, f.version);
    return 0;
  }
  base::Logf("update-finish: %s unhealthy after update to %s: %v; restoring previous binary", kServiceName,
             f.version, err);
  (void)stopService(s, clock);
  const std::string previous = f.binary + ".previous";
  const std::string failed = f.binary + ".failed";
  // Opened just to see that a backup exists and can be read before the current binary is moved
  // away.
  int pfd = base::OpenFileFd(previous);
  if (pfd < 0) {
    base::Logf("update-finish: no backup at %s: %v", previous, base::PathError("open", previous, errno));
    return 1;
  }
  ::close(pfd);
  (void)base::RemoveFile(failed);
  // The first rename frees the binary's name and keeps the failed file; the second gives that name
  // to the backup.
  if (auto moved = base::RenameFile(f.binary, failed)) {
    base::Logf("update-finish: move failed binary aside: %v", moved);
    return 1;
  }
  if (auto restored = base::RenameFile(previous, f.binary)) {
    base::Logf("update-finish: restore backup: %v", restored);
    return 1;
  }
  // The outcome changes only the log: the update has failed either way, so 1 is returned.
  if (auto again = restartService(s, clock)) {
    base::Logf("update-finish: previous binary did not start either: %v", again);
  }
  return 1;
}

}  // namespace rodiravo::update
