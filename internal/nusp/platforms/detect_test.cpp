#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/host/host_backend.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/common/platforms.hpp"
#include "internal/nusp/message_testing.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using testing::tempDir;

// Every detection path inside the fixture tree, so the machine's own files never answer.
Options fixtureOptions(const tempDir& d) {
  Options o;
  o.OpenWrtReleasePath = d.file("etc/openwrt_release");
  o.UCIConfigDir = d.file("etc/config");
  o.BuildPropPath = d.file("system/build.prop");
  o.OLTReleasePath = d.file("etc/olt-release");
  o.SysinfoPath = d.file("tmp/sysinfo.txt");
  o.DeviceModelPath = d.file("sys/product_name");
  o.ONUReleasePath = d.file("etc/onu-release");
  o.CPUInfoPath = d.file("proc/cpuinfo");
  o.StatePath = d.file("state/usp-host.json");
  o.NetClassDir = d.file("sys/class/net");
  o.CommandRunner = [](const base::Context&, const std::string&, const std::vector<std::string>&,
                       const base::CommandOptions&) -> base::Result<base::CommandOutput> {
    return base::Unexpected(base::Error::New("no commands in this test"));
  };
  return o;
}

TEST(DetectKind, FixtureTrees) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string kind;
  };
  std::string huge(2 << 20, 'x');
  huge.append("olt");
  const std::vector<Case> cases = {
      {"nothing", {}, "linux"},
      {"openwrt release", {{"etc/openwrt_release", "DISTRIB_ID='OpenWrt'\n"}}, "openwrt"},
      {"uci wifi-device", {{"etc/config/wireless", "\nconfig wifi-device 'radio0'\n\toption type mac80211\n"}}, "openwrt"},
      {"uci quoted type", {{"etc/config/wireless", "config 'wifi-device' 'radio0'\n"}}, "linux"},
      {"android", {{"system/build.prop", "ro.product.model=Pixel\n"}}, "android"},
      {"olt release", {{"etc/olt-release", "MODEL=X\n"}}, "olt"},
      {"sysinfo kind", {{"tmp/sysinfo.txt", "Kind: OLT\n"}}, "olt"},
      {"sysinfo model", {{"tmp/sysinfo.txt", "ModelName: PTF-GP8-X\n"}}, "olt"},
      {"sysinfo onu kind wins", {{"tmp/sysinfo.txt", "Kind=ONU\nModelName=ptf-gp8\n"}}, "linux"},
      {"model gpon-olt", {{"sys/product_name", "GPON-OLT 8\n"}}, "olt"},
      {"model olt inside a word", {{"sys/product_name", "Voltmaster\n"}}, "olt"},
      {"model ont", {{"sys/product_name", "Home ONT\n"}}, "onu"},
      {"onu release", {{"etc/onu-release", "VENDOR=\n"}}, "onu"},
      {"olt before onu", {{"etc/onu-release", ""}, {"sys/product_name", "olt-1"}}, "olt"},
      {"cpuinfo econet", {{"proc/cpuinfo", "processor\t: 0\nsystem type\t\t: EcoNet EN7528 SoC\n"}}, "onu"},
      {"cpuinfo olt", {{"proc/cpuinfo", "no colon line\nsystem type : PTF370\n"}}, "olt"},
      {"cpuinfo other", {{"proc/cpuinfo", "system type : MediaTek MT7621\n"}}, "linux"},
      // Bad input counts as absent.
      {"empty model", {{"sys/product_name", ""}}, "linux"},
      {"binary sysinfo", {{"tmp/sysinfo.txt", std::string("\0\xff\x01Kind\0:olt", 10)}}, "linux"},
      {"cut short cpuinfo", {{"proc/cpuinfo", "system type"}}, "linux"},
      {"huge model", {{"sys/product_name", huge}}, "linux"},
      {"directory as release file", {{"etc/openwrt_release/x", ""}}, "linux"},
  };
  for (const auto& c : cases) {
    tempDir d;
    for (const auto& [rel, content] : c.files) d.write(rel, content);
    EXPECT_EQ(DetectKind(fixtureOptions(d)), c.kind) << c.name;
  }
}

