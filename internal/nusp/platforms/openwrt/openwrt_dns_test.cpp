/*
 * Exercises the router DNS fields from stored configuration to message and back. Each test writes
 * a dhcp package into a fixture folder, reads the fields through the backend, and, for changes,
 * compares the rewritten file and the recorded reloads. Resolver files are redirected into the
 * same folder, so effective servers depend only on what a test writes there.
 */
#include "internal/nusp/platforms/openwrt/openwrt_dns.hpp"

#include <gtest/gtest.h>

#include "internal/base/testdata_testing.hpp"
#include "internal/nusp/platforms/common/host_files.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_fixture_test.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using testing::openWrtFixture;

const std::vector<std::string> kRouterDNSPaths = {"Device.NUSP_DNS."};

// The router's dnsmasq section.
struct routerDNS {
  openWrtFixture f;
  std::shared_ptr<OpenWrtBackend> b;
  explicit routerDNS(const std::string& dhcp) {
    f.dir.write("config/dhcp", dhcp);
    b = f.backend();
    // The order is what the tests rely on: the resolv.conf.d file is tried before the older flat
    // path.
    b->resolvAutoPaths = {f.dir.file("tmp/resolv.conf.d/resolv.conf.auto"), f.dir.file("tmp/resolv.conf.auto")};
    f.runner.outputs[f.script("dnsmasq")] = "";
  }
  std::map<std::string, std::string> fields() {
    Message m;
    b->appendOpenWrtDNSControlFields(m);
    return testing::fieldMap(m);
  }
};

// The section has no name, so writes must address it by index. It mixes one plain server with one
// domain entry, and only the plain one may show up in the fields.
const char* kUnnamedManual =
    "config dnsmasq\n"
    "\toption domain 'lan'\n"
    "\tlist server '1.1.1.1'\n"
    "\tlist server '/lan/192.168.1.1'\n"
    "\toption noresolv '1'\n"
    "\n"
    "config dhcp 'lan'\n"
    "\toption interface 'lan'\n";

TEST(RouterDNS, ReadSetAndClear) {
  routerDNS r(kUnnamedManual);
  auto got = r.fields();
  EXPECT_EQ(got["Device.NUSP_DNS.Method"], "openwrt-dnsmasq");
  EXPECT_EQ(got["Device.NUSP_DNS.Mode"], "Manual");
  EXPECT_EQ(got["Device.NUSP_DNS.Servers"], "1.1.1.1");
  EXPECT_EQ(got["Device.NUSP_DNS.EffectiveServers"], "1.1.1.1");

  ASSERT_FALSE(r.b->Set(base::Background(), "Device.NUSP_DNS.Servers", List({String("9.9.9.9")})));
  EXPECT_EQ(r.f.read("config/dhcp"), readTextFile(rodiravo::testing::Testdata("dns/dhcp.set")));
  EXPECT_EQ(r.f.reloads(), (std::vector<std::string>{"dnsmasq|reload"}));

  r.f.dir.write("tmp/resolv.conf.auto", "# up\nnameserver 192.0.2.53\nnameserver\n");
  ASSERT_FALSE(r.b->Set(base::Background(), "Device.NUSP_DNS.Servers", String("")));
  EXPECT_EQ(r.f.read("config/dhcp"), readTextFile(rodiravo::testing::Testdata("dns/dhcp.cleared")));
  got = r.fields();
  EXPECT_EQ(got["Device.NUSP_DNS.Mode"], "Automatic");
  EXPECT_EQ(got["Device.NUSP_DNS.Servers"], "");
  EXPECT_EQ(got["Device.NUSP_DNS.EffectiveServers"], "192.0.2.53") << "the second resolver file when the first is missing";

  EXPECT_EQ(r.b->Set(base::Background(), "Device.NUSP_DNS.Servers", String("1.2.3.4,x")).Text(),
            "\"x\" is not a valid DNS server address");
  EXPECT_EQ(r.f.reloads().size(), 2u);
}

TEST(RouterDNS, AutomaticAndMissingSection) {
  routerDNS r("config dnsmasq 'main'\n\tlist server '/lan/10.0.0.1'\n\toption noresolv '1'\n");
  r.f.dir.write("tmp/resolv.conf.d/resolv.conf.auto", "nameserver 10.9.9.9\n");
  r.f.dir.write("tmp/resolv.conf.auto", "nameserver 10.8.8.8\n");
  auto got = r.fields();
  EXPECT_EQ(got["Device.NUSP_DNS.Mode"], "Automatic") << "noresolv without a plain server";
  EXPECT_EQ(got["Device.NUSP_DNS.EffectiveServers"], "10.9.9.9");

  routerDNS none("config dhcp 'lan'\n");
  got = none.fields();
  EXPECT_EQ(got["Device.NUSP_DNS.Supported"], "false");
  EXPECT_EQ(got["Device.NUSP_DNS.LastError"], "dnsmasq is not configured on this device");
  EXPECT_EQ(none.b->Set(base::Background(), "Device.NUSP_DNS.Servers", String("1.1.1.1")).Text(),
            "dnsmasq is not configured on this device");
  auto m = none.b->Collect(base::Background(), kRouterDNSPaths);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Fields().empty()) << "the router's collection step writes the object";
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
