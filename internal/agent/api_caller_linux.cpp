#include "internal/agent/api_caller.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <atomic>
#include <thread>
#include <optional>
#include <set>
#include <vector>

#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::agent {

namespace {

// Sends one request on a diagnostics socket of its own (one socket per
// query: a socket answers for the network namespace it was made in, and no
// late answer to an earlier query can be mistaken for this one) and hands
// every message of the answer to each, until each returns true.
template <class Req, class Each>
base::Error diagExchange(const Req& req, uint32_t seq, Each each) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return base::SyscallError("socket", errno);
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } c{fd};
  struct timeval tv {1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0) {
    return base::SyscallError("sendto", errno);
  }
  // The kernel's dump messages are at most 32 KiB; a cut one is an error.
  std::vector<char> buf(32768);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_TRUNC);
    if (n < 0) return base::SyscallError("recv", errno);
    if (static_cast<size_t>(n) > buf.size()) return base::SyscallError("recv", EMSGSIZE);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, static_cast<size_t>(n)); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_seq != seq) continue;
      if (each(h)) return {};
    }
  }
}

uint32_t nextSeq() {
  static std::atomic<uint32_t> seq{0};
  return ++seq;
}

// A TCP query of one family for the sockets in states, with a fresh sequence number.
struct diagRequest {
  nlmsghdr nlh;
  inet_diag_req_v2 r;
};
diagRequest newDiagRequest(int family, uint16_t flags, uint32_t states) {
  diagRequest req{};
  req.nlh.nlmsg_len = sizeof req;
  req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.nlh.nlmsg_flags = flags;
  req.nlh.nlmsg_seq = nextSeq();
  req.r.sdiag_family = static_cast<uint8_t>(family);
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = states;
  return req;
}

// The socket at the other end of exactly this connection, as an IPv4
// socket or as an IPv6 one with IPv4-mapped addresses; none when the kernel
// knows no such socket. unavailable: the kernel's socket diagnostics
// cannot be asked at all.
base::Result<std::optional<peerSocket>> sockDiagPeer(const tcpFourTuple& c, bool& unavailable) {
  for (int family : {AF_INET, AF_INET6}) {
    diagRequest req = newDiagRequest(family, NLM_F_REQUEST, ~0u);
    const uint32_t seq = req.nlh.nlmsg_seq;
    // The other end's source is our remote end.
    req.r.id.idiag_sport = htons(c.RemotePort);
    req.r.id.idiag_dport = htons(c.LocalPort);
    auto put = [family](uint32_t* w, uint32_t a) {
      if (family == AF_INET) {
        w[0] = htonl(a);
      } else {
        w[2] = htonl(0xffff);
        w[3] = htonl(a);
      }
    };
    put(req.r.id.idiag_src, c.RemoteAddr);
    put(req.r.id.idiag_dst, c.LocalAddr);
    req.r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    std::optional<peerSocket> found;
    base::Error failed;
    base::Error err = diagExchange(req, seq, [&](nlmsghdr* h) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        if (e->error != -ENOENT) failed = base::SyscallError("sock_diag", e->error < 0 ? -e->error : EIO);
        return true;
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        uint32_t src[4] = {}, dst[4] = {};
        put(src, c.RemoteAddr);
        put(dst, c.LocalAddr);
        if (ntohs(m->id.idiag_sport) == c.RemotePort && ntohs(m->id.idiag_dport) == c.LocalPort &&
            std::memcmp(m->id.idiag_src, src, sizeof src) == 0 && std::memcmp(m->id.idiag_dst, dst, sizeof dst) == 0) {
          found = peerSocket{m->idiag_uid, m->idiag_inode, m->idiag_state};
        }
      }
      return true;
    });
    if (!err) err = failed;
    if (err) {
      unavailable = true;
      return base::Unexpected(err);
    }
    if (found) return found;
  }
  return std::optional<peerSocket>();
}

