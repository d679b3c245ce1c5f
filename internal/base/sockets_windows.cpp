#include <mutex>

#include "internal/base/sockets.hpp"
#include "internal/base/wide_windows.hpp"

namespace rodiravo::base {

Error StartSockets() {
  static std::once_flag once;
  static Error* result = new Error;
  std::call_once(once, [] {
    WSADATA data;
    if (int rc = ::WSAStartup(MAKEWORD(2, 2), &data); rc != 0) {
      *result = Error::New("WSAStartup: " + WindowsErrorText(static_cast<uint32_t>(rc)));
    }
  });
  return *result;
}

PollSocket OpenSocket(int family, int type, int protocol) {
  if (StartSockets()) return kNoSocket;
  return ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

void CloseSocket(PollSocket s) { ::closesocket(s); }

std::string SocketErrorText() { return WindowsErrorText(static_cast<uint32_t>(::WSAGetLastError())); }

std::string SocketErrorText(int code) { return WindowsErrorText(static_cast<uint32_t>(code)); }

bool SocketWouldBlock() {
  const int e = ::WSAGetLastError();
  return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS || e == WSAEINTR;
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
    const int code = ::WSAGetLastError();
    ::closesocket(s);
    return Error::New(std::string(op) + ": " + WindowsErrorText(static_cast<uint32_t>(code)));
  };
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof sa;
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), len) != 0) return fail("bind");
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail("getsockname");
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), len) != 0) return fail("connect");
  u_long nonblocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonblocking) != 0) return fail("ioctlsocket");
  return std::unique_ptr<PollWake>(new PollWake(s));
}

PollWake::~PollWake() { ::closesocket(sock_); }

void PollWake::Signal() {
  const char one = 1;
  (void)::send(sock_, &one, 1, 0);
}

}  // namespace rodiravo::base
