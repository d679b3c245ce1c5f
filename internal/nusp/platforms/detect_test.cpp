/*
 * Checks the parts of detection that do not depend on the operating system, and two helpers for
 * message paths. Kinds are forced here, so no marker file is read and buildKind is not reached.
 * The marker texts go straight to the matching functions. The path tests narrow one sample message
 * and split an indexed path into its number and parameter.
 */
#include <gtest/gtest.h>

#include "internal/nusp/platforms/detect_fixture_test.hpp"
#include "internal/nusp/platforms/host/host_backend.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/common/platforms.hpp"
#include "internal/nusp/message_testing.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using testing::fixtureOptions;
using testing::tempDir;

TEST(DetectKind, ForcedKinds) {
  tempDir d;
  Options o = fixtureOptions(d);
  for (const char* k : {"AUTO", " auto ", "olt", "windows", "toaster"}) {
    o.Kind = k;
    EXPECT_EQ(DetectKind(o), k);
  }
  EXPECT_EQ(optionPath("  ", "/def"), "/def");
  EXPECT_EQ(optionPath(" /x ", "/def"), " /x ");
}

TEST(Markers, Texts) {
  EXPECT_TRUE(hasOLTMarker(" PTF-EP4x "));
  EXPECT_TRUE(hasOLTMarker("gpon-olt"));
  // isOLTSysinfo would take this model, as its prefix is the shorter "ptf-gp"; the free text test
  // wants gp4 or gp8.
  EXPECT_FALSE(hasOLTMarker("ptf-gp2"));
  EXPECT_TRUE(hasONUMarker("ONU-1"));
  EXPECT_TRUE(hasONUMarker("home onu"));
  EXPECT_TRUE(hasONUMarker("EN7580"));
  EXPECT_FALSE(hasONUMarker("monus"));  // " onu" needs its blank, "onu" must lead
  std::map<std::string, std::string> m = {{"ModelName", "x-G4X"}};
  EXPECT_TRUE(isOLTSysinfo(&m));
  // The model still says G4X, but any stated kind other than "olt" ends the question.
  m["Kind"] = " Switch ";
  EXPECT_FALSE(isOLTSysinfo(&m));
  EXPECT_FALSE(isOLTSysinfo(nullptr));
}

Message sample() {
  Message m;
  m.DeviceID = "dev-1";
  m.Timestamp = Instant(std::chrono::seconds(42));
  m.SetString("Device.Time.Status", "Up");
  m.SetString("Device.IP.Interface.1.Name", "eth0");
  m.SetBool("Device.Time.Enable", true);
  m.SetString("Device.IP.InterfaceNumberOfEntries", "1");
  return m;
}

using nusp::testing::PathsOf;

TEST(SubsetPlatformMessage, Narrowing) {
  Message m = sample();
  using V = std::vector<std::string>;
  // The second path lies inside the first, yet its field appears once.
  EXPECT_EQ(PathsOf(subsetPlatformMessageByPaths(&m, {"Device.Time.", "Device.Time.Enable"})),
            (V{"Device.Time.Enable", "Device.Time.Status"}));
  // An empty list means no narrowing, while the list of blanks below selects nothing and keeps
  // only the device and time.
  EXPECT_EQ(PathsOf(subsetPlatformMessageByPaths(&m, {})), PathsOf(m));
  // Without its final dot a path names one field, not a subtree.
  EXPECT_EQ(PathsOf(subsetPlatformMessageByPaths(&m, {"Device.IP"})), V{});
  EXPECT_EQ(PathsOf(subsetPlatformMessageByPaths(&m, {" Device.IP. "})),
            (V{"Device.IP.Interface.1.Name", "Device.IP.InterfaceNumberOfEntries"}));
  Message blank = subsetPlatformMessageByPaths(&m, {" ", ""});
  EXPECT_TRUE(blank.Fields().empty());
  EXPECT_EQ(blank.DeviceID, "dev-1");
  EXPECT_EQ(blank.Timestamp, m.Timestamp);
  EXPECT_TRUE(subsetPlatformMessageByPaths(nullptr, {"Device."}).Fields().empty());
}

TEST(ParseIndexedPath, Cases) {
  const std::string pre = "Device.IP.Interface.";
  auto ok = parseIndexedPath(" Device.IP.Interface.2.Enable ", pre);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->index, 2u);
  EXPECT_EQ(ok->param, "Enable");
  // An index must be plain digits, at least 1, and followed by exactly one name. The last one
  // exceeds 64 bits and must fail rather than wrap.
  for (const char* bad : {"Device.IP.Interface.2.", "Device.IP.Interface.0.Enable", "Device.IP.Interface.x.Enable",
                          "Device.IP.Interface.2.Stats.BytesSent", "Device.IP.Interface.2", "device.IP.Interface.2.A",
                          "Device.IP.Interface. 2.Enable", "Device.IP.Interface.+2.Enable",
                          "Device.IP.Interface.99999999999999999999.Enable"}) {
    EXPECT_FALSE(parseIndexedPath(bad, pre)) << bad;
  }
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
