// The Defender Firewall rules of this host: powershell.exe from the Windows
// folder, the executable's long path from GetLongPathNameW.
#include <windows.h>

#include "internal/base/env.hpp"
#include "internal/base/format.hpp"
#include "internal/base/wide_windows.hpp"
#include "internal/platform/firewall/firewall.hpp"

namespace rodiravo::platform::firewall {

namespace {

// %SystemRoot%, else the Windows folder itself: an empty root would start
// powershell.exe by a path relative to the current folder.
std::string windowsFolder() {
  std::string root = base::Getenv("SystemRoot");
  if (!root.empty()) return root;
  wchar_t buf[MAX_PATH];
  UINT n = ::GetSystemWindowsDirectoryW(buf, MAX_PATH);
  return n == 0 || n >= MAX_PATH ? std::string() : base::Utf8(std::wstring_view(buf, n));
}

}  // namespace

WindowsHost HostWindows() {
  WindowsHost fw;
  fw.run = base::HostCommandRunner();
  fw.getLongPathName = [](const std::u16string& path) -> base::Result<std::u16string> {
    const auto* in = reinterpret_cast<const wchar_t*>(path.c_str());
    DWORD n = ::GetLongPathNameW(in, nullptr, 0);
    if (n == 0) return base::Errorf("GetLongPathNameW: %s", base::WindowsErrorText(::GetLastError()));
    std::u16string out(n, u'\0');
    n = ::GetLongPathNameW(in, reinterpret_cast<wchar_t*>(out.data()), n);
    if (n == 0 || n >= out.size()) return base::Errorf("GetLongPathNameW: %s", base::WindowsErrorText(::GetLastError()));
    out.resize(n);
    return out;
  };
  fw.systemRoot = windowsFolder();
  return fw;
}

std::shared_ptr<Firewall> Default() { return NewWindows(HostWindows()); }

}  // namespace rodiravo::platform::firewall
