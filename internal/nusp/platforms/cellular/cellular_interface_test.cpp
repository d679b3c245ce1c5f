// The interface and telemetry rows of one modem record.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/cellular/cellular.hpp"
#include "internal/nusp/platforms/common/fakes_test.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using modem::Info;
using modem::Technology;
using testing::fieldMap;

// Both prefixes end in a dot, so that row 1 doesn't also match rows 10 to 19. The helper below
// cuts them off by their length.
constexpr const char* kIface = "Device.Cellular.Interface.1.";
constexpr const char* kTele = "Device.NUSP_CellularTelemetry.Interface.1.";

// Row 1 of the record; the parameters of both rows by path after their prefix ("T." for telemetry).
std::map<std::string, std::string> row(const Info& i, std::string_view devicePath = "/dev/cdc-wdm0") {
  Message m;
  // Each table case thereby also checks the returned prefix.
  EXPECT_EQ(setCellularInterfaceFields(m, 1, devicePath, &i), kIface);
  std::map<std::string, std::string> out;
  // Parameters outside both rows, such as the telemetry row count, are dropped.
  for (const auto& [path, v] : fieldMap(m)) {
    if (base::HasPrefix(path, kIface)) out[path.substr(std::string(kIface).size())] = v;
    // The T. keeps the rows apart in one map, since both have an Alias.
    if (base::HasPrefix(path, kTele)) out["T." + path.substr(std::string(kTele).size())] = v;
  }
  return out;
}

