/*
 * Samples Wi-Fi radios, stations and uplinks on a background thread and hands out copies of the
 * latest result with its history. The first snapshotAndStart fixes the directory and starts the
 * thread, which then samples, sleeps and repeats until the destructor cancels it. Each round reads
 * the sources through the deps, turns counters into rates against the previous round, probes
 * latency and publishes everything at once. mu_ guards the snapshot, the histories and the
 * previous readings, and is released during slow reads and probes so that callers do not wait for
 * them.
 */
#include "internal/nusp/platforms/wifi/wifi_telemetry_sampler.hpp"

#include <algorithm>
#include <set>

#include "internal/base/format.hpp"
#include "internal/diaglog/diaglog.hpp"
#include "internal/nusp/platforms/common/openwrt_wifi_rules.hpp"
#include "internal/nusp/platforms/wifi/openwrt_wifi_stations.hpp"
#include "internal/nusp/platforms/wifi/wifi_readers.hpp"
#include "internal/nusp/platforms/wifi/wifi_telemetry_metrics.hpp"
#include "internal/nusp/platforms/wifi/wifi_telemetry_readers.hpp"

namespace rodiravo::nusp::platforms {
namespace {

// Rethrowing is how the type behind an exception_ptr is recovered; anything not derived from
// std::exception gets the fixed text.
std::string errorText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

// A radio noise of -129 dBm does not fit the entry's 8 bits.
int8_t entryNoise(int dbm) { return static_cast<int8_t>(std::clamp(dbm, -128, 127)); }

// The counts are stored even when nothing came back, so total loss is a known result. The times
// are copied only after a reply and otherwise keep their defaults.
void applyLatency(wifiLatency& l, const wifiprobe::Result& r) {
  l.Known = true;
  l.Success = r.Received;
  l.Lost = r.Lost();
  if (r.Received > 0) l.Avg = r.Avg, l.Min = r.Min, l.Max = r.Max, l.Jitter = r.Jitter;
}

}  // namespace

wifiTelemetryCoordinator::wifiTelemetryCoordinator(wifiTelemetryDeps deps, base::Clock& clock)
    : deps_(std::move(deps)), clock_(clock) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

wifiTelemetryCoordinator::~wifiTelemetryCoordinator() {
  // Cancel has to come before join: the loop ends only once the context is cancelled, so the join
  // would otherwise wait forever. A sampler that was never started has nothing to join.
  cancel_();
  if (task_.joinable()) task_.join();
}

// Only the first call's root counts; later ones are ignored here and compared in snapshotFor. The
// first caller normally gets a snapshot with Collecting set and no data, because the thread has
// yet to finish a round.
wifiTelemetrySnapshot wifiTelemetryCoordinator::snapshotAndStart(const std::string& root) {
  std::lock_guard l(mu_);
  if (!started_) {
    started_ = true;
    netClassDir_ = root;
    current_.Collecting = true;
    task_ = std::thread([this] { loop(); });
  }
  wifiTelemetrySnapshot s = current_;
  s.RadioHistory = radioHist_;
  s.StationHist = staHist_;
  return s;
}

// Unlike snapshotAndStart, this never starts the thread, so before the first start it returns the
// empty state.
wifiTelemetrySnapshot wifiTelemetryCoordinator::peek() {
  std::lock_guard l(mu_);
  wifiTelemetrySnapshot s = current_;
  s.RadioHistory = radioHist_;
  s.StationHist = staHist_;
  return s;
}

// May start the sampler with this root. If it already runs on another one, the caller gets an
// empty snapshot instead of data from the wrong directory.
wifiTelemetrySnapshot wifiTelemetryCoordinator::snapshotFor(const std::string& root) {
  auto s = snapshotAndStart(root);
  // Taken only after snapshotAndStart has returned, since that call locks mu_ itself.
  std::lock_guard l(mu_);
  return netClassDir_ == root ? s : wifiTelemetrySnapshot{};
}

void wifiTelemetryCoordinator::loop() {
  while (!ctx_.Err()) {
    sampleOnce();
    // The pause follows the work, so rounds are kInterval plus the sampling time apart. A true
    // result ends the thread.
    if (clock_.SleepFor(ctx_, kInterval)) return;
  }
}

// An exception leaving the thread would terminate the process, so it is caught here and the next
// round still runs. The 20 second limit derives from ctx_, so the destructor's cancel also reaches
// a probe in progress.
void wifiTelemetryCoordinator::sampleOnce() {
  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::seconds(20));
  try {
    sample(ctx);
  } catch (...) {
    const std::string what = errorText(std::current_exception());
    diaglog::Printf("[USP] wifi_telemetry panic=%q", what);
    // Unwinding has already released any lock sample held, so locking again cannot deadlock.
    // Radios and stations of the last good round stay in place beside the error.
    std::lock_guard l(mu_);
    current_.Collecting = false;
    current_.LastError = "sampler panic: " + what;
  }
  cancel();
}

