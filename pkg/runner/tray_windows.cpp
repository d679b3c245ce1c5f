// The tray's desktop helpers on Windows: the clipboard through clip.exe,
// the log in Notepad, the detached restart on an updated executable, and
// the single-instance mutex of the session.
#include <windows.h>

#include <filesystem>

#include "internal/base/command.hpp"
#include "internal/base/context.hpp"
#include "internal/base/fds.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/wide_windows.hpp"
#include "internal/platform/service/service.hpp"
#include "pkg/runner/tray.hpp"
#include "pkg/runner/tray_view.hpp"

namespace rodiravo::pkg::runner {

namespace {

// A program of the system folder, by its full path: the search path is not
// to be trusted for what a service's tray starts.
std::string systemProgram(const char* name) {
  std::string root = base::Getenv("SystemRoot");
  return (root.empty() ? std::string("C:\\Windows") : root) + "\\System32\\" + name;
}

}  // namespace

const char* serviceStartCommand() { return "sc.exe start rodiravo"; }

base::Error copyToClipboard(const std::string& text) {
  if (text.empty()) return {};
  base::CommandOptions o;
  o.stdin_data = text;
  auto r = base::RunCommand(base::Background(), systemProgram("clip.exe"), {}, o);
  if (!r) return r.error();
  return {};
}

base::Error openLogFile(const std::string& path) {
  return base::StartDetached(systemProgram("notepad.exe"), {path});
}

binaryWatch::binaryWatch(std::string path) : started_(std::chrono::system_clock::now()) {
  if (path.empty()) {
    if (auto exe = base::ExecutablePath()) path = *exe;
  }
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(base::FsPath(path), ec);
  path_ = ec ? path : base::FsUtf8(resolved);
}

bool binaryWatch::replaced() const {
  if (path_.empty()) return false;
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (!::GetFileAttributesExW(base::Utf16(path_).c_str(), GetFileExInfoStandard, &info)) return false;
  // FILETIME counts 100 ns from 1601; the Unix epoch is 11644473600 s later.
  const uint64_t ticks = (uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) | info.ftLastWriteTime.dwLowDateTime;
  const auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds((static_cast<int64_t>(ticks) - 116444736000000000LL) * 100)));
  return modified > started_;
}

base::Error binaryWatch::restart() const {
  // The new tray waits for this one's mutex (its argument names us).
  const std::vector<std::string> argv{path_, "tray", base::Sprintf("--after-pid=%d", ::GetCurrentProcessId())};
  auto pid = platform::service::HostWindowsAPI().CreateProcess(argv, platform::service::kDetachedFlagsInJob);
  if (!pid) return pid.error();
  std::fflush(nullptr);
  std::_Exit(0);
}

// The mutex is also owned by the thread that created it, so a tray started
// by a self-restart can wait for the old one's end: its exit abandons the
// mutex to the waiter. The handle stays open for the life of the process.
bool DesktopSession() {
  HWINSTA ws = ::GetProcessWindowStation();
  USEROBJECTFLAGS flags{};
  if (ws == nullptr || !::GetUserObjectInformationW(ws, UOI_FLAGS, &flags, sizeof flags, nullptr)) return false;
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

bool TrayAlreadyRunning(bool wait) {
  HANDLE h = ::CreateMutexW(nullptr, FALSE, L"Local\\NorvaleTray");
  if (h == nullptr) return false;  // no lock to be had: run rather than refuse
  if (::GetLastError() != ERROR_ALREADY_EXISTS) {
    ::WaitForSingleObject(h, 0);
    return false;
  }
  if (wait) {
    const DWORD r = ::WaitForSingleObject(h, INFINITE);
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) return false;
  }
  ::CloseHandle(h);
  return true;
}

}  // namespace rodiravo::pkg::runner
