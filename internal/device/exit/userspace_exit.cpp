// The user-space exit's loop, one for both platforms: libslirp's callbacks
// and timers, the flows and their limits over base's sockets, poll and
// wake-up (poll and an eventfd on Linux, WSAPoll and a loopback socket on
// Windows). The host echo and the stack task's set-up are in the platform
// files.
#include "internal/device/exit/userspace_exit.hpp"

#include <cstring>
#include <list>

#include <slirp/libslirp.h>

#include "internal/base/format.hpp"
#include "internal/base/interfaces.hpp"
#include "internal/base/sockets.hpp"
#include "internal/device/exit/userspace_exit_internal.hpp"

namespace rodiravo::device::exit {

using base::netip::Addr;

namespace {

constexpr int kDefaultMTU = 1420;
constexpr uint16_t kEthIPv4 = 0x0800;
constexpr uint16_t kEthARP = 0x0806;
constexpr uint16_t kEthIPv6 = 0x86dd;
constexpr size_t kEthHeader = 14;

// The stack's own virtual network, whose addresses it answers itself: a
// link-local block, which is neither an internet destination of the exit
// nor a private LAN subnet of the local-access forwarder, so no real
// destination is shadowed. Packets to it are dropped before the stack.
constexpr uint32_t kStackNet = 0xa9fe4d00;  // 169.254.77.0/24
constexpr uint32_t kStackHost = kStackNet | 2;
// Its IPv6 network: a unique-local /64 of its own (not shared through local
// access, refused to exit users), likewise dropped before the stack.
constexpr uint8_t kStackNet6[8] = {0xfd, 0x72, 0x64, 0x76, 0x75, 0x78, 0x00, 0x00};

// The Ethernet side of the stack is ours alone: the peer side answers to
// one made-up address, the stack's to the one it picks.
constexpr uint8_t kPeerMAC[6] = {0x02, 0x72, 0x64, 0x76, 0x00, 0x01};

// The IPv4 or IPv6 header (TTL 64) of a packet this side builds, ahead of
// upper bytes of protocol proto from src to dst; returns the pseudo-header
// sum the upper layer's checksum starts from.
uint32_t putIPHeader(uint8_t* r, bool v6, uint8_t proto, size_t upper, const uint8_t* src, const uint8_t* dst) {
  if (v6) {
    r[0] = 0x60;
    put16(&r[4], static_cast<uint16_t>(upper));
    r[6] = proto;
    r[7] = 64;
    std::memcpy(&r[8], src, 16);
    std::memcpy(&r[24], dst, 16);
    return sum16(&r[8], 32) + proto + static_cast<uint32_t>(upper);
  }
  r[0] = 0x45;
  put16(&r[2], static_cast<uint16_t>(20 + upper));
  r[8] = 64;
  r[9] = proto;
  std::memcpy(&r[12], src, 4);
  std::memcpy(&r[16], dst, 4);
  put16(&r[10], fold(sum16(r, 20)));
  return sum16(&r[12], 8) + proto + static_cast<uint32_t>(upper);
}

// The checks inject applies to an IPv4 echo request; the header length on success.
size_t echoRequestHeader(std::span<const uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return 0;
  size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
  if (ihl < 20 || p.size() < ihl + 8) return 0;
  if (p[9] != 1 || p[ihl] != 8) return 0;
  if ((p[6] & 0x3f) != 0 || p[7] != 0) return 0;
  return ihl;
}

}  // namespace

EchoTarget icmpv4EchoTarget(std::span<const uint8_t> p) {
  size_t ihl = echoRequestHeader(p);
  if (!ihl) return {};
  size_t total = be16(&p[2]);
  if (total < ihl + 8 || total > p.size()) return {};
  EchoTarget t;
  t.dst = base::netip::AddrFromSlice(&p[16], 4);
  t.data.assign(p.begin() + static_cast<std::ptrdiff_t>(ihl + 8), p.begin() + static_cast<std::ptrdiff_t>(total));
  t.valid = true;
  return t;
}

std::vector<uint8_t> icmpv4EchoReply(std::span<const uint8_t> p) {
  size_t ihl = echoRequestHeader(p);
  if (!ihl) return {};
  size_t total = be16(&p[2]);
  if (total < ihl + 8 || total > p.size()) return {};
  size_t n = total - ihl;
  std::vector<uint8_t> r(20 + n, 0);
  putIPHeader(r.data(), false, 1, n, &p[16], &p[12]);
  const auto icmp = p.subspan(ihl, n);
  std::copy(icmp.begin(), icmp.end(), r.begin() + 20);
  r[20] = 0;
  r[21] = 0;
  r[22] = r[23] = 0;
  put16(&r[22], fold(sum16(&r[20], n)));
  return r;
}

// --- the stack -----------------------------------------------------------

struct userspaceExit::impl {
  userspaceExit* ux = nullptr;
  Slirp* slirp = nullptr;
  // Lives as long as the record: an inject racing with close may still
  // signal it.
  std::unique_ptr<base::PollWake> wake;
  std::mutex mu;  // the inbound queue
  std::deque<std::vector<uint8_t>> in;
  std::vector<pollfd> pfds;
  std::vector<base::PollSocket> udpFds;
  std::vector<std::string> udpKeys;
  // The UDP flows (under the forwarder's flowMu_), each with its host socket.
  struct udpFlow {
    base::PollSocket fd = base::kNoSocket;
    std::chrono::steady_clock::time_point last;
    std::vector<uint8_t> peer, remote;  // addresses, 4 or 16 bytes
    uint16_t peerPort = 0, remotePort = 0;
  };
  std::unordered_map<std::string, udpFlow> udp;
  std::jthread thread;
  // Sources whose link address the stack was told lately.
  std::unordered_set<uint32_t> announced;
  std::unordered_set<std::string> announced6;
  struct timer {
    SlirpTimerId id;
    void* opaque;
    int64_t expire = -1;  // ms, -1 unarmed
  };
  std::list<timer> timers;