// Takes noise and channel use from the entry marked in use. Must be called without mu_, which it
// locks for the previous reading.
void wifiTelemetryCoordinator::applySurvey(wifiTelemetryRadio& r, const std::vector<SurveyEntry>& entries) {
  auto it = std::find_if(entries.begin(), entries.end(), [](const SurveyEntry& e) { return e.InUse; });
  if (it == entries.end()) return;
  const SurveyEntry& e = *it;
  if (r.Frequency == 0) r.Frequency = static_cast<int>(e.Frequency);
  // Zero or above is no reading; Noise then stays 0 and the later sources in sample may fill it.
  if (e.Noise < 0) r.Noise = e.Noise;
  if (e.ActiveTime == 0) return;
  std::optional<surveyState> prev;
  {
    // Looking up the old reading and storing the new one share one lock, so every survey with
    // active time becomes the base for the next.
    std::lock_guard l(mu_);
    if (auto p = prevSurvey_.find(r.Name); p != prevSurvey_.end()) prev = p->second;
    prevSurvey_[r.Name] = {e.ActiveTime, e.BusyTime, e.Frequency};
  }
  uint64_t active = e.ActiveTime, busy = e.BusyTime;
  // The difference is used only on the same frequency and with counters that moved forward;
  // otherwise the totals stand. Going from 1000 active and 300 busy to 1500 and 450 leaves 500 and
  // 150, and (150 × 100 + 250) / 500 gives 30 percent.
  if (prev && prev->Frequency == e.Frequency && e.ActiveTime > prev->Active && e.BusyTime >= prev->Busy) {
    active = e.ActiveTime - prev->Active;
    busy = e.BusyTime - prev->Busy;
  }
  // Busy time above active time would push the share past 100 percent.
  const uint64_t b = std::min(busy, active);
  // b ≤ active, so b × 100 only overflows for absurd counters: share first then.
  r.Utilization = b > UINT64_MAX / 100 ? static_cast<int>(b / (active / 100 + 1))
                                       : static_cast<int>((b * 100 + active / 2) / active);
  r.Utilization = std::min(r.Utilization, 100);
  r.UtilKnown = true;
}

