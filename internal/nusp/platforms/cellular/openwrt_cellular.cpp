// The cellular interface sections of the router's "network" configuration
// as Device.Cellular rows, with the modem record cache and the sysfs
// counters of each section's network device.
#include "internal/nusp/platforms/cellular/openwrt_cellular.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/collector.hpp"
#include "internal/nusp/platforms/common/host_files.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/common/openwrt_router.hpp"

namespace rodiravo::nusp::platforms {

namespace {

using namespace std::chrono_literals;

// An entry exactly 60 s old already counts as stale, since the comparison in get() is inclusive.
constexpr auto kCellularInfoMaxAge = 60s;

std::string option(const openWrtUCISection& s, const std::string& name) {
  auto it = s.Options.find(name);
  return it == s.Options.end() ? std::string() : it->second;
}

// A missing path or a value of another type reads as 0, so callers can use the result as a row
// count without checking whether an earlier collector wrote it.
uint64_t countIn(const Message& m, std::string_view path) {
  auto v = m.Get(path);
  return v && v->Tag == TypeTag::kUint ? v->AsUint() : 0;
}

// An unreadable file gives an empty text, which simply fails the comparisons made with it.
std::string readTrimmed(const std::string& path) {
  auto r = base::ReadFile(path, {.max_size = 4096});
  return r ? std::string(base::TrimSpace(*r)) : std::string();
}

}  // namespace

// ---- modem record cache ----

cellularInfoCache::cellularInfoCache(Options o)
    : o_(std::move(o)), clock_(o_.clock ? *o_.clock : base::SystemClock()) {}

cellularInfoCache::cellularInfoCache() : cellularInfoCache(Options{}) {}

// Background reads capture this object, so destruction has to wait for them; otherwise a late
// store() would write into destroyed members.
cellularInfoCache::~cellularInfoCache() { (void)tasks_.Wait(); }

std::unique_ptr<modem::Controller> cellularInfoCache::newController() const {
  return o_.newController ? o_.newController() : makeModemController();
}

// A known path is answered from the cache at once, stale or not; only an unknown one waits for the
// modem. A stale answer starts a refresh whose result is seen by a later call.
std::pair<std::optional<modem::Info>, base::Error> cellularInfoCache::get(modem::Controller* c,
                                                                          const std::string& devicePath) {
  {
    std::unique_lock l(mu_);
    if (auto it = entries_.find(devicePath); it != entries_.end()) {
      entry& e = it->second;
      // The copy is taken while the lock is held, because a store() for this path may replace the
      // entry as soon as the lock is released.
      auto out = std::make_pair(e.info, e.err);
      if (clock_.SteadyNow() - e.at >= kCellularInfoMaxAge && !e.refreshing) {
        // Set under the lock, so a second caller that finds the same stale entry does not start
        // another read. The store() that ends the refresh clears it by writing a new entry.
        e.refreshing = true;
        // Released before the task is started, because the task's store() takes the same mutex.
        l.unlock();
        refreshInBackground(devicePath);
      }
      return out;
    }
  }
  // A controller is needed only on a miss; cached records are served without one. This error is
  // not stored, so a later call with a controller still reads the modem.
  if (!c) return {std::nullopt, base::Error::New("cellular controller is unavailable")};
  auto r = c->GetInfo(devicePath);
  std::optional<modem::Info> info;
  base::Error err;
  if (r) {
    info = *r;
  } else {
    err = r.error();
  }
  // Failures and empty answers are cached too, so a device that does not respond costs one slow
  // read and then not another wait on each lookup.
  store(devicePath, info, err);
  return {info, err};
}

void cellularInfoCache::store(const std::string& devicePath, const std::optional<modem::Info>& info, base::Error err) {
  std::lock_guard l(mu_);
  // The age starts when the result is stored, not when the read began, so a slow read does not
  // shorten the entry's life.
  entries_[devicePath] = entry{info, std::move(err), clock_.SteadyNow(), false};
}

// The task opens and closes its own controller, since the one handed to get() belongs to the
// caller and may be closed before the task runs. Every way out ends in store(), which also clears
// the refreshing flag.
void cellularInfoCache::refreshInBackground(const std::string& devicePath) {
  tasks_.Go([this, devicePath] {
    auto c = newController();
    if (!c) return store(devicePath, std::nullopt, base::Error::New("cellular controller is unavailable"));
    auto r = c->GetInfo(devicePath);
    if (r) {
      store(devicePath, *r, {});
    } else {
      store(devicePath, std::nullopt, r.error());
    }
    (void)c->Close();
  });
}

// ---- sections ----

bool isOpenWrtCellularSection(const openWrtUCISection& s) {
  if (s.Type != "interface") return false;
  static const std::set<std::string, std::less<>> kProtos = {"3g",   "ncm",     "qmi",         "mbim",
                                                             "wwan", "quectel", "modemmanager"};
  // The protocol is trimmed and lowercased first, so " QMI " matches "qmi".
  return kProtos.count(base::ToLower(base::TrimSpace(option(s, "proto")))) > 0;
}

// Order matters, because the lookups try candidates from the front: single options in the order
// listed, then list values. With device "/dev/cdc-wdm0,wwan0" and ifname "wwan0" the result is
// "/dev/cdc-wdm0", "wwan0".
std::vector<std::string> openWrtCellularDeviceCandidates(const openWrtUCISection& s) {
  std::vector<std::string> values;
  for (const char* o : {"device", "ifname", "interface", "modem", "control", "at_device", "atdevice"}) {
    values.push_back(option(s, o));
  }
  for (const char* l : {"device", "ifname"}) {
    if (auto it = s.Lists.find(l); it != s.Lists.end()) values.insert(values.end(), it->second.begin(), it->second.end());
  }
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (std::string v : values) {
    std::replace(v.begin(), v.end(), ',', ' ');
    for (auto& piece : base::Fields(v)) {
      // The set only detects repeats; the vector keeps the first position of each piece.
      if (taken.insert(piece).second) out.push_back(piece);
    }
  }
  return out;
}

std::string firstOpenWrtCellularNetdev(const openWrtUCISection& s) {
  for (const auto& c : openWrtCellularDeviceCandidates(s)) {
    // Device nodes are control ports without a directory in the network class, so the search moves
    // on to the next candidate.
    if (base::HasPrefix(c, "/dev/")) continue;
    const std::string last = cellularLastPathElement(c);
    if (last != ".") return last;
  }
  return {};
}

// Commas and spaces both separate: "default,supl" gives two items. The list is never empty, as a
// blank option yields the single item "default".
Value openWrtCellularAPNType(const openWrtUCISection& s) {
  std::string t(base::TrimSpace(option(s, "type")));
  std::replace(t.begin(), t.end(), ',', ' ');
  std::vector<Value> items;
  for (auto& piece : base::Fields(t)) items.push_back(String(piece));
  if (items.empty()) items.push_back(String("default"));
  return List(std::move(items));
}

// ---- sysfs enrichment ----

void enrichOpenWrtCellularNetStats(const std::string& netClassDir, modem::Info& info, const openWrtUCISection& s) {
  const std::string netdev = firstOpenWrtCellularNetdev(s);
  // The record's own interface is preferred. If it is blank or contains a slash, like
  // "/dev/cdc-wdm0", the section's network device replaces it, as only a plain name can be looked
  // up below the class directory.
  std::string name(base::TrimSpace(info.Interface));
  if (name.empty()) name = netdev;
  if (base::HasPrefix(name, "/dev/") || name.find('/') != std::string::npos) name = netdev;
  name = cellularLastPathElement(name);
  // Never a directory above the device's own.
  if (name.empty() || name == "." || name == "..") return;
  info.Interface = name;
  const std::string dir = (std::filesystem::path(netClassDir) / name).string();
  auto fill = [&](uint64_t& dst, const char* file) {
    // Only a zero is filled, so a count reported by the modem is never overwritten by the
    // kernel's.
    if (dst == 0) dst = readUintTextFile(dir + "/statistics/" + file);
  };
  fill(info.TxBytes, "tx_bytes");
  fill(info.RxBytes, "rx_bytes");
  fill(info.TxPackets, "tx_packets");
  fill(info.RxPackets, "rx_packets");
  fill(info.TxErrors, "tx_errors");
  fill(info.RxErrors, "rx_errors");
  fill(info.TxDropped, "tx_dropped");
  fill(info.RxDropped, "rx_dropped");
  fill(info.RxMulticastPackets, "multicast");
  // The speed file is in Mbit/s and the record in bit/s, so 150 becomes 150000000. One link speed
  // serves both directions, each only where the modem gave no rate.
  if (const uint64_t mbps = readUintTextFile(dir + "/speed"); mbps != 0) {
    if (info.UpstreamMaxBitRate == 0) info.UpstreamMaxBitRate = mbps * 1000000;
    if (info.DownstreamMaxBitRate == 0) info.DownstreamMaxBitRate = mbps * 1000000;
  }
  // This can only raise the flag: a device that is down or unreadable does not cancel a connection
  // the modem reported.
  if (readTrimmed(dir + "/operstate") == "up" || readTrimmed(dir + "/carrier") == "1") info.Connected = true;
}

// ---- modem lookup ----

std::pair<std::optional<modem::Info>, std::string> collectOpenWrtCellularInfo(const openWrtRouter& b,
                                                                              modem::Controller* c,
                                                                              const openWrtUCISection& s) {
  // Sources are tried from most to least specific: the section's own candidates, then discovered
  // devices, then the bare network device. The first record that is a modem's ends the search; one
  // with counters only is held back as the fallback.
  if (!c || !b.cellularInfo) return {std::nullopt, ""};
  std::optional<modem::Info> fallback;
  std::string fallbackPath;
  // The record of one path when it is a modem's; else it may become the fallback.
  auto look = [&](const std::string& path) -> bool {
    auto [info, err] = b.cellularInfo->get(c, path);
    if (err) {
      logCollectorError("openwrt.cellular.info." + path, err);
      return false;
    }
    if (!info) return false;
    // Filling comes before the tests below, so counters from sysfs can qualify a record as the
    // fallback. get() returned a copy, and the cached record stays as the modem gave it.
    enrichOpenWrtCellularNetStats(b.netClassDir, *info, s);
    if (hasCellularModemTelemetryData(path, &*info)) {
      fallback = std::move(info);
      fallbackPath = path;
      return true;
    }
    // The first record with counters is kept, and later ones of the same kind do not displace it.
    // A real modem above does replace it.
    if (!fallback && cellularAnyCounter(*info)) {
      fallback = std::move(info);
      fallbackPath = path;
    }
    return false;
  };
  const auto candidates = openWrtCellularDeviceCandidates(s);
  for (const auto& path : candidates) {
    if (look(path)) return {fallback, fallbackPath};
  }
  // A failed discovery is logged and not returned, because the network device may still supply a
  // usable record.
  if (auto found = c->Discover(); !found) {
    logCollectorError("openwrt.cellular.discover", found.error());
  } else {
    for (const auto& path : *found) {
      // Candidates were already looked up, and a repeat could only give the same answer or log the
      // same error twice.
      if (std::find(candidates.begin(), candidates.end(), path) != candidates.end()) continue;
      if (look(path)) return {fallback, fallbackPath};
    }
  }
  modem::Info bare;
  bare.Interface = firstOpenWrtCellularNetdev(s);
  bare.Protocol = std::string(base::TrimSpace(option(s, "proto")));
  enrichOpenWrtCellularNetStats(b.netClassDir, bare, s);
  if (fallback) {
    mergeCellularStats(&*fallback, &bare);
    return {fallback, fallbackPath};
  }
  if (!bare.Interface.empty() && hasCellularRuntimeData(&bare)) {
    // The name is copied first because the return moves the record, and its interface text with
    // it.
    std::string path = bare.Interface;
    return {std::move(bare), path};
  }
  return {std::nullopt, ""};
}

// ---- collector ----

void appendOpenWrtCellularConfig(const openWrtRouter& b, Message& m) {
  // An unreadable configuration leaves the message, counts included, as the earlier collectors
  // wrote it.
  auto cfg = b.uci->reader.readUCIConfig("network");
  if (!cfg) return;
  // Rows already in the message are matched to sections by position. With one such row and three
  // cellular sections, the first rewrites row 1; if the second has no modem it is skipped, and the
  // third becomes row 2.
  const uint64_t runtimeRows = countIn(m, "Device.Cellular.InterfaceNumberOfEntries");
  uint64_t interfaces = runtimeRows;
  uint64_t aps = countIn(m, "Device.Cellular.AccessPointNumberOfEntries");
  auto c = b.cellularInfo ? b.cellularInfo->newController() : makeModemController();
  uint64_t section = 0;
  for (const auto& s : cfg->Sections) {
    if (!isOpenWrtCellularSection(s)) continue;
    std::string name(base::TrimSpace(s.Name));
    if (name.empty()) name = base::Sprintf("cellular%d", interfaces);
    const bool disabled = parseOpenWrtBool(option(s, "disabled"), false);
    auto [rec, devicePath] = collectOpenWrtCellularInfo(b, c.get(), s);
    // A disabled section that is still connected keeps its real state; only an idle one is shown
    // as unregistered and without a SIM.
    if (rec && disabled && !rec->Connected) {
      rec->Status = modem::RegistrationStatus::NotRegistered;
      rec->SIMStatus = modem::SIMStatus::Absent;
    }
    // Counted before any skip, so a section without a modem still uses up its position.
    ++section;
    uint64_t row = section;
    const bool rewrite = section <= runtimeRows;
    if (!rewrite) {
      // A section beyond the existing rows needs a real modem to get a row. Without one it is left
      // out entirely, its access point included.
      if (!rec || !hasCellularModemTelemetryData(devicePath, &*rec)) continue;
      row = ++interfaces;
    }
    const std::string p = base::Sprintf("Device.Cellular.Interface.%d.", row);
    appendField(m, p + "Enable", Bool(!disabled));
    if (!rewrite) {
      const std::string_view own = base::TrimSpace(rec->Interface);
      // Applies to new rows only: a record without an interface name is shown under the section's
      // name.
      rec->Interface = own.empty() ? name : std::string(own);
    }
    if (rec) {
      // The runtime row's SIM link outlives the rewrite: this collector writes no SIM rows.
      auto sims = m.Get(p + "SIMReferenceList");
      setCellularInterfaceFields(m, static_cast<int64_t>(row), devicePath, &*rec);
      if (sims && sims->Tag == TypeTag::kList && !sims->AsList().empty()) appendField(m, p + "SIMReferenceList", *sims);
      setCellularControlFields(m, static_cast<int64_t>(row), devicePath, &*rec);
      appendField(m, "Device.NUSP_CellularControl.InterfaceNumberOfEntries",
                  Uint(std::max(row, countIn(m, "Device.NUSP_CellularControl.InterfaceNumberOfEntries"))));
    }
    // Written again after the record's fields, so the configured setting is the one that stands,
    // and a disabled section then ends up as "Down" whatever the modem's state gave.
    appendField(m, p + "Enable", Bool(!disabled));
    if (disabled) appendField(m, p + "Status", String("Down"));
    const std::string apn(base::TrimSpace(option(s, "apn")));
    // Without an APN there is no access point to describe, and the number is not used up, so
    // access-point rows stay consecutive.
    if (apn.empty()) continue;
    const std::string ap = base::Sprintf("Device.Cellular.AccessPoint.%d.", ++aps);
    appendField(m, ap + "Enable", Bool(!disabled));
    appendField(m, ap + "Alias", String(base::Sprintf("cpe-cellular-apn-%d", aps)));
    appendField(m, ap + "APN", String(apn));
    appendField(m, ap + "Username", String(option(s, "username")));
    // The stored password is never reported.
    appendField(m, ap + "Password", String(""));
    appendField(m, ap + "Proxy", String(""));
    appendField(m, ap + "ProxyPort", Uint(1));
    appendField(m, ap + "Interface", String(p));
    appendField(m, ap + "IPVersion", Int(-1));
    appendField(m, ap + "Type", openWrtCellularAPNType(s));
  }
  if (c) (void)c->Close();
  // The totals go out after the loop, when the appended rows are known; with no cellular section
  // they repeat the counts read at the start.
  appendField(m, "Device.Cellular.InterfaceNumberOfEntries", Uint(interfaces));
  appendField(m, "Device.Cellular.AccessPointNumberOfEntries", Uint(aps));
}

}  // namespace rodiravo::nusp::platforms
