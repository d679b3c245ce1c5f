// The Linux listener: a packet socket for LLDP frames on every interface
// (joined to the nearest-bridge group) and UDP receivers on port 5678 for
// MNDP (IPv4 broadcast, IPv6 all-nodes), each marking its protocol started
// once its socket is open. Sockets are polled with a short timeout so the
// tasks end soon after the monitor's context does.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <ifaddrs.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <set>

#include "internal/base/log.hpp"
#include "internal/diaglog/diaglog.hpp"
#include "internal/linkdiscovery/decode.hpp"

namespace rodiravo::linkdiscovery {

namespace {

// Bounds how long an idle task takes to notice cancellation, which the monitor's destructor waits
// for.
constexpr int kPollMillis = 200;
// New interfaces join the LLDP group at this spacing.
constexpr auto kRejoinEvery = std::chrono::seconds(30);

// Wall time, to match the clock that DefaultSnapshot passes in for ageing entries.
TimePoint wallNow() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

// Owns one descriptor; -1 means none, so a failed open needs no special case. Do not copy a guard:
// both copies would close the same descriptor.
struct fdGuard {
  int fd = -1;
  ~fdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

std::string ifName(int index) {
  char buf[IF_NAMESIZE] = {};
  // An unknown index, or an interface that has gone since the packet arrived, gives an empty name.
  if (index <= 0 || !::if_indextoname(static_cast<unsigned>(index), buf)) return "";
  return buf;
}

// Joins the LLDP group on interfaces not joined yet (membership ends with
// the socket).
void joinLLDPGroup(int fd, std::set<unsigned>& joined) {
  struct if_nameindex* list = ::if_nameindex();
  if (!list) return;
  // The list ends with an entry whose index is 0.
  for (auto* p = list; p->if_index != 0; ++p) {
    if (joined.count(p->if_index)) continue;
    packet_mreq mr{};
    mr.mr_ifindex = static_cast<int>(p->if_index);
    mr.mr_type = PACKET_MR_MULTICAST;
    mr.mr_alen = 6;
    std::memcpy(mr.mr_address, kLLDPMulticast, 6);
    // Only a successful join is remembered, so a failed one is tried again on the next pass. An
    // interface created again under a new index counts as new.
    if (::setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) == 0) joined.insert(p->if_index);
  }
  ::if_freenameindex(list);
}

void runLLDP(const base::Context& ctx, Monitor& m) {
  // The protocol must be in network byte order. SOCK_RAW keeps the 14-byte Ethernet header that
  // DecodeLLDPFrame reads; SOCK_DGRAM would strip it. Opening a packet socket needs the
  // CAP_NET_RAW capability, and without it the function returns before marking LLDP started, so
  // the snapshot never reports LLDP ready.
  fdGuard s{::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kLLDPEtherType))};
  if (s.fd < 0) {
    diaglog::Printf("[LLDP] listener unavailable: %s", std::strerror(errno));
    return;
  }
  std::set<unsigned> joined;
  joinLLDPGroup(s.fd, joined);
  // Steady time, so setting the system clock neither delays nor hurries the next join.
  auto lastJoin = std::chrono::steady_clock::now();
  m.MarkLLDPStarted(wallNow());
  // The extra byte reveals oversized frames: a 10000-byte frame is cut to 9217, which is still
  // over kMaxFrame, so the decoder refuses it instead of parsing a cut frame.
  std::vector<uint8_t> buf(kMaxFrame + 1);
  while (!ctx.IsDone()) {
    if (std::chrono::steady_clock::now() - lastJoin >= kRejoinEvery) {
      joinLLDPGroup(s.fd, joined);
      lastJoin = std::chrono::steady_clock::now();
    }
    pollfd p{s.fd, POLLIN, 0};
    // A timeout (0) and an error (-1) both go back to the context check.
    if (::poll(&p, 1, kPollMillis) <= 0) continue;
    sockaddr_ll from{};
    socklen_t fl = sizeof from;
    // MSG_DONTWAIT keeps the task from blocking here, past cancellation, if the frame poll
    // reported is no longer there.
    const ssize_t n = ::recvfrom(s.fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
    // A packet socket also sees frames this host sends; without this test the host could list
    // itself as a neighbour.
    if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
    // The packet socket hands over the Ethernet header too.
    auto rec = DecodeLLDPFrame(base::ByteView(buf.data(), static_cast<size_t>(n)));
    if (!rec) {
      diaglog::Printf("[LLDP] frame dropped: %v", rec.error());
      continue;
    }
    // The decoder leaves these two fields empty. Both must be set before recording: the interface
    // is part of the map key and the time decides expiry.
    rec->LocalInterface = ifName(from.sll_ifindex);
    rec->LastUpdate = wallNow();
    m.RecordLLDP(std::move(*rec));
  }
}

// The interface index, source and destination address of one datagram.
struct received {
  // -1 stands for nothing usable. Addresses stay empty when the kernel supplied none, and
  // linkPrefixes then refuses the datagram.
  ssize_t n = -1;
  int ifindex = 0;
  base::Bytes source;
  base::Bytes destination;
};

// Uses recvmsg because the arrival interface and the destination address come only as control
// messages, which openMNDP switches on. Mapped IPv4 addresses are reduced to 4 bytes so that they
// compare with IPv4 prefixes.
received recvWithInfo(int fd, std::vector<uint8_t>& buf, bool v6) {
  received out;
  sockaddr_storage from{};
  iovec iov{buf.data(), buf.size()};
  // CMSG_FIRSTHDR reads headers in place, so the buffer needs the alignment of cmsghdr.
  alignas(cmsghdr) char control[256];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  out.n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (out.n <= 0) return out;
  // The datagram was larger than the buffer; reporting -1 makes the caller skip it rather than
  // decode a cut one.
  if ((msg.msg_flags & MSG_TRUNC) != 0) {
    out.n = -1;
    return out;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (!v6 && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      // Copied out because control data need not be aligned for the structure.
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      out.ifindex = pi.ipi_ifindex;
      // ipi_addr is the destination from the packet's header, so a broadcast address stays
      // visible; ipi_spec_dst would give the local address.
      const auto* d = reinterpret_cast<const uint8_t*>(&pi.ipi_addr);
      out.destination.assign(d, d + 4);
    } else if (v6 && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      out.ifindex = static_cast<int>(pi.ipi6_ifindex);
      const auto* d = reinterpret_cast<const uint8_t*>(&pi.ipi6_addr);
      // A mapped address is ten zero bytes, two 0xff bytes and then the IPv4 address in bytes 12
      // to 15.
      if (IN6_IS_ADDR_V4MAPPED(&pi.ipi6_addr)) {
        out.destination.assign(d + 12, d + 16);
      } else {
        out.destination.assign(d, d + 16);
      }
    }
  }
  if (from.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&from);
    const auto* b = reinterpret_cast<const uint8_t*>(&a->sin_addr);
    out.source.assign(b, b + 4);
  } else if (from.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&from);
    const auto* b = reinterpret_cast<const uint8_t*>(&a->sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      out.source.assign(b + 12, b + 16);
    } else {
      out.source.assign(b, b + 16);
    }
  }
  return out;
}

