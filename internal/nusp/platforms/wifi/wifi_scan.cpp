/*
 * Gathers neighbour scans in background tasks and writes the results into a message. A collection
 * groups the interface inventory by PHY, starts a task for each PHY that is due and copies out
 * what earlier tasks stored, so it does not wait for the scans it starts. A task calls its readers
 * without the lock and takes mu_ to store entries, error and next due time in the PHY's state. The
 * writing half works on the copies and turns each snapshot that has a timestamp into one Radio
 * with one ScanResult under the local DataElements device.
 */
#include "internal/nusp/platforms/wifi/wifi_scan.hpp"

#include <algorithm>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/diaglog/diaglog.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/common/openwrt_wifi_rules.hpp"
#include "internal/nusp/platforms/wifi/linux_wifi.hpp"
#include "internal/nusp/platforms/wifi/wifi_readers.hpp"

namespace rodiravo::nusp::platforms {

using namespace std::chrono_literals;

namespace {

// The epoch stands for "not set": no result yet, or no attempt planned.
bool isZero(base::Clock::WallTime t) { return t == base::Clock::WallTime{}; }

Instant instant(base::Clock::WallTime t) {
  return Instant(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()));
}

// Doubles the interval for each failure after the first: 1 failure gives 300 s, 2 give 600 s, 3
// give 1200 s, and 4 would give 2400 s but are cut to 1800 s. The loop ends once the cap is
// passed, so a long run of failures cannot overflow d.
std::chrono::nanoseconds backoff(int failures) {
  std::chrono::nanoseconds d = wifiScanCoordinator::kInterval;
  for (int i = 1; i < failures && d < wifiScanCoordinator::kMaxBackoff; ++i) d *= 2;
  return std::min<std::chrono::nanoseconds>(d, wifiScanCoordinator::kMaxBackoff);
}

}  // namespace

wifiScanCoordinator::wifiScanCoordinator(wifiScanDeps deps, bool passive, base::Clock& clock)
    : deps_(std::move(deps)), passive_(passive), clock_(clock) {
  std::tie(stopCtx_, stop_) = base::WithCancel(base::Background());
}

wifiScanCoordinator::~wifiScanCoordinator() {
  // Cancel before the join, so a running active scan that heeds its context ends early. The join
  // is needed because the tasks use this object's members.
  stop_();
  (void)tasks_.Wait();
}

void wifiScanCoordinator::wait() { (void)tasks_.Wait(); }

std::vector<wifiPHYScanSnapshot> wifiScanCoordinator::snapshotsAndTrigger(
    const std::vector<WirelessInterface>& inventory) {
  const auto now = clock_.Now();
  std::map<int, std::vector<const WirelessInterface*>> groups;
  for (const auto& i : inventory) {
    // A PHY that has just such interfaces gets neither a scan nor a snapshot.
    if (base::TrimSpace(i.Name).empty() || i.Mode == "ap-vlan" || i.Mode == "monitor") continue;
    groups[i.PHY].push_back(&i);
  }
  std::vector<wifiPHYScanSnapshot> out;
  std::lock_guard lock(mu_);
  for (const auto& [phy, group] : groups) {
    // The first station interface speaks for the PHY, else the first in inventory order. A group
    // exists through a push_back, so front() is valid.
    const WirelessInterface* rep = group.front();
    for (const auto* i : group) {
      if (i->Mode == "station") {
        rep = i;
        break;
      }
    }
    // The state must exist before the task stores its result, since scanPHY drops results of a PHY
    // it cannot find.
    auto& st = states_[phy];
    st.interfaceName = rep->Name;
    st.radioMAC = rep->HardwareAddr.value_or(hardwareAddr{});
    st.width = rep->ChannelWidth;
    // The scanning flag allows one task per PHY at a time. A due time equal to now counts as due.
    if (!st.scanning && (isZero(st.nextAttempt) || !(st.nextAttempt > now))) {
      st.scanning = true;
      st.lastAttempt = now;
      // Provisional: scanPHY sets it again, counted from the end of the scan.
      st.nextAttempt = now + kInterval;
      std::vector<WirelessInterface> members;
      for (const auto* i : group) members.push_back(*i);
      // The task holds its own copies, as the inventory may be gone when it runs. It needs mu_ to
      // store anything, and mu_ is held until the snapshots below are copied.
      tasks_.Go([this, phy = phy, name = rep->Name, own = ownBSSIDs(members)] { scanPHY(phy, name, own); });
    }
  }
  for (const auto& [phy, group] : groups) {
    const auto& st = states_[phy];
    wifiPHYScanSnapshot s;
    s.PHY = phy;
    s.Interface = st.interfaceName;
    s.RadioMAC = st.radioMAC;
    s.Width = st.width;
    s.Entries = st.entries;
    s.Survey = st.survey;
    s.Timestamp = st.timestamp;
    s.Duration = st.duration;
    s.LastAttempt = st.lastAttempt;
    s.LastError = st.lastError;
    out.push_back(std::move(s));
  }
  return out;
}

