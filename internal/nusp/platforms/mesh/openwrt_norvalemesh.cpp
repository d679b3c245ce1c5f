// Device.NUSP_NorvaleMesh.: the collector, the node rows, the settings in
// UCI package "nvmesh" and the daemon's commands.
#include "internal/nusp/platforms/mesh/openwrt_norvalemesh.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>

#include <re2/re2.h>

#include "internal/base/format.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/backend.hpp"
#include "internal/nusp/platforms/common/openwrt_router.hpp"

namespace rodiravo::nusp::platforms {

namespace {

// Presents a mesh daemon's configuration and live status as parameters below one object path,
// accepts writes to its settings and runs its restart and radio commands. A read goes from
// appendOpenWrtNorvaleMesh to appendNorvaleMeshFields, which writes the UCI options, derives a
// status word and then adds either the daemon's status document or a set of zeros. A write looks
// its name up in the settings table, lets that entry's check turn the value into the text to
// store, and hands the text to setUCIOption with the service script. A radio change is first
// turned into checked arguments, then run, and its before and after values are read from the
// output. The regular expressions and the settings table are the shared state; each is built on
// first use and only read afterwards.
const std::string kObj = "Device.NUSP_NorvaleMesh.";
const std::string kDaemon = "/usr/sbin/nmeshd";
const std::string kInitScript = "/etc/init.d/nmeshd";
const std::string kDefaultKeyFile = "/etc/nmeshd/control.key";
const std::string kKeystore = "/etc/nmeshd/agents.txt";
const std::string kNotInstalled = "NorvaleMesh is not installed on this device";

// Compiled once, shared read-only by every task.
const RE2& ifacePattern() {
  // The upper limit of 15 matches the longest interface name Linux allows. A leading dash passes
  // this pattern, so norvaleMeshRadioArgs tests for it separately before the name becomes a
  // command argument.
  static const RE2 re("^[A-Za-z0-9_.-]{1,15}$");
  return re;
}
const RE2& netIDPattern() {
  static const RE2 re("^[0-9a-fA-F]{16}$");
  return re;
}
const RE2& controllerIDPattern() {
  static const RE2 re("^[0-9a-fA-F]{32}$");
  return re;
}
const RE2& radioResultPattern() {
  // The unit marks stay outside the captures, so callers get bare numbers: "before=ch36
  // after=ch44" gives 36 and 44, and "before=20dBm after=17dBm" gives 20 and 17. At least one
  // whitespace character must separate the two parts.
  static const RE2 re(R"(before=(?:ch)?(-?[0-9]+)(?:dBm)?\s+after=(?:ch)?(-?[0-9]+)(?:dBm)?)");
  return re;
}

// The name itself (a link counts, wherever it leads).
bool exists(const std::string& root, const std::string& abs) {
  // The error_code overload does not throw. A path that cannot be examined yields a status that
  // counts as not existing, so callers see false rather than an exception.
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(norvaleMeshRootPath(root, abs), ec));
}

// Accepts only text that is a decimal number from end to end. Signs, spaces and trailing
// characters are refused, so "12x" and "-1" give nothing, as does a number too large for 64 bits.
// Callers trim first where blanks are to be tolerated.
std::optional<uint64_t> parseDecimal(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A PHY rate in Mbit/s as kbit/s; clamped so that no value can overflow.
uint64_t kbits(double mbps) {
  const double k = mbps * 1000.0;
  // Written as a negated comparison so that NaN, for which every ordering test is false, also ends
  // up as 0 along with negative rates.
  if (!(k > 0)) return 0;
  // As a double this literal rounds up to 2^64, one more than the largest uint64_t. The test
  // therefore has to include equality, because converting 2^64 itself would be undefined. Ordinary
  // rates pass through: 1.5 becomes 1500.
  if (k >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(k);
}

// Wraps the number in the message's Float type, which the typed setters used beside it do not
// cover here.
void setFloat(Message& m, const std::string& p, double v) { m.Set(p, Float(v)); }

}  // namespace

bool norvaleMeshInterfaceName(std::string_view s) { return RE2::FullMatch(s, ifacePattern()); }

// ---- node rows ----

void appendNorvaleMeshNode(Message& m, const std::string& prefix, bool self, const norvaleMeshNode& n) {
  m.SetString(prefix + "ID", n.id);
  m.SetBool(prefix + "Self", self);
  m.SetBool(prefix + "Stale", n.stale);
  m.SetBool(prefix + "TelemetryStale", n.telemetry_stale);
  m.SetUint(prefix + "Age", n.age_s);
  m.SetUint(prefix + "Reports", n.reports);
  m.SetUint(prefix + "ReportAge", n.report_age_s);
  // A stale node gets no round-trip values at all. For a current node a zero RTT is also left out,
  // so a reader must take a missing parameter as "not measured" and not expect a 0.
  if (!n.stale) {
    if (n.rtt_us != 0) m.SetUint(prefix + "RTT", n.rtt_us);
    if (n.rtt_ns) {
      // The percentiles arrive in nanoseconds and are written in whole microseconds, the unit of
      // RTT above. The division truncates, so 1999 ns becomes 1.
      m.SetUint(prefix + "RTTP50", n.rtt_ns->p50 / 1000);
      m.SetUint(prefix + "RTTP95", n.rtt_ns->p95 / 1000);
    }
  }
  m.SetBool(prefix + "HasFix", n.position.fix);
  // Coordinates are written only with a fix, since 0,0 is a real place and would be mistaken for a
  // position.
  if (n.position.fix) {
    setFloat(m, prefix + "Latitude", n.position.lat);
    setFloat(m, prefix + "Longitude", n.position.lon);
    m.SetInt(prefix + "Altitude", n.position.alt_m);
  }
  // The same capped number is used for the entry count and the loop, so the count always agrees
  // with the rows written. With ten radios the count is 8 and the last two are dropped.
  const size_t radios = std::min<size_t>(n.radios.size(), 8);
  m.SetUint(prefix + "RadioNumberOfEntries", radios);
  for (size_t i = 0; i < radios; ++i) {
    const auto& r = n.radios[i];
    // Rows are numbered from 1 while the vector index starts at 0. With the prefix of node 2, the
    // first radio is written below "Node.2.Radio.1.".
    const std::string p = base::Sprintf("%sRadio.%d.", prefix, i + 1);
    m.SetUint(p + "Index", r.index);
    m.SetString(p + "Band", r.band);
    m.SetUint(p + "Channel", r.channel);
    m.SetUint(p + "Width", r.width_mhz);
    m.SetInt(p + "TxPower", r.tx_power_dbm);
    m.SetUint(p + "Utilization", r.utilization);
    m.SetBool(p + "Backhaul", r.backhaul);
    m.SetBool(p + "MLO", r.mlo);
    // The link number is present only for a radio marked as MLO; otherwise its absence keeps a
    // default 0 from looking like a real link.
    if (r.mlo) m.SetUint(p + "MLDLink", r.mld_link);
    const std::string mac = formatNorvaleMeshMAC(r.mac);
    if (!mac.empty()) {
      uint8_t b[6];
      // Relies on the formatted address being two-digit pairs with one separator between them:
      // pair k starts at 3k, so k = 2 reads characters 6 and 7. std::stoi throws on text that is
      // not hex, which is why this runs only after the empty check.
      for (size_t k = 0; k < 6; ++k) b[k] = static_cast<uint8_t>(std::stoi(mac.substr(k * 3, 2), nullptr, 16));
      m.Set(p + "MAC", MAC(ByteView(b, 6)));
    }
    // A name that does not fit the interface pattern is replaced by an empty one; the rest of the
    // radio's row is kept.
    m.SetString(p + "Interface", norvaleMeshInterfaceName(r.iface) ? r.iface : std::string());
  }
  size_t written = 0;
  // The limit of 32 applies to the links looked at, not to the rows produced. Links skipped below
  // still use up part of it.
  const size_t looked = std::min<size_t>(n.links.size(), 32);
  for (size_t i = 0; i < looked; ++i) {
    const auto& l = n.links[i];
    const std::string peer = formatNorvaleMeshMAC(l.peer_mac);
    if (peer.empty()) continue;
    // The row number advances only for links with a usable peer address, so numbering has no gaps.
    // If the second of three links is skipped, the third becomes Link.2 and the final count is 2.
    const std::string p = base::Sprintf("%sLink.%d.", prefix, ++written);
    m.SetString(p + "PeerMAC", peer);
    m.SetUint(p + "Radio", l.radio);
    m.SetInt(p + "SignalStrength", l.rssi_dbm);
    m.SetUint(p + "Age", l.age_ms);
    m.SetUint(p + "Confidence", l.confidence);
    m.SetBool(p + "Backhaul", l.backhaul);
    m.SetBool(p + "Bidirectional", l.bidirectional);
    m.SetBool(p + "MLO", l.mlo);
    m.SetBool(p + "Approximate", l.approximate);
    const norvaleMeshLinkTelemetry* t = nullptr;
    for (const auto& cand : n.telemetry) {
      // Both the peer and the radio must match, because the same peer can appear on more than one
      // radio and each has its own counters. The first match wins.
      if (base::EqualFold(cand.peer_mac, l.peer_mac) && cand.radio == l.radio) {
        t = &cand;
        break;
      }
    }
    // HasTelemetry is written either way, but the counters only when a match was found. That lets
    // a reader tell "no data" from counters that are really zero.
    m.SetBool(p + "HasTelemetry", t != nullptr);
    if (t) {
      m.SetUint(p + "TxRate", kbits(t->tx_mbps));
      m.SetUint(p + "RxRate", kbits(t->rx_mbps));
      m.SetUint(p + "BytesSent", t->tx_bytes);
      m.SetUint(p + "BytesReceived", t->rx_bytes);
      m.SetUint(p + "Retransmissions", t->tx_retries);
      m.SetUint(p + "Failed", t->tx_failed);
      m.SetUint(p + "InactiveTime", t->inactive_ms);
    }
  }
  m.SetUint(prefix + "LinkNumberOfEntries", written);
}

// ---- collector ----

namespace {

// Stands in for writeDocument when there is no fresh status. It covers the scalar parameters and
// entry counts written there, so they stay present with empty values and every table reads as
// having no rows. A scalar added to writeDocument needs a matching line here, or it will vanish
// whenever the daemon is not running.
void writeZeros(Message& m) {
  const auto u = [&](const char* n) { m.SetUint(kObj + n, 0); };
  const auto b = [&](const char* n) { m.SetBool(kObj + n, false); };
  u("Uptime");
  b("ControllerAlive");
  u("AgentsConfigured");
  m.SetString(kObj + "Transport", "");
  b("MeshConnected");
  for (const char* n : {"TransportInterfaces", "ActiveNodes", "StaleNodes", "BackhaulLinks", "MLORadios",
                        "ChannelConflicts", "AuthFailures", "DecodeErrors"}) {
    u(n);
  }
  setFloat(m, kObj + "ExchangeSuccess", 0);
  for (const char* n : {"NodeNumberOfEntries", "SurveyNumberOfEntries", "DistanceNumberOfEntries",
                        "PlanChannelNumberOfEntries", "PlanHealNumberOfEntries", "Metrics.TxFrames",
                        "Metrics.RxFrames", "Metrics.TxBytes", "Metrics.RxBytes", "Metrics.ExchangesStarted",
                        "Metrics.ExchangesComplete", "Metrics.LatencyNumberOfEntries", "SteeringSent",
                        "VendorIEInjected"}) {
    u(n);
  }
  setFloat(m, kObj + "Metrics.FramesPerSecond", 0);
  b("SteeringAvailable");
}

void writeDocument(Message& m, const norvaleMeshStatus& s) {
  // The status document calls this role "controller", while the UCI option calls it "root". The
  // two spellings are compared in different places and must not be mixed up.
  const bool root = s.role == "controller";
  m.SetUint(kObj + "Uptime", s.uptime_s);
  // A controller counts itself as alive; other nodes report what they know about their controller.
  // MeshConnected goes the other way and can be true only on the controller.
  m.SetBool(kObj + "ControllerAlive", root || s.controller.alive);
  m.SetUint(kObj + "AgentsConfigured", s.agents_configured);
  m.SetString(kObj + "Transport", s.transport.type);
  m.SetUint(kObj + "TransportInterfaces", s.transport.interfaces);
  m.SetBool(kObj + "MeshConnected", root && s.topology.mesh_connected);
  m.SetUint(kObj + "ActiveNodes", s.active_nodes);
  m.SetUint(kObj + "StaleNodes", s.stale_nodes);
  m.SetUint(kObj + "BackhaulLinks", s.backhaul_links);
  m.SetUint(kObj + "MLORadios", s.mlo_radios);
  m.SetUint(kObj + "ChannelConflicts", s.environment.channel_conflicts);
  const auto& mt = s.metrics;
  setFloat(m, kObj + "ExchangeSuccess", mt.exchange_success_pct);
  m.SetUint(kObj + "AuthFailures", mt.auth_failures);
  m.SetUint(kObj + "DecodeErrors", mt.decode_errors);
  m.SetUint(kObj + "Metrics.TxFrames", mt.tx_frames);
  m.SetUint(kObj + "Metrics.RxFrames", mt.rx_frames);
  m.SetUint(kObj + "Metrics.TxBytes", mt.tx_bytes);
  m.SetUint(kObj + "Metrics.RxBytes", mt.rx_bytes);
  // A negative rate is raised to 0 before it is written.
  setFloat(m, kObj + "Metrics.FramesPerSecond", std::max(mt.frames_per_sec, 0.0));
  m.SetUint(kObj + "Metrics.ExchangesStarted", mt.exchanges_started);
  m.SetUint(kObj + "Metrics.ExchangesComplete", mt.exchanges_complete);
  size_t lat = 0;
  for (const char* step : {"announce_to_query", "full_rtt", "query_to_report"}) {
    const std::string name(step);
    auto p50 = mt.latency_ns.find(name + "_p50");
    // A step without a median gets no row, and the row number moves on only for steps that have
    // one. If only "full_rtt" is present it becomes Latency.1. A missing p95 or p99 does not drop
    // the row but is written as 0.
    if (p50 == mt.latency_ns.end()) continue;
    const auto get = [&](const char* suffix) {
      auto it = mt.latency_ns.find(name + suffix);
      return it == mt.latency_ns.end() ? uint64_t{0} : it->second / 1000;
    };
    const std::string p = base::Sprintf("%sMetrics.Latency.%d.", kObj, ++lat);
    m.SetString(p + "Name", name);
    m.SetUint(p + "P50", p50->second / 1000);
    m.SetUint(p + "P95", get("_p95"));
    m.SetUint(p + "P99", get("_p99"));
  }
  m.SetUint(kObj + "Metrics.LatencyNumberOfEntries", lat);
  m.SetBool(kObj + "SteeringAvailable", s.kernel_stack.steering.available);
  m.SetUint(kObj + "SteeringSent", s.kernel_stack.steering.sent);
  m.SetUint(kObj + "VendorIEInjected", s.kernel_stack.vendor_ie.injected);

  const size_t surveys = std::min<size_t>(s.surveys.size(), 16);
  m.SetUint(kObj + "SurveyNumberOfEntries", surveys);
  for (size_t i = 0; i < surveys; ++i) {
    const auto& sv = s.surveys[i];
    const std::string p = base::Sprintf("%sSurvey.%d.", kObj, i + 1);
    m.SetUint(p + "Frequency", sv.freq_mhz);
    m.SetInt(p + "Noise", sv.noise_dbm);
    // A survey without a utilization figure is written as 0, so here a 0 may mean either idle or
    // unknown.
    setFloat(m, p + "Utilization", sv.utilization_pct.value_or(0));
  }

  // Declared outside the branch below because nodes may point to it until the node loop has
  // finished.
  std::vector<norvaleMeshNode> leaf;
  const std::vector<norvaleMeshNode>* nodes = &s.nodes;
  if (!root) {
    // A node that is not the controller describes only itself, with its fields at the top level of
    // the document. They are gathered into a single entry so that the loop below serves both
    // roles. The entry takes the document's own id, so it is written as Node.1 with Self true.
    norvaleMeshNode n;
    n.id = s.node_id;
    n.radios = s.radios;
    n.links = s.links;
    n.position = s.position;
    n.telemetry = s.link_telemetry;
    leaf.push_back(std::move(n));
    nodes = &leaf;
  }
  const size_t count = std::min<size_t>(nodes->size(), 64);
  m.SetUint(kObj + "NodeNumberOfEntries", count);
  for (size_t i = 0; i < count; ++i) {
    // A root's nodes carry no telemetry: the decoder never fills it.
    const auto& n = (*nodes)[i];
    // Self is decided by comparing ids, so on a controller its own entry is marked wherever it
    // stands in the list.
    appendNorvaleMeshNode(m, base::Sprintf("%sNode.%d.", kObj, i + 1), n.id == s.node_id, n);
  }

  const size_t dist = std::min<size_t>(s.distances.size(), 128);
  m.SetUint(kObj + "DistanceNumberOfEntries", dist);
  for (size_t i = 0; i < dist; ++i) {
    const auto& d = s.distances[i];
    const std::string p = base::Sprintf("%sDistance.%d.", kObj, i + 1);
    m.SetString(p + "A", d.a);
    m.SetString(p + "B", d.b);
    setFloat(m, p + "Meters", d.meters);
  }
  const size_t chans = std::min<size_t>(s.plan.channels.size(), 64);
  m.SetUint(kObj + "PlanChannelNumberOfEntries", chans);
  for (size_t i = 0; i < chans; ++i) {
    const auto& c = s.plan.channels[i];
    const std::string p = base::Sprintf("%sPlanChannel.%d.", kObj, i + 1);
    m.SetString(p + "Node", c.node);
    m.SetUint(p + "Radio", c.radio);
    // Codes other than 1, 2 and 3 give an empty band, while the rest of the planned change is
    // still written.
    m.SetString(p + "Band", c.band_code == 1 ? "2.4GHz" : c.band_code == 2 ? "5GHz" : c.band_code == 3 ? "6GHz" : "");
    m.SetUint(p + "From", c.from);
    m.SetUint(p + "To", c.to);
  }
  const size_t heals = std::min<size_t>(s.plan.heals.size(), 64);
  m.SetUint(kObj + "PlanHealNumberOfEntries", heals);
  for (size_t i = 0; i < heals; ++i) {
    const auto& h = s.plan.heals[i];
    const std::string p = base::Sprintf("%sPlanHeal.%d.", kObj, i + 1);
    m.SetString(p + "Node", h.node);
    m.SetString(p + "Kind", h.kind);
    m.SetString(p + "Reason", h.reason);
  }
}

}  // namespace

void appendNorvaleMeshFields(Message& m, const std::string& root, const openWrtUCIReader& uci,
                             std::chrono::system_clock::time_point now) {
  // Without the daemon's binary only Installed and Status are written. Nothing below runs, so a
  // leftover configuration or status file has no effect.
  if (!exists(root, kDaemon)) {
    m.SetBool(kObj + "Installed", false);
    m.SetString(kObj + "Status", "not_installed");
    return;
  }
  m.SetBool(kObj + "Installed", true);
  // Stays empty when the package cannot be read or has no "global" section. Every option then
  // takes its default below, and the missing network id shows up later in StatusDetail.
  std::map<std::string, std::string> opts;
  if (auto cfg = uci.readUCIConfig("nvmesh")) {
    if (const auto* sec = cfg->findSection("global")) opts = sec->Options;
  }
  const auto opt = [&](const char* name) -> std::string {
    auto it = opts.find(name);
    return it == opts.end() ? std::string() : std::string(base::TrimSpace(it->second));
  };
  const auto flag = [&](const char* name, const char* def) {
    std::string v = opt(name);
    // The default applies only to an unset or blank option. Any other text must be exactly "1" to
    // count as true, so "yes" and "on" read as false.
    return (v.empty() ? std::string(def) : v) == "1";
  };
  const auto bounded = [&](const char* name, uint64_t bound) { return norvaleMeshUintOption(opt(name), bound); };

  // Any role other than "root", including an unset one, is treated as a relay here and in the
  // checks below.
  const bool isRoot = opt("role") == "root";
  const bool enabled = flag("enabled", "0");
  std::string keyFile = opt("key_file");
  if (keyFile.empty()) keyFile = kDefaultKeyFile;
  const bool keystore = exists(root, kKeystore);
  const bool keyFilePresent = exists(root, keyFile);

  m.SetBool(kObj + "Enable", enabled);
  m.SetString(kObj + "Role", isRoot ? "root" : "relay");
  m.SetString(kObj + "NetworkID", base::ToLower(opt("net")));
  m.SetString(kObj + "ControllerID", base::ToLower(opt("controller_id")));
  m.SetString(kObj + "ControllerAddress", opt("controller_addr"));
  {
    const std::string port = opt("port");
    auto v = parseDecimal(port.empty() ? "48213" : port);
    // An unset port shows the default 48213, but a stored value that cannot be a port, such as "0"
    // or "70000", leaves the parameter out instead of showing a default the configuration does not
    // contain.
    if (v && *v != 0 && *v <= 65535) m.SetUint(kObj + "Port", *v);
  }
  m.SetBool(kObj + "GPS", flag("gps", "0"));
  // The two roles depend on different files: the root on its agent keystore, a relay on its single
  // control key file.
  m.SetBool(kObj + "KeyPresent", isRoot ? keystore : keyFilePresent);
  m.SetString(kObj + "Backhaul.SSID", opt("backhaul_ssid"));
  m.SetString(kObj + "Backhaul.Radio", opt("backhaul_radio"));
  {
    std::string sta = opt("backhaul_sta_if");
    m.SetString(kObj + "Backhaul.Interface", sta.empty() ? "nmbhsta0" : sta);
  }
  m.SetString(kObj + "Backhaul.BSSID", base::ToLower(opt("backhaul_bssid")));
  {
    const std::string f = opt("backhaul_freq");
    auto v = parseDecimal(f.empty() ? "0" : f);
    // Unset reads as 0, which the setting treats as "any frequency". Text that is not a number, or
    // is above 65535, leaves the parameter out.
    if (v && *v <= 65535) m.SetUint(kObj + "Backhaul.Frequency", *v);
  }
  m.SetBool(kObj + "Backhaul.FourAddress", flag("backhaul_4addr", "0"));
  m.SetString(kObj + "Backhaul.MLOSSID", opt("backhaul_mlo_ssid"));
  m.SetString(kObj + "Backhaul.MLORadios", opt("backhaul_mlo_radios"));
  m.SetString(kObj + "Backhaul.MLOFrequencies", opt("backhaul_mlo_freqs"));
  m.SetBool(kObj + "Steering", flag("steering", "1"));
  m.SetBool(kObj + "Mesh11s", flag("mesh11s", "0"));
  m.SetString(kObj + "Mesh11s.ID", opt("mesh11s_id"));
  m.SetString(kObj + "Mesh11s.Radio", opt("mesh11s_radio"));
  m.SetString(kObj + "Mesh11s.Interface", opt("mesh11s_if"));
  m.SetUint(kObj + "Mesh11s.Frequency", bounded("mesh11s_freq", 7125));
  m.SetBool(kObj + "Mesh11s.Forwarding", flag("mesh11s_forwarding", "1"));
  m.SetString(kObj + "Mesh11s.Bridge", opt("mesh11s_bridge"));
  m.SetBool(kObj + "TDMA", flag("tdma", "0"));
  m.SetString(kObj + "TDMA.Interfaces", opt("tdma_interfaces"));
  m.SetUint(kObj + "TDMA.Interval", bounded("tdma_interval_ms", 60000));
  m.SetBool(kObj + "Mesh11sSupported", false);
  m.SetBool(kObj + "TDMASupported", false);
  m.SetUint(kObj + "BusyPoll", bounded("busy_poll_us", 1000));
  m.SetString(kObj + "SupportedOperations", "Restart,Radio.SetChannel,Radio.SetTxPower");

  // Names the first missing requirement only, in the order network id, key material, controller
  // id. The last is asked of relays alone. An empty detail means the configuration has what this
  // check needs, and the status below depends on that.
  std::string detail;
  if (opt("net").empty()) {
    detail = "network id is not set";
  } else if (isRoot) {
    if (!keystore) detail = "the root's agent keystore (/etc/nmeshd/agents.txt) is missing";
  } else if (!keyFilePresent) {
    detail = "the control key file (" + keyFile + ") is missing";
  } else if (opt("controller_id").empty()) {
    detail = "controller id is not set";
  }

  const auto reading = readNorvaleMeshStatus(now, root);
  const bool fresh = reading.fresh();
  // The order decides what is shown when several states apply. Disabled hides everything else, and
  // a configuration fault hides the daemon's own report. After that a fresh report means
  // "running", a readable but old one "stopped", and none at all "starting".
  std::string status = !enabled            ? "disabled"
                       : !detail.empty()   ? "misconfigured"
                       : reading.ok        ? (fresh ? "running" : "stopped")
                                           : "starting";
  m.SetString(kObj + "StatusFile", reading.path);
  m.SetString(kObj + "Status", status);
  m.SetString(kObj + "StatusDetail", detail);
  // These two need a fresh report, so a status file left by a stopped daemon cannot show the
  // backhaul as up. StatusAge and NodeID only need a readable report and stay filled in for an old
  // one.
  m.SetBool(kObj + "Backhaul.Managed", fresh && reading.status.backhaul.managed);
  m.SetBool(kObj + "Backhaul.Up", fresh && reading.status.backhaul.up);
  m.SetUint(kObj + "StatusAge",
            reading.ok ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(reading.age).count())
                       : 0);
  m.SetString(kObj + "NodeID", reading.ok ? reading.status.node_id : std::string());
  // Freshness alone chooses the branch, not the status word. While a report is still fresh its
  // figures are shown even if the status reads "disabled" or "misconfigured".
  if (fresh) {
    writeDocument(m, reading.status);
  } else {
    writeZeros(m);
  }
}

// ---- settings ----

std::optional<uint64_t> nuspUintValue(const Value& v) {
  // Unsigned values are taken as they are and signed ones only when not negative. Every other tag
  // goes through its text form, so the string " 42 " gives 42 and "-1" gives nothing.
  if (v.Tag == TypeTag::kUint) return v.AsUint();
  if (v.Tag == TypeTag::kInt) {
    if (v.AsInt() < 0) return std::nullopt;
    return static_cast<uint64_t>(v.AsInt());
  }
  return parseDecimal(base::TrimSpace(ValueToString(v)));
}

bool norvaleMeshSafeText(std::string_view s) {
  // The loop variable has to be unsigned. Where plain char is signed, bytes of UTF-8 text would be
  // negative and fail the test for control characters. Empty text passes.
  for (unsigned char c : s) {
    if (c < 32 || c == 127) return false;
    if (c == '"' || c == '\'' || c == '`' || c == '$' || c == '\\') return false;
  }
  return true;
}

namespace {

bool ssidText(std::string_view s) {
  // The limit counts bytes, as the SSID field does, not characters: 17 letters of two bytes each
  // make 34 and are refused.
  if (s.size() > 32) return false;
  for (char c : s) {
    if (c == '\0' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '`' || c == '$' || c == '\\') return false;
  }
  return true;
}

bool ifaceItem(std::string_view s) { return norvaleMeshInterfaceName(s); }
bool freqItem(std::string_view s) {
  // Parsing into 16 bits makes a number such as 70000 fail as out of range instead of wrapping
  // into the accepted band. Both ends, 2400 and 7125, are allowed.
  uint16_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size() && v >= 2400 && v <= 7125;
}

// Six bytes written as pairs joined by ":" or "-", or as three groups of
// four joined by "."; lower-case pairs joined by ":".
std::optional<std::string> parseMAC6(std::string_view s) {
  std::string hex;
  // Seventeen characters are six pairs and five separators. The separators stand at 2, 5, 8, 11
  // and 14 and must all equal the first, so a mix of ":" and "-" is refused.
  if (s.size() == 17 && (s[2] == ':' || s[2] == '-')) {
    for (size_t i = 0; i < 17; ++i) {
      if (i % 3 == 2) {
        if (s[i] != s[2]) return std::nullopt;
      } else {
        hex += s[i];
      }
    }
  } else if (s.size() == 14 && s[4] == '.') {
    for (size_t i = 0; i < 14; ++i) {
      // In the dotted form the separators fall at positions 4 and 9, leaving twelve digits.
      if (i % 5 == 4) {
        if (s[i] != '.') return std::nullopt;
      } else {
        hex += s[i];
      }
    }
  } else {
    return std::nullopt;
  }
  // Only the layout was checked so far. Whether the collected characters form an address is left
  // to formatNorvaleMeshMAC, whose empty result means refusal.
  std::string out = formatNorvaleMeshMAC(hex);
  if (out.empty()) return std::nullopt;
  return out;
}

// Describes one writable parameter: the UCI option behind it and the check that runs before
// storing. The check receives the value itself, for tests that depend on its type, and its trimmed
// text, for all others. What it returns is what gets stored, so normalising happens there too.
struct setting {
  const char* option;
  // The text to store, or the refusal.
  std::function<base::Result<std::string>(const Value&, const std::string&)> check;
};

base::Result<std::string> refuse(const char* msg) { return base::Unexpected(base::Error::New(msg)); }

// Decides by the value's tag and ignores the text. It has no refusal, so a flag write always
// yields "1" or "0".
setting flagSetting(const char* option) {
  return {option, [](const Value& v, const std::string&) -> base::Result<std::string> {
            return std::string(v.Tag == TypeTag::kTrue ? "1" : "0");
          }};
}

setting numberSetting(const char* option, uint64_t lo, uint64_t hi, bool zeroAllowed, bool zeroEmpty,
                      const char* msg) {
  // Captures by copy because the check outlives this call; msg is kept as a pointer, so callers
  // must pass a string literal. The range includes both ends, and zeroAllowed admits 0 below it.
  // With zeroEmpty a 0 is stored as empty text, which reads back as unset. For TDMA.Interval, 0
  // stores "", 500 is refused and 1000 stores "1000".
  return {option, [=](const Value& v, const std::string&) -> base::Result<std::string> {
            auto n = nuspUintValue(v);
            if (!n || !((*n >= lo && *n <= hi) || (zeroAllowed && *n == 0))) return refuse(msg);
            if (*n == 0 && zeroEmpty) return std::string();
            return std::to_string(*n);
          }};
}

setting nameSetting(const char* option, bool emptyOK, const char* msg) {
  return {option, [=](const Value&, const std::string& t) -> base::Result<std::string> {
            // Empty text can pass only through emptyOK, since the name pattern needs at least one
            // character.
            if ((t.empty() && emptyOK) || norvaleMeshInterfaceName(t)) return t;
            return refuse(msg);
          }};
}

setting listSetting(const char* option, bool (*item)(std::string_view), const char* msg) {
  return {option, [=](const Value&, const std::string& t) -> base::Result<std::string> {
            auto r = norvaleMeshList(t, item);
            if (!r) return refuse(msg);
            // Stores the rebuilt list, not the text that was sent, so "a, b" is saved as "a,b". An
            // empty list is accepted and clears the option.
            return *r;
          }};
}

const std::map<std::string, setting>& settings() {
  // Keys are parameter names with the object prefix removed, as setOpenWrtNorvaleMeshParam looks
  // them up. Initialising a function-local static is thread-safe, so concurrent first calls build
  // the table once.
  static const std::map<std::string, setting> table = [] {
    std::map<std::string, setting> t;
    for (auto [p, o] : std::initializer_list<std::pair<const char*, const char*>>{
             {"Enable", "enabled"}, {"GPS", "gps"}, {"Steering", "steering"}, {"TDMA", "tdma"},
             {"Mesh11s", "mesh11s"}, {"Mesh11s.Forwarding", "mesh11s_forwarding"},
             {"Backhaul.FourAddress", "backhaul_4addr"}}) {
      t.emplace(p, flagSetting(o));
    }
    t.emplace("Role", setting{"role", [](const Value&, const std::string& s) -> base::Result<std::string> {
                                if (s == "root" || s == "relay") return s;
                                return refuse("role must be root or relay");
                              }});
    t.emplace("NetworkID", setting{"net", [](const Value&, const std::string& s) -> base::Result<std::string> {
                                     // Empty text is accepted and clears the id; otherwise all 16
                                     // characters must be hex. Lower case is stored, the form the
                                     // collector also shows.
                                     if (s.empty() || RE2::FullMatch(s, netIDPattern())) return base::ToLower(s);
                                     return refuse("network id must be 16 hex characters");
                                   }});
    t.emplace("ControllerID",
              setting{"controller_id", [](const Value&, const std::string& s) -> base::Result<std::string> {
                        if (s.empty() || RE2::FullMatch(s, controllerIDPattern())) return base::ToLower(s);
                        return refuse("controller id must be 32 hex characters");
                      }});
    t.emplace("ControllerAddress",
              setting{"controller_addr", [](const Value&, const std::string& s) -> base::Result<std::string> {
                        if (s.empty()) return s;
                        auto a = base::netip::ParseAddr(s);
                        // An IPv4 address written in its IPv6-mapped form is accepted too, and
                        // Unmap turns it into plain dotted form before it is stored. Other IPv6
                        // addresses and host names are refused.
                        if (a && (a->Is4() || a->Is4In6())) return a->Unmap().String();
                        return refuse("controller address must be an IPv4 address");
                      }});
    // Zero is refused here, unlike in the numeric settings below, because no default is tied to
    // it.
    t.emplace("Port", numberSetting("port", 1, 65535, false, false, "port must be between 1 and 65535"));
    t.emplace("BusyPoll", numberSetting("busy_poll_us", 0, 1000, true, true, "busy-poll must be 0-1000 microseconds"));
    t.emplace("TDMA.Interval", numberSetting("tdma_interval_ms", 1000, 60000, true, true,
                                             "TDMA interval must be 1000-60000 ms, 0 for the default"));
    t.emplace("Mesh11s.Frequency", numberSetting("mesh11s_freq", 2400, 7125, true, true,
                                                 "802.11s frequency must be 2400-7125 MHz, 0 for the radio's own"));
    t.emplace("Backhaul.Frequency",
              numberSetting("backhaul_freq", 0, 7125, true, true, "backhaul frequency must be in MHz, 0 for any"));
    t.emplace("Mesh11s.ID", setting{"mesh11s_id", [](const Value&, const std::string& s) -> base::Result<std::string> {
                                      if (s.size() <= 32 && norvaleMeshSafeText(s)) return s;
                                      return refuse("802.11s mesh id is not valid");
                                    }});
    t.emplace("Mesh11s.Radio", nameSetting("mesh11s_radio", true, "802.11s radio is not a valid radio name"));
    t.emplace("Mesh11s.Interface",
              nameSetting("mesh11s_if", true, "802.11s interface is not a valid interface name"));
    t.emplace("Mesh11s.Bridge", nameSetting("mesh11s_bridge", true, "802.11s bridge is not a valid interface name"));
    t.emplace("Backhaul.Radio", nameSetting("backhaul_radio", true, "backhaul radio is not a valid radio name"));
    // The one name setting that cannot be cleared with empty text. An option that was never set
    // still reads as "nmbhsta0" in the collector.
    t.emplace("Backhaul.Interface",
              nameSetting("backhaul_sta_if", false, "backhaul interface is not a valid interface name"));
    t.emplace("Backhaul.SSID", setting{"backhaul_ssid", [](const Value&, const std::string& s) -> base::Result<std::string> {
                                         if (ssidText(s)) return s;
                                         return refuse("backhaul SSID is not valid");
                                       }});
    t.emplace("Backhaul.MLOSSID",
              setting{"backhaul_mlo_ssid", [](const Value&, const std::string& s) -> base::Result<std::string> {
                        if (ssidText(s)) return s;
                        return refuse("multi-link backhaul SSID is not valid");
                      }});
    t.emplace("Backhaul.BSSID",
              setting{"backhaul_bssid", [](const Value&, const std::string& s) -> base::Result<std::string> {
                        if (s.empty()) return s;
                        if (auto mac = parseMAC6(s)) return *mac;
                        return refuse("backhaul BSSID must be a MAC address");
                      }});
    t.emplace("TDMA.Interfaces", listSetting("tdma_interfaces", ifaceItem,
                                             "TDMA interfaces must be up to 4 interface names, comma separated"));
    t.emplace("Backhaul.MLORadios", listSetting("backhaul_mlo_radios", ifaceItem,
                                                "multi-link radios must be up to 4 radio names, comma separated"));
    t.emplace("Backhaul.MLOFrequencies",
              listSetting("backhaul_mlo_freqs", freqItem,
                          "multi-link frequencies must be up to 4 values in MHz, comma separated"));
    return t;
  }();
  return table;
}

}  // namespace

base::Result<std::string> norvaleMeshList(std::string_view s, bool (*item)(std::string_view)) {
  std::vector<std::string> parts;
  std::string cur;
  const auto flush = [&] {
    // Runs of separators produce no empty items: "5180, ,5500" gives two parts and is returned as
    // "5180,5500".
    if (!cur.empty()) parts.push_back(std::move(cur));
    // A moved-from string has an unspecified value, so it must be cleared before the next item is
    // collected.
    cur.clear();
  };
  for (char c : s) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      flush();
    } else {
      cur += c;
    }
  }
  // The last item has no separator after it and would be lost without this call.
  flush();
  // The count is checked before the items, so five entries are refused whatever they contain.
  // Empty input has no parts and returns an empty list, not an error.
  if (parts.size() > 4) return base::Unexpected(base::Error::New("too many items"));
  for (const auto& p : parts) {
    if (!item(p)) return base::Unexpected(base::Error::New("invalid item"));
  }
  return base::Join(parts, ",");
}