// Returns a bound descriptor that the caller must close, or -1. The packet-info options matter
// beyond logging: without them recvWithInfo finds no interface or destination, and the datagram is
// refused as off-link.
int openMNDP(bool v6) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  // IPV6_V6ONLY keeps this socket off IPv4, so both sockets can bind the same port on all
  // addresses.
  if (v6) {
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(kMNDPPort);
    a.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    (void)::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kMNDPPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The prefixes of each interface's addresses, read again at most once a
// second when a source matches none (so a flood costs one read a second).
class linkPrefixes {
 public:
  // A hit is answered from the stored prefixes. A miss reads them again and checks once more,
  // which picks up an address configured since the last read, but only if that read is at least a
  // second old.
  bool onLink(int ifindex, const base::Bytes& source, const base::Bytes& destination) {
    const auto now = std::chrono::steady_clock::now();
    if (!read_) {
      reload();
      readAt_ = now;
      read_ = true;
    }
    if (check(ifindex, source, destination)) return true;
    if (now - readAt_ < std::chrono::seconds(1)) return false;
    reload();
    readAt_ = now;
    return check(ifindex, source, destination);
  }

 private:
  struct prefix {
    int ifindex;
    base::Bytes addr, mask;
  };

  bool check(int ifindex, const base::Bytes& source, const base::Bytes& destination) const {
    return wanted(ifindex, source, destination) && (linkLocal(source) || matches(ifindex, source));
  }
  // Only announcements sent to everyone on the link: broadcast (limited
  // or directed) or multicast; a unicast one may come from anywhere.
  bool wanted(int ifindex, const base::Bytes& source, const base::Bytes& destination) const {
    if (source.size() != destination.size() || (source.size() != 4 && source.size() != 16)) return false;
    // IPv6 has no broadcast; multicast addresses start with 0xff.
    if (destination.size() == 16) return destination[0] == 0xff;
    if ((destination[0] & 0xf0) == 0xe0) return true;
    if (destination == base::Bytes{255, 255, 255, 255}) return true;
    for (const auto& p : prefixes_) {
      // A /31 or /32 has no broadcast address.
      if (p.ifindex != ifindex || p.addr.size() != 4 || p.mask[3] >= 0xfe) continue;
      bool directed = true;
      for (size_t i = 0; i < 4 && directed; i++) {
        directed = (destination[i] & p.mask[i]) == (p.addr[i] & p.mask[i]) &&
                   (destination[i] | p.mask[i]) == 0xff;
      }
      if (directed) return true;
    }
    return false;
  }
  static bool linkLocal(const base::Bytes& a) {
    if (a.size() == 4) return a[0] == 169 && a[1] == 254;
    return a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
  }
  // The prefix must belong to the arrival interface; a match on another interface does not count.
  bool matches(int ifindex, const base::Bytes& a) const {
    for (const auto& p : prefixes_) {
      if (p.ifindex != ifindex || p.addr.size() != a.size()) continue;
      bool same = true;
      for (size_t i = 0; i < a.size() && same; i++) same = (a[i] & p.mask[i]) == (p.addr[i] & p.mask[i]);
      if (same) return true;
    }
    return false;
  }
  void reload() {
    // Cleared first, so if the read fails the list stays empty and only link-local senders pass
    // until a later read succeeds.
    prefixes_.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      // getifaddrs can list interfaces without an address or netmask. Entries of other families,
      // such as link-layer ones, match neither branch below.
      if (!i->ifa_addr || !i->ifa_netmask) continue;
      const int index = static_cast<int>(::if_nametoindex(i->ifa_name));
      if (i->ifa_addr->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
        const auto* n = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr);
        prefixes_.push_back(prefix{index, base::Bytes(a, a + 4), base::Bytes(n, n + 4)});
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
        const auto* n =
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask)->sin6_addr);
        prefixes_.push_back(prefix{index, base::Bytes(a, a + 16), base::Bytes(n, n + 16)});
      }
    }
    ::freeifaddrs(list);
  }

  std::vector<prefix> prefixes_;
  std::chrono::steady_clock::time_point readAt_;
  bool read_ = false;
};