void wifiScanCoordinator::scanPHY(int phy, const std::string& ifName, const std::set<std::string>& own) {
  const auto start = clock_.Now();
  if (deps_.cached) {
    // Until the first scan ends, what the driver already heard, dated at its oldest sighting.
    auto pre = deps_.cached(ifName);
    if (pre && !pre->empty()) {
      std::chrono::nanoseconds oldest{};
      // LastSeen is an age, so the largest is the oldest: ages of 4 s and 9 s date the result 9 s
      // before start.
      for (const auto& e : *pre) oldest = std::max<std::chrono::nanoseconds>(oldest, e.LastSeen);
      auto entries = normalizeScanEntries(*pre, own);
      std::lock_guard lock(mu_);
      // Once a pre-fill or a scan has set the timestamp, later pre-fills are dropped.
      if (auto it = states_.find(phy); it != states_.end() && isZero(it->second.timestamp)) {
        it->second.entries = std::move(entries);
        it->second.timestamp = start - oldest;
      }
    }
  }
  // Stays in place when the wanted reader is not set, which then counts as a failed scan.
  base::Result<std::vector<ScanEntry>> got = base::Unexpected(base::Error::New("no scan reader"));
  if (passive_) {
    if (deps_.cached) got = deps_.cached(ifName);
  } else if (deps_.active) {
    // A child of stopCtx_, so the scan ends at the 8 second limit or at destruction, whichever
    // comes first.
    auto [ctx, cancel] = base::WithTimeout(stopCtx_, kActiveLimit);
    got = deps_.active(ctx, ifName);
    cancel();
  }
  const auto end = clock_.Now();
  auto entries = got ? normalizeScanEntries(*got, own) : std::vector<ScanEntry>{};
  std::lock_guard lock(mu_);
  auto it = states_.find(phy);
  if (it == states_.end()) return;
  auto& st = it->second;
  st.scanning = false;
  // Entries, timestamp and duration stay as they were, so collections go on reporting the last
  // good result beside the error.
  if (!got) {
    st.lastError = got.error().Text();
    ++st.failures;
    st.nextAttempt = end + backoff(st.failures);
    return;
  }
  st.entries = std::move(entries);
  st.survey.clear();
  st.timestamp = end;
  st.duration = end - start;
  st.lastError.clear();
  st.failures = 0;
  st.nextAttempt = end + kInterval;
}

wifiScanCoordinator& wifiScanSampler() {
  // A function-local static is built once, even when first callers race. With passive set, scanPHY
  // takes its result from CachedScan.
  static wifiScanCoordinator s(wifiScanDeps{ActiveScan, CachedScan}, true);
  return s;
}

std::set<std::string> ownBSSIDs(const std::vector<WirelessInterface>& inventory) {
  std::set<std::string> out;
  for (const auto& i : inventory) {
    // The same text form as the look-up keys in normalizeScanEntries and
    // resolveLocalDataElementsDevice; the two must match.
    if (i.HardwareAddr && validRuntimeMAC(*i.HardwareAddr)) out.insert(hardwareAddrString(*i.HardwareAddr));
  }
  return out;
}

