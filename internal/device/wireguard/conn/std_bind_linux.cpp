// The standard bind on Linux sockets. Each socket carries an eventfd next
// to it: blocked receivers and senders poll both, so Close wakes them, and
// the descriptor is only closed once every call on it has left (a reused
// descriptor number can never be read by a receiver of an older opening).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>

#include "internal/base/format.hpp"
#include "internal/device/wireguard/conn/std_bind.hpp"

namespace rodiravo::wg::conn {

namespace {

// The host's error text in Go's spelling (lower-case first letter).
std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// The socket errors that may clear on their own.
bool temporaryErrno(int e) { return e == EINTR || e == EMFILE || e == ENFILE || e == EAGAIN || e == ETIMEDOUT; }

base::netip::AddrPort fromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& sa = reinterpret_cast<const sockaddr_in&>(ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sa.sin_addr, 4);
    return {base::netip::AddrFrom4(b), ntohs(sa.sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto& sa = reinterpret_cast<const sockaddr_in6&>(ss);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sa.sin6_addr, 16);
    auto a = base::netip::AddrFrom16(b);
    if (sa.sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      if (if_indextoname(sa.sin6_scope_id, name) != nullptr) {
        a = a.WithZone(name);
      } else {
        a = a.WithZone(std::to_string(sa.sin6_scope_id));
      }
    }
    return {a, ntohs(sa.sin6_port)};
  }
  return {};
}

socklen_t toSockaddr(const base::netip::AddrPort& ap, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  const auto a = ap.Addr();
  if (a.Is4()) {
    auto& sa = reinterpret_cast<sockaddr_in&>(ss);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ap.Port());
    const auto b = a.As4();
    std::memcpy(&sa.sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto& sa = reinterpret_cast<sockaddr_in6&>(ss);
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(ap.Port());
  std::memcpy(&sa.sin6_addr, a.As16().data(), 16);
  if (a.HasZone()) {
    const std::string& z = a.Zone();
    uint32_t idx = 0;
    auto [p, ec] = std::from_chars(z.data(), z.data() + z.size(), idx);
    if (ec != std::errc() || p != z.data() + z.size()) idx = if_nametoindex(z.c_str());
    sa.sin6_scope_id = idx;
  }
  return sizeof(sockaddr_in6);
}

}  // namespace

struct StdNetBind::Socket {
  int fd = -1;
  int wake = -1;  // eventfd, readable once closing
  const char* net = "udp4";
  uint16_t port = 0;

  std::mutex mu;
  std::condition_variable idle;
  bool closed = false;
  int active = 0;

  ~Socket() { (void)Close(); }

  // Counts a call on fd; false once closing.
  bool Enter() {
    std::lock_guard l(mu);
    if (closed) return false;
    ++active;
    return true;
  }
  void Leave() {
    std::lock_guard l(mu);
    if (--active == 0 && closed) idle.notify_all();
  }

  base::Error Close() {
    std::unique_lock l(mu);
    if (closed) return {};
    closed = true;
    if (wake >= 0) {
      const uint64_t one = 1;
      (void)!write(wake, &one, sizeof one);
    }
    idle.wait(l, [&] { return active == 0; });
    base::Error err;
    if (fd >= 0 && ::close(fd) != 0) {
      err = base::Errorf("close %s: %s", net, errnoText(errno));
    }
    if (wake >= 0) ::close(wake);
    fd = wake = -1;
    return err;
  }

  // Waits until fd is ready for `events`; false when closing.
  bool WaitReady(short events) const {
    for (;;) {
      pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
      const int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return true;  // let the socket call report the fault
      if (p[1].revents != 0) return false;
      return true;
    }
  }

  base::Result<int> Receive(std::span<uint8_t> buf, EndpointPtr& ep) {
    if (!Enter()) return base::Unexpected(ErrNetClosed());
    struct Guard {
      Socket* s;
      ~Guard() { s->Leave(); }
    } g{this};
    for (;;) {
      sockaddr_storage ss{};
      socklen_t sl = sizeof ss;
      const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &sl);
      if (n >= 0) {
        ep = n > 0 ? std::make_shared<StdNetEndpoint>(fromSockaddr(ss)) : nullptr;
        return static_cast<int>(n);
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitReady(POLLIN)) return base::Unexpected(ErrNetClosed());
        continue;
      }
      const int e = errno;
      return base::Unexpected(NetError(base::Sprintf("read %s: %s", net, errnoText(e)), temporaryErrno(e)));
    }
  }

  base::Error SendTo(std::span<const uint8_t> b, const sockaddr_storage& ss, socklen_t sl,
                     const base::netip::AddrPort& dst) {
    for (;;) {
      const ssize_t n = ::sendto(fd, b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr*>(&ss), sl);
      if (n >= 0) return {};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitReady(POLLOUT)) return ErrNetClosed();
        continue;
      }
      return base::Errorf("write %s %v: sendto: %s", net, dst, errnoText(errno));
    }
  }
};