// Describes the link of an endpoint interface to its access point. Returns false, leaving out
// untouched, when there is neither a usable association nor a BSSID.
bool wifiTelemetryCoordinator::buildUplink(const std::vector<AssocEntry>& assocs, const wifiTelemetryRadio* radio,
                                           base::Clock::WallTime now, const wifiTelemetryVAP& vap,
                                           wifiTelemetryUplink& out) {
  const AssocEntry* ap = nullptr;
  for (const auto& a : assocs) {
    if (a.MAC.size() != 6) continue;
    // Keeps the strongest known signal: from unknown, -70 and -60 it ends on -60. Without any
    // known signal the first entry stays, and a tie keeps the earlier one.
    if (!ap || (a.SignalKnown && (!ap->SignalKnown || ap->Signal < a.Signal))) ap = &a;
  }
  AssocEntry e;
  if (ap) {
    e = *ap;
  } else {
    std::optional<hardwareAddr> b = deps_.bssid ? deps_.bssid(vap.Name) : std::nullopt;
    if (!b) return false;
    e.MAC = *b;
    e.Source = "wext";
    if (deps_.stationLookup) {
      if (auto got = deps_.stationLookup(vap.Name, *b)) {
        // Both entries must carry the same address to merge into one; the result is used only if
        // exactly one comes out.
        got->MAC = *b;
        if (got->Source.empty()) got->Source = "nl80211-get";
        auto merged = mergeWiFiAssociations({e}, {*got});
        if (merged.size() == 1) e = merged[0];
      }
    }
  }
  bool took = false;
  if (!e.SignalKnown && deps_.signal) {
    if (auto s = deps_.signal(vap.Name); s.Found) {
      // Clamped before the cast, because a value below -128 would wrap to a positive signal in 8
      // bits.
      e.Signal = static_cast<int8_t>(std::clamp(s.Value, -128, 0));
      e.SignalKnown = took = true;
    }
  }
  if (!e.TxRateKnown && deps_.bitrate) {
    if (auto r = deps_.bitrate(vap.Name)) {
      e.TxRate = *r;
      e.TxRateKnown = took = true;
    }
  }
  // Notes the extra source once: "nl80211" becomes "nl80211+wext", and an empty source becomes
  // plain "wext".
  if (took && e.Source.find("wext") == std::string::npos) {
    e.Source += "+wext";
    if (e.Source[0] == '+') e.Source.erase(0, 1);
  }
  out = {};
  out.Interface = vap.Name;
  out.Radio = vap.Radio;
  out.Entry = e;
  out.Frequency = vap.Frequency;
  out.CollectedAt = now;
  if (deps_.radioLink) {
    if (auto l = deps_.radioLink(vap.Name)) {
      out.SSID = l->SSID;
      if (l->Frequency > 0) out.Frequency = l->Frequency;
      out.Bandwidth = l->ChannelWidth;
    }
  }
  // The radio only fills what is still missing, so the link's own frequency, width and noise take
  // precedence.
  if (radio) {
    if (out.Frequency == 0) out.Frequency = radio->Frequency;
    if (out.Bandwidth == 0) out.Bandwidth = radio->ChannelWidth;
    if (!out.Entry.NoiseKnown && radio->Noise < 0) {
      out.Entry.Noise = entryNoise(radio->Noise);
      out.Entry.NoiseKnown = true;
    }
  }
  return true;
}