  static int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  void wakeUp() { wake->Signal(); }

  // The stack's frames towards the peers.
  ssize_t fromStack(const uint8_t* buf, size_t len) {
    if (len < kEthHeader) return static_cast<ssize_t>(len);
    uint16_t type = be16(buf + 12);
    if (type == kEthARP) {
      if (len >= kEthHeader + 28 && be16(buf + kEthHeader + 6) == 1) {
        // Every address behind the tunnel answers to the peer side's MAC.
        uint32_t tip;
        std::memcpy(&tip, buf + kEthHeader + 24, 4);
        uint32_t sip;
        std::memcpy(&sip, buf + kEthHeader + 14, 4);
        std::lock_guard lk(mu);
        in.push_back(arpFrame(2, tip, sip, buf + kEthHeader + 8));
        wakeUp();
      }
      return static_cast<ssize_t>(len);
    }
    if (type == kEthIPv6 && len >= kEthHeader + 40) {
      const uint8_t* ip = buf + kEthHeader;
      // A neighbour solicitation: every address behind the tunnel answers
      // to the peer side's MAC, as with ARP.
      if (ip[6] == 58 && len >= kEthHeader + 40 + 24 && ip[40] == 135) {
        std::lock_guard lk(mu);
        in.push_back(naFrame(ip + 40 + 8, ip + 8, true));
        wakeUp();
        return static_cast<ssize_t>(len);
      }
      if (ip[24] == 0xff) return static_cast<ssize_t>(len);  // multicast (router adverts): not for peers
    }
    if ((type == kEthIPv4 || type == kEthIPv6) && ux->send_) {
      std::span<const uint8_t> pkt(buf + kEthHeader, len - kEthHeader);
      ux->fromStack(pkt);
      ux->send_(pkt);
    }
    return static_cast<ssize_t>(len);
  }

  // A neighbour advertisement from the peer side: target (16 bytes) is at
  // the peer side's MAC; sent to dst (16 bytes).
  static std::vector<uint8_t> naFrame(const uint8_t* target, const uint8_t* dst, bool solicited) {
    std::vector<uint8_t> f(kEthHeader + 40 + 32, 0);
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    std::memcpy(&f[0], bcast, 6);
    std::memcpy(&f[6], kPeerMAC, 6);
    put16(&f[12], kEthIPv6);
    uint8_t* ip = &f[kEthHeader];
    ip[0] = 0x60;
    put16(ip + 4, 32);
    ip[6] = 58;
    ip[7] = 255;
    std::memcpy(ip + 8, target, 16);
    std::memcpy(ip + 24, dst, 16);
    uint8_t* icmp = ip + 40;
    icmp[0] = 136;
    icmp[4] = solicited ? 0x60 : 0x20;  // solicited, override
    std::memcpy(icmp + 8, target, 16);
    icmp[24] = 2;  // target link-layer address
    icmp[25] = 1;
    std::memcpy(icmp + 26, kPeerMAC, 6);
    uint32_t acc = sum16(ip + 8, 32);
    acc += 32 + 58;
    put16(icmp + 2, fold(sum16(icmp, 32, acc)));
    return f;
  }

