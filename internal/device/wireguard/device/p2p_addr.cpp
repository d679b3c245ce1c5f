// Address helpers, local candidates, NAT classes, punch targets and the
// port spray of the peer-to-peer client.
#include <algorithm>
#include <cstring>
#include <set>

#include "internal/base/strings.hpp"
#include "internal/device/wireguard/device/p2p_client.hpp"

namespace rodiravo::wg::device {

namespace netip = base::netip;
using namespace std::chrono_literals;

namespace {

// Shared address space that carriers use behind their own NAT; isUsefulLocalCandidateIP drops it
// because other networks cannot reach it.
const netip::Prefix kCGNAT = *netip::ParsePrefix("100.64.0.0/10");
// IPv4 service continuity range: hosts on IPv6-only networks use the same few addresses locally,
// so one of them identifies no host to a peer.
const netip::Prefix kIPv4Service = *netip::ParsePrefix("192.0.0.0/29");
// Compared as prefixes of the lowercased name: "wg" skips wg0 and anything else that starts with
// wg, while "bridge" does not match br0.
constexpr std::array<std::string_view, 6> kSkippedPrefixes = {"ppp", "utun", "ipsec", "bridge", "tailscale", "wg"};

bool isIPv4(const netip::Addr& a) { return a.Unmap().Is4(); }

}  // namespace

// Turns an IPv4-mapped IPv6 address into plain IPv4, so both spellings compare equal afterwards.
// An invalid address is returned as it came.
UDPAddr normalizeUDPAddr(const UDPAddr& a) {
  if (!a.Addr().IsValid()) return a;
  return UDPAddr(a.Addr().Unmap(), a.Port());
}

bool isUsablePunchAddr(const UDPAddr& a) {
  return a.Port() > 0 && a.Addr().IsValid() && !a.Addr().Unmap().IsUnspecified();
}

bool isPublicInternetPunchAddr(const UDPAddr& a) {
  if (!isUsablePunchAddr(a)) return false;
  const netip::Addr ip = a.Addr().Unmap();
  return ip.IsGlobalUnicast() && !ip.IsPrivate();
}

bool isPublicIPv4PunchAddr(const UDPAddr& a) { return isIPv4(a.Addr()) && isPublicInternetPunchAddr(a); }

// The overlay address is routed inside the tunnel, so it cannot be an outer target. The zone is
// dropped before comparing, and an unset overlay matches nothing, which lets callers pass a
// default address to switch the test off.
bool isAssignedOverlayAddr(const UDPAddr& a, const netip::Addr& overlay) {
  if (!overlay.IsValid() || overlay.Unmap().IsUnspecified()) return false;
  return a.Addr().Unmap().WithZone("") == overlay.Unmap();
}

// Mapped and plain IPv4 give the same four-byte key, so a deny set matches either form. An invalid
// address has no key.
std::optional<addrKey> denyKeyForIP(const netip::Addr& a) {
  if (!a.IsValid()) return std::nullopt;
  const netip::Addr u = a.Unmap();
  if (u.Is4()) {
    const auto b = u.As4();
    return addrKey::From(b);
  }
  return addrKey::From(u.As16());
}

std::string udpAddrText(const UDPAddr& a) { return a.String(); }

// ---- Local candidates --------------------------------------------------------

bool isSkippedCandidateInterface(std::string_view name, std::string_view tunName) {
  if (name.empty()) return false;
  if (!tunName.empty() && name == tunName) return true;
  const std::string lower = base::ToLower(name);
  for (auto p : kSkippedPrefixes) {
    if (base::HasPrefix(lower, p)) return true;
  }
  return false;
}

bool isUsefulLocalCandidateIP(const netip::Addr& ip) {
  if (!ip.IsValid()) return false;
  const netip::Addr a = ip.Unmap().WithZone("");
  if (a.IsUnspecified() || a.IsLoopback() || a.IsMulticast() || a.IsLinkLocalUnicast()) return false;
  if (a.Is4() && (kCGNAT.Contains(a) || kIPv4Service.Contains(a))) return false;
  return true;
}

bool isUniqueLocalIPv6(const netip::Addr& ip) {
  if (!ip.Is6() || ip.Is4In6()) return false;
  // The mask ignores the lowest bit of the first byte, so 0xFC and 0xFD both match, while
  // link-local 0xFE does not.
  return (ip.As16()[0] & 0xFE) == 0xFC;
}

std::vector<UDPAddr> filterLocalCandidates(const netip::Addr& v4Source, const netip::Addr& v6Source,
                                           const std::vector<p2pLocalInterface>& ifaces, std::string_view tunName,
                                           uint16_t port) {
  std::vector<netip::Addr> kept;
  for (const auto& i : ifaces) {
    if (!i.up || i.loopback || isSkippedCandidateInterface(i.name, tunName)) continue;
    for (const auto& ip : i.ips) {
      if (isUsefulLocalCandidateIP(ip)) kept.push_back(ip);
    }
  }
  std::vector<UDPAddr> out;
  const netip::Addr none;
  // The route source is used only if it survived the interface filter, so a source address that
  // belongs to the tunnel is left out. Appending it first makes it the primary candidate in
  // registerNow.
  if (v4Source.IsValid() && std::find(kept.begin(), kept.end(), v4Source) != kept.end()) {
    appendPunchCandidate(out, UDPAddr(v4Source, port), none);
  }
  std::vector<netip::Addr> v6first, v6global, v6ula;
  for (const auto& ip : kept) {
    if (isIPv4(ip)) {
      appendPunchCandidate(out, UDPAddr(ip, port), none);
    } else if (v6Source.IsValid() && ip == v6Source) {
      v6first.push_back(ip);
    } else if (isUniqueLocalIPv6(ip)) {
      v6ula.push_back(ip);
    } else {
      v6global.push_back(ip);
    }
  }
  // At most two IPv6 addresses are kept, in the order route source, global, unique local. With one
  // source, two globals and one unique local address, the source and the first global remain. A
  // duplicate adds nothing to the list and so uses up no place.
  int v6 = 0;
  for (const auto* group : {&v6first, &v6global, &v6ula}) {
    for (const auto& ip : *group) {
      if (v6 >= 2) break;
      const size_t before = out.size();
      appendPunchCandidate(out, UDPAddr(ip, port), none);
      v6 += out.size() > before;
    }
  }
  return out;
}

// ---- NAT classes ---------------------------------------------------------------

std::string String(natClass c) {
  switch (c) {
    case natClass::public_:
      return "public";
    case natClass::portMapped:
      return "port-mapped";
    case natClass::portPreserving:
      return "port-preserving";
    case natClass::portRewriting:
      return "port-rewriting";
    default:
      return "unknown";
  }
}
bool easy(natClass c) {
  return c == natClass::public_ || c == natClass::portMapped || c == natClass::portPreserving;
}
// portMapped is left out: it follows from a second public address beside the observed one and says
// nothing about the source port of outgoing packets.
bool stableSource(natClass c) { return c == natClass::public_ || c == natClass::portPreserving; }

natClass classifyNAT(const UDPAddr& observedIn, const std::vector<UDPAddr>& candidates, const UDPAddr& localIn) {
  const UDPAddr observed = normalizeUDPAddr(observedIn);
  if (!isPublicIPv4PunchAddr(observed)) return natClass::unknown;
  const UDPAddr local = normalizeUDPAddr(localIn);
  if (local.Addr() == observed.Addr() && local.Port() == observed.Port()) return natClass::public_;
  // Zero means the local port is unknown; the first candidate that is neither public nor the
  // observed address then supplies it.
  int p = local.Port();
  for (const auto& c0 : candidates) {
    const UDPAddr c = normalizeUDPAddr(c0);
    if (c.Port() == 0) continue;
    if (c.Addr() == observed.Addr() && c.Port() == observed.Port()) continue;
    // A public IPv4 candidate other than the observed address decides the class at once, even when
    // the local and observed ports agree.
    if (isPublicIPv4PunchAddr(c)) return natClass::portMapped;
    if (p <= 0) p = c.Port();
  }
  if (p <= 0) return natClass::unknown;
  // With local port 51820, an observed port of 51820 means the NAT keeps ports, and 40001 means it
  // rewrites them.
  return observed.Port() == p ? natClass::portPreserving : natClass::portRewriting;
}

// Walks outward from the observed port, taking one above and one below at each distance, with at
// most budget ports below. Observed 2000, count 4 and budget 1 give 2001, 1999, 2002, 2003. Fewer
// than count come back when the range runs out: from 65535 with budget 32 there are just 32, all
// below.
std::vector<UDPAddr> sprayPorts(const UDPAddr& observedIn, int count, int budget, const std::vector<UDPAddr>& targets) {
  const UDPAddr observed = normalizeUDPAddr(observedIn);
  const int o = observed.Port();
  // Ports already targeted at the same address are marked as taken, since the normal punch passes
  // reach them anyway.
  std::set<int> taken = {o};
  for (const auto& t : targets) {
    if (normalizeUDPAddr(t).Addr() == observed.Addr()) taken.insert(t.Port());
  }
  std::vector<UDPAddr> out;
  int down = 0;
  for (int k = 1; static_cast<int>(out.size()) < count && k <= 65535; ++k) {
    const int up = o + k;
    if (up >= 1024 && up <= 65535 && !taken.contains(up)) {
      taken.insert(up);
      out.emplace_back(observed.Addr(), static_cast<uint16_t>(up));
    }
    if (down < budget) {
      const int dn = o - k;
      if (dn >= 1024 && dn <= 65535 && static_cast<int>(out.size()) < count && !taken.contains(dn)) {
        taken.insert(dn);
        ++down;
        out.emplace_back(observed.Addr(), static_cast<uint16_t>(dn));
      }
    }
  }
  return out;
}

// ---- Punch targets ---------------------------------------------------------------

void appendPunchCandidate(std::vector<UDPAddr>& list, const UDPAddr& a0, const netip::Addr& overlay) {
  const UDPAddr a = normalizeUDPAddr(a0);
  if (!isUsablePunchAddr(a) || isAssignedOverlayAddr(a, overlay)) return;
  const std::string text = udpAddrText(a);
  for (const auto& e : list) {
    if (udpAddrText(e) == text) return;
  }
  // The first occurrence keeps its place, so callers set the priority of addresses by the order in
  // which they append them.
  list.push_back(a);
}

// Guesses ports near a, closest first: 40000 yields 40001, 39999, 40002 and so on out to 39987.
// The limit is on the size of the whole list, not on the number added here.
void appendPortPredictionCandidates(std::vector<UDPAddr>& list, const UDPAddr& a, size_t limit,
                                    const netip::Addr& overlay) {
  if (!isPublicIPv4PunchAddr(a)) return;
  static constexpr int kSteps[] = {1, -1, 2, -2, 3, -3, 5, -5, 8, -8, 13, -13};
  for (int d : kSteps) {
    if (list.size() >= limit) return;
    const int port = a.Port() + d;
    if (port < 1 || port > 65535) continue;
    appendPunchCandidate(list, UDPAddr(a.Addr().WithZone(""), static_cast<uint16_t>(port)), overlay);
  }
}

std::vector<UDPAddr> buildPunchTargets(const P2PSession* s, bool predict) {
  if (!s) return {};
  std::vector<UDPAddr> list;
  for (const auto& c : s->CandidateAddrs) appendPunchCandidate(list, c, s->AssignedIP);
  appendPunchCandidate(list, s->ObservedAddr, s->AssignedIP);
  appendPunchCandidate(list, s->LocalAddr, s->AssignedIP);
  // IPv6 targets come first; the stable partition keeps the order within both families.
  std::stable_partition(list.begin(), list.end(), [](const UDPAddr& a) { return !isIPv4(a.Addr()); });
  // The number of IPv6 entries is added to the limit so that they do not use up IPv4 room: with
  // two of them the list may grow to 18. Real IPv4 targets beyond 16 stay, but then no ports are
  // predicted.
  const size_t b = static_cast<size_t>(
      std::count_if(list.begin(), list.end(), [](const UDPAddr& a) { return !isIPv4(a.Addr()); }));
  if (predict) {
    // Iterating over a copy is needed because the loop appends to list, which may reallocate it.
    const std::vector<UDPAddr> v4(list.begin() + static_cast<std::ptrdiff_t>(b), list.end());
    for (const auto& e : v4) {
      if (list.size() >= b + 16) break;
      appendPortPredictionCandidates(list, e, b + 16, s->AssignedIP);
    }
  }
  return list;
}

punchPlan planPunch(const P2PSession& s, natClass own, int attempts) {
  punchPlan p;
  p.own = own;
  p.member = classifyNAT(s.ObservedAddr, s.CandidateAddrs, s.LocalAddr);
  // Spraying fits a member whose NAT rewrites ports while our own source port holds still. From
  // the fourth failed attempt on, the plan goes back to port prediction, as predict is the
  // alternative for members that are not easy.
  const bool spray = p.member == natClass::portRewriting && stableSource(own) && attempts < 4;
  const bool predict = !easy(p.member) && !spray;
  p.targets = buildPunchTargets(&s, predict);
  if (spray) {
    // The first try sprays 128 ports with up to 32 below the observed one; later tries widen this
    // to 256 and 128.
    p.spray = attempts <= 0 ? sprayPorts(s.ObservedAddr, 128, 32, p.targets)
                            : sprayPorts(s.ObservedAddr, 256, 128, p.targets);
    p.sweeps = p.spray.empty() ? 0 : 2;
  }
  return p;
}

// Fast at first, then slower: passes 0 to 4 wait 45 ms, 5 to 24 wait 90 to 134 ms, later ones 220
// to 309 ms. Pass 5 gives 85 % 45 + 90 = 130. The remainder varies the gaps without a random
// source.
std::chrono::milliseconds punchDelayAfterPass(int i) {
  if (i <= 4) return 45ms;
  if (i <= 24) return std::chrono::milliseconds((17 * i) % 45 + 90);
  return std::chrono::milliseconds((29 * i) % 90 + 220);
}

// Returns the half-open range of spray entries to send in this pass, at most 32, or {0, 0} for
// none. A list of 128 therefore takes four passes for one sweep.
std::pair<int, int> punchSpray::step(Time now, bool promoting) {
  if (count == 0 || sweepsLeft <= 0) return {0, 0};
  if (promoting) {
    sweepsLeft = 0;
    release();
    return {0, 0};
  }
  if (!holds) {
    bool expected = false;
    // The shared flag lets one punch job spray at a time. A job that finds it taken sends nothing
    // now and tries again on its next pass.
    if (now < nextSweep || !flag || !flag->compare_exchange_strong(expected, true)) return {0, 0};
    holds = true;
    next = 0;
  }
  const int s = next;
  const int e = std::min(next + 32, count);
  next = e;
  if (e >= count) {
    --sweepsLeft;
    nextSweep = now + 6s;
    // The flag is given up between sweeps, so another job can use the six-second pause.
    release();
  }
  return {s, e};
}

void punchSpray::release() {
  // Clearing depends on holds; otherwise a job that never got the flag would clear it under the
  // one that did. Repeated calls do nothing more.
  if (holds && flag) flag->store(false);
  holds = false;
}

}  // namespace rodiravo::wg::device
