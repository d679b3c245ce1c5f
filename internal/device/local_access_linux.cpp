/*
 * Asks the kernel over rtnetlink for the network interfaces and maps each name to its link kind,
 * such as "bridge"; an interface that reports no kind maps to an empty string.
 */
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "internal/device/local_access.hpp"

namespace rodiravo::device {

std::map<std::string, std::string> linkKinds() {
  std::map<std::string, std::string> out;
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return out;
  // Closes the socket on whichever return below is taken.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } cl{fd};
  struct {
    nlmsghdr h;
    ifinfomsg i;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_GETLINK;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.i.ifi_family = AF_UNSPEC;
  if (::send(fd, &req, sizeof req, 0) < 0) return out;
  std::vector<char> buf(64 * 1024);
  // A dump can span several datagrams, so reading goes on until NLMSG_DONE; the cap bounds the
  // loop if that never comes.
  for (int rounds = 0; rounds < 4096; ++rounds) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // A failed or empty read keeps the links gathered so far.
    if (n <= 0) return out;
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return out;
      if (h->nlmsg_type != RTM_NEWLINK) continue;
      std::string name, kind;
      int alen = static_cast<int>(IFLA_PAYLOAD(h));
      for (auto* a = IFLA_RTA(reinterpret_cast<ifinfomsg*>(NLMSG_DATA(h))); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
        if (a->rta_type == IFLA_IFNAME) {
          // The payload counts the closing NUL: "eth0" has 5 bytes and strnlen keeps 4, without
          // reading past a payload that lacks one.
          name.assign(static_cast<const char*>(RTA_DATA(a)), strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
        } else if (a->rta_type == IFLA_LINKINFO) {
          // Link info nests its own attributes, so this walk counts down a separate length and
          // leaves alen intact.
          int ilen = static_cast<int>(RTA_PAYLOAD(a));
          for (auto* b = static_cast<rtattr*>(RTA_DATA(a)); RTA_OK(b, ilen); b = RTA_NEXT(b, ilen)) {
            if (b->rta_type == IFLA_INFO_KIND) {
              kind.assign(static_cast<const char*>(RTA_DATA(b)), strnlen(static_cast<const char*>(RTA_DATA(b)), RTA_PAYLOAD(b)));
            }
          }
        }
      }
      if (!name.empty()) out[name] = kind;
    }
  }
  return out;
}

}  // namespace rodiravo::device