TEST(DetectKind, ForcedKinds) {
  tempDir d;
  d.write("etc/openwrt_release", "x");
  Options o = fixtureOptions(d);
  EXPECT_EQ(DetectKind(o), "openwrt");
  o.Kind = "auto";
  EXPECT_EQ(DetectKind(o), "openwrt");
  for (const char* k : {"AUTO", " auto ", "olt", "windows", "toaster"}) {
    o.Kind = k;
    EXPECT_EQ(DetectKind(o), k);
  }
  EXPECT_EQ(optionPath("  ", "/def"), "/def");
  EXPECT_EQ(optionPath(" /x ", "/def"), " /x ");
}

TEST(DetectKind, MarkersOthersCanWriteAreIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other users";
  tempDir d;
  std::string p = d.write("tmp/sysinfo.txt", "Kind: olt\n");
  Options o = fixtureOptions(d);
  ASSERT_EQ(DetectKind(o), "olt");
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);  // planted by nobody
  EXPECT_EQ(DetectKind(o), "linux");
  ASSERT_EQ(::chown(p.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
  EXPECT_EQ(DetectKind(o), "linux");
  std::string r = d.write("etc/openwrt_release", "x");
  ASSERT_EQ(::chown(r.c_str(), 1000, 0), 0);
  EXPECT_EQ(DetectKind(o), "linux");
}

TEST(NewBackend, KindSelectsBackend) {
  struct Case {
    std::string marker, content, forced, hostKind;  // hostKind "": not a host backend
  };
  const std::vector<Case> cases = {
      {"etc/openwrt_release", "x", "", ""},
      {"etc/olt-release", "x", "", "olt"},
      {"etc/onu-release", "x", "", "onu"},
      {"system/build.prop", "x", "", "android"},
      {"", "", "", "linux"},
      {"", "", "macos", "macos"},
      {"", "", "windows", "windows"},
      {"", "", "AUTO", "linux"},
      {"", "", "toaster", "linux"},
  };
  for (const auto& c : cases) {
    tempDir d;
    if (!c.marker.empty()) d.write(c.marker, c.content);
    Options o = fixtureOptions(d);
    o.Kind = c.forced;
    auto b = NewBackend(o);
    ASSERT_TRUE(b);
    auto* host = dynamic_cast<hostBackend*>(b.get());
    if (c.hostKind.empty()) {
      EXPECT_EQ(host, nullptr) << c.marker;
    } else {
      ASSERT_NE(host, nullptr) << c.marker << c.forced;
      EXPECT_EQ(host->kind(), c.hostKind);
    }
  }
}

TEST(Markers, Texts) {
  EXPECT_TRUE(hasOLTMarker(" PTF-EP4x "));
  EXPECT_TRUE(hasOLTMarker("gpon-olt"));
  EXPECT_FALSE(hasOLTMarker("ptf-gp2"));
  EXPECT_TRUE(hasONUMarker("ONU-1"));
  EXPECT_TRUE(hasONUMarker("home onu"));
  EXPECT_TRUE(hasONUMarker("EN7580"));
  EXPECT_FALSE(hasONUMarker("monus"));  // " onu" needs its blank, "onu" must lead
  std::map<std::string, std::string> m = {{"ModelName", "x-G4X"}};
  EXPECT_TRUE(isOLTSysinfo(&m));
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
  EXPECT_EQ(PathsOf(subsetPlatformMessageByPaths(&m, {"Device.Time.", "Device.Time.Enable"})),
            (V{"Device.Time.Enable", "Device.Time.Status"}));
  EXPECT_EQ(PathsOf(subsetPlatformMessageByPaths(&m, {})), PathsOf(m));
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
  for (const char* bad : {"Device.IP.Interface.2.", "Device.IP.Interface.0.Enable", "Device.IP.Interface.x.Enable",
                          "Device.IP.Interface.2.Stats.BytesSent", "Device.IP.Interface.2", "device.IP.Interface.2.A",
                          "Device.IP.Interface. 2.Enable", "Device.IP.Interface.+2.Enable",
                          "Device.IP.Interface.99999999999999999999.Enable"}) {
    EXPECT_FALSE(parseIndexedPath(bad, pre)) << bad;
  }
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
