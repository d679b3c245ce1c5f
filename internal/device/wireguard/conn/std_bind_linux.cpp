// The standard bind on Linux sockets. Each socket carries an eventfd next
// to it: blocked receivers and senders poll both, so Close wakes them, and
// the descriptor is only closed once every call on it has left (a reused
// descriptor number can never be read by a receiver of an older opening).
// Batches go through recvmmsg/sendmmsg; UDP GSO and GRO are used where the
// kernel has them.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/udp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>

#include "internal/base/format.hpp"
#include "internal/base/sockaddr.hpp"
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

}  // namespace

// Segmentation-offload runs stay within what every kernel with UDP GSO takes.
constexpr size_t kMaxGSOSegments = 64;
constexpr size_t kMaxGSOBytes = 65000;
// A coalesced receive run is at most one IP packet's payload.
constexpr size_t kGROSlotSize = 65536;
constexpr size_t kGROSlots = 16;

struct StdNetBind::Socket {
  int fd = -1;
  int wake = -1;  // eventfd, readable once closing
  const char* net = "udp4";
  uint16_t port = 0;
  std::string laddr;            // local address text for reports
  std::atomic<bool> gso{false};  // UDP_SEGMENT offered and not refused yet
  bool gro = false;              // UDP_GRO switched on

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

  // recvmmsg without blocking, waiting for readiness in between: the count
  // filled (at least 1) or an error.
  base::Result<int> ReceiveMany(mmsghdr* msgs, unsigned n) {
    for (;;) {
      const int r = ::recvmmsg(fd, msgs, n, MSG_DONTWAIT, nullptr);
      if (r > 0) return r;
      if (r == 0) return 0;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitReady(POLLIN)) return base::Unexpected(ErrNetClosed());
        continue;
      }
      const int e = errno;
      return base::Unexpected(NetError(base::Sprintf("read %s: %s", net, errnoText(e)), temporaryErrno(e)));
    }
  }
};

namespace {

// What one receive function keeps between calls; only its own receive task
// calls it. Coalesced runs that did not fit the caller's buffers wait here
// for the next call.
struct ReceiveState {
  std::array<mmsghdr, kStdBatchSize> msgs{};
  std::array<iovec, kStdBatchSize> iov{};
  std::array<sockaddr_storage, kStdBatchSize> names{};
  struct alignas(cmsghdr) Control {
    char b[CMSG_SPACE(sizeof(int))];
  };
  std::array<Control, kGROSlots> ctrl{};
  // kGROSlots runs, allocated on first use and left uninitialised: the
  // kernel touches only the pages that datagrams fill, so an idle or
  // lightly used socket costs a few pages, not the whole megabyte.
  std::unique_ptr<uint8_t[]> scratch;
  int filled = 0;                // runs in scratch
  int slot = 0;                  // next run to hand out
  size_t off = 0;                // bytes of that run handed out
  // The last source seen and its endpoint: a steady peer costs no allocation.
  sockaddr_storage lastSrc{};
  socklen_t lastLen = 0;
  EndpointPtr lastEp;

  EndpointPtr endpointFor(int i) {
    const socklen_t len = msgs[static_cast<size_t>(i)].msg_hdr.msg_namelen;
    const auto& ss = names[static_cast<size_t>(i)];
    if (lastEp && len == lastLen && std::memcmp(&ss, &lastSrc, len) == 0) return lastEp;
    lastEp = std::make_shared<StdNetEndpoint>(base::FromSockaddr(ss));
    std::memcpy(&lastSrc, &ss, len);
    lastLen = len;
    return lastEp;
  }

