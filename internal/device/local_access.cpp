/*
 * Turns shared LAN subnets into TUN-control bytes and back, and picks which of this host's subnets
 * to share. Outgoing text is parsed, masked, checked, deduplicated and sorted, then packed as
 * five-byte records behind a type byte and a count. Incoming payloads go the other way through
 * length and range checks, and the first bad field rejects the whole payload. Discovery feeds the
 * interface list through a platform test for virtual links and returns route texts that the
 * encoder accepts. The functions share nothing mutable, just the constant table of private blocks.
 */
#include "internal/device/local_access.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "internal/base/format.hpp"
#include "internal/base/interfaces.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::device {

namespace netip = base::netip;

namespace {

// Parsed once, on first use. The index must be 0 to 2; it is not checked here.
const netip::Prefix& block(int i) {
  static const netip::Prefix blocks[3] = {*netip::ParsePrefix("10.0.0.0/8"), *netip::ParsePrefix("172.16.0.0/12"),
                                          *netip::ParsePrefix("192.168.0.0/16")};
  return blocks[i];
}

// The shortest private block is a /8, so a wider prefix could not lie inside one.
bool lengthOK(const netip::Prefix& p) { return p.Addr().Is4() && p.Bits() >= 8 && p.Bits() <= 32; }

bool textLess(const netip::Prefix& a, const netip::Prefix& b) { return a.String() < b.String(); }

netip::Prefix recordPrefix(const uint8_t* r) {
  return netip::PrefixFrom(netip::AddrFrom4({r[1], r[2], r[3], r[4]}), r[0]).Masked();
}

void appendRecord(std::vector<uint8_t>& out, const netip::Prefix& p) {
  out.push_back(static_cast<uint8_t>(p.Bits()));
  auto b = p.Addr().As4();
  out.insert(out.end(), b.begin(), b.end());
}

}  // namespace

bool privateLocalAccessNetwork(const netip::Prefix& p) {
  if (!lengthOK(p)) return false;
  for (int i = 0; i < 3; i++) {
    if (block(i).Contains(p.Addr())) return true;
  }
  return false;
}

bool validLocalAccessPrefix(const netip::Prefix& p) {
  if (!lengthOK(p)) return false;
  for (int i = 0; i < 3; i++) {
    if (block(i).Contains(p.Addr()) && p.Bits() >= block(i).Bits()) return true;
  }
  return false;
}

// One bad route fails the whole list; an empty list gives an empty result.
base::Result<std::vector<netip::Prefix>> parseLocalAccessRoutes(const std::vector<std::string>& routes) {
  // Counted before duplicates are dropped, so 17 copies of one route are refused.
  if (routes.size() > kMaxLocalAccessRoutes) {
    return base::Errorf("too many local-access routes: %d", routes.size());
  }
  std::vector<netip::Prefix> out;
  // The comparator is a plain function pointer, so it has to be handed to the constructor; a
  // default-constructed set would call null.
  std::set<netip::Prefix, bool (*)(const netip::Prefix&, const netip::Prefix&)> seen(textLess);
  for (const auto& raw : routes) {
    auto p = netip::ParsePrefix(base::TrimSpace(raw));
    if (!p) return base::Errorf("invalid local-access route %q: %w", raw, p.error());
    auto m = p->Masked();
    if (!validLocalAccessPrefix(m)) {
      return base::Errorf("local-access route must be a private IPv4 prefix between /8 and /32: %s", m.String());
    }
    if (seen.insert(m).second) out.push_back(m);
  }
  // A fixed order makes the encoded bytes independent of the order in which the routes were given.
  std::sort(out.begin(), out.end(), textLess);
  return out;
}

// No routes encode as the two bytes 6,0. The count fits its byte because parsing caps it at 16.
base::Result<std::vector<uint8_t>> EncodeLocalAccessAdvertisement(const std::vector<std::string>& routes) {
  auto r = parseLocalAccessRoutes(routes);
  if (!r) return r.error();
  std::vector<uint8_t> out = {6, static_cast<uint8_t>(r->size())};
  for (const auto& p : *r) appendRecord(out, p);
  return out;
}