  // An ARP frame from the peer side: op 1 request, 2 reply.
  std::vector<uint8_t> arpFrame(uint16_t op, uint32_t senderIP, uint32_t targetIP, const uint8_t* targetMAC) {
    std::vector<uint8_t> f(kEthHeader + 28, 0);
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    std::memcpy(&f[0], targetMAC ? targetMAC : bcast, 6);
    std::memcpy(&f[6], kPeerMAC, 6);
    put16(&f[12], kEthARP);
    uint8_t* a = &f[kEthHeader];
    put16(a, 1);
    put16(a + 2, kEthIPv4);
    a[4] = 6;
    a[5] = 4;
    put16(a + 6, op);
    std::memcpy(a + 8, kPeerMAC, 6);
    std::memcpy(a + 14, &senderIP, 4);
    if (targetMAC) std::memcpy(a + 18, targetMAC, 6);
    std::memcpy(a + 24, &targetIP, 4);
    return f;
  }

  // Built on the caller's task: the stack does not look at the
  // destination link address, so it is left as broadcast.
  static std::vector<uint8_t> ethFrame(std::span<const uint8_t> pkt) {
    std::vector<uint8_t> f(kEthHeader + pkt.size());
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    std::memcpy(&f[0], bcast, 6);
    std::memcpy(&f[6], kPeerMAC, 6);
    put16(&f[12], !pkt.empty() && (pkt[0] >> 4) == 6 ? kEthIPv6 : kEthIPv4);
    std::memcpy(&f[kEthHeader], pkt.data(), pkt.size());
    return f;
  }

  void run(std::stop_token stop) {
    prepareStackTask();
    while (!stop.stop_requested()) {
      std::deque<std::vector<uint8_t>> batch;
      {
        std::lock_guard lk(mu);
        batch.swap(in);
      }
      for (auto& f : batch) {
        if (f.size() >= kEthHeader + 20 && be16(&f[12]) == kEthIPv4) {
          // Tell the stack the source's link address before its first
          // packet, so the answer does not wait for an ARP round.
          uint32_t src;
          std::memcpy(&src, &f[kEthHeader + 12], 4);
          if (announced.insert(src).second) {
            if (announced.size() > 4096) announced.clear();
            uint32_t host = htonl(kStackHost);
            auto arp = arpFrame(2, src, host, nullptr);
            slirp_input(slirp, arp.data(), static_cast<int>(arp.size()));
          }
        } else if (f.size() >= kEthHeader + 40 && be16(&f[12]) == kEthIPv6) {
          std::string src(reinterpret_cast<const char*>(&f[kEthHeader + 8]), 16);
          if (announced6.insert(src).second) {
            if (announced6.size() > 4096) announced6.clear();
            uint8_t host[16] = {};
            std::memcpy(host, kStackNet6, 8);
            host[15] = 2;
            auto na = naFrame(&f[kEthHeader + 8], host, false);
            slirp_input(slirp, na.data(), static_cast<int>(na.size()));
          }
        }
        slirp_input(slirp, f.data(), static_cast<int>(f.size()));
      }
      uint32_t timeout = 1000;
      pfds.clear();
      pfds.push_back({wake->Socket(), POLLIN, 0});
      slirp_pollfds_fill(slirp, &timeout, &impl::addPoll, this);
      const size_t udpBase = pfds.size();
      udpFds.clear();
      udpKeys.clear();
      ux->udpPollSet();
      for (base::PollSocket fd : udpFds) pfds.push_back({fd, POLLIN, 0});
      int64_t nowMs = nowNs() / 1000000;
      for (auto& t : timers) {
        if (t.expire >= 0) {
          int64_t left = t.expire - nowMs;
          if (left < 0) left = 0;
          if (left < timeout) timeout = static_cast<uint32_t>(left);
        }
      }
      int r = base::PollSockets(pfds.data(), pfds.size(), static_cast<int>(timeout));
      if (pfds[0].revents & POLLIN) drainWake(wake->Socket());
      // The stack's own descriptors are only those it was given indexes for.
      std::vector<pollfd> udpPolled(pfds.begin() + static_cast<std::ptrdiff_t>(udpBase), pfds.end());
      pfds.resize(udpBase);
      slirp_pollfds_poll(slirp, r < 0 ? 1 : 0, &impl::getRevents, this);
      for (size_t i = 0; r > 0 && i < udpPolled.size(); ++i) {
        if (udpPolled[i].revents & (POLLIN | POLLERR)) ux->udpReadable(udpKeys[i]);
      }
      ux->expireUDP();
      ux->expireAttempts();
      nowMs = nowNs() / 1000000;
      for (auto& t : timers) {
        if (t.expire >= 0 && t.expire <= nowMs) {
          t.expire = -1;
          slirp_handle_timer(slirp, t.id, t.opaque);
        }
      }
    }
  }