  // Straight into the caller's buffers, one datagram each.
  base::Result<int> receiveDirect(StdNetBind::Socket& s, std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                                  std::span<EndpointPtr> eps) {
    const size_t n = std::min({bufs.size(), sizes.size(), eps.size(), msgs.size()});
    for (size_t i = 0; i < n; ++i) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i].msg_hdr = msghdr{};
      msgs[i].msg_hdr.msg_name = &names[i];
      msgs[i].msg_hdr.msg_namelen = sizeof names[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    auto r = s.ReceiveMany(msgs.data(), static_cast<unsigned>(n));
    if (!r) return r;
    for (int i = 0; i < *r; ++i) {
      const auto len = msgs[static_cast<size_t>(i)].msg_len;
      sizes[static_cast<size_t>(i)] = static_cast<int>(std::min<size_t>(len, bufs[static_cast<size_t>(i)].size()));
      eps[static_cast<size_t>(i)] = len > 0 ? endpointFor(i) : nullptr;
    }
    return r;
  }

  // Into whole-run slots, then split at the segment size into the caller's
  // buffers (a copy, but one kernel crossing for up to 64 datagrams).
  base::Result<int> receiveCoalesced(StdNetBind::Socket& s, std::span<std::span<uint8_t>> bufs,
                                     std::span<int> sizes, std::span<EndpointPtr> eps) {
    if (slot >= filled) {
      if (!scratch) scratch.reset(new uint8_t[kGROSlots * kGROSlotSize]);
      for (size_t i = 0; i < kGROSlots; ++i) {
        iov[i] = {scratch.get() + i * kGROSlotSize, kGROSlotSize};
        msgs[i].msg_hdr = msghdr{};
        msgs[i].msg_hdr.msg_name = &names[i];
        msgs[i].msg_hdr.msg_namelen = sizeof names[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = ctrl[i].b;
        msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i].b;
      }
      auto r = s.ReceiveMany(msgs.data(), static_cast<unsigned>(kGROSlots));
      if (!r) return r;
      filled = *r;
      slot = 0;
      off = 0;
    }
    const size_t room = std::min({bufs.size(), sizes.size(), eps.size()});
    size_t out = 0;
    while (slot < filled && out < room) {
      const auto& m = msgs[static_cast<size_t>(slot)];
      const size_t len = m.msg_len;
      size_t seg = len;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr); c != nullptr;
           c = CMSG_NXTHDR(const_cast<msghdr*>(&m.msg_hdr), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int v = 0;
          std::memcpy(&v, CMSG_DATA(c), sizeof v);
          if (v > 0) seg = static_cast<size_t>(v);
        }
      }
      if (len == 0) {
        sizes[out] = 0;
        eps[out] = nullptr;
        ++out;
        ++slot;
        continue;
      }
      const EndpointPtr ep = endpointFor(slot);
      const uint8_t* base = scratch.get() + static_cast<size_t>(slot) * kGROSlotSize;
      while (off < len && out < room) {
        const size_t take = std::min(seg, len - off);
        const size_t copy = std::min(take, bufs[out].size());
        std::memcpy(bufs[out].data(), base + off, copy);
        sizes[out] = static_cast<int>(copy);
        eps[out] = ep;
        ++out;
        off += take;
      }
      if (off >= len) {
        ++slot;
        off = 0;
      }
    }
    return static_cast<int>(out);
  }
};

// Per sending thread: message records, gather lists and segment-size
// controls, grown once and reused.
struct SendScratch {
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iov;
  struct alignas(cmsghdr) Control {
    char b[CMSG_SPACE(sizeof(uint16_t))];
  };
  std::vector<Control> ctrl;
  std::vector<size_t> first;  // index of each message's first datagram
};

}  // namespace

