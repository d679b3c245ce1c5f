// The port file on Windows: who owns it and who may write to it are ACL
// questions this build does not ask yet, so the file is not believed and
// the default port (or NRV_IPC_PORT) decides.
#include "internal/agent/ipc_port.hpp"
#include "internal/base/files.hpp"

namespace rodiravo::agent {

std::string readTrustedPortFile(const std::string&) { return ""; }

std::string IPCPortFileProblem() {
  if (!base::FileExists(IPCPortFilePath())) return "";
  return "its owner cannot be checked on Windows yet";
}

}  // namespace rodiravo::agent
