/*
 * Gives Winsock the same interface as POSIX sockets, with errors kept in the thread's Winsock
 * error slot. Opening a socket or making a PollWake first runs StartSockets, which must succeed
 * before other Winsock calls work. Cleanup after a failed step saves that error before closing the
 * socket, so the caller still learns the first cause. Sockets opened or accepted here are kept
 * from being inherited by child processes.
 */
#include <winsock2.h>
#include <mstcpip.h>

#include <mutex>

#include "internal/base/sockets.hpp"
#include "internal/base/wide_windows.hpp"

namespace rodiravo::base {

Error StartSockets() {
  static std::once_flag once;
  // The Error is never freed, so it stays readable while other static objects are destroyed. Later
  // calls return the first outcome, and a failed start is not tried again.
  static Error* result = new Error;
  std::call_once(once, [] {
    WSADATA data;
    // WSAStartup returns its error code directly, because WSAGetLastError cannot be relied on
    // before Winsock is started.
    if (int rc = ::WSAStartup(MAKEWORD(2, 2), &data); rc != 0) {
      *result = Error::New("WSAStartup: " + WindowsErrorText(static_cast<uint32_t>(rc)));
    }
  });
  return *result;
}

PollSocket OpenSocket(int family, int type, int protocol) {
  // An Error tests true when it holds a failure.
  if (StartSockets()) return kNoSocket;
  return ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

void CloseSocket(PollSocket s) { ::closesocket(s); }

// The system's sentence without its full stop, as Linux words it
// ("Connection refused"), since callers quote it inside their own text.
std::string SocketErrorText(int code) {
  std::string text = WindowsErrorText(static_cast<uint32_t>(code));
  // A text that is only "." is left as it is, so this step cannot empty the message.
  if (text.size() > 1 && text.back() == '.') text.pop_back();
  return text;
}

bool SetSocketNonBlocking(PollSocket s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

int PollSockets(pollfd* fds, size_t n, int timeout_ms) {
  return ::WSAPoll(fds, static_cast<ULONG>(n), timeout_ms);
}

// A datagram socket connected to itself on loopback: Signal sends it a
// byte, which makes it readable. Winsock has no eventfd and WSAPoll takes
// only sockets.
Result<std::unique_ptr<PollWake>> PollWake::Make() {
  if (Error err = StartSockets()) return err;
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Error::New("socket: " + WindowsErrorText(static_cast<uint32_t>(::WSAGetLastError())));
  auto fail = [s](const char* op) {
    // Read before closesocket, which may overwrite the thread's last error.
    const int code = ::WSAGetLastError();
    ::closesocket(s);
    return Error::New(std::string(op) + ": " + WindowsErrorText(static_cast<uint32_t>(code)));
  };
  sockaddr_in sa{};
  // The port stays 0, so bind picks a free one. getsockname then writes that port into sa, and
  // connecting to the same sa makes the socket its own peer. The three calls work only in this
  // order.
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof sa;
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), len) != 0) return fail("bind");
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail("getsockname");
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), len) != 0) return fail("connect");
  // Keeps Signal from blocking when the socket's buffers are full.
  u_long nonblocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonblocking) != 0) return fail("ioctlsocket");
  return std::unique_ptr<PollWake>(new PollWake(s));
}

PollWake::~PollWake() { ::closesocket(sock_); }

void PollWake::Signal() {
  const char one = 1;
  (void)::send(sock_, &one, 1, 0);
}

int LastSocketError() { return ::WSAGetLastError(); }

void ClearSocketError() { ::WSASetLastError(0); }

bool SocketWouldBlock(int code) { return code == WSAEWOULDBLOCK || code == WSAEINTR; }

// Winsock reports a connect under way as WSAEWOULDBLOCK, which SocketWouldBlock accepts too, so
// the caller must know which call gave the code.
bool SocketConnectPending(int code) { return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS; }

bool SocketAcceptAborted(int code) { return code == WSAECONNRESET || code == WSAECONNABORTED; }

namespace {

// Non-blocking mode; the socket closed and kNoSocket when that fails.
SOCKET nonblocking(SOCKET s) {
  u_long on = 1;
  // An invalid socket passes straight through, leaving the error of the call that failed to open
  // it in place.
  if (s != INVALID_SOCKET && ::ioctlsocket(s, FIONBIO, &on) != 0) {
    const int code = ::WSAGetLastError();
    ::closesocket(s);
    ::WSASetLastError(code);
    return INVALID_SOCKET;
  }
  return s;
}

}  // namespace

PollSocket OpenNonBlockingSocket(int family, int type, int protocol) { return nonblocking(OpenSocket(family, type, protocol)); }

PollSocket AcceptSocket(PollSocket listener, sockaddr_storage& from) {
  int len = sizeof from;
  const SOCKET s = ::accept(listener, reinterpret_cast<sockaddr*>(&from), &len);
  if (s == INVALID_SOCKET) return s;
  // Accepted sockets start inheritable, whatever the listener was.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return nonblocking(s);
}

void SetKeepAlive(PollSocket s, int seconds) {
  tcp_keepalive ka{};
  ka.onoff = 1;
  // Winsock takes milliseconds: 30 seconds becomes 30000, both for the idle time before the first
  // probe and for the gap between probes.
  ka.keepalivetime = static_cast<ULONG>(seconds) * 1000;
  ka.keepaliveinterval = static_cast<ULONG>(seconds) * 1000;
  DWORD ret = 0;
  (void)::WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &ret, nullptr, nullptr);
}

void SetListenerAddressOption(PollSocket s) {
  // SO_REUSEADDR on Windows would let another socket bind a port already in use, so exclusive use
  // is asked for instead. It has to be set before bind.
  const BOOL on = TRUE;
  (void)::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}

}  // namespace rodiravo::base
