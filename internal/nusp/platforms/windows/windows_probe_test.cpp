/*
 * Runs the Windows probe, its setters and the table parsers against a fake Windows held in memory.
 * laptop() fills a fakeWindows with registry values, firmware bytes, adapter rows and WLAN
 * answers; probeOf() builds a probe on top of it, and a test then collects a snapshot or calls a
 * setter. The fake logs its calls and recordingRunner logs command lines, so the setter tests
 * compare exact sequences as well as results. The WindowsTables tests skip the probe and hand
 * damaged byte buffers straight to the parsers. Changes to the fake after the probe is built still
 * reach it, and several tests depend on that.
 */
#include <gtest/gtest.h>

#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/windows/windows_fixtures_test.hpp"
#include "internal/nusp/platforms/windows/windows_probe.hpp"
#include "internal/nusp/validate.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using testing::fakeWindows;
using testing::recordingRunner;

const std::string kBIOS = "HARDWARE\\DESCRIPTION\\System\\BIOS";
const std::string kCV = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// The type and the server list are read from the Parameters subkey, but the service's Start value
// sits directly on this key.
const std::string kW32 = "SYSTEM\\CurrentControlSet\\Services\\W32Time";

// A laptop: BIOS and OS values, one wired and one Wi-Fi adapter, the Wi-Fi connected.
void laptop(fakeWindows& w) {
  // The fake registry is a map from a pair of key path and value name to a typed value, so a test
  // replaces one value by assigning to the same pair.
  auto& r = w.reg;
  r[{kBIOS, "SystemManufacturer"}] = testing::sz("LENOVO");
  r[{kBIOS, "SystemProductName"}] = testing::sz("ThinkPad X1");
  r[{kBIOS, "SystemSKU"}] = testing::sz("20XW");
  r[{kBIOS, "SystemVersion"}] = testing::sz("ThinkPad X1 Carbon Gen 9");
  r[{"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", "ProcessorNameString"}] =
      testing::sz("11th Gen Intel(R)  Core(TM) i7-1165G7 @ 2.80GHz  ");
  r[{kCV, "CurrentBuild"}] = testing::sz("22000");
  r[{kCV, "UBR"}] = testing::dword(100);
  r[{kCV, "CurrentMinorVersionNumber"}] = testing::dword(0);
  // The product name says Windows 10 although the build is 22000. The snapshot is expected to say
  // Windows 11 Pro, so the build number decides; the Mappings test holds the other side, where
  // 21999 leaves the name alone.
  r[{kCV, "ProductName"}] = testing::sz("Windows 10 Pro");
  r[{kCV, "DisplayVersion"}] = testing::sz("23H2");
  r[{"SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation", "TimeZoneKeyName"}] = testing::sz("Romance Standard Time");
  r[{kW32 + "\\Parameters", "Type"}] = testing::sz("NTP");
  r[{kW32, "Start"}] = testing::dword(3);
  r[{kW32 + "\\Parameters", "NtpServer"}] = testing::sz("time.windows.com,0x9 pool.ntp.org,0x1");
  // Both variables are set, as a 32-bit process on 64-bit Windows sees them. The expected
  // architecture is x86_64, so this one has to win over the plain x86 below.
  w.env["PROCESSOR_ARCHITEW6432"] = "AMD64";
  w.env["PROCESSOR_ARCHITECTURE"] = "x86";
  // The system structure (type 1) points at its second string, which is filler, and the board
  // structure (type 2) at a serial padded with blanks. The probe must pass over the first and trim
  // the second to PF3XYZ12.
  w.firmware = testing::rawSMBIOS({testing::smbiosStruct(1, 27, 2, {"LENOVO", "To Be Filled By O.E.M."}),
                                   testing::smbiosStruct(2, 15, 1, {"  PF3XYZ12  "}),
                                   testing::smbiosStruct(127, 4, 0, {})});
  // After the name, GUID and MAC come the interface type, the speed and the index. Types 71 and 53
  // are what make the snapshot mark an adapter as wireless or as a tunnel, and the index links it
  // to w.rows.
  w.adapters = testing::adapterTable(
      {{"Ethernet", "{AAAAAAAA-0000-0000-0000-000000000001}", {0xa4, 0xbb, 0x6d, 1, 2, 3}, 6, 1000000000, 11},
       {"Wi-Fi", "{12345678-1234-5678-9abc-def012345678}", {0xa4, 0xbb, 0x6d, 9, 9, 9}, 71, ~uint64_t(0), 12},
       {"Norvale", "{BBBBBBBB-0000-0000-0000-000000000002}", {}, 53, 0, 13}},
      w.base);
  // Only index 11 gets a counter row, so Ethernet has known statistics while Wi-Fi, index 12,
  // covers the case with none.
  w.rows[11] = testing::ifRow2(100);
  w.wlan = testing::wlanList({{testing::kWiFiGUID, "Intel(R) Wi-Fi 6 AX201", 1}});
  std::string g = testing::kWiFiGUIDText;
  // One pair per PHY, where 1 is on and 2 is off. The first PHY has one half off and the second is
  // fully on, which is enough for the radio to count as on.
  w.queries[{g, 4}] = testing::radioState({{2, 1}, {1, 1}});
  // The numbers after the BSSID are the PHY type 10 (read as ax), the signal quality 60, the
  // receive and transmit rates in kbit/s and the authentication 7, which with security on reads as
  // WPA2-Personal.
  w.queries[{g, 7}] = testing::wlanConnectionRecord("HomeNet", {2, 0x11, 0x22, 0x33, 0x44, 0x55}, 10, 60, 866000,
                                                   1200000, 7, true);
  w.queries[{g, 8}] = testing::le32(36);
  w.queries[{g, 0x10000102}] = testing::le32(0);  // no RSSI reading: the quality stays
}

