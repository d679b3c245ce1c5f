/*
 * Finds, runs and watches programs on Linux. RunCommand spawns the program in its own process
 * group and drives one poll loop that feeds its input, collects its output and notices exit,
 * cancellation and time limits. That loop ends once the program is reaped and its outputs are
 * closed, or when a drain period is over. StartDetached forks twice instead, so that a middle
 * process can report an early failure through a pipe and then leave the program behind. Both
 * resolve the name with LookPath first and hold descriptors in ownedFd, so early returns close
 * them.
 */
#include "internal/base/command.hpp"
#include "internal/base/command_linux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <memory>

#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/command_internal.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::base {

// Process group 0 makes the child the leader of a new group whose id is its own pid, which is what
// lets kill(-pid) reach its descendants too. The empty mask and default actions keep signals
// blocked or ignored in our process from staying so in the child.
void SetChildSpawnAttributes(posix_spawnattr_t& attr) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  // Without its flag, each value set above would be ignored by posix_spawn.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// Closes its descriptor when the scope ends; -1 means none. Copying is barred because two owners
// would close the same number twice, possibly after it had been reused.
struct ownedFd {
  int fd = -1;
  ownedFd() = default;
  explicit ownedFd(int f) : fd(f) {}
  ~ownedFd() { reset(); }
  ownedFd(const ownedFd&) = delete;
  ownedFd& operator=(const ownedFd&) = delete;
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool isExecutable(const std::string& p) {
  struct stat st{};
  // Directories carry execute bits too, hence the regular-file test; access() then asks whether
  // this process may run the file.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> LookPath(const std::string& program) {
  if (program.empty()) return ExecError(program, "executable file not found in $PATH", {ErrExecNotFound});
  if (program.find('/') != std::string::npos) {
    if (isExecutable(program)) return program;
    struct stat st{};
    if (::stat(program.c_str(), &st) != 0) {
      Error e = PathError("stat", program, errno);
      return ExecError(program, e.Text(), {e});
    }
    // The file exists but cannot be run, so the cause is a permission error rather than
    // ErrExecNotFound.
    return ExecError(program, ErrnoText(EACCES), {ErrPermission});
  }
  const std::string path = Getenv("PATH");
  std::string_view dirs = path;
  size_t pos = 0;
  // For "/bin:/usr/bin" (13 characters) pos goes 0, 5, 14, so the last entry is tried although no
  // colon follows it.
  while (pos <= dirs.size()) {
    size_t colon = dirs.find(':', pos);
    if (colon == std::string_view::npos) colon = dirs.size();
    std::string dir(dirs.substr(pos, colon - pos));
    // Go refuses matches in the current folder (an empty PATH entry).
    if (!dir.empty() && dir != ".") {
      std::string cand = dir + "/" + program;
      if (isExecutable(cand)) return cand;
    }
    pos = colon + 1;
  }
  return ExecError(program, "executable file not found in $PATH", {ErrExecNotFound});
}

Result<CommandOutput> RunCommand(const Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args, const CommandOptions& options) {
  const std::string cmdline = CommandLine(program, args);
  // A context that is already done starts nothing.
  if (Error err = ctx.Err()) return Wrap(err, cmdline);
  auto resolved = LookPath(program);
  if (!resolved) return resolved.error();

  int outPipe[2], errPipe[2] = {-1, -1};
  // Close-on-exec from the start matters with threads: a program started elsewhere at the same
  // moment could otherwise inherit the write end and hold back our end of file.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return Wrap(SyscallError("pipe", errno), cmdline);
  ownedFd outR(outPipe[0]), outW(outPipe[1]), errR, errW;
  if (!options.merge_stderr) {
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return Wrap(SyscallError("pipe", errno), cmdline);
    errR.fd = errPipe[0];
    errW.fd = errPipe[1];
  }

  ownedFd inR, inW;
  if (options.stdin_data) {
    // A socket pair rather than a pipe: send() with MSG_NOSIGNAL turns a
    // reader that went away into EPIPE instead of SIGPIPE for the process.
    int inPipe[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inPipe) != 0) {
      return Wrap(SyscallError("socketpair", errno), cmdline);
    }
    inR.fd = inPipe[0];
    inW.fd = inPipe[1];
    (void)::fcntl(inW.fd, F_SETFL, O_NONBLOCK);
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  struct spawnCleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~spawnCleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } sc{&fa, &attr};
  if (inR.fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, inR.fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, outW.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, options.merge_stderr ? outW.fd : errW.fd, 2);
  // Every descriptor above stderr stays with us (ours are close-on-exec
  // already; this also covers ones other code opened without it).
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  SetChildSpawnAttributes(attr);

