// The host backend against a real network namespace and a real UTS
// namespace that the test makes. Each test re-runs this program inside its
// namespace (ip netns exec / unshare), where the child half compares.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/command.hpp"
#include "internal/base/env.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/netns_testing.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/host/host_backend.hpp"
#include "internal/nusp/platforms/common/host_files.hpp"
#include "internal/nusp/platforms/common/interfaces.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using testing::tempDir;

// Carries the full name of the test to run as the child half; runChild sets it and isChild
// compares it.
constexpr const char* kChildEnv = "RODIRAVO_PLATFORMS_CHILD";

// ASSERT_TRUE leaves only this helper, not the calling test: the failure is recorded, but the
// caller's next lines still run.
void mustRun(const std::string& program, const std::vector<std::string>& args) {
  auto r = base::RunCommand(base::Background(), program, args, {std::chrono::seconds(30)});
  ASSERT_TRUE(r) << r.error().Text();
}

// Runs this test again as program args... with the child marker set; its result is ours.
void runChild(const std::string& test, std::vector<std::string> wrapper) {
  auto env = base::Environ();
  env.push_back(std::string(kChildEnv) + "=" + test);
  // The resolved link gives the absolute path of the running binary, so the child starts whatever
  // the working directory or the name used to launch the parent.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The first word of the wrapper becomes the program and the rest its arguments, followed by this
  // binary and the filter. {"ip", "netns", "exec", ns} thus runs: ip netns exec ns self
  // --gtest_filter=test.
  std::string program = wrapper.front();
  wrapper.erase(wrapper.begin());
  wrapper.push_back(self);
  wrapper.push_back("--gtest_filter=" + test);
  base::CommandOptions o;
  o.timeout = std::chrono::seconds(120);
  // Puts the child's error output into the same text that the check below prints on failure.
  o.merge_stderr = true;
  o.env = env;
  auto r = base::RunCommand(base::Background(), program, wrapper, o);
  ASSERT_TRUE(r) << r.error().Text();
  // Looking for one passed test catches a child that did nothing: when the test is skipped or the
  // filter matches no test, the summary says 0 tests.
  EXPECT_NE(r->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << r->stdout_text;
}

using testNamespace = base::testing::OneNetns;

// The marker holds a test name rather than a mere flag, so only the named test takes the child
// branch.
bool isChild(const char* test) { return base::Getenv(kChildEnv) == test; }

// Real commands, except the host-wide services a test must never reach.
base::CommandRunner guardedRunner(std::vector<std::string> allowed = {}) {
  // The list is captured by copy because the runner outlives this call inside the backend's
  // options.
  return [allowed](const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                   const base::CommandOptions& o) -> base::Result<base::CommandOutput> {
    // An empty list allows everything but the two host services; a non-empty list allows only the
    // programs it names.
    bool ok = allowed.empty() ? program != "timedatectl" && program != "hostnamectl"
                              : std::find(allowed.begin(), allowed.end(), program) != allowed.end();
    if (!ok) {
      // A refusal looks just like a program that is not installed, so the backend falls back as it
      // would on a host without it.
      return base::Unexpected(base::Error::WithCauses("exec: \"" + program + "\": executable file not found in $PATH",
                                                      {base::ErrExecNotFound}));
    }
    return defaultCommandRunner(ctx, program, args, o);
  };
}

// A failed command gives an empty array, which makes the loops over it do nothing; callers need a
// check of their own that something was listed. Output that is not JSON throws.
nlohmann::json ipJSON(const std::vector<std::string>& args) {
  auto r = base::RunCommand(base::Background(), "ip", args);
  if (!r) return nlohmann::json::array();
  return nlohmann::json::parse(r->stdout_text);
}

std::string trimmedFile(const std::string& p) { return std::string(base::TrimSpace(readTextFile(p))); }

// Child half: collects once through the backend and compares the fields with what /proc, /etc and
// ip report inside the same namespace.
void checkCollectInNamespace() {
  tempDir d;
  Options o;
  // The state file lives in the temporary directory, so neither the host's real state nor another
  // test's is read or written.
  o.StatePath = d.file("usp-host.json");
  o.CommandRunner = guardedRunner();
  auto b = newHostBackend("linux", o);
  // Uptime moves on while Collect runs, so it is read before and after, and the collected value
  // must lie between the two.
  int64_t upBefore = readUptimeSeconds("/proc/uptime");
  auto got = b->Collect(base::Background(), {});
  int64_t upAfter = readUptimeSeconds("/proc/uptime");
  ASSERT_TRUE(got);
  std::map<std::string, Value> f;
  for (const auto& x : got->Fields()) f.emplace(x.Path, x.Val);
  // Gives a marker for a path that was not collected, so that a comparison with "<absent>" proves
  // a row is missing instead of throwing.
  auto str = [&](const std::string& p) { return f.count(p) ? ValueToString(f.at(p)) : std::string("<absent>"); };

  // Device.DeviceInfo. against /proc and /etc.
  EXPECT_EQ(str("Device.DeviceInfo.HostName"), trimmedFile("/proc/sys/kernel/hostname"));
  EXPECT_EQ(str("Device.DeviceInfo.ProductClass"), "Linux");
  // Only the total is compared below; free memory changes from one read to the next.
  auto [total, free] = readMemInfo("/proc/meminfo");
  EXPECT_EQ(str("Device.DeviceInfo.MemoryStatus.Total"), std::to_string(total));
  if (auto pretty = readAssignmentFileValue("/etc/os-release", "PRETTY_NAME"); !pretty.empty()) {
    EXPECT_EQ(str("Device.DeviceInfo.SoftwareVersion"), pretty);
    EXPECT_EQ(str("Device.DeviceInfo.Description"), "Linux / " + pretty);
  }
  // Must stop the check here when the field is missing, since at() in the next lines would throw.
  ASSERT_TRUE(f.count("Device.DeviceInfo.UpTime"));
  EXPECT_GE(int64_t(f.at("Device.DeviceInfo.UpTime").AsUint()), upBefore);
  EXPECT_LE(int64_t(f.at("Device.DeviceInfo.UpTime").AsUint()), upAfter);
  EXPECT_EQ(str("Device.DeviceInfo.NetworkProperties.TCPImplementation"),
            sanitizeTCPImplementation(readTextFile("/proc/sys/net/ipv4/tcp_congestion_control")));

  // Time rows: no timedatectl and no NTP client here, so no switch.
  EXPECT_EQ(str("Device.Time.Enable"), "<absent>");
  EXPECT_TRUE(f.count("Device.Time.CurrentLocalTime"));
  if (auto tz = trimmedFile("/etc/timezone"); !tz.empty()) {
    EXPECT_EQ(str("Device.Time.LocalTimeZone"), tz);
  }
  auto v6 = trimmedFile("/proc/sys/net/ipv6/conf/all/disable_ipv6");
  EXPECT_EQ(str("Device.IP.IPv6Enable"), v6 == "0" ? "true" : "false");

  // Device.IP. against ip -j.
  auto links = ipJSON({"-j", "addr", "show"});
  // Counts only the links that pass the filter below, so the expected instance numbers run 1, 2, 3
  // without gaps, in the order ip prints them.
  int n = 0;
  for (const auto& l : links) {
    std::string name = l.value("ifname", "");
    auto flags = l.value("flags", std::vector<std::string>{});
    bool loop = std::find(flags.begin(), flags.end(), "LOOPBACK") != flags.end();
    std::string mac = l.value("address", "");
    // Restates the backend's listing rule from ip's own output: a link counts when it is not
    // loopback and has a real hardware address or a cellular name. An all-zero address or link
    // type none does not count as one.
    bool hasMAC = !mac.empty() && mac != "00:00:00:00:00:00" && l.value("link_type", "") != "none";
    if (loop || !(hasMAC || isCellularNetdev(name))) continue;
    std::string p = "Device.IP.Interface." + std::to_string(++n) + ".";
    bool up = std::find(flags.begin(), flags.end(), "UP") != flags.end();
    EXPECT_EQ(str(p + "Name"), name);
    EXPECT_EQ(str(p + "Enable"), up ? "true" : "false") << name;
    EXPECT_EQ(str(p + "Type"), base::HasPrefix(name, "tun") ? "Tunnel" : "Normal") << name;
    EXPECT_EQ(str(p + "MaxMTUSize"), std::to_string(l.value("mtu", 0))) << name;
    // Each family has its own numbering per interface: va, with two IPv4 addresses and one IPv6
    // address set by the test, needs IPv4Address.1 and .2 and IPv6Address.1.
    int n4 = 0, n6 = 0;
    for (const auto& a : l.value("addr_info", nlohmann::json::array())) {
      std::string local = a.value("local", "");
      int len = a.value("prefixlen", 0);
      if (a.value("family", "") == "inet") {
        std::string r = p + "IPv4Address." + std::to_string(++n4) + ".";
        EXPECT_EQ(str(r + "IPAddress"), local);
        uint32_t mask = len == 0 ? 0 : ~uint32_t(0) << (32 - len);
        EXPECT_EQ(str(r + "SubnetMask"), base::netip::AddrFrom4({uint8_t(mask >> 24), uint8_t(mask >> 16),
                                                                  uint8_t(mask >> 8), uint8_t(mask)})
                                              .String());
        EXPECT_EQ(str(r + "AddressingType"), "DHCP");
      } else if (a.value("family", "") == "inet6") {
        std::string r = p + "IPv6Address." + std::to_string(++n6) + ".";
        EXPECT_EQ(str(r + "IPAddress"), local);
        auto pf = base::netip::ParsePrefix(local + "/" + std::to_string(len));
        ASSERT_TRUE(pf);
        // Masked clears the host bits, so 2001:db8:77::1/64 is expected as 2001:db8:77::/64.
        EXPECT_EQ(str(r + "Prefix"), pf->Masked().String());
      }
    }
    // The row after the last must be missing, which shows that the backend wrote no extra address.
    EXPECT_EQ(str(p + "IPv4Address." + std::to_string(n4 + 1) + ".IPAddress"), "<absent>");
  }
  // The four are va, vb, eth9 and vc. This also catches an empty listing from ipJSON, with which
  // the loop above would have checked nothing.
  EXPECT_GE(n, 4);  // the test's veths; tun7 has no hardware address
  EXPECT_EQ(str("Device.IP.InterfaceNumberOfEntries"), std::to_string(n));
  EXPECT_EQ(str("Device.IP.Interface." + std::to_string(n + 1) + ".Name"), "<absent>");
  // Only eth9 is a wired port: the other veths have no "device" entry.
  EXPECT_EQ(str("Device.Ethernet.InterfaceNumberOfEntries"), "1");
  EXPECT_EQ(str("Device.Ethernet.Interface.1.Name"), "eth9");
  EXPECT_EQ(str("Device.Ethernet.Interface.1.Status"), "Dormant");  // its peer is down
  for (int i = 1; i <= n; ++i) {
    std::string p = "Device.IP.Interface." + std::to_string(i) + ".";
    // Only the interface backed by the wired port points to a lower layer; for the others the
    // parameter must be missing, not empty.
    EXPECT_EQ(str(p + "LowerLayers"), str(p + "Name") == "eth9" ? "Device.Ethernet.Interface.1." : "<absent>");
    EXPECT_NE(str(p + "Name"), "tun7");
  }
}

TEST(HostNamespace, CollectMatchesTheHost) {
  // The child must leave before the set-up below, or it would build a namespace and start a child
  // of its own.
  if (isChild("HostNamespace.CollectMatchesTheHost")) return checkCollectInNamespace();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testNamespace n("rdvplat");
  const std::string& ns = n.name;
  mustRun("ip", {"-n", ns, "link", "set", "lo", "up"});
  mustRun("ip", {"-n", ns, "link", "add", "va", "type", "veth", "peer", "name", "vb"});
  // An MTU of 1400 differs from the usual 1500, so the MaxMTUSize check cannot pass on a default
  // value.
  mustRun("ip", {"-n", ns, "link", "add", "eth9", "mtu", "1400", "type", "veth", "peer", "name", "vc"});
  mustRun("ip", {"-n", ns, "tuntap", "add", "tun7", "mode", "tun"});
  mustRun("ip", {"-n", ns, "addr", "add", "10.77.0.1/24", "dev", "va"});
  // A second address with another prefix length on the same link tests both the row numbering and
  // a mask other than /24.
  mustRun("ip", {"-n", ns, "addr", "add", "10.77.1.1/16", "dev", "va"});
  // nodad skips duplicate address detection, so the address is usable at once instead of staying
  // tentative for a while.
  mustRun("ip", {"-n", ns, "addr", "add", "2001:db8:77::1/64", "dev", "va", "nodad"});
  mustRun("ip", {"-n", ns, "addr", "add", "192.0.2.9/32", "dev", "eth9"});
  mustRun("ip", {"-n", ns, "link", "set", "va", "up"});
  // Only this end is brought up. Its peer vc stays down, so eth9 is enabled without a carrier.
  mustRun("ip", {"-n", ns, "link", "set", "eth9", "up"});
  runChild("HostNamespace.CollectMatchesTheHost", {"ip", "netns", "exec", ns});
}

TEST(HostNamespace, HostnameWriteInUTSNamespace) {
  if (isChild("HostNamespace.HostnameWriteInUTSNamespace")) {
    tempDir d;
    Options o;
    o.StatePath = d.file("usp-host.json");
    // With only hostname allowed, hostnamectl appears not to be installed, and the write has to go
    // through the hostname program, which acts on this namespace alone.
    o.CommandRunner = guardedRunner({"hostname"});
    auto b = newHostBackend("linux", o);
    // The blanks around the name check that it is trimmed before the write. An error that tests
    // false means success.
    ASSERT_FALSE(b->setHostname(base::Background(), "  rdv-uts-test "));
    char buf[256] = {};
    // Asks the kernel directly, so the check does not rest on the backend's own reader; that
    // reader is compared separately below. One byte less than the zeroed buffer keeps the text
    // terminated.
    ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "rdv-uts-test");
    EXPECT_EQ(b->readHostname(base::Background()), "rdv-uts-test");
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  char before[256] = {};
  ASSERT_EQ(::gethostname(before, sizeof before - 1), 0);
  runChild("HostNamespace.HostnameWriteInUTSNamespace", {"unshare", "--uts"});
  char after[256] = {};
  ASSERT_EQ(::gethostname(after, sizeof after - 1), 0);
  // The parent's own name must be unchanged, which proves that the child's write stayed inside its
  // UTS namespace.
  EXPECT_STREQ(after, before);
}

// A probe that only marks the backend as a desktop.
class markerProbe : public desktopProbe {
 public:
  // A null snapshot and empty errors make each call a success without effect; the tests need only
  // the probe's presence.
  desktopSnapshotPtr collect(const base::Context&) override { return nullptr; }
  base::Error setHostname(const base::Context&, const std::string&) override { return {}; }
  base::Error setNTPServers(const base::Context&, const std::vector<std::string>&) override { return {}; }
  base::Error setTimeEnabled(const base::Context&, bool) override { return {}; }
  base::Error setTimeZone(const base::Context&, const std::string&) override { return {}; }
  base::Error setWiFiRadio(const base::Context&, const std::string&, bool) override { return {}; }
};

nlohmann::json link(const std::string& name) {
  auto l = ipJSON({"-j", "link", "show", "dev", name});
  // An unknown link gives an empty object, so value() falls back to its defaults: an MTU of 0 and
  // no flags. linkUp therefore also says false for a link that does not exist.
  return l.empty() ? nlohmann::json::object() : l[0];
}
bool linkUp(const std::string& name) {
  auto flags = link(name).value("flags", std::vector<std::string>{});
  return std::find(flags.begin(), flags.end(), "UP") != flags.end();
}

void checkInterfaceWritesInNamespace() {
  tempDir d;
  Options o;
  o.StatePath = d.file("usp-host.json");
  o.CommandRunner = guardedRunner({"ip"});
  auto b = newHostBackend("linux", o);
  auto ctx = base::Background();
  // va holds the only IPv4 address; the instance numbers follow the OS's order.
  auto listed = listOSInterfaces();
  ASSERT_TRUE(listed);
  auto order = ipInterfaceOrder(*listed);
  // param below treats any name that is not first as number 2, which holds only when exactly two
  // interfaces are listed.
  ASSERT_EQ(order.size(), 2u);
  auto param = [&](const std::string& name, const std::string& p) {
    int n = order[0].name == name ? 1 : 2;
    return "Device.IP.Interface." + std::to_string(n) + "." + p;
  };
  ASSERT_FALSE(b->Set(ctx, param("va", "MaxMTUSize"), Uint(1280)));
  EXPECT_EQ(link("va").value("mtu", 0), 1280);
  // 67 is one below 68, the smallest MTU that IPv4 allows. The next line shows that the refused
  // value never reached the link, which still has the veth default of 1500.
  EXPECT_EQ(b->Set(ctx, param("vb", "MaxMTUSize"), Uint(67)).Text(), "invalid MTU 67");
  EXPECT_EQ(link("vb").value("mtu", 0), 1500);
  // vb starts down, so this write has to change something. It can then go down again even as an
  // ordinary link, because it carries no IPv4 address.
  ASSERT_FALSE(b->Set(ctx, param("vb", "Enable"), Bool(true)));
  EXPECT_TRUE(linkUp("vb"));
  ASSERT_FALSE(b->Set(ctx, param("vb", "Enable"), Bool(false)));
  EXPECT_FALSE(linkUp("vb"));
  // Two interfaces exist, so instance 3 is the first number past the end.
  EXPECT_TRUE(base::Is(b->Set(ctx, "Device.IP.Interface.3.Enable", Bool(false)), ErrPathNotFound));

  // With a desktop probe the only uplink stays up; without one it goes down.
  b->desktop = std::make_shared<markerProbe>();
  auto err = b->Set(ctx, param("va", "Enable"), Bool(false));
  EXPECT_TRUE(base::Is(err, errLastUplink)) << (err ? err.Text() : "<nil>");
  // The error alone is not enough; the link itself must have been left up.
  EXPECT_TRUE(linkUp("va"));
  // Removing the probe from the same backend shows that the guard depends on it: the very write
  // refused above now succeeds.
  b->desktop = nullptr;
  ASSERT_FALSE(b->Set(ctx, param("va", "Enable"), Bool(false)));
  EXPECT_FALSE(linkUp("va"));
  ASSERT_FALSE(b->Set(ctx, param("va", "Enable"), Bool(true)));
  EXPECT_TRUE(linkUp("va"));
}

TEST(HostNamespace, InterfaceWrites) {
  if (isChild("HostNamespace.InterfaceWrites")) return checkInterfaceWritesInNamespace();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testNamespace n("rdvwr");
  const std::string& ns = n.name;
  mustRun("ip", {"-n", ns, "link", "add", "va", "type", "veth", "peer", "name", "vb"});
  // Gives va the only IPv4 address, which makes it the sole uplink; vb gets none and is left down
  // for the Enable checks.
  mustRun("ip", {"-n", ns, "addr", "add", "10.78.0.1/24", "dev", "va"});
  mustRun("ip", {"-n", ns, "link", "set", "va", "up"});
  runChild("HostNamespace.InterfaceWrites", {"ip", "netns", "exec", ns});
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
