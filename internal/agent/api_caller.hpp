// Who is calling the local control API: the owner of the client socket of a
// loopback connection, and whether that user may change the daemon's state.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/api_http.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::agent {

// The group whose members may drive the daemon besides root and the
// daemon's own user: NORVALE_OPERATOR_GROUP, else "rodiravo".
std::string operatorGroup();

// The socket at the other end of a loopback connection (conn seen from
// this end: Local is ours) as the kernel's tables show it.
struct peerSocket {
  uint32_t UID = 0;
  uint64_t Inode = 0;  // 0: no process holds it (closed, time-wait, or not yet accepted)
  uint8_t State = 0;   // TCP_ESTABLISHED, TCP_TIME_WAIT, ...
};

// That socket, an IPv4 one or an IPv6 one with IPv4-mapped addresses: asked
// of the kernel's socket diagnostics, else read from /proc/net/tcp and
// tcp6; none when the kernel has no such socket.
base::Result<std::optional<peerSocket>> findPeerSocket(const tcpFourTuple& conn);
std::optional<peerSocket> procNetPeer(std::string_view tcp, std::string_view tcp6, const tcpFourTuple& conn);

// The uid owning the peer socket of exactly this connection. A socket that
// no process holds any more (closed by its client, time-wait) is an error:
// the kernel reports such sockets as root's.
base::Result<uint32_t> socketOwnerUID(const tcpFourTuple& conn);
base::Result<uint32_t> attachedOwner(const std::optional<peerSocket>& p);

// The uid column of the /proc/net/tcp row of the client socket of conn; an
// error for a row with inode 0 or in time-wait.
base::Result<uint32_t> procNetTCPOwner(std::string_view procText, const tcpFourTuple& conn);

// The owner of the server's end of a connection this process made (conn:
// Local is the client's end), once a process has accepted it: a socket
// still in its listener's queue is waited for up to wait, since no owner
// can be read from it (the daemon accepts at once). A queued socket that
// the kernel already names another user's is that user's.
base::Result<uint32_t> daemonEndOwner(const tcpFourTuple& conn, std::chrono::milliseconds wait);

// Refusals of CheckDaemonConnection that name another user as the holder.
const base::Error& ErrForeignDaemon();

// Whether a client connection (IPv4 texts and ports as the HTTP client
// gives them) ends at a socket held by root or by this process's user: the
// check the command line and the tray make on the very connection that
// carries a request, before sending anything on it. Another user's end
// gives "the control API port %d is held by %s, not by root or by this
// user; nothing was sent to it" (ErrForeignDaemon).
base::Error CheckDaemonConnection(const std::string& localIP, int localPort, const std::string& peerIP, int peerPort,
                                  std::chrono::milliseconds wait);

// The ports from first to last (both included) where root or this process's
// user listens on the loopback, in order; whoever else listens there is
// passed over, so a port held by another user never hides the daemon's.
std::vector<int> ownLoopbackPorts(int first, int last);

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

// Root or the daemon's own user.
bool uidPrivileged(uint32_t uid);

// Root, the daemon's own user, or a member of the group (a group that does
// not exist admits nobody more).
bool uidAllowed(uint32_t uid, const std::string& group);

}  // namespace rodiravo::agent
