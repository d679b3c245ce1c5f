/*
 * Samples interface counters, firewall rule counters and the wired hosts known to bridges in the
 * background, turns counter differences into rates with a short history, and writes the latest
 * result into a message. Each pass of the coordinator's loop reads through the functions in deps_
 * without a lock, then takes mu_ to compare with the previous pass and replace the current result.
 * Readers receive a copy made under the same mutex. The first snapshotAndStart starts the loop, so
 * messages say "Collecting" until one pass is done, and rates appear from the second pass at the
 * earliest.
 */
#include "internal/nusp/platforms/host/traffic_telemetry.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/diaglog/diaglog.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"

namespace rodiravo::nusp::platforms {

namespace {

// Reaches only readers that take the context. In a pass that is the firewall reader; the sysfs
// readers are not given it.
constexpr auto kPassLimit = std::chrono::seconds(20);

Instant utcNow(base::Clock& c) { return std::chrono::time_point_cast<std::chrono::nanoseconds>(c.Now()); }

// Whole seconds and the rest are converted separately, which keeps the fraction exact to the
// nanosecond count: 1.5 s becomes 1 + 500000000 / 1e9.
double secondsBetween(Instant from, Instant to) {
  auto d = to - from;
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return double(whole.count()) + double((d - whole).count()) / 1e9;
}

// Sorted entry names of a directory; empty when it cannot be read.
std::vector<std::string> dirNames(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms report a failed listing without throwing. A failure half way through also
  // empties the result, so callers never work with part of a directory.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  if (ec) out.clear();
  // The system returns entries in no fixed order. Sorting keeps instance numbers and the cut-off
  // at the limits steady between passes.
  std::sort(out.begin(), out.end());
  return out;
}

std::string macText(std::span<const uint8_t> mac) {
  std::string s;
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i) s += ':';
    s += base::Sprintf("%02x", mac[i]);
  }
  return s;
}

}  // namespace

// Rounds to the nearest whole number. With 1500000 bytes in 60 s and scale 0.008 the result is
// 12000 / 60 = 200. The time must be above zero, which the callers ensure by requiring at least
// one second. The limit is applied before the cast, because converting a double that is too large
// for uint32_t is undefined.
uint32_t perSecond(uint64_t diff, double seconds, double scale) {
  double x = double(diff) * scale / seconds;
  if (x > 4294967295.0) return 4294967295u;
  return uint32_t(x + 0.5);
}

// Takes the list by value so that callers can move it in and assign the result back. Once the
// depth is exceeded, the oldest samples go from the front.
std::vector<WiFiHistorySample> appendHistory(std::vector<WiFiHistorySample> hist, WiFiHistorySample s) {
  hist.push_back(std::move(s));
  if (hist.size() > kTrafficHistoryDepth) hist.erase(hist.begin(), hist.end() - kTrafficHistoryDepth);
  return hist;
}

// Leaves out the loopback and stops at the limit; as the names are sorted, the first ones in that
// order are kept.
std::vector<std::string> listTrafficInterfaces(const std::string& root) {
  std::vector<std::string> out;
  for (auto& n : dirNames(netClassRoot(root))) {
    if (n == "lo" || base::HasPrefix(n, ".")) continue;
    out.push_back(std::move(n));
    if (out.size() == kTrafficMaxInterfaces) break;
  }
  return out;
}

// Maps the kernel's word to the model's spelling. A missing file, or a word that is not in the
// table, gives "Unknown".
std::string readOperstate(const std::string& root, const std::string& name) {
  auto t = readSysfsText(netClassRoot(root) + "/" + name + "/operstate");
  if (!t) return "Unknown";
  // Never destroyed: the telemetry sampler's thread may still read it while
  // the program's statics are destroyed at exit.
  static const auto& words = *new std::map<std::string, std::string, std::less<>>{
      {"up", "Up"}, {"down", "Down"}, {"dormant", "Dormant"}, {"notpresent", "NotPresent"},
      {"lowerlayerdown", "LowerLayerDown"}};
  auto it = words.find(*t);
  return it == words.end() ? "Unknown" : it->second;
}