// Sends bufs as one sendmmsg batch; with `gso`, runs of equal-sized
// datagrams (the last may be shorter) travel as one message each. A refused
// offload switches it off and sends the rest again without it.
static base::Error sendBatch(StdNetBind::Socket& s, std::span<const std::span<const uint8_t>> bufs,
                             const sockaddr_storage& ss, socklen_t sl, const base::netip::AddrPort& dst, bool gso) {
  thread_local SendScratch t;
  const size_t n = bufs.size();
  if (t.iov.size() < n) {
    t.iov.resize(n);
    t.msgs.resize(n);
    t.ctrl.resize(n);
    t.first.resize(n);
  }
  size_t count = 0;
  for (size_t i = 0; i < n;) {
    const size_t size = bufs[i].size();
    size_t j = i + 1;
    size_t total = size;
    if (gso && size > 0) {
      while (j < n && j - i < kMaxGSOSegments && bufs[j].size() > 0 && bufs[j].size() <= size &&
             total + bufs[j].size() <= kMaxGSOBytes) {
        total += bufs[j].size();
        const bool shorter = bufs[j].size() < size;
        ++j;
        if (shorter) break;
      }
    }
    for (size_t k = i; k < j; ++k) t.iov[k] = {const_cast<uint8_t*>(bufs[k].data()), bufs[k].size()};
    mmsghdr& m = t.msgs[count];
    m = mmsghdr{};
    m.msg_hdr.msg_name = const_cast<sockaddr_storage*>(&ss);
    m.msg_hdr.msg_namelen = sl;
    m.msg_hdr.msg_iov = &t.iov[i];
    m.msg_hdr.msg_iovlen = j - i;
    if (j - i > 1) {
      m.msg_hdr.msg_control = t.ctrl[count].b;
      m.msg_hdr.msg_controllen = sizeof t.ctrl[count].b;
      cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto seg = static_cast<uint16_t>(size);
      std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    }
    t.first[count] = i;
    ++count;
    i = j;
  }
  for (size_t m = 0; m < count;) {
    const int r = ::sendmmsg(s.fd, &t.msgs[m], static_cast<unsigned>(count - m), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      m += static_cast<size_t>(r);
      continue;
    }
    const int e = r < 0 ? errno : EAGAIN;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (!s.WaitReady(POLLOUT)) return ErrNetClosed();
      continue;
    }
    // EIO: the route's device cannot finish checksums; EINVAL: the socket
    // or the path does not allow segmentation. Plain datagrams still go.
    if (t.msgs[m].msg_hdr.msg_iovlen > 1 && (e == EIO || e == EINVAL)) {
      s.gso.store(false);
      const size_t from = t.first[m];
      return NewErrUDPGSODisabled(s.laddr, sendBatch(s, bufs.subspan(from), ss, sl, dst, false));
    }
    return base::Errorf("write %s %v: sendto: %s", s.net, dst, errnoText(e));
  }
  return {};
}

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
  // Offloads where the kernel has them; without, one datagram per record.
  int seg = 0;
  socklen_t segLen = sizeof seg;
  s->gso.store(getsockopt(s->fd, SOL_UDP, UDP_SEGMENT, &seg, &segLen) == 0);
  const int on = 1;
  s->gro = setsockopt(s->fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;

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
  const auto local = base::FromSockaddr(ss);
  s->port = local.Port();
  s->laddr = local.String();
  s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake < 0) return fail("eventfd", errno);
  return s;
}

ReceiveFunc makeReceiveFunc(std::shared_ptr<StdNetBind::Socket> s, std::string name) {
  ReceiveFunc f;
  f.name = std::move(name);
  auto st = std::make_shared<ReceiveState>();
  f.fn = [s = std::move(s), st = std::move(st)](std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                                                std::span<EndpointPtr> eps) -> base::Result<int> {
    if (bufs.empty() || sizes.empty() || eps.empty()) return 0;
    if (!s->Enter()) return base::Unexpected(ErrNetClosed());
    struct Guard {
      StdNetBind::Socket* s;
      ~Guard() { s->Leave(); }
    } g{s.get()};
    // Runs taken before a close are still handed out: they were received.
    if (s->gro) return st->receiveCoalesced(*s, bufs, sizes, eps);
    return st->receiveDirect(*s, bufs, sizes, eps);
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
  if (bufs.empty()) return {};
  sockaddr_storage ss;
  const socklen_t sl = base::ToSockaddr(dst, ss);
  return sendBatch(*s, bufs, ss, sl, dst, s->gso.load(std::memory_order_relaxed));
}

// Routing marks are not used on this platform: accepted, nothing changes
// (setting one would need CAP_NET_ADMIN for no effect the system wants).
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
