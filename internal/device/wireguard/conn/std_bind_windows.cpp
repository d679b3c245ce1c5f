// The standard bind on Winsock: plain non-blocking UDP sockets, one
// datagram per call. Each socket carries a PollWake next to it: blocked
// receivers and senders poll both, so Close wakes them, and the socket is
// only closed once every call on it has left. Windows reports an ICMP
// port-unreachable as a reset on the next receive of a UDP socket; that
// report is switched off, as a peer that went away must not end a receiver.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>

#include "internal/base/format.hpp"
#include "internal/base/sockaddr.hpp"
#include "internal/base/sockets.hpp"
#include "internal/base/wide_windows.hpp"
#include "internal/device/wireguard/conn/std_bind.hpp"

namespace rodiravo::wg::conn {

namespace {

std::string wsaText(int e) { return base::WindowsErrorText(static_cast<uint32_t>(e)); }

// The socket errors that may clear on their own.
bool temporaryWSA(int e) {
  return e == WSAEINTR || e == WSAEMFILE || e == WSAEWOULDBLOCK || e == WSAETIMEDOUT || e == WSAENOBUFS;
}

}  // namespace

struct StdNetBind::Socket {
  SOCKET fd = INVALID_SOCKET;
  std::unique_ptr<base::PollWake> wake;  // readable once closing
  const char* net = "udp4";
  uint16_t port = 0;
  std::string laddr;

  std::mutex mu;
  std::condition_variable idle;
  bool closed = false;
  int active = 0;

  ~Socket() { (void)Close(); }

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
    if (wake) wake->Signal();
    idle.wait(l, [&] { return active == 0; });
    base::Error err;
    if (fd != INVALID_SOCKET && ::closesocket(fd) != 0) {
      err = base::Errorf("close %s: %s", net, wsaText(::WSAGetLastError()));
    }
    fd = INVALID_SOCKET;
    wake.reset();
    return err;
  }

  // Waits until fd is ready for `events`; false when closing.
  bool WaitReady(short events) const {
    for (;;) {
      WSAPOLLFD p[2] = {{fd, events, 0}, {wake->Socket(), POLLIN, 0}};
      const int r = ::WSAPoll(p, 2, -1);
      if (r < 0 && ::WSAGetLastError() == WSAEINTR) continue;
      if (r < 0) return true;  // let the socket call report the fault
      if (p[1].revents != 0) return false;
      return true;
    }
  }

  // One datagram into buf without blocking: its length, -1 when none is
  // waiting, or an error. A datagram longer than buf is cut to it.
  base::Result<int> ReceiveOne(std::span<uint8_t> buf, sockaddr_storage& from) {
    for (;;) {
      int fl = sizeof from;
      const int r = ::recvfrom(fd, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0,
                               reinterpret_cast<sockaddr*>(&from), &fl);
      if (r >= 0) return r;
      const int e = ::WSAGetLastError();
      if (e == WSAEMSGSIZE) return static_cast<int>(buf.size());
      if (e == WSAEWOULDBLOCK) return -1;
      // A reset of a peer's earlier datagram, should one slip through.
      if (e == WSAEINTR || e == WSAECONNRESET || e == WSAENETRESET) continue;
      return base::Unexpected(NetError(base::Sprintf("read %s: %s", net, wsaText(e)), temporaryWSA(e)));
    }
  }
};