  std::vector<std::string> envStore;
  std::vector<char*> argv, envp;
  // The program sees the name as the caller gave it; the resolved path is used only to find the
  // file.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The child gets our copy of the environment (environ is never written
  // while threads run, so it may lag behind Setenv).
  if (!options.env) envStore = Environ();
  for (const auto& e : options.env ? *options.env : envStore) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char** env = envp.data();

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, resolved->c_str(), &fa, &attr, argv.data(), env);
  if (rc != 0) return PathError("fork/exec", *resolved, rc);
  // Our copies of the child's ends have to go before the loop: while we held a write end, its pipe
  // would never report end of file.
  outW.reset();
  errW.reset();
  inR.reset();
  size_t inOff = 0;
  // With empty input there is nothing to send, so closing now gives the program end of file at
  // once.
  if (inW.fd >= 0 && options.stdin_data->empty()) inW.reset();

  // A pidfd turns readable when the process exits, so the exit can be polled along with the pipes.
  // If the call fails, fd is -1 and the loop checks with waitpid every 20 ms.
  ownedFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // Cancellation wakes the poll loop through an eventfd the callback owns a share of.
  auto wake = std::make_shared<ownedFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  DoneRegistration reg = ctx.OnDone([wake] {
    uint64_t one = 1;
    if (wake->fd >= 0) (void)!::write(wake->fd, &one, sizeof one);
  });

  std::optional<SteadyClock::time_point> deadline = ctx.Deadline();
  if (options.timeout > std::chrono::nanoseconds::zero()) {
    auto t = SteadyClock::now() + options.timeout;
    // The earlier limit wins: with 10 s left on the context and a 3 s timeout, the group is killed
    // after 3 s.
    if (!deadline || t < *deadline) deadline = t;
  }

  CommandOutput out;
  Error stopErr;  // why we killed the group
  bool exited = false;
  int status = 0;
  // Unset until the program has exited or been killed; from then on it bounds how long leftover
  // writers can keep the loop reading.
  std::optional<SteadyClock::time_point> drainUntil;
  char buf[16384];

  auto reap = [&] {
    // This blocks, so it is called only once the child has ended or has been sent SIGKILL.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    exited = true;
  };
  auto killGroup = [&](Error why) {
    // The first reason is kept and later ones do nothing, so the error names what really stopped
    // the program.
    if (stopErr) return;
    stopErr = std::move(why);
    // The child is not reaped yet, so its pid (the group id) cannot be reused.
    ::kill(-pid, SIGKILL);
    // Set here, this shorter limit stays in force, since drain_after_exit applies only while
    // drainUntil is unset.
    drainUntil = SteadyClock::now() + std::chrono::milliseconds(200);
  };

  for (;;) {
    // With merge_stderr there is no errR, so its descriptor is -1 from the start and does not hold
    // the loop up.
    if (outR.fd < 0 && errR.fd < 0 && exited) break;
    pollfd fds[5];
    int n = 0;
    // An index left at -1 means that descriptor is not polled in this round, and the checks after
    // poll skip it.
    int iOut = -1, iErr = -1, iPid = -1, iWake = -1, iIn = -1;
    if (inW.fd >= 0 && !stopErr) { iIn = n; fds[n++] = {inW.fd, POLLOUT, 0}; }
    if (outR.fd >= 0) { iOut = n; fds[n++] = {outR.fd, POLLIN, 0}; }
    if (errR.fd >= 0) { iErr = n; fds[n++] = {errR.fd, POLLIN, 0}; }
    if (!exited && pidfd.fd >= 0) { iPid = n; fds[n++] = {pidfd.fd, POLLIN, 0}; }
    // The eventfd is never read and stays readable after a cancel; watching it past the kill would
    // make poll return at once each time.
    if (!stopErr && wake->fd >= 0) { iWake = n; fds[n++] = {wake->fd, POLLIN, 0}; }

    int timeoutMs = -1;
    auto now = SteadyClock::now();
    std::optional<SteadyClock::time_point> next;
    if (!stopErr && deadline) next = *deadline;
    if (drainUntil && (!next || *drainUntil < *next)) next = *drainUntil;
    if (!exited && pidfd.fd < 0) {
      auto p = now + std::chrono::milliseconds(20);  // no pidfd: poll for the exit
      if (!next || p < *next) next = p;
    }
    if (next) {
      // The cast drops fractions, so one is added: 20.4 ms becomes 21, and poll does not wake just
      // short of the time and spin.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count() + 1;
      // The clamp keeps a far deadline within an int. Waking early is harmless because the times
      // are worked out anew each round.
      timeoutMs = ms < 0 ? 0 : static_cast<int>(std::min<int64_t>(ms, 1 << 30));
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n), timeoutMs);
    if (pr < 0 && errno != EINTR) {
      killGroup(Wrap(SyscallError("poll", errno), "wait"));
    }
    if (pr > 0) {
      auto drain = [&](int idx, ownedFd& f, std::string& into) {
        if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
        // One read per stream and round: poll reports what is left again, so a busy stdout cannot
        // starve stderr. POLLHUP leads here too, because the end only shows as a read of zero
        // bytes.
        ssize_t r = ::read(f.fd, buf, sizeof buf);
        if (r > 0) {
          KeepOutput(into, buf, static_cast<size_t>(r), options.output_cap, out.truncated);
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          f.reset();
        }
      };
      if (iIn >= 0 && (fds[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
        const std::string& data = *options.stdin_data;
        // The socket does not block, so send may take only part of the data; inOff remembers where
        // the next round goes on.
        ssize_t w = ::send(inW.fd, data.data() + inOff, data.size() - inOff, MSG_NOSIGNAL);
        if (w > 0) inOff += static_cast<size_t>(w);
        // A reader that went away (EPIPE) just gets no more input.
        if (inOff >= data.size() || (w < 0 && errno != EINTR && errno != EAGAIN)) {
          if (inW.fd >= 0) ::shutdown(inW.fd, SHUT_WR);
          inW.reset();
        }
      }
      drain(iOut, outR, out.stdout_text);
      drain(iErr, errR, out.stderr_text);
      if (iPid >= 0 && (fds[iPid].revents & POLLIN)) {
        // After a kill the reaping is left to the check further down.
        if (!stopErr) reap();
      }
      if (iWake >= 0 && (fds[iWake].revents & POLLIN)) {
        Error e = ctx.Err();
        killGroup(e ? e : ErrCanceled);
      }
    }
    now = SteadyClock::now();
    // A program already reaped is not timed out, even if its output is still being drained.
    if (!stopErr && deadline && now >= *deadline && !exited) killGroup(ErrDeadlineExceeded);
    if (!exited && pidfd.fd < 0) {
      if (::waitpid(pid, &status, WNOHANG) == pid) exited = true;
    }
    // SIGKILL has been sent, so this wait is for the child's end, after which the loop only
    // drains.
    if (stopErr && !exited) reap();
    if (exited && !drainUntil) drainUntil = now + options.drain_after_exit;
    if (drainUntil && now >= *drainUntil) break;
  }
  reg.Stop();
  if (!exited) reap();

  if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
  } else {
    out.exit_code = -1;
  }
  // A run we stopped is an error even if the program managed to exit with 0.
  if (!stopErr && out.exit_code == 0) return out;

  std::string why;
  std::vector<Error> causes;
  if (stopErr) {
    why = stopErr.Text();
    // Kept as a cause so that callers can match the cancel or time-out itself, not just its text.
    causes.push_back(stopErr);
  } else if (WIFSIGNALED(status)) {
    // Go's names: "signal: killed", "signal: terminated".
    const char* d = ::sigdescr_np(WTERMSIG(status));
    std::string name = d ? d : "signal " + std::to_string(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    why = "signal: " + name;
  } else {
    why = "exit status " + std::to_string(out.exit_code);
  }
  return CommandFailed(cmdline, std::move(out), why, std::move(causes));
}

