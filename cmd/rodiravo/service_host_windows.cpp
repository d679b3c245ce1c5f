// The service host on Windows. The service manager, Run key, session and
// process calls it drives are not filled in this build yet: every service
// and uninstall command stops at its first step with an error saying so,
// before anything on the host changes.
#include "cmd/rodiravo/service_cmd.hpp"
#include "internal/base/format.hpp"

namespace rodiravo::cli {

namespace svc = platform::service;

namespace {

base::Error notAvailable(const char* what) { return base::Errorf("%s: not available in this Windows build yet", what); }

ServiceHost unavailableHost() {
  ServiceHost h;
  h.Connect = []() -> base::Result<std::unique_ptr<svc::Manager>> {
    return base::Unexpected(notAvailable("the Windows service manager"));
  };
  h.Executable = []() -> base::Result<std::string> {
    return base::Unexpected(notAvailable("the service's executable path"));
  };
  h.CheckExecutable = [](const std::string&) { return notAvailable("the executable folder's access check"); };
  h.Absolute = [](const std::string& p) { return p; };
  h.SetTrayAutostart = [](const std::string&, bool) { return notAvailable("the tray's logon entry"); };
  h.RemoveTrayAutostart = [] { return notAvailable("the tray's logon entry"); };
  h.LogTail = [](int) { return std::string("No service log: not available in this Windows build yet."); };
  h.StopOthers = [](const std::string&) {};
  h.RemoveExecutable = [](const std::string&) { return notAvailable("removing the executable"); };
  h.SameDir = [](const std::string&, const std::string&) { return false; };
  h.RemoveAll = [](const std::string&) { return notAvailable("removing the program's folders"); };
  return h;
}

}  // namespace

ServiceHost& serviceHost() {
  static ServiceHost h = unavailableHost();
  return h;
}

// The tray starts in user sessions through the session calls, which this
// build does not make yet.
void EnsureTrayAgent() {}

}  // namespace rodiravo::cli
