// The network collectors, settings and commands against a network
// namespace of the test's own: a veth named nas0_100, a TUN named ppp0,
// routes and iptables rules, read back with ip, iptables-save and sysfs.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/base/command.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/fiberonu/fixture_test.hpp"

namespace rodiravo::nusp::fiberonu {
namespace {

using testing::Str;
const std::string kN = "Device.NUSP_ONU.Network.";

// A failed command marks the test as failed but does not stop it; the caller goes on with an empty
// string.
std::string sh(const std::string& program, const std::vector<std::string>& args) {
  auto r = base::RunCommand(base::Background(), program, args, {.timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  return r ? r->stdout_text : "";
}

// All tests here share one namespace, built once for the suite, so what a test changes stays in
// place for the ones after it.
class Namespace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The test binary is single-threaded here, as a mount namespace needs.
    ASSERT_EQ(::unshare(CLONE_NEWNET | CLONE_NEWNS), 0) << "needs root";
    // Private propagation keeps the sysfs mount below from spreading back to the mount namespace
    // the process came from.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    sys_ = new testing::Root();
    std::filesystem::create_directories(sys_->dir / "sys");
    // sysfs mounted in the new namespace shows its interfaces.
    ASSERT_EQ(::mount("sysfs", (sys_->dir / "sys").c_str(), "sysfs", 0, nullptr), 0);
    // A link is enough for proc, because /proc/net follows the network namespace of the reading
    // process. sysfs is tied to a namespace when it is mounted and so needs its own mount.
    std::filesystem::create_directory_symlink("/proc", sys_->dir / "proc");
    for (auto cmd : std::vector<std::vector<std::string>>{
             {"link", "set", "lo", "up"},
             {"link", "add", "nas0_100", "type", "veth", "peer", "name", "peer0"},
             {"addr", "add", "10.1.2.3/24", "dev", "nas0_100"},
             {"link", "set", "nas0_100", "up"},
             {"link", "set", "peer0", "up"},
             {"tuntap", "add", "dev", "ppp0", "mode", "tun"},
             {"addr", "add", "100.64.0.7", "peer", "100.64.0.1", "dev", "ppp0"},
             {"link", "set", "ppp0", "up"},
             {"route", "add", "10.9.0.0/16", "via", "10.1.2.1"}}) {
      sh("ip", cmd);
    }
    // The chain must exist before a rule can jump to it.
    sh("iptables", {"-N", "mine"});
    sh("iptables", {"-A", "INPUT", "-i", "nas0_100", "-j", "mine"});
    sh("iptables", {"-P", "FORWARD", "DROP"});
  }
  static void TearDownTestSuite() {
    ::umount2((sys_->dir / "sys").c_str(), MNT_DETACH);
    // The mount inside this folder is detached first, so the Root is not deleted with a live sysfs
    // below it.
    delete sys_;
  }
  // Changes just the root, so file reads go to the prepared folder while the commands act on the
  // namespace this process is in.
  Host host() {
    Host h = DefaultHost();
    h.root = sys_->dir.string();
    return h;
  }
  static testing::Root* sys_;
};
testing::Root* Namespace::sys_ = nullptr;

// The row number of an interface, or 0.
uint64_t ifaceRow(const Message& m, const std::string& name) {
  // Looks at rows 1 to 31, far more than the few interfaces set up here.
  for (uint64_t i = 1; i < 32; i++)
    if (Str(m, base::Sprintf("%sInterface.%d.Name", kN, i)) == name) return i;
  return 0;
}

TEST_F(Namespace, CollectorsReadTheRealState) {
  Message m;
  CollectNetwork(host(), base::Background(), "", "", "", m);
  // Every interface that ip lists, and no other.
  auto links = base::Split(base::TrimSpace(sh("ip", {"-o", "link", "show"})), "\n");
  // Compares with ip's own list instead of a fixed number, since a kernel may add tunnel devices
  // of its own to a new namespace.
  EXPECT_EQ(Str(m, kN + "InterfaceNumberOfEntries"), std::to_string(links.size()));
  uint64_t nas = ifaceRow(m, "nas0_100");
  ASSERT_NE(nas, 0u);
  auto at = [&](std::string_view leaf) { return Str(m, base::Sprintf("%sInterface.%d.%s", kN, nas, leaf)); };
  std::string ipLink = sh("ip", {"-o", "link", "show", "nas0_100"});
  // The MAC is random for a new veth, so the expected value has to come from ip.
  EXPECT_NE(ipLink.find("link/ether " + at("MACAddress")), std::string::npos) << ipLink;
  EXPECT_NE(ipLink.find("mtu " + at("MTU") + " "), std::string::npos);
  EXPECT_EQ(at("IPv4Address"), "10.1.2.3");
  EXPECT_NE(at("RxBytes"), "<absent>");
  uint64_t lo = ifaceRow(m, "lo");
  ASSERT_NE(lo, 0u);
  // The collector leaves out an all-zero MAC, and a field that was not set reads as "<absent>"
  // here.
  EXPECT_EQ(Str(m, base::Sprintf("%sInterface.%d.MACAddress", kN, lo)), "<absent>");
  // The loopback carries no traffic here: its counters match ip's.
  auto loStats = base::Fields(base::Split(sh("ip", {"-s", "link", "show", "lo"}), "\n")[3]);
  // ip prints the receive numbers on the fourth line, index 3, below their titles; the first of
  // them is the byte count.
  EXPECT_EQ(Str(m, base::Sprintf("%sInterface.%d.RxBytes", kN, lo)), loStats[0]);

  // Routes: the main table's IPv4 routes.
  bool via = false;
  uint64_t routes = std::stoull(Str(m, kN + "RouteNumberOfEntries"));
  for (uint64_t i = 1; i <= routes; i++) {
    if (Str(m, base::Sprintf("%sRoute.%d.Destination", kN, i)) == "10.9.0.0") {
      // Gateway and mask are stored as byte-swapped hex in /proc/net/route, so this also checks
      // hexToIP: 0000FFFF must come out as 255.255.0.0.
      via = Str(m, base::Sprintf("%sRoute.%d.Gateway", kN, i)) == "10.1.2.1" &&
            Str(m, base::Sprintf("%sRoute.%d.Mask", kN, i)) == "255.255.0.0";
    }
  }
  EXPECT_TRUE(via);
  // The added route is joined by those the kernel makes for nas0_100's subnet and for ppp0's peer,
  // so the total is taken from ip.
  EXPECT_EQ(routes, base::Split(base::TrimSpace(sh("ip", {"-4", "route", "show", "table", "main"})), "\n").size());

  // Firewall: the rule and policies as iptables-save prints them.
  std::vector<std::string> raw;
  uint64_t rules = std::stoull(Str(m, kN + "Firewall.RuleNumberOfEntries"));
  for (uint64_t i = 1; i <= rules; i++) {
    if (Str(m, base::Sprintf("%sFirewall.Rule.%d.Table", kN, i)) != "filter") continue;
    std::string r = Str(m, base::Sprintf("%sFirewall.Rule.%d.Raw", kN, i));
    // Policy rows read from iptables-save have no Raw field, so this keeps the -A rules alone.
    if (r != "<absent>") raw.push_back(r);
    // Setup adds no rule to FORWARD, so its one row is the policy row. A rule row would have no
    // Policy field and fail here.
    if (Str(m, base::Sprintf("%sFirewall.Rule.%d.Chain", kN, i)) == "FORWARD") {
      EXPECT_EQ(Str(m, base::Sprintf("%sFirewall.Rule.%d.Policy", kN, i)), "DROP");
    }
  }
  std::vector<std::string> want;
  for (const auto& l : base::Split(sh("iptables-save", {"-t", "filter"}), "\n"))
    if (base::HasPrefix(l, "-A")) want.push_back(l);
  // Compares order as well as text, because the order of rules decides what a firewall does.
  EXPECT_EQ(raw, want);

  // WAN rows from the real ifconfig.
  EXPECT_EQ(Str(m, kN + "WANNumberOfEntries"), "2");
  // Just nas0_100 and ppp0 have WAN name prefixes; lo and peer0 are dropped. The address is chosen
  // by name, so the test does not depend on ifconfig's order.
  for (int i = 1; i <= 2; i++) {
    std::string name = Str(m, base::Sprintf("%sWAN.%d.Name", kN, i));
    std::string ip = Str(m, base::Sprintf("%sWAN.%d.IPAddress", kN, i));
    EXPECT_EQ(ip, name == "ppp0" ? "100.64.0.7" : "10.1.2.3") << name;
    EXPECT_EQ(Str(m, base::Sprintf("%sWAN.%d.Status", kN, i)), "up");
  }
}

// Makes changes through SetONUParam and ONUOperate, then reads the result back with ip and
// iptables, not with the collectors.
TEST_F(Namespace, SetsAndCommandsChangeTheRealState) {
  Host h = host();
  // An empty error converts to false, so EXPECT_FALSE around set or op means the call succeeded.
  auto set = [&](const std::string& rest, const Value& v) { return SetONUParam(h, "", "", "", kN + rest, nullptr, v); };
  auto op = [&](const std::string& cmd, std::vector<std::pair<std::string, std::string>> in) {
    auto m = std::make_shared<Message>();
    for (auto& [k, v] : in) m->SetString(kN + "X." + k, v);
    return ONUOperate(h, base::Background(), "", "", "", m, kN + cmd);
  };
  // Enabled on a built-in chain maps to its policy: true gives DROP and false gives ACCEPT.
  EXPECT_FALSE(set("Firewall.filter.OUTPUT.Enabled", Bool(true)));
  EXPECT_NE(sh("iptables", {"-S", "OUTPUT"}).find("-P OUTPUT DROP"), std::string::npos);
  EXPECT_FALSE(set("Firewall.filter.OUTPUT.Enabled", Bool(false)));
  EXPECT_NE(sh("iptables", {"-S", "OUTPUT"}).find("-P OUTPUT ACCEPT"), std::string::npos);

  EXPECT_FALSE(op("Route.Add()", {{"Destination", "10.8.0.0/16"}, {"Gateway", "10.1.2.1"}, {"Metric", "7"}}));
  EXPECT_NE(sh("ip", {"route"}).find("10.8.0.0/16 via 10.1.2.1 dev nas0_100 metric 7"), std::string::npos);
  EXPECT_FALSE(op("Route.Delete()", {{"Destination", "10.8.0.0/16"}, {"Gateway", "10.1.2.1"}}));
  EXPECT_EQ(sh("ip", {"route"}).find("10.8.0.0/16"), std::string::npos);

  // The double space after INPUT must not reach iptables as an empty argument.
  EXPECT_FALSE(op("Firewall.AddRule()", {{"Rule", "-A INPUT  -p tcp --dport 2222 -j mine"}}));
  EXPECT_NE(sh("iptables", {"-S", "INPUT"}).find("--dport 2222 -j mine"), std::string::npos);
  // Flushing also removes the INPUT rule made in setup, so neither rule that jumps to mine may
  // remain.
  EXPECT_FALSE(op("Firewall.FlushChain()", {{"Chain", "INPUT"}}));
  EXPECT_EQ(sh("iptables", {"-S", "INPUT"}).find("-j mine"), std::string::npos);

  // Interface.{i} counts as the collector's rows do.
  Message m;
  CollectNetwork(h, base::Background(), "", "", "", m);
  uint64_t nas = ifaceRow(m, "nas0_100");
  ASSERT_NE(nas, 0u);
  EXPECT_FALSE(set(base::Sprintf("Interface.%d.Enable", nas), Bool(false)));
  // The comma matters: ",UP" matches the administrative flag in
  // "<BROADCAST,MULTICAST,UP,LOWER_UP>" but not LOWER_UP.
  EXPECT_EQ(sh("ip", {"-o", "link", "show", "nas0_100"}).find(",UP"), std::string::npos);
  EXPECT_FALSE(set(base::Sprintf("Interface.%d.Enable", nas), Bool(true)));
  EXPECT_NE(sh("ip", {"-o", "link", "show", "nas0_100"}).find(",UP"), std::string::npos);
}

// Each spelling, given to the real iptables (legacy: it runs its modprobe
// program when the kernel's table list is not there), runs the named
// program; the ONU's AddRule() refuses every one of them.
TEST_F(Namespace, EverySpellingIptablesRunsAsModprobeIsRefused) {
  auto found = base::LookPath("iptables-legacy");
  if (!found) GTEST_SKIP() << "no iptables-legacy";
  testing::Root r;
  const std::string ran = r.at("/ran");
  // The script adds its arguments as one line to the file on each run, so the number of lines
  // tells how often it ran.
  const std::string mp = r.put("/mp.sh", "#!/bin/sh\necho \"$@\" >> " + ran + "\nexit 1\n");
  ::chmod(mp.c_str(), 0755);
  Host h = host();
  auto addRule = [&](const std::string& rule) {
    auto m = std::make_shared<Message>();
    m->SetString(kN + "X.Rule", rule);
    return ONUOperate(h, base::Background(), "", "", "", m, kN + "Firewall.AddRule()").Text();
  };
  int runs = 0;
  // The tmpfs over /proc hides the kernel's table list, and --mount keeps that change within the
  // child process.
  for (const std::string& spelling :
       {"-M " + mp, "-M" + mp, "--modp=" + mp, "--mo " + mp, "--modprobe=" + mp, "-nM" + mp, "-vxM " + mp}) {
    (void)base::RunCommand(base::Background(), "unshare",
                           {"--mount", "--fork", "/bin/sh", "-c",
                            "mount -t tmpfs none /proc && exec " + *found + " " + spelling + " -t i66none -L"},
                           {.timeout = std::chrono::seconds(60)});
    auto text = base::ReadFile(ran);
    const auto lines = base::Split(std::string(base::TrimSpace(text ? *text : std::string())), "\n");
    // The file keeps growing across the loop: one line after the first spelling, two after the
    // second, seven at the end.
    EXPECT_EQ(int(lines.size()), ++runs) << "iptables did not run the program for " << spelling;
    EXPECT_EQ(addRule("-A INPUT " + spelling + " -j ACCEPT"), "onu: a Rule may not hold --modprobe") << spelling;
  }
  // An ordinary rule must still pass, which shows that the refusals above come from the option and
  // not from AddRule() failing in general.
  EXPECT_EQ(addRule("-A INPUT -p tcp --dport 2223 -j ACCEPT"), "");
}

}  // namespace
}  // namespace rodiravo::nusp::fiberonu