uint64_t norvaleMeshUintOption(std::string_view s, uint64_t bound) {
  auto v = parseDecimal(base::TrimSpace(s));
  // Blank, malformed and too large values all become 0, so callers cannot tell them from a stored
  // 0. With a bound of 1000, "1000" gives 1000 and "1001" gives 0.
  return v && *v <= bound ? *v : 0;
}

base::Error openWrtRouter::setOpenWrtNorvaleMeshParam(const base::Context& ctx, const std::string& path,
                                                      const Value& value) const {
  // Must come first: the lookup below cuts off the prefix by length and would take a wrong name,
  // or throw on a path shorter than the prefix.
  if (!base::HasPrefix(path, kObj)) return ErrPathUnsupported;
  if (!exists(norvaleMeshRoot, kDaemon)) return base::Error::New(kNotInstalled);
  // Text checks see the value without surrounding blanks, so a value made only of blanks counts as
  // empty and clears the options that allow it.
  const std::string text(base::TrimSpace(ValueToString(value)));
  const auto& table = settings();
  auto it = table.find(path.substr(kObj.size()));
  if (it == table.end()) return ErrPathUnsupported;
  auto stored = it->second.check(value, text);
  if (!stored) return stored.error();
  // Passes on the text returned by the check, so the configuration receives the normalised form. A
  // refused value has already returned above and changes nothing.
  return setUCIOption(ctx, "nvmesh", "global", it->second.option, *stored, true, kInitScript);
}