// Every listening socket of one family that a connection to 127.0.0.1
// would reach, with its port (IPv6 wildcard listeners that also take IPv4
// count).
base::Error sockDiagAllListeners(int family, std::vector<std::pair<int, listenerOwner>>& out) {
  const diagRequest req = newDiagRequest(family, NLM_F_REQUEST | NLM_F_DUMP, 1u << TCP_LISTEN);
  const uint32_t seq = req.nlh.nlmsg_seq;
  base::Error failed;
  base::Error err = diagExchange(req, seq, [&](nlmsghdr* h) {
    if (h->nlmsg_type == NLMSG_DONE) return true;
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      failed = base::SyscallError("sock_diag", e->error < 0 ? -e->error : EIO);
      return true;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return false;
    auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    bool reaches = false;
    if (family == AF_INET) {
      const uint32_t a = ntohl(m->id.idiag_src[0]);
      reaches = a == INADDR_ANY || a == INADDR_LOOPBACK;
    } else {
      const uint32_t* w = m->id.idiag_src;
      const bool any = w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0;
      const bool mapped = w[0] == 0 && w[1] == 0 && ntohl(w[2]) == 0xffff &&
                          (w[3] == 0 || ntohl(w[3]) == INADDR_LOOPBACK);
      bool v6only = false;
      int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
      for (auto* a = reinterpret_cast<rtattr*>(m + 1); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1) v6only = *static_cast<uint8_t*>(RTA_DATA(a)) != 0;
      }
      reaches = mapped || (any && !v6only);
    }
    if (reaches) out.push_back({ntohs(m->id.idiag_sport), listenerOwner{m->idiag_uid, m->idiag_inode}});
    return false;
  });
  return err ? err : failed;
}

// The listening sockets a connection to 127.0.0.1:port would reach, of one family.
base::Error sockDiagListeners(int family, uint16_t port, std::vector<listenerOwner>& out) {
  std::vector<std::pair<int, listenerOwner>> all;
  base::Error err = sockDiagAllListeners(family, all);
  for (const auto& [p, l] : all) {
    if (p == port) out.push_back(l);
  }
  return err;
}

// "0100007F:235A" as the kernel prints a be32 address and a port.
bool parseHexEndpoint(std::string_view s, uint32_t& addr, uint16_t& port) {
  size_t colon = s.find(':');
  if (colon != 8 || s.size() != 13) return false;
  auto hex = [](std::string_view h, uint64_t& out) {
    out = 0;
    for (char ch : h) {
      int d = (ch >= '0' && ch <= '9') ? ch - '0' : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10 : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10 : -1;
      if (d < 0) return false;
      out = out * 16 + static_cast<uint64_t>(d);
    }
    return true;
  };
  uint64_t a = 0, p = 0;
  if (!hex(s.substr(0, 8), a) || !hex(s.substr(9), p)) return false;
  addr = ntohl(static_cast<uint32_t>(a));
  port = static_cast<uint16_t>(p);
  return true;
}

}  // namespace

namespace {

// The rows of a /proc/net/tcp or tcp6 text: local and remote end as the
// kernel prints them, state, uid and inode. Malformed rows are skipped.
struct procRow {
  std::string_view local, remote, state;
  uint32_t uid = 0;
  bool attached = false;  // a non-zero inode: a process holds the socket
};

bool decimal(std::string_view f, uint64_t limit, uint64_t& v) {
  if (f.empty() || f.size() > 20) return false;
  v = 0;
  for (char ch : f) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<uint64_t>(ch - '0');
    if (v > limit) return false;
  }
  return true;
}

template <class Each>
void procRows(std::string_view text, Each each) {
  bool header = true;
  for (const std::string& line : base::Split(text, "\n")) {
    if (header) {
      header = false;
      continue;
    }
    auto f = base::Fields(line);
    if (f.size() < 10) continue;
    uint64_t uid = 0, inode = 0;
    if (!decimal(f[7], 0xffffffffu, uid) || !decimal(f[9], UINT64_MAX / 10, inode)) continue;
    procRow r{f[1], f[2], f[3], static_cast<uint32_t>(uid), inode != 0};
    each(r);
  }
}

}  // namespace