  static int addPoll(int fd, int events, void* opaque) {
    auto* self = static_cast<impl*>(opaque);
    short ev = 0;
    if (events & SLIRP_POLL_IN) ev |= POLLIN;
    if (events & SLIRP_POLL_OUT) ev |= POLLOUT;
    if (events & SLIRP_POLL_PRI) ev |= urgentPollEvent();
    // libslirp keeps a Windows SOCKET in an int.
    self->pfds.push_back({static_cast<base::PollSocket>(fd), ev, 0});
    return static_cast<int>(self->pfds.size() - 1);
  }
  static int getRevents(int idx, void* opaque) {
    auto* self = static_cast<impl*>(opaque);
    if (idx < 0 || static_cast<size_t>(idx) >= self->pfds.size()) return 0;
    short r = self->pfds[static_cast<size_t>(idx)].revents;
    int out = 0;
    if (r & POLLIN) out |= SLIRP_POLL_IN;
    if (r & POLLOUT) out |= SLIRP_POLL_OUT;
    if (r & POLLPRI) out |= SLIRP_POLL_PRI;
    if (r & POLLERR) out |= SLIRP_POLL_ERR;
    if (r & POLLHUP) out |= SLIRP_POLL_HUP;
    return out;
  }
  static ssize_t sendPacket(const void* buf, size_t len, void* opaque) {
    return static_cast<impl*>(opaque)->fromStack(static_cast<const uint8_t*>(buf), len);
  }
  static void guestError(const char*, void*) {}
  static int64_t clockNs(void*) { return nowNs(); }
  static void* timerNewOpaque(SlirpTimerId id, void* cbOpaque, void* opaque) {
    auto* self = static_cast<impl*>(opaque);
    self->timers.push_back({id, cbOpaque, -1});
    return &self->timers.back();
  }
  static void timerFree(void* t, void* opaque) {
    auto* self = static_cast<impl*>(opaque);
    self->timers.remove_if([t](const timer& x) { return &x == t; });
  }
  static void timerMod(void* t, int64_t expire, void*) { static_cast<timer*>(t)->expire = expire; }
  static void registerPollFd(int, void*) {}
  static void unregisterPollFd(int, void*) {}
  static void notify(void* opaque) { static_cast<impl*>(opaque)->wakeUp(); }
};

userspaceExit::userspaceExit(int mtu, SendFunc send, userspaceExitLimits limits)
    : mtu_(mtu <= 0 ? kDefaultMTU : mtu),
      send_(std::move(send)),
      limits_(limits),
      impl_(std::make_unique<impl>()),
      flowClock_(limits.clock ? *limits.clock : base::SystemClock()) {}

userspaceExit::~userspaceExit() { close(); }

base::Result<std::unique_ptr<userspaceExit>> newUserspaceExit(int mtu, SendFunc send, userspaceExitLimits limits) {
  std::unique_ptr<userspaceExit> ux(new userspaceExit(mtu, std::move(send), limits));
  auto& im = *ux->impl_;
  im.ux = ux.get();
  if (base::Error err = base::StartSockets()) return base::Errorf("exit stack NIC: %v", err);
  auto wake = base::PollWake::Make();
  if (!wake) return base::Errorf("exit stack NIC: %v", wake.error());
  im.wake = std::move(*wake);

  static const SlirpCb callbacks = [] {
    SlirpCb cb{};
    cb.send_packet = &userspaceExit::impl::sendPacket;
    cb.guest_error = &userspaceExit::impl::guestError;
    cb.clock_get_ns = &userspaceExit::impl::clockNs;
    cb.timer_free = &userspaceExit::impl::timerFree;
    cb.timer_mod = &userspaceExit::impl::timerMod;
    cb.register_poll_fd = &userspaceExit::impl::registerPollFd;
    cb.unregister_poll_fd = &userspaceExit::impl::unregisterPollFd;
    cb.notify = &userspaceExit::impl::notify;
    cb.timer_new_opaque = &userspaceExit::impl::timerNewOpaque;
    return cb;
  }();
  SlirpConfig cfg{};
  cfg.version = 4;
  cfg.restricted = 0;
  cfg.in_enabled = true;
  // The stack's own small network; flows to any other address leave
  // through host sockets.
  cfg.vnetwork.s_addr = htonl(kStackNet);
  cfg.vnetmask.s_addr = htonl(0xffffff00);
  cfg.vhost.s_addr = htonl(kStackHost);
  cfg.vdhcp_start.s_addr = htonl(kStackNet | 15);
  cfg.vnameserver.s_addr = htonl(kStackNet | 3);
  cfg.in6_enabled = true;
  std::memcpy(cfg.vprefix_addr6.s6_addr, kStackNet6, 8);
  cfg.vprefix_len = 64;
  cfg.vhost6 = cfg.vprefix_addr6;
  cfg.vhost6.s6_addr[15] = 2;
  cfg.vnameserver6 = cfg.vprefix_addr6;
  cfg.vnameserver6.s6_addr[15] = 3;
  cfg.if_mtu = static_cast<size_t>(ux->mtu_);
  cfg.if_mru = static_cast<size_t>(ux->mtu_);
  cfg.disable_host_loopback = true;
  cfg.enable_emu = false;
  cfg.disable_dns = true;
  cfg.disable_dhcp = true;
  im.slirp = slirp_new(&cfg, &callbacks, &im);
  if (!im.slirp) {
    return base::Errorf("exit stack NIC: %v", "slirp_new failed");
  }
  ux->echo_ = newICMPEchoer();
  im.thread = std::jthread([&im](std::stop_token s) { im.run(s); });
  return ux;
}

void userspaceExit::setEchoerForTest(std::unique_ptr<icmpEchoer> e) {
  std::lock_guard lk(echoMu_);
  echo_ = std::move(e);
}

void userspaceExit::setOwnForTest(std::function<bool(const Addr&)> f) {
  std::lock_guard lk(ownMu_);
  ownOverride_ = std::move(f);
}

bool userspaceExit::hostAddress(const Addr& in) {
  Addr a = in.Unmap();
  if (a.IsLoopback() && loopbackOpen_.load()) return false;
  if (!a.IsValid() || a.IsUnspecified() || a.IsLoopback()) return true;
  std::lock_guard lk(ownMu_);
  if (ownOverride_) return ownOverride_(a);
  auto now = std::chrono::steady_clock::now();
  if (!own_ || now - ownAt_ > std::chrono::seconds(10)) {
    own_.emplace();
    if (auto list = base::ListInterfaces()) {
      for (const auto& i : *list) {
        for (const auto& e : i.addrs) own_->insert(e.prefix.Addr().Unmap());
      }
    }
    ownAt_ = now;
  }
  return own_->count(a) > 0;
}

// A reset for a SYN to one of the host's own addresses: the stack would
// otherwise connect there, and a peer must not reach the exit's own services.
namespace {

// The reset that answers a SYN (empty for anything else).
std::vector<uint8_t> resetFor(std::span<const uint8_t> p, size_t ihl) {
  const bool v6 = !p.empty() && (p[0] >> 4) == 6;
  const size_t off = v6 ? 40 : ihl;
  if (p.size() < off + 20) return {};
  const uint8_t* t = &p[off];
  uint8_t flags = t[13];
  if (!(flags & 0x02) || (flags & 0x04)) return {};
  size_t total = std::min<size_t>(v6 ? 40 + be16(&p[4]) : be16(&p[2]), p.size());
  size_t doff = static_cast<size_t>(t[12] >> 4) * 4;
  uint32_t seq = static_cast<uint32_t>(t[4]) << 24 | static_cast<uint32_t>(t[5]) << 16 |
                 static_cast<uint32_t>(t[6]) << 8 | t[7];
  uint32_t payload = total > off + doff ? static_cast<uint32_t>(total - off - doff) : 0;
  uint32_t ack = seq + 1 + payload;
  const size_t hl = v6 ? 40 : 20;
  std::vector<uint8_t> r(hl + 20, 0);
  uint32_t pseudo = putIPHeader(r.data(), v6, 6, 20, &p[v6 ? 24 : 16], &p[v6 ? 8 : 12]);
  uint8_t* o = &r[hl];
  o[0] = t[2], o[1] = t[3], o[2] = t[0], o[3] = t[1];
  o[8] = static_cast<uint8_t>(ack >> 24), o[9] = static_cast<uint8_t>(ack >> 16);
  o[10] = static_cast<uint8_t>(ack >> 8), o[11] = static_cast<uint8_t>(ack);
  o[12] = 5 << 4;
  o[13] = 0x14;  // RST, ACK
  put16(&o[16], fold(sum16(o, 20, pseudo)));
  return r;
}

// Source, destination and ports of an IPv4 or IPv6 TCP or UDP packet;
// reversed for a packet travelling the other way. The last two bytes are
// the destination port (the remote one when not reversed).
std::string flowKey(std::span<const uint8_t> p, size_t ihl, bool reversed) {
  const bool v6 = (p[0] >> 4) == 6;
  const size_t n = v6 ? 16 : 4, sa = v6 ? 8 : 12, da = v6 ? 24 : 16;
  std::string k(2 * n + 4, '\0');
  const uint8_t* a = &p[reversed ? da : sa];
  const uint8_t* b = &p[reversed ? sa : da];
  const uint8_t* pa = &p[ihl + (reversed ? 2 : 0)];
  const uint8_t* pb = &p[ihl + (reversed ? 0 : 2)];
  std::memcpy(&k[0], a, n);
  std::memcpy(&k[n], b, n);
  std::memcpy(&k[2 * n], pa, 2);
  std::memcpy(&k[2 * n + 2], pb, 2);
  return k;
}

// The header length before the TCP/UDP ports of a packet that carries them
// (an IPv4 first fragment; IPv6 with the transport header first), else 0.
size_t transportHeader(std::span<const uint8_t> p, uint8_t proto) {
  if (p.size() >= 40 && (p[0] >> 4) == 6) {
    return p[6] == proto && p.size() >= 40 + static_cast<size_t>(proto == 6 ? 20 : 8) ? 40 : 0;
  }
  if (p.size() < 20 || (p[0] >> 4) != 4 || p[9] != proto) return 0;
  size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
  if (ihl < 20 || (p[6] & 0x1f) != 0 || p[7] != 0 || p.size() < ihl + (proto == 6 ? 20 : 8)) return 0;
  return ihl;
}

}  // namespace

void userspaceExit::refuseTCP(std::span<const uint8_t> p, size_t ihl) {
  auto r = resetFor(p, ihl);
  if (!r.empty() && send_) send_(r);
}

namespace {

sockaddr_storage sockAddr(const uint8_t* addr, size_t n, uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (n == 4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    std::memcpy(&sa->sin_addr, addr, 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    std::memcpy(&sa->sin6_addr, addr, 16);
    len = sizeof(sockaddr_in6);
  }
  return ss;
}

Addr addrOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    return base::netip::AddrFromSlice(reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr), 4);
  }
  if (ss.ss_family == AF_INET6) {
    return base::netip::AddrFromSlice(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr.s6_addr, 16).Unmap();
  }
  return {};
}

