// Sockets as both platforms have them: their headers (Winsock's on Windows,
// the only place the tree picks headers by platform), start-up, poll() over
// sockets and a wake-up a poll can wait on. sockets_linux.cpp and
// sockets_windows.cpp hold the calls.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// iphlpapi.h brings wincrypt.h, whose macros name OpenSSL's types (as
// OpenSSL's own headers undo them, for a file that includes those later).
#undef X509_NAME
#undef X509_EXTENSIONS
#undef X509_CERT_PAIR
#undef PKCS7_SIGNER_INFO
#undef OCSP_REQUEST
#undef OCSP_RESPONSE
#else
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <memory>
#include <string>

#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::base {

// A socket as poll() takes it (an int here, a SOCKET on Windows).
using PollSocket = decltype(pollfd::fd);

inline constexpr PollSocket kNoSocket = static_cast<PollSocket>(-1);

// recv's flag for "do not wait" on a socket poll found readable (a datagram
// Linux drops for a bad checksum after the poll would block it otherwise;
// Winsock keeps what poll saw).
// send's flag for "no SIGPIPE" on a stream the peer closed (Winsock has
// no signals).
#if defined(_WIN32)
inline constexpr int kRecvNoWait = 0;
inline constexpr int kSendNoSignal = 0;
inline constexpr int kShutdownBoth = SD_BOTH;
#else
inline constexpr int kRecvNoWait = MSG_DONTWAIT;
inline constexpr int kSendNoSignal = MSG_NOSIGNAL;
inline constexpr int kShutdownBoth = SHUT_RDWR;
#endif

// The calling thread's last socket error code (errno; WSAGetLastError).
int LastSocketError();
void ClearSocketError();
// The system's text of an error code as LastSocketError or SO_ERROR gives
// it ("Connection refused"), and of the last one.
std::string SocketErrorText(int code);
inline std::string SocketErrorText() { return SocketErrorText(LastSocketError()); }
// Try again once ready: would block or interrupted.
bool SocketWouldBlock(int code);
// A non-blocking connect under way.
bool SocketConnectPending(int code);
// A connection that its client reset before it was accepted.
bool SocketAcceptAborted(int code);

// A socket no child process inherits (the socket layer started first), or
// kNoSocket with LastSocketError() saying why.
PollSocket OpenSocket(int family, int type, int protocol);
// The same in non-blocking mode.
PollSocket OpenNonBlockingSocket(int family, int type, int protocol);
// The next connection of a listener, non-blocking and not inherited;
// kNoSocket when none or on failure.
PollSocket AcceptSocket(PollSocket listener, sockaddr_storage& from);
void CloseSocket(PollSocket s);
bool SetSocketNonBlocking(PollSocket s);
// TCP keep-alive with the idle time and probe interval both `seconds`.
void SetKeepAlive(PollSocket s, int seconds);
// Lets a listener bind its address again at once after an earlier one
// closed (Linux) or keeps other sockets from sharing it (Windows, where
// the reuse option would let them take it over).
void SetListenerAddressOption(PollSocket s);

// Closes its socket on every way out.
struct OwnedSocket {
  PollSocket s = kNoSocket;
  OwnedSocket() = default;
  explicit OwnedSocket(PollSocket x) : s(x) {}
  ~OwnedSocket() {
    if (s != kNoSocket) CloseSocket(s);
  }
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  bool ok() const { return s != kNoSocket; }
};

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