// The fake must outlive the returned probe, whose layer goes on reading it. Without a runner the
// commands go to one static recorder shared by all such probes, so a test that checks command
// lines has to pass its own. Without a lister the system reports no interfaces.
std::unique_ptr<windowsProbe> probeOf(fakeWindows& w, recordingRunner* r = nullptr, interfaceLister list = {}) {
  static recordingRunner none;
  return std::make_unique<windowsProbe>(w.layer(), (r ? r : &none)->runner(),
                                        list ? list : [] { return base::Result<std::vector<osInterface>>(std::vector<osInterface>{}); });
}

TEST(WindowsProbe, SnapshotFromFixtures) {
  fakeWindows w;
  laptop(w);
  auto p = probeOf(w);
  auto s = p->collect(base::Background());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Manufacturer, "LENOVO");
  EXPECT_EQ(s->ModelName, "ThinkPad X1");
  EXPECT_EQ(s->ModelNumber, "20XW");
  EXPECT_EQ(s->HardwareVersion, "ThinkPad X1 Carbon Gen 9");
  // The version ends in the build and the UBR, 22000 and 100. A build that is not a number leaves
  // the whole text empty, as the filler test shows.
  EXPECT_EQ(s->SoftwareVersion, "10.0.22000.100");
  EXPECT_EQ(s->Description, "Windows 11 Pro 23H2 (22000.100)");
  EXPECT_EQ(s->SerialNumber, "PF3XYZ12");  // the system serial is filler: the board's
  EXPECT_EQ(s->Hostname, "DESK-7");
  EXPECT_EQ(s->ComputerName, "DESK-7");
  EXPECT_EQ(s->Architecture, "x86_64");
  // 16 << 20 KiB is 16 GiB. laptop() sets neither the memory sizes nor the uptime; they are
  // fakeWindows's own values, and 3725 seconds is 1 h 2 min 5 s.
  EXPECT_EQ(s->MemTotalKiB, 16ull << 20);
  EXPECT_EQ(s->MemFreeKiB, 6ull << 20);
  EXPECT_EQ(s->UptimeSeconds, 3725);
  // The registry holds the Windows zone name, Romance Standard Time, and the snapshot carries the
  // IANA name it maps to.
  EXPECT_EQ(s->TimeZone, "Europe/Paris");
  EXPECT_TRUE(s->Time.Known);
  EXPECT_TRUE(s->Time.Enabled);
  // The flags after each comma, 0x9 and 0x1, are not part of the server name and are cut off.
  EXPECT_EQ(s->NTPServers, (std::vector<std::string>{"time.windows.com", "pool.ntp.org"}));

  ASSERT_EQ(s->Interfaces.size(), 3u);
  const auto& eth = s->Interfaces.at("Ethernet");
  EXPECT_FALSE(eth.Wireless);
  EXPECT_EQ(eth.SpeedMbps, 1000u);
  EXPECT_TRUE(eth.StatsKnown);
  // The row's counters run from 100 to 109, all different, so two swapped fields would show. Each
  // packet count is the sum of two counters: 101 + 102 received and 106 + 107 sent.
  EXPECT_EQ(eth.Stats, (desktopCounters{100, 105, 101 + 102, 106 + 107, 104, 109, 103, 108}));
  EXPECT_TRUE(s->Interfaces.at("Wi-Fi").Wireless);
  EXPECT_EQ(s->Interfaces.at("Wi-Fi").SpeedMbps, 0u);  // all ones: unknown
  EXPECT_FALSE(s->Interfaces.at("Wi-Fi").StatsKnown);
  EXPECT_TRUE(s->Interfaces.at("Norvale").Tunnel);

  ASSERT_EQ(s->WiFi.size(), 1u);
  const auto& wf = s->WiFi[0];
  EXPECT_EQ(wf.Interface, "Wi-Fi");
  EXPECT_EQ(wf.MAC, (std::vector<uint8_t>{0xa4, 0xbb, 0x6d, 9, 9, 9}));
  EXPECT_TRUE(wf.PowerOn);  // the second PHY is on
  EXPECT_TRUE(wf.Connected);
  EXPECT_EQ(wf.SSID, "HomeNet");
  EXPECT_EQ(wf.BSSID, (std::vector<uint8_t>{2, 0x11, 0x22, 0x33, 0x44, 0x55}));
  EXPECT_EQ(wf.Standard, "ax");
  EXPECT_EQ(wf.Security, "WPA2-Personal");
  EXPECT_EQ(wf.RxRateKbps, 866000u);
  EXPECT_EQ(wf.TxRateKbps, 1200000u);
  // The RSSI query answers 0, which counts as no reading, so the value comes from the quality: 60
  // / 2 - 100 = -70.
  EXPECT_EQ(wf.RSSI, -70);
  EXPECT_TRUE(wf.RSSIKnown);
  EXPECT_EQ(wf.Channel, 36);
  EXPECT_EQ(wf.Band, "5GHz");
  // The exact list shows that one collection opens a single WLAN client and closes it again with
  // the handle it was given, 7.
  EXPECT_EQ(w.calls, (std::vector<std::string>{"wlanOpen", "wlanClose 7"}));

  // The complete identity is read once; the rest on every collection.
  w.firmwareCalls = 0;
  // The registry now holds another manufacturer. The second snapshot must still say LENOVO and
  // must not touch the firmware, which proves that the identity came from memory.
  w.reg[{kBIOS, "SystemManufacturer"}] = testing::sz("Other");
  auto again = p->collect(base::Background());
  EXPECT_EQ(again->Manufacturer, "LENOVO");
  EXPECT_EQ(w.firmwareCalls, 0);
}

