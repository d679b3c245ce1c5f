// The ONU host's program lookup and detached start on Linux.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/nusp/fiberonu/fiberonu.hpp"

namespace rodiravo::nusp::fiberonu {

// Folders are tried in searchPath order and the first match wins. The stat check is needed because
// X_OK also succeeds on a directory, where it means search permission.
base::Result<std::string> Host::lookPath(const std::string& program) const {
  for (const auto& dir : searchPath) {
    std::string p = dir + "/" + program;
    if (::access(p.c_str(), X_OK) == 0) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
    }
  }
  return base::Unexpected(base::Errorf("exec: %q: %w", program, base::ErrExecNotFound));
}

base::Error StartDetached(const std::string& path, const std::vector<std::string>& args) {
  // The argument and environment arrays are built before the fork, since allocating memory in the
  // child of a threaded process could deadlock. They point into path, args and env, which live
  // until execve.
  std::vector<std::string> env = base::Environ();
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2];
  // Close-on-exec turns the pipe into a success signal: a working execve closes the write end and
  // the parent reads end of file, while a failure sends errno through it.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::SyscallError("pipe2", errno);
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return base::SyscallError("fork", e);
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here: the parent may run threads.
    ::setsid();
    // The second fork lets the middle process exit at once, so the program is reparented and the
    // caller never has to reap it.
    pid_t g = ::fork();
    if (g < 0) {
      int e = errno;
      (void)!::write(fds[1], &e, sizeof e);
      ::_exit(127);
    }
    if (g > 0) ::_exit(0);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    // Nothing but 0-2 and the error pipe (close-on-exec, moved to 3) survives.
    int errFd = fds[1];
    // dup2 clears close-on-exec on the new descriptor, so it is set again. If the pipe is already
    // at 3, the flag from pipe2 still holds.
    if (errFd != 3) {
      errFd = ::dup2(fds[1], 3);
      if (errFd >= 0) ::fcntl(errFd, F_SETFD, FD_CLOEXEC);
    }
    if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0) {
      for (int fd = 4; fd < 4096; fd++) ::close(fd);
    }
    // A blocked signal mask survives execve, so the program would otherwise start with the calling
    // thread's mask.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!::write(errFd, &e, sizeof e);
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int childErr = 0;
  ssize_t n;
  while ((n = ::read(fds[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  // A whole int means a child step failed with that errno; zero bytes mean execve succeeded.
  if (n == static_cast<ssize_t>(sizeof childErr)) return base::PathError("fork/exec", path, childErr);
  return {};
}

}  // namespace rodiravo::nusp::fiberonu