// p is the index of the count byte; the records must fill the rest exactly. With p = 33 and two
// routes the payload is 33 + 1 + 10 = 44 bytes. A count of zero is accepted and yields no routes.
base::Result<std::vector<netip::Prefix>> decodeLocalAccessRoutes(std::span<const uint8_t> payload, size_t p) {
  if (p >= payload.size()) {
    return base::Errorf("invalid local-access payload length: got %d want %d", payload.size(), p + 1);
  }
  size_t n = payload[p];
  if (n > kMaxLocalAccessRoutes) return base::Errorf("too many local-access routes: %d", n);
  size_t want = p + 1 + 5 * n;
  if (payload.size() != want) {
    return base::Errorf("invalid local-access payload length: got %d want %d", payload.size(), want);
  }
  std::vector<netip::Prefix> out;
  for (size_t i = 0; i < n; i++) {
    const uint8_t* r = payload.data() + p + 1 + 5 * i;
    if (r[0] < 8 || r[0] > 32) return base::Errorf("invalid local-access IPv4 prefix length: %d", r[0]);
    auto pr = recordPrefix(r);
    // Applies the looser address rule, so a returned prefix may still fail validLocalAccessPrefix.
    if (!privateLocalAccessNetwork(pr)) return base::Errorf("local-access route must be private IPv4: %s", pr.String());
    // Repeats are dropped and wire order is kept; unlike parsing, nothing is sorted.
    if (std::find(out.begin(), out.end(), pr) == out.end()) out.push_back(pr);
  }
  return out;
}

base::Result<LocalAccessUpdate> decodeLocalAccessRouteUpdate(std::span<const uint8_t> payload) {
  // Bytes 1 to 32 hold the owner key and byte 33 the route count, so at least 34 bytes are needed
  // before either is read.
  if (payload.size() <= 33) return base::Error::New("local-access update payload too short");
  LocalAccessUpdate u;
  std::copy(payload.begin() + 1, payload.begin() + 33, u.owner.begin());
  auto routes = decodeLocalAccessRoutes(payload, 33);
  if (!routes) return routes.error();
  u.routes = std::move(*routes);
  return u;
}

// A removal names just the owner and carries no routes, hence the exact length.
base::Result<OwnerKey> decodeLocalAccessRouteRemoval(std::span<const uint8_t> payload) {
  if (payload.size() != 33) return base::Errorf("invalid local-access removal length: %d", payload.size());
  OwnerKey k;
  std::copy(payload.begin() + 1, payload.end(), k.begin());
  return k;
}

// After the 9 and the owner count, each owner takes 32 key bytes, a route count and five bytes per
// route. Owners with one and two routes make 2 + 38 + 43 = 83 bytes. The bytes 9,0 give an empty
// map.
base::Result<std::map<OwnerKey, std::vector<std::string>>> decodeLocalAccessSnapshot(
    std::span<const uint8_t> payload) {
  if (payload.size() < 2 || payload[0] != 9) return base::Error::New("invalid local-access snapshot header");
  size_t k = payload[1];
  if (k > kMaxLocalAccessOwners) return base::Errorf("too many local-access snapshot owners: %d", k);
  std::map<OwnerKey, std::vector<std::string>> out;
  size_t j = 2, total = 0;
  for (size_t b = 0; b < k; b++) {
    // j never passes the payload's end, so this unsigned subtraction cannot wrap.
    if (payload.size() - j < 33) return base::Error::New("truncated local-access snapshot owner");
    OwnerKey key;
    std::copy(payload.begin() + static_cast<long>(j), payload.begin() + static_cast<long>(j + 32), key.begin());
    size_t m = payload[j + 32];
    // Zero is refused here, while a single owner's update may carry no routes.
    if (m == 0 || m > kMaxLocalAccessRoutes) return base::Errorf("invalid local-access snapshot route count: %d", m);
    total += m;
    // The total runs across owners: two with 16 routes each reach the limit of 32, and one more
    // route fails. The length test must precede the record reads below.
    if (total > kMaxLocalAccessSnapshotRoutes || payload.size() - j < 33 + 5 * m) {
      return base::Error::New("invalid local-access snapshot route payload");
    }
    std::vector<std::string> routes;
    for (size_t i = 0; i < m; i++) {
      const uint8_t* r = payload.data() + j + 33 + 5 * i;
      if (r[0] < 8 || r[0] > 32) return base::Errorf("invalid local-access IPv4 prefix length: %d", r[0]);
      auto pr = recordPrefix(r);
      if (!privateLocalAccessNetwork(pr)) {
        return base::Errorf("local-access route must be private IPv4: %s", pr.String());
      }
      routes.push_back(pr.String());
    }
    // If a key occurs twice, the later entry replaces the earlier one, though both count toward
    // the total.
    out[key] = std::move(routes);
    j += 33 + 5 * m;
  }
  if (j != payload.size()) return base::Errorf("trailing local-access snapshot data: %d bytes", payload.size() - j);
  return out;
}