// ---- commands ----

base::Result<std::vector<std::string>> norvaleMeshRadioArgs(std::string_view kind, const std::string& iface,
                                                            uint64_t value, uint64_t revertSeconds, bool probe) {
  // The name check also rules out an empty string, which makes front() valid. A leading dash is
  // refused because the command line could take such a name for an option.
  if (!norvaleMeshInterfaceName(iface) || iface.front() == '-') {
    return base::Unexpected(base::Error::New("interface is not a valid interface name"));
  }
  // Checked although no argument carries it: the daemon's command line has no option for it yet.
  if (revertSeconds < 15 || revertSeconds > 600) {
    return base::Unexpected(base::Error::New("revert window must be 15-600 seconds"));
  }
  std::vector<std::string> args;
  if (kind == "channel") {
    if (value < 1 || value > 196) return base::Unexpected(base::Error::New("channel must be 1-196"));
    args = {"radio", "channel", "-iface", iface, "-channel", std::to_string(value)};
  } else if (kind == "txpower") {
    // The value is unsigned, so only the upper end needs a test; 0 dBm is a valid request.
    if (value > 30) return base::Unexpected(base::Error::New("transmit power must be 0-30 dBm"));
    args = {"radio", "txpower", "-iface", iface, "-dbm", std::to_string(value)};
  } else {
    return base::Unexpected(base::Errorf("unknown radio change %q", kind));
  }
  // The flag stands alone and carries no time; revertSeconds is range-checked above but has no
  // place in the list.
  if (probe) args.emplace_back("-revert");
  return args;
}

