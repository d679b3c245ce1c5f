/*
 * Shows the router's DNS client, DHCPv4 pools and NTP client as message fields and writes changes
 * to them back into UCI. The collector needs the IP interface rows already in the message, since
 * it links services to interfaces through their Name fields and corrects AddressingType on those
 * rows. Server and pool numbers are not stored: the collector and the setters both count entries
 * in file order, and the two counts must follow the same rules or a write lands on the wrong
 * entry. A setter finds its section, writes the option or list, then asks the matching init script
 * to reload.
 */
#include "internal/nusp/platforms/openwrt/openwrt_services.hpp"

#include <charconv>
#include <limits>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/nusp/backend.hpp"
#include "internal/nusp/platforms/common/host_commands.hpp"
#include "internal/nusp/platforms/common/host_files.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_backend.hpp"

namespace rodiravo::nusp::platforms {

namespace {

using base::HasPrefix;
using base::HasSuffix;
using base::TrimSpace;
namespace netip = base::netip;

// A missing option and an empty one look the same to callers.
std::string option(const openWrtUCISection& s, const char* key) {
  auto it = s.Options.find(key);
  return it == s.Options.end() ? std::string() : it->second;
}

// The first candidate (trimmed) that names an IP interface.
std::string firstRef(const std::map<std::string, std::string>& refs, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    // Blank candidates cannot match, because messageInterfaceRefs stores no empty name. Callers
    // can therefore pass absent options as they are.
    if (auto it = refs.find(std::string(TrimSpace(n))); it != refs.end()) return it->second;
  }
  return {};
}

std::optional<netip::Addr> ipv4Of(std::string_view text) {
  if (text.find('%') != std::string_view::npos) return std::nullopt;  // no zone on IPv4; none kept
  auto a = netip::ParseAddr(TrimSpace(text));
  if (!a || !(a->Is4() || a->Is4In6())) return std::nullopt;
  return a->Unmap();
}

// The section found by name, else by type (the reader's rule).
std::string readUCIOption(const openWrtUCIReader& r, const std::string& package, const std::string& section,
                          const char* key) {
  auto cfg = r.readUCIConfig(package);
  if (!cfg) return {};
  const auto* s = cfg->findSection(section);
  return s ? option(*s, key) : std::string();
}

const base::Error& errBadLease =
    base::Error::Sentinel("nusp openwrt DHCP lease time must be -1 or a non-negative number of seconds");

}  // namespace

// ---- readers ----

std::map<std::string, std::string> messageInterfaceRefs(const Message& m) {
  // Maps interface names to their row paths. If two rows share a name, the later one wins.
  std::map<std::string, std::string> refs;
  for (const auto& f : m.Fields()) {
    if (!HasPrefix(f.Path, "Device.IP.Interface.") || !HasSuffix(f.Path, ".Name")) continue;
    const std::string name(TrimSpace(ValueToString(f.Val)));
    if (name.empty()) continue;
    // Cuts the four letters of "Name" but keeps the dot, so "Device.IP.Interface.2.Name" gives
    // "Device.IP.Interface.2.", ready for a field name to be added.
    refs[name] = f.Path.substr(0, f.Path.size() - 4);
  }
  return refs;
}

std::vector<std::string> openWrtNetworkDNSServers(const openWrtUCISection& s) {
  // A non-empty UCI list wins; otherwise the plain option is split at blanks, so one option may
  // hold several servers.
  if (auto it = s.Lists.find("dns"); it != s.Lists.end() && !it->second.empty()) return it->second;
  return base::Fields(option(s, "dns"));
}

