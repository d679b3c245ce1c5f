// Child processes of a test, ended and reaped when the set goes away.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace rodiravo::platform::service::fakes {

class Children {
 public:
  Children() = default;
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;
  ~Children() {
    for (pid_t p : pids_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }
  // Starts path with args and waits until the child runs the executable
  // wantExe (empty: path); -1 when it does not start.
  pid_t Spawn(const std::string& path, std::vector<std::string> args, const std::string& wantExe = "") {
    args.insert(args.begin(), path);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    pids_.push_back(pid);
    const std::string want = wantExe.empty() ? path : wantExe;
    for (int i = 0; i < 6000 && ExeOf(pid) != want; ++i) ::usleep(10000);
    return pid;
  }
  // The signal that ended the child (256: a normal exit), waiting up to a
  // minute; 0 while it runs.
  static int EndedBy(pid_t pid, bool wait = true) {
    for (int i = 0; i < (wait ? 6000 : 1); ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : 256;
      if (wait) ::usleep(10000);
    }
    return 0;
  }
  static std::string ExeOf(pid_t pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace rodiravo::platform::service::fakes
