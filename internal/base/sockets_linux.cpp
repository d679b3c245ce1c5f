/*
 * Wraps Linux socket calls so that a failure shows as a negative descriptor or false, with its
 * reason left in errno. LastSocketError has to read that reason before another call overwrites it,
 * and the code then goes to predicates that sort it into retry, connect pending or aborted accept.
 * PollWake owns an eventfd that can sit in a PollSockets set, so Signal from another thread ends a
 * blocked poll.
 */
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "internal/base/sockets.hpp"

namespace rodiravo::base {

Error StartSockets() { return {}; }

PollSocket OpenSocket(int family, int type, int protocol) { return ::socket(family, type | SOCK_CLOEXEC, protocol); }

void CloseSocket(PollSocket s) { ::close(s); }

std::string SocketErrorText(int code) { return std::strerror(code); }

bool SetSocketNonBlocking(PollSocket s) {
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
  const int flags = ::fcntl(s, F_GETFL);
  return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

int PollSockets(pollfd* fds, size_t n, int timeout_ms) { return ::poll(fds, static_cast<nfds_t>(n), timeout_ms); }

Result<std::unique_ptr<PollWake>> PollWake::Make() {
  // The counter starts at 0, so the descriptor polls as unreadable until Signal adds to it.
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return Error::New(std::strerror(errno));
  return std::unique_ptr<PollWake>(new PollWake(fd));
}

PollWake::~PollWake() { ::close(sock_); }

void PollWake::Signal() {
  // An eventfd write takes an 8-byte integer, hence the exact type. It can fail with EAGAIN only
  // when the counter is nearly full, and then the descriptor is already readable, so the wake is
  // not lost.
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(sock_, &one, sizeof one);
}

int LastSocketError() { return errno; }

void ClearSocketError() { errno = 0; }

bool SocketWouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }

bool SocketConnectPending(int code) { return code == EINPROGRESS; }

bool SocketAcceptAborted(int code) { return code == ECONNABORTED; }

PollSocket OpenNonBlockingSocket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

PollSocket AcceptSocket(PollSocket listener, sockaddr_storage& from) {
  socklen_t len = sizeof from;
  // On Linux an accepted socket does not inherit the listener's non-blocking mode, so both flags
  // are asked for here.
  return ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

void SetKeepAlive(PollSocket s, int seconds) {
  const int on = 1;
  (void)::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  (void)::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

void SetListenerAddressOption(PollSocket s) {
  const int on = 1;
  (void)::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

}  // namespace rodiravo::base