// Matches anywhere in the name, ignoring case, so "vEthernet (WSL)" is caught. The listed words
// must stay lower case.
bool windowsVirtualAdapter(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* s : {"vethernet", "vmware", "virtualbox", "hyper-v", "vmnet", "tap-", "sstap", "wsl", "docker",
                        "loopback", "bluetooth"}) {
    if (lower.find(s) != std::string::npos) return true;
  }
  return false;
}

namespace {

bool windowsVirtualCandidate(const localNetworkCandidate& c) { return windowsVirtualAdapter(c.InterfaceName); }

// True for an empty string; the caller's length check rules that out.
bool hexDigits(std::string_view s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

// The kind must match exactly, the name by its beginning. An empty or unlisted kind leaves the
// decision to the name.
bool linuxVirtualInterface(const std::string& name, const std::string& kind) {
  // Kinds that are never a LAN of their own: tun/tap links, tunnels and
  // overlays. Not veth or bridge by kind: an agent in a container reaches
  // its LAN over a veth, and a router's LAN is a bridge; their names decide.
  for (const char* k : {"tun", "vxlan", "geneve", "wireguard", "ipip", "ip6tnl", "sit", "gre", "gretap", "ip6gre",
                        "ip6gretap", "vti", "vti6", "nlmon"}) {
    if (kind == k) return true;
  }
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Docker's user networks are br- and twelve hex digits; other br- bridges
  // (OpenWrt's br-lan) are the LAN itself.
  if (base::HasPrefix(lower, "br-") && lower.size() == 15 && hexDigits(std::string_view(lower).substr(3))) return true;
  for (const char* p : {"docker", "virbr", "lxcbr", "lxdbr", "incusbr", "cni", "flannel", "cali", "cilium", "weave",
                        "vxlan", "genev", "kube-", "nodelocaldns", "podman", "veth", "tun", "tap", "vnet", "vboxnet",
                        "vmnet", "zt", "tailscale", "wg"}) {
    if (base::HasPrefix(lower, p)) return true;
  }
  return false;
}

bool linuxVirtualCandidate(const localNetworkCandidate& c) { return linuxVirtualInterface(c.InterfaceName, c.Kind); }

// Keeps the private subnets of interfaces that are up, leaving out this program's own tunnel,
// loopback, point-to-point and virtual links.
std::vector<std::string> selectPrivateLANRoutes(const std::vector<localNetworkCandidate>& candidates,
                                                const std::string& tunName, virtualInterfaceTest isVirtual) {
  if (!isVirtual) isVirtual = windowsVirtualCandidate;
  std::set<std::string> set;
  for (const auto& c : candidates) {
    if (c.InterfaceName == tunName || !c.up || c.loopback || c.pointToPoint) continue;
    auto m = c.Prefix.Masked();
    if (!validLocalAccessPrefix(m) || isVirtual(c)) continue;
    set.insert(m.String());
  }
  std::vector<std::string> out(set.begin(), set.end());
  // Truncates instead of failing: the first 16 in text order stay, which is as many as the encoder
  // takes.
  if (out.size() > kMaxLocalAccessRoutes) out.resize(kMaxLocalAccessRoutes);
  return out;
}

// A failed listing is an error, whereas an empty list means no subnet qualified.
base::Result<std::vector<std::string>> discoverPrivateLANRoutes(const std::string& tunName) {
  auto list = base::ListInterfaces();
  if (!list) return base::Errorf("list network interfaces: %w", list.error());
  const auto kinds = linkKinds();
  std::vector<localNetworkCandidate> cands;
  for (const base::HostInterface& i : *list) {
    for (const base::InterfaceAddr& a : i.addrs) {
      if (!a.prefix.Addr().Is4() || !a.masked) continue;
      localNetworkCandidate c;
      c.InterfaceName = i.name;
      c.up = i.up;
      c.loopback = i.loopback;
      c.pointToPoint = i.pointToPoint;
      c.Prefix = a.prefix;
      // An interface without a known kind keeps an empty one and is judged by name.
      if (auto k = kinds.find(c.InterfaceName); k != kinds.end()) c.Kind = k->second;
      cands.push_back(std::move(c));
    }
  }
  // The Linux test has to be passed explicitly, as the selector falls back to the Windows one.
  return selectPrivateLANRoutes(cands, tunName, linuxVirtualCandidate);
}

}  // namespace rodiravo::device
