// The tray's XDG autostart entry and the search for other running copies.
#include <dirent.h>
#include <sys/syscall.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/platform/service/desktop.hpp"

namespace rodiravo::platform::service {
namespace {

// An Exec word: quoted when it holds a reserved character, with the quoting
// backslashes themselves escaped as a desktop-entry string needs.
std::string execWord(const std::string& w) {
  // Two layers of unescaping apply: the entry's string value first, then the quoted Exec word. A
  // backslash is therefore written as four, and a quote, backtick or dollar gets two in front. In
  // the file, \\$ is read as \$ and then as $.
  std::string esc;
  // An empty word needs quotes too, or it would vanish from the command line.
  bool quote = w.empty();
  for (char c : w) {
    if (c == '%') {
      // A single percent sign starts a field code in Exec, so a literal one is doubled. This alone
      // does not call for quotes.
      esc += "%%";
      continue;
    }
    if (c == '\\') {
      esc += "\\\\\\\\";
      quote = true;
      continue;
    }
    if (c == '"' || c == '`' || c == '$') {
      esc += "\\\\";
      quote = true;
    } else if (std::string_view(" \t'><~|&;*?#()").find(c) != std::string_view::npos) {
      quote = true;
    }
    esc += c;
  }
  return quote ? "\"" + esc + "\"" : esc;
}

std::string entryPath(const LinuxTrayOptions& o) { return o.AutostartDir + "/" + kDesktopEntryName; }

base::Error writeEntry(const LinuxTrayOptions& o, const std::string& exe) {
  // A line break would end the Exec line and turn the rest of the path into lines of its own. It
  // is refused before the folder is created.
  if (exe.find_first_of("\r\n") != std::string::npos) return base::Error::New("a line break cannot be written in a desktop entry");
  if (base::Error e = base::EnsureDir(o.AutostartDir, 0755)) return e;
  return base::WriteFileAtomic(entryPath(o), DesktopEntry(exe), 0644);
}

std::string resolvedExe(const std::string& exe) {
  std::error_code ec;
  auto p = std::filesystem::canonical(exe, ec);
  return ec ? exe : p.string();
}

std::string linkTarget(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink adds no terminating zero and cuts long targets silently. A completely filled buffer
  // may be such a cut, so it counts as unreadable and gives an empty string.
  return n <= 0 || static_cast<size_t>(n) >= sizeof buf ? std::string() : std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::string DesktopEntry(const std::string& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Norvale\n"
         "Comment=Norvale tray app\n"
         "Exec=" + execWord(exe) + " tray\n"
         "Terminal=false\n"
         "NoDisplay=true\n";
}

base::Error SetTrayAutostartLinux(const LinuxTrayOptions& o, const std::string& exe, bool on) {
  if (on) {
    // A missing marker is fine. Any other failure stops here, since TrayAgentLinux would ignore
    // the entry for as long as the marker exists.
    if (::unlink(o.NoTrayMarker.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", o.NoTrayMarker, errno);
    return writeEntry(o, resolvedExe(exe));
  }
  std::string dir = std::filesystem::path(o.NoTrayMarker).parent_path().string();
  if (!base::EnsureDir(dir, 0755)) (void)base::WriteFile(o.NoTrayMarker, std::string_view(), 0644);
  return RemoveTrayAutostartLinux(o);
}

base::Error RemoveTrayAutostartLinux(const LinuxTrayOptions& o) {
  if (::unlink(entryPath(o).c_str()) != 0 && errno != ENOENT) return base::PathError("remove", entryPath(o), errno);
  return {};
}

void TrayAgentLinux(const LinuxTrayOptions& o, const std::string& exe) {
  // An unset IsService counts as not being a service.
  if (!o.IsService || !o.IsService() || base::FileExists(o.NoTrayMarker)) return;
  const std::string want = DesktopEntry(resolvedExe(exe));
  auto have = base::ReadFile(entryPath(o));
  // The whole text is compared, so a moved executable or any other difference causes a rewrite,
  // and a matching file is left untouched.
  if (have && *have == want) return;
  if (base::Error e = writeEntry(o, resolvedExe(exe))) {
    base::Logf("tray agent: %v", e);
  } else {
    base::LogLine("Registered the tray app to start at logon");
  }
}

std::vector<int> StopOtherInstancesLinux(const std::string& exe, const StopOptions& o) {
  base::Clock& clock = o.Clock ? *o.Clock : base::SystemClock();
  std::vector<int> pids = o.Only;
  if (pids.empty()) {
    DIR* d = ::opendir(o.ProcRoot.c_str());
    if (!d) return {};
    while (dirent* e = ::readdir(d)) {
      int pid = 0;
      std::string_view n(e->d_name);
      auto r = std::from_chars(n.data(), n.data() + n.size(), pid);
      // The whole name must be a number: "12a" parses as 12 but stops before the "a", so it is
      // passed over like "self".
      if (r.ec == std::errc() && r.ptr == n.data() + n.size() && pid > 0) pids.push_back(pid);
    }
    ::closedir(d);
  }
  const int self = static_cast<int>(::getpid());
  // An exact text comparison with the kernel's link, so exe must be the absolute path with its
  // symlinks resolved.
  auto isCopy = [&](int pid) { return linkTarget(o.ProcRoot + "/" + std::to_string(pid) + "/exe") == exe; };
  // A pidfd taken before the check names that very process, so a pid
  // reused meanwhile is never signalled.
  struct target {
    int pid;
    int fd;
  };
  std::vector<target> ended;
  for (int pid : pids) {
    if (pid == self) continue;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // ENOSYS means the kernel has no pidfds, and plain kill by pid takes over with fd at -1. After
    // any other error the pid is skipped.
    if (fd < 0 && errno != ENOSYS) continue;
    if (!isCopy(pid)) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    int r = fd >= 0 ? static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0)) : ::kill(pid, SIGTERM);
    if (r == 0) {
      // Only processes that took the signal are waited for. Their descriptors stay open until the
      // last loop closes them.
      ended.push_back({pid, fd});
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  // A copy that has exited (a zombie too) no longer shows its executable.
  const auto deadline = clock.SteadyNow() + o.Grace;
  for (;;) {
    bool left = false;
    for (const target& t : ended) left = left || isCopy(t.pid);
    // The copies are looked at before the clock, so even a zero grace time gets one check.
    // Otherwise the loop looks again about every 50 ms.
    if (!left || clock.SteadyNow() >= deadline) break;
    (void)clock.SleepFor(base::Background(), std::chrono::milliseconds(50));
  }
  std::vector<int> pidsEnded;
  for (const target& t : ended) {
    // Checked again just before SIGKILL: a copy that left during the grace time is spared the
    // signal but still reported below.
    if (isCopy(t.pid)) {
      if (t.fd >= 0) {
        (void)::syscall(SYS_pidfd_send_signal, t.fd, SIGKILL, nullptr, 0);
      } else {
        ::kill(t.pid, SIGKILL);
      }
    }
    if (t.fd >= 0) ::close(t.fd);
    pidsEnded.push_back(t.pid);
  }
  return pidsEnded;
}

}  // namespace rodiravo::platform::service