namespace {

// What the middle process learnt of the program within the wait.
struct detachedReport {
  // Crosses the report pipe as raw bytes. The value that goes with each kind is the exit status,
  // the signal number or the errno.
  int kind = 0;  // 0 still running, 1 exited, 2 killed by a signal, 3 exec failed
  int value = 0;
};

std::string signalName(int sig) {
  // Gives null for a number without a description, which then reads like "signal 40"; "Killed"
  // becomes "killed".
  const char* d = ::sigdescr_np(sig);
  std::string name = d ? d : "signal " + std::to_string(sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

}  // namespace

Error StartDetached(const std::string& program, const std::vector<std::string>& args,
                    const DetachedOptions& options) {
  const std::string cmdline = CommandLine(program, args);
  auto resolved = LookPath(program);
  if (!resolved) return resolved.error();

  ownedFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devNull.fd < 0) return Wrap(PathError("open", "/dev/null", errno), cmdline);
  ownedFd outFile;
  if (!options.output_path.empty()) {
    outFile.fd = ::open(options.output_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (outFile.fd < 0) return Wrap(PathError("open", options.output_path, errno), cmdline);
  }
  const int outFd = outFile.fd >= 0 ? outFile.fd : devNull.fd;
  int rp[2], ep[2];
  if (::pipe2(rp, O_CLOEXEC) != 0) return Wrap(SyscallError("pipe", errno), cmdline);
  // This pipe brings the middle process's verdict to us; the second one brings a failed exec's
  // errno to the middle process.
  ownedFd reportR(rp[0]), reportW(rp[1]);
  if (::pipe2(ep, O_CLOEXEC) != 0) return Wrap(SyscallError("pipe", errno), cmdline);
  ownedFd execR(ep[0]), execW(ep[1]);

  // Everything the children need is made before fork: after it, in a
  // process with threads, only async-signal-safe calls are allowed.
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> envStore = Environ();
  for (const auto& e : envStore) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* path = resolved->c_str();
  const auto waitNs = std::chrono::duration_cast<std::chrono::nanoseconds>(options.wait).count();
  constexpr long kStepNs = 20 * 1000 * 1000;

  const pid_t mid = ::fork();
  if (mid < 0) return Wrap(SyscallError("fork", errno), cmdline);
  if (mid == 0) {
    // The middle process: a new session, the program as its child, a short
    // watch, then gone, so the program is handed to init and never ours.
    ::setsid();
    const pid_t prog = ::fork();
    // _exit skips exit handlers and the flushing of stdio buffers copied from us. No report is
    // written, so the caller gets "start failed".
    if (prog < 0) ::_exit(126);
    if (prog == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction dfl{};
      dfl.sa_handler = SIG_DFL;
      // Exec resets handlers by itself but keeps ignored signals ignored, so each is set back
      // explicitly. The calls that fail, as for SIGKILL, do not matter.
      for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
      ::dup2(devNull.fd, 0);
      ::dup2(outFd, 1);
      ::dup2(outFd, 2);
      // Nothing else of ours goes along (the exec-error pipe closes on exec).
      (void)::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
      ::execve(path, argv.data(), envp.data());
      const int e = errno;
      (void)!::write(execW.fd, &e, sizeof e);
      ::_exit(127);
    }
    ::close(execW.fd);
    detachedReport rep;
    // The child is checked before the time, so even a zero wait looks once. With 1500 ms and 20 ms
    // steps there are at most 75 sleeps.
    for (long long waited = 0;; waited += kStepNs) {
      int st = 0;
      if (::waitpid(prog, &st, WNOHANG) == prog) {
        int e = 0;
        // A full int arrives only if exec failed, since a successful exec closes the write end.
        // This tells that failure from a program that itself exits with 127.
        if (::read(execR.fd, &e, sizeof e) == static_cast<ssize_t>(sizeof e)) {
          rep = {3, e};
        } else if (WIFSIGNALED(st)) {
          rep = {2, WTERMSIG(st)};
        } else {
          rep = {1, WEXITSTATUS(st)};
        }
        break;
      }
      if (waited >= waitNs) break;
      const timespec step{0, kStepNs};
      ::nanosleep(&step, nullptr);
    }
    (void)!::write(reportW.fd, &rep, sizeof rep);
    ::_exit(0);
  }
  ::close(reportW.fd);
  reportW.fd = -1;
  ::close(execW.fd);
  // With our write ends closed, a middle process that dies without reporting gives end of file
  // below instead of a read that hangs. The -1 keeps the destructors from closing these numbers
  // again.
  execW.fd = -1;
  int st = 0;
  // Waiting before reading cannot deadlock, because the small report fits in the pipe's buffer. It
  // also leaves no zombie, and lasts about as long as the middle process watches.
  while (::waitpid(mid, &st, 0) < 0 && errno == EINTR) {
  }
  detachedReport rep;
  ssize_t n;
  do {
    n = ::read(reportR.fd, &rep, sizeof rep);
  } while (n < 0 && errno == EINTR);
  // A missing or short report means the middle process could not fork or died early.
  if (n != static_cast<ssize_t>(sizeof rep)) return Error::New(cmdline + ": start failed");
  switch (rep.kind) {
    case 1:
      if (rep.value == 0) return {};
      return Error::New(cmdline + ": exit status " + std::to_string(rep.value));
    case 2:
      return Error::New(cmdline + ": signal: " + signalName(rep.value));
    case 3:
      return Wrap(PathError("fork/exec", *resolved, rep.value), cmdline);
  }
  // Kind 0: the program outlasted the wait and counts as started.
  return {};
}

std::string SystemDirectory() { return {}; }
CommandRunner SystemFolderRunner(CommandRunner inner) { return inner; }

}  // namespace rodiravo::base