std::optional<std::pair<std::string, std::string>> parseNorvaleMeshRadioResult(std::string_view out) {
  std::string before, after;
  // A partial match finds the result between other lines of output, which matters because error
  // output is mixed into the same text.
  if (!RE2::PartialMatch(out, radioResultPattern(), &before, &after)) return std::nullopt;
  return std::make_pair(before, after);
}

base::Error openWrtRouter::RestartNorvaleMesh(const base::Context& ctx) {
  // The binary is checked before the script, so a device without the daemon is reported as not
  // installed and not as having a damaged service.
  if (!exists(norvaleMeshRoot, kDaemon)) return base::Error::New(kNotInstalled);
  if (!exists(norvaleMeshRoot, kInitScript)) return base::Error::New("the nmeshd service script is missing");
  auto [cctx, cancel] = base::WithTimeout(ctx, norvaleMeshRestartLimit);
  base::CommandOptions o;
  o.merge_stderr = true;
  // The same limit is set on the context and on the command itself, so the restart is bounded
  // through both.
  o.timeout = norvaleMeshRestartLimit;
  auto r = commandRunner(cctx, norvaleMeshRootPath(norvaleMeshRoot, kInitScript), {"restart"}, o);
  // Called before the result is examined so that the timeout context is released on failure as
  // well as on success.
  cancel();
  if (!r) return base::Errorf("restart nmeshd: %w", r.error());
  return {};
}

