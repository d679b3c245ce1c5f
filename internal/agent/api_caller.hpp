// Who is calling the local control API: the owner of the client socket of a
// loopback connection, and whether that user may change the daemon's state.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/agent/api_http.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::agent {

// The group whose members may drive the daemon besides root and the
// daemon's own user: NORVALE_OPERATOR_GROUP, else "rodiravo".
std::string operatorGroup();

// The uid owning the peer socket of exactly this connection: asked of the
// kernel's socket diagnostics, else read from /proc/net/tcp.
base::Result<uint32_t> socketOwnerUID(const tcpFourTuple& conn);

// The uid column of the /proc/net/tcp row of the client socket of conn.
base::Result<uint32_t> procNetTCPOwner(std::string_view procText, const tcpFourTuple& conn);

// Root, the daemon's own user, or a member of the group (a group that does
// not exist admits nobody more).
bool uidAllowed(uint32_t uid, const std::string& group);

}  // namespace rodiravo::agent
