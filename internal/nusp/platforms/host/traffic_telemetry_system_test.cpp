// The traffic sampler and the firewall reader against the real kernel:
// iptables and nft in namespaces of the test, and a bridge with two ports
// whose sysfs view is read from inside its namespace ("ip netns exec"
// mounts that namespace's own sysfs).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <thread>

#include "internal/base/command.hpp"
#include "internal/base/env.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/base/format.hpp"
#include "internal/base/netns_testing.hpp"
#include "internal/nusp/platforms/host/traffic_telemetry.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using namespace std::chrono_literals;

// Splits the bridge test over two processes: BridgeWithTwoPorts builds the network and runs this
// same binary again in the bridge's namespace with the variable set to 1, and InNamespace does its
// checks only when it reads 1.
constexpr const char* kInnerFlag = "RODIRAVO_TRAFFIC_INNER";

// argv holds the program first and then its arguments, so it must not be empty. With stderr merged
// into the output, a failure shows the tool's own message.
base::Result<base::CommandOutput> runMerged(const std::vector<std::string>& argv) {
  base::CommandOptions o;
  o.timeout = 60s;
  o.merge_stderr = true;
  return base::RunCommand(base::Background(), argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), o);
}

// A failed ASSERT returns from this function only, so the calling test records the failure and
// still runs its next step.
void must(const std::vector<std::string>& argv) {
  auto r = runMerged(argv);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
}

// Namespaces of the tests' fixture, removed at the end.
struct namespaces {
  base::testing::NetnsFixture nets;
  std::string add(const std::string& tag) {
    auto n = nets.Add("tt-" + tag);
    EXPECT_TRUE(n) << n.error().Text();
    // On failure the test is marked failed and goes on with an empty name.
    return n ? *n : std::string();
  }
};

// Takes argv by value because it puts the "ip netns exec" prefix in front: {"ping", "-q"} becomes
// {"ip", "netns", "exec", ns, "ping", "-q"}.
void inNS(const std::string& ns, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  must(argv);
}


bool skip() {
  if (::geteuid() != 0) return true;
  for (const char* p : {"ip", "iptables", "iptables-save", "nft", "bridge", "ping"}) {
    if (!base::LookPath(p)) return true;
  }
  return false;
}

// The pointer refers into the caller's vector, so it holds only while that vector lives and isn't
// resized. Null means the key is absent.
const firewallRuleCounter* byKey(const std::vector<firewallRuleCounter>& rules, const std::string& key) {
  for (const auto& r : rules) {
    if (r.Key == key) return &r;
  }
  return nullptr;
}

TEST(TrafficTelemetrySystem, IPTablesKeysAndRates) {
  if (skip()) GTEST_SKIP() << "needs root, iproute2, iptables and nftables";
  namespaces nss;
  auto ns = nss.add("ipt");
  inNS(ns, {"iptables", "-A", "INPUT", "-i", "lo", "-j", "ACCEPT"});
  inNS(ns, {"iptables", "-A", "INPUT", "-p", "tcp", "-m", "comment", "--comment", "!fw3: Allow-SSH", "-j", "ACCEPT"});
  base::FakeClock clock(base::Clock::WallTime(std::chrono::seconds(1700000000)));
  trafficTelemetryDeps d;
  // With no interfaces listed, the passes of this test fold in firewall rules only.
  d.listIfaces = [](const std::string&) { return std::vector<std::string>{}; };
  d.counters = readWiFiIfaceCounters;
  d.operstate = readOperstate;
  d.firewall = [](const base::Context& ctx) { return readFirewallRuleCounters(ctx); };
  trafficTelemetryCoordinator c(60s, clock, d);
  // A network namespace belongs to a thread, and the commands started from that thread inherit it;
  // that is how the reader sees the rules of ns and not the host's.
  base::testing::OnThreadInNetns(ns, [&] {
    auto [rules, source] = readFirewallRuleCounters(base::Background());
    EXPECT_EQ(source, "iptables");
    ASSERT_EQ(rules.size(), 2u);
    // The result isn't in chain order: the rule appended second comes first. Its name is the
    // comment without the "!fw3: " prefix, while the rule without a comment is named by chain and
    // position, "INPUT #1".
    EXPECT_EQ(rules[0].Key, "fw-e4c2753e");
    EXPECT_EQ(rules[0].Name, "Allow-SSH");
    EXPECT_EQ(rules[1].Key, "fw-33724b8b");
    EXPECT_EQ(rules[1].Name, "INPUT #1");
    // The first pass is only the baseline; a rate needs a second reading to compare with.
    c.sample(base::Background());
  });
  inNS(ns, {"ping", "-c", "5", "-i", "0.2", "-q", "127.0.0.1"});
  // Rates follow the fake clock, not the time ping took. Five requests and five replies over this
  // one second give at least 10 packets per second.
  clock.Advance(1s);
  base::testing::OnThreadInNetns(ns, [&] { c.sample(base::Background()); });
  auto s = c.snapshot();
  auto lo = byKey(s.Rules, "fw-33724b8b");
  ASSERT_NE(lo, nullptr);
  EXPECT_TRUE(lo->RatesOK);
  EXPECT_GE(lo->Packets, 10u);  // requests and replies both enter on lo
  EXPECT_GE(lo->PPS, 10u);
  EXPECT_GT(lo->Kbps, 0u);
  // Two passes leave one history entry, since the first had no rate to record.
  EXPECT_EQ(s.RuleHistory["fw-33724b8b"].size(), 1u);
}