// Each case changes a default record and checks just the parameters it lists. An empty string in
// want asks for a parameter written with an empty value; nullopt asks for its absence.
TEST(CellularInterfaceRow, FieldTable) {
  struct tc {
    const char* name;
    std::function<void(Info&)> change;
    std::string devicePath;
    // Parameter -> value; nullopt: not written.
    std::map<std::string, std::optional<std::string>> want;
  };
  // The first case fixes what an untouched record gives, so the later ones can stay short.
  const std::vector<tc> cases = {
      {"defaults", [](Info&) {}, "/dev/cdc-wdm0",
       {{"Enable", "true"}, {"Status", "Down"}, {"Alias", "cpe-cellular-1"}, {"Name", "cdc-wdm0"}, {"LastChange", "0"},
        {"LowerLayers", ""}, {"Upstream", "true"}, {"IMEI", std::nullopt},
        {"SupportedAccessTechnologies", "GPRS,EDGE,UMTS,UMTSHSPA,LTE"}, {"PreferredAccessTechnology", "Unknown"},
        {"CurrentAccessTechnology", "Unknown"}, {"AvailableNetworks", ""}, {"NetworkRequested", ""},
        {"NetworkInUse", std::nullopt}, {"Mode", "Unknown"}, {"UpstreamMaxBitRate", std::nullopt},
        {"SIMReferenceList", ""}, {"RSRP", std::nullopt}, {"USIM.IMSI", std::nullopt}, {"USIM.Status", "None"},
        {"USIM.PINCheck", "Off"}, {"Stats.BytesSent", "0"}, {"Stats.UnknownProtoPacketsReceived", "0"},
        {"SMS.StorageNumberOfEntries", "0"}, {"SMS.MessageNumberOfEntries", "0"},
        {"T.ModemPath", "/dev/cdc-wdm0"}, {"T.Protocol", "unknown"}, {"T.NRMode", "Unknown"},
        {"T.CarrierNumberOfEntries", "0"}, {"T.NeighborCellNumberOfEntries", "0"}, {"T.CollectedAt", std::nullopt}}},
      {"IMEI 14 digits", [](Info& i) { i.IMEI = "49015420323751"; }, "", {{"IMEI", std::nullopt}}},
      {"IMEI with a letter", [](Info& i) { i.IMEI = "49015420323751a"; }, "", {{"IMEI", std::nullopt}}},
      {"IMEI with a trailing blank", [](Info& i) { i.IMEI = "490154203237518 "; }, "",
       {{"IMEI", "490154203237518 "}, {"T.EquipmentIdentifier", "490154203237518 "}}},
      {"technologies 8 7 10 1",
       [](Info& i) { i.SupportedTechnologies = {Technology::LTEA, Technology::LTE, Technology::NR5GNSA, Technology::GSM}; },
       "", {{"SupportedAccessTechnologies", "LTE,NR"}}},
      {"technology 1 alone", [](Info& i) { i.SupportedTechnologies = {Technology::GSM}; }, "",
       {{"SupportedAccessTechnologies", ""}}},
      {"current HSPA+", [](Info& i) { i.Technology = Technology::HSPAPlus; }, "",
       {{"CurrentAccessTechnology", "UMTSHSPA"}, {"PreferredAccessTechnology", "Unknown"}}},
      {"operator holding its code",
       [](Info& i) {
         // The name already contains 00101, so no code is added in brackets.
         i.Operator = "Acme 00101";
         i.OperatorMCC = "001";
         i.OperatorMNC = "01";
       },
       "", {{"NetworkInUse", "Acme 00101"}, {"AvailableNetworks", "Acme 00101"}}},
      {"operator without its code",
       [](Info& i) {
         // The blanks go first; Acme doesn't contain 00101, so the code follows in brackets.
         i.Operator = " Acme ";
         i.OperatorMCC = "001";
         i.OperatorMNC = "01";
       },
       "", {{"NetworkInUse", "Acme (00101)"}}},
      {"code alone",
       [](Info& i) {
         i.OperatorMCC = "001";
         i.OperatorMNC = "01";
       },
       "", {{"NetworkInUse", "00101"}, {"AvailableNetworks", "00101"}}},
      {"NR mode with blanks", [](Info& i) { i.NRMode = " Non-Standalone "; }, "",
       {{"Mode", "NonStandalone"}, {"T.NRMode", "NonStandalone"}}},
      {"NR mode 5G SA", [](Info& i) { i.NRMode = "5G SA"; }, "", {{"Mode", "Unknown"}}},
      {"NR mode sa", [](Info& i) { i.NRMode = "SA"; }, "", {{"Mode", "Standalone"}}},
      {"connected while searching",
       [](Info& i) {
         // Connected is tested before Searching, which alone would give Dormant.
         i.Connected = true;
         i.Status = modem::RegistrationStatus::Searching;
       },
       "", {{"Status", "Up"}}},
      {"searching", [](Info& i) { i.Status = modem::RegistrationStatus::Searching; }, "", {{"Status", "Dormant"}}},
      {"denied", [](Info& i) { i.Status = modem::RegistrationStatus::Denied; }, "", {{"Status", "Error"}}},
      {"SIM error, not registered", [](Info& i) { i.SIMStatus = modem::SIMStatus::Error; }, "",
       {{"Status", "Error"}, {"USIM.Status", "Error"}}},
      {"SIM error, home",
       [](Info& i) {
         // Registration is tested before the SIM state, so Home hides the error from Status.
         i.SIMStatus = modem::SIMStatus::Error;
         i.Status = modem::RegistrationStatus::Home;
       },
       "", {{"Status", "Up"}}},
      {"PIN locked", [](Info& i) { i.SIMStatus = modem::SIMStatus::PINLocked; }, "", {{"USIM.Status", "Blocked"}}},
      {"signal", [](Info& i) { i.Signal = {.RSSI = -70, .RSRP = -95, .RSCP = -80}; }, "",
       {{"RSSI", "-70"}, {"RSRP", "-95"}, {"RSRQ", std::nullopt}, {"SINR", std::nullopt}}},
      {"identities",
       [](Info& i) {
         i.IMSI = "310150123456789";
         i.ICCID = "8944500102198304826";
         // Ten digits: too short for the interface row, which wants 14 to 15, but enough for
         // PhoneNumber in the telemetry row.
         i.MSISDN = "5551234567";
       },
       "",
       {{"USIM.IMSI", "310150123456789"}, {"USIM.ICCID", "8944500102198304826"}, {"USIM.MSISDN", std::nullopt},
        {"T.SubscriberIdentity", "310150123456789"}, {"T.SIMIdentifier", "8944500102198304826"},
        {"T.PhoneNumber", "5551234567"}}},
      {"identities of wrong lengths",
       [](Info& i) {
         // 13 digits, one below the least length of 14.
         i.IMSI = "3101501234567";
         // 21 digits, one above the limit of 20.
         i.ICCID = "894450010219830482612";
         // 14 digits, the shortest number the interface row takes.
         i.MSISDN = "49170123456789";
       },
       "",
       {{"USIM.IMSI", std::nullopt}, {"USIM.ICCID", std::nullopt}, {"USIM.MSISDN", "49170123456789"},
        {"T.SubscriberIdentity", std::nullopt}, {"T.SIMIdentifier", std::nullopt}}},
      {"counters",
       [](Info& i) {
         // Shows up as PacketsSent and again as UnicastPacketsSent.
         i.TxPackets = 7;
         i.RxPackets = 9;
         i.TxDropped = 2;
         // Set in one direction only: a rate of 0 is left out, unlike a counter of 0.
         i.UpstreamMaxBitRate = 50;
       },
       "",
       {{"Stats.PacketsSent", "7"}, {"Stats.UnicastPacketsSent", "7"}, {"Stats.UnicastPacketsReceived", "9"},
        {"Stats.DiscardPacketsSent", "2"}, {"UpstreamMaxBitRate", "50"}, {"DownstreamMaxBitRate", std::nullopt}}},
      {"SMS used without a store", [](Info& i) { i.SMSStorageUsed = 3; }, "",
       {{"SMS.StorageNumberOfEntries", "0"}, {"SMS.MessageNumberOfEntries", "3"}}},
      {"modem path before interface", [](Info& i) { i.Interface = "wwan0"; }, "/org/freedesktop/ModemManager1/Modem/0",
       {{"Name", "wwan0"}, {"T.ModemPath", "/org/freedesktop/ModemManager1/Modem/0"}}},
      {"blank device path", [](Info& i) { i.Interface = " wwan0 "; }, " ", {{"Name", "wwan0"}, {"T.ModemPath", "wwan0"}}},
      {"no name at all", [](Info&) {}, "", {{"Name", "cellular1"}, {"T.ModemPath", ""}}},
      {"back slashes", [](Info&) {}, "\\\\.\\COM3\\", {{"Name", "COM3"}}},
      {"protocol", [](Info& i) { i.Protocol = " qmi "; }, "", {{"T.Protocol", "qmi"}}},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so no change leaks into the next.
    Info i;
    c.change(i);
    const auto got = row(i, c.devicePath);
    for (const auto& [param, want] : c.want) {
      auto it = got.find(param);
      if (!want) {
        // The text after the check is evaluated only when the check fails, and the iterator then
        // points at a real entry.
        EXPECT_EQ(it, got.end()) << c.name << ": " << param << " = " << it->second;
      } else {
        // ASSERT, not EXPECT: going on would dereference the end of the map. A missing parameter
        // therefore also stops the cases after it.
        ASSERT_NE(it, got.end()) << c.name << ": " << param;
        EXPECT_EQ(it->second, *want) << c.name << ": " << param;
      }
    }
  }
}