// Whether a connected socket reached the host itself: its two ends share an address.
bool landedOnHost(base::PollSocket fd) {
  sockaddr_storage local{}, remote{};
  socklen_t ll = sizeof local, rl = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) return false;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl) != 0) return false;
  Addr a = addrOf(local), b = addrOf(remote);
  return a.IsValid() && b.IsValid() && a == b;
}

// A datagram from remote:rport to peer:pport, IPv4 or IPv6 by the address size.
std::vector<uint8_t> udpPacket(const std::vector<uint8_t>& remote, uint16_t rport, const std::vector<uint8_t>& peer,
                               uint16_t pport, std::span<const uint8_t> data) {
  const bool v6 = remote.size() == 16;
  const size_t hl = v6 ? 40 : 20, ul = 8 + data.size();
  std::vector<uint8_t> r(hl + ul, 0);
  const uint32_t pseudo = putIPHeader(r.data(), v6, 17, ul, remote.data(), peer.data());
  uint8_t* u = &r[hl];
  put16(u, rport);
  put16(u + 2, pport);
  put16(u + 4, static_cast<uint16_t>(ul));
  if (!data.empty()) std::memcpy(u + 8, data.data(), data.size());
  uint16_t sum = fold(sum16(u, ul, pseudo));
  put16(u + 6, sum == 0 ? 0xffff : sum);
  return r;
}

}  // namespace

