// The kernel's neighbour table, dumped over rtnetlink.
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/files.hpp"
#include "internal/nusp/platforms/common/lan_hosts.hpp"

namespace rodiravo::nusp::platforms {

namespace {

struct fdCloser {
  // Owns the descriptor, so every return in readRouteNeighbors closes the socket; a negative value
  // from a failed open is left alone.
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr uint16_t kUnusable = NUD_INCOMPLETE | NUD_FAILED | NUD_NOARP;
// A stale entry is in neither mask: it is still reported, but with Active false.
constexpr uint16_t kActive = NUD_REACHABLE | NUD_PROBE | NUD_DELAY | NUD_PERMANENT;

// One RTM_NEWNEIGH message; false when it lists no usable neighbour.
bool decodeNeighbor(const nlmsghdr* h, std::map<int, std::string>& names, linuxNeighborObservation& out) {
  // The length is checked before the fixed part is read, as a shorter message would not hold a
  // whole ndmsg.
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return false;
  const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(h));
  if (nd->ndm_family != AF_INET && nd->ndm_family != AF_INET6) return false;
  if (nd->ndm_state & kUnusable) return false;
  // Bytes left for attributes after the fixed part. RTA_OK tests this count and RTA_NEXT lowers
  // it, which is what ends the loop.
  int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
  base::netip::Addr ip;
  hardwareAddr mac;
  for (const auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(nd) + NLMSG_ALIGN(sizeof(ndmsg)));
       RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    const auto* data = static_cast<const uint8_t*>(RTA_DATA(a));
    const size_t len = RTA_PAYLOAD(a);
    if (a->rta_type == NDA_DST && (len == 4 || len == 16)) ip = base::netip::AddrFromSlice(data, len);
    // Lengths other than 6 also pass, so a caller that needs an Ethernet MAC has to check the size
    // itself.
    if (a->rta_type == NDA_LLADDR && len > 0 && len <= 32) mac.assign(data, data + len);
  }
  if (!ip.IsValid() || mac.empty()) return false;
  // The cache lasts for one dump and spares a lookup for each neighbour on the same link. A failed
  // lookup is cached too, as an empty name.
  auto [it, added] = names.try_emplace(nd->ndm_ifindex);
  if (added) {
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(static_cast<unsigned>(nd->ndm_ifindex), name)) it->second = name;
  }
  out.IP = ip;
  out.MAC = std::move(mac);
  out.InterfaceName = it->second;
  out.State = nd->ndm_state;
  out.Active = (nd->ndm_state & kActive) != 0;
  return true;
}

}  // namespace

// Sends one dump request and collects replies until the kernel's end marker. Any error on the way
// drops the entries gathered so far, so a caller gets the full dump or an error, never a partial
// list.
base::Result<std::vector<linuxNeighborObservation>> readRouteNeighbors() {
  fdCloser s{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
  if (s.fd < 0) return base::Unexpected(base::SyscallError("rtnetlink socket", errno));
  // The kernel answers a dump at once; the limit only guards a wedged socket.
  timeval tv{5, 0};
  (void)::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr h;
    ndmsg nd;
  } req{};
  // Header and ndmsg lie back to back, so the length covers both: 16 + 12 = 28 bytes.
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
  req.h.nlmsg_type = RTM_GETNEIGH;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  // AF_UNSPEC asks for all families in one dump; decodeNeighbor then keeps just IPv4 and IPv6.
  req.nd.ndm_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::Unexpected(base::SyscallError("rtnetlink send", errno));
  }
  std::vector<linuxNeighborObservation> out;
  std::map<int, std::string> names;
  // Aligned because the bytes are read in place through nlmsghdr pointers.
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    // An expired receive timeout also lands here, as EAGAIN, and ends the dump with an error; only
    // an interrupted call is repeated.
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(base::SyscallError("rtnetlink receive", errno));
    }
    if (n == 0) return base::Unexpected(base::Error::New("rtnetlink receive: connection closed"));
    int left = static_cast<int>(n);
    // One receive can carry several messages and a dump can span several receives, so running out
    // of messages here just leads to the next recv.
    for (const auto* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != req.h.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return out;
      if (h->nlmsg_type == NLMSG_ERROR) {
        // The kernel sends a negative errno, so -1 becomes 1 (EPERM). EPROTO stands in when the
        // message is too short to carry a code.
        int code = EPROTO;
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
          code = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        }
        return base::Unexpected(base::SyscallError("rtnetlink neighbour dump", code));
      }
      linuxNeighborObservation o;
      if (h->nlmsg_type == RTM_NEWNEIGH && decodeNeighbor(h, names, o)) out.push_back(std::move(o));
    }
  }
}

}  // namespace rodiravo::nusp::platforms
