// Kind detection from the marker files of a Linux host, and who may plant
// them (owners and modes).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/nusp/platforms/detect_fixture_test.hpp"
#include "internal/nusp/platforms/host/host_backend.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using testing::fixtureOptions;
using testing::tempDir;

// Each case writes only its own files; whatever is absent falls through to buildKind, which is
// "linux" here. The cases also pin the order of the markers: an OLT model name beats an ONU
// release file, and a sysinfo kind of ONU gives "linux", because that file is only asked about
// OLT.
TEST(DetectKind, FixtureTrees) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string kind;
  };
  // 2 << 20 is 2,097,152 bytes of filler before the marker. The case expects "linux", so an "olt"
  // that far into a model file must not count.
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
    // A fresh tree for each case, so that no marker of an earlier case can answer first.
    tempDir d;
    for (const auto& [rel, content] : c.files) d.write(rel, content);
    EXPECT_EQ(DetectKind(fixtureOptions(d)), c.kind) << c.name;
  }
}

TEST(DetectKind, AutoIsTheMarkers) {
  tempDir d;
  // The content is arbitrary: the release file counts by being there, not by its text.
  d.write("etc/openwrt_release", "x");
  Options o = fixtureOptions(d);
  EXPECT_EQ(DetectKind(o), "openwrt");
  o.Kind = "auto";
  EXPECT_EQ(DetectKind(o), "openwrt");
}

TEST(DetectKind, MarkersOthersCanWriteAreIgnored) {
  // Only root can give files away, and as root the owner check accepts uid 0 alone.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other users";
  tempDir d;
  std::string p = d.write("tmp/sysinfo.txt", "Kind: olt\n");
  Options o = fixtureOptions(d);
  // Believed at first, so the "linux" results below come from the changed owner or mode and not
  // from the content.
  ASSERT_EQ(DetectKind(o), "olt");
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);  // planted by nobody
  EXPECT_EQ(DetectKind(o), "linux");
  // Root owns the file again, which leaves the write bit for others in 0666 as the one reason to
  // refuse it.
  ASSERT_EQ(::chown(p.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
  EXPECT_EQ(DetectKind(o), "linux");
  std::string r = d.write("etc/openwrt_release", "x");
  // Group 0 does not make up for a foreign owner. The sysinfo file is still 0666, so neither
  // marker answers.
  ASSERT_EQ(::chown(r.c_str(), 1000, 0), 0);
  EXPECT_EQ(DetectKind(o), "linux");
}

TEST(NewBackend, KindSelectsBackend) {
  struct Case {
    std::string marker, content, forced, hostKind;  // hostKind "": not a host backend
  };
  // The last two forced kinds are not known ones: DetectKind passes them on unchanged, and the
  // host backend then reports "linux".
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
    // NewBackend returns the DataBackend interface, so the cast tells the two apart: null means
    // that the OpenWrt backend was built.
    auto* host = dynamic_cast<hostBackend*>(b.get());
    if (c.hostKind.empty()) {
      EXPECT_EQ(host, nullptr) << c.marker;
    } else {
      ASSERT_NE(host, nullptr) << c.marker << c.forced;
      EXPECT_EQ(host->kind(), c.hostKind);
    }
  }
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
