/*
 * Turns what a modem controller reports into one record per modem and keeps the latest result for
 * readers. A pass lists the device paths, reads each record, then folds the counters of plain
 * network devices into the modems and drops duplicates by identity. The monitor runs such passes
 * in the background and hands out copies of its stored entries with a presence state, queuing a
 * new pass when the last is too old. Its mutex guards that state but is released during discovery,
 * while a flag keeps a second pass off the controller.
 */
#include "internal/nusp/platforms/cellular/cellular.hpp"

#include <map>
#include <mutex>
#include <set>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/collector.hpp"
#include "internal/nusp/platforms/common/interfaces.hpp"

namespace rodiravo::nusp::platforms {

ModemControllerFactory newModemController = [] { return modem::New(); };

std::unique_ptr<modem::Controller> makeModemController() {
  // Calling an empty std::function throws, so an unset factory is turned into a null controller,
  // which the discovery function reports as an error.
  return newModemController ? newModemController() : nullptr;
}

namespace {

constexpr std::string_view kMMPrefix = "/org/freedesktop/ModemManager";

// These three tests decide whether an identifier counts as evidence or as a key; empty or
// placeholder text fails on its length or at its first non-digit.
bool validIMEI(const modem::Info& i) { return validDigitString(i.IMEI, 15, 15); }
bool validICCID(const modem::Info& i) { return validDigitString(i.ICCID, 6, 20); }
bool validIMSI(const modem::Info& i) { return validDigitString(i.IMSI, 14, 15); }

bool simKnown(modem::SIMStatus s) {
  return s == modem::SIMStatus::Ready || s == modem::SIMStatus::PINLocked || s == modem::SIMStatus::Error;
}

bool signalSet(const modem::SignalQuality& s) { return s.RSSI || s.RSRP || s.RSRQ || s.SINR; }

std::string firstNonEmpty(std::string_view a, std::string_view b) {
  // Text made up of blanks counts as empty, so "  " followed by "/dev/ttyUSB0" gives the second.
  // If both are blank the result is empty.
  std::string_view x = base::TrimSpace(a);
  return std::string(x.empty() ? base::TrimSpace(b) : x);
}

// The name that joins a network-device entry to its modem.
std::string entryName(const cellularEntry& e) {
  const std::string n = firstNonEmpty(e.info->Interface, e.devicePath);
  if (n.empty()) return {};
  std::string last = cellularLastPathElement(n);
  // A lone "." names no device and must not become a key that joins unrelated entries.
  return last == "." ? std::string() : last;
}

}  // namespace

// Trailing slashes go first, so "/dev/cdc-wdm0//" gives "cdc-wdm0" rather than an empty name. The
// loop stops at one character, which reduces "///" to "/".
std::string cellularLastPathElement(std::string_view s) {
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  // Without this case the cut after the last slash would leave an empty string.
  if (s == "/") return "/";
  if (auto p = s.rfind('/'); p != std::string_view::npos) s = s.substr(p + 1);
  return std::string(s);
}

// Both bounds are inclusive and apply to the trimmed text.
bool validDigitString(std::string_view s, size_t minLen, size_t maxLen) {
  s = base::TrimSpace(s);
  if (s.size() < minLen || s.size() > maxLen) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Separates modems from plain network devices for coalesceCellularEntries; one piece of evidence
// is enough. Traffic counters are not among the tests, so a record holding nothing else gives
// false and can serve as a source of counters.
bool hasCellularModemTelemetryData(std::string_view devicePath, const modem::Info* info) {
  if (!info) return false;
  const auto& i = *info;
  if (validIMEI(i) || validICCID(i) || validIMSI(i)) return true;
  if (!base::TrimSpace(i.Model).empty() || !base::TrimSpace(i.Manufacturer).empty() ||
      !base::TrimSpace(i.Revision).empty()) {
    return true;
  }
  // A ModemManager object path is proof by itself, even with an otherwise empty record.
  if (base::HasPrefix(devicePath, kMMPrefix)) return true;
  if (i.Technology != modem::Technology::Unknown || signalSet(i.Signal)) return true;
  for (const std::string* s : {&i.APN, &i.IPAddress, &i.IPv6Address, &i.DNS1, &i.DNS2, &i.Operator, &i.OperatorMCC,
                               &i.OperatorMNC, &i.Band, &i.SMSStorageLocation}) {
    if (!s->empty()) return true;
  }
  if (i.CellID || i.TAC || i.LAC || i.SMSStorageCapacity || i.SMSStorageUsed || i.TemperatureC ||
      i.LTETimingAdvance || i.NR5GTimingAdvance) {
    return true;
  }
  return !i.CarrierAggregation.empty() || !i.NeighborCells.empty() || simKnown(i.SIMStatus);
}

// Multicast, broadcast and unknown-protocol counts are not looked at, so a record with just those
// is treated as having no counters.
bool cellularAnyCounter(const modem::Info& i) {
  return i.TxBytes || i.RxBytes || i.TxPackets || i.RxPackets || i.TxErrors || i.RxErrors || i.TxDropped ||
         i.RxDropped || i.UpstreamMaxBitRate || i.DownstreamMaxBitRate;
}

// Asks for signs of activity rather than of a modem: connection, registration and byte or packet
// counts qualify here, while identifiers, model and operator do not. An idle record with a model
// name alone therefore gives false.
bool hasCellularRuntimeData(const modem::Info* info) {
  if (!info) return false;
  const auto& i = *info;
  if (i.Connected) return true;
  using RS = modem::RegistrationStatus;
  if (i.Status == RS::Home || i.Status == RS::Searching || i.Status == RS::Roaming) return true;
  if (i.Technology != modem::Technology::Unknown || i.TxBytes || i.RxBytes || i.TxPackets || i.RxPackets ||
      signalSet(i.Signal) || i.CellID || i.TAC || i.LAC || i.SMSStorageCapacity || i.SMSStorageUsed) {
    return true;
  }
  for (const std::string* s : {&i.APN, &i.IPAddress, &i.IPv6Address, &i.DNS1, &i.DNS2, &i.Band, &i.SMSStorageLocation}) {
    if (!s->empty()) return true;
  }
  return !i.CarrierAggregation.empty() || !i.NeighborCells.empty() || simKnown(i.SIMStatus);
}

void mergeCellularStats(modem::Info* dst, const modem::Info* src) {
  if (!dst || !src) return;
  // Zero stands for "not reported", so the destination's own figures win: 500 against 900 stays
  // 500, while 0 against 700 becomes 700.
  auto take = [](uint64_t& d, uint64_t s) {
    if (d == 0) d = s;
  };
  take(dst->TxBytes, src->TxBytes);
  take(dst->RxBytes, src->RxBytes);
  take(dst->TxPackets, src->TxPackets);
  take(dst->RxPackets, src->RxPackets);
  take(dst->TxErrors, src->TxErrors);
  take(dst->RxErrors, src->RxErrors);
  take(dst->TxDropped, src->TxDropped);
  take(dst->RxDropped, src->RxDropped);
  take(dst->TxMulticastPackets, src->TxMulticastPackets);
  take(dst->RxMulticastPackets, src->RxMulticastPackets);
  take(dst->TxBroadcastPackets, src->TxBroadcastPackets);
  take(dst->RxBroadcastPackets, src->RxBroadcastPackets);
  take(dst->RxUnknownProtoPackets, src->RxUnknownProtoPackets);
  take(dst->UpstreamMaxBitRate, src->UpstreamMaxBitRate);
  take(dst->DownstreamMaxBitRate, src->DownstreamMaxBitRate);
  // A control node such as "/dev/cdc-wdm0" gives way to the interface of the record that supplied
  // the counters; any other name already present is kept.
  if (dst->Interface.empty() || base::HasPrefix(dst->Interface, "/dev/")) dst->Interface = src->Interface;
}

// A ModemManager or /dev/ path is enough. Otherwise the protocol must be a control protocol and an
// identifier must be valid: "wwan0" with " QMI " and a good IMEI passes, and without any valid
// identifier it fails.
bool cellularControlCapable(std::string_view devicePath, const modem::Info& info) {
  const std::string p = firstNonEmpty(devicePath, info.Interface);
  if (base::HasPrefix(p, kMMPrefix) || base::HasPrefix(p, "/dev/")) return true;
  const std::string proto = base::ToLower(base::TrimSpace(info.Protocol));
  if (proto == "at" || proto == "qmi" || proto == "mbim" || proto == "modemmanager") {
    return validIMEI(info) || validICCID(info) || validIMSI(info);
  }
  return false;
}

// Gives the key by which duplicates are found, taking the first source that applies. The prefix
// keeps equal digits from different identifiers apart. An empty result means that nothing
// identifies the record.
std::string cellularModemIdentity(std::string_view devicePath, const modem::Info* info) {
  if (!info) return {};
  const auto& i = *info;
  if (validIMEI(i)) return "imei:" + i.IMEI;
  if (validICCID(i)) return "iccid:" + i.ICCID;
  if (validIMSI(i)) return "imsi:" + i.IMSI;
  if (base::HasPrefix(devicePath, kMMPrefix)) return "mm:" + std::string(devicePath);
  // No identifier is valid at this point, so the protocol branch of the test cannot succeed and
  // the path prefix alone decides; "/dev/cdc-wdm0" gives "dev:cdc-wdm0".
  if (cellularControlCapable(devicePath, i)) return "dev:" + cellularLastPathElement(firstNonEmpty(devicePath, i.Interface));
  const std::string n = firstNonEmpty(i.Interface, devicePath);
  if (!n.empty() && hasCellularRuntimeData(info)) {
    const std::string last = cellularLastPathElement(n);
    if (isCellularNetdev(last)) return "net:" + last;
  }
  return {};
}

// The first loop counts modems and gathers counter-bearing network devices; the second emits the
// modems in input order. Network devices lend their counters and are not emitted, so an input
// without modems gives an empty list. The stored pointers refer to the input, which stays
// unchanged throughout.
std::vector<cellularEntry> coalesceCellularEntries(const std::vector<cellularEntry>& in) {
  std::vector<cellularEntry> out;
  if (in.empty()) return out;
  int modems = 0;
  std::map<std::string, const cellularEntry*> netdevs;
  const cellularEntry* firstNetdev = nullptr;
  for (const auto& e : in) {
    if (!e.info) continue;
    if (hasCellularModemTelemetryData(e.devicePath, &*e.info)) {
      ++modems;
      continue;
    }
    if (!cellularAnyCounter(*e.info)) continue;
    if (const std::string n = entryName(e); !n.empty()) netdevs[n] = &e;
    if (!firstNetdev) firstNetdev = &e;
  }
  std::set<std::string> seen;
  for (const auto& e : in) {
    if (!e.info || !hasCellularModemTelemetryData(e.devicePath, &*e.info)) continue;
    modem::Info rec = *e.info;
    // Names are compared by last path element, so "wwan0" joins "/sys/class/net/wwan0". Empty
    // names were not stored and cannot match.
    if (auto it = netdevs.find(entryName(e)); it != netdevs.end()) {
      mergeCellularStats(&rec, &*it->second->info);
    } else if (modems == 1 && firstNetdev && !cellularAnyCounter(rec)) {
      // When names do not match, as with "cdc-wdm0" and "wwan0", a sole modem without counters
      // takes those of the first network device. With two modems the owner would be a guess.
      mergeCellularStats(&rec, &*firstNetdev->info);
    }
    const std::string key = cellularModemIdentity(e.devicePath, &rec);
    // The key is built after the merge, which may have changed the interface name. The first
    // record of an identity wins, and records without a key are all kept because nothing shows
    // them to be equal.
    if (!key.empty() && !seen.insert(key).second) continue;
    out.push_back({e.devicePath, std::move(rec)});
  }
  return out;
}

base::Result<std::vector<cellularEntry>> discoverCellularEntriesWithController(modem::Controller* c) {
  if (!c) return base::Error::New("cellular controller is unavailable");
  auto paths = c->Discover();
  if (!paths) return paths.error();
  std::vector<cellularEntry> found;
  int failed = 0;
  for (const auto& p : *paths) {
    auto info = c->GetInfo(p);
    if (!info) {
      logCollectorError("cellular.info." + p, info.error());
      ++failed;
      continue;
    }
    // A successful read without a record is skipped and does not count as a failure.
    if (!*info) continue;
    found.push_back({p, **info});
  }
  auto out = coalesceCellularEntries(found);
  // One failure among several devices is tolerated while any record remains. The difference
  // between an error and an empty list matters to the monitor: an error keeps the old entries, an
  // empty list counts towards clearing them.
  if (out.empty() && failed > 0) return base::Errorf("cellular information failed for %d discovered device(s)", failed);
  return out;
}

std::vector<cellularEntry> collectCellularEntriesWithController(modem::Controller* c) {
  auto r = discoverCellularEntriesWithController(c);
  if (!r) {
    logCollectorError("cellular.discover", r.error());
    return {};
  }
  return std::move(*r);
}

std::vector<cellularEntry> collectCellularEntries() {
  auto c = makeModemController();
  // A null controller may be passed on; it ends as a logged error and an empty list, hence the
  // check before Close.
  auto out = collectCellularEntriesWithController(c.get());
  if (c) (void)c->Close();
  return out;
}

cellularMonitor::cellularMonitor(Options o)
    : o_(std::move(o)), clock_(o_.clock ? *o_.clock : base::SystemClock()) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

// The order matters. The closing flag stops new tasks and makes a queued pass return early, the
// cancel ends the ticker's sleep, and the wait lets a running pass finish before its controller is
// closed.
cellularMonitor::~cellularMonitor() {
  {
    std::unique_lock l(mu_);
    closing_ = true;
  }
  cancel_();
  (void)tasks_.Wait();
  if (controller_) (void)controller_->Close();
}

// The caller must hold the mutex.
std::vector<cellularEntry> cellularMonitor::copyEntries() const {
  std::vector<cellularEntry> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) {
    if (e.info) out.push_back(e);
  }
  return out;
}

void cellularMonitor::start() {
  std::chrono::nanoseconds interval;
  {
    std::unique_lock l(mu_);
    if (started_ || closing_) return;
    started_ = true;
    // Set before the task is queued, so a snapshot taken in between does not queue a second pass.
    passQueued_ = true;
    interval = o_.interval;
  }
  tasks_.Go([this] { runPass(true); });
  // A zero or negative interval means no ticker; later passes then come from stale reads or
  // explicit refreshes.
  if (interval <= std::chrono::nanoseconds::zero()) return;
  tasks_.Go([this, interval] {
    while (!clock_.SleepFor(ctx_, interval)) refresh();
  });
}

std::vector<cellularEntry> cellularMonitor::refresh() { return runPass(false); }

// Works in three stages: claim the pass under the lock, discover without it so that readers do not
// wait for hardware, then publish under it again. A call that finds a pass running, or the monitor
// closing, returns the stored entries.
std::vector<cellularEntry> cellularMonitor::runPass(bool queued) {
  modem::Controller* c = nullptr;
  {
    std::unique_lock l(mu_);
    // Cleared before the early return; otherwise the flag would stay set and snapshots would stop
    // queuing passes.
    if (queued) passQueued_ = false;
    if (refreshing_ || closing_) return copyEntries();
    refreshing_ = true;
    // The controller is created by the first pass and kept. A factory that gives null is tried
    // again on the next pass.
    if (!controller_) controller_ = o_.newController ? o_.newController() : makeModemController();
    c = controller_.get();
  }
  // The controller is used only here, and one pass runs at a time.
  auto r = discoverCellularEntriesWithController(c);
  const base::TimePoint now = base::TimePoint(clock_.Now().time_since_epoch());
  std::unique_lock l(mu_);
  // Failed passes are timed too, so reads do not queue a retry until the maximum age has passed.
  lastDiscovery_ = now;
  lastPass_ = clock_.SteadyNow();
  if (!r) {
    state_ = entries_.empty() ? "Unknown" : "Stale";
  } else if (!r->empty()) {
    entries_ = std::move(*r);
    for (auto& e : entries_) {
      if (e.info->CollectedAt == base::kZeroTime) e.info->CollectedAt = now;
    }
    state_ = "Present";
    lastSeen_ = now;
    consecutiveEmpties_ = 0;
  } else {
    ++consecutiveEmpties_;
    // With the default of 3, entries survive two empty passes as "Stale" and are cleared by the
    // third. With nothing stored, the first empty pass already gives "Absent".
    const int64_t threshold = o_.clearAfterEmptyScans > 0 ? o_.clearAfterEmptyScans : 3;
    if (!entries_.empty() && consecutiveEmpties_ < threshold) {
      state_ = "Stale";
    } else {
      state_ = "Absent";
      entries_.clear();
    }
  }
  // Every path after the claim must reach this line, or no further pass could start.
  refreshing_ = false;
  return copyEntries();
}

cellularSnapshot cellularMonitor::snapshotWithState() {
  start();
  cellularSnapshot s;
  bool due = false;
  {
    std::unique_lock l(mu_);
    s.entries = copyEntries();
    s.state = state_.empty() ? "Unknown" : state_;
    s.lastDiscovery = lastDiscovery_;
    s.lastSeen = lastSeen_;
    s.consecutiveEmpties = consecutiveEmpties_;
    // A pass already running would make the extra task return at once.
    due = !refreshing_ && !passQueued_ && !closing_ && (!lastPass_ || clock_.SteadyNow() - *lastPass_ >= o_.maxAge);
    // Marked under the same lock as the test, so of two simultaneous readers just one queues a
    // pass.
    if (due) passQueued_ = true;
  }
  // The copy is already made, so this caller gets the older state and a later read sees the new
  // pass.
  if (due) tasks_.Go([this] { runPass(true); });
  return s;
}

}  // namespace rodiravo::nusp::platforms
