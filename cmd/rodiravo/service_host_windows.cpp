// The service host on Windows: the service and uninstall commands over the
// service control manager, the registry, the sessions and the process list,
// and the program's rules in the Defender Firewall.
#include <windows.h>

#include <mutex>

#include "cmd/rodiravo/service_cmd.hpp"

namespace rodiravo::cli {

namespace svc = platform::service;

ServiceHost& serviceHost() {
  static ServiceHost h = windowsServiceHost(svc::HostWindowsAPI(), svc::HostWindowsHost(), platform::firewall::Default());
  return h;
}

void EnsureTrayAgent() {
  static std::once_flag once;
  std::call_once(once, [] { svc::TrayAgentWindows(svc::HostWindowsHost()); });
}

}  // namespace rodiravo::cli