namespace {

// Opens a UDP socket of one family on the wildcard address and the port;
// buffer sizes are asked for before the bind and refusals are ignored.
base::Result<std::shared_ptr<StdNetBind::Socket>> listenNet(int family, uint16_t port) {
  const char* net = family == AF_INET ? "udp4" : "udp6";
  auto fail = [&](const char* op, int e) {
    return base::Errorf("listen %s :%d: %s: %s", net, port, op, errnoText(e));
  };
  auto s = std::make_shared<StdNetBind::Socket>();
  s->net = net;
  s->fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (s->fd < 0) return fail("socket", errno);
  if (family == AF_INET6) {
    // Both families share the port; without this the IPv6 socket would
    // also claim IPv4 and its bind would fail.
    const int on = 1;
    if (setsockopt(s->fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) return fail("setsockopt", errno);
  }
  const int size = kSocketBufferSize;
  (void)setsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)setsockopt(s->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);

  sockaddr_storage ss{};
  socklen_t sl;
  if (family == AF_INET) {
    auto& sa = reinterpret_cast<sockaddr_in&>(ss);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sl = sizeof sa;
  } else {
    auto& sa = reinterpret_cast<sockaddr_in6&>(ss);
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_any;
    sl = sizeof sa;
  }
  if (::bind(s->fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) return fail("bind", errno);
  sl = sizeof ss;
  if (::getsockname(s->fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return fail("getsockname", errno);
  s->port = fromSockaddr(ss).Port();
  s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake < 0) return fail("eventfd", errno);
  return s;
}

ReceiveFunc makeReceiveFunc(std::shared_ptr<StdNetBind::Socket> s, std::string name) {
  ReceiveFunc f;
  f.name = std::move(name);
  f.fn = [s = std::move(s)](std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                            std::span<EndpointPtr> eps) -> base::Result<int> {
    if (bufs.empty() || sizes.empty() || eps.empty()) return 0;
    auto n = s->Receive(bufs[0], eps[0]);
    if (!n) return base::Unexpected(n.error());
    sizes[0] = *n;
    return 1;
  };
  return f;
}

}  // namespace

StdNetBind::StdNetBind() = default;

StdNetBind::~StdNetBind() { (void)Close(); }

base::Result<OpenResult> StdNetBind::Open(uint16_t port) {
  std::lock_guard l(mu_);
  if (ipv4_ || ipv6_) return base::Unexpected(ErrBindAlreadyOpen());
  auto v4 = listenNet(AF_INET, port);
  if (!v4) return base::Unexpected(v4.error());
  auto v6 = listenNet(AF_INET6, (*v4)->port);
  if (!v6) {
    (void)(*v4)->Close();
    return base::Unexpected(v6.error());
  }
  ipv4_ = *v4;
  ipv6_ = *v6;
  OpenResult r;
  r.port = ipv4_->port;
  r.fns.push_back(makeReceiveFunc(ipv4_, "v4"));
  r.fns.push_back(makeReceiveFunc(ipv6_, "v6"));
  return r;
}

base::Error StdNetBind::Close() {
  std::shared_ptr<Socket> v4, v6;
  {
    std::lock_guard l(mu_);
    v4 = std::move(ipv4_);
    v6 = std::move(ipv6_);
    ipv4_.reset();
    ipv6_.reset();
  }
  base::Error e4, e6;
  if (v4) e4 = v4->Close();
  if (v6) e6 = v6->Close();
  return e4 ? e4 : e6;
}

base::Result<EndpointPtr> StdNetBind::ParseEndpoint(std::string_view s) {
  auto ap = base::netip::ParseAddrPort(s);
  if (!ap) return base::Unexpected(ap.error());
  return EndpointPtr(std::make_shared<StdNetEndpoint>(*ap));
}

base::Error StdNetBind::Send(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep) {
  const auto* se = dynamic_cast<const StdNetEndpoint*>(ep.get());
  if (se == nullptr) return ErrWrongEndpointType();
  const auto& dst = se->AddrPort();
  std::shared_ptr<Socket> s;
  {
    std::lock_guard l(mu_);
    s = dst.Addr().Is6() ? ipv6_ : ipv4_;
  }
  if (!s || !s->Enter()) return ErrAddressFamily();
  struct Guard {
    Socket* s;
    ~Guard() { s->Leave(); }
  } g{s.get()};
  sockaddr_storage ss;
  const socklen_t sl = toSockaddr(dst, ss);
  for (const auto& b : bufs) {
    if (auto err = s->SendTo(b, ss, sl, dst)) return err;
  }
  return {};
}

// Routing marks are not used on this platform: accepted, nothing changes
// (setting one would need CAP_NET_ADMIN for no effect the system wants).
base::Error StdNetBind::SetMark(uint32_t) { return {}; }

std::shared_ptr<Bind> NewStdNetBind() { return std::make_shared<StdNetBind>(); }

}  // namespace rodiravo::wg::conn
