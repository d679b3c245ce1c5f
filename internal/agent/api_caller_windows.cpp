// Who calls the control API, on Windows: the owner of a loopback
// connection is the token of the process holding its client socket (the
// logic over the host's calls is api_caller_tokens.cpp). Until those calls
// are filled, no caller is known and every request that needs one is
// refused, saying so.
#include "internal/agent/api_caller.hpp"

#include "internal/base/format.hpp"

namespace rodiravo::agent {

namespace {

base::Error notAvailable(const char* what) { return base::Errorf("%s: not available on Windows yet", what); }

}  // namespace

base::Result<uint32_t> socketOwnerUID(const tcpFourTuple&) {
  return base::Unexpected(notAvailable("the control API caller's identity"));
}

base::Result<std::vector<listenerOwner>> loopbackListeners(uint16_t) {
  return base::Unexpected(notAvailable("the loopback listener table"));
}

base::Error CheckDaemonConnection(const std::string&, int, const std::string& peerIP, int peerPort,
                                  std::chrono::milliseconds) {
  return base::Errorf("cannot tell who holds the control API port %s:%d: %v", peerIP, peerPort,
                      notAvailable("the loopback connection owner"));
}

// No listener of ours is known: the port file or the default decides.
std::vector<int> ownLoopbackPorts(int, int) { return {}; }

std::string describeUID(uint32_t uid) { return base::Sprintf("uid %d", uid); }

// Windows callers carry no uid: none passes.
bool uidPrivileged(uint32_t) { return false; }
bool uidAllowed(uint32_t, const std::string&) { return false; }

}  // namespace rodiravo::agent
