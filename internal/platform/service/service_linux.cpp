// systemd through systemctl, and the detached start of a helper.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <linux/close_range.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/platform/service/service.hpp"

namespace rodiravo::platform::service {
namespace {

// Runs services under systemd by calling systemctl and writing unit files, and starts helpers that
// outlive their caller. NewSystemdManager puts the options in one shared block, which Open and
// Create hand to the service object, so a service stays usable after its manager is gone.
// systemdService::run carries the systemctl calls of both classes, and its text output is parsed
// here. UnitFile makes the text that write stores before it reloads systemd and enables the unit.
// StartDetached uses systemd-run when asked and possible, otherwise a double fork that reports
// back over a pipe.
base::CommandRunner runnerOr(const base::CommandRunner& r) { return r ? r : base::HostCommandRunner(); }

// "Key=value" lines of systemctl show.
std::string showValue(const std::string& text, std::string_view key) {
  for (const std::string& line : base::Split(text, "\n")) {
    // The size check makes line[key.size()] valid, and the '=' keeps ExecStart from matching a
    // line such as ExecStartPre=. A missing key and an empty value both end as an empty text.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return "";
}

// ExecStart as systemctl shows it: "{ path=... ; argv[]=<line> ; ... }".
std::string execStartLine(const std::string& v) {
  size_t a = v.find("argv[]=");
  if (a == std::string::npos) return std::string(base::TrimSpace(v));
  // 7 is the length of the marker. "{ path=/x ; argv[]=/x run ; pid=0 }" gives "/x run": the
  // search starts at a, so it passes over the " ; " behind the path.
  a += 7;
  size_t e = v.find(" ; ", a);
  return v.substr(a, e == std::string::npos ? std::string::npos : e - a);
}

uint32_t startTypeOf(std::string_view unitFileState) {
  if (unitFileState == "enabled" || unitFileState == "enabled-runtime") return kStartAutomatic;
  // A masked unit cannot be started at all, hence disabled. A unit that is merely "disabled" can
  // still be started by hand and falls through to manual, as does an empty text.
  if (unitFileState == "masked" || unitFileState == "masked-runtime") return kStartDisabled;
  return kStartManual;
}

class systemdService : public Service {
 public:
  systemdService(std::shared_ptr<SystemdOptions> o, std::string name) : o_(std::move(o)), name_(std::move(name)) {}

  std::string unitPath() const { return o_->UnitDir + "/" + name_ + ".service"; }

  base::Result<State> Query() override {
    auto out = run({"show", "-p", "ActiveState", "--value", name_});
    if (!out) return out.error();
    std::string_view s = base::TrimSpace(*out);
    if (s == "active" || s == "reloading") return State::Running;
    if (s == "activating") return State::StartPending;
    if (s == "deactivating") return State::StopPending;
    // inactive, failed, maintenance and anything newer: not running.
    return State::Stopped;
  }
  // Waits for the start job: right after a queued start systemd still
  // shows the unit inactive, which would read as a start that failed. A job
  // that failed leaves the unit failed or restarting: that state (with the
  // exit code and the log) says more than systemctl's line.
  base::Error Start() override {
    auto r = run({"start", name_}, o_->StartTimeout);
    if (r) return {};
    // An empty error therefore does not prove that the service runs: the caller has to query the
    // state. In any other state, or when this query fails too, the error of the start itself is
    // returned.
    auto st = run({"show", "-p", "ActiveState", "--value", name_});
    if (st && (base::TrimSpace(*st) == "failed" || base::TrimSpace(*st) == "activating")) return {};
    return r.error();
  }
  // The caller waits for the state itself, with its own limits.
  base::Error Stop() override { return run({"stop", "--no-block", name_}).error(); }
  base::Result<uint32_t> ExitCode() override {
    auto out = run({"show", "-p", "ExecMainStatus", "--value", name_});
    if (!out) return out.error();
    uint32_t code = 0;
    std::string_view s = base::TrimSpace(*out);
    // "3\n" is trimmed and gives 3. Text that does not begin with a digit leaves code at 0.
    std::from_chars(s.data(), s.data() + s.size(), code);
    return code;
  }
  base::Result<Settings> Read() override {
    auto out = run({"show", "-p", "UnitFileState", "-p", "ExecStart", name_});
    if (!out) return out.error();
    return Settings{startTypeOf(base::TrimSpace(showValue(*out, "UnitFileState"))),
                    execStartLine(showValue(*out, "ExecStart"))};
  }
  // The unit file is ours: it is written whole.
  base::Error Update(const InstallDefinition& definition) override {
    if (base::Error e = write(definition)) return base::Wrap(e, "update service");
    return {};
  }
  // Restart=on-failure in the unit covers it.
  base::Error SetRecovery() override { return {}; }
  base::Error Delete() override {
    // Disabling comes first because systemctl reads the unit's [Install] section to find the links
    // to remove. If it fails, the file stays in place.
    if (base::Error e = run({"disable", name_}).error()) return e;
    if (::unlink(unitPath().c_str()) != 0 && errno != ENOENT) return base::PathError("remove", unitPath(), errno);
    return run({"daemon-reload"}).error();
  }

  // A definition that UnitFile refuses changes nothing on disk. The reload has to follow the file,
  // since systemd goes on using the unit it loaded earlier until then. Each step runs only if the
  // one before it succeeded.
  base::Error write(const InstallDefinition& definition) {
    auto text = UnitFile(definition);
    if (!text) return text.error();
    if (base::Error e = base::WriteFileAtomic(unitPath(), *text, 0644)) return e;
    if (base::Error e = run({"daemon-reload"}).error()) return e;
    return run({"enable", name_}).error();
  }

  base::Result<std::string> run(const std::vector<std::string>& args, std::chrono::seconds limit = {}) {
    base::CommandOptions co;
    co.timeout = limit.count() ? limit : o_->Timeout;
    auto out = o_->Run(base::Background(), o_->Systemctl, args, co);
    if (!out) return out.error();
    return out->stdout_text;
  }

 private:
  std::shared_ptr<SystemdOptions> o_;
  std::string name_;
};

class systemdManager : public Manager {
 public:
  explicit systemdManager(std::shared_ptr<SystemdOptions> o) : o_(std::move(o)) {}
  base::Result<std::unique_ptr<Service>> Open(const std::string& name) override {
    auto svc = std::make_unique<systemdService>(o_, name);
    auto load = svc->run({"show", "-p", "LoadState", "--value", name});
    if (!load) return load.error();
    // systemctl show succeeds even for a unit that does not exist, so its absence is read from the
    // text. ErrNoService goes in as a cause so that base::Is finds it.
    if (base::TrimSpace(*load) == "not-found") {
      return base::Error::WithCauses(base::Sprintf("service %s: %s", name, ErrNoService.Text()), {ErrNoService});
    }
    return std::unique_ptr<Service>(std::move(svc));
  }
  base::Result<std::unique_ptr<Service>> Create(const std::string& name, const InstallDefinition& definition) override {
    auto svc = std::make_unique<systemdService>(o_, name);
    if (base::Error e = svc->write(definition)) return base::Wrap(e, "create service");
    return std::unique_ptr<Service>(std::move(svc));
  }

 private:
  std::shared_ptr<SystemdOptions> o_;
};

// fork, setsid, fork again and exec, so the helper is nobody's child here
// and no zombie is left. Only async-signal-safe calls after the fork.
base::Result<int> startInNewSession(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Error::New("start detached: empty command");
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  // The environment is collected before the fork because the child must not allocate: another
  // thread may have held the heap's lock at that moment. cenv points into these strings.
  std::vector<std::string> env = base::Environ();
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return base::PathError("open", "/dev/null", errno);
  // The grandchild's pid, or an exec errno after a negative marker.
  int fds[2];
  // O_CLOEXEC on the write end is how success shows: a working execve closes it without a message,
  // and the parent reads end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(devnull);
    return base::SyscallError("pipe2", e);
  }
  pid_t mid = ::fork();
  if (mid < 0) {
    int e = errno;
    ::close(devnull);
    ::close(fds[0]);
    ::close(fds[1]);
    return base::SyscallError("fork", e);
  }
  if (mid == 0) {
    ::setsid();
    // The first child leads the new session. The second belongs to it without leading it, so it
    // cannot pick up a controlling terminal by opening one.
    pid_t child = ::fork();
    if (child < 0) {
      int msg[2] = {-1, errno};
      (void)!::write(fds[1], msg, sizeof msg);
      ::_exit(1);
    }
    if (child > 0) {
      int msg[2] = {child, 0};
      (void)!::write(fds[1], msg, sizeof msg);
      ::_exit(0);
    }
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    // Nothing of ours leaks into the helper.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // A signal mask survives exec. Without this reset the helper would start with the signals
    // blocked that the calling thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(cargv[0], cargv.data(), cenv.data());
    // Reached only when execve failed. It does no PATH search, so argv[0] has to be a path. The
    // pipe is still open here because close_range only marked it close-on-exec.
    int msg[2] = {-1, errno};
    (void)!::write(fds[1], msg, sizeof msg);
    ::_exit(127);
  }
  ::close(fds[1]);
  ::close(devnull);
  // The parent's write end is already closed at this point; otherwise the read loop would never
  // see end of file. The status is not used, as the outcome comes through the pipe.
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  // First message: the pid; a second one only when exec failed.
  int msg[2] = {0, 0};
  int pid = 0;
  int execErr = 0;
  size_t got = 0;
  char* p = reinterpret_cast<char*>(msg);
  // Reads until the last write end is closed. The sign of the first int tells the messages apart,
  // so their order does not matter. For a missing program both come, such as {4242, 0} and {-1,
  // ENOENT}, and execErr is checked before pid.
  for (;;) {
    ssize_t n = ::read(fds[0], p + got, sizeof msg - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got == sizeof msg) {
      if (msg[0] > 0) {
        pid = msg[0];
      } else {
        execErr = msg[1];
      }
      got = 0;
    }
  }
  ::close(fds[0]);
  if (execErr != 0) return base::Errorf("fork/exec %s: %s", argv[0], base::ErrnoText(execErr));
  if (pid <= 0) return base::Errorf("fork/exec %s: helper did not start", argv[0]);
  return pid;
}

}  // namespace

std::string SystemdQuote(const std::string& word) {
  std::string esc;
  for (char c : word) {
    // In ExecStart systemd expands % specifiers and $ variables; doubling keeps both literal.
    if (c == '%') {
      esc += "%%";
    } else if (c == '$') {
      esc += "$$";
    } else if (c == '"' || c == '\\') {
      esc += '\\';
      esc += c;
    } else {
      esc += c;
    }
  }
  // The word itself is tested, not esc. $HOME comes out bare as $$HOME, while a blank, quote,
  // backslash or semicolon brings quotes. An empty word needs them too, or the argument would
  // vanish.
  if (!word.empty() && word.find_first_of(" \t\"'\\;") == std::string::npos) return esc;
  return "\"" + esc + "\"";
}

base::Result<std::string> UnitFile(const InstallDefinition& definition) {
  // The texts are joined only for this check: a line break inside one would end its line, and
  // systemd would read the rest as a directive of its own.
  std::string raw = definition.DisplayName + definition.Executable;
  for (const std::string& a : definition.Args) raw += a;
  for (const auto& [k, v] : definition.Environment) raw += k + v;
  if (raw.find_first_of("\r\n") != std::string::npos) {
    return base::Error::New("a line break cannot be written in a unit file");
  }
  std::string exec = SystemdQuote(definition.Executable);
  for (const std::string& a : definition.Args) exec += " " + SystemdQuote(a);
  // Environment= expands specifiers but not variables.
  std::string env;
  for (const auto& [k, v] : definition.Environment) {
    std::string q;
    for (char c : k + "=" + v) {
      if (c == '%') q += '%';
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    env += "Environment=\"" + q + "\"\n";
  }
  // Type=notify keeps the start job open until the service reports that it is ready, which is what
  // Start waits for. Each Environment line brings its own newline, so an empty env leaves no gap.
  return base::Sprintf(
      "[Unit]\n"
      "Description=%s\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "%s"
      "ExecStart=%s\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "TimeoutStopSec=30\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      definition.DisplayName, env, exec);
}

std::unique_ptr<Manager> NewSystemdManager(SystemdOptions opts) {
  opts.Run = runnerOr(opts.Run);
  return std::make_unique<systemdManager>(std::make_shared<SystemdOptions>(std::move(opts)));
}

bool SystemdRunning() {
  struct stat st{};
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

base::Result<std::unique_ptr<Manager>> Connect() {
  if (!SystemdRunning()) return base::Error::New("systemd is not running on this host");
  return NewSystemdManager();
}

base::Result<int> StartDetached(const std::vector<std::string>& argv, const DetachOptions& opts) {
  if (argv.empty()) return base::Error::New("start detached: empty command");
  // A new session does not leave the caller's control group, so stopping a calling service could
  // take a forked helper with it. A transient unit has a control group of its own.
  if (opts.UseSystemd && SystemdRunning() && base::LookPath("systemd-run")) {
    base::CommandRunner run = runnerOr(opts.Run);
    std::string unit = base::Sprintf("%s-%d", opts.UnitPrefix, static_cast<int>(::getpid()));
    // --collect unloads the unit even after a failure, which frees its name. The "--" keeps
    // options in argv from being read as options of systemd-run.
    std::vector<std::string> args = {"--collect", "--unit", unit, "--"};
    args.insert(args.end(), argv.begin(), argv.end());
    base::CommandOptions co;
    co.timeout = std::chrono::seconds(30);
    auto out = run(base::Background(), "systemd-run", args, co);
    if (!out) return out.error();
    // Stays 0 when the lookup fails. The helper has been started by then, so an unknown pid is not
    // an error.
    int pid = 0;
    auto main = run(base::Background(), "systemctl", {"show", "-p", "MainPID", "--value", unit + ".service"}, co);
    if (main) {
      std::string_view s = base::TrimSpace(main->stdout_text);
      std::from_chars(s.data(), s.data() + s.size(), pid);
    }
    return pid;
  }
  return startInNewSession(argv);
}

}  // namespace rodiravo::platform::service