namespace {

// A peer's datagram onto its flow's non-blocking socket; a full buffer or
// an error for the flow drops it, as the network would.
void sendOn(base::PollSocket fd, std::span<const uint8_t> data) {
  (void)::send(fd, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()),
               base::kSendNoSignal);
}

}  // namespace

void userspaceExit::udpFromPeer(std::span<const uint8_t> p, size_t off) {
  const bool v6 = (p[0] >> 4) == 6;
  const size_t n = v6 ? 16 : 4;
  const uint8_t* src = &p[v6 ? 8 : 12];
  const uint8_t* dst = &p[v6 ? 24 : 16];
  const size_t total = v6 ? std::min<size_t>(40 + be16(&p[4]), p.size()) : std::min<size_t>(be16(&p[2]), p.size());
  if (total < off + 8) return;  // a length field shorter than the headers
  const size_t ulen = std::min<size_t>(be16(&p[off + 4]), total - off);
  if (ulen < 8) return;
  // subspan: an empty datagram's payload starts one past the packet's end.
  const std::span<const uint8_t> data = p.subspan(off + 8, ulen - 8);
  const auto now = flowClock_.SteadyNow();
  std::string k = flowKey(p, off, false);
  std::lock_guard lk(flowMu_);
  if (closed_.load()) return;  // close has let go of the flows, or will under this lock
  auto& udp = impl_->udp;
  if (auto it = udp.find(k); it != udp.end()) {
    it->second.last = now;
    sendOn(it->second.fd, data);
    return;
  }
  if (udp.size() >= limits_.udpFlows) {
    std::erase_if(udp, [&](auto& e) {
      const bool dns = e.second.remotePort == 53;
      if (now - e.second.last <= (dns ? limits_.dnsIdle : limits_.udpIdle)) return false;
      base::CloseSocket(e.second.fd);
      return true;
    });
    if (udp.size() >= limits_.udpFlows) {
      udpDrops_.fetch_add(1);
      return;
    }
  }
  impl::udpFlow f;
  f.peerPort = be16(&p[off]);
  f.remotePort = be16(&p[off + 2]);
  f.peer.assign(src, src + n);
  f.remote.assign(dst, dst + n);
  f.last = now;
  f.fd = base::OpenNonBlockingSocket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  if (f.fd == base::kNoSocket) return;
  socklen_t len = 0;
  sockaddr_storage sa = sockAddr(dst, n, f.remotePort, len);
  // A flow that would reach this host (through some address translation
  // or an address the host just gained) is closed at once; a test's
  // loopback server is the one host destination let through.
  const bool toLoopback = loopbackOpen_.load() && base::netip::AddrFromSlice(dst, n).Unmap().IsLoopback();
  if (::connect(f.fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || (!toLoopback && landedOnHost(f.fd))) {
    base::CloseSocket(f.fd);
    return;
  }
  sendOn(f.fd, data);
  udp.emplace(std::move(k), std::move(f));
  impl_->wakeUp();  // the stack's task polls the new socket
}

size_t userspaceExit::udpFlowCount() {
  std::lock_guard lk(flowMu_);
  return impl_->udp.size();
}

void userspaceExit::udpPollSet() {
  std::lock_guard lk(flowMu_);
  for (const auto& [k, f] : impl_->udp) {
    impl_->udpFds.push_back(f.fd);
    impl_->udpKeys.push_back(k);
  }
}

void userspaceExit::udpReadable(const std::string& key) {
  std::vector<std::vector<uint8_t>> out;
  {
    std::lock_guard lk(flowMu_);
    auto it = impl_->udp.find(key);
    if (it == impl_->udp.end()) return;
    impl::udpFlow& f = it->second;
    std::vector<uint8_t> buf(65536);
    const size_t head = f.remote.size() == 16 ? 48 : 28;
    const size_t room = static_cast<size_t>(mtu_) > head ? static_cast<size_t>(mtu_) - head : 0;
    for (int i = 0; i < 64; ++i) {
      const auto r = ::recv(f.fd, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), base::kRecvNoWait);
      if (r < 0) break;  // drained, or an ICMP error for the flow
      f.last = flowClock_.SteadyNow();
      if (static_cast<size_t>(r) > room) continue;  // larger than the tunnel carries unfragmented
      out.push_back(udpPacket(f.remote, f.remotePort, f.peer, f.peerPort, {buf.data(), static_cast<size_t>(r)}));
    }
  }
  for (const auto& pkt : out) {
    if (send_ && !closed_.load()) send_(pkt);
  }
}

