// The sampler's readers: ARP lines and the VAP list over a fixture sysfs
// tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/wifi/wifi_telemetry_readers.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using testing::tempDir;

// Parses the text and turns addresses into strings, so that expectations can be written as plain
// pairs.
std::map<std::string, std::string> arp(const std::string& text) {
  std::istringstream in(text);
  std::map<std::string, std::string> out;
  for (const auto& [k, a] : parseProcNetARP(in)) out[k] = a.String();
  return out;
}

// The parser drops its first line unread, so each table whose entries should count has to begin
// with this.
const char* kHead = "IP address       HW type     Flags       HW address            Mask     Device\n";

// Each rejected line breaks one rule: flags without bit 0x2 or 0x4, flags that are not
// hexadecimal, an address that is not plain IPv4 (the mapped form is refused too), a hardware
// address of five bytes, or fewer than four fields.
TEST(WiFiTelemetryReaders, ARPLines) {
  const std::string text = std::string(kHead) +
                           "192.0.2.1 0x1 0x0 02:00:00:00:00:01 * br-lan\n"       // incomplete
                           "192.0.2.2 0x1 0x2 02:00:00:00:00:02 * br-lan\n"
                           "192.0.2.3 0x1 0x6 02:00:00:00:00:03 * br-lan\n"
                           "192.0.2.4 0x1 2 AA:BB:CC:DD:EE:FF * br-lan\n"         // no prefix, upper case
                           "192.0.2.5 0x1 0x2 00:00:00:00:00:00 * br-lan\n"
                           "fe80::1 0x1 0x2 02:00:00:00:00:06 * br-lan\n"
                           "::ffff:192.0.2.7 0x1 0x2 02:00:00:00:00:07 * br-lan\n"
                           "192.0.2.8 0x1 0xzz 02:00:00:00:00:08 * br-lan\n"
                           "192.0.2.9 0x1 0x8 02:00:00:00:00:09 * br-lan\n"
                           "192.0.2.10 0x1 0x2 02:00:00:00:00\n"
                           "192.0.2.11 0x1\n"
                           "192.0.2.12 0x1 0x2 02:00:00:00:00:02 * br-lan\n";  // same MAC: the later wins
  EXPECT_THAT(arp(text), ElementsAre(Pair("00:00:00:00:00:00", "192.0.2.5"), Pair("02:00:00:00:00:02", "192.0.2.12"),
                                     Pair("02:00:00:00:00:03", "192.0.2.3"), Pair("aa:bb:cc:dd:ee:ff", "192.0.2.4")));
  // The heading line is skipped whatever it holds; a line over 64 KiB ends the reading.
  EXPECT_TRUE(arp("192.0.2.2 0x1 0x2 02:00:00:00:00:02 * x\n").empty());
  // The long line has 66560 bytes against a limit of 65536. What was read before it is kept, and
  // the valid entry after it is never reached.
  EXPECT_THAT(arp(std::string(kHead) + "192.0.2.2 0x1 0x2 02:00:00:00:00:02 * x\n" + std::string(65 * 1024, 'x') +
                  "\n192.0.2.3 0x1 0x2 02:00:00:00:00:03 * x\n"),
              ElementsAre(Pair("02:00:00:00:00:02", "192.0.2.2")));
  EXPECT_TRUE(readIPv4Neighbors("/nonexistent/arp").empty());
}

// Vendor VAPs are picked from the tree by name and driver rules, then filtered by state: lo and
// eth0 are no VAPs, wifi0 falls to its prefix, ath1 and ath4 are down.
TEST(WiFiTelemetryReaders, VendorVAPsAndOperState) {
  tempDir d;
  d.write("lo/operstate", "unknown\n");
  d.write("eth0/operstate", "up\n");
  d.write("wifi0/operstate", "up\n");
  d.write("ath0/operstate", "up\n");
  d.write("ath0/phy80211/x", "");
  d.write("ath1/operstate", "down\n");
  // No newline here, and an empty value for ath5: both count as up, because only the three down
  // words exclude an interface.
  d.write("ath3/operstate", "dormant");
  d.write("ath4/operstate", "lowerlayerdown\n");
  d.write("ath5/operstate", "");
  const auto v = discoverWiFiTelemetryVAPs(d.path());
  std::vector<std::string> names;
  for (const auto& x : v) names.push_back(x.Name);
  EXPECT_THAT(names, ElementsAre("ath0", "ath3", "ath5"));
  ASSERT_FALSE(v.empty());
  // The list is sorted, so v[0] is ath0. A vendor VAP reports its own name as radio and leaves the
  // frequency at 0.
  EXPECT_EQ(std::tuple(v[0].Radio, v[0].Driver, v[0].Mode, v[0].Vendor, v[0].Frequency),
            std::tuple("ath0", "qca-wifi", "ap", true, 0));
  // Without operstate the system's flags decide: lo is up here, a made-up name is not.
  EXPECT_TRUE(runtimeInterfaceIsUp(d.path(), "lo-not-in-tree") == false);
  // With no tree entry at all the answer comes from the host's own lo, which has to be up for this
  // test.
  tempDir empty;
  EXPECT_TRUE(runtimeInterfaceIsUp(empty.path(), "lo"));
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