// For log lines only: a missing or odd-sized address becomes a question mark. The text is copied
// into the returned string before buf goes away.
std::string addrText(const base::Bytes& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.size() == 4) return ::inet_ntop(AF_INET, a.data(), buf, sizeof buf) ? buf : "?";
  if (a.size() == 16) return ::inet_ntop(AF_INET6, a.data(), buf, sizeof buf) ? buf : "?";
  return "?";
}

void runMNDP(const base::Context& ctx, Monitor& m) {
  fdGuard v4{openMNDP(false)};
  fdGuard v6{openMNDP(true)};
  // One socket is enough to go on, for example on a host without IPv6. With neither, MNDP is never
  // marked started.
  if (v4.fd < 0 && v6.fd < 0) {
    diaglog::Printf("[MNDP] listener unavailable: %s", std::strerror(errno));
    return;
  }
  m.MarkMNDPStarted(wallNow());
  // One spare byte, so a datagram just over kMaxMNDP reaches the decoder's size check; longer ones
  // are dropped as truncated in recvWithInfo.
  std::vector<uint8_t> buf(kMaxMNDP + 1);
  linkPrefixes link;
  uint64_t offLink = 0;
  while (!ctx.IsDone()) {
    // poll ignores a negative descriptor, so a socket that failed to open can keep its slot. Slot
    // 0 is IPv4 and slot 1 IPv6, which the i == 1 below depends on.
    std::array<pollfd, 2> p{pollfd{v4.fd, POLLIN, 0}, pollfd{v6.fd, POLLIN, 0}};
    if (::poll(p.data(), p.size(), kPollMillis) <= 0) continue;
    for (size_t i = 0; i < p.size(); ++i) {
      if (p[i].fd < 0 || (p[i].revents & POLLIN) == 0) continue;
      received got = recvWithInfo(p[i].fd, buf, i == 1);
      if (got.n <= 0) continue;
      // The port is bound on every address: what did not come from the
      // link to everyone on it is no neighbour.
      if (!link.onLink(got.ifindex, got.source, got.destination)) {
        offLink++;
        // True only for powers of two, so the log gets drops 1, 2, 4, 8 and so on: 1000 drops
        // write 10 lines.
        if ((offLink & (offLink - 1)) == 0) {
          diaglog::Printf("[MNDP] announcement dropped: from %s to %s on %s, not from the link (%d so far)",
                          addrText(got.source), addrText(got.destination), ifName(got.ifindex), offLink);
        }
        continue;
      }
      // Decoded only after the link check, so off-link datagrams cost no parsing.
      auto rec = DecodeMNDP(base::ByteView(buf.data(), static_cast<size_t>(got.n)));
      if (!rec) {
        diaglog::Printf("[MNDP] announcement dropped: %v", rec.error());
        continue;
      }
      rec->LocalInterface = ifName(got.ifindex);
      // Moved last, once the link check and the log line no longer need the address.
      rec->SourceAddress = std::move(got.source);
      rec->LastUpdate = wallNow();
      m.RecordMNDP(std::move(*rec));
    }
  }
}

}  // namespace

void platformListener(const base::Context& ctx, Monitor& m) {
  // The task holds m by reference, which works because the monitor's destructor waits for its
  // tasks. MNDP gets a task of its own while LLDP runs on the calling one, so if either cannot
  // open a socket and returns, the other carries on.
  m.Go([ctx, &m] { runMNDP(ctx, m); });
  runLLDP(ctx, m);
}

}  // namespace rodiravo::linkdiscovery
