#include <fcntl.h>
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

std::string SocketErrorText() { return std::strerror(errno); }

std::string SocketErrorText(int code) { return std::strerror(code); }

bool SocketWouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS || errno == EINTR; }

bool SetSocketNonBlocking(PollSocket s) {
  const int flags = ::fcntl(s, F_GETFL);
  return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

int PollSockets(pollfd* fds, size_t n, int timeout_ms) { return ::poll(fds, static_cast<nfds_t>(n), timeout_ms); }

Result<std::unique_ptr<PollWake>> PollWake::Make() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return Error::New(std::strerror(errno));
  return std::unique_ptr<PollWake>(new PollWake(fd));
}

PollWake::~PollWake() { ::close(sock_); }

void PollWake::Signal() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(sock_, &one, sizeof one);
}

}  // namespace rodiravo::base