// Speed 0 stands for "not known": the file is missing or empty, or its number is outside 1 to
// 999999, such as the -1 that drivers report without a link.
std::pair<int64_t, std::string> readLinkSpeed(const std::string& root, const std::string& name) {
  std::string dir = netClassRoot(root) + "/" + name + "/";
  int64_t speed = 0;
  if (auto t = readSysfsText(dir + "speed"); t && !t->empty()) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(t->c_str(), &end, 10);
    // Text behind the number leaves end short of the string's end, and a number too large for the
    // type sets errno; either one discards the value.
    if (errno == 0 && end == t->c_str() + t->size() && v >= 1 && v <= 999999) speed = v;
  }
  std::string duplex = "Unknown";
  if (auto t = readSysfsText(dir + "duplex")) {
    if (*t == "full") duplex = "Full";
    else if (*t == "half") duplex = "Half";
  }
  return {speed, duplex};
}

// Reads the kernel's forwarding table as records of 16 bytes. An incomplete record at the end is
// ignored, and off never passes the size, so the subtraction cannot wrap.
std::vector<fdbEntry> parseBridgeFDB(std::span<const uint8_t> data) {
  std::vector<fdbEntry> out;
  for (size_t off = 0; data.size() - off >= 16; off += 16) {
    auto r = data.subspan(off, 16);
    // Byte 7 marks the bridge's own addresses, and the lowest bit of the first byte marks group
    // addresses. Neither is a learned host.
    if (r[7] != 0 || (r[0] & 1)) continue;
    fdbEntry e;
    std::copy_n(r.begin(), 6, e.mac.begin());
    // The port number is split: byte 6 is the low part and byte 12 the high part, so 2 and 1 there
    // give 258.
    e.portNo = int(r[12]) * 256 + int(r[6]);
    uint32_t ageing = 0;
    // Copying avoids a misaligned read, as the span may start at any address.
    std::memcpy(&ageing, r.data() + 8, 4);  // the kernel's own byte order
    // The kernel counts in hundredths of a second, so 4550 gives 45.
    e.idleSeconds = ageing / 100;
    out.push_back(e);
  }
  return out;
}

// Joins two sources for each bridge: the port numbers of its members and its forwarding table,
// which knows ports only by number. The result names the bridge and port behind each address.
std::vector<wiredHostSample> readBridgeHosts(const std::string& root) {
  std::string base = netClassRoot(root);
  std::vector<wiredHostSample> out;
  std::set<std::string> seen;
  for (const auto& br : dirNames(base)) {
    std::string dir = base + "/" + br;
    std::error_code ec;
    // Only a bridge device has this subdirectory, so other interfaces are passed over.
    if (!std::filesystem::exists(dir + "/bridge", ec)) continue;
    std::map<int, std::string> ports;
    for (const auto& port : dirNames(dir + "/brif")) {
      auto t = readSysfsText(dir + "/brif/" + port + "/port_no");
      if (!t || t->empty()) continue;
      char* end = nullptr;
      errno = 0;
      // Base 0 accepts the hexadecimal form in which the kernel writes the number, such as 0x1.
      // With base 10 parsing would stop at the x and the port would be lost.
      long long v = std::strtoll(t->c_str(), &end, 0);
      if (errno == 0 && end == t->c_str() + t->size() && v >= INT32_MIN && v <= INT32_MAX) ports[int(v)] = port;
    }
    auto raw = base::ReadFile(dir + "/brforward", {.max_size = 64 << 20});
    // An unreadable table skips this bridge only.
    if (!raw) continue;
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(raw->data()), raw->size());
    for (const auto& e : parseBridgeFDB(bytes)) {
      auto p = ports.find(e.portNo);
      // A port can leave the bridge between the two reads; its entries have no name and are
      // dropped.
      if (p == ports.end()) continue;
      // An address known to several bridges is reported once, from the first bridge in name order.
      // Entries without a known port were skipped above and do not use up the address.
      if (!seen.insert(macText(e.mac)).second) continue;
      auto [speed, duplex] = readLinkSpeed(base, p->second);
      out.push_back({e.mac, br, p->second, speed, duplex, e.idleSeconds});
      if (out.size() == kTrafficMaxWiredHosts) return out;
    }
  }
  return out;
}