std::vector<openWrtDNSBinding> openWrtDNSBindings(const std::vector<openWrtUCISection>& sections,
                                                  const std::map<std::string, std::string>& refs) {
  std::vector<openWrtDNSBinding> out;
  std::map<std::string, int> seen;
  for (const auto& s : sections) {
    // Counted for every section type before the filter, because an unnamed section is addressed by
    // its position among those of its own type: the second interface section is @interface[1].
    const int k = seen[s.Type]++;
    if (s.Type != "interface") continue;
    openWrtDNSBinding b;
    for (const auto& e : openWrtNetworkDNSServers(s)) {
      const std::string t(TrimSpace(e));
      // Entries that are not plain addresses get no server number. setOpenWrtDNSServer skips the
      // same ones, which keeps the numbering equal.
      if (isPlainIPAddress(t)) b.servers.push_back(t);
    }
    if (b.servers.empty()) continue;
    b.sectionRef = s.Name.empty() ? base::Sprintf("@%s[%d]", s.Type, k) : s.Name;
    // The device names are tried before the section name here; the addressing step in the
    // collector tries the section name first.
    b.interfaceRef = firstRef(refs, {option(s, "device"), option(s, "ifname"), s.Name});
    out.push_back(std::move(b));
  }
  return out;
}

netip::Addr addIPv4(const netip::Addr& a, int64_t n) {
  const auto b = a.As4();
  uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  v += static_cast<uint32_t>(static_cast<uint64_t>(n));
  return netip::AddrFrom4({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                           static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}

// Gives the first and last address of a pool, or nothing when the router or mask is not IPv4, the
// limit is not positive or the start is unreadable.
std::optional<std::pair<netip::Addr, netip::Addr>> openWrtDHCPRange(const netip::Addr& router,
                                                                    const netip::Addr& mask, std::string_view start,
                                                                    int64_t limit) {
  if (!router.Is4() || !mask.Is4() || limit <= 0) return std::nullopt;
  if (auto a = ipv4Of(start)) return std::make_pair(*a, addIPv4(*a, limit - 1));
  int64_t s = 0;
  if (!parseSignedDecimal(start, s) || s < 0) return std::nullopt;
  const auto r = router.As4(), m = mask.As4();
  const auto base = netip::AddrFrom4({static_cast<uint8_t>(r[0] & m[0]), static_cast<uint8_t>(r[1] & m[1]),
                                      static_cast<uint8_t>(r[2] & m[2]), static_cast<uint8_t>(r[3] & m[3])});
  return std::make_pair(addIPv4(base, s), addIPv4(base, s + limit - 1));
}

// The flag tells whether the text was understood, since 0 and -1 are both valid results. -1 stands
// for a lease without end, and the LeaseTime setter uses the same convention in the other
// direction.
std::pair<int64_t, bool> parseOpenWrtLeaseSeconds(std::string_view text) {
  const std::string t = base::ToLower(TrimSpace(text));
  if (t.empty()) return {0, false};
  if (t == "infinite") return {-1, true};
  int64_t n = 0;
  // Days are handled here, ahead of the duration parser: "2d" gives 172800.
  if (HasSuffix(t, "d")) {
    if (!parseSignedDecimal(std::string_view(t).substr(0, t.size() - 1), n)) return {0, false};
    // Checked before multiplying, as overflow of a signed integer is undefined behaviour.
    if (n > std::numeric_limits<int64_t>::max() / 86400 || n < std::numeric_limits<int64_t>::min() / 86400) {
      return {0, false};
    }
    return {n * 86400, true};
  }
  if (auto d = base::ParseDuration(t)) {
    // Fractions of a second are cut off.
    return {std::chrono::duration_cast<std::chrono::seconds>(*d).count(), true};
  }
  // A bare number counts as seconds.
  if (parseSignedDecimal(t, n)) return {n, true};
  return {0, false};
}

// ---- collection ----

void OpenWrtBackend::appendOpenWrtServiceFields(Message& m) const {
  const auto& reader = uci->reader;
  std::vector<openWrtUCISection> sections;
  // An unreadable network package leaves the list empty; the DNS, DHCP and NTP parts still run.
  if (auto cfg = reader.readUCIConfig("network")) sections = std::move(cfg->Sections);
  const auto refs = messageInterfaceRefs(m);
  // Points into sections, which must not grow or be moved from while this map is in use.
  std::map<std::string, const openWrtUCISection*> byName;
  for (const auto& s : sections) {
    if (s.Type != "interface") continue;
    // A DHCP pool refers to its network by this key, so the section name comes first and the
    // device is only a fallback.
    if (auto key = firstNonEmpty({s.Name, option(s, "device"), option(s, "ifname")}); !key.empty()) byName[key] = &s;
  }

  // Addressing type, in place on the rows the interface collector wrote.
  for (const auto& s : sections) {
    if (s.Type != "interface") continue;
    const std::string ref = firstRef(refs, {s.Name, option(s, "device"), option(s, "ifname")});
    if (ref.empty()) continue;
    const std::string proto = base::ToLower(TrimSpace(option(s, "proto")));
    // Any protocol other than an empty one or "static" is shown as DHCP.
    const std::string type = proto.empty() || proto == "static" ? "Static" : "DHCP";
    // Paths are gathered first and set afterwards, so the message is not changed while its fields
    // are being walked.
    std::vector<std::string> paths;
    for (const auto& f : m.Fields()) {
      if (HasPrefix(f.Path, ref + "IPv4Address.") && HasSuffix(f.Path, ".AddressingType")) paths.push_back(f.Path);
    }
    for (const auto& p : paths) m.Set(p, String(type));
  }

  // DNS client.
  size_t n = 0;
  for (const auto& b : openWrtDNSBindings(sections, refs)) {
    for (const auto& server : b.servers) {
      // Runs on across interfaces: with one server on the first and two on the second, the second
      // interface holds numbers 2 and 3.
      ++n;
      const std::string p = base::Sprintf("Device.DNS.Client.Server.%d.", n);
      appendField(m, p + "Enable", Bool(true));
      appendField(m, p + "Status", String("Enabled"));
      appendField(m, p + "Alias", String(base::Sprintf("dns-%d", n)));
      appendField(m, p + "DNSServer", String(server));
      if (!b.interfaceRef.empty()) appendField(m, p + "Interface", String(b.interfaceRef));
      appendField(m, p + "Type", String("Static"));
    }
  }
  appendField(m, "Device.DNS.Client.Enable", Bool(n > 0));
  appendField(m, "Device.DNS.Client.Status", String(n > 0 ? "Enabled" : "Disabled"));
  appendField(m, "Device.DNS.Client.ServerNumberOfEntries", Uint(n));

  // DHCPv4 pools.
  if (auto dhcp = reader.readUCIConfig("dhcp")) {
    // Keeps just the dhcp sections, in file order. The position in this list plus one is the pool
    // number that setOpenWrtDHCPPoolOption looks up.
    std::vector<const openWrtUCISection*> pools;
    for (const auto& s : dhcp->Sections) {
      if (s.Type == "dhcp") pools.push_back(&s);
    }
    appendField(m, "Device.DHCPv4.Server.PoolNumberOfEntries", Uint(pools.size()));
    bool anyEnabled = false;
    for (size_t i = 0; i < pools.size(); ++i) {
      const auto& pool = *pools[i];
      const std::string p = base::Sprintf("Device.DHCPv4.Server.Pool.%d.", i + 1);
      // UCI stores the opposite flag: ignore set to 1 means the pool is off, and a pool without
      // the option is on.
      const bool enabled = !parseOpenWrtBool(option(pool, "ignore"), false);
      anyEnabled = anyEnabled || enabled;
      appendField(m, p + "Enable", Bool(enabled));
      appendField(m, p + "Status", String(enabled ? "Enabled" : "Disabled"));
      const std::string alias(TrimSpace(pool.Name));
      appendField(m, p + "Alias", String(alias.empty() ? base::Sprintf("pool-%d", i + 1) : alias));
      appendField(m, p + "Order", String(std::to_string(i + 1)));
      // The pool's own name stands in when it names no interface.
      const std::string ifName = firstNonEmpty({option(pool, "interface"), pool.Name});
      const openWrtUCISection* net = nullptr;
      if (auto it = byName.find(ifName); it != byName.end()) net = it->second;
      const std::string netDevice = net ? option(*net, "device") : "", netIfname = net ? option(*net, "ifname") : "";
      if (auto ref = firstRef(refs, {netDevice, netIfname, ifName}); !ref.empty()) {
        appendField(m, p + "Interface", String(ref));
      }
      if (net) {
        if (auto router = ipv4Of(option(*net, "ipaddr"))) {
          // A missing or unreadable netmask is taken as 255.255.255.0.
          const auto mask = ipv4Of(option(*net, "netmask")).value_or(netip::AddrFrom4({255, 255, 255, 0}));
          appendField(m, p + "SubnetMask", IP4(mask.As4()));
          appendField(m, p + "IPRouters", List({IP4(router->As4())}));
          int64_t limit = 0;
          // An unreadable limit becomes 0, for which openWrtDHCPRange returns nothing, so both
          // range fields are left out while the mask and router stay.
          if (!parseSignedDecimal(TrimSpace(option(pool, "limit")), limit)) limit = 0;
          if (auto range = openWrtDHCPRange(*router, mask, TrimSpace(option(pool, "start")), limit)) {
            appendField(m, p + "MinAddress", IP4(range->first.As4()));
            appendField(m, p + "MaxAddress", IP4(range->second.As4()));
          }
        }
        if (auto dns = openWrtNetworkDNSServers(*net); !dns.empty()) {
          std::vector<Value> items;
          // Entries go in as configured, without the address check that openWrtDNSBindings makes.
          for (const auto& d : dns) items.push_back(String(d));
          appendField(m, p + "DNSServers", List(std::move(items)));
        }
      }
      if (const std::string domain(TrimSpace(option(pool, "domain"))); !domain.empty()) {
        appendField(m, p + "DomainName", String(domain));
      }
      // A missing or unreadable lease time writes no field, so it cannot be mistaken for 0.
      if (auto [secs, ok] = parseOpenWrtLeaseSeconds(option(pool, "leasetime")); ok) {
        appendField(m, p + "LeaseTime", Int(secs));
      }
    }
    // The server as a whole counts as enabled when at least one pool is.
    appendField(m, "Device.DHCPv4.Server.Enable", Bool(anyEnabled));
  }

  // NTP client.
  const auto servers = reader.readUCIList("system", "timeserver", "server");
  // Time sync counts as on when the option is missing.
  const bool enabled = parseOpenWrtBool(readUCIOption(reader, "system", "timeserver", "enabled"), true);
  // The five numbered fields are written in every case, blank past the end of the list. Further
  // servers appear only in the Servers list below.
  for (int j = 1; j <= 5; ++j) {
    const std::string v = static_cast<size_t>(j) <= servers.size() ? std::string(TrimSpace(servers[j - 1])) : "";
    appendField(m, base::Sprintf("Device.Time.NTPServer%d", j), String(v));
  }
  // With no servers and sync off there is no client row. The return also skips whatever is added
  // below this point.
  if (servers.empty() && !enabled) {
    appendField(m, "Device.Time.ClientNumberOfEntries", Uint(0));
    return;
  }
  std::string status = "Disabled";
  if (enabled) {
    // The kernel is asked only when sync is enabled; an unknown state is reported as not
    // synchronized.
    auto [synced, known] = readKernelClockSync();
    status = synced && known ? "Synchronized" : "Unsynchronized";
  }
  std::vector<Value> list;
  for (const auto& s : servers) {
    // Blank entries are dropped from the list, though they keep their place in the numbered fields
    // above.
    if (auto t = TrimSpace(s); !t.empty()) list.push_back(String(t));
  }
  appendField(m, "Device.Time.ClientNumberOfEntries", Uint(1));
  appendField(m, "Device.Time.Client.1.Enable", Bool(enabled));
  appendField(m, "Device.Time.Client.1.Status", String(status));
  appendField(m, "Device.Time.Client.1.Alias", String("system-ntp"));
  appendField(m, "Device.Time.Client.1.Mode", String("Unicast"));
  appendField(m, "Device.Time.Client.1.Port", Uint(123));
  appendField(m, "Device.Time.Client.1.Version", Uint(4));
  appendField(m, "Device.Time.Client.1.Servers", List(std::move(list)));
}

// ---- setters ----

base::Error OpenWrtBackend::setOpenWrtServiceParam(const base::Context& ctx, const std::string& path,
                                                   const Value& value) const {
  if (path == "Device.Time.Client.1.Enable") return setTimeEnabled(ctx, value.AsBool());
  if (path == "Device.Time.Client.1.Servers") return setOpenWrtTimeServers(ctx, value);
  // One numbered server is changed by rebuilding the whole list, so the older entries go through
  // the name check again as well.
  if (auto [n, ok] = ntpServerIndex(path); ok) {
    const auto current = uci->reader.readUCIList("system", "timeserver", "server");
    std::vector<Value> items;
    for (const auto& s : replaceNTPServerAt(current, n, valueAsText(value))) items.push_back(String(s));
    return setOpenWrtTimeServers(ctx, List(std::move(items)));
  }
  if (path == "Device.DHCPv4.Server.Enable") return setAllOpenWrtDHCPPools(ctx, value.AsBool());
  if (path == "Device.NUSP_DNS.Servers") return setOpenWrtDNSServers(ctx, value);
  if (auto [n, ok] = indexedServicePath(path, "Device.DNS.Client.Server.", ".DNSServer"); ok) {
    return setOpenWrtDNSServer(ctx, n, std::string(TrimSpace(valueAsText(value))));
  }
  if (auto [n, ok] = indexedServicePath(path, "Device.DHCPv4.Server.Pool.", ".Enable"); ok) {
    // Enabling a pool means clearing its ignore flag.
    return setOpenWrtDHCPPoolOption(ctx, n, "ignore", value.AsBool() ? "0" : "1");
  }
  if (auto [n, ok] = indexedServicePath(path, "Device.DHCPv4.Server.Pool.", ".LeaseTime"); ok) {
    // Unsigned values above the signed range are large lease times, not negative ones.
    const bool huge = value.Tag == TypeTag::kUint && value.AsUint() > uint64_t(std::numeric_limits<int64_t>::max());
    const int64_t secs = value.Tag == TypeTag::kUint ? static_cast<int64_t>(value.AsUint())
                         : value.Tag == TypeTag::kInt ? value.AsInt()
                                                      : 0;
    // Tested before the range check, because the signed copy of such a value would be negative.
    // The text is made from the unsigned value.
    if (huge) return setOpenWrtDHCPPoolOption(ctx, n, "leasetime", std::to_string(value.AsUint()) + "s");
    if (secs < -1) return errBadLease;
    // The unit is written out, so 3600 is stored as "3600s"; "infinite" reads back as -1.
    return setOpenWrtDHCPPoolOption(ctx, n, "leasetime", secs == -1 ? "infinite" : std::to_string(secs) + "s");
  }
  return ErrPathUnsupported;
}

// Replaces the whole server list. Every name is checked before the write, so one bad name leaves
// the configuration as it was.
base::Error OpenWrtBackend::setOpenWrtTimeServers(const base::Context& ctx, const Value& value) const {
  const auto list = valueStringList(value);
  // The time service hands these names to its daemon on a command line.
  for (const auto& s : list) {
    if (auto err = checkNTPServerName(s)) return base::Errorf("nusp openwrt set NTP servers: %w", err);
  }
  // Names the section to write by its own name or its type, following the reader's lookup.
  const auto ref = uci->reader.resolveUCISectionRef("system", "timeserver");
  if (auto err = uci->writeUCIListViaFile("system", ref, "server", list)) {
    return base::Errorf("nusp openwrt set NTP servers: %w", err);
  }
  (void)uci->reloadScript(ctx, "/etc/init.d/sysntpd");
  // The outcome of the reload is dropped: the new list is already written, so the call reports
  // success.
  return {};
}

// Replaces the n-th DNS server, counted from 1 across the interface sections just as the collector
// numbers them. A number beyond the last server, or 0, gives ErrPathNotFound; servers are not
// appended here.
base::Error OpenWrtBackend::setOpenWrtDNSServer(const base::Context& ctx, uint64_t n, const std::string& text) const {
  if (!isPlainIPAddress(text)) return base::Errorf("nusp openwrt invalid DNS server %q", text);
  auto cfg = uci->reader.readUCIConfig("network");
  if (!cfg) return cfg.error();
  uint64_t seen = 0;
  // The position by type is counted before the filter, to build the same reference for an unnamed
  // section as openWrtDNSBindings does.
  std::map<std::string, int> count;
  for (const auto& s : cfg->Sections) {
    const int k = count[s.Type]++;
    if (s.Type != "interface") continue;
    // Every entry stays in its place: only the n-th address is replaced.
    std::vector<std::string> entries = openWrtNetworkDNSServers(s);
    bool hit = false;
    for (auto& e : entries) {
      // Not numbered by the collector, so not counted, yet the entry stays in the list that is
      // written back.
      if (!isPlainIPAddress(TrimSpace(e))) continue;
      // The count carries on from section to section. With one server on the first interface and
      // two on the second, n = 3 reaches the second entry of the second one.
      if (++seen == n) {
        e = text;
        hit = true;
        break;
      }
    }
    if (!hit) continue;
    const std::string ref = s.Name.empty() ? base::Sprintf("@%s[%d]", s.Type, k) : s.Name;
    // The whole list of this section is written back; the other sections are not touched.
    if (auto err = uci->writeUCIListViaFile("network", ref, "dns", entries)) return err;
    (void)uci->reloadScript(ctx, "/etc/init.d/network");
    return {};
  }
  return ErrPathNotFound;
}

// Switches the pools one by one, with a write and a dnsmasq reload for each. It stops at the first
// error, and pools already switched keep their new state. With no pools it succeeds without
// writing.
base::Error OpenWrtBackend::setAllOpenWrtDHCPPools(const base::Context& ctx, bool enable) const {
  auto cfg = uci->reader.readUCIConfig("dhcp");
  if (!cfg) return cfg.error();
  // Counting up front is enough: the loop changes an option in existing sections and adds none, so
  // pool numbers hold between the writes.
  uint64_t pools = 0;
  for (const auto& s : cfg->Sections) pools += s.Type == "dhcp" ? 1 : 0;
  for (uint64_t m = 1; m <= pools; ++m) {
    if (auto err = setOpenWrtDHCPPoolOption(ctx, m, "ignore", enable ? "0" : "1")) return err;
  }
  return {};
}

// Writes one option of the n-th dhcp section, counted from 1 as in the collector. Sections of
// other types do not count.
base::Error OpenWrtBackend::setOpenWrtDHCPPoolOption(const base::Context& ctx, uint64_t n, const std::string& key,
                                                     const std::string& text) const {
  auto cfg = uci->reader.readUCIConfig("dhcp");
  if (!cfg) return cfg.error();
  uint64_t k = 0;
  for (const auto& s : cfg->Sections) {
    if (s.Type != "dhcp") continue;
    if (++k != n) continue;
    // Pool numbers start at 1 but UCI positions at 0, so an unnamed third pool is @dhcp[2].
    const std::string ref = s.Name.empty() ? base::Sprintf("@dhcp[%d]", k - 1) : s.Name;
    if (auto err = uci->writeUCIOptionViaFile("dhcp", ref, key, text)) return err;
    (void)uci->reloadScript(ctx, "/etc/init.d/dnsmasq");
    return {};
  }
  // Reached when n is 0 or larger than the number of pools; nothing has been written then.
  return ErrPathNotFound;
}

}  // namespace rodiravo::nusp::platforms