std::vector<ScanEntry> normalizeScanEntries(const std::vector<ScanEntry>& entries, const std::set<std::string>& own) {
  std::map<std::string, ScanEntry> kept;
  for (const auto& e : entries) {
    if (!validRuntimeMAC(e.BSSID)) continue;
    auto key = hardwareAddrString(e.BSSID);
    if (own.count(key)) continue;
    auto [it, fresh] = kept.emplace(key, e);
    // Only a stronger signal replaces an entry; on equal signals the first one seen stays.
    if (!fresh && e.SignalDBM > it->second.SignalDBM) it->second = e;
  }
  std::vector<std::pair<std::string, ScanEntry>> sorted(kept.begin(), kept.end());
  // The BSSID text breaks ties, so the order of BSSIDs does not depend on the input order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.second.SignalDBM != b.second.SignalDBM ? a.second.SignalDBM > b.second.SignalDBM : a.first < b.first;
  });
  std::vector<ScanEntry> out;
  for (auto& [k, e] : sorted) {
    // Cutting after the sort drops the weakest.
    if (out.size() == wifiScanCoordinator::kMaxEntries) break;
    out.push_back(std::move(e));
  }
  return out;
}

// Half-dB steps above -110 dBm: -60 gives 2 * -60 + 220 = 100. Values below -110 give 0, those
// above 0 give 220.
uint64_t signalDBMToRCPI(int64_t dbm) { return uint64_t(std::clamp<int64_t>(2 * dbm + 220, 0, 220)); }
// Whole dB above -110 dBm: -95 gives 15, and anything lower than -110 gives 0.
uint64_t noiseDBMToANPI(int64_t noise) { return uint64_t(std::max<int64_t>(noise + 110, 0)); }

dataElementsDevice resolveLocalDataElementsDevice(Message& m, const std::vector<WirelessInterface>& inventory) {
  const auto own = ownBSSIDs(inventory);
  dataElementsDevice out;
  for (const auto& i : inventory) {
    if (i.HardwareAddr && validRuntimeMAC(*i.HardwareAddr)) {
      out.address = *i.HardwareAddr;
      out.found = true;
      break;
    }
  }
  // Returns before the message is touched.
  if (!out.found) return out;
  const std::string countPath = "Device.WiFi.DataElements.Network.DeviceNumberOfEntries";
  // A message without the count reads as 0 devices, so the new instance is 1.
  uint64_t count = 0;
  if (auto v = m.Get(countPath)) count = v->AsUint();
  for (uint64_t k = 1; k <= count; ++k) {
    auto id = m.Get(base::Sprintf("Device.WiFi.DataElements.Network.Device.%d.ID", k));
    if (!id) continue;
    auto bytes = id->AsBytes();
    hardwareAddr addr(bytes.begin(), bytes.end());
    // Any valid local address matches, not just the first. The address returned is the one already
    // in the message, so writing the ID again keeps its value.
    if (own.count(hardwareAddrString(addr))) return {k, addr, true};
  }
  appendField(m, countPath, Uint(count + 1));
  out.instance = count + 1;
  return out;
}

