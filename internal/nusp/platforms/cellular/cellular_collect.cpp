// The cellular objects of a data-model reading: summaries, counts, the
// discovery state, and the per-modem parts that the collection itself owns
// (presence, SIM reference, SMS store, access points).
#include "internal/nusp/platforms/cellular/cellular.hpp"

#include <set>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"

namespace rodiravo::nusp::platforms {

namespace {

Value timeValue(base::TimePoint t) { return Time(Instant(t.time_since_epoch())); }

}  // namespace

// A null record has no SIM. Every status other than Absent counts as one, Error and PINLocked
// included; with Absent, an IMSI of 14 to 15 digits or an ICCID of 6 to 20 still counts as a card.
bool cellularHasSIM(const modem::Info* info) {
  if (!info) return false;
  return info->SIMStatus != modem::SIMStatus::Absent || validDigitString(info->IMSI, 14, 15) ||
         validDigitString(info->ICCID, 6, 20);
}

// Writes zero counts first, then the rows of each accepted modem, then the final counts over the
// zeros. This works because appendField replaces the value of a path that is already in the
// message.
void collectCellularSnapshotWithState(Message& m, const std::vector<cellularEntry>& entries, std::string_view state,
                                      base::TimePoint lastDiscovery, base::TimePoint lastSeen,
                                      int64_t consecutiveEmpties) {
  std::string st(base::TrimSpace(state));
  if (st.empty()) st = "Unknown";
  appendField(m, "Device.Cellular.InterfaceNumberOfEntries", Uint(0));
  appendField(m, "Device.Cellular.AccessPointNumberOfEntries", Uint(0));
  appendField(m, "Device.Cellular.RoamingEnabled", Bool(false));
  appendField(m, "Device.TrustedElements.SIMNumberOfEntries", Uint(0));
  // Not repeated after the loop: the telemetry writer raises this count with each row, so the zero
  // has to be set before the first row.
  appendField(m, "Device.NUSP_CellularTelemetry.InterfaceNumberOfEntries", Uint(0));
  appendField(m, "Device.NUSP_CellularTelemetry.DiscoveryState", String(st));
  // Without the clamp, the cast would turn -1 into 18446744073709551615.
  appendField(m, "Device.NUSP_CellularTelemetry.ConsecutiveEmptyDiscoveries",
              Uint(consecutiveEmpties < 0 ? 0 : static_cast<uint64_t>(consecutiveEmpties)));
  if (lastDiscovery != base::kZeroTime) {
    appendField(m, "Device.NUSP_CellularTelemetry.LastDiscoveryTime", timeValue(lastDiscovery));
  }
  if (lastSeen != base::kZeroTime) appendField(m, "Device.NUSP_CellularTelemetry.LastSeenTime", timeValue(lastSeen));
  appendField(m, "Device.NUSP_CellularControl.InterfaceNumberOfEntries", Uint(0));
  appendField(m, "Device.NUSP_GNSS.ReceiverNumberOfEntries", Uint(0));

  const bool stale = st == "Stale";
  // Row numbers of interfaces, SIMs and access points, which advance separately. If modem 1 has no
  // SIM and modem 2 has one, interface 2 refers to SIM 1.
  uint64_t j = 0, k = 0, a = 0;
  bool roaming = false;
  std::set<std::string> seen;
  for (const auto& e : entries) {
    // Skipped entries leave before j moves, so interface rows are numbered without gaps.
    if (!e.info || !hasCellularModemTelemetryData(e.devicePath, &*e.info)) continue;
    const modem::Info& rec = *e.info;
    const std::string key = cellularModemIdentity(e.devicePath, &rec);
    // The first entry with an identity wins. A modem without an identity can't be matched, so it
    // gets a row of its own.
    if (!key.empty() && !seen.insert(key).second) continue;
    ++j;
    const std::string p = setCellularInterfaceFields(m, static_cast<int64_t>(j), e.devicePath, &rec);
    // Must follow setCellularInterfaceFields, whose Enable and Status it replaces. The signal
    // levels of a stale row stay as last read.
    if (stale) {
      appendField(m, p + "Enable", Bool(false));
      appendField(m, p + "Status", String("Unknown"));
    }
    appendField(m, base::Sprintf("Device.NUSP_CellularTelemetry.Interface.%d.Presence", j),
                String(stale ? "Stale" : "Present"));
    if (cellularHasSIM(&rec)) {
      ++k;
      appendField(m, p + "SIMReferenceList", List({String(base::Sprintf("Device.TrustedElements.SIM.%d.", k))}));
      setTrustedSIMFields(m, static_cast<int64_t>(k), &rec);
    }
    setCellularControlFields(m, static_cast<int64_t>(j), e.devicePath, &rec);
    if (!rec.SMSStorageLocation.empty()) {
      const std::string s = p + "SMS.Storage.1.";
      // False also when more is used than fits: 30 used of 25 gives an AvailableCapacity of 0
      // instead of a subtraction below zero.
      const bool room = rec.SMSStorageUsed < rec.SMSStorageCapacity;
      appendField(m, s + "Alias", String("cpe-sms-storage-1"));
      appendField(m, s + "Location", String(rec.SMSStorageLocation));
      appendField(m, s + "Capacity", Uint(rec.SMSStorageCapacity));
      appendField(m, s + "StorageAvailable", Bool(rec.SMSStorageCapacity == 0 || room));
      appendField(m, s + "AvailableCapacity", Uint(room ? rec.SMSStorageCapacity - rec.SMSStorageUsed : 0));
      appendField(m, p + "SMS.Incoming.StorageRef", String(s));
      appendField(m, p + "SMS.Incoming.CapacityLimit", Int(-1));
      appendField(m, p + "SMS.Outgoing.StorageRef", String(s));
      appendField(m, p + "SMS.Outgoing.CapacityLimit", Int(-1));
    }
    if (!rec.APN.empty()) {
      ++a;
      const std::string ap = base::Sprintf("Device.Cellular.AccessPoint.%d.", a);
      appendField(m, ap + "Enable", Bool(true));
      // The alias and the Interface reference carry the interface row j, not a: if modem 3 is the
      // first with an APN, it gets AccessPoint 1 with the alias cpe-cellular-apn-3.
      appendField(m, ap + "Alias", String(base::Sprintf("cpe-cellular-apn-%d", j)));
      appendField(m, ap + "APN", String(rec.APN));
      appendField(m, ap + "Username", String(""));
      appendField(m, ap + "Password", String(""));
      appendField(m, ap + "Proxy", String(""));
      appendField(m, ap + "ProxyPort", Uint(1));
      appendField(m, ap + "Interface", String(base::Sprintf("Device.Cellular.Interface.%d.", j)));
      appendField(m, ap + "IPVersion", Int(rec.IPVersion == 0 ? -1 : rec.IPVersion));
      appendField(m, ap + "Type", List({String("default")}));
    }
    if (rec.Status == modem::RegistrationStatus::Roaming) roaming = true;
  }
  // With no row the zeros written above stand, RoamingEnabled stays false and RoamingStatus is
  // left out.
  if (j == 0) return;
  appendField(m, "Device.Cellular.InterfaceNumberOfEntries", Uint(j));
  appendField(m, "Device.TrustedElements.SIMNumberOfEntries", Uint(k));
  appendField(m, "Device.Cellular.AccessPointNumberOfEntries", Uint(a));
  // One roaming modem decides for all. Home says just that no row was roaming, not that a modem is
  // registered.
  appendField(m, "Device.Cellular.RoamingStatus", String(roaming ? "Roaming" : "Home"));
  appendField(m, "Device.Cellular.RoamingEnabled", Bool(true));
  appendField(m, "Device.NUSP_CellularControl.InterfaceNumberOfEntries", Uint(j));
}

// The state goes by the list alone, before any entry is checked: a single entry without a record
// gives Present with 0 interfaces.
void collectCellularSnapshot(Message& m, const std::vector<cellularEntry>& entries, base::TimePoint now) {
  const bool any = !entries.empty();
  collectCellularSnapshotWithState(m, entries, any ? "Present" : "Absent", now, any ? now : base::kZeroTime, 0);
}

void collectCellularStatic(Message& m, base::TimePoint now) { collectCellularSnapshot(m, collectCellularEntries(), now); }

void collectCellularFromMonitor(Message& m, cellularWatch* monitor, base::TimePoint now) {
  if (!monitor) return collectCellularStatic(m, now);
  auto s = monitor->snapshotWithState();
  collectCellularSnapshotWithState(m, s.entries, s.state, s.lastDiscovery, s.lastSeen, s.consecutiveEmpties);
}

base::Error cellularMonitor::warmup(const base::Context& ctx) {
  // Shared with the task, because a caller whose context ends returns first while refresh and
  // start still go on.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  tasks_.Go([this, done] {
    refresh();
    start();
    done->set_value();
  });
  // Wake on the caller's end as well as on the first pass.
  while (fut.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    // Looked at after each 20 ms wait that ends without the result, so a first pass that finishes
    // within a wait wins over a context that ended meanwhile.
    if (auto e = ctx.Err()) return e;
  }
  return {};
}

}  // namespace rodiravo::nusp::platforms
