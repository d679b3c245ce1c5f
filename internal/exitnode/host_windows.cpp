#include "internal/exitnode/host.hpp"

namespace rodiravo::exitnode {

// netsh and powershell.exe come from the system folder.
Host SystemHost() {
  return FileHost("windows", [run = base::SystemFolderRunner(base::HostCommandRunner())](const Cmd& cmd) {
    return ExecRunnerWith(run, cmd);
  });
}

}  // namespace rodiravo::exitnode