TEST(TrafficTelemetrySystem, NFTOnlyRuleset) {
  if (skip()) GTEST_SKIP() << "needs root, iproute2, iptables and nftables";
  namespaces nss;
  auto ns = nss.add("nft");
  inNS(ns, {"nft", "add", "table", "inet", "fw4"});
  inNS(ns, {"nft", "add", "chain", "inet", "fw4", "input", "{ type filter hook input priority 0; }"});
  // Handles count per table: fill 2..11, drop them, and the rule gets 12.
  for (int i = 0; i < 10; ++i) inNS(ns, {"nft", "add", "rule", "inet", "fw4", "input", "meta", "mark", "1"});
  // Deleted handles aren't given out again, so the chain is empty after this loop and yet the next
  // rule gets handle 12.
  for (int h = 2; h <= 11; ++h) inNS(ns, {"nft", "delete", "rule", "inet", "fw4", "input", "handle", std::to_string(h)});
  inNS(ns, {"nft", "add", "rule", "inet", "fw4", "input", "counter", "accept"});
  base::testing::OnThreadInNetns(ns, [&] {
    // Pins the case under test: iptables-save is present and succeeds but prints nothing, and the
    // reader then reports nftables as its source.
    auto legacy = runBounded(base::Background(), "iptables-save", {"-c"});
    ASSERT_TRUE(legacy.has_value()) << legacy.error().Text();
    EXPECT_EQ(*legacy, "");
    auto [rules, source] = readFirewallRuleCounters(base::Background());
    EXPECT_EQ(source, "nftables");
    ASSERT_EQ(rules.size(), 1u);
    // Packets and bytes are copied from the result itself, so any traffic is accepted and only the
    // other fields are compared. The name counts position, not handle: "input #1" for handle 12.
    EXPECT_EQ(rules[0], (firewallRuleCounter{"fw-f06990c9", "inet fw4", "input", "input #1", "ACCEPT",
                                             rules[0].Packets, rules[0].Bytes}));
  });
}

// Interface counters from `ip -s -j link`, by name.
std::map<std::string, std::pair<uint64_t, uint64_t>> ipLinkCounters() {
  auto out = runMerged({"ip", "-s", "-j", "link"});
  EXPECT_TRUE(out.has_value());
  std::map<std::string, std::pair<uint64_t, uint64_t>> m;
  for (const auto& l : nlohmann::json::parse(out->stdout_text)) {
    std::string name = l.at("ifname");
    // The maps are compared whole, so loopback is left out here to match the sampler's interfaces.
    if (name == "lo") continue;
    m[name] = {l.at("stats64").at("rx").at("bytes").get<uint64_t>(), l.at("stats64").at("tx").at("bytes").get<uint64_t>()};
  }
  return m;
}