TEST(WindowsProbe, FillerBIOSTextsAreSkipped) {
  fakeWindows w;
  for (auto [name, v] : std::vector<std::pair<std::string, std::string>>{
           {"SystemManufacturer", "To be filled by O.E.M."}, {"BaseBoardManufacturer", ""},
           {"SystemProductName", "System Product Name"},    {"BaseBoardProduct", "Default string"},
           {"SystemSKU", "0"},                               {"BIOSVersion", "N32ET75W (1.51 )"}}) {
    // Placeholder texts, an empty text and a SKU of 0 all count as missing, so the probe moves on
    // to its next source. The BIOS version is the one real value here and ends up as the hardware
    // version with "BIOS " before it.
    w.reg[{kBIOS, name}] = testing::sz(v);
  }
  w.reg[{kCV, "CurrentBuild"}] = testing::sz("19045x");
  w.reg[{kCV, "ProductName"}] = testing::sz("Windows 10 Home");
  // NoSync is a readable answer that says no: the time state is known and off, which differs from
  // a state that could not be read.
  w.reg[{kW32 + "\\Parameters", "Type"}] = testing::sz("NoSync");
  w.firmware = testing::rawSMBIOS({testing::smbiosStruct(1, 27, 1, {"R90ABCDE"})});
  auto p = probeOf(w);
  auto s = p->collect(base::Background());
  // No usable manufacturer is left in the registry, so the fixed fallback Microsoft is used. The
  // model has no such fallback and stays empty.
  EXPECT_EQ(s->Manufacturer, "Microsoft");
  EXPECT_EQ(s->ModelName, "");
  EXPECT_EQ(s->ModelNumber, "");
  EXPECT_EQ(s->HardwareVersion, "BIOS N32ET75W (1.51 )");
  EXPECT_EQ(s->SerialNumber, "R90ABCDE");
  EXPECT_EQ(s->SoftwareVersion, "");          // the build does not parse
  EXPECT_EQ(s->Description, "Windows 10 Home");
  EXPECT_TRUE(s->Time.Known);
  EXPECT_FALSE(s->Time.Enabled);
  EXPECT_EQ(s->TimeZone, "");
  EXPECT_TRUE(s->WiFi.empty());
  // No model name: the identity is read again next time.
  w.reg[{kBIOS, "SystemProductName"}] = testing::sz("Surface Laptop 5");
  EXPECT_EQ(p->collect(base::Background())->ModelName, "Surface Laptop 5");
  // The SKU is still filler, so the model number takes the model name. The collection just before
  // found a name, which completes the identity.
  EXPECT_EQ(p->collect(base::Background())->ModelNumber, "Surface Laptop 5");
}

