// On Windows no marker file is believed (their owner is not checked there):
// whatever the tree holds, the kind is "windows", and only a forced kind
// picks another backend.
#include <gtest/gtest.h>

#include "internal/nusp/platforms/detect_fixture_test.hpp"
#include "internal/nusp/platforms/host/host_backend.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using testing::fixtureOptions;
using testing::tempDir;

TEST(DetectKindWindows, MarkersAreNotBelieved) {
  tempDir d;
  d.write("etc/openwrt_release", "DISTRIB_ID='OpenWrt'\n");
  d.write("etc/config/wireless", "config wifi-device 'radio0'\n");
  d.write("system/build.prop", "ro.product.model=Pixel\n");
  d.write("etc/olt-release", "MODEL=X\n");
  d.write("tmp/sysinfo.txt", "Kind: OLT\n");
  d.write("sys/product_name", "GPON-OLT 8\n");
  d.write("etc/onu-release", "VENDOR=\n");
  d.write("proc/cpuinfo", "system type : PTF370\n");
  Options o = fixtureOptions(d);
  for (const char* k : {"", "auto"}) {
    o.Kind = k;
    EXPECT_EQ(DetectKind(o), "windows") << k;
    auto b = NewBackend(o);
    auto* host = dynamic_cast<hostBackend*>(b.get());
    ASSERT_NE(host, nullptr) << k;
    EXPECT_EQ(host->kind(), "windows");
  }
  o.Kind = "olt";
  auto forced = NewBackend(o);
  auto* olt = dynamic_cast<hostBackend*>(forced.get());
  ASSERT_NE(olt, nullptr);
  EXPECT_EQ(olt->kind(), "olt");
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
