// The tray's desktop helpers on Linux: clipboard programs, the log viewer,
// the detached restart and the single-instance lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/command.hpp"
#include "internal/base/env.hpp"
#include "internal/base/format.hpp"
#include "pkg/runner/tray.hpp"
#include "pkg/runner/tray_view.hpp"

namespace rodiravo::pkg::runner {

using namespace std::chrono_literals;

const char* serviceStartCommand() { return "systemctl start rodiravo"; }

base::Error copyToClipboard(const std::string& text) {
  if (text.empty()) return {};
  const std::vector<std::pair<std::string, std::vector<std::string>>> programs = {
      {"wl-copy", {}}, {"xclip", {"-selection", "clipboard"}}};
  base::Error last = base::Error::New("no clipboard command available");
  for (const auto& [prog, args] : programs) {
    base::Result<std::string> path = base::LookPath(prog);
    if (!path) {
      last = path.error();
      continue;
    }
    // xclip stays to serve the selection: do not wait for its output.
    base::CommandOptions o;
    o.timeout = 10s;
    o.drain_after_exit = std::chrono::nanoseconds(0);
    o.stdin_data = text;
    base::Result<base::CommandOutput> r = base::RunCommand(base::Background(), *path, args, o);
    if (r) return {};
    last = r.error();
  }
  return last;
}

base::Error openLogFile(const std::string& path) {
  // The viewer may run in the foreground of xdg-open: started to outlive us.
  return base::StartDetached("xdg-open", {path});
}

binaryWatch::binaryWatch(std::string path) : started_(std::chrono::system_clock::now()) {
  if (path.empty()) {
    std::error_code ec;
    path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  }
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  path_ = ec ? path : resolved.string();
}

bool binaryWatch::replaced() const {
  if (path_.empty()) return false;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return false;
  auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return mtime > started_;
}

namespace {

// Where a process that outlives us writes: our own log when standard error
// is a file, else /dev/null (a pipe or socket ends with its reader).
std::string outlivingOutput() {
  struct stat st{};
  if (::fstat(2, &st) != 0 || !S_ISREG(st.st_mode)) return "";
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/fd/2", ec);
  if (ec || !p.is_absolute()) return "";
  return p.string();
}

}  // namespace

base::Error binaryWatch::restart() const {
  // The new tray waits for this one's lock (its argument names us), in a
  // session of its own so it outlives us.
  base::DetachedOptions o;
  o.output_path = outlivingOutput();
  if (base::Error e = base::StartDetached(path_, {"tray", base::Sprintf("--after-pid=%d", ::getpid())}, o)) return e;
  std::fflush(nullptr);
  std::_Exit(0);
}

bool DesktopSession() { return !base::Getenv("DBUS_SESSION_BUS_ADDRESS").empty(); }

bool TrayAlreadyRunning(bool wait) {
  std::string dir = base::Getenv("XDG_RUNTIME_DIR");
  std::string path = dir + "/rodiravo-tray.lock";
  if (dir.empty()) {
    // No per-user runtime folder: one lock per user in the temporary folder.
    dir = base::Getenv("TMPDIR");
    path = base::Sprintf("%s/rodiravo-tray-%d.lock", dir.empty() ? "/tmp" : dir, ::getuid());
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;  // no lock to be had: run rather than refuse
  // Kept open for the life of the process: the lock goes with it.
  if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return false;
  ::close(fd);
  return true;
}

}  // namespace rodiravo::pkg::runner