TEST(WindowsProbe, SourcesThatFailLeaveFieldsEmpty) {
  // One row damages or replaces one source of a working laptop and then checks the fields that
  // depend on it.
  struct row {
    const char* name;
    std::function<void(fakeWindows&)> change;
    std::function<void(const desktopSnapshot&)> check;
  };
  std::vector<row> rows = {
      {"firmware size 0", [](fakeWindows& w) { w.reportedSize = 0; },
       [](const desktopSnapshot& s) { EXPECT_EQ(s.SerialNumber, ""); }},
      {"firmware above 1 MiB", [](fakeWindows& w) { w.reportedSize = (1u << 20) + 1; },
       [](const desktopSnapshot& s) { EXPECT_EQ(s.SerialNumber, ""); }},
      {"no firmware procedure", [](fakeWindows& w) { w.hasFirmware = false; },
       [](const desktopSnapshot& s) { EXPECT_EQ(s.SerialNumber, ""); }},
      {"registry values of the wrong type",
       [](fakeWindows& w) {
         // The values exist but have the wrong type. They must be treated as absent, not
         // converted: a DWORD is no manufacturer, and a DWORD build gives no software version.
         w.reg[{kBIOS, "SystemManufacturer"}] = testing::dword(7);
         w.reg[{kCV, "CurrentBuild"}] = testing::dword(22000);
         w.reg[{kCV, "UBR"}] = testing::sz("100");
         w.reg[{kW32, "Start"}] = regValue{4, {4, 0}};  // a DWORD of two bytes
       },
       [](const desktopSnapshot& s) {
         EXPECT_EQ(s.Manufacturer, "Microsoft");
         EXPECT_EQ(s.SoftwareVersion, "");
         // Start value 4 means disabled, and the two bytes would read as 4 if a short DWORD were
         // accepted. Since it is rejected, the service does not count as disabled and the NTP type
         // keeps the time enabled.
         EXPECT_TRUE(s.Time.Enabled);
       }},
      {"W32Time disabled", [](fakeWindows& w) { w.reg[{kW32, "Start"}] = testing::dword(4); },
       [](const desktopSnapshot& s) {
         EXPECT_TRUE(s.Time.Known);
         EXPECT_FALSE(s.Time.Enabled);
       }},
      {"a custom zone", [](fakeWindows& w) {
         // This name has no IANA counterpart, so it is expected to come through unchanged instead
         // of being dropped.
         w.reg[{"SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation", "TimeZoneKeyName"}] = testing::sz("Lab Time");
       },
       [](const desktopSnapshot& s) { EXPECT_EQ(s.TimeZone, "Lab Time"); }},
      {"the system's zone key before the registry's", [](fakeWindows& w) { w.zoneKey = "Tokyo Standard Time"; },
       [](const desktopSnapshot& s) { EXPECT_EQ(s.TimeZone, "Asia/Tokyo"); }},
      {"an empty zone key from the system", [](fakeWindows& w) { w.zoneKey = " "; },
       [](const desktopSnapshot& s) { EXPECT_EQ(s.TimeZone, "Europe/Paris"); }},
      {"adapter table that overflows three times",
       [](fakeWindows& w) { w.overflows = 3; },
       [](const desktopSnapshot& s) {
         // After three overflows the probe gives up on the adapter table. The Wi-Fi entry survives
         // because it comes from the WLAN list, but the friendly name and the MAC come from the
         // adapter table and are lost.
         EXPECT_TRUE(s.Interfaces.empty());
         ASSERT_EQ(s.WiFi.size(), 1u);
         EXPECT_EQ(s.WiFi[0].Interface, "Intel(R) Wi-Fi 6 AX201");  // the WLAN description
         EXPECT_TRUE(s.WiFi[0].MAC.empty());
       }},
      {"adapter pointers past the end",
       [](fakeWindows& w) { testing::putLE(w.adapters, 72, w.base + w.adapters.size() + 4, 8); },
       [](const desktopSnapshot& s) { EXPECT_EQ(s.Interfaces.count(""), 1u); }},
      {"WLAN service down", [](fakeWindows& w) { w.wlanFails = true; },
       [](const desktopSnapshot& s) { EXPECT_TRUE(s.WiFi.empty()); }},
      {"radio off, RSSI read", [](fakeWindows& w) {
         // The only PHY has one half off, so the radio is off. The RSSI is a signed number sent as
         // an unsigned word, and a real reading of -58 must replace the -70 that the quality of 60
         // would give.
         w.queries[{testing::kWiFiGUIDText, 4}] = testing::radioState({{2, 1}});
         w.queries[{testing::kWiFiGUIDText, 0x10000102}] = testing::le32(uint32_t(-58));
         w.queries[{testing::kWiFiGUIDText, 8}] = testing::le32(11);
       },
       [](const desktopSnapshot& s) {
         EXPECT_FALSE(s.WiFi[0].PowerOn);
         EXPECT_EQ(s.WiFi[0].RSSI, -58);
         EXPECT_EQ(s.WiFi[0].Band, "2.4GHz");
       }},
      {"short connection record", [](fakeWindows& w) {
         // At 300 bytes the record is too short to decode, so nothing may be taken from it,
         // neither the connection nor a signal estimated from its quality.
         w.queries[{testing::kWiFiGUIDText, 7}].resize(300);
       },
       [](const desktopSnapshot& s) {
         EXPECT_FALSE(s.WiFi[0].Connected);
         EXPECT_FALSE(s.WiFi[0].RSSIKnown);
         EXPECT_EQ(s.WiFi[0].Channel, 36);  // the channel is asked all the same
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts from a new laptop, so one row's change cannot reach the next.
    fakeWindows w;
    laptop(w);
    r.change(w);
    r.check(*probeOf(w)->collect(base::Background()));
  }
  // The firmware table is read in two calls, first for the size and then for the bytes. A size of
  // 0 has to stop after the first.
  fakeWindows w;
  laptop(w);
  w.reportedSize = 0;
  probeOf(w)->collect(base::Background());
  EXPECT_EQ(w.firmwareCalls, 1);  // no second call
}

TEST(WindowsTables, BadInputGivesEmptyFields) {
  // Truncated and oversized SMBIOS structures.
  auto ok = testing::smbiosStruct(1, 27, 1, {"SER1"});
  EXPECT_EQ(parseSMBIOSSerial(ok), "SER1");
  // Cuts the structure at each possible length. A cut inside the string may give its beginning,
  // such as "SE", but never bytes that are not part of the serial.
  for (size_t n = 0; n < ok.size(); ++n) {
    auto cut = std::vector<uint8_t>(ok.begin(), ok.begin() + n);
    std::string got = parseSMBIOSSerial(cut);
    EXPECT_TRUE(got.empty() || std::string("SER1").starts_with(got)) << n << " " << got;
  }
  auto big = ok;
  big[1] = 200;  // formatted length past the end
  EXPECT_EQ(parseSMBIOSSerial(big), "");
  auto three = testing::smbiosStruct(1, 3, 1, {"SER1"});
  // The extra zero bytes keep the buffer longer than the 4-byte structure header, so it is the
  // length of 3 that ends the walk and not a lack of data.
  three.resize(three.size() + 4);
  EXPECT_EQ(parseSMBIOSSerial(three), "");  // formatted length 3 ends the walk
  EXPECT_EQ(parseSMBIOSSerial(testing::smbiosStruct(1, 27, 0, {"SER1"})), "");  // number 0: empty candidate
  EXPECT_EQ(parseSMBIOSSerial(testing::smbiosStruct(1, 27, 5, {"SER1"})), "");  // beyond the strings
  auto raw = testing::rawSMBIOS({ok});
  // The length word sits at offset 4 of the raw header. It claims almost 4 GiB, so the table must
  // be limited to the bytes really there, and the serial is still found.
  testing::putLE(raw, 4, 0xffffffff, 4);  // table length past the buffer
  EXPECT_EQ(parseSMBIOSSerial(rawSMBIOSTable(raw)), "SER1");
  // The raw header takes 8 bytes, so 7 cannot hold even an empty table.
  EXPECT_TRUE(rawSMBIOSTable(std::vector<uint8_t>(7)).empty());

  // Adapter tables with lengths and pointers past their end, and a loop.
  uint64_t base = 0x5000;
  // Pointers inside the table are absolute addresses. The base is the address the buffer had when
  // it was filled, and the parser subtracts it to turn a pointer into an offset.
  auto t = testing::adapterTable({{"A", "{G}", {1, 2, 3, 4, 5, 6}, 6, 0, 1}, {"B", "{H}", {}, 6, 0, 2}}, base);
  EXPECT_EQ(parseAdapterAddresses(t, base).size(), 2u);
  // Nothing is compared here: the parser only has to get through each shortened table without
  // reading past its end.
  for (size_t n = 0; n < t.size(); n += 7) parseAdapterAddresses(std::span<const uint8_t>(t).first(n), base);
  auto looped = t;
  // Records are 376 bytes apart and the next pointer is 8 bytes into a record, so this rewrites
  // the second record's link. Both adapters are still returned, each once.
  testing::putLE(looped, 376 + 8, base, 8);  // the second points back at the first
  EXPECT_EQ(parseAdapterAddresses(looped, base).size(), 2u);
  auto longRec = t;
  // The first record claims 1 GiB. It does not fit the buffer, so neither it nor anything after it
  // is read.
  testing::putLE(longRec, 0, 1u << 30, 4);
  EXPECT_TRUE(parseAdapterAddresses(longRec, base).empty());
  auto mac9 = t;
  // Offset 88 holds the MAC length. The address field has room for 8 bytes, so a length of 9 is
  // rejected and the MAC left empty, while the adapter itself is kept.
  testing::putLE(mac9, 88, 9, 4);
  EXPECT_TRUE(parseAdapterAddresses(mac9, base)[0].mac.empty());
  // One byte less than a full interface row of 1352 bytes gives no row at all.
  EXPECT_FALSE(parseIfRow2(std::vector<uint8_t>(1351)));

  // WLAN lists that claim more items than they hold.
  auto list = testing::wlanList({{testing::kWiFiGUID, "X", 1}});
  // The count says 1000 but the buffer holds one item, so the buffer's size has to limit the loop.
  testing::putLE(list, 0, 1000, 4);
  EXPECT_EQ(parseWlanInterfaceList(list).size(), 1u);
  EXPECT_TRUE(parseWlanInterfaceList(std::vector<uint8_t>(3)).empty());
  EXPECT_EQ(guidText(testing::kWiFiGUID), testing::kWiFiGUIDText);

  // Registry texts: odd lengths, no terminator, a surrogate pair.
  EXPECT_EQ(regText(regValue{1, {'A', 0, 'B'}}), "A");
  EXPECT_EQ(regText(regValue{2, {'A', 0, 'B', 0}}), "AB");
  // The bytes are the UTF-16 units D83D and DE00, low byte first. Together they are one character,
  // U+1F600, which takes four bytes in UTF-8.
  EXPECT_EQ(regText(regValue{1, {0x3d, 0xd8, 0x00, 0xde}}), "\xF0\x9F\x98\x80");
  // The first half of a pair on its own becomes the replacement character U+FFFD.
  EXPECT_EQ(regText(regValue{1, {0x3d, 0xd8}}), "\xEF\xBF\xBD");
  // Type 3 is binary data, so it gives no text even though the bytes would decode as "A".
  EXPECT_EQ(regText(regValue{3, {'A', 0}}), "");
  // Type 11 is a 64-bit number, low byte first: the leading 1 is the lowest byte and the last 1
  // the highest. The same type with four bytes is rejected below.
  EXPECT_EQ(regNumber(regValue{11, {1, 0, 0, 0, 0, 0, 0, 1}}), std::optional<uint64_t>(0x0100000000000001));
  EXPECT_FALSE(regNumber(regValue{11, {1, 0, 0, 0}}));
}

// Windows lays the records of a list side by side: a next pointer into a
// record already read (itself, an earlier one, or part way into one) ends
// the list, so a list never holds more adapters than its buffer has room
// for records.
TEST(WindowsTables, AdapterChainsEndAtARecordAlreadyRead) {
  constexpr uint64_t base = 0x5000;
  constexpr size_t kRec = 376;  // the fixture's record size
  std::vector<testing::adapterFixture> three(3);
  for (size_t i = 0; i < three.size(); ++i) three[i].name = std::string(1, char('A' + i));
  const auto t = testing::adapterTable(three, base);
  // Makes a record claiming `len` bytes at `at` and links `from` to it.
  auto linked = [&](size_t from, size_t at, uint32_t len) {
    auto b = t;
    // A length of 0 leaves the word at `at` as it is. The case past the buffer needs that, since a
    // write at t.size() would land outside the vector.
    if (len != 0) testing::putLE(b, at, len, 4);
    testing::putLE(b, from + 8, base + at, 8);
    return b;
  };
  // The first record covers bytes 0 to 375. A link to 120 lands inside it, and one to 360 starts
  // inside it and runs on to 592, across the next record's start. Both must end the list, although
  // each target claims a plausible 232 bytes.
  struct Case {
    const char* name;
    std::vector<uint8_t> buf;
    std::vector<std::string> want;
  } cases[] = {
      {"whole list", t, {"A", "B", "C"}},
      {"to itself", linked(kRec, kRec, 0), {"A", "B"}},
      {"back to the first", linked(2 * kRec, 0, 0), {"A", "B", "C"}},
      {"inside the record before", linked(0, 120, 232), {"A"}},
      {"from inside the record before into the next", linked(0, kRec - 16, 232), {"A"}},
      {"inside an earlier record", linked(kRec, 40, 232), {"A", "B"}},
      {"past the buffer", linked(0, t.size(), 0), {"A"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& a : parseAdapterAddresses(c.buf, base)) got.push_back(a.name);
    EXPECT_EQ(got, c.want) << c.name;
  }

  // The fuzzer's find: 232-byte records 16 bytes apart, each pointing at
  // the next, read as 28 adapters from 676 bytes.
  std::vector<uint8_t> packed(676, 0);
  // Offsets run from 0 to 432 in steps of 16, since 432 + 232 = 664 still fits in 676 and 448 +
  // 232 = 680 does not; that makes 28 records. The second starts inside the first's 232 bytes, so
  // only one adapter may come out.
  for (size_t off = 0; off + 232 <= packed.size(); off += 16) {
    testing::putLE(packed, off, 232, 4);
    testing::putLE(packed, off + 8, off + 16 + 232 <= packed.size() ? base + off + 16 : 0, 8);
  }
  EXPECT_EQ(parseAdapterAddresses(packed, base).size(), 1u);
}

TEST(WindowsTables, Mappings) {
  std::vector<std::pair<uint32_t, std::string>> std_ = {{4, "a"}, {5, "b"}, {6, "g"}, {7, "n"}, {8, "ac"},
                                                        {9, ""},  {10, "ax"}, {11, "be"}, {0, ""}};
  for (const auto& [phy, want] : std_) EXPECT_EQ(windowsWiFiStandard(phy), want) << phy;
  struct sec {
    uint32_t auth;
    bool on;
    std::string want;
  };
  // The flag matters for authentication 1: with security on it reads as WEP-128, without it as
  // None. Values 5 and 12 have no name and give an empty text, and 10 stays None even with
  // security on.
  for (const auto& s : std::vector<sec>{{1, true, "WEP-128"},        {1, false, "None"},          {2, false, "WEP-128"},
                                        {3, true, "WPA-Enterprise"}, {4, true, "WPA-Personal"},   {5, true, ""},
                                        {6, true, "WPA2-Enterprise"}, {7, true, "WPA2-Personal"}, {8, true, "WPA3-Enterprise"},
                                        {9, true, "WPA3-Personal"},  {10, true, "None"},          {11, true, "WPA3-Enterprise"},
                                        {12, true, ""}}) {
    EXPECT_EQ(windowsSecurityMode(s.auth, s.on), s.want) << s.auth;
  }
  // 14 is the last channel counted as 2.4 GHz, so 14 and 15 pin both sides of the border.
  EXPECT_EQ(windowsWiFiBand(14), "2.4GHz");
  EXPECT_EQ(windowsWiFiBand(15), "5GHz");
  EXPECT_EQ(windowsProductName("Windows 10 Pro", 21999), "Windows 10 Pro");
}

TEST(WindowsProbe, SetterCommandLines) {
  fakeWindows w;
  laptop(w);
  // A Windows zone name is accepted when its key exists under Time Zones. This key is what lets
  // "Romance Standard Time" itself pass in the loop below.
  w.keys.insert("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\Romance Standard Time");
  recordingRunner r;
  r.outputs["tzutil"] = "";
  r.outputs["w32tm"] = "";
  // The resync is made to fail for the whole test. The setters that run it must still succeed,
  // because by then the configuration has been written.
  r.failures["w32tm|/resync|/nowait"] = "The computer did not resync";
  auto p = probeOf(w, &r);
  auto ctx = base::Background();

  // The setters return an error, so false means success. Paris and Madrid share one Windows zone,
  // and the blanks around Madrid are trimmed, so all three names lead to the same tzutil call.
  for (const char* z : {"Europe/Paris", " Europe/Madrid ", "Romance Standard Time"}) EXPECT_FALSE(p->setTimeZone(ctx, z)) << z;
  EXPECT_EQ(p->setTimeZone(ctx, "Mars/Olympus").Text(),
            "unknown time zone \"Mars/Olympus\"; use an IANA name such as Europe/Paris");
  // The log is emptied so that any registry lookup made for the next name would show. That name
  // contains backslashes, which would change the key path it becomes part of.
  w.calls.clear();
  EXPECT_EQ(p->setTimeZone(ctx, "..\\Evil").Text(),
            "unknown time zone \"..\\\\Evil\"; use an IANA name such as Europe/Paris");
  EXPECT_TRUE(w.calls.empty());  // the registry was not asked

  // An empty server list does not clear the setting: the command log below shows time.windows.com
  // being written instead.
  ASSERT_FALSE(p->setNTPServers(ctx, {}));
  // Blanks are trimmed and the repeated a.example is dropped, so two servers remain, each with 0x9
  // added.
  ASSERT_FALSE(p->setNTPServers(ctx, {" a.example ", "b.example", "a.example"}));
  // The bad name is refused before anything runs, which is why the command log has no entry for
  // it.
  EXPECT_EQ(p->setNTPServers(ctx, {"bad host"}).Text(), "NTP server \"bad host\" is not a host name or IP address");
  // Switching off writes syncfromflags:NO and does not resync. Switching on writes manual and then
  // asks for a resync.
  ASSERT_FALSE(p->setTimeEnabled(ctx, false));
  ASSERT_FALSE(p->setTimeEnabled(ctx, true));
  EXPECT_EQ(r.calls(), (std::vector<std::string>{
                           "tzutil|/s|Romance Standard Time",
                           "tzutil|/s|Romance Standard Time",
                           "tzutil|/s|Romance Standard Time",
                           "w32tm|/config|/manualpeerlist:time.windows.com,0x9|/syncfromflags:manual|/update",
                           "w32tm|/resync|/nowait",
                           "w32tm|/config|/manualpeerlist:a.example,0x9 b.example,0x9|/syncfromflags:manual|/update",
                           "w32tm|/resync|/nowait",
                           "w32tm|/config|/syncfromflags:NO|/update",
                           "w32tm|/config|/syncfromflags:manual|/update",
                           "w32tm|/resync|/nowait",
                       }));

  // The service: off never touches it; on a disabled one it is made automatic and started.
  w.calls.clear();
  ASSERT_FALSE(p->setTimeEnabled(ctx, false));
  EXPECT_TRUE(w.calls.empty());
  // Start type 4 is a disabled service, which has to be made automatic before it can start. Code
  // 1056 from the start counts as success, while code 5 further down is reported.
  w.startType = 4;
  w.startCode = 1056;  // already running
  ASSERT_FALSE(p->setTimeEnabled(ctx, true));
  EXPECT_EQ(w.calls, (std::vector<std::string>{"scm open", "scm auto-start", "scm start", "scm close"}));
  w.startCode = 5;
  EXPECT_EQ(p->setTimeEnabled(ctx, true).Text(), "Windows error 5");
  // Unlike the resync, a failing configuration command is an error, because the setting was not
  // written.
  r.failures["w32tm|/config|/syncfromflags:NO|/update"] = "Access is denied.";
  EXPECT_EQ(p->setTimeEnabled(ctx, false).Text(), "w32tm: exit status 1: Access is denied.");

  EXPECT_FALSE(p->setHostname(ctx, " desk-9 "));
  EXPECT_EQ(w.calls.back(), "setComputerName desk-9");
  // An underscore is not allowed in a host name. The error must be a ValidationError, so that
  // callers can tell bad input from a failed system call.
  auto err = p->setHostname(ctx, "desk_9");
  ASSERT_TRUE(base::As<ValidationError>(err));
}

TEST(WindowsProbe, WiFiRadioSwitch) {
  fakeWindows w;
  laptop(w);
  // Builds an interface that is up, running and has an address, so that it can count as an uplink.
  auto up = [](const std::string& name, std::vector<uint8_t> ip) {
    osInterface i;
    i.name = name;
    i.up = i.running = true;
    i.hardwareAddr = {2, 0, 0, 0, 0, 1};
    i.addrs = {{std::move(ip), {255, 255, 255, 0}}};
    return i;
  };
  // The virtual WSL adapter is up and has an address too, yet it must not count as a second way
  // out. Wi-Fi is therefore the last uplink, and switching it off is refused.
  std::vector<osInterface> os = {up("Wi-Fi", {192, 168, 1, 20}), up("vEthernet (WSL)", {172, 20, 0, 1})};
  auto p = probeOf(w, nullptr, [&] { return base::Result<std::vector<osInterface>>(os); });
  auto ctx = base::Background();
  w.calls.clear();
  EXPECT_TRUE(base::Is(p->setWiFiRadio(ctx, "Wi-Fi", false), errLastUplink));
  EXPECT_TRUE(w.calls.empty());  // refused before any WLAN call
  // Switching on cannot cut the connection, so the uplink check does not stop it. The fixture has
  // two PHYs, and each gets its own call with state 1.
  ASSERT_FALSE(p->setWiFiRadio(ctx, "Wi-Fi", true));
  std::string g = testing::kWiFiGUIDText;
  EXPECT_EQ(w.calls, (std::vector<std::string>{"wlanOpen", "wlanSet " + g + " 4 0 1 0", "wlanSet " + g + " 4 1 1 0",
                                               "wlanClose 7"}));
  // The lister holds `os` by reference, so the probe sees the new Ethernet uplink at once and now
  // lets Wi-Fi go off, with state 2.
  os.push_back(up("Ethernet", {10, 0, 0, 5}));
  w.calls.clear();
  w.queries[{g, 4}] = testing::radioState({});  // no PHYs: one call for PHY 0
  ASSERT_FALSE(p->setWiFiRadio(ctx, "Wi-Fi", false));
  EXPECT_EQ(w.calls, (std::vector<std::string>{"wlanOpen", "wlanSet " + g + " 4 0 2 0", "wlanClose 7"}));
  EXPECT_EQ(p->setWiFiRadio(ctx, "Ethernet", true).Text(), "Ethernet is not a Wi-Fi adapter");
  // The switch refused (wine's answer): said, and the client still closed.
  w.calls.clear();
  w.wlanSetError = "WlanSetInterface: Request not supported. (error 50)";
  EXPECT_EQ(p->setWiFiRadio(ctx, "Wi-Fi", true).Text(),
            "set Wi-Fi radio: WlanSetInterface: Request not supported. (error 50)");
  EXPECT_EQ(w.calls.back(), "wlanClose 7");
  w.wlanFails = true;
  EXPECT_EQ(p->setWiFiRadio(ctx, "Wi-Fi", true).Text(),
            "WLAN service not available: WlanOpenHandle: The service has not been started. (error 1062)");
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
