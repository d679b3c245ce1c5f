// A small stub resolver that asks one given server, never the system's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "internal/base/format.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/random.hpp"
#include "internal/base/sockaddr.hpp"
#include "internal/platform/dns/dns.hpp"

namespace rodiravo::platform::dns {

namespace {

std::vector<uint8_t> query(uint16_t id, const std::string& host, uint16_t type) {
  std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string::npos) dot = host.size();
    size_t n = dot - start;
    if (n > 0) {
      q.push_back(static_cast<uint8_t>(n));
      q.insert(q.end(), host.begin() + static_cast<long>(start), host.begin() + static_cast<long>(dot));
    }
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
  return q;
}

// Skips a possibly compressed name; false when it runs off the end.
bool skipName(const std::vector<uint8_t>& m, size_t& i) {
  while (i < m.size()) {
    uint8_t len = m[i];
    if ((len & 0xC0) == 0xC0) {
      i += 2;
      return i <= m.size();
    }
    i += 1 + len;
    if (len == 0) return i <= m.size();
  }
  return false;
}

base::netip::Addr from16(const uint8_t* p) {
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), p, 16);
  return base::netip::AddrFrom16(b);
}

enum class Answer { ok, noSuchHost, fail };

Answer parse(const std::vector<uint8_t>& m, uint16_t id, uint16_t type, std::vector<std::string>& out) {
  if (m.size() < 12 || ((m[0] << 8) | m[1]) != id || !(m[2] & 0x80)) return Answer::fail;
  int rcode = m[3] & 0x0F;
  if (rcode == 3) return Answer::noSuchHost;
  if (rcode != 0) return Answer::fail;
  int qd = (m[4] << 8) | m[5], an = (m[6] << 8) | m[7];
  size_t i = 12;
  for (int k = 0; k < qd; k++) {
    if (!skipName(m, i) || i + 4 > m.size()) return Answer::fail;
    i += 4;
  }
  for (int k = 0; k < an; k++) {
    if (!skipName(m, i) || i + 10 > m.size()) return Answer::fail;
    uint16_t t = static_cast<uint16_t>((m[i] << 8) | m[i + 1]);
    size_t len = static_cast<size_t>((m[i + 8] << 8) | m[i + 9]);
    i += 10;
    if (i + len > m.size()) return Answer::fail;
    if (t == type && (len == 4 || len == 16)) {
      auto a = len == 4 ? base::netip::AddrFrom4({m[i], m[i + 1], m[i + 2], m[i + 3]})
                        : from16(&m[i]);
      out.push_back(a.String());
    }
    i += len;
  }
  return Answer::ok;
}

}  // namespace

base::Result<std::vector<std::string>> lookupHostWithServer(const base::Context& ctx, const std::string& server,
                                                            const std::string& host, uint16_t port) {
  auto addr = base::netip::ParseAddr(server);
  if (!addr) return addr.error();
  std::string where = server.find(':') != std::string::npos ? "[" + server + "]:" + std::to_string(port)
                                                            : server + ":" + std::to_string(port);
  sockaddr_storage ss{};
  const socklen_t sl = base::ToSockaddr(base::netip::AddrPort(*addr, port), ss);
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("dial udp %s: %s", where, std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
    return base::Errorf("dial udp %s: %s", where, std::strerror(errno));
  }
  std::vector<std::string> out;
  bool noSuch = false;
  for (uint16_t type : {uint16_t{1}, uint16_t{28}}) {
    uint16_t id = static_cast<uint16_t>(base::RandomU32());
    auto q = query(id, host, type);
    if (::send(fd, q.data(), q.size(), 0) < 0) return base::Errorf("lookup %s on %s: %s", host, where, std::strerror(errno));
    for (;;) {
      int waitMs = 1000;
      if (auto d = ctx.Deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now());
        waitMs = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      if (ctx.IsDone() || waitMs == 0) return base::Errorf("lookup %s on %s: i/o timeout", host, where);
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, std::min(waitMs, 1000));
      if (n == 0) continue;
      if (n < 0 && errno == EINTR) continue;
      std::vector<uint8_t> buf(1232);
      ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
      if (got < 0) return base::Errorf("lookup %s on %s: %s", host, where, std::strerror(errno));
      buf.resize(static_cast<size_t>(got));
      auto a = parse(buf, id, type, out);
      if (a == Answer::fail && (buf.size() < 2 || ((buf[0] << 8) | buf[1]) != id)) continue;  // not ours
      if (a == Answer::fail) return base::Errorf("lookup %s on %s: server misbehaving", host, where);
      if (a == Answer::noSuchHost) noSuch = true;
      break;
    }
  }
  if (out.empty()) {
    return base::Errorf("lookup %s on %s: %s", host, where, noSuch ? "no such host" : "no answer");
  }
  return out;
}

}  // namespace rodiravo::platform::dns
