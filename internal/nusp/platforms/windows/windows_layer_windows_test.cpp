// The desktop probe and the neighbour table over the system's own calls
// (wine's in CI): each reads something real, or its error is reported.
#include <gtest/gtest.h>

#include "internal/base/context.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/host_commands.hpp"
#include "internal/nusp/platforms/common/interfaces.hpp"
#include "internal/nusp/platforms/windows/osneighbors.hpp"
#include "internal/nusp/platforms/windows/windows_probe.hpp"
#include "internal/nusp/platforms/windows/windows_zones.hpp"

namespace rodiravo::nusp::platforms {
namespace {

constexpr const char* kCurrentVersion = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

TEST(WindowsLayer, RegistryFirmwareMemoryAndName) {
  const windowsLayer w = systemWindowsLayer();
  EXPECT_FALSE(regText(w.regQuery(kCurrentVersion, "CurrentBuild")).empty());
  EXPECT_FALSE(regText(w.regQuery(kCurrentVersion, "ProductName")).empty());
  EXPECT_FALSE(w.regQuery(kCurrentVersion, "NoSuchValueOfRodiravo"));
  EXPECT_FALSE(w.regQuery("SOFTWARE\\NoSuchKeyOfRodiravo", "x"));
  EXPECT_TRUE(w.regKeyExists(kCurrentVersion));
  EXPECT_FALSE(w.regKeyExists("SOFTWARE\\NoSuchKeyOfRodiravo"));

  // The raw SMBIOS table: asked for its size, then read whole.
  auto size = w.firmwareTable({});
  ASSERT_TRUE(size);
  ASSERT_GT(*size, 8u);
  std::vector<uint8_t> buf(*size);
  auto got = w.firmwareTable(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *size);
  EXPECT_FALSE(rawSMBIOSTable(buf).empty());

  std::array<uint8_t, 64> rec{};
  rec[0] = 64;
  ASSERT_TRUE(w.memoryStatus(rec));
  EXPECT_GT(w.tickCount64(), 0u);
  auto name = w.computerName();
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
  EXPECT_FALSE(w.getenv("SystemRoot").empty());
  // The zone's key as the system answers it is the one its registry keeps.
  auto zone = w.timeZoneKeyName();
  ASSERT_TRUE(zone);
  EXPECT_FALSE(zone->empty());
  EXPECT_EQ(*zone, regText(w.regQuery("SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation", "TimeZoneKeyName")));
}

TEST(WindowsLayer, TheProbesSnapshot) {
  windowsProbe probe(systemWindowsLayer(), desktopCommandRunner("C:\\Windows"), listOSInterfaces);
  auto s = probe.collect(base::Background());
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Hostname.empty());
  EXPECT_GT(s->MemTotalKiB, 0u);
  EXPECT_GT(s->MemTotalKiB, s->MemFreeKiB);
  EXPECT_GT(s->UptimeSeconds, 0);
  EXPECT_EQ(s->Architecture, "x86_64");
  EXPECT_NE(s->Description.find("Windows"), std::string::npos) << s->Description;
  EXPECT_FALSE(s->SoftwareVersion.empty());
  // The system's zone key, as the model names it.
  const std::string key = systemWindowsLayer().timeZoneKeyName().value_or("");
  EXPECT_FALSE(s->TimeZone.empty());
  EXPECT_EQ(s->TimeZone, windowsZoneToIANA(key).value_or(key)) << key;
  // The adapters with their counters from GetIfEntry2.
  ASSERT_FALSE(s->Interfaces.empty());
  bool counted = false;
  for (const auto& [name, i] : s->Interfaces) counted = counted || i.StatsKnown;
  EXPECT_TRUE(counted);
}

TEST(WindowsLayer, ServicesAndRadiosThatAreNotThereAreErrors) {
  const windowsLayer w = systemWindowsLayer();
  // No W32Time service (wine: 1060), or one this process may not open: said, not assumed.
  if (auto svc = w.w32timeOpen()) {
    EXPECT_TRUE((*svc)->startType());
  } else {
    EXPECT_NE(svc.error().Text().find("W32Time"), std::string::npos) << svc.error().Text();
  }
  // The WLAN client lists what radios there are (wine: none); a host
  // without the API or its service says so.
  auto h = w.wlanOpen();
  if (!h) {
    EXPECT_NE(h.error().Text().find("not available"), std::string::npos) << h.error().Text();
    return;
  }
  auto list = w.wlanEnum(*h);
  ASSERT_TRUE(list);
  for (const auto& i : parseWlanInterfaceList(*list)) EXPECT_FALSE(i.description.empty());
  // An interface that is not there: its radio is neither read nor switched.
  guidBytes none{};
  none[0] = 0x5a;
  EXPECT_FALSE(w.wlanQuery(*h, none, 4));
  std::array<uint8_t, 12> off{};
  off[4] = 2;
  base::Error e = w.wlanSet(*h, none, 4, off);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("WlanSetInterface"), std::string::npos) << e.Text();
  w.wlanClose(*h);
  // Through the probe: no WLAN interface is that adapter.
  windowsProbe probe(systemWindowsLayer(), desktopCommandRunner("C:\\Windows"), listOSInterfaces);
  EXPECT_EQ(probe.setWiFiRadio(base::Background(), "rodiravo-no-such-adapter", true).Text(),
            "rodiravo-no-such-adapter is not a Wi-Fi adapter");
}

TEST(WindowsLayer, HostProgramsComeFromTheSystemFolder) {
  const std::string hostname = hostProgramPath("hostname");
  EXPECT_NE(hostname.find("ystem32\\hostname.exe"), std::string::npos) << hostname;
  EXPECT_NE(hostProgramPath("powershell").find("\\WindowsPowerShell\\v1.0\\powershell.exe"), std::string::npos);
  EXPECT_EQ(hostProgramPath("C:\\Tools\\x.exe"), "C:\\Tools\\x.exe");
  auto out = defaultCommandRunner(base::Background(), "hostname", {}, {});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_FALSE(std::string(base::TrimSpace(out->stdout_text)).empty());
  // A program the system folder lacks is not looked for on the search path.
  auto missing = defaultCommandRunner(base::Background(), "rodiravo-no-such-tool", {"a"}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("rodiravo-no-such-tool a: ", 0), 0u) << missing.error().Text();
}

TEST(WindowsLayer, TheNeighbourTableOrItsError) {
  auto cache = osReadNeighborCache(systemNeighborLayer(), base::Background());
  if (!cache) {
    EXPECT_FALSE(cache.error().Text().empty());
    return;
  }
  for (const auto& e : cache->Entries) EXPECT_FALSE(e.IP.empty());
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
