/*
 * Turns raw neighbor entries and an interface list into merged rows and writes them as data-model
 * fields. Append handles the not-installed and disabled cases, then calls Build, which folds
 * entries of one device on one interface into a single row, completes the rows and sorts them
 * newest first. FirstSeen is the memory kept between calls; it is locked, while the rest works on
 * its arguments. The hosts-file functions stand beside this path and give names for addresses,
 * using the same address text as the rows.
 */
#include "internal/nusp/neighbors/neighbors.hpp"

#include <algorithm>
#include <set>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::nusp::neighbors {

namespace {

const std::string kPrefix = "Device.NUSP_Neighbors.";

std::string lowerTrim(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

base::netip::Addr addrOf(const std::vector<uint8_t>& ip) { return base::netip::AddrFromSlice(ip.data(), ip.size()); }

// Go's net.IP text: IPv4 (also IPv4-mapped) dotted, IPv6 compressed.
std::string ipText(const base::netip::Addr& a) { return a.Is4In6() ? a.Unmap().String() : a.String(); }

int64_t max64(int64_t a, int64_t b) { return a > b ? a : b; }

bool containsString(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Returns -1 for anything that is not a hex digit, which OUIFromMAC uses to skip separators.
int hexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool reachableState(std::string_view s) { return s == "reachable" || s == "permanent"; }

// Keys are interface name, a NUL and the address text, the same form Build looks up.
// GatewayAddress may hold several addresses separated by commas; pieces that do not parse are
// skipped.
std::set<std::string> gatewaySet(const std::vector<Interface>& ifaces) {
  std::set<std::string> out;
  for (const auto& i : ifaces) {
    if (base::TrimSpace(i.GatewayAddress).empty()) continue;
    for (const auto& piece : base::Split(i.GatewayAddress, ",")) {
      auto a = base::netip::ParseAddr(base::TrimSpace(piece));
      if (!a) continue;
      out.insert(i.Name + std::string(1, '\0') + ipText(*a));
    }
  }
  return out;
}

// Folds one entry into its row. The IPv4 address kept is the smallest as text, not as a number, so
// one ending in .10 wins over one ending in .9; the choice does not depend on the order of
// entries.
void mergeEntry(Row& r, const Entry& e, const base::netip::Addr& a) {
  if (a.Is4() || a.Is4In6()) {
    std::string t = a.Unmap().String();
    if (r.IPv4Address.empty() || t < r.IPv4Address) r.IPv4Address = t;
  } else {
    std::string t = a.String();
    if (!containsString(r.IPv6Addresses, t)) r.IPv6Addresses.push_back(t);
  }
  std::string s = NormalizeState(e.State);
  // The best-ranked state wins. An unknown state is empty with rank 0 and so cannot replace a
  // known one.
  if (stateRank(s) > stateRank(r.State)) r.State = s;
  r.Static = r.Static || e.Static;
  r.IsRouter = r.IsRouter || e.IsRouter;
  auto name = base::TrimSpace(e.HostName);
  // The first non-blank name stays, and its source is taken with it so that the two belong
  // together.
  if (r.HostName.empty() && !name.empty()) {
    r.HostName = truncate(name, 128);
    r.HostNameSource = NormalizeHostNameSource(e.HostNameSource);
  }
  // The sign is tested before the cast, as a negative time would become a huge unsigned one and
  // win.
  if (e.LastSeen > 0 && uint64_t(e.LastSeen) > r.LastSeenTime) r.LastSeenTime = uint64_t(e.LastSeen);
}

}  // namespace

// Returns the time recorded for the key, or 0 when there is none to report. With times 100, 160
// and 90 for one key the results are 0, 100 and 0: the first call only records, and the last has a
// clock behind the record. Later calls do not change the stored time.
int64_t FirstSeen::observe(const std::string& key, int64_t now) {
  std::lock_guard lock(mu_);
  if (auto it = seen_.find(key); it != seen_.end()) {
    return it->second > 0 && now >= it->second ? it->second : 0;
  }
  // Pruning before the insert keeps the map within its limit.
  if (seen_.size() >= kMaxFirstSeen) prune();
  seen_[key] = now;
  return 0;
}

size_t FirstSeen::size() {
  std::lock_guard lock(mu_);
  return seen_.size();
}

// Drops the older half, including ties with the median: times 10, 20, 30 and 40 leave only 40, and
// equal times empty the map. The caller must hold mu_, and the map must not be empty, because the
// median is read by index.
void FirstSeen::prune() {
  std::vector<int64_t> times;
  times.reserve(seen_.size());
  for (const auto& [k, t] : seen_) times.push_back(t);
  std::sort(times.begin(), times.end());
  int64_t median = times[times.size() / 2];
  std::erase_if(seen_, [median](const auto& kv) { return kv.second <= median; });
}

HostsTable ParseHostsFile(std::string_view text) {
  HostsTable out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    size_t withNL = nl == std::string_view::npos ? text.size() : nl + 1;
    // An overlong line ends the parse instead of being skipped; the names read before it are kept.
    // The newline counts towards the length.
    if (withNL > kMaxHostsLine) break;
    std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl);
    text.remove_prefix(withNL);
    if (out.size() >= kMaxHostsAddresses) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    auto fields = base::Fields(line);
    // A line needs an address and a name. Only the first name is used; further aliases on the line
    // are ignored.
    if (fields.size() < 2) continue;
    // A zone or a prefix length makes the address invalid here.
    if (fields[0].find('%') != std::string::npos) continue;
    auto a = base::netip::ParseAddr(fields[0]);
    if (!a) continue;
    std::string key = ipText(*a);
    // The first line for an address wins, and mapped and plain IPv4 forms count as the same
    // address because ipText made the key.
    if (key.empty() || out.count(key)) continue;
    out[key] = fields[1];
  }
  return out;
}

