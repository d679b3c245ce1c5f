// Sockets as both platforms have them: their headers (Winsock's on Windows,
// the only place the tree picks headers by platform), start-up, poll() over
// sockets and a wake-up a poll can wait on. sockets_linux.cpp and
// sockets_windows.cpp hold the calls.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#else
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <memory>

#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::base {

// A socket as poll() takes it (an int here, a SOCKET on Windows).
using PollSocket = decltype(pollfd::fd);

// Starts the socket layer once per process (WSAStartup; nothing on Linux).
// Thread-safe; every later call returns the first one's result.
Error StartSockets();

// poll() over sockets: the number ready, 0 on time-out, -1 on an error
// (EINTR included).
int PollSockets(pollfd* fds, size_t n, int timeout_ms);

// Something another thread makes readable, so a poll ends at once (an
// eventfd; a loopback datagram socket on Windows). Signal is safe from any
// thread and at any time while the object lives.
class PollWake {
 public:
  static Result<std::unique_ptr<PollWake>> Make();
  ~PollWake();
  PollWake(const PollWake&) = delete;
  PollWake& operator=(const PollWake&) = delete;
  PollSocket Socket() const { return sock_; }
  void Signal();

 private:
  explicit PollWake(PollSocket s) : sock_(s) {}
  PollSocket sock_;
};

}  // namespace rodiravo::base