void userspaceExit::expireUDP() {
  const auto now = flowClock_.SteadyNow();
  std::lock_guard lk(flowMu_);
  std::erase_if(impl_->udp, [&](auto& e) {
    const bool dns = e.second.remotePort == 53;
    if (now - e.second.last <= (dns ? limits_.dnsIdle : limits_.udpIdle)) return false;
    base::CloseSocket(e.second.fd);
    return true;
  });
}

bool userspaceExit::admitSYN(std::span<const uint8_t> p, size_t ihl) {
  uint8_t flags = p[ihl + 13];
  if ((flags & 0x12) != 0x02) return true;  // not a fresh SYN
  std::string k = flowKey(p, ihl, false);
  std::lock_guard lk(flowMu_);
  if (syns_.count(k)) return true;  // the peer's retransmission
  // Further attempts wait (the peer retransmits) until some complete.
  if (syns_.size() >= limits_.tcpAttempts) return false;
  size_t hdr = std::min<size_t>(p.size(), ihl + 20);
  syns_.emplace(std::move(k), attempt{flowClock_.SteadyNow(), std::vector<uint8_t>(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(hdr))});
  return true;
}

void userspaceExit::fromStack(std::span<const uint8_t> p) {
  if (size_t ihl = transportHeader(p, 6)) {
    uint8_t flags = p[ihl + 13];
    if ((flags & 0x12) == 0x12 || (flags & 0x04)) {  // the dial's answer: SYN-ACK or reset
      std::lock_guard lk(flowMu_);
      syns_.erase(flowKey(p, ihl, true));
    }
  }
}