// Works like the field table, but the names in want lack the T. prefix, which the loop adds, and
// every case uses the default device path. The address cases pin down which text forms count for
// which field.
TEST(CellularInterfaceRow, TelemetryValues) {
  struct tc {
    const char* name;
    std::function<void(Info&)> change;
    std::map<std::string, std::optional<std::string>> want;
  };
  const std::vector<tc> cases = {
      {"IPv4", [](Info& i) { i.IPAddress = "10.0.0.5"; }, {{"IPv4Address", "10.0.0.5"}}},
      {"IPv4-mapped", [](Info& i) { i.IPAddress = "::ffff:10.0.0.5"; }, {{"IPv4Address", "10.0.0.5"}}},
      {"IPv6 as IPv4", [](Info& i) { i.IPAddress = "2001:db8::5"; }, {{"IPv4Address", std::nullopt}}},
      {"leading zero", [](Info& i) { i.IPAddress = "10.0.0.05"; }, {{"IPv4Address", std::nullopt}}},
      {"IPv6", [](Info& i) { i.IPv6Address = "2001:db8::5"; }, {{"IPv6Address", "2001:db8::5"}}},
      {"zone suffix", [](Info& i) { i.IPv6Address = "fe80::1%wwan0"; }, {{"IPv6Address", std::nullopt}}},
      {"IPv4 as IPv6", [](Info& i) { i.IPv6Address = "10.0.0.5"; }, {{"IPv6Address", std::nullopt}}},
      {"mapped as IPv6", [](Info& i) { i.IPv6Address = "::ffff:10.0.0.5"; }, {{"IPv6Address", std::nullopt}}},
      {"blank-padded address", [](Info& i) { i.IPAddress = " 10.0.0.5"; }, {{"IPv4Address", std::nullopt}}},
      {"temperatures and advances",
       [](Info& i) {
         // Minus 5 passes since the temperature drops only 0, while an advance must be above 0.
         i.TemperatureC = -5;
         i.LTETimingAdvance = -1;
         i.NR5GTimingAdvance = 3;
       },
       {{"TemperatureC", "-5"}, {"LTETimingAdvance", std::nullopt}, {"NR5GTimingAdvance", "3"}}},
      {"zeros",
       [](Info& i) {
         // A zero set on purpose can't be told from an unset field and is left out too.
         i.CellID = 0;
         i.LTETimingAdvance = 0;
       },
       {{"TemperatureC", std::nullopt}, {"CellID", std::nullopt}, {"LTETimingAdvance", std::nullopt}}},
      {"cell", [](Info& i) {
         i.CellID = 123456;
         i.TAC = 77;
         i.LAC = 12;
         i.Band = "B3";
         i.DNS1 = "10.0.0.1";
         i.Manufacturer = "Quectel";
         // 1700000000 seconds after the Unix epoch, which reads 2023-11-14T22:13:20Z.
         i.CollectedAt = base::TimePoint(std::chrono::seconds(1700000000));
       },
       {{"CellID", "123456"}, {"TAC", "77"}, {"LAC", "12"}, {"Band", "B3"}, {"DNS1", "10.0.0.1"},
        {"DNS2", std::nullopt}, {"Manufacturer", "Quectel"}, {"Model", std::nullopt},
        {"CollectedAt", "2023-11-14T22:13:20Z"}}},
      {"carriers and neighbours",
       [](Info& i) {
         modem::CarrierInfo pcc;
         pcc.Role = " PCC ";
         pcc.RAT = "LTE";
         pcc.EARFCN = 1300;
         pcc.RSRP = -90;
         // The carrier writer has no parameter for CellID and TAC, so want asks for their absence
         // even though both are set.
         pcc.CellID = "99";
         pcc.TAC = "5";
         // The second, empty carrier still gets a row, with Unknown as Role and RAT, and counts
         // towards CarrierNumberOfEntries.
         i.CarrierAggregation = {pcc, modem::CarrierInfo{}};
         modem::NeighborCell n;
         // Only the PCI is set: RAT falls back to Unknown, Relation is written empty and Frequency
         // is left out.
         n.PCI = 7;
         i.NeighborCells = {n};
       },
       {{"CarrierNumberOfEntries", "2"}, {"Carrier.1.Role", "PCC"}, {"Carrier.1.RAT", "LTE"},
        {"Carrier.1.EARFCN", "1300"}, {"Carrier.1.RSRP", "-90"}, {"Carrier.1.PCI", std::nullopt},
        {"Carrier.1.CellID", std::nullopt}, {"Carrier.1.TAC", std::nullopt}, {"Carrier.2.Role", "Unknown"},
        {"Carrier.2.RAT", "Unknown"}, {"NeighborCellNumberOfEntries", "1"}, {"NeighborCell.1.RAT", "Unknown"},
        {"NeighborCell.1.Relation", ""}, {"NeighborCell.1.PCI", "7"}, {"NeighborCell.1.Frequency", std::nullopt}}},
  };
  for (const auto& c : cases) {
    Info i;
    c.change(i);
    const auto got = row(i);
    for (const auto& [param, want] : c.want) {
      auto it = got.find("T." + param);
      if (!want) {
        EXPECT_EQ(it, got.end()) << c.name << ": " << param << " = " << it->second;
      } else {
        ASSERT_NE(it, got.end()) << c.name << ": " << param;
        EXPECT_EQ(it->second, *want) << c.name << ": " << param;
      }
    }
  }
}

