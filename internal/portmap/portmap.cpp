/*
 * Keeps one UDP port mapped on the router and reports the public address it is reached at.
 * Mapper::Run loops until its context ends: each round calls mapOnce, which tries NAT-PMP at the
 * default gateway and then UPnP, and the outcome sets the wait before the next round. NAT-PMP is
 * an address exchange followed by a mapping exchange, whose replies are checked and then decoded
 * into a Grant. Network access and timers sit behind function members that New fills in, so Run
 * can be driven without a router.
 */
#include "internal/portmap/portmap.hpp"

#include <array>
#include <cstring>
#include <sstream>

#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/sockets.hpp"
#include "internal/portmap/portmap_internal.hpp"

namespace rodiravo::portmap {

namespace netip = base::netip;
using namespace std::chrono_literals;

namespace {

// Waits after failed rounds double from kFirstRetry up to kMaxRetry: 60, 120, 240, 480, 960, then
// 1800 seconds.
constexpr auto kFirstRetry = 60s;
constexpr auto kMaxRetry = 1800s;
constexpr auto kMinRenew = 30s;
constexpr auto kZeroLeaseRenew = 1800s;

sockaddr_in sockAddr4(const netip::Addr& a, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  auto b = a.As4();
  std::memcpy(&sa.sin_addr, b.data(), 4);
  return sa;
}

base::Error sysError(const char* what) { return base::Error::New(std::string(what) + ": " + base::SocketErrorText()); }

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// Waits for fired or ctx; true when ctx ended.
bool waitFor(const base::Context& ctx, const Timer& t) {
  auto [either, cancel] = base::WithCancel(ctx);
  // fired is tied to a child of ctx, so one wait covers both. ctx is asked last, so its end wins
  // even when the timer has fired too.
  auto reg = t.fired.OnDone([c = cancel] { c(); });
  either.Done().Wait();
  reg.Stop();
  cancel();
  return ctx.IsDone();
}

}  // namespace

bool usablePublic(const netip::AddrPort& ap) {
  const auto a = ap.Addr().Unmap();
  if (!a.IsValid() || ap.Port() == 0 || !a.IsGlobalUnicast() || a.IsPrivate()) return false;
  if (a.Is4()) {
    auto b = a.As4();
    if (b[0] == 100 && (b[1] & 0xC0) == 64) return false;
  }
  return true;
}

base::Result<netip::Addr> parseProcNetRoute(std::istream& in) {
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gw;
    if (!(fields >> iface >> dest >> gw)) continue;
    if (dest != "00000000" || gw.size() != 8) continue;
    uint32_t v = 0;
    bool ok = true;
    for (char c : gw) {
      int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
              : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                          : -1;
      if (d < 0) {
        ok = false;
        break;
      }
      v = v << 4 | static_cast<uint32_t>(d);
    }
    if (!ok || v == 0) continue;
    // The kernel writes the address in host (little-endian) byte order.
    std::array<uint8_t, 4> b{};
    // The lowest byte comes first: 0101A8C0 becomes C0 A8 01 01, which is 192.168.1.1.
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
    b[2] = static_cast<uint8_t>(v >> 16);
    b[3] = static_cast<uint8_t>(v >> 24);
    return netip::AddrFrom4(b);
  }
  return base::Error::New("no default IPv4 gateway");
}