// Fills in the real readers. The directory is left out here, because snapshotAndStart sets it.
trafficTelemetryDeps defaultTrafficTelemetryDeps() {
  trafficTelemetryDeps d;
  d.listIfaces = listTrafficInterfaces;
  d.counters = readWiFiIfaceCounters;
  d.operstate = readOperstate;
  d.link = readLinkSpeed;
  d.wiredHosts = readBridgeHosts;
  d.firewall = [](const base::Context& ctx) { return readFirewallRuleCounters(ctx); };
  return d;
}

// Prepares the context but starts no thread; that waits for the first snapshotAndStart.
trafficTelemetryCoordinator::trafficTelemetryCoordinator(std::chrono::nanoseconds interval, base::Clock& clock,
                                                         trafficTelemetryDeps deps)
    : interval_(interval), clock_(clock), deps_(std::move(deps)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

trafficTelemetryCoordinator::~trafficTelemetryCoordinator() {
  // Must come before the wait, since the loop runs until its context is cancelled.
  cancel_();
  (void)tasks_.Wait();
}

// Only the first call's directory counts; later calls ignore theirs. It is stored before the task
// starts, because sample reads it without the lock.
trafficTelemetrySnapshot trafficTelemetryCoordinator::snapshotAndStart(const std::string& netClassDir) {
  std::lock_guard lock(mu_);
  if (!started_) {
    started_ = true;
    deps_.netClassDir = netClassDir;
    tasks_.Go([this] { loop(ctx_); });
  }
  return copyLocked();
}

trafficTelemetrySnapshot trafficTelemetryCoordinator::snapshot() {
  std::lock_guard lock(mu_);
  return copyLocked();
}

// The caller must hold mu_. The histories live outside current_, whose own history fields stay
// empty, and are joined in here.
trafficTelemetrySnapshot trafficTelemetryCoordinator::copyLocked() const {
  trafficTelemetrySnapshot out;
  out.Sampled = current_.Sampled;
  out.LastSample = current_.LastSample;
  out.FirewallSource = current_.FirewallSource;
  out.Interfaces = current_.Interfaces;
  out.Rules = current_.Rules;
  out.WiredHosts = current_.WiredHosts;
  out.IfaceHistory = ifaceHist_;
  out.RuleHistory = ruleHist_;
  return out;
}

void trafficTelemetryCoordinator::loop(const base::Context& ctx) {
  while (!ctx.IsDone()) {
    auto [pass, cancel] = base::WithTimeout(ctx, kPassLimit);
    // An exception costs only this pass: it is logged, the last good result stays in place, and
    // the loop goes on after the usual pause.
    try {
      sample(pass);
    } catch (const std::exception& e) {
      diaglog::Printf("[USP] traffic_telemetry panic=%q", std::string(e.what()));
    } catch (...) {
      diaglog::Printf("[USP] traffic_telemetry panic=%q", std::string("unknown exception"));
    }
    cancel();
    // A sleep cut short by cancellation ends the loop. The pause starts after the pass, so two
    // passes lie further apart than the interval, which is why the rates use measured time.
    if (clock_.SleepFor(ctx, interval_)) return;
  }
}

void trafficTelemetryCoordinator::sample(const base::Context& ctx) {
  // One time stamp serves the whole pass, so all its samples and history entries line up.
  const Instant now = utcNow(clock_);
  const std::string& root = deps_.netClassDir;
  std::vector<trafficInterfaceSample> ifaces;
  for (const auto& name : deps_.listIfaces(root)) {
    auto c = deps_.counters(root, name);
    // An interface without usable counters is left out of this result, but its previous reading
    // stays for a later pass.
    if (!c.OK) continue;
    trafficInterfaceSample s;
    s.Name = name;
    s.Status = deps_.operstate(root, name);
    s.Duplex = "Unknown";
    s.Counters = c;
    // The link and wiredHosts readers may be unset; the other readers are called without a check
    // and must be present.
    if (deps_.link) std::tie(s.LinkSpeed, s.Duplex) = deps_.link(root, name);
    ifaces.push_back(std::move(s));
  }
  std::vector<wiredHostSample> hosts;
  if (deps_.wiredHosts) hosts = deps_.wiredHosts(root);
  auto [rules, source] = deps_.firewall(ctx);

  // Taken only after the slow reads, so a caller who wants a snapshot waits for arithmetic and not
  // for the system.
  std::lock_guard lock(mu_);
  for (auto& s : ifaces) {
    const auto& c = s.Counters;
    uint64_t errs = c.RxErrors + c.TxErrors, drops = c.RxDropped + c.TxDropped;
    std::map<uint8_t, int64_t> values;
    if (auto p = prevIface_.find(s.Name); p != prevIface_.end()) {
      const auto& pv = p->second;
      double dt = secondsBetween(pv.At, now);
      // A counter that went backwards was reset, and its difference would wrap to a huge number.
      // Such a pass gives no rates and only sets a new starting point.
      if (dt >= 1 && c.RxBytes >= pv.RxBytes && c.TxBytes >= pv.TxBytes && c.RxPackets >= pv.RxPackets &&
          c.TxPackets >= pv.TxPackets) {
        // The factor 0.008 is 8 bits divided by 1000, turning bytes into kilobits: 750000 bytes in
        // 60 s give 100.
        s.RxRate = perSecond(c.RxBytes - pv.RxBytes, dt, 0.008);
        s.TxRate = perSecond(c.TxBytes - pv.TxBytes, dt, 0.008);
        s.RxPPS = perSecond(c.RxPackets - pv.RxPackets, dt, 1);
        s.TxPPS = perSecond(c.TxPackets - pv.TxPackets, dt, 1);
        s.RatesOK = true;
        values = {{TrafficMetricRxRate, s.RxRate}, {TrafficMetricTxRate, s.TxRate},
                  {TrafficMetricRxPacketRate, s.RxPPS}, {TrafficMetricTxPacketRate, s.TxPPS}};
        // Errors and drops are kept as counts since the last pass and not per second. Each has its
        // own check, so a reset of one leaves the other metric in place.
        if (errs >= pv.Errors) values[TrafficMetricErrors] = int64_t(errs - pv.Errors);
        if (drops >= pv.Drops) values[TrafficMetricDrops] = int64_t(drops - pv.Drops);
      }
    }
    // Stored even when no rates came out, so that the next pass compares with this one.
    prevIface_[s.Name] = {c.RxBytes, c.TxBytes, c.RxPackets, c.TxPackets, errs, drops, now};
    if (!values.empty()) ifaceHist_[s.Name] = appendHistory(std::move(ifaceHist_[s.Name]), {now, std::move(values)});
    ifaceSeen_[s.Name] = now;
  }
  for (auto& r : rules) {
    // Rules follow the same scheme as interfaces, matched by Key. A rule seen for the first time
    // gets no rates and no history entry.
    if (auto p = prevRule_.find(r.Key); p != prevRule_.end()) {
      double dt = secondsBetween(p->second.At, now);
      if (dt >= 1 && r.Packets >= p->second.Packets && r.Bytes >= p->second.Bytes) {
        r.PPS = perSecond(r.Packets - p->second.Packets, dt, 1);
        r.Kbps = perSecond(r.Bytes - p->second.Bytes, dt, 0.008);
        r.RatesOK = true;
        ruleHist_[r.Key] = appendHistory(std::move(ruleHist_[r.Key]),
                                         {now, {{TrafficMetricRulePacketRate, r.PPS}, {TrafficMetricRuleByteRate, r.Kbps}}});
      }
    }
    prevRule_[r.Key] = {r.Packets, r.Bytes, now};
    ruleSeen_[r.Key] = now;
  }
  // With the sampler's 60 seconds this is 30 minutes. An interface or rule that disappears for
  // less keeps its history.
  const auto keep = std::chrono::duration_cast<std::chrono::nanoseconds>(30 * interval_);
  // The seen map decides for all three, since each key in hist and prev is also entered there. The
  // key is used for the other maps before its own entry is erased.
  auto prune = [&](auto& seen, auto& hist, auto& prev) {
    for (auto it = seen.begin(); it != seen.end();) {
      if (now - it->second > keep) {
        hist.erase(it->first);
        prev.erase(it->first);
        it = seen.erase(it);
      } else {
        ++it;
      }
    }
  };
  prune(ifaceSeen_, ifaceHist_, prevIface_);
  prune(ruleSeen_, ruleHist_, prevRule_);
  // Replaces the result in one step under the lock. The values go by position and must follow the
  // struct's field order; the two empty ones at the end are the histories kept elsewhere.
  current_ = {true, std::move(hosts), now, std::move(source), std::move(ifaces), std::move(rules), {}, {}};
}

// Created on first use and shared by the whole process. Its destructor at exit stops the thread
// and waits for it.
trafficTelemetryCoordinator& trafficTelemetrySampler() {
  static trafficTelemetryCoordinator sampler(std::chrono::seconds(60), base::SystemClock(),
                                             defaultTrafficTelemetryDeps());
  return sampler;
}

base::Error appendTrafficTelemetryFields(Message& msg, const std::string& netClassDir) {
  return appendTrafficTelemetrySnapshotFields(msg, trafficTelemetrySampler().snapshotAndStart(netClassDir));
}

base::Error appendTrafficTelemetrySnapshotFields(Message& msg, const trafficTelemetrySnapshot& snap) {
  const std::string P = "Device.NUSP_TrafficTelemetry.";
  // Repeats the interval given to trafficTelemetrySampler, so the two have to change together.
  appendField(msg, P + "SampleIntervalSeconds", Uint(60));
  appendField(msg, P + "HistoryDepth", Uint(30));
  // Before the first pass there is only the status, so a reader can tell "nothing yet" from "no
  // interfaces".
  if (!snap.Sampled) {
    appendField(msg, P + "Status", String("Collecting"));
    return {};
  }
  appendField(msg, P + "Status", String("Ready"));
  appendField(msg, P + "LastSampleTime", Time(snap.LastSample));
  appendField(msg, P + "FirewallSource", String(snap.FirewallSource.empty() ? "none" : snap.FirewallSource));
  appendField(msg, P + "InterfaceNumberOfEntries", Uint(snap.Interfaces.size()));
  appendField(msg, P + "FirewallRuleNumberOfEntries", Uint(snap.Rules.size()));
  appendField(msg, P + "WiredHostNumberOfEntries", Uint(snap.WiredHosts.size()));
  // A negative speed becomes 0, because the plain conversion to unsigned would turn it into a huge
  // number.
  auto speed = [](int64_t v) { return Uint(v < 0 ? 0 : uint64_t(v)); };
  for (size_t i = 0; i < snap.WiredHosts.size(); ++i) {
    const auto& h = snap.WiredHosts[i];
    std::string p = base::Sprintf("%sWiredHost.%d.", P, i + 1);
    appendField(msg, p + "MACAddress", MAC(ByteView(h.MAC.data(), h.MAC.size())));
    appendField(msg, p + "Bridge", String(h.Bridge));
    appendField(msg, p + "Port", String(h.Port));
    appendField(msg, p + "LinkSpeed", speed(h.LinkSpeed));
    appendField(msg, p + "Duplex", String(h.Duplex));
    appendField(msg, p + "IdleSeconds", Uint(h.Idle));
  }
  // Static because historyOf returns a reference, which must stay valid after the lambda ends.
  static const std::vector<WiFiHistorySample> kNoHistory;
  auto historyOf = [](const auto& m, const std::string& k) -> const std::vector<WiFiHistorySample>& {
    auto it = m.find(k);
    return it == m.end() ? kNoHistory : it->second;
  };
  for (size_t i = 0; i < snap.Interfaces.size(); ++i) {
    const auto& s = snap.Interfaces[i];
    // Instances count from 1 by position in this sample, so an interface may change its number
    // between passes. The alias, such as if-eth0, ties it to the name.
    std::string p = base::Sprintf("%sInterface.%d.", P, i + 1);
    appendField(msg, p + "Alias", String("if-" + s.Name));
    appendField(msg, p + "Name", String(s.Name));
    appendField(msg, p + "Status", String(s.Status));
    appendField(msg, p + "LinkSpeed", speed(s.LinkSpeed));
    appendField(msg, p + "Duplex", String(s.Duplex.empty() ? "Unknown" : s.Duplex));
    // Without a valid comparison the rates are left out, which keeps "not known" apart from a real
    // rate of 0.
    if (s.RatesOK) {
      appendField(msg, p + "RxRate", Uint(s.RxRate));
      appendField(msg, p + "TxRate", Uint(s.TxRate));
      appendField(msg, p + "RxPacketRate", Uint(s.RxPPS));
      appendField(msg, p + "TxPacketRate", Uint(s.TxPPS));
    }
    appendField(msg, p + "BytesReceived", Uint(s.Counters.RxBytes));
    appendField(msg, p + "BytesSent", Uint(s.Counters.TxBytes));
    appendField(msg, p + "Errors", Uint(s.Counters.RxErrors + s.Counters.TxErrors));
    appendField(msg, p + "Drops", Uint(s.Counters.RxDropped + s.Counters.TxDropped));
    // A failure ends the function, but fields appended up to this point remain in the message.
    if (auto err = appendHistoryField(msg, p, historyOf(snap.IfaceHistory, s.Name))) {
      return base::Errorf("interface %s history: %w", s.Name, err);
    }
  }
  for (size_t i = 0; i < snap.Rules.size(); ++i) {
    const auto& r = snap.Rules[i];
    std::string p = base::Sprintf("%sFirewallRule.%d.", P, i + 1);
    appendField(msg, p + "Alias", String(r.Key));
    // The limits here and below count bytes, not characters. The alias above keeps the whole key,
    // which also finds the rule's history.
    appendField(msg, p + "Table", String(truncateUTF8Bytes(r.Table, 32)));
    appendField(msg, p + "Chain", String(truncateUTF8Bytes(r.Chain, 64)));
    appendField(msg, p + "Name", String(truncateUTF8Bytes(r.Name, 128)));
    appendField(msg, p + "Target", String(truncateUTF8Bytes(r.Target, 32)));
    appendField(msg, p + "Packets", Uint(r.Packets));
    appendField(msg, p + "Bytes", Uint(r.Bytes));
    if (r.RatesOK) {
      appendField(msg, p + "PacketRate", Uint(r.PPS));
      appendField(msg, p + "ByteRate", Uint(r.Kbps));
    }
    if (auto err = appendHistoryField(msg, p, historyOf(snap.RuleHistory, r.Key))) {
      return base::Errorf("firewall rule %s history: %w", r.Key, err);
    }
  }
  return {};
}

}  // namespace rodiravo::nusp::platforms