void appendScanResultFields(Message& m, const std::string& S, const wifiPHYScanSnapshot& s) {
  appendField(m, S + "TimeStamp", Time(instant(s.Timestamp)));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.Duration).count();
  // A clock set back during the scan gives a negative duration, written as 0 and not as a huge
  // unsigned number.
  appendField(m, S + "AggregateScanDuration", Uint(uint64_t(std::max<int64_t>(ms, 0))));
  appendField(m, S + "ScanType", Bool(true));
  // Ordered maps, so the instances below count from 1 by ascending class, then channel. Entries
  // whose frequency has no class or channel are left out.
  std::map<int64_t, std::map<int64_t, std::vector<const ScanEntry*>>> groups;
  for (const auto& e : s.Entries) {
    const int64_t cls = operatingClassForFrequency(static_cast<int>(e.Frequency)), ch = wifiChannelForFrequency(e.Frequency);
    if (cls != 0 && ch != 0) groups[cls][ch].push_back(&e);
  }
  appendField(m, S + "OpClassScanNumberOfEntries", Uint(groups.size()));
  size_t o = 0;
  for (const auto& [cls, channels] : groups) {
    const std::string O = base::Sprintf("%sOpClassScan.%d.", S, ++o);
    appendField(m, O + "OperatingClass", Uint(uint64_t(cls)));
    appendField(m, O + "ChannelScanNumberOfEntries", Uint(channels.size()));
    size_t c = 0;
    for (const auto& [ch, entries] : channels) {
      const std::string C = base::Sprintf("%sChannelScan.%d.", O, ++c);
      appendField(m, C + "Channel", Uint(uint64_t(ch)));
      appendField(m, C + "TimeStamp", Time(instant(s.Timestamp)));
      appendField(m, C + "ScanStatus", String("0"));
      if (auto it = s.Survey.find(uint32_t(entries.front()->Frequency)); it != s.Survey.end()) {
        if (it->second.Noise < 0) appendField(m, C + "Noise", Uint(noiseDBMToANPI(it->second.Noise)));
        if (it->second.ActiveTime > 0) {
          // Busy share scaled to 0..255: 50 of 100 gives 12750 / 100 = 127. The cap covers a busy
          // time above the active time.
          appendField(m, C + "Utilization",
                      Uint(std::min<uint64_t>(it->second.BusyTime * 255 / it->second.ActiveTime, 255)));
        }
      }
      appendField(m, C + "NeighborBSSNumberOfEntries", Uint(entries.size()));
      size_t n = 0;
      for (const auto* e : entries) {
        const std::string N = base::Sprintf("%sNeighborBSS.%d.", C, ++n);
        appendField(m, N + "BSSID", MAC(e->BSSID));
        appendField(m, N + "SSID", String(e->SSID));
        appendField(m, N + "SignalStrength", Uint(signalDBMToRCPI(e->SignalDBM)));
        std::string bw(base::TrimSpace(e->ChannelBandwidth));
        if (bw.empty()) {
          // Without a width of its own the neighbour gets the radio's, less the unit: "80MHz"
          // becomes "80". If both are empty the field is left out.
          bw = s.Width;
          if (base::HasSuffix(bw, "MHz")) bw.resize(bw.size() - 3);
        }
        if (!bw.empty()) appendField(m, N + "ChannelBandwidth", String(bw));
        if (e->BSSLoadKnown) {
          appendField(m, N + "BSSLoadElementPresent", Bool(true));
          appendField(m, N + "StationCount", Uint(e->StationCount));
          if (e->ChannelUtilizationKnown) appendField(m, N + "ChannelUtilization", Uint(e->ChannelUtilization));
        }
      }
    }
  }
}

base::Error appendWiFiScanSnapshotFields(Message& m, const std::vector<WirelessInterface>& inventory,
                                         const std::vector<wifiPHYScanSnapshot>& snapshots) {
  std::vector<const wifiPHYScanSnapshot*> kept;
  const auto now = base::SystemClock().Now();
  for (const auto& s : snapshots) {
    const bool ok = !isZero(s.Timestamp);
    std::chrono::nanoseconds age{};
    if (ok) age = std::chrono::round<std::chrono::seconds>(now - s.Timestamp);
    diaglog::Printf(
        "[USP] wifi_scan_summary phy=%d interface=%q successful=%t neighbor_count=%d scan_age=%q last_error=%q", s.PHY,
        s.Interface, ok, s.Entries.size(), base::FormatDuration(age), s.LastError);
    if (ok) kept.push_back(&s);
  }
  // No result yet is not an error; the message stays as it was.
  if (kept.empty()) return {};
  auto dev = resolveLocalDataElementsDevice(m, inventory);
  if (!dev.found) return base::Error::New("no valid local WiFi MAC for DataElements scan device");
  const std::string D = base::Sprintf("Device.WiFi.DataElements.Network.Device.%d.", dev.instance);
  appendField(m, D + "ID", MAC(dev.address));
  appendField(m, D + "RadioNumberOfEntries", Uint(kept.size()));
  for (size_t r = 0; r < kept.size(); ++r) {
    const auto& s = *kept[r];
    // Radio instances count the kept snapshots, not PHY numbers: PHYs 0 and 2 become Radio 1 and
    // 2.
    const std::string R = base::Sprintf("%sRadio.%d.", D, r + 1);
    appendField(m, R + "ID", Bytes(validRuntimeMAC(s.RadioMAC) ? s.RadioMAC : dev.address));
    appendField(m, R + "ScanResultNumberOfEntries", Uint(1));
    appendScanResultFields(m, R + "ScanResult.1.", s);
  }
  return {};
}

base::Error appendWiFiScanFields(Message& m) {
  auto inventory = RuntimeInterfaces();
  if (!inventory) return inventory.error();
  // The first call in a process gets snapshots without timestamps, so it starts scans and writes
  // no fields.
  return appendWiFiScanSnapshotFields(m, *inventory, wifiScanSampler().snapshotsAndTrigger(*inventory));
}

}  // namespace rodiravo::nusp::platforms