// Runs inside the bridge's namespace only (started by the test below).
TEST(TrafficTelemetrySystem, InNamespace) {
  if (base::Getenv(kInnerFlag) != "1") GTEST_SKIP() << "runs inside the bridge test's namespace";
  base::FakeClock clock(base::Clock::WallTime(std::chrono::seconds(1700000000)));
  auto d = defaultTrafficTelemetryDeps();
  d.firewall = [](const base::Context&) { return std::pair{std::vector<firewallRuleCounter>{}, std::string("none")}; };
  trafficTelemetryCoordinator c(60s, clock, d);
  // Counters read by both sides must come from one quiet moment.
  std::map<std::string, std::pair<uint64_t, uint64_t>> want, ours;
  // The sampler's pass sits between two readings by ip. These counters only grow, so equal values
  // on both sides mean nothing moved meanwhile; if a packet slips in, the whole round is repeated.
  ASSERT_TRUE(base::testing::Eventually([&] {
    want = ipLinkCounters();
    c.sample(base::Background());
    clock.Advance(60s);
    ours.clear();
    for (const auto& i : c.snapshot().Interfaces) ours[i.Name] = {i.Counters.RxBytes, i.Counters.TxBytes};
    return ours == want && ipLinkCounters() == want;
  }));
  // Two empty maps would also have matched above, so the three interfaces are checked by name.
  EXPECT_EQ(ours.count("br0") + ours.count("p1") + ours.count("p2"), 3u);

  auto fdb = runMerged({"bridge", "-j", "fdb", "show", "br", "br0"});
  ASSERT_TRUE(fdb.has_value());
  std::set<std::pair<std::string, std::string>> wantHosts, gotHosts;
  for (const auto& e : nlohmann::json::parse(fdb->stdout_text)) {
    std::string mac = e.at("mac"), port = e.value("ifname", "");
    bool local = e.value("state", "") == "permanent";
    // The lowest bit of the first octet marks a group address: 33:33:… gives 0x33 & 1 = 1 and is
    // dropped, 02:… gives 0 and stays.
    bool group = std::stoi(mac.substr(0, 2), nullptr, 16) & 1;
    if (!local && !group && port != "br0") wantHosts.insert({mac, port});
  }
  for (const auto& h : c.snapshot().WiredHosts) {
    EXPECT_EQ(h.Bridge, "br0");
    gotHosts.insert({base::Sprintf("%02x:%02x:%02x:%02x:%02x:%02x", h.MAC[0], h.MAC[1], h.MAC[2], h.MAC[3], h.MAC[4],
                                   h.MAC[5]),
                     h.Port});
  }
  EXPECT_EQ(gotHosts, wantHosts);
  // One host behind each port; this also rules out two empty sets passing as equal.
  EXPECT_EQ(gotHosts.size(), 2u);
}

TEST(TrafficTelemetrySystem, BridgeWithTwoPorts) {
  if (skip()) GTEST_SKIP() << "needs root, iproute2, iptables and nftables";
  if (base::Getenv(kInnerFlag) == "1") GTEST_SKIP();
  namespaces nss;
  auto br = nss.add("br"), ha = nss.add("ha"), hb = nss.add("hb");
  // Without this, IPv6 would send packets of its own, such as neighbour and multicast messages,
  // and disturb the quiet moment InNamespace waits for.
  for (const auto& n : {br, ha, hb}) inNS(n, {"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"});
  must({"ip", "-n", br, "link", "add", "br0", "type", "bridge"});
  must({"ip", "-n", br, "link", "add", "p1", "type", "veth", "peer", "name", "h1", "netns", ha});
  must({"ip", "-n", br, "link", "add", "p2", "type", "veth", "peer", "name", "h2", "netns", hb});
  for (const char* p : {"p1", "p2"}) {
    must({"ip", "-n", br, "link", "set", p, "master", "br0"});
    must({"ip", "-n", br, "link", "set", p, "up"});
  }
  must({"ip", "-n", br, "link", "set", "br0", "up"});
  must({"ip", "-n", ha, "addr", "add", "10.77.0.1/24", "dev", "h1"});
  must({"ip", "-n", hb, "addr", "add", "10.77.0.2/24", "dev", "h2"});
  must({"ip", "-n", ha, "link", "set", "h1", "up"});
  must({"ip", "-n", hb, "link", "set", "h2", "up"});
  // The ports need a moment to forward; ping until a reply comes back.
  ASSERT_TRUE(base::testing::Eventually(
      [&] { return runMerged({"ip", "netns", "exec", ha, "ping", "-c", "1", "-W", "1", "10.77.0.2"}).has_value(); }, 60s));
  // Traffic in both directions lets the bridge learn h1 behind p1 and h2 behind p2, and gives the
  // counters something to show.
  inNS(ha, {"ping", "-c", "20", "-i", "0.05", "-q", "10.77.0.2"});
  char self[4096];
  // readlink doesn't terminate the string, so one byte is kept free for the zero written below.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  base::CommandOptions o;
  o.timeout = 120s;
  o.merge_stderr = true;
  o.env = std::vector<std::string>{std::string(kInnerFlag) + "=1", "PATH=" + base::Getenv("PATH")};
  auto inner = base::RunCommand(base::Background(), "ip",
                                {"netns", "exec", br, self, "--gtest_filter=TrafficTelemetrySystem.InNamespace"}, o);
  ASSERT_TRUE(inner.has_value()) << inner.error().Text();
  // A skipped test also exits with 0, so the exit status alone wouldn't prove that the inner
  // checks ran; the count of passed tests does.
  EXPECT_NE(inner->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << inner->stdout_text;
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
