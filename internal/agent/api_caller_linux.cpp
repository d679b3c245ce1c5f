#include "internal/agent/api_caller.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::agent {

namespace {

// One diagnostics socket serves every lookup: opening and closing a netlink
// socket per request costs more than the query itself.
std::mutex diagMu;
int diagFD = -1;

base::Result<uint32_t> sockDiagOwner(const tcpFourTuple& c) {
  std::lock_guard l(diagMu);
  if (diagFD < 0) {
    diagFD = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diagFD < 0) return base::Unexpected(base::SyscallError("socket", errno));
    struct timeval tv {1, 0};
    ::setsockopt(diagFD, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  auto reset = [&](const char* op, int e) -> base::Result<uint32_t> {
    ::close(diagFD);
    diagFD = -1;
    return base::Unexpected(base::SyscallError(op, e));
  };
  static uint32_t seq = 0;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 r;
  } req{};
  req.nlh.nlmsg_len = sizeof req;
  req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.nlh.nlmsg_flags = NLM_F_REQUEST;
  req.nlh.nlmsg_seq = ++seq;
  req.r.sdiag_family = AF_INET;
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = ~0u;
  // The client's socket: its source is our remote end.
  req.r.id.idiag_sport = htons(c.RemotePort);
  req.r.id.idiag_dport = htons(c.LocalPort);
  req.r.id.idiag_src[0] = htonl(c.RemoteAddr);
  req.r.id.idiag_dst[0] = htonl(c.LocalAddr);
  req.r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (::sendto(diagFD, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return reset("sendto", errno);
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n = ::recv(diagFD, buf, sizeof buf, 0);
    if (n < 0) return reset("recv", errno);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<size_t>(n)); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_seq != seq) continue;  // a late answer to an earlier, timed-out query
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        return base::Unexpected(base::SyscallError("sock_diag", err->error < 0 ? -err->error : EIO));
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        if (ntohs(m->id.idiag_sport) == c.RemotePort && ntohs(m->id.idiag_dport) == c.LocalPort) return m->idiag_uid;
      }
      return base::Unexpected(base::Error::New("sock_diag: no such socket"));
    }
  }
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

std::string operatorGroup() {
  std::string g = base::Getenv("NORVALE_OPERATOR_GROUP");
  return g.empty() ? "rodiravo" : g;
}

base::Result<uint32_t> procNetTCPOwner(std::string_view text, const tcpFourTuple& c) {
  bool header = true;
  for (const std::string& line : base::Split(text, "\n")) {
    if (header) {
      header = false;
      continue;
    }
    auto f = base::Fields(line);
    if (f.size() < 8) continue;
    uint32_t la = 0, ra = 0;
    uint16_t lp = 0, rp = 0;
    if (!parseHexEndpoint(f[1], la, lp) || !parseHexEndpoint(f[2], ra, rp)) continue;
    if (la != c.RemoteAddr || lp != c.RemotePort || ra != c.LocalAddr || rp != c.LocalPort) continue;
    uint64_t uid = 0;
    if (f[7].empty() || f[7].size() > 10) continue;
    bool ok = true;
    for (char ch : f[7]) {
      if (ch < '0' || ch > '9') ok = false;
      uid = uid * 10 + static_cast<uint64_t>(ch - '0');
    }
    if (!ok || uid > 0xffffffffu) continue;
    return static_cast<uint32_t>(uid);
  }
  return base::Unexpected(base::Error::New("caller's socket not found"));
}

base::Result<uint32_t> socketOwnerUID(const tcpFourTuple& conn) {
  if (auto uid = sockDiagOwner(conn)) return uid;
  auto text = base::ReadFile("/proc/net/tcp", {.max_size = 64 << 20});
  if (!text) return base::Unexpected(text.error());
  return procNetTCPOwner(*text, conn);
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
