// The time-zone maps both ways (windows_zones_linux_test.cpp checks them
// against the system's ICU).
#include <gtest/gtest.h>

#include <set>

#include "internal/nusp/platforms/windows/windows_zones.hpp"

namespace rodiravo::nusp::platforms {
namespace {

TEST(WindowsZones, BothWays) {
  EXPECT_EQ(windowsZoneTable().size(), 139u);
  EXPECT_EQ(ianaZoneTable().size(), 187u);
  struct row {
    std::string windows, iana;
  };
  for (const auto& [w, i] : std::vector<row>{{"Romance Standard Time", "Europe/Paris"},
                                             {"UTC", "Etc/UTC"},
                                             {"US Eastern Standard Time", "America/Indiana/Indianapolis"},
                                             {"FLE Standard Time", "Europe/Kyiv"}}) {
    EXPECT_EQ(windowsZoneToIANA(w), i);
    EXPECT_EQ(ianaToWindowsZone(i), w);
  }
  for (const auto& [w, i] : std::vector<row>{{"Romance Standard Time", "Europe/Madrid"},
                                             {"UTC", "UTC"},
                                             {"UTC", "Etc/GMT"},
                                             {"UTC", "Etc/Universal"},
                                             {"UTC", "Etc/Zulu"},
                                             {"US Eastern Standard Time", "America/Indianapolis"},
                                             {"FLE Standard Time", "Europe/Kiev"},
                                             {"FLE Standard Time", "Europe/Helsinki"},
                                             {"FLE Standard Time", "Europe/Riga"}}) {
    EXPECT_EQ(ianaToWindowsZone(i), w) << i;
  }
  // Aliases only map one way, and nothing matches in another letter case.
  for (const auto& [w, iana] : windowsZoneTable()) EXPECT_NE(iana, "Europe/Madrid");
  EXPECT_FALSE(ianaToWindowsZone("europe/paris"));
  EXPECT_FALSE(windowsZoneToIANA("romance standard time"));
  // Every key an alias names is a key of the first table; no IANA name twice.
  std::set<std::string> ianas;
  for (const auto& [w, i] : windowsZoneTable()) EXPECT_TRUE(ianas.insert(i).second) << i;
  for (const auto& [i, w] : ianaZoneTable()) EXPECT_TRUE(windowsZoneToIANA(w)) << i << " -> " << w;
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
