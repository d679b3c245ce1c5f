// The interface row of one modem (Device.Cellular.Interface.{i}.) and its
// telemetry row (Device.NUSP_CellularTelemetry.Interface.{i}.). Pure
// writers: they only read the record.
#include <set>

#include "internal/base/format.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/cellular/cellular.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"

namespace rodiravo::nusp::platforms {

namespace {

using modem::Technology;

// Several technologies share one text, such as HSPA and HSPAPlus or LTE and LTEA. A value without
// a case here, GSM for one, gives Unknown, and cellularTechList drops entries by that very text.
std::string techText(Technology t) {
  switch (t) {
    case Technology::GPRS: return "GPRS";
    case Technology::EDGE: return "EDGE";
    case Technology::UMTS: return "UMTS";
    case Technology::HSPA:
    case Technology::HSPAPlus: return "UMTSHSPA";
    case Technology::LTE:
    case Technology::LTEA: return "LTE";
    case Technology::NR5G:
    case Technology::NR5GNSA: return "NR";
    default: return "Unknown";
  }
}

// The first match wins, so the order of the tests is the rule: a registered or connected modem is
// Up even with a SIM error, and a searching one with a SIM error is Dormant, not Error.
std::string interfaceStatus(const modem::Info& i) {
  using RS = modem::RegistrationStatus;
  if (i.Connected || i.Status == RS::Home || i.Status == RS::Roaming) return "Up";
  if (i.Status == RS::Searching) return "Dormant";
  if (i.Status == RS::Denied || i.SIMStatus == modem::SIMStatus::Error) return "Error";
  return "Down";
}

bool anyOperator(const modem::Info& i) {
  return !i.Operator.empty() || !i.OperatorMCC.empty() || !i.OperatorMNC.empty();
}

// Returns a view into s or into the fallback, not a copy, so both must outlive the result. Callers
// hand it to String in the same statement.
std::string_view trimmedOr(std::string_view s, std::string_view fallback) {
  s = base::TrimSpace(s);
  return s.empty() ? fallback : s;
}

// A count never falls below a row already written in the same message.
void putRowCount(Message& m, std::string_view path, int64_t row) {
  uint64_t n = static_cast<uint64_t>(row);
  // With 3 stored, writing row 1 again stores 3. A stored value of another type is ignored and
  // overwritten.
  if (auto old = m.Get(path); old && old->Tag == TypeTag::kUint && old->AsUint() > n) n = old->AsUint();
  appendField(m, path, Uint(n));
}

void putIfSet(Message& m, const std::string& path, std::string_view s) {
  if (!s.empty()) appendField(m, path, String(s));
}
// Zero stands for not reported, and the parameter is left out.
void putIfSet(Message& m, const std::string& path, uint64_t v) {
  if (v != 0) appendField(m, path, Uint(v));
}
// A name of its own instead of a third overload: an int argument converts equally well to int64_t
// and uint64_t, so the call would be ambiguous, and as uint64_t a negative level such as -95 would
// wrap.
void putIfSetInt(Message& m, const std::string& path, int64_t v) {
  if (v != 0) appendField(m, path, Int(v));
}

Value cellularTimeValue(base::TimePoint t) { return Time(Instant(t.time_since_epoch())); }

}  // namespace

// Matches the whole text after trimming and lowering the case: SA gives Standalone, but 5G SA
// gives Unknown.
std::string cellularNRMode(const modem::Info& info) {
  const std::string t = base::ToLower(base::TrimSpace(info.NRMode));
  if (t == "sa" || t == "standalone") return "Standalone";
  if (t == "nsa" || t == "nonstandalone" || t == "non-standalone") return "NonStandalone";
  return "Unknown";
}

// An empty input means the default list, which gives GPRS, EDGE, UMTS, UMTSHSPA and LTE. A list
// holding nothing but technologies without a text comes out empty and doesn't fall back.
Value cellularTechList(const std::vector<modem::Technology>& techs) {
  static const std::vector<Technology> kDefault = {Technology::GPRS, Technology::EDGE, Technology::UMTS,
                                                   Technology::HSPA, Technology::LTE};
  std::vector<Value> out;
  std::set<std::string> taken;
  for (Technology t : techs.empty() ? kDefault : techs) {
    std::string s = techText(t);
    // Doubles go by text, not by enum value, and the first place is kept: LTEA, LTE, NR5GNSA, GSM
    // becomes LTE, NR.
    if (s == "Unknown" || !taken.insert(s).second) continue;
    out.push_back(String(s));
  }
  return List(std::move(out));
}

// The code is MCC followed by MNC. It is added in brackets unless the name already holds it: Acme
// with 001 and 01 gives Acme (00101), while Acme 00101 stays as it is. Without a name the code
// stands alone.
std::string cellularNetworkName(const modem::Info& info) {
  const std::string name(base::TrimSpace(info.Operator));
  const std::string code(base::TrimSpace(info.OperatorMCC + info.OperatorMNC));
  if (!name.empty() && !code.empty() && name.find(code) == std::string::npos) return name + " (" + code + ")";
  return name.empty() ? code : name;
}

Value cellularAvailableNetworks(const modem::Info* info) {
  if (!info || !anyOperator(*info)) return List({});
  return List({String(cellularNetworkName(*info))});
}

// Tried in order: the record's interface, the device path, then cellular and the row number. The
// last part of the choice is kept, so /dev/cdc-wdm0 gives cdc-wdm0.
std::string cellularInterfaceName(const modem::Info& info, std::string_view devicePath, int64_t row) {
  // Needs a variable of its own, since s may point into it until the return.
  const std::string fallback = base::Sprintf("cellular%d", row);
  std::string_view s = base::TrimSpace(info.Interface);
  if (s.empty()) s = base::TrimSpace(devicePath);
  if (s.empty()) s = fallback;
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  // Trailing separators are gone by now; otherwise this cut would leave an empty name for COM3
  // followed by a backslash.
  if (auto p = s.find_last_of("/\\"); p != std::string_view::npos) s = s.substr(p + 1);
  return std::string(s);
}

// Writes its counters at zero too, so a second write of the row adds no new path. The prefix has
// to end in a dot. The packet totals also fill the unicast counters.
void setCellularStats(Message& m, const std::string& prefix, const modem::Info& i) {
  const std::string s = prefix + "Stats.";
  const std::pair<const char*, uint64_t> counters[] = {
      {"BytesSent", i.TxBytes},
      {"BytesReceived", i.RxBytes},
      {"PacketsSent", i.TxPackets},
      {"PacketsReceived", i.RxPackets},
      {"ErrorsSent", i.TxErrors},
      {"ErrorsReceived", i.RxErrors},
      {"UnicastPacketsSent", i.TxPackets},
      {"UnicastPacketsReceived", i.RxPackets},
      {"DiscardPacketsSent", i.TxDropped},
      {"DiscardPacketsReceived", i.RxDropped},
      {"MulticastPacketsSent", i.TxMulticastPackets},
      {"MulticastPacketsReceived", i.RxMulticastPackets},
      {"BroadcastPacketsSent", i.TxBroadcastPackets},
      {"BroadcastPacketsReceived", i.RxBroadcastPackets},
      {"UnknownProtoPacketsReceived", i.RxUnknownProtoPackets},
  };
  for (const auto& [name, v] : counters) appendField(m, s + name, Uint(v));
}

// Writes nothing without a record or with a row below 1, which also keeps the cast in putRowCount
// from wrapping.
void appendCellularTelemetryFields(Message& m, int64_t row, std::string_view devicePath, const modem::Info* info) {
  if (!info || row < 1) return;
  const modem::Info& i = *info;
  const std::string p = base::Sprintf("Device.NUSP_CellularTelemetry.Interface.%d.", row);
  putRowCount(m, "Device.NUSP_CellularTelemetry.InterfaceNumberOfEntries", row);
  appendField(m, p + "Alias", String(base::Sprintf("cpe-cellular-telemetry-%d", row)));
  appendField(m, p + "InterfaceReference", String(base::Sprintf("Device.Cellular.Interface.%d.", row)));
  // The device path comes first here, the other way round from cellularInterfaceName. With neither
  // set, an empty string is written.
  appendField(m, p + "ModemPath", String(trimmedOr(devicePath, base::TrimSpace(i.Interface))));
  appendField(m, p + "Protocol", String(trimmedOr(i.Protocol, "unknown")));
  appendField(m, p + "NRMode", String(cellularNRMode(i)));
  putIfSet(m, p + "Manufacturer", i.Manufacturer);
  putIfSet(m, p + "Model", i.Model);
  putIfSet(m, p + "Revision", i.Revision);
  // These three identities are written as stored, or not at all if the digit check fails.
  if (validDigitString(i.IMEI, 15, 15)) appendField(m, p + "EquipmentIdentifier", String(i.IMEI));
  if (validDigitString(i.IMSI, 14, 15)) appendField(m, p + "SubscriberIdentity", String(i.IMSI));
  if (validDigitString(i.ICCID, 6, 20)) appendField(m, p + "SIMIdentifier", String(i.ICCID));
  if (!base::TrimSpace(i.MSISDN).empty()) appendField(m, p + "PhoneNumber", String(i.MSISDN));
  if (i.CollectedAt != base::kZeroTime) appendField(m, p + "CollectedAt", cellularTimeValue(i.CollectedAt));
  putIfSet(m, p + "Band", i.Band);
  putIfSet(m, p + "CellID", i.CellID);
  putIfSet(m, p + "TAC", static_cast<uint64_t>(i.TAC));
  putIfSet(m, p + "LAC", static_cast<uint64_t>(i.LAC));
  putIfSet(m, p + "DNS1", i.DNS1);
  putIfSet(m, p + "DNS2", i.DNS2);
  // A zone suffix names a link, not an address of the modem.
  if (auto a = base::netip::ParseAddr(i.IPAddress); a && !a->HasZone() && (a->Is4() || a->Is4In6())) {
    const auto b = a->As4();
    appendField(m, p + "IPv4Address", IP4(ByteView(b.data(), b.size())));
  }
  // A mapped address is refused here, since it is an IPv4 address in IPv6 form.
  if (auto a = base::netip::ParseAddr(i.IPv6Address); a && !a->HasZone() && a->Is6() && !a->Is4In6()) {
    const auto& b = a->As16();
    appendField(m, p + "IPv6Address", IP6(ByteView(b.data(), b.size())));
  }
  putIfSetInt(m, p + "TemperatureC", i.TemperatureC);
  // Only a positive advance is written, so -1 is dropped, while the temperature above takes
  // negative values and loses only 0.
  if (i.LTETimingAdvance > 0) appendField(m, p + "LTETimingAdvance", Int(i.LTETimingAdvance));
  if (i.NR5GTimingAdvance > 0) appendField(m, p + "NR5GTimingAdvance", Int(i.NR5GTimingAdvance));
  for (size_t n = 0; n < i.CarrierAggregation.size(); ++n) {
    const auto& c = i.CarrierAggregation[n];
    const std::string cp = base::Sprintf("%sCarrier.%d.", p, n + 1);
    // Role and RAT are written for each carrier, so even an empty record leaves a row behind the
    // count.
    appendField(m, cp + "Role", String(trimmedOr(c.Role, "Unknown")));
    appendField(m, cp + "RAT", String(trimmedOr(c.RAT, "Unknown")));
    putIfSet(m, cp + "Band", c.Band);
    putIfSet(m, cp + "EARFCN", c.EARFCN);
    putIfSet(m, cp + "PCI", c.PCI);
    putIfSet(m, cp + "Bandwidth", c.Bandwidth);
    putIfSetInt(m, cp + "RSRP", c.RSRP);
    putIfSetInt(m, cp + "RSRQ", c.RSRQ);
    putIfSetInt(m, cp + "SINR", c.SINR);
    putIfSet(m, cp + "Raw", c.Raw);
  }
  // Taken straight from the record: unlike the interface count at the top, it can fall when the
  // row is written again.
  appendField(m, p + "CarrierNumberOfEntries", Uint(i.CarrierAggregation.size()));
  for (size_t n = 0; n < i.NeighborCells.size(); ++n) {
    const auto& c = i.NeighborCells[n];
    const std::string cp = base::Sprintf("%sNeighborCell.%d.", p, n + 1);
    appendField(m, cp + "RAT", String(trimmedOr(c.RAT, "Unknown")));
    appendField(m, cp + "Relation", String(c.Relation));
    putIfSet(m, cp + "Frequency", c.Frequency);
    putIfSet(m, cp + "PCI", c.PCI);
    putIfSetInt(m, cp + "RSRP", c.RSRP);
    putIfSetInt(m, cp + "RSRQ", c.RSRQ);
    putIfSet(m, cp + "Raw", c.Raw);
  }
  appendField(m, p + "NeighborCellNumberOfEntries", Uint(i.NeighborCells.size()));
}

// Returns the row's prefix in every case, also when nothing is written, so the caller can hang
// further fields on it. Fills the telemetry row on the way.
std::string setCellularInterfaceFields(Message& m, int64_t row, std::string_view devicePath, const modem::Info* info) {
  const std::string p = base::Sprintf("Device.Cellular.Interface.%d.", row);
  if (!info || row < 1) return p;
  const modem::Info& i = *info;
  appendField(m, p + "Enable", Bool(true));
  appendField(m, p + "Status", String(interfaceStatus(i)));
  appendField(m, p + "Alias", String(base::Sprintf("cpe-cellular-%d", row)));
  appendField(m, p + "Name", String(cellularInterfaceName(i, devicePath, row)));
  appendField(m, p + "LastChange", Uint(0));
  appendField(m, p + "LowerLayers", List({}));
  appendField(m, p + "Upstream", Bool(true));
  if (validDigitString(i.IMEI, 15, 15)) appendField(m, p + "IMEI", String(i.IMEI));
  appendField(m, p + "SupportedAccessTechnologies", cellularTechList(i.SupportedTechnologies));
  appendField(m, p + "PreferredAccessTechnology", String(techText(i.PreferredTechnology)));
  appendField(m, p + "CurrentAccessTechnology", String(techText(i.Technology)));
  appendField(m, p + "AvailableNetworks", cellularAvailableNetworks(&i));
  appendField(m, p + "NetworkRequested", String(""));
  if (anyOperator(i)) appendField(m, p + "NetworkInUse", String(cellularNetworkName(i)));
  appendField(m, p + "Mode", String(cellularNRMode(i)));
  putIfSet(m, p + "UpstreamMaxBitRate", i.UpstreamMaxBitRate);
  putIfSet(m, p + "DownstreamMaxBitRate", i.DownstreamMaxBitRate);
  // A placeholder that collectCellularSnapshotWithState replaces once the modem has a SIM row.
  appendField(m, p + "SIMReferenceList", List({}));
  appendCellularTelemetryFields(m, row, devicePath, &i);
  putIfSetInt(m, p + "RSSI", i.Signal.RSSI);
  putIfSetInt(m, p + "RSRP", i.Signal.RSRP);
  putIfSetInt(m, p + "RSRQ", i.Signal.RSRQ);
  putIfSetInt(m, p + "SINR", i.Signal.SINR);
  if (validDigitString(i.IMSI, 14, 15)) appendField(m, p + "USIM.IMSI", String(i.IMSI));
  if (validDigitString(i.ICCID, 6, 20)) appendField(m, p + "USIM.ICCID", String(i.ICCID));
  // On purpose: a phone number counts here only at 14 to 15 digits (the telemetry row takes any).
  if (validDigitString(i.MSISDN, 14, 15)) appendField(m, p + "USIM.MSISDN", String(i.MSISDN));
  appendField(m, p + "USIM.Status", String(simStatusText(i.SIMStatus)));
  appendField(m, p + "USIM.PINCheck", String("Off"));
  setCellularStats(m, p, i);
  // Goes by the location alone, and the message count below doesn't depend on it: 3 used without a
  // location gives 0 stores and 3 messages.
  appendField(m, p + "SMS.StorageNumberOfEntries", Uint(i.SMSStorageLocation.empty() ? 0 : 1));
  appendField(m, p + "SMS.MessageNumberOfEntries", Uint(i.SMSStorageUsed));
  return p;
}

}  // namespace rodiravo::nusp::platforms
