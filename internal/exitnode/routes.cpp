/*
 * Works out which routes send a client's traffic into the tunnel while its endpoints stay
 * reachable outside it. PlanClientRoutes builds the wanted list, DiffRoutes compares it with an
 * installed list, and routeCmd turns one route into a command for one OS without running it.
 * Bypass routes need a physical gateway, which DefaultGateway obtains by running a command or
 * reading a file through Host and handing the text to the parser for that OS. The parsers are
 * plain functions of their input, so they can be tested without a host.
 */
#include "internal/exitnode/routes.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_set>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::exitnode {

// Prints one line per route as index, next hop, metric and alias, the layout that
// ParseWindowsGateway splits. The alias comes last because it may contain spaces. The metric is
// the sum of route and interface metric, which is what Windows compares.
const char* const kWindowsGatewayScript =
    "Get-NetRoute -AddressFamily IPv4 -DestinationPrefix 0.0.0.0/0 -ErrorAction SilentlyContinue | "
    "ForEach-Object { $m = $_.RouteMetric; $i = Get-NetIPInterface -AddressFamily IPv4 -InterfaceIndex $_.ifIndex "
    "-ErrorAction SilentlyContinue; if ($i) { $m += $i.InterfaceMetric }; "
    "\"$($_.ifIndex) $($_.NextHop) $m $($_.InterfaceAlias)\" }";

