// Stand-in until the control API's own port lookup is in the tree: the
// variable the daemon's clients honour, else the API's first port.
#include "cmd/rodiravo/ipc_port.hpp"

#include "internal/base/env.hpp"

namespace rodiravo::cli {

std::string IPCPort() {
  std::string v = base::Getenv("NRV_IPC_PORT");
  return v.empty() ? "9034" : v;
}

}  // namespace rodiravo::cli