// Covers several calls on one message: refused rows, the count over several rows, and writing a
// row twice.
TEST(CellularInterfaceRow, RowNumbersAndRewrites) {
  Info i;
  i.IMEI = "490154203237518";
  Message m;
  // Row 0 and a missing record write nothing.
  EXPECT_EQ(setCellularInterfaceFields(m, 0, "/dev/x", &i), "Device.Cellular.Interface.0.");
  EXPECT_EQ(setCellularInterfaceFields(m, 2, "/dev/x", nullptr), "Device.Cellular.Interface.2.");
  appendCellularTelemetryFields(m, 1, "/dev/x", nullptr);
  // Holds for the three calls above together, so even the telemetry count must not appear.
  EXPECT_TRUE(m.Fields().empty());

  // Each row raises the count to its own number, here 1, 2 and 3.
  for (int64_t r : {1, 2, 3}) setCellularInterfaceFields(m, r, "/dev/x", &i);
  EXPECT_EQ(fieldMap(m).at("Device.NUSP_CellularTelemetry.InterfaceNumberOfEntries"), "3");
  // A rewrite of a lower row keeps the count at the rows present.
  setCellularInterfaceFields(m, 1, "/dev/x", &i);
  EXPECT_EQ(fieldMap(m).at("Device.NUSP_CellularTelemetry.InterfaceNumberOfEntries"), "3");

  // The same row twice: every field replaced in place, nothing added.
  Message one;
  Info rich = i;
  // Brings in a nested carrier row, so that its paths are checked on the second write as well.
  rich.CarrierAggregation = {modem::CarrierInfo{}};
  rich.Signal.RSRP = -95;
  setCellularInterfaceFields(one, 1, "/dev/x", &rich);
  // A copy, since auto drops any reference, so the second write can't change what it is compared
  // with.
  const auto first = one.Fields();
  // Non-zero both times: a zero would be skipped and the old -95 would stay in the message.
  rich.Signal.RSRP = -80;
  // Was 0 on the first write. Counters are written at 0 too, so no path is added.
  rich.TxBytes = 42;
  setCellularInterfaceFields(one, 1, "/dev/x", &rich);
  // Has to stop the test on a mismatch, because the loop below indexes both lists with the same n.
  ASSERT_EQ(one.Fields().size(), first.size());
  for (size_t n = 0; n < first.size(); ++n) EXPECT_EQ(one.Fields()[n].Path, first[n].Path);
  EXPECT_EQ(fieldMap(one).at("Device.Cellular.Interface.1.RSRP"), "-80");
  EXPECT_EQ(fieldMap(one).at("Device.Cellular.Interface.1.Stats.BytesSent"), "42");
  size_t stats = 0;
  for (const auto& f : one.Fields()) stats += base::HasPrefix(f.Path, "Device.Cellular.Interface.1.Stats.");
  // The length of the counters table in setCellularStats; a counter added there has to be added
  // here.
  EXPECT_EQ(stats, 15u);
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