namespace {

// Dereferences without a check, so it is meant for literals that are known to parse.
Prefix mustPrefix(std::string_view s) { return *base::netip::ParsePrefix(s); }

// Calling an empty std::function throws; an empty test therefore counts as "not on link".
bool onLinkOf(const OnLinkTest& t, const Addr& a) { return t && t(a); }

// Go's strconv.Atoi on decimal text (an optional sign).
bool atoi64(std::string_view s, int64_t& out) {
  // std::from_chars takes a minus sign but not a plus, so one plus is removed here.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  // The whole text must be consumed, or "12x" would pass as 12. In that case out has already been
  // written although the result is false.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parseHex32(std::string_view s, uint32_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  // Expects bare hex digits without a 0x prefix; a value over 32 bits is an error.
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

bool bypassable(const Addr& a) {
  if (!a.IsValid() || a.IsUnspecified() || a.IsLoopback() || a.IsMulticast() || a.IsLinkLocalUnicast()) return false;
  if (a.Is4()) {
    auto b = a.As4();
    // Limited broadcast lies outside the multicast range, so it needs its own test.
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
  }
  return true;
}

bool inAny(const Addr& a, const std::vector<Prefix>& prefixes) {
  for (const auto& p : prefixes) {
    // A /0 prefix is skipped because it contains every address of its family and would remove all
    // the bypass routes.
    if (p.IsValid() && p.Bits() > 0 && p.Contains(a)) return true;
  }
  return false;
}

// The two /1 routes cover all of IPv4 and win over the host's default route by longer prefix, so
// that route can stay in place. The /32 bypass routes win over the /1 halves in the same way.
std::vector<Route> PlanClientRoutes(const std::vector<Addr>& endpoints, const OnLinkTest& onLink,
                                    const std::vector<Prefix>& overlay, bool blockIPv6, int max) {
  std::vector<Addr> kept;
  std::set<Addr> seen;
  for (const auto& e : endpoints) {
    Addr a = e.Unmap();
    // On-link addresses need no bypass, since the route of their subnet is already more specific
    // than /1. Overlay addresses must stay in the tunnel.
    if (!a.Is4() || seen.count(a) || !bypassable(a) || inAny(a, overlay) || onLinkOf(onLink, a)) continue;
    seen.insert(a);
    kept.push_back(a);
  }
  // Sorting before the cut makes the plan independent of the input order; when there are too many
  // endpoints, the highest addresses are dropped.
  std::sort(kept.begin(), kept.end());
  if (max < 1) max = 64;
  if (kept.size() > static_cast<size_t>(max)) kept.resize(static_cast<size_t>(max));
  std::vector<Route> out;
  // Bypass routes come first, so that applying the list in order protects the endpoints before the
  // tunnel takes the rest.
  for (const auto& a : kept) out.push_back({base::netip::PrefixFrom(a, 32), kRouteBypass});
  out.push_back({mustPrefix("0.0.0.0/1"), kRouteTunnel});
  out.push_back({mustPrefix("128.0.0.0/1"), kRouteTunnel});
  if (blockIPv6) {
    out.push_back({mustPrefix("::/1"), kRouteReject});
    out.push_back({mustPrefix("8000::/1"), kRouteReject});
  }
  return out;
}

bool CanBlockIPv6(const std::vector<Addr>& endpoints, const OnLinkTest& onLink) {
  for (const auto& e : endpoints) {
    Addr a = e.Unmap();
    // Plans hold no IPv6 bypass routes, so an endpoint that needs routed IPv6 would be cut off by
    // the reject halves. Link-local and on-link ones do not stand in the way, and an empty list
    // gives true.
    if (a.Is6() && bypassable(a) && !onLinkOf(onLink, a)) return false;
  }
  return true;
}

RouteDiff DiffRoutes(const std::vector<Route>& installed, const std::vector<Route>& planned) {
  std::unordered_set<std::string> have, want;
  // Keys combine kind and prefix, so a prefix whose kind changed shows up in both lists.
  for (const auto& r : installed) have.insert(r.Key());
  for (const auto& r : planned) want.insert(r.Key());
  RouteDiff d;
  for (const auto& r : planned) {
    if (!have.count(r.Key())) d.add.push_back(r);
  }
  // Walking backwards removes the tunnel halves before the bypass routes that were put in ahead of
  // them.
  for (auto it = installed.rbegin(); it != installed.rend(); ++it) {
    if (!want.count(it->Key())) d.del.push_back(*it);
  }
  return d;
}

base::Result<Cmd> routeCmd(const std::string& os, const Prefix& dst, const RouteKind& kind, bool add,
                           const std::string& tun, const Gateway& gw) {
  std::string d = dst.String();
  auto unsupported = [&] { return base::Errorf("routes of kind %q are not supported on %s", kind, os); };
  auto noGateway = [&] { return base::Errorf("no gateway for bypass route %s", d); };
  // Checked before the OS, so the branches below can treat whatever is neither bypass nor tunnel
  // as reject.
  bool known = kind == kRouteBypass || kind == kRouteTunnel || kind == kRouteReject;
  if (!known) return unsupported();
  if (os == "windows") {
    std::string op = add ? "add" : "delete";
    std::vector<std::string> a;
    if (kind == kRouteBypass) {
      // Windows needs both the interface index and a next hop; a name alone is not enough.
      if (gw.IfIndex < 1 || !gw.Addr.IsValid()) return noGateway();
      a = {"interface", "ipv4", op, "route", "prefix=" + d, "interface=" + std::to_string(gw.IfIndex),
           "nexthop=" + gw.Addr.String()};
      // The active store does not survive a reboot, so a crash leaves no lasting route.
      if (add) a.push_back("store=active");
    } else {
      // The address family follows the kind, not dst. Reject routes are plain IPv6 routes into the
      // tunnel interface here.
      a = {"interface", kind == kRouteTunnel ? "ipv4" : "ipv6", op, "route", "prefix=" + d, "interface=" + tun};
      if (add) {
        a.push_back("metric=5");
        a.push_back("store=active");
      }
    }
    return Cmd{"netsh", a, ""};
  }
  if (os == "linux") {
    if (kind == kRouteBypass) {
      // Either half is enough on Linux: a point-to-point link has an interface but no next hop.
      if (!gw.Addr.IsValid() && gw.Interface.empty()) return noGateway();
      std::vector<std::string> a{"route", add ? "add" : "del", d};
      if (gw.Addr.IsValid()) {
        a.push_back("via");
        a.push_back(gw.Addr.String());
      }
      if (!gw.Interface.empty()) {
        a.push_back("dev");
        a.push_back(gw.Interface);
      }
      return Cmd{"ip", a, ""};
    }
    // With replace, repeating the command for a tunnel or reject route succeeds.
    std::string op = add ? "replace" : "del";
    if (kind == kRouteTunnel) return Cmd{"ip", {"route", op, d, "dev", tun}, ""};
    return Cmd{"ip", {"-6", "route", op, "unreachable", d}, ""};
  }
  if (os == "darwin") {
    std::string op = add ? "add" : "delete";
    std::string fam = dst.Addr().Is4() ? "-inet" : "-inet6";
    if (kind == kRouteBypass) {
      if (gw.Addr.IsValid()) return Cmd{"/sbin/route", {"-n", op, fam, d, gw.Addr.String()}, ""};
      if (!gw.Interface.empty()) return Cmd{"/sbin/route", {"-n", op, fam, d, "-interface", gw.Interface}, ""};
      return noGateway();
    }
    if (kind == kRouteTunnel) return Cmd{"/sbin/route", {"-n", op, fam, d, "-interface", tun}, ""};
    // The add form of route wants a gateway even for a reject route, and loopback fills that
    // place; deletion needs just the prefix.
    if (add) return Cmd{"/sbin/route", {"-n", "add", fam, d, "::1", "-reject"}, ""};
    return Cmd{"/sbin/route", {"-n", "delete", fam, d}, ""};
  }
  return unsupported();
}

base::Result<Gateway> DefaultGateway(const Host& h, const std::string& tun) {
  if (h.OS == "windows") {
    auto r = h.Run(Cmd{"powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", kWindowsGatewayScript}, ""});
    if (r.err) return r.err;
    return ParseWindowsGateway(r.output, tun);
  }
  if (h.OS == "linux") {
    auto c = h.ReadFile("/proc/net/route");
    if (!c) return c.error();
    return ParseLinuxProcRoute(*c, tun);
  }
  if (h.OS == "darwin") {
    auto r = h.Run(Cmd{"/sbin/route", {"-n", "get", "default"}, ""});
    if (r.err) return r.err;
    auto g = ParseDarwinRouteGet(r.output);
    // The command reports a single route, so a tunnel route cannot be skipped in favour of another
    // as in the other two parsers.
    if (g && g->Interface == tun) return base::Error::New("default route points into the tunnel");
    return g;
  }
  return base::Errorf("default gateway lookup not supported on %s", h.OS);
}

base::Result<Gateway> ParseWindowsGateway(std::string_view output, std::string_view tun) {
  std::optional<Gateway> best;
  int64_t bestMetric = 0;
  for (const auto& raw : base::Split(output, "\n")) {
    // Trimming also removes the carriage return of Windows line ends.
    auto f = base::Fields(base::TrimSpace(raw));
    if (f.size() < 3) continue;
    int64_t idx = 0, metric = 0;
    if (!atoi64(f[0], idx) || idx <= 0) continue;
    auto hop = base::netip::ParseAddr(f[1]);
    if (!hop || !hop->Is4() || hop->IsUnspecified()) continue;
    if (!atoi64(f[2], metric)) continue;
    std::string alias = base::Join(std::vector<std::string>(f.begin() + 3, f.end()), " ");
    if (!tun.empty() && base::EqualFold(alias, tun)) continue;
    // The strict comparison keeps the earlier line when metrics are equal.
    if (!best || metric < bestMetric) {
      best = Gateway{alias, *hop, idx};
      bestMetric = metric;
    }
  }
  if (!best) return base::Error::New("no IPv4 default route outside the tunnel");
  return *best;
}

base::Result<Gateway> ParseLinuxProcRoute(std::string_view content, std::string_view tun) {
  std::optional<Gateway> best;
  int64_t bestMetric = 0;
  auto lines = base::Split(content, "\n");
  for (size_t i = 1; i < lines.size(); ++i) {
    auto f = base::Fields(lines[i]);
    // Fields 1 and 7 are destination and mask; both must be zero for a default route.
    if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000" || f[0] == tun) continue;
    uint32_t flags = 0;
    // Bit 1 of the flags says that the route is up.
    if (!parseHex32(f[3], flags) || !(flags & 1)) continue;
    int64_t metric = 0;
    // Resets a value that a failed parse may have left half read.
    if (!atoi64(f[6], metric)) metric = 0;
    if (best && metric >= bestMetric) continue;
    uint32_t gw = 0;
    if (!parseHex32(f[2], gw)) continue;
    Gateway g;
    g.Interface = f[0];
    // Zero means no next hop; Addr then stays invalid and routeCmd uses the interface alone.
    // Otherwise 0101A8C0 gives C0, A8, 01, 01 from the lowest byte up, which is 192.168.1.1.
    if (gw != 0) {
      // The kernel writes the address in host order: on little-endian
      // hosts the lowest byte of the value is the first octet.
      g.Addr = base::netip::AddrFrom4({static_cast<uint8_t>(gw), static_cast<uint8_t>(gw >> 8),
                                       static_cast<uint8_t>(gw >> 16), static_cast<uint8_t>(gw >> 24)});
    }
    best = g;
    bestMetric = metric;
  }
  if (!best) return base::Error::New("no IPv4 default route");
  return *best;
}

base::Result<Gateway> ParseDarwinRouteGet(std::string_view output) {
  Gateway g;
  bool found = false;
  for (const auto& raw : base::Split(output, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (base::HasPrefix(line, "interface:")) {
      g.Interface = std::string(base::TrimSpace(line.substr(10)));
      found = true;
    } else if (base::HasPrefix(line, "gateway:")) {
      auto a = base::netip::ParseAddr(base::TrimSpace(line.substr(8)));
      // A gateway such as link#4 is not an address and leaves the earlier value as it was.
      if (a) g.Addr = *a;
    }
  }
  // The interface line decides; a gateway without one counts as no route.
  if (!found) return base::Error::New("no default route");
  return g;
}

}  // namespace rodiravo::exitnode