base::Result<std::pair<std::string, std::string>> openWrtRouter::runNorvaleMeshRadio(const base::Context& ctx,
                                                                                     std::string_view kind,
                                                                                     const std::string& iface,
                                                                                     uint64_t value,
                                                                                     uint64_t revertSeconds,
                                                                                     bool probe) {
  // Arguments are built before the installation check, so an invalid request is reported as such
  // even without the daemon, and no unchecked value reaches the command.
  auto args = norvaleMeshRadioArgs(kind, iface, value, revertSeconds, probe);
  if (!args) return base::Unexpected(args.error());
  if (!exists(norvaleMeshRoot, kDaemon)) return base::Unexpected(base::Error::New(kNotInstalled));
  auto [cctx, cancel] = base::WithTimeout(ctx, norvaleMeshRadioLimit);
  base::CommandOptions o;
  o.merge_stderr = true;
  o.timeout = norvaleMeshRadioLimit;
  auto r = commandRunner(cctx, norvaleMeshRootPath(norvaleMeshRoot, kDaemon), *args, o);
  cancel();
  if (!r) return base::Unexpected(base::Errorf("nmeshd radio %s: %w", kind, r.error()));
  // Both streams are searched as one text, so the result is found whichever of them carries it.
  auto pair = parseNorvaleMeshRadioResult(r->stdout_text + r->stderr_text);
  // A command that succeeds without printing both values is still an error, because the caller is
  // promised the pair and there is nothing to fill it with.
  if (!pair) return base::Unexpected(base::Errorf("nmeshd radio %s gave no before/after result", kind));
  return *pair;
}

base::Result<std::pair<std::string, std::string>> openWrtRouter::SetNorvaleMeshChannel(
    const base::Context& ctx, const NorvaleMeshRadioChange& c) {
  // The kind selects both the range check and the subcommand. The returned pair holds the channel
  // before and after as text, as printed by the daemon.
  return runNorvaleMeshRadio(ctx, "channel", c.Interface, c.Value, c.RevertSeconds, c.Probe);
}

base::Result<std::pair<std::string, std::string>> openWrtRouter::SetNorvaleMeshTxPower(
    const base::Context& ctx, const NorvaleMeshRadioChange& c) {
  // Shares the whole path with the channel change; here the value is in dBm and the returned pair
  // holds power levels.
  return runNorvaleMeshRadio(ctx, "txpower", c.Interface, c.Value, c.RevertSeconds, c.Probe);
}

void openWrtRouter::appendOpenWrtNorvaleMesh(Message& m) const {
  // The clock is read once here and passed down, so the report's age and freshness are judged
  // against the same moment.
  appendNorvaleMeshFields(m, norvaleMeshRoot, uci->reader, std::chrono::system_clock::now());
}

}  // namespace rodiravo::nusp::platforms
