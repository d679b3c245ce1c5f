// Loopback sockets for tests that stand in for a server, over base's
// socket calls (so they build for Windows too).
#pragma once

#include <cstdint>

#include "internal/base/sockets.hpp"

namespace rodiravo::base::testing {

// A TCP socket bound to 127.0.0.1 at a port the system picks (set in port);
// kNoSocket when the socket cannot be made.
inline PollSocket BindLoopbackTCP(uint16_t& port) {
  if (StartSockets()) return kNoSocket;
  const PollSocket s = OpenSocket(AF_INET, SOCK_STREAM, 0);
  if (s == kNoSocket) return kNoSocket;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &l) != 0) {
    CloseSocket(s);
    return kNoSocket;
  }
  port = ntohs(a.sin_port);
  return s;
}

// The same, listening.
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
