/*
 * Gathers the host's network state from procfs, sysfs and a few configuration files, and from
 * tools such as iptables-save, iw and ifconfig, and writes it into one Message as numbered rows
 * under a common prefix. CollectNetwork runs the collectors in turn; they share the Host as their
 * source and the Message as their output, and none reads what another wrote. Rows count from 1,
 * and a count field normally follows them. A missing source usually leaves its fields out instead
 * of raising an error. The parsers outside the anonymous namespace take plain text, so they work
 * without a live system.
 */
#include <charconv>
#include <filesystem>
#include <map>
#include <set>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/fiberonu/fiberonu.hpp"

namespace rodiravo::nusp::fiberonu {
namespace {

constexpr std::string_view kN = "Device.NUSP_ONU.Network.";
std::string N(std::string_view leaf) { return std::string(kN) + std::string(leaf); }
// Builds one row's field path: row("Interface", 2, "Name") gives
// Device.NUSP_ONU.Network.Interface.2.Name.
std::string row(std::string_view table, uint64_t i, std::string_view leaf) {
  return base::Sprintf("%s%s.%d.%s", kN, table, i, leaf);
}

// Accepts a value when the whole text is an unsigned number that fits in the given bits. Empty
// text, a sign, a 0x prefix or trailing characters give nullopt; with 8 bits 255 passes, but 256
// >> 8 is 1 and is refused.
std::optional<uint64_t> parseU(std::string_view s, int base, int bits) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  // Shifting a 64-bit value by 64 is undefined, so the full width skips this check.
  if (bits < 64 && v >> bits) return std::nullopt;
  return v;
}

// Directory order is unspecified, so the names are sorted to keep the row numbers built from them
// stable. *ok tells a folder that cannot be opened from an empty one.
std::vector<std::string> listDir(const std::string& dir, bool* ok) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  *ok = !ec;
  if (ec) return out;
  for (const auto& e : it) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The local IPv4 addresses of an interface: fib_trie's host entries whose
// prefix, in the main table, routes through that interface.
std::string ifaceIPv4(const Host& h, const std::string& name) {
  std::string trie = h.readText("/proc/net/fib_trie");
  std::string routes = h.readText("/proc/net/route");
  if (trie.empty() || routes.empty()) return "";
  std::vector<std::pair<uint32_t, uint32_t>> nets;  // network, mask (host order)
  auto lines = base::Split(routes, "\n");
  for (size_t i = 1; i < lines.size(); i++) {
    auto f = base::Fields(lines[i]);
    if (f.size() < 8 || f[0] != name) continue;
    auto d = parseU(f[1], 16, 32), mk = parseU(f[7], 16, 32);
    // A default route has mask 0 and would match any address, tying every local address to this
    // interface.
    if (!d || !mk || *mk == 0) continue;
    auto sw = [](uint32_t v) { return __builtin_bswap32(v); };
    nets.emplace_back(sw(static_cast<uint32_t>(*d)), sw(static_cast<uint32_t>(*mk)));
  }
  std::string prev;
  for (const auto& raw : base::Split(trie, "\n")) {
    std::string_view l = base::TrimSpace(raw);
    // The address stands on an earlier line than this marker, so prev carries it here. Loopback
    // addresses are passed over.
    if (base::HasPrefix(l, "/32 host LOCAL")) {
      if (!prev.empty() && !base::HasPrefix(prev, "127.")) {
        uint32_t ip = 0;
        int parts = 0;
        for (const auto& oct : base::Split(prev, ".")) {
          auto v = parseU(oct, 10, 8);
          if (!v) break;
          ip = ip << 8 | static_cast<uint32_t>(*v);
          parts++;
        }
        if (parts == 4) {
          for (auto [net, mask] : nets)
            if ((ip & mask) == net) return prev;
        }
      }
      continue;
    }
    if (base::HasPrefix(l, "|--") || base::HasPrefix(l, "+--")) {
      auto f = base::Fields(l.substr(3));
      prev = f.empty() ? "" : f[0];
    }
  }
  return "";
}

// Rows are numbered in the order of /proc/net/dev, so a number can shift when interfaces come or
// go. If the file is empty, not even the count is written.
void collectInterfaces(const Host& h, Message& m) {
  std::string text = h.readText("/proc/net/dev");
  if (text.empty()) return;
  uint64_t n = 0;
  for (const auto& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    size_t c = line.find(':');
    if (c == std::string_view::npos || base::HasPrefix(line, "Inter") || base::HasPrefix(line, "face")) continue;
    // The first colon ends the name. The counters may follow it without a space, so the line is
    // cut there before it is split into fields.
    std::string name(base::TrimSpace(line.substr(0, c)));
    if (name.empty()) continue;
    n++;
    m.SetString(row("Interface", n, "Name"), name);
    auto f = base::Fields(line.substr(c + 1));
    if (f.size() >= 11) {
      // Eight receive columns come before the transmit ones, so index 8 is the transmitted bytes.
      // The highest index used is 10, hence the check for 11 fields.
      static const std::pair<int, const char*> kCounters[] = {{0, "RxBytes"}, {1, "RxPackets"}, {2, "RxErrors"},
                                                              {8, "TxBytes"}, {9, "TxPackets"}, {10, "TxErrors"}};
      for (auto [i, leaf] : kCounters)
        if (auto v = parseU(f[i], 10, 64)) m.SetUint(row("Interface", n, leaf), *v);
    }
    if (auto ip = ifaceIPv4(h, name); !ip.empty()) m.SetString(row("Interface", n, "IPv4Address"), ip);
    std::string sys = "/sys/class/net/" + name + "/";
    std::string mac(base::TrimSpace(h.readText(sys + "address")));
    // Loopback reports an all-zero address; the field is left out for it.
    if (!mac.empty() && mac != "00:00:00:00:00:00") m.SetString(row("Interface", n, "MACAddress"), mac);
    std::string oper(base::TrimSpace(h.readText(sys + "operstate")));
    if (!oper.empty()) m.SetString(row("Interface", n, "OperState"), oper);
    if (auto mtu = parseU(base::TrimSpace(h.readText(sys + "mtu")), 10, 64)) m.SetUint(row("Interface", n, "MTU"), *mtu);
  }
  m.SetUint(N("InterfaceNumberOfEntries"), n);
}

void collectRoutes(const Host& h, Message& m) {
  std::string text = h.readText("/proc/net/route");
  if (text.empty()) return;
  auto lines = base::Split(text, "\n");
  uint64_t n = 0;
  // Starts at 1 to pass the title line. Shorter lines, such as the empty one after the last
  // newline, are dropped before n grows, so the rows have no gaps.
  for (size_t i = 1; i < lines.size(); i++) {
    auto f = base::Fields(lines[i]);
    if (f.size() < 8) continue;
    n++;
    m.SetString(row("Route", n, "Interface"), f[0]);
    m.SetString(row("Route", n, "Destination"), hexToIP(f[1]));
    m.SetString(row("Route", n, "Gateway"), hexToIP(f[2]));
    // Flags are printed in hex, but the metric in field 6 is decimal, so the two need different
    // bases.
    if (auto v = parseU(f[3], 16, 32)) m.SetUint(row("Route", n, "Flags"), *v);
    m.SetString(row("Route", n, "Mask"), hexToIP(f[7]));
    if (auto v = parseU(f[6], 10, 64)) m.SetUint(row("Route", n, "Metric"), *v);
  }
  m.SetUint(N("RouteNumberOfEntries"), n);
}

// Takes the next free row number and returns the one after its last row, so rows of several tables
// run on without gaps. If both commands fail, n comes back unchanged.
uint64_t collectOneIPTable(const Host& h, const base::Context& ctx, Message& m, const std::string& table, uint64_t n) {
  auto [tctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  auto r = h.run(tctx, "iptables-save", {"-t", table});
  // The fallback runs under the same five-second deadline as the first try, not a fresh one. It
  // prints policies as -P lines where iptables-save prints colon lines, so both forms are parsed
  // below.
  if (!r) r = h.run(tctx, "iptables", {"-t", table, "-S"});
  cancel();
  if (!r) return n;
  // Captures n by reference, so after n++ the same lambda names the next row.
  auto rule = [&](std::string_view leaf) { return base::Sprintf("%sFirewall.Rule.%d.%s", kN, n, leaf); };
  for (const auto& raw : base::Split(base::TrimSpace(r->stdout_text), "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == '*' || line == "COMMIT") continue;
    // A chain line such as ":FORWARD DROP [0:0]" gives Chain FORWARD and Policy DROP. These rows
    // get no Raw field.
    if (line[0] == ':') {
      m.SetString(rule("Table"), table);
      auto f = base::Fields(line.substr(1));
      if (f.size() >= 2) {
        m.SetString(rule("Chain"), f[0]);
        m.SetString(rule("Policy"), f[1]);
        m.SetString(rule("Type"), "policy");
      }
      n++;
    } else if (base::HasPrefix(line, "-A") || base::HasPrefix(line, "-P")) {
      m.SetString(rule("Table"), table);
      m.SetString(rule("Raw"), line);
      auto f = base::Fields(line);
      // The chain is the second word for both -A and -P: "-A INPUT -j mine" gives INPUT.
      if (f.size() >= 2) m.SetString(rule("Chain"), f[1]);
      if (base::HasPrefix(line, "-P")) {
        m.SetString(rule("Type"), "policy");
        if (f.size() >= 3) m.SetString(rule("Policy"), f[2]);
      } else {
        m.SetString(rule("Type"), "rule");
      }
      n++;
    }
  }
  return n;
}

void collectIPTables(const Host& h, const base::Context& ctx, Message& m) {
  // n is the next free row, not a count. If filter fills rows 1 to 4, nat starts at 5; at the end
  // the number of rows is n - 1.
  uint64_t n = 1;
  for (const char* t : {"filter", "nat", "mangle"}) n = collectOneIPTable(h, ctx, m, t, n);
  m.SetUint(N("Firewall.RuleNumberOfEntries"), n - 1);
}

// Reads dnsmasq's lease lines: expiry, MAC, IP, host name and an optional client ID. Lines with
// fewer than four fields are ignored and take no row number.
void parseDHCPLeases(Message& m, std::string_view text) {
  uint64_t n = 0;
  for (const auto& line : base::Split(base::TrimSpace(text), "\n")) {
    auto f = base::Fields(line);
    if (f.size() < 4) continue;
    n++;
    m.SetString(row("DHCP.Lease", n, "Expires"), f[0]);
    m.SetString(row("DHCP.Lease", n, "MACAddress"), f[1]);
    m.SetString(row("DHCP.Lease", n, "IPAddress"), f[2]);
    m.SetString(row("DHCP.Lease", n, "Hostname"), f[3]);
    if (f.size() >= 5) m.SetString(row("DHCP.Lease", n, "ClientID"), f[4]);
  }
  m.SetUint(N("DHCP.LeaseNumberOfEntries"), n);
}

void collectDHCP(const Host& h, Message& m) {
  // The first file with any text is used alone; leases from several files are not merged.
  for (const char* p : {"/tmp/dhcp.leases", "/var/lib/misc/dnsmasq.leases", "/tmp/dnsmasq.leases"}) {
    std::string t = h.readText(p);
    if (!t.empty()) return parseDHCPLeases(m, t);
  }
  if (!h.readText("/tmp/udhcpd.leases").empty()) {
    m.SetString(N("DHCP.LeasesFile"), "/tmp/udhcpd.leases");
    m.SetUint(N("DHCP.LeaseCount"), 0);
  }
}

void collectDNS(const Host& h, Message& m) {
  std::string text;
  // The search stops at the first file with text, so a later candidate matters just when the
  // earlier ones are missing or empty.
  for (const char* p : {"/etc/resolv.conf", "/tmp/resolv.conf", "/tmp/etc/resolv.conf", "/usr/etc/resolv.conf"}) {
    text = h.readText(p);
    if (!text.empty()) break;
  }
  if (text.empty()) return;
  uint64_t n = 0;
  for (const auto& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    auto f = base::Fields(line);
    if (base::HasPrefix(line, "nameserver")) {
      // n grows inside the call, after the field check, so a nameserver line without an address
      // leaves no gap in the rows.
      if (f.size() >= 2) m.SetString(row("DNS.Server", ++n, "Address"), f[1]);
    } else if (base::HasPrefix(line, "search") || base::HasPrefix(line, "domain")) {
      // Drops the keyword and keeps the rest: "search a.lan b.lan" is stored as "a.lan b.lan".
      if (f.size() >= 2) m.SetString(N("DNS.SearchDomain"), base::Join({f.begin() + 1, f.end()}, " "));
    }
  }
  m.SetUint(N("DNS.ServerNumberOfEntries"), n);
}

void collectWLANRadios(const Host& h, Message& m) {
  bool ok = false;
  auto phys = listDir(h.path("/sys/class/ieee80211"), &ok);
  // Without this folder the whole collector stops, so the WirelessInterface rows further down are
  // not written either.
  if (!ok) return;
  uint64_t n = 0;
  for (const auto& phy : phys) {
    n++;
    m.SetString(row("Radio", n, "Phy"), phy);
    bool lok = false;
    auto ifs = listDir(h.path("/sys/class/ieee80211/" + phy + "/device/net"), &lok);
    if (lok) m.SetString(row("Radio", n, "Interfaces"), base::Join(ifs, ","));
    std::string band(base::TrimSpace(h.readText("/sys/class/ieee80211/" + phy + "/band")));
    if (!band.empty()) m.SetString(row("Radio", n, "Band"), band);
  }
  m.SetUint(N("RadioNumberOfEntries"), n);
  std::string wl = h.readText("/proc/net/wireless");
  if (wl.empty()) return;
  auto lines = base::Split(wl, "\n");
  uint64_t w = 0;
  // The file opens with two title lines.
  for (size_t i = 2; i < lines.size(); i++) {
    std::string_view line = base::TrimSpace(lines[i]);
    size_t c = line.find(':');
    if (line.empty() || c == std::string_view::npos) continue;
    w++;
    m.SetString(row("WirelessInterface", w, "Name"), base::TrimSpace(line.substr(0, c)));
    auto f = base::Fields(line.substr(c + 1));
    // Field 0 is the status word, so link, level and noise start at 1. They stay text because the
    // kernel may print a dot after the number, which parseU would refuse.
    if (f.size() >= 4) {
      m.SetString(row("WirelessInterface", w, "LinkQuality"), f[1]);
      m.SetString(row("WirelessInterface", w, "SignalLevel"), f[2]);
      m.SetString(row("WirelessInterface", w, "NoiseLevel"), f[3]);
    }
  }
  m.SetUint(N("WirelessInterfaceNumberOfEntries"), w);
}

// One five-second deadline covers all interfaces together, so a slow one leaves less time for
// those after it. Station rows are numbered across interfaces, with Interface telling them apart.
void collectWLANStations(const Host& h, const base::Context& ctx, Message& m) {
  auto [sctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  uint64_t n = 0;
  for (const auto& ifn : wlanInterfaces(h)) {
    auto r = h.run(sctx, "iw", {"dev", ifn, "station", "dump"});
    if (!r) r = h.run(sctx, "iwpriv", {ifn, "show", "stainfo"});
    if (!r) continue;
    for (const auto& s : parseStationDump(r->stdout_text)) {
      n++;
      auto p = [&](std::string_view leaf) { return row("Station", n, leaf); };
      m.SetString(p("Interface"), ifn);
      m.SetString(p("MACAddress"), s.mac);
      if (!s.signal.empty()) m.SetString(p("Signal"), s.signal);
      if (!s.rxRate.empty()) m.SetString(p("RxBitrate"), s.rxRate);
      if (!s.txRate.empty()) m.SetString(p("TxBitrate"), s.txRate);
      // Zero is also what the parser leaves for a missing or malformed counter, so it is not
      // reported.
      if (s.rxBytes) m.SetUint(p("RxBytes"), s.rxBytes);
      if (s.txBytes) m.SetUint(p("TxBytes"), s.txBytes);
      if (!s.connected.empty()) m.SetString(p("ConnectedTime"), s.connected);
      if (!s.inactive.empty()) m.SetString(p("InactiveTime"), s.inactive);
    }
  }
  cancel();
  m.SetUint(N("StationNumberOfEntries"), n);
}

void collectWAN(const Host& h, const base::Context& ctx, Message& m) {
  std::vector<wanEntry> entries;
  auto [wctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  auto r = h.run(wctx, "ifconfig", {"-a"});
  cancel();
  // The wan_info file just adds detail to interfaces that ifconfig listed. If ifconfig fails, the
  // file is not read and the count is written as 0.
  if (r) {
    entries = parseIfconfig(r->stdout_text);
    std::string info = h.readText("/proc/tc3162/wan_info");
    if (!info.empty()) parseWANProc(info, entries);
  }
  uint64_t i = 0;
  for (const auto& e : entries) {
    i++;
    auto p = [&](std::string_view leaf) { return row("WAN", i, leaf); };
    m.SetString(p("Name"), e.name);
    m.SetBool(p("Active"), e.active);
    m.SetString(p("VLANMode"), e.vlanMode);
    m.SetString(p("VLANID"), e.vlanID);
    m.SetString(p("Priority"), e.priority);
    m.SetString(p("Mode"), e.wanMode);
    m.SetString(p("LinkMode"), e.linkMode);
    m.SetString(p("ServiceList"), e.serviceList);
    m.SetString(p("IPAddress"), e.ipAddress);
    m.SetString(p("Status"), e.status);
    m.SetString(p("Encapsulation"), e.encap);
  }
  m.SetUint(N("WANNumberOfEntries"), i);
}

}  // namespace

// Takes the low byte first, matching the little-endian form of /proc/net/route: 0002010A gives
// 10.1.2.0. Text that is not a 32-bit hex number is returned unchanged.
std::string hexToIP(std::string_view s) {
  auto v = parseU(s, 16, 32);
  if (!v) return std::string(s);
  uint32_t x = static_cast<uint32_t>(*v);
  return base::Sprintf("%d.%d.%d.%d", x & 0xff, (x >> 8) & 0xff, (x >> 16) & 0xff, x >> 24);
}

// Splits at the first colon, so a value may hold colons itself. "vid:100" gives vid, 100 and true;
// callers must check the flag before using the other two.
kv splitKV(std::string_view s) {
  size_t c = s.find(':');
  if (c == std::string_view::npos) return {};
  return {std::string(base::TrimSpace(s.substr(0, c))), std::string(base::TrimSpace(s.substr(c + 1))), true};
}

// A Station line opens a record and the key lines after it fill the latest one. Lines before the
// first record and unknown keys are ignored.
std::vector<stationInfo> parseStationDump(std::string_view text) {
  std::vector<stationInfo> out;
  // Plain digits are required, so "12 KB" gives 0. A number too large for 64 bits becomes
  // UINT64_MAX, because 0 would make the collector drop the field.
  auto bytes = [](const std::string& v) -> uint64_t {
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return 0;
    uint64_t x = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x, 10);
    if (ec == std::errc::result_out_of_range) return UINT64_MAX;
    return ec == std::errc() ? x : 0;
  };
  for (const auto& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (base::HasPrefix(line, "Station")) {
      auto f = base::Fields(line);
      if (f.size() >= 2) {
        out.emplace_back();
        out.back().mac = f[1];
      }
      continue;
    }
    if (out.empty()) continue;
    auto [k, v, ok] = splitKV(line);
    if (!ok) continue;
    auto& s = out.back();
    // The plain signal wins over the average in either order: it overwrites, while the average
    // fills in just when nothing is set.
    if (k == "signal") s.signal = v;
    else if (k == "signal avg") {
      if (s.signal.empty()) s.signal = v;
    } else if (k == "rx bitrate") s.rxRate = v;
    else if (k == "tx bitrate") s.txRate = v;
    else if (k == "rx bytes") s.rxBytes = bytes(v);
    else if (k == "tx bytes") s.txBytes = bytes(v);
    else if (k == "connected time") s.connected = v;
    else if (k == "inactive time") s.inactive = v;
  }
  return out;
}

// An interface counts as wireless when its sysfs folder has a wireless entry. The names come back
// sorted, and an unreadable folder gives an empty list.
std::vector<std::string> wlanInterfaces(const Host& h) {
  bool ok = false;
  std::vector<std::string> out;
  for (const auto& n : listDir(h.path("/sys/class/net"), &ok)) {
    std::error_code ec;
    if (std::filesystem::exists(h.path("/sys/class/net/" + n + "/wireless"), ec)) out.push_back(n);
  }
  return out;
}

// Handles both ifconfig layouts. An unindented line starts an interface block, and the indented
// lines after it belong to cur, which stays null for names that do not begin with nas or ppp.
std::vector<wanEntry> parseIfconfig(std::string_view out) {
  std::vector<wanEntry> entries;
  wanEntry* cur = nullptr;
  for (const auto& line : base::Split(out, "\n")) {
    if (!line.empty() && line[0] != ' ' && line[0] != '\t') {
      // Cleared at each new block, so the details of an interface that is not kept cannot land on
      // the entry before it.
      cur = nullptr;
      auto f = base::Fields(line);
      std::string name = f.empty() ? "" : f[0];
      // One layout prints "ppp0: flags=...", the other "ppp0  Link encap:...".
      if (base::HasSuffix(name, ":")) name.pop_back();
      if (name.size() >= 3 && (base::HasPrefix(name, "nas") || base::HasPrefix(name, "ppp"))) {
        wanEntry e;
        e.name = name;
        e.active = true;
        // nas0_100 gives VLAN ID 100 and mode TAG; ppp0 has no underscore and leaves both unset.
        if (size_t u = name.find('_'); u != std::string::npos) {
          e.vlanID = name.substr(u + 1);
          e.vlanMode = "TAG";
        }
        e.linkMode = base::HasPrefix(name, "ppp") ? "linkPPP" : "linkIP";
        entries.push_back(std::move(e));
        // The pointer holds until the vector grows again, and that happens after cur has been
        // reset at the next block.
        cur = &entries.back();
      }
    }
    if (!cur) continue;
    std::string_view l = base::TrimSpace(line);
    if (base::HasPrefix(l, "inet addr:")) {
      auto f = base::Fields(l.substr(10));
      if (!f.empty()) cur->ipAddress = f[0];
    } else if (l.find("inet ") != std::string_view::npos) {
      for (const auto& f : base::Fields(l)) {
        if (std::count(f.begin(), f.end(), '.') == 3 && !base::HasPrefix(f, "255.")) {
          cur->ipAddress = f;
          break;
        }
      }
    }
    // The block's first line is checked here too, since one layout puts the UP flag there and the
    // other on an indented line.
    if (l.find("UP") != std::string_view::npos) cur->status = "up";
  }
  return entries;
}

// Expects lines like "nas0_100 vid:100 pri:3". A name that is not in entries is skipped, never
// added, and a vid given here replaces the one taken from the interface name.
void parseWANProc(std::string_view text, std::vector<wanEntry>& entries) {
  for (const auto& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    auto f = base::Fields(line);
    if (f.size() < 2) continue;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const wanEntry& e) { return e.name == f[0]; });
    if (it == entries.end()) continue;
    for (size_t i = 1; i < f.size(); i++) {
      auto [k, v, ok] = splitKV(f[i]);
      if (!ok) continue;
      std::string key = base::ToLower(k);
      if (key == "pri" || key == "priority") it->priority = v;
      else if (key == "vid" || key == "vlanid") it->vlanID = v;
      else if (key == "vlanmode") it->vlanMode = v;
      else if (key == "mode") it->wanMode = v;
      else if (key == "encap") it->encap = v;
      else if (key == "service") it->serviceList = v;
    }
  }
}

// The collectors write to separate tables, so their order does not affect the result. The command
// deadlines add up to 25 seconds at most: five for each of three firewall tables, five for
// stations and five for WAN. The unnamed arguments are not used.
void CollectNetwork(const Host& h, const base::Context& ctx, std::string_view, std::string_view, std::string_view,
                    Message& m) {
  collectInterfaces(h, m);
  collectRoutes(h, m);
  collectIPTables(h, ctx, m);
  collectDHCP(h, m);
  collectDNS(h, m);
  collectWLANRadios(h, m);
  collectWLANStations(h, ctx, m);
  collectWAN(h, ctx, m);
}

}  // namespace rodiravo::nusp::fiberonu
