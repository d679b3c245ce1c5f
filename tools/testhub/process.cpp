/*
 * Starts a program with its standard input and output on pipes, exchanges lines with it, and ends
 * it together with its process group. Start builds the pipes and hands over an object owning the
 * pid and two descriptors; -1 in any of these means not held. WriteLine and ReadLine work on those
 * descriptors, with text read beyond one line kept in a buffer for the next call. Stop closes the
 * input, waits, kills the group and reaps the child; destruction and move assignment both go
 * through it.
 */
#include "tools/testhub/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/base/command.hpp"
#include "internal/base/command_linux.hpp"
#include "internal/base/env.hpp"
#include "internal/base/format.hpp"

namespace rodiravo::tools::testhub {

namespace {

base::Error sysError(const char* what, int err) { return base::Errorf("%s: %s", what, std::strerror(err)); }

}  // namespace

ChildProcess::~ChildProcess() { Stop(std::chrono::milliseconds(2000)); }

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_), in_(o.in_), out_(o.out_), buffered_(std::move(o.buffered_)), exitCode_(o.exitCode_) {
  // The source must give up the pid and descriptors, or its destructor would kill the child now
  // owned here.
  o.pid_ = -1;
  o.in_ = -1;
  o.out_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // Ends the child held so far before its pid and descriptors are overwritten; assigning an
    // empty object therefore stops it, taking up to two seconds of grace.
    Stop(std::chrono::milliseconds(2000));
    pid_ = o.pid_;
    in_ = o.in_;
    out_ = o.out_;
    buffered_ = std::move(o.buffered_);
    exitCode_ = o.exitCode_;
    o.pid_ = -1;
    o.in_ = -1;
    o.out_ = -1;
  }
  return *this;
}

base::Result<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv, const std::string& stderrPath) {
  if (argv.empty()) return base::Unexpected(base::Error::New("no program to start"));
  auto program = base::LookPath(argv[0]);
  if (!program) return base::Unexpected(base::Wrap(program.error(), "start " + argv[0]));
  // A child that died must not kill us when we write to its pipe.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { signal(SIGPIPE, SIG_IGN); });

  int inPipe[2], outPipe[2];
  // Close-on-exec keeps these descriptors out of other children, where a stray copy of the write
  // end would hold this child's input open. The dup2 copies at 0 and 1 don't carry the flag.
  if (pipe2(inPipe, O_CLOEXEC) != 0) return base::Unexpected(sysError("pipe", errno));
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    // Saved first, since close may change errno.
    const int e = errno;
    close(inPipe[0]);
    close(inPipe[1]);
    return base::Unexpected(sysError("pipe", e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  if (!stderrPath.empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  base::SetChildSpawnAttributes(attr);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Must outlive the spawn call: envp only points into these strings.
  const std::vector<std::string> envStore = base::Environ();
  std::vector<char*> envp;
  for (const auto& e : envStore) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program->c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The child has its own copies. Keeping outPipe[1] open here would mean ReadLine never sees end
  // of file.
  close(inPipe[0]);
  close(outPipe[1]);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    return base::Unexpected(base::Errorf("start %s: %s", argv[0], std::strerror(rc)));
  }
  ChildProcess p;
  p.pid_ = pid;
  p.in_ = inPipe[1];
  p.out_ = outPipe[0];
  return p;
}

base::Error ChildProcess::WriteLine(const std::string& line) {
  if (in_ < 0) return base::Error::New("input closed");
  std::string data = line + "\n";
  size_t off = 0;
  while (off < data.size()) {
    // A write may take only part of the data; off advances until the rest has gone.
    const ssize_t n = write(in_, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write to child", errno);
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

base::Result<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered text is served before the deadline is checked, so even a zero timeout yields a line
    // already read. After reading "a\nb", this returns "a" and keeps "b" for the next call.
    if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return base::Unexpected(base::Error::New("end of output"));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Unexpected(base::Error::New("timed out waiting for output"));
    pollfd pfd{out_, POLLIN, 0};
    const int r = poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return base::Unexpected(sysError("poll", errno));
    // A timeout or an interrupted poll goes round again, where the deadline decides.
    if (r <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(sysError("read from child", errno));
    }
    if (n == 0) {
      close(out_);
      out_ = -1;
      if (!buffered_.empty()) {  // a last line without its line feed
        std::string line;
        line.swap(buffered_);
        return line;
      }
      continue;
    }
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

void ChildProcess::Signal(int sig) {
  // A negative pid addresses the whole group. Without the guard, the -1 of a stopped child would
  // turn into process 1.
  if (pid_ > 0) kill(-pid_, sig);
}

void ChildProcess::CloseInput() {
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ > 0) {
    CloseInput();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    pid_t r = 0;
    // WNOHANG gives 0 while the child still runs, so r == 0 after the loop means the grace ran
    // out.
    while ((r = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool outlived = r == 0;
    if (outlived) {
      kill(-pid_, SIGKILL);
      r = waitpid(pid_, &status, 0);
    } else {
      kill(-pid_, SIGKILL);  // whatever it left behind in its group
    }
    // Exit status 3 gives 3; death by a signal or a failed waitpid gives -1.
    exitCode_ = (r == pid_ && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    if (outlived) {
      endText_ = base::Sprintf("still running after %dms: killed", grace.count());
    } else if (r == pid_ && WIFSIGNALED(status)) {
      endText_ = base::Sprintf("killed by signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
    } else {
      endText_ = base::Sprintf("exit status %d", exitCode_);
    }
    pid_ = -1;
  }
  // Also runs when no child is held, so a repeated Stop just returns the stored exit code.
  reset();
  return exitCode_;
}

void ChildProcess::reset() {
  CloseInput();
  if (out_ >= 0) {
    close(out_);
    out_ = -1;
  }
}

}  // namespace rodiravo::tools::testhub
