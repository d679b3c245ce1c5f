// Loopback sockets for tests that stand in for a server, over base's
// socket calls (so they build for Windows too).
#pragma once

#include <cstdint>

#include "internal/base/sockets.hpp"

namespace rodiravo::base::testing {

// A socket of `type` bound to the IPv4 address `addr` (host order) at a
// port the system picks (set in port); kNoSocket when it cannot be made.
inline PollSocket BindIPv4(int type, uint32_t addr, uint16_t& port) {
  if (StartSockets()) return kNoSocket;
  const PollSocket s = OpenSocket(AF_INET, type, 0);
  if (s == kNoSocket) return kNoSocket;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  socklen_t l = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &l) != 0) {
    CloseSocket(s);
    return kNoSocket;
  }
  port = ntohs(a.sin_port);
  return s;
}

// A TCP or UDP socket bound to 127.0.0.1, and a UDP socket bound to every
// address.
inline PollSocket BindLoopback(int type, uint16_t& port) { return BindIPv4(type, INADDR_LOOPBACK, port); }
inline PollSocket BindLoopbackTCP(uint16_t& port) { return BindLoopback(SOCK_STREAM, port); }
inline PollSocket BindLoopbackUDP(uint16_t& port) { return BindLoopback(SOCK_DGRAM, port); }
inline PollSocket BindAnyUDP(uint16_t& port) { return BindIPv4(SOCK_DGRAM, INADDR_ANY, port); }

// A loopback TCP socket, listening.
inline PollSocket ListenLoopbackTCP(int backlog, uint16_t& port) {
  const PollSocket s = BindLoopbackTCP(port);
  if (s != kNoSocket && ::listen(s, backlog) != 0) {
    CloseSocket(s);
    return kNoSocket;
  }
  return s;
}

// A loopback port that refuses connections: bound once, never listened on.
inline uint16_t RefusingLoopbackPort() {
  uint16_t port = 0;
  const PollSocket s = BindLoopbackTCP(port);
  if (s != kNoSocket) CloseSocket(s);
  return port;
}

// Ends what other threads wait for on a connected socket, as a fake
// server's stop needs for a connection the client keeps open: Linux ends a
// blocked recv or send at the shutdown; Winsock's go on after it (as its
// accept does), so there their I/O is cancelled too.
inline void EndBlockedCalls(PollSocket s) {
  ::shutdown(s, kShutdownBoth);
#if defined(_WIN32)
  ::CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
#endif
}

// Connects to a loopback port and hangs up at once. Winsock's accept does
// not end at a shutdown of its listener (Linux's does): a connection wakes
// it, so a fake server's accept thread can see it is being stopped.
inline void WakeLoopbackAccept(uint16_t port) {
  const PollSocket c = OpenSocket(AF_INET, SOCK_STREAM, 0);
  if (c == kNoSocket) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  CloseSocket(c);
}

}  // namespace rodiravo::base::testing
