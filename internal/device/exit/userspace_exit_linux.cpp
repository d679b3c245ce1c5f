// The user-space exit's Linux parts: the host echo over an ICMP socket and
// the stack task's signal mask.
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/base/random.hpp"
#include "internal/device/exit/userspace_exit.hpp"
#include "internal/device/exit/userspace_exit_internal.hpp"

namespace rodiravo::device::exit {

using base::netip::Addr;

namespace {

class linuxEchoer : public icmpEchoer {
 public:
  explicit linuxEchoer(bool dgram) : dgram_(dgram) {}

  bool echo(const Addr& dst, std::span<const uint8_t> data, std::chrono::milliseconds limit) override {
    if (!dst.Is4() || data.size() > kMaxEchoData) return false;
    int fd = ::socket(AF_INET, (dgram_ ? SOCK_DGRAM : SOCK_RAW) | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return false;
    struct closer {
      int fd;
      ~closer() { ::close(fd); }
    } c{fd};
    uint16_t id = static_cast<uint16_t>(base::RandomU32());
    uint16_t seq = static_cast<uint16_t>(base::RandomU32());
    std::vector<uint8_t> msg(8 + data.size());
    msg[0] = 8;
    put16(&msg[4], id);
    put16(&msg[6], seq);
    std::memcpy(msg.data() + 8, data.data(), data.size());
    put16(&msg[2], fold(sum16(msg.data(), msg.size())));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    auto b = dst.As4();
    std::memcpy(&sa.sin_addr, b.data(), 4);
    if (::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return false;
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{fd, POLLIN, 0};
      int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (r <= 0) {
        if (r < 0 && errno == EINTR) continue;
        return false;
      }
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      const uint8_t* icmp = buf.data();
      size_t len = static_cast<size_t>(n);
      if (!dgram_) {  // a raw socket sees the IP header and every echo reply
        if (len < 20) continue;
        size_t ihl = static_cast<size_t>(buf[0] & 0x0f) * 4;
        if (len < ihl + 8) continue;
        icmp += ihl;
        len -= ihl;
        if (std::memcmp(&from.sin_addr, b.data(), 4) != 0 || be16(icmp + 4) != id) continue;
      }
      if (len >= 8 && icmp[0] == 0 && be16(icmp + 6) == seq) return true;
    }
  }

 private:
  bool dgram_;
};

}  // namespace

std::unique_ptr<icmpEchoer> newICMPEchoer() {
  // Unprivileged ping sockets need net.ipv4.ping_group_range; a raw socket
  // needs CAP_NET_RAW. Either serves.
  for (bool dgram : {true, false}) {
    int fd = ::socket(AF_INET, (dgram ? SOCK_DGRAM : SOCK_RAW) | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) {
      ::close(fd);
      return std::make_unique<linuxEchoer>(dgram);
    }
  }
  return nullptr;
}

void prepareStackTask() {
  // libslirp writes to host sockets without MSG_NOSIGNAL (its usual host
  // ignores SIGPIPE). A peer's flow whose host side closed must fail
  // with EPIPE on this task, not end the process: the signal is blocked
  // here, and a blocked SIGPIPE from a write is never delivered.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

void drainWake(base::PollSocket s) {
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(s, &count, sizeof count);
}

short urgentPollEvent() { return POLLPRI; }

}  // namespace rodiravo::device::exit