void userspaceExit::expireAttempts() {
  auto now = flowClock_.SteadyNow();
  std::vector<std::vector<uint8_t>> late;
  {
    std::lock_guard lk(flowMu_);
    std::erase_if(syns_, [&](auto& e) {
      if (now - e.second.at < limits_.dialLimit) return false;
      late.push_back(std::move(e.second.syn));
      return true;
    });
  }
  for (const auto& syn : late) refuseTCP(syn, (syn[0] >> 4) == 6 ? 40 : static_cast<size_t>(syn[0] & 0x0f) * 4);
}

void userspaceExit::inject(std::span<const uint8_t> p) {
  if (p.empty() || closed_.load()) return;
  switch (p[0] >> 4) {
    case 4: {
      if (echoRequestHeader(p)) {
        ping(std::vector<uint8_t>(p.begin(), p.end()));
        return;
      }
      if (p.size() >= 20) {
        size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
        bool first = (p[6] & 0x1f) == 0 && p[7] == 0;  // carries the transport header
        uint32_t dst = static_cast<uint32_t>(p[16]) << 24 | static_cast<uint32_t>(p[17]) << 16 |
                       static_cast<uint32_t>(p[18]) << 8 | p[19];
        if ((dst & 0xffffff00) == kStackNet) return;
        if (ihl >= 20 && first && (p[9] == 6 || p[9] == 17) &&
            hostAddress(base::netip::AddrFromSlice(&p[16], 4))) {
          if (p[9] == 6) refuseTCP(p, ihl);
          return;
        }
        if (size_t u = transportHeader(p, 17)) {
          udpFromPeer(p, u);
          return;
        }
        if (size_t t = transportHeader(p, 6); t && !admitSYN(p, t)) return;
      }
      break;
    }
    case 6: {
      if (p.size() < 40) return;
      // Echo requests are answered for IPv4 only.
      if (p.size() >= 48 && p[6] == 58 && p[40] == 128) return;
      if (std::memcmp(&p[24], kStackNet6, 8) == 0) return;
      if ((p[6] == 6 || p[6] == 17) && hostAddress(base::netip::AddrFromSlice(&p[24], 16))) {
        if (p[6] == 6) refuseTCP(p, 40);
        return;
      }
      if (size_t u = transportHeader(p, 17)) {
        udpFromPeer(p, u);
        return;
      }
      if (size_t t = transportHeader(p, 6); t && !admitSYN(p, t)) return;
      break;
    }
    default:
      return;
  }
  std::lock_guard lk(impl_->mu);
  if (closed_.load()) return;
  if (impl_->in.size() >= limits_.linkQueue) {
    drops_.fetch_add(1);
    return;
  }
  impl_->in.push_back(impl_->ethFrame(p));
  impl_->wakeUp();
}

void userspaceExit::ping(std::vector<uint8_t> pkt) {
  std::lock_guard lk(echoMu_);
  if (!echo_ || closed_.load() || echoes_ >= limits_.pings) return;
  // Reap finished echo tasks (each ends within the echo limit).
  std::erase_if(echoThreads_, [](echoTask& t) { return t.done->load(); });
  ++echoes_;
  icmpEchoer* e = echo_.get();
  auto done = std::make_shared<std::atomic<bool>>(false);
  echoThreads_.push_back({std::jthread([this, e, done, pkt = std::move(pkt)] {
    EchoTarget t = icmpv4EchoTarget(pkt);
    if (t.valid && e->echo(t.dst, t.data, limits_.echoLimit) && !closed_.load()) {
      auto reply = icmpv4EchoReply(pkt);
      if (!reply.empty() && send_) send_(reply);
    }
    std::lock_guard lk2(echoMu_);
    --echoes_;
    done->store(true);
    echoCv_.notify_all();
  }), done});
}

void userspaceExit::close() {
  if (closed_.exchange(true)) return;
  if (impl_->thread.joinable()) {
    impl_->thread.request_stop();
    impl_->wakeUp();
    impl_->thread.join();
  }
  std::vector<echoTask> threads;
  {
    std::unique_lock lk(echoMu_);
    echoCv_.wait(lk, [&] { return echoes_ == 0; });
    threads.swap(echoThreads_);
  }
  threads.clear();  // joins
  if (impl_->slirp) {
    slirp_cleanup(impl_->slirp);
    impl_->slirp = nullptr;
  }
  {
    std::lock_guard lk(flowMu_);
    for (auto& [k, f] : impl_->udp) base::CloseSocket(f.fd);
    impl_->udp.clear();
  }
  std::lock_guard lk(echoMu_);
  if (echo_) echo_->close();
}

}  // namespace rodiravo::device::exit
