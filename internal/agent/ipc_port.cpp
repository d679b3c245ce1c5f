/*
 * Picks the port a client of the control API should dial, and stores the daemon's choice.
 * GetIPCPort settles it from the environment, file and default alone; FindIPCPort also looks at
 * which ports are really listened on, so a stale port file does not win over a live listener.
 */
#include "internal/agent/ipc_port.hpp"

#include <vector>

#include "internal/agent/api_caller.hpp"
#include "internal/base/env.hpp"
#include "internal/base/format.hpp"
#include "internal/base/files.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::agent {

std::string GetIPCPort() {
  if (auto v = base::LookupEnv(kIPCPortEnv); v && !v->empty()) return *v;
  if (std::string text = readTrustedPortFile(IPCPortFilePath()); !text.empty()) return text;
  return std::to_string(kDefaultIPCPort);
}

std::string FindIPCPort(const std::function<void(const std::string&)>& report) {
  if (auto v = base::LookupEnv(kIPCPortEnv); v && !v->empty()) return *v;
  if (std::string why = IPCPortFileProblem(); !why.empty() && report) {
    report(base::Sprintf("ignoring %s: %s", IPCPortFilePath(), why));
  }
  const std::string named = GetIPCPort();
  const std::vector<int> own = ownLoopbackPorts(kDefaultIPCPort, kLastIPCPort);
  if (own.empty()) return named;
  for (int p : own) {
    // Compared as text: with own holding 9036 then 9040, a file saying 9040 keeps 9040, while one
    // saying 9050 yields 9036.
    if (std::to_string(p) == named) return named;
  }
  return std::to_string(own.front());
}

base::Error WriteIPCPortFile(int port) {
  return base::WriteFileAtomic(IPCPortFilePath(), std::to_string(port), 0644);
}

}  // namespace rodiravo::agent