HostsTable LoadHostsFile(const std::string& path) {
  // The limit is 64 MiB. A failed read gives an empty table, which callers cannot tell from a file
  // without names.
  auto text = base::ReadFile(path, {.max_size = 64 << 20});
  if (!text) return {};
  return ParseHostsFile(*text);
}

std::string canonicalIP(const std::vector<uint8_t>& ip) {
  auto a = addrOf(ip);
  if (!a.IsValid()) return {};
  return ipText(a);
}

std::string NameFor(const HostsTable& hosts, const std::vector<uint8_t>& ip) {
  if (hosts.empty()) return {};
  // An invalid address becomes an empty key, which ParseHostsFile never stores, so it finds no
  // name.
  auto it = hosts.find(canonicalIP(ip));
  return it == hosts.end() ? std::string() : it->second;
}

// Folds case, surrounding blanks and synonyms: "unreachable" becomes "failed" and "static" becomes
// "permanent". Anything unknown gives an empty string.
std::string NormalizeState(std::string_view s) {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"reachable", "reachable"}, {"stale", "stale"},   {"delay", "delay"},         {"probe", "probe"},
      {"incomplete", "incomplete"}, {"failed", "failed"}, {"unreachable", "failed"}, {"permanent", "permanent"},
      {"static", "permanent"}};
  auto it = m.find(lowerTrim(s));
  return it == m.end() ? std::string() : it->second;
}

namespace {
// Blank input stays blank, so a value that was not given remains distinct from an unrecognised
// one, which becomes "other".
std::string fromList(std::string_view s, std::initializer_list<std::string_view> known) {
  std::string v = lowerTrim(s);
  if (v.empty()) return v;
  for (auto k : known) {
    if (v == k) return v;
  }
  return "other";
}
}  // namespace

std::string NormalizeHostNameSource(std::string_view s) {
  return fromList(s, {"dns", "dhcp", "mdns", "hosts", "llmnr", "netbios", "other"});
}

std::string NormalizeInterfaceType(std::string_view s) {
  return fromList(s, {"ethernet", "wifi", "bridge", "vpn", "virtual", "cellular", "other"});
}

// Expects the spelling NormalizeState returns; other text ranks 0, below "failed".
int stateRank(std::string_view s) {
  static const std::map<std::string, int, std::less<>> m = {{"reachable", 7}, {"permanent", 6}, {"delay", 5},
                                                            {"probe", 4},     {"stale", 3},     {"incomplete", 2},
                                                            {"failed", 1}};
  auto it = m.find(s);
  return it == m.end() ? 0 : it->second;
}

// Collects the first six hex digits in upper case, whatever separates them; with fewer than six
// the result is empty.
std::string OUIFromMAC(std::string_view mac) {
  std::string out;
  for (char c : mac) {
    if (hexNibble(c) < 0) continue;
    out += char(std::toupper(static_cast<unsigned char>(c)));
    if (out.size() == 6) return out;
  }
  return {};
}