std::optional<peerSocket> procNetPeer(std::string_view tcp, std::string_view tcp6, const tcpFourTuple& c) {
  std::optional<peerSocket> out;
  auto hexByte = [](std::string_view h) {
    int v = 0;
    for (char ch : h) {
      int d = (ch >= '0' && ch <= '9') ? ch - '0' : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10 : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  auto each = [&](const procRow& r, bool mapped) {
    uint32_t la = 0, ra = 0;
    uint16_t lp = 0, rp = 0;
    std::string_view l = r.local, rm = r.remote;
    if (mapped) {
      // "0000000000000000FFFF0000" and the IPv4 address as tcp prints it.
      constexpr std::string_view kMapped = "0000000000000000FFFF0000";
      if (l.size() != 37 || rm.size() != 37 || !base::HasPrefix(l, kMapped) || !base::HasPrefix(rm, kMapped)) return;
      l.remove_prefix(kMapped.size());
      rm.remove_prefix(kMapped.size());
    }
    if (out || !parseHexEndpoint(l, la, lp) || !parseHexEndpoint(rm, ra, rp)) return;
    if (la != c.RemoteAddr || lp != c.RemotePort || ra != c.LocalAddr || rp != c.LocalPort) return;
    const int state = hexByte(r.state);
    out = peerSocket{r.uid, r.attached ? 1u : 0u, static_cast<uint8_t>(state < 0 ? 0 : state)};
  };
  procRows(tcp, [&](const procRow& r) { each(r, false); });
  procRows(tcp6, [&](const procRow& r) { each(r, true); });
  return out;
}

base::Result<uint32_t> procNetTCPOwner(std::string_view text, const tcpFourTuple& c) {
  return attachedOwner(procNetPeer(text, "", c));
}

base::Result<uint32_t> attachedOwner(const std::optional<peerSocket>& p) {
  if (!p) return base::Unexpected(base::Error::New("caller's socket not found"));
  // Closed by its owner or in time-wait: uid 0 and inode 0, no owner at all.
  if (p->Inode == 0 || p->State == TCP_TIME_WAIT) {
    return base::Unexpected(base::Error::New("caller's socket is held by no process"));
  }
  return p->UID;
}

std::vector<listenerOwner> procNetListeners(std::string_view tcp, std::string_view tcp6, uint16_t port) {
  std::vector<listenerOwner> out;
  procRows(tcp, [&](const procRow& r) {
    uint32_t a = 0;
    uint16_t p = 0;
    if (r.state != "0A" || !parseHexEndpoint(r.local, a, p) || p != port) return;
    if (a == INADDR_ANY || a == INADDR_LOOPBACK) out.push_back({r.uid, r.attached ? 1u : 0u});
  });
  // IPv6: the wildcard (whether it takes IPv4 is not shown here, so it
  // counts) and the mapped loopback and wildcard.
  procRows(tcp6, [&](const procRow& r) {
    std::string_view l = r.local;
    if (r.state != "0A" || l.size() != 37 || l[32] != ':') return;
    uint32_t a = 0;
    uint16_t p = 0;
    if (!parseHexEndpoint("00000000" + std::string(l.substr(32)), a, p) || p != port) return;
    const std::string_view addr = l.substr(0, 32);
    if (addr == "00000000000000000000000000000000" || addr == "0000000000000000FFFF000000000000" ||
        addr == "0000000000000000FFFF00000100007F") {
      out.push_back({r.uid, r.attached ? 1u : 0u});
    }
  });
  return out;
}

base::Result<std::optional<peerSocket>> findPeerSocket(const tcpFourTuple& conn) {
  bool unavailable = false;
  auto p = sockDiagPeer(conn, unavailable);
  if (p || !unavailable) return p;
  auto tcp = base::ReadFile("/proc/net/tcp", {.max_size = 64 << 20});
  if (!tcp) return base::Unexpected(tcp.error());
  auto tcp6 = base::ReadFile("/proc/net/tcp6", {.max_size = 64 << 20});
  return procNetPeer(*tcp, tcp6 ? *tcp6 : std::string(), conn);
}

base::Result<uint32_t> socketOwnerUID(const tcpFourTuple& conn) {
  auto p = findPeerSocket(conn);
  if (!p) return base::Unexpected(p.error());
  return attachedOwner(*p);
}

base::Result<uint32_t> daemonEndOwner(const tcpFourTuple& conn, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto p = findPeerSocket(conn);
    if (!p) return base::Unexpected(p.error());
    if (!*p) return base::Unexpected(base::Error::New("the server's end of the connection is not in the socket tables"));
    const peerSocket& s = **p;
    if (s.Inode != 0 && s.State != TCP_TIME_WAIT) return s.UID;
    // Still in its listener's queue: no process has taken it yet, and
    // what the kernel reports for it is not an owner.
    const bool queued = s.Inode == 0 && (s.State == TCP_ESTABLISHED || s.State == TCP_SYN_RECV);
    // Kernels that keep the listener's owner on a queued socket name it;
    // others report uid 0 there, which proves nothing.
    if (queued && s.UID != 0 && s.UID != ::geteuid()) return s.UID;
    if (!queued) return base::Unexpected(base::Error::New("the server's end of the connection is held by no process"));
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Unexpected(base::Error::New("the server did not take the connection in time"));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

base::Result<std::vector<listenerOwner>> loopbackListeners(uint16_t port) {
  std::vector<listenerOwner> out;
  base::Error err = sockDiagListeners(AF_INET, port, out);
  if (!err) err = sockDiagListeners(AF_INET6, port, out);
  if (!err) return out;
  auto tcp = base::ReadFile("/proc/net/tcp", {.max_size = 64 << 20});
  if (!tcp) return base::Unexpected(base::Wrap(err, "sock_diag"));
  auto tcp6 = base::ReadFile("/proc/net/tcp6", {.max_size = 64 << 20});
  return procNetListeners(*tcp, tcp6 ? *tcp6 : std::string(), port);
}

bool uidPrivileged(uint32_t uid) { return uid == 0 || uid == ::geteuid(); }

std::vector<int> ownLoopbackPorts(int first, int last) {
  std::vector<int> out;
  std::set<int> seen;
  for (int family : {AF_INET, AF_INET6}) {
    std::vector<std::pair<int, listenerOwner>> all;
    if (sockDiagAllListeners(family, all)) return {};
    for (const auto& [port, l] : all) {
      if (port < first || port > last || l.Inode == 0 || (l.UID != 0 && l.UID != ::geteuid())) continue;
      seen.insert(port);
    }
  }
  out.assign(seen.begin(), seen.end());
  return out;
}

std::string describeUID(uint32_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* p = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &p) == 0 && p != nullptr && p->pw_name != nullptr) {
    return base::Sprintf("uid %d (%s)", uid, p->pw_name);
  }
  return base::Sprintf("uid %d", uid);
}

bool uidAllowed(uint32_t uid, const std::string& groupName) {
  if (uid == 0 || uid == ::geteuid()) return true;
  std::vector<char> buf(16384);
  struct group grp{};
  struct group* gr = nullptr;
  if (::getgrnam_r(groupName.c_str(), &grp, buf.data(), buf.size(), &gr) != 0 || gr == nullptr) return false;
  const gid_t want = gr->gr_gid;
  std::vector<char> pbuf(16384);
  passwd pw{};
  passwd* p = nullptr;
  if (::getpwuid_r(uid, &pw, pbuf.data(), pbuf.size(), &p) != 0 || p == nullptr) return false;
  if (p->pw_gid == want) return true;
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  for (int tries = 0; tries < 4; ++tries) {
    int got = n;
    if (::getgrouplist(p->pw_name, p->pw_gid, groups.data(), &got) >= 0) {
      for (int i = 0; i < got; ++i) {
        if (groups[static_cast<size_t>(i)] == want) return true;
      }
      return false;
    }
    n = got > n ? got : n * 2;
    groups.resize(static_cast<size_t>(n));
  }
  return false;
}

}  // namespace rodiravo::agent