base::Result<netip::Addr> localIPFor(const netip::Addr& dst) {
  base::OwnedSocket s(base::OpenSocket(AF_INET, SOCK_DGRAM, 0));
  if (!s.ok()) return sysError("socket");
  auto sa = sockAddr4(dst.Unmap(), 9);
  // Connecting a UDP socket sends nothing; it makes the kernel pick a route and the source address
  // that getsockname then reads.
  if (::connect(s.s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return sysError("connect");
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(s.s, reinterpret_cast<sockaddr*>(&local), &len) != 0) return sysError("getsockname");
  std::array<uint8_t, 4> b{};
  std::memcpy(b.data(), &local.sin_addr, 4);
  return netip::AddrFrom4(b);
}

base::Result<std::vector<uint8_t>> natpmpExchange(const netip::Addr& gw, std::span<const uint8_t> req,
                                                  uint8_t wantOpcode, uint16_t port) {
  base::OwnedSocket s(base::OpenSocket(AF_INET, SOCK_DGRAM, 0));
  if (!s.ok()) return sysError("socket");
  auto sa = sockAddr4(gw.Unmap(), port);
  // A connected UDP socket takes datagrams only from this address and port, so replies from other
  // hosts are dropped.
  if (::connect(s.s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return sysError("connect");
  // Two tries, waiting up to 250 and 500 ms. A timeout, a recv error or a reply that does not fit
  // moves on to the next try; a failed send or a result code from the gateway ends the exchange at
  // once.
  for (int limitMs : {250, 500}) {
    if (::send(s.s, reinterpret_cast<const char*>(req.data()), static_cast<int>(req.size()), 0) < 0) {
      return sysError("send");
    }
    pollfd p{s.s, POLLIN, 0};
    if (base::PollSockets(&p, 1, limitMs) <= 0) continue;
    std::vector<uint8_t> buf(16);
    const auto n = ::recv(s.s, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), base::kRecvNoWait);
    if (n < 0) continue;
    buf.resize(static_cast<size_t>(n));
    base::Error err;
    switch (checkNatpmpReply(buf, wantOpcode, &err)) {
      case natpmpVerdict::accept:
        return buf;
      case natpmpVerdict::fail:
        return err;
      case natpmpVerdict::retry:
        break;
    }
  }
  return base::Error::New("gateway does not answer NAT-PMP");
}

natpmpVerdict checkNatpmpReply(std::span<const uint8_t> reply, uint8_t wantOpcode, base::Error* err) {
  // Only the common header is checked here, so a reply of 8 bytes can pass; decodeNatpmpReplies
  // checks the full lengths. err is written only with fail.
  if (reply.size() < 8 || reply[0] != 0 || reply[1] != wantOpcode) return natpmpVerdict::retry;
  if (uint16_t rc = be16(&reply[2]); rc != 0) {
    *err = base::Errorf("NAT-PMP result code %d", rc);
    return natpmpVerdict::fail;
  }
  return natpmpVerdict::accept;
}

base::Result<Grant> decodeNatpmpReplies(std::span<const uint8_t> addrReply, std::span<const uint8_t> mapReply) {
  if (addrReply.size() < 12) return base::Error::New("short NAT-PMP address response");
  if (mapReply.size() < 16) return base::Error::New("short NAT-PMP mapping response");
  const auto ext = netip::AddrFrom4({addrReply[8], addrReply[9], addrReply[10], addrReply[11]});
  // The external port is the one granted, which may differ from the one asked for. Lease bytes 00
  // 00 0E 10 give 3600 seconds.
  return Grant{netip::AddrPort(ext, be16(&mapReply[10])), static_cast<int64_t>(be32(&mapReply[12]))};
}

base::Result<Grant> natpmpMap(const netip::Addr& gw, uint16_t port, uint32_t lease, uint16_t serverPort) {
  const std::array<uint8_t, 2> addrReq{0, 0};
  auto ar = natpmpExchange(gw, addrReq, 128, serverPort);
  if (!ar) return ar.error();
  // A short address reply fails before the mapping is asked for.
  if (ar->size() < 12) return decodeNatpmpReplies(*ar, {});
  // High byte first: 51820 is 0xCA6C, so p0 is CA and p1 is 6C. The pair goes in twice, as
  // internal port and as suggested external port.
  const uint8_t p0 = static_cast<uint8_t>(port >> 8), p1 = static_cast<uint8_t>(port);
  const std::array<uint8_t, 12> mapReq{0,  1,  0,  0,  p0, p1, p0, p1, static_cast<uint8_t>(lease >> 24),
                                       static_cast<uint8_t>(lease >> 16), static_cast<uint8_t>(lease >> 8),
                                       static_cast<uint8_t>(lease)};
  auto mr = natpmpExchange(gw, mapReq, 129, serverPort);
  if (!mr) return mr.error();
  return decodeNatpmpReplies(*ar, *mr);
}

base::Result<Mapping> Mapper::mapOnce(const base::Context& ctx) {
  if (auto gw = gateway(); gw) {
    if (auto g = natpmp(*gw, internalPort, kLease); g && usablePublic(g->external)) {
      // The release copies what it needs and does not capture this, so it does not depend on the
      // Mapper's lifetime. It asks for lease 0, which in NAT-PMP deletes the mapping.
      auto np = natpmp;
      return Mapping{*g, [np, gw = *gw, port = internalPort] { (void)np(gw, port, 0); }};
    }
    // An unusable NAT-PMP mapping is left to expire.
  }
  auto m = upnp(ctx, internalPort, kLease);
  if (!m) return m.error();
  if (usablePublic(m->grant.external)) return m;
  if (m->release) m->release();
  return base::Error::New("router's external address is not public (CGNAT)");
}

void Mapper::Run(const base::Context& ctx) {
  netip::AddrPort reported;
  Release stored;
  std::chrono::seconds backoff = kFirstRetry;
  while (!ctx.IsDone()) {
    std::chrono::seconds wait;
    auto m = mapOnce(ctx);
    if (!m) {
      // onChange hears of a loss once, not on every failed round. stored is kept, for the mapping
      // may still stand on the router and can be released at the end.
      if (reported.IsValid()) {
        reported = {};
        if (onChange) onChange(reported);
      }
      wait = backoff;
      backoff = std::min(backoff * 2, std::chrono::seconds(kMaxRetry));
    } else {
      if (stored && !m->release) stored();
      stored = std::move(m->release);
      if (m->grant.external != reported) {
        reported = m->grant.external;
        base::Logf("Router port mapping: %s -> UDP %d", reported.String(), internalPort);
        if (onChange) onChange(reported);
      }
      if (m->grant.lease <= 0) {
        wait = kZeroLeaseRenew;
      } else {
        // Half the lease, but not under the floor: 3600 waits 1800 seconds, and 40 waits 30 rather
        // than 20.
        wait = std::max(std::chrono::seconds(m->grant.lease / 2), std::chrono::seconds(kMinRenew));
      }
      backoff = kFirstRetry;
    }
    auto t = after(wait);
    const bool ended = waitFor(ctx, t);
    t.stop();
    if (ended) break;
  }
  // With abandoned set, the mapping is left on the router; a null abandoned counts as not set.
  if (stored && !(abandoned && abandoned->load())) stored();
  if (reported.IsValid() && onChange) onChange(netip::AddrPort());
}

Mapper New(uint16_t port, std::function<void(const netip::AddrPort&)> onChange) {
  Mapper m;
  m.internalPort = port;
  m.onChange = std::move(onChange);
  m.gateway = defaultGateway;
  m.natpmp = [](const netip::Addr& gw, uint16_t p, uint32_t lease) { return natpmpMap(gw, p, lease); };
  m.upnp = upnpMapper;
  m.now = [] { return std::chrono::system_clock::now(); };
  m.after = [](std::chrono::nanoseconds d) {
    // Hung on Background, not on Run's context, so the timer knows only the time; waitFor joins
    // the two.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), d);
    return Timer{ctx, cancel};
  };
  return m;
}

}  // namespace rodiravo::portmap