bool LocallyAdministered(std::string_view mac) {
  auto oui = OUIFromMAC(mac);
  if (oui.empty()) return false;
  // The second hex digit holds the low bits of the first byte, where bit 1 marks a locally
  // administered address: DA has A = 10, which includes 2, while 3C has C = 12, which does not.
  return (hexNibble(oui[1]) & 2) != 0;
}

std::string normalizeMAC(const std::vector<uint8_t>& mac) {
  if (mac.empty()) return {};
  std::string s;
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i) s += ':';
    s += base::Sprintf("%02X", mac[i]);
  }
  // An address of zeros only counts as missing, so Build keys such an entry by its IP instead of
  // merging unrelated devices.
  if (s.find_first_not_of("0:") == std::string::npos) return {};
  return truncate(s, 32);
}

std::string truncate(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

std::string joinWithin(const std::vector<std::string>& items, size_t limit) {
  std::string out;
  for (const auto& it : items) {
    auto t = base::TrimSpace(it);
    if (t.empty()) continue;
    size_t add = t.size() + (out.empty() ? 0 : 1);
    // Stops at the first item that does not fit and never cuts one. With limit 10, "aaaa" and
    // "bbbbbb" would need 11, so only "aaaa" is returned, even if a shorter item follows.
    if (out.size() + add > limit) break;
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

std::vector<Row> Build(Instant now, FirstSeen* seen, const std::vector<Interface>& ifaces,
                       const std::vector<Entry>& entries) {
  int64_t nowSec = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  auto gateways = gatewaySet(ifaces);
  std::vector<Row> rows;
  std::map<std::string, size_t> byKey;
  const std::string zero(1, '\0');
  for (const auto& e : entries) {
    auto a = addrOf(e.IP);
    // The unmapped form is tested as well, so an IPv4-mapped unspecified or multicast address is
    // dropped like its plain form.
    if (!a.IsValid() || a.IsUnspecified() || a.Unmap().IsUnspecified() || a.IsMulticast() || a.Unmap().IsMulticast()) {
      continue;
    }
    std::string mac = normalizeMAC(e.MAC);
    std::string text = ipText(a);
    // Entries with the same MAC on one interface share a row, which joins a device's IPv4 and IPv6
    // addresses. Without a MAC the address identifies the row, and the "ip" part keeps such keys
    // apart from MAC keys.
    std::string key = e.Interface + zero + (mac.empty() ? "ip" + zero + text : mac);
    // The map holds indexes because rows may move in memory as it grows; the reference below is
    // taken after the push for the same reason.
    auto [it, fresh] = byKey.try_emplace(key, rows.size());
    if (fresh) {
      Row r;
      r.Interface = e.Interface;
      r.MACAddress = mac;
      r.key = key;
      rows.push_back(std::move(r));
    }
    Row& r = rows[it->second];
    mergeEntry(r, e, a);
    if (gateways.count(e.Interface + zero + text)) r.IsGateway = true;
  }
  // Runs after all entries are merged, since the flags depend on the final state and the address
  // list is sorted once complete.
  for (auto& r : rows) {
    r.OUI = OUIFromMAC(r.MACAddress);
    r.Reachable = reachableState(r.State);
    r.Static = r.Static || r.State == "permanent";
    if (r.LastSeenTime == 0) r.LastSeenTime = uint64_t(max64(nowSec, 0));
    std::sort(r.IPv6Addresses.begin(), r.IPv6Addresses.end());
    // Also records the key, so a row's first appearance reports 0 and later calls report the time
    // noted then.
    r.FirstSeenTime = seen ? uint64_t(max64(seen->observe(r.key, nowSec), 0)) : 0;
  }
  // Keys are unique, so the order is fully determined. Append cuts the list from the end, which
  // drops the neighbors seen longest ago.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.LastSeenTime != b.LastSeenTime) return a.LastSeenTime > b.LastSeenTime;
    if (a.Interface != b.Interface) return a.Interface < b.Interface;
    return a.key < b.key;
  });
  return rows;
}

void setEmpty(Message& msg, const std::string& prefix, std::string_view status, std::string_view detail) {
  msg.Set(prefix + "Status", String(status));
  msg.Set(prefix + "StatusDetail", String(truncate(detail, 256)));
  for (const char* p : {"InterfaceNumberOfEntries", "NeighborNumberOfEntries", "TotalNeighbors", "ReachableNeighbors",
                        "NamedNeighbors"}) {
    msg.Set(prefix + p, Uint(0));
  }
}

void Append(Message* msg, bool installed, bool enabled, Instant now, FirstSeen* seen, std::string_view platform,
            std::string_view status, std::string_view detail, const std::vector<Interface>& ifaces,
            const std::vector<Entry>& entries) {
  if (!msg) return;
  Message& m = *msg;
  const std::string& P = kPrefix;
  m.Set(P + "Installed", Bool(installed));
  m.Set(P + "Enable", Bool(enabled));
  if (!platform.empty()) m.Set(P + "Platform", String(platform));
  // Both early returns come before Build, so nothing is recorded in seen while the feature is
  // absent or off.
  if (!installed) return setEmpty(m, P, "not_installed", detail);
  if (!enabled) return setEmpty(m, P, "disabled", "");
  std::string st = status.empty() ? "ok" : std::string(status);
  m.Set(P + "Status", String(st));
  m.Set(P + "StatusDetail", String(truncate(detail, 256)));
  // Other statuses still write the rows below but leave out the collection time.
  if (st == "ok") {
    int64_t sec = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    m.Set(P + "LastCollectTime", Uint(uint64_t(max64(sec, 0))));
  }
  auto rows = Build(now, seen, ifaces, entries);
  std::map<std::string, uint64_t> perIface;
  uint64_t reachable = 0, named = 0;
  for (const auto& r : rows) {
    // Counts are taken over all rows, before the row limit applies, so TotalNeighbors can exceed
    // NeighborNumberOfEntries.
    ++perIface[r.Interface];
    if (r.Reachable) ++reachable;
    if (!r.HostName.empty()) ++named;
  }
  m.Set(P + "TotalNeighbors", Uint(rows.size()));
  m.Set(P + "ReachableNeighbors", Uint(reachable));
  m.Set(P + "NamedNeighbors", Uint(named));
  size_t n = std::min(ifaces.size(), kMaxInterfaceRows);
  m.Set(P + "InterfaceNumberOfEntries", Uint(n));
  for (size_t i = 0; i < n; ++i) {
    const auto& f = ifaces[i];
    std::string p = P + "Interface." + std::to_string(i + 1) + ".";
    m.Set(p + "Name", String(truncate(f.Name, 64)));
    m.Set(p + "Alias", String(truncate(f.Alias, 64)));
    m.Set(p + "Type", String(NormalizeInterfaceType(f.Type)));
    m.Set(p + "MACAddress", String(truncate(f.MACAddress, 32)));
    m.Set(p + "IPv4Address", String(truncate(f.IPv4Address, 64)));
    m.Set(p + "IPv6Addresses", String(joinWithin(f.IPv6Addresses, 512)));
    m.Set(p + "GatewayAddress", String(truncate(f.GatewayAddress, 64)));
    m.Set(p + "Up", Bool(f.Up));
    // Looks up the full name, as the rows are counted by it; the truncated one written above could
    // miss. Neighbors on an unlisted interface appear only in the totals.
    auto c = perIface.find(f.Name);
    m.Set(p + "NeighborCount", Uint(c == perIface.end() ? 0 : c->second));
  }
  size_t k = std::min(rows.size(), kMaxNeighborRows);
  m.Set(P + "NeighborNumberOfEntries", Uint(k));
  for (size_t i = 0; i < k; ++i) {
    const auto& r = rows[i];
    std::string p = P + "Neighbor." + std::to_string(i + 1) + ".";
    m.Set(p + "Interface", String(truncate(r.Interface, 64)));
    m.Set(p + "IPv4Address", String(truncate(r.IPv4Address, 64)));
    m.Set(p + "IPv6Addresses", String(joinWithin(r.IPv6Addresses, 512)));
    m.Set(p + "MACAddress", String(truncate(r.MACAddress, 32)));
    m.Set(p + "Vendor", String(truncate(r.Vendor, 64)));
    m.Set(p + "OUI", String(truncate(r.OUI, 16)));
    m.Set(p + "HostName", String(truncate(r.HostName, 128)));
    m.Set(p + "HostNameSource", String(r.HostNameSource));
    m.Set(p + "State", String(r.State));
    m.Set(p + "Reachable", Bool(r.Reachable));
    m.Set(p + "Static", Bool(r.Static));
    m.Set(p + "IsGateway", Bool(r.IsGateway));
    m.Set(p + "IsRouter", Bool(r.IsRouter));
    m.Set(p + "FirstSeenTime", Uint(r.FirstSeenTime));
    m.Set(p + "LastSeenTime", Uint(r.LastSeenTime));
  }
}

}  // namespace rodiravo::nusp::neighbors
