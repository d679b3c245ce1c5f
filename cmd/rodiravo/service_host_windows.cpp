// The service host on Windows: the service and uninstall commands over the
// service control manager, the registry, the sessions and the process list,
// and the program's rules in the Defender Firewall.
#include <windows.h>

#include <mutex>

#include "cmd/rodiravo/service_cmd.hpp"
#include "internal/base/env.hpp"
#include "internal/base/format.hpp"
#include "internal/base/wide_windows.hpp"

namespace rodiravo::cli {

namespace svc = platform::service;

namespace {

std::shared_ptr<platform::firewall::Firewall> hostFirewall() {
  platform::firewall::WindowsHost fw;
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
  fw.systemRoot = base::Getenv("SystemRoot");
  return platform::firewall::NewWindows(std::move(fw));
}

}  // namespace

ServiceHost& serviceHost() {
  static ServiceHost h = windowsServiceHost(svc::HostWindowsAPI(), svc::HostWindowsHost(), hostFirewall());
  return h;
}

void EnsureTrayAgent() {
  static std::once_flag once;
  std::call_once(once, [] { svc::TrayAgentWindows(svc::HostWindowsHost()); });
}

}  // namespace rodiravo::cli
