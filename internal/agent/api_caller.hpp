// Who is calling the local control API: the owner of the client socket of a
// loopback connection, and whether that user may change the daemon's state.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/api_http.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::agent {

// The group whose members may drive the daemon besides root and the
// daemon's own user: NORVALE_OPERATOR_GROUP, else "rodiravo".
std::string operatorGroup();

// The uid owning the peer socket of exactly this connection: asked of the
// kernel's socket diagnostics, else read from /proc/net/tcp. A socket that
// no process holds any more (closed by its client, time-wait) is an error:
// the kernel reports such sockets as root's.
base::Result<uint32_t> socketOwnerUID(const tcpFourTuple& conn);

// The uid column of the /proc/net/tcp row of the client socket of conn; an
// error for a row with inode 0 or in time-wait.
base::Result<uint32_t> procNetTCPOwner(std::string_view procText, const tcpFourTuple& conn);

// A listening socket and its owner; inode 0 would mean no process holds it.
struct listenerOwner {
  uint32_t UID = 0;
  uint64_t Inode = 0;
};

// Every listening socket that a connection to 127.0.0.1:port may reach
// (127.0.0.1, the IPv4 wildcard, IPv6 wildcards taking IPv4): socket
// diagnostics, else /proc/net/tcp and tcp6.
base::Result<std::vector<listenerOwner>> loopbackListeners(uint16_t port);
std::vector<listenerOwner> procNetListeners(std::string_view tcp, std::string_view tcp6, uint16_t port);

// "uid 65534 (nobody)", or "uid 1234" without a user of that number.
std::string describeUID(uint32_t uid);

// Root, the daemon's own user, or a member of the group (a group that does
// not exist admits nobody more).
bool uidAllowed(uint32_t uid, const std::string& group);

}  // namespace rodiravo::agent