namespace {

base::Result<std::shared_ptr<StdNetBind::Socket>> listenNet(int family, uint16_t port) {
  const char* net = family == AF_INET ? "udp4" : "udp6";
  auto fail = [&](const char* op, int e) {
    return base::Errorf("listen %s :%d: %s: %s", net, port, op, wsaText(e));
  };
  if (base::Error err = base::StartSockets()) return base::Unexpected(err);
  auto s = std::make_shared<StdNetBind::Socket>();
  s->net = net;
  s->fd = ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s->fd == INVALID_SOCKET) return fail("socket", ::WSAGetLastError());
  if (family == AF_INET6) {
    // Both families share the port; the IPv6 socket takes only IPv6.
    const DWORD on = 1;
    if (::setsockopt(s->fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
      return fail("setsockopt", ::WSAGetLastError());
    }
  }
  // Windows lets a second socket share a bound port unless it asks for the
  // port alone.
  const BOOL exclusive = TRUE;
  (void)::setsockopt(s->fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                     sizeof exclusive);
  const int size = kSocketBufferSize;
  (void)::setsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  (void)::setsockopt(s->fd, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
  BOOL report = FALSE;
  DWORD ret = 0;
  (void)::WSAIoctl(s->fd, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &ret, nullptr, nullptr);
  u_long nonblocking = 1;
  if (::ioctlsocket(s->fd, FIONBIO, &nonblocking) != 0) return fail("ioctlsocket", ::WSAGetLastError());

  base::netip::AddrPort any(family == AF_INET ? *base::netip::ParseAddr("0.0.0.0") : *base::netip::ParseAddr("::"),
                            port);
  sockaddr_storage ss{};
  int sl = static_cast<int>(base::ToSockaddr(any, ss));
  if (::bind(s->fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) return fail("bind", ::WSAGetLastError());
  sl = sizeof ss;
  if (::getsockname(s->fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) {
    return fail("getsockname", ::WSAGetLastError());
  }
  const auto local = base::FromSockaddr(ss);
  s->port = local.Port();
  s->laddr = local.String();
  auto wake = base::PollWake::Make();
  if (!wake) return base::Unexpected(wake.error());
  s->wake = std::move(*wake);
  return s;
}

// What one receive function keeps between calls: the last source and its
// endpoint, so a steady peer costs no allocation.
struct ReceiveState {
  sockaddr_storage lastSrc{};
  EndpointPtr lastEp;

  EndpointPtr endpointFor(const sockaddr_storage& ss) {
    const size_t len = ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (lastEp && std::memcmp(&ss, &lastSrc, len) == 0) return lastEp;
    lastEp = std::make_shared<StdNetEndpoint>(base::FromSockaddr(ss));
    std::memcpy(&lastSrc, &ss, len);
    return lastEp;
  }
};

ReceiveFunc makeReceiveFunc(std::shared_ptr<StdNetBind::Socket> s, std::string name) {
  ReceiveFunc f;
  f.name = std::move(name);
  auto st = std::make_shared<ReceiveState>();
  f.fn = [s = std::move(s), st = std::move(st)](std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                                                std::span<EndpointPtr> eps) -> base::Result<int> {
    const size_t n = std::min({bufs.size(), sizes.size(), eps.size()});
    if (n == 0) return 0;
    if (!s->Enter()) return base::Unexpected(ErrNetClosed());
    struct Guard {
      StdNetBind::Socket* s;
      ~Guard() { s->Leave(); }
    } g{s.get()};
    // Waits for the first datagram, then takes what else is already there.
    size_t got = 0;
    while (got < n) {
      sockaddr_storage from{};
      auto r = s->ReceiveOne(bufs[got], from);
      if (!r) {
        if (got > 0) break;  // the fault shows on the next call
        return base::Unexpected(r.error());
      }
      if (*r < 0) {
        if (got > 0) break;
        if (!s->WaitReady(POLLIN)) return base::Unexpected(ErrNetClosed());
        continue;
      }
      sizes[got] = *r;
      eps[got] = *r > 0 ? st->endpointFor(from) : nullptr;
      ++got;
    }
    return static_cast<int>(got);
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
  const int sl = static_cast<int>(base::ToSockaddr(dst, ss));
  for (const auto& b : bufs) {
    for (;;) {
      const int r = ::sendto(s->fd, reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), 0,
                             reinterpret_cast<const sockaddr*>(&ss), sl);
      if (r >= 0) break;
      const int e = ::WSAGetLastError();
      if (e == WSAEINTR) continue;
      if (e == WSAEWOULDBLOCK || e == WSAENOBUFS) {
        if (!s->WaitReady(POLLOUT)) return ErrNetClosed();
        continue;
      }
      return base::Errorf("write %s %v: sendto: %s", s->net, dst, wsaText(e));
    }
  }
  return {};
}

// Routing marks do not exist on this platform: accepted, nothing changes.
base::Error StdNetBind::SetMark(uint32_t) { return {}; }

base::Error StdNetBind::ControlSockets(const std::function<base::Error(base::PollSocket fd, int family)>& fn) {
  std::lock_guard l(mu_);
  for (const auto& [s, family] : {std::pair{ipv4_, AF_INET}, std::pair{ipv6_, AF_INET6}}) {
    if (!s || !s->Enter()) continue;
    base::Error err = fn(s->fd, family);
    s->Leave();
    if (err) return err;
  }
  return {};
}

std::shared_ptr<Bind> NewStdNetBind() { return std::make_shared<StdNetBind>(); }

}  // namespace rodiravo::wg::conn