// Forgets stations and radios not seen for more than 30 intervals, then enforces the cap on
// station histories. The caller must hold mu_. A station that returns sooner continues its old
// series.
void wifiTelemetryCoordinator::pruneLocked(base::Clock::WallTime now) {
  const auto maxAge = 30 * kInterval;
  for (auto it = staSeen_.begin(); it != staSeen_.end();) {
    if (now - it->second > maxAge) {
      // The key belongs to the node of staSeen_, so the other maps are cleared before that node is
      // erased.
      staHist_.erase(it->first), prevSta_.erase(it->first);
      it = staSeen_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = radioSeen_.begin(); it != radioSeen_.end();) {
    if (now - it->second > maxAge) {
      radioHist_.erase(it->first), prevRadio_.erase(it->first), prevSurvey_.erase(it->first);
      it = radioSeen_.erase(it);
    } else {
      ++it;
    }
  }
  if (staHist_.size() <= kMaxStationHistories) return;
  std::vector<std::pair<base::Clock::WallTime, std::string>> bySeen;
  for (const auto& [k, t] : staSeen_) bySeen.emplace_back(t, k);
  // Oldest first, with equal times ordered by key. With three stations over the cap, the first
  // three go from all three maps, so no history or reading outlives its seen time.
  std::sort(bySeen.begin(), bySeen.end());
  const size_t drop = bySeen.size() > kMaxStationHistories ? bySeen.size() - kMaxStationHistories : 0;
  for (size_t i = 0; i < drop; ++i) {
    const auto& k = bySeen[i].second;
    staSeen_.erase(k), staHist_.erase(k), prevSta_.erase(k);
  }
}

// One full round. It reads the sources and fills the radios, then computes rates under the lock,
// probes unlocked and locks again to publish.
void wifiTelemetryCoordinator::sample(const base::Context& ctx) {
  const auto now = clock_.Now();
  std::string root;
  {
    std::lock_guard l(mu_);
    root = netClassDir_;
  }
  const auto vaps = deps_.listVAPs(root);
  // With no interface up, the snapshot is emptied but Supported keeps its value. Histories remain,
  // while the uplink readings are cleared so that no rate spans the gap.
  if (vaps.empty()) {
    std::lock_guard l(mu_);
    const bool supported = current_.Supported;
    current_ = {};
    current_.Supported = supported;
    current_.Sampled = true;
    current_.LastSample = now;
    current_.LatencyMethod = "none";
    prevUplink_.clear();
    return;
  }

  std::map<std::string, wifiTelemetryRadio> radios;
  std::map<std::string, wifiIfaceCounters> vapCounters;
  std::vector<std::pair<const wifiTelemetryVAP*, std::vector<AssocEntry>>> candidates;
  std::vector<wifiTelemetryStation> stations;
  std::set<std::string> keys;
  for (const auto& v : vaps) {
    auto [it, fresh] = radios.try_emplace(v.Radio);
    auto& r = it->second;
    if (fresh) r.Name = v.Radio, r.Driver = v.Driver, r.CollectedAt = now;
    r.Interfaces.push_back(v.Name);
    if (r.Frequency == 0) r.Frequency = v.Frequency;
    if (r.Frequency == 0 && deps_.frequency) r.Frequency = deps_.frequency(v.Name).Value;
    // A radio's counters are the sums over its readable interfaces. If one disappears the sum can
    // fall, which throughputKbps treats as a reset.
    const auto c = deps_.counters(root, v.Name);
    if (c.OK) {
      vapCounters[v.Name] = c;
      r.Counters.OK = true;
      r.Counters.RxBytes += c.RxBytes, r.Counters.TxBytes += c.TxBytes;
      r.Counters.RxPackets += c.RxPackets, r.Counters.TxPackets += c.TxPackets;
      r.Counters.RxErrors += c.RxErrors, r.Counters.TxErrors += c.TxErrors;
      r.Counters.RxDropped += c.RxDropped, r.Counters.TxDropped += c.TxDropped;
    }
    auto assocs = deps_.stations(root, v);
    for (const auto& a : assocs) {
      // A station listed on two interfaces counts once, for the interface that comes first in the
      // list.
      if (!keys.insert(wifiStationKey(a.MAC)).second) continue;
      if (a.Source.find("madwifi") != std::string::npos) r.Driver = "madwifi";
      wifiTelemetryStation s;
      s.Entry = a, s.Interface = v.Name, s.Radio = v.Radio, s.CollectedAt = now;
      stations.push_back(std::move(s));
    }
    // The move must come after the loop above has read assocs. The stored pointer stays valid
    // because vaps is const and outlives candidates.
    if (wifiInterfaceModeIsEndpoint(v.Mode)) candidates.emplace_back(&v, std::move(assocs));
  }

  // Link, survey and wireless values are asked of the first interface only. The order of sources
  // is the precedence, since later ones fill only what is still empty.
  for (auto& [name, r] : radios) {
    const std::string& first = r.Interfaces.front();
    if (auto l = deps_.radioLink(first)) {
      if (l->Frequency > 0 && r.Frequency == 0) r.Frequency = l->Frequency;
      r.CenterFrequency = l->CenterFrequency;
      r.ChannelWidth = l->ChannelWidth;
      if (l->TxPowerKnown) r.TxPower = l->TxPowerDBM;
      if (l->CoverageKnown) r.Distance = l->CoverageDistance, r.DistanceSource = "coverage-class";
    }
    if (r.TxPower == 0 && deps_.txPower) r.TxPower = deps_.txPower(first).Value;
    // The coverage class wins, then the vendor's distance; "none" marks that neither was
    // available.
    if (r.DistanceSource.empty() && deps_.vendorDistance) {
      if (auto d = deps_.vendorDistance(r.Name); d.Found) r.Distance = d.Metres, r.DistanceSource = d.Source;
    }
    if (r.DistanceSource.empty()) r.DistanceSource = "none";
    if (auto s = deps_.survey(first)) applySurvey(r, *s);
    if (r.Noise == 0 && deps_.noise) r.Noise = deps_.noise(first).Value;
    if (deps_.observedRadio) {
      for (const auto& n : r.Interfaces) {
        auto o = deps_.observedRadio(n);
        if (!o) continue;
        // Here 0 means not yet known. The range checks drop implausible observed values before the
        // narrowing cast.
        if (r.Noise == 0 && o->Noise >= -129 && o->Noise <= -1) r.Noise = static_cast<int>(o->Noise);
        if (r.TxPower == 0 && o->TxPower >= 1 && o->TxPower <= 40) r.TxPower = static_cast<int>(o->TxPower);
        if (r.Frequency == 0 && o->Frequency > 0) r.Frequency = static_cast<int>(o->Frequency);
      }
    }
  }

  std::vector<wifiTelemetryUplink> uplinks;
  // Runs after the radios are complete, because an uplink borrows their frequency, width and
  // noise.
  for (const auto& [vap, assocs] : candidates) {
    auto rit = radios.find(vap->Radio);
    wifiTelemetryUplink u;
    if (!buildUplink(assocs, rit == radios.end() ? nullptr : &rit->second, now, *vap, u)) continue;
    if (auto c = vapCounters.find(vap->Name); c != vapCounters.end()) u.Counters = c->second;
    uplinks.push_back(std::move(u));
  }
  const auto neighbours = deps_.neighbors ? deps_.neighbors() : std::map<std::string, base::netip::Addr>{};

  // Strongest first and unknown signals last, so the cut to kMaxStations drops the weakest.
  std::stable_sort(stations.begin(), stations.end(), [](const auto& a, const auto& b) {
    if (a.Entry.SignalKnown != b.Entry.SignalKnown) return a.Entry.SignalKnown;
    return a.Entry.Signal > b.Entry.Signal;
  });
  if (stations.size() > kMaxStations) stations.resize(kMaxStations);

  {
    // Held for the whole block because each rate reads a previous reading and then replaces it.
    std::lock_guard l(mu_);
    for (auto& s : stations) {
      const std::string key = wifiStationKey(s.Entry.MAC);
      if (auto n = neighbours.find(key); n != neighbours.end()) s.IP = n->second;
      auto& r = radios[s.Radio];
      // Counted after the cut, so the figure matches the stations that are published.
      ++r.StationCount;
      if (r.Noise != 0 && !s.Entry.NoiseKnown) s.Entry.Noise = entryNoise(r.Noise), s.Entry.NoiseKnown = true;
      // Without both byte counters no rate is computed and the old reading stays, so the next
      // difference covers the longer time.
      if (s.Entry.RxBytesKnown && s.Entry.TxBytesKnown) {
        const auto c = wifiCounterState::From(s.Entry, now);
        if (auto p = prevSta_.find(key); p != prevSta_.end()) {
          const auto t = throughputKbps(p->second, c);
          // What the access point transmits is the station's downlink, so Tx maps to Downlink
          // here.
          s.Downlink = t.Tx, s.Uplink = t.Rx, s.ThroughputKnown = t.Known;
          const auto d = retriesDelta(p->second, c);
          s.RetriesDelta = d.Value, s.RetriesKnown = d.Known;
          const auto pc = retransPercent(p->second, c);
          s.RetransPercent = pc.Value, s.RetransPercentKnown = pc.Known;
          s.Airtime = airtimePermille(p->second, c);
        }
        prevSta_[key] = c;
      }
      s.Distance = estimateStationDistance(r.TxPower, r.Frequency, s.Entry);
    }
    for (auto& [name, r] : radios) {
      if (!r.Counters.OK) continue;
      wifiCounterState c;
      c.Rx = r.Counters.RxBytes, c.Tx = r.Counters.TxBytes, c.At = now;
      if (auto p = prevRadio_.find(name); p != prevRadio_.end()) {
        const auto t = throughputKbps(p->second, c);
        r.Downlink = t.Tx, r.Uplink = t.Rx, r.ThroughputKnown = t.Known;
      }
      prevRadio_[name] = c;
    }
    // Collects only this round's uplinks and then replaces the old map, so an interface that skips
    // a round starts afresh.
    std::map<std::string, wifiCounterState> next;
    for (auto& u : uplinks) {
      auto c = wifiCounterState::From(u.Entry, now);
      // Bytes come from the interface counters, while the retry, packet and airtime counters
      // remain those of the entry.
      c.Rx = u.Counters.RxBytes, c.Tx = u.Counters.TxBytes, c.BytesKnown = u.Counters.OK;
      if (auto p = prevUplink_.find(u.Interface); p != prevUplink_.end()) {
        if (p->second.BytesKnown && c.BytesKnown) {
          const auto t = throughputKbps(p->second, c);
          // The roles are reversed for an uplink: this device is the client, so its Tx is Uplink.
          u.Uplink = t.Tx, u.Downlink = t.Rx, u.ThroughputKnown = t.Known;
        }
        const auto pc = retransPercent(p->second, c);
        u.RetransPercent = pc.Value, u.RetransPercentKnown = pc.Known;
        u.Airtime = airtimePermille(p->second, c);
      }
      next[u.Interface] = c;
    }
    prevUplink_ = std::move(next);
  }

  std::vector<base::netip::Addr> targets;
  for (const auto& s : stations) {
    if (s.IP) targets.push_back(*s.IP);
  }
  std::string method = "icmp", lastError;
  // With no address to probe the method stays "icmp"; "none" means that probing is unavailable or
  // failed.
  if (!targets.empty() && !deps_.probe) {
    method = "none";
  } else if (!targets.empty()) {
    wifiprobe::Options o;
    o.Count = 4, o.Interval = std::chrono::milliseconds(200), o.Timeout = std::chrono::seconds(1);
    auto res = deps_.probe(ctx, targets, o);
    // A failed probe costs only the latency. The round is still published, with the reason in
    // lastError.
    if (!res) {
      method = "none";
      lastError = base::Is(res.error(), wifiprobe::ErrNoICMPSocket) ? "ICMP sockets unavailable; latency not measured"
                                                             : "latency probe: " + res.error().Text();
    } else {
      for (auto& s : stations) {
        if (!s.IP) continue;
        // An address that was never sent a probe would otherwise be recorded as known with no
        // loss.
        if (auto r = res->find(*s.IP); r != res->end() && r->second.Sent > 0) applyLatency(s.Latency, r->second);
      }
    }
  }

  std::vector<wifiTelemetryRadio> list;
  for (auto& [name, r] : radios) {
    if (r.Interfaces.empty()) continue;  // only a station's radio beyond the VAPs' (never)
    // Needs the stations' latency, so it has to follow the probe.
    r.Latency = aggregateRadioLatency(stations, name);
    std::sort(r.Interfaces.begin(), r.Interfaces.end());
    list.push_back(std::move(r));
  }
  if (list.size() > kMaxRadios) list.resize(kMaxRadios);  // the map already orders by name
  // The signal order served only for the cut; radio and key give an order that does not jump about
  // as signals change.
  std::stable_sort(stations.begin(), stations.end(), [](const auto& a, const auto& b) {
    if (a.Radio != b.Radio) return a.Radio < b.Radio;
    return wifiStationKey(a.Entry.MAC) < wifiStationKey(b.Entry.MAC);
  });

  // Histories and snapshot change under one lock, so a reader sees both from the same round.
  std::lock_guard l(mu_);
  auto keep = [](std::vector<WiFiHistorySample>& h, WiFiHistorySample s) {
    h.push_back(std::move(s));
    // Drops from the front, so the newest kMaxHistory samples remain in time order.
    if (h.size() > kMaxHistory) h.erase(h.begin(), h.end() - kMaxHistory);
  };
  for (const auto& r : list) {
    keep(radioHist_[r.Name], radioHistorySample(now, r));
    radioSeen_[r.Name] = now;
  }
  for (const auto& s : stations) {
    const std::string key = wifiStationKey(s.Entry.MAC);
    keep(staHist_[key], stationHistorySample(now, s));
    staSeen_[key] = now;
  }
  // Runs after this round's times are stored, so what was just seen is not taken for old.
  pruneLocked(now);
  // A fresh value also clears Collecting and the error of an earlier round.
  current_ = {};
  current_.Supported = current_.Sampled = true;
  current_.LastSample = now;
  current_.LastError = lastError;
  current_.LatencyMethod = method;
  current_.Radios = std::move(list);
  current_.Stations = std::move(stations);
  current_.Uplinks = std::move(uplinks);
  current_.VAPs = vaps;
  diaglog::Printf("[USP] wifi_telemetry radios=%d stations=%d uplinks=%d probed=%d latency=%s error=%q",
                  current_.Radios.size(), current_.Stations.size(), current_.Uplinks.size(), targets.size(), method,
                  lastError);
}

// Connects the sampler to the system's readers. vendorDistance is left unset, and sample tests for
// it before calling.
wifiTelemetryDeps defaultWiFiTelemetryDeps() {
  wifiTelemetryDeps d;
  d.listVAPs = discoverWiFiTelemetryVAPs;
  d.stations = collectWiFiTelemetryStations;
  d.counters = readWiFiIfaceCounters;
  d.survey = GetSurvey;
  d.radioLink = NL80211RadioLink;
  // Adapts a reader with an optional result to wifiFound, where a missing value becomes 0 with the
  // flag false. The pointer is captured by value because the parameter is gone once found returns.
  auto found = [](std::optional<int> (*read)(const std::string&)) {
    return [read](const std::string& n) {
      const auto v = read(n);
      return wifiFound{v.value_or(0), v.has_value()};
    };
  };
  d.noise = found(WirelessNoise);
  d.frequency = found(WextFrequency);
  d.txPower = found(WextTxPower);
  d.signal = found(WirelessSignal);
  d.bssid = WextBSSID;
  d.bitrate = WextBitrate;
  d.stationLookup = NL80211Station;
  // The lambda lets the default path apply, as default arguments are lost through a plain function
  // pointer.
  d.neighbors = [] { return readIPv4Neighbors(); };
  d.probe = [](const base::Context& ctx, std::span<const base::netip::Addr> t, wifiprobe::Options o) {
    return wifiprobe::Probe(ctx, t, o);
  };
  d.observedRadio = [](const std::string& n) { return observedWiFi().observedRadio(n); };
  return d;
}

wifiTelemetryCoordinator& wifiTelemetrySampler() {
  // Built on the first call, which C++ makes safe between threads, and destroyed at exit, where
  // the sampling thread is joined.
  static wifiTelemetryCoordinator s(defaultWiFiTelemetryDeps());
  return s;
}

}  // namespace rodiravo::nusp::platforms
