// The tray's desktop helpers on Windows. The clipboard, the log viewer, the
// detached restart and the single-instance mutex go through calls this
// build does not make yet: the helpers say so, a replaced executable is not
// noticed, and with no lock to be had the tray runs rather than refuses.
#include <filesystem>

#include "internal/base/fds.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "pkg/runner/tray.hpp"
#include "pkg/runner/tray_view.hpp"

namespace rodiravo::pkg::runner {

const char* serviceStartCommand() { return "sc.exe start rodiravo"; }

base::Error copyToClipboard(const std::string& text) {
  if (text.empty()) return {};
  return base::Error::New("clipboard: not available in this Windows build yet");
}

base::Error openLogFile(const std::string& path) {
  return base::Errorf("open %s: not available in this Windows build yet", path);
}

binaryWatch::binaryWatch(std::string path) : started_(std::chrono::system_clock::now()) {
  if (path.empty()) {
    if (auto exe = base::ExecutablePath()) path = *exe;
  }
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(base::FsPath(path), ec);
  path_ = ec ? path : base::FsUtf8(resolved);
}

bool binaryWatch::replaced() const { return false; }

base::Error binaryWatch::restart() const {
  return base::Errorf("restart %s: not available in this Windows build yet", path_);
}

bool TrayAlreadyRunning(bool) { return false; }

}  // namespace rodiravo::pkg::runner
