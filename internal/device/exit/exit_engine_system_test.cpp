// A state file left by a crash, for real: routes, a client NAT and an
// offer NAT installed in a namespace the test makes, then an engine start
// in that namespace removes exactly those, in order, and nothing else.
// Needs root, ip, nft, iptables.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/netns_testing.hpp"
#include "internal/base/command.hpp"
#include "internal/base/strings.hpp"
#include "internal/device/exit/exit_engine.hpp"
#include "internal/exitnode/nat.hpp"
#include "internal/exitnode/routes.hpp"

namespace rodiravo::device::exit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using base::testing::InNetns;
using base::testing::NetnsFixture;
using base::testing::Sh;

// Stages a crash's leftovers with the same exitnode helpers that install routes and NAT, saves
// them as a state file, then checks that startExitEngine undoes them. The host passed to the
// engine runs each command for real and also records it, so the test can compare both the exact
// command order and the resulting kernel state. NullManager only keeps the engine it is given
// until it is taken back. The order matters: enter the namespace, install, save, start, inspect,
// stop, reload.
struct NullManager : ExitManager {
  std::string tunName() override { return "norvale0"; }
  bool injectOutbound(std::span<const uint8_t>) override { return true; }
  base::Error sendTUNControl(const std::string&, std::span<const uint8_t>) override { return {}; }
  bool localAccessShared() override { return false; }
  std::shared_ptr<exitEngine> engine;
  std::string configFilePath() override { return ""; }
  bool exitNodeEnabled() override { return false; }
  void setGuardNewUser(std::function<void(const base::netip::Addr&)>) override {}
  void setGuardSharing(bool) override {}
  void publishExitEngine(std::shared_ptr<exitEngine> e) override { engine = std::move(e); }
  // Moving out leaves the member null, so a second take returns a null pointer.
  std::shared_ptr<exitEngine> takeExitEngine() override { return std::move(engine); }
};

TEST(ExitEngineSystem, CrashLeftoversRemovedAtStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  for (const char* p : {"ip", "nft", "iptables"}) {
    if (!base::LookPath(p)) GTEST_SKIP() << p << " not found";
  }
  NetnsFixture nets;
  auto made = nets.Add("crash");
  ASSERT_TRUE(made) << made.error().Text();
  const std::string ns = *made;
  auto madeDir = nets.TempDir("crash");
  ASSERT_TRUE(madeDir) << madeDir.error().Text();
  const fs::path dir = *madeDir;
  // With set -e the final echo is reached only if the earlier steps succeeded. Both ends of each
  // veth pair are brought up because a veth has no carrier while its peer is down. Forwarding
  // starts at 0 as the baseline for the later checks.
  std::string out = Sh("set -e\n"
                       "ip -n " + ns + " link add crt0 type veth peer name crt1\nip -n " + ns + " link add upl0 type veth peer name upl1\n"
                       "ip -n " + ns + " addr add 100.64.0.1/24 dev crt0\nip -n " + ns + " addr add 198.51.100.1/24 dev upl0\n"
                       "ip -n " + ns + " link set crt0 up\nip -n " + ns + " link set upl0 up\nip -n " + ns + " link set crt1 up\nip -n " + ns + " link set upl1 up\n"
                       "ip -n " + ns + " route add 203.0.113.0/24 via 198.51.100.254\n"
                       "ip netns exec " + ns + " sh -c 'echo 0 > /proc/sys/net/ipv4/ip_forward'\necho ready");
  ASSERT_NE(out.find("ready"), std::string::npos) << out;

  // Must come before any host command: from here on they name no namespace and would otherwise
  // change the machine's own routes and rules.
  InNetns in(ns);
  ASSERT_TRUE(in.ok());
  exitnode::Host host = exitnode::SystemHost();
  exitnode::State crash;
  crash.Offer = true;
  crash.RouteTun = "crt0";
  crash.RouteGW = {"upl0", *base::netip::ParseAddr("198.51.100.254"), 0};
  for (auto [dst, kind] : {std::pair{"192.0.2.9/32", "bypass"}, {"0.0.0.0/1", "tunnel"}, {"128.0.0.0/1", "tunnel"}}) {
    exitnode::Route r{*base::netip::ParsePrefix(dst), kind};
    auto cmd = exitnode::routeCmd("linux", r.Dst, r.Kind, true, crash.RouteTun, crash.RouteGW);
    ASSERT_TRUE(cmd);
    auto res = host.Run(*cmd);
    ASSERT_FALSE(res.err) << res.err.Text();
    crash.Routes.push_back(r);
  }
  auto cnat = exitnode::EnableNAT(host, {"iptables", "client", "crt0", "", {}, *base::netip::ParseAddr("100.64.0.1")});
  ASSERT_TRUE(cnat) << cnat.error().Text();
  crash.ClientNAT = *cnat;
  auto onat = exitnode::EnableNAT(host, {"nft", "exit", "crt0", "upl0", {*base::netip::ParsePrefix("100.64.0.0/10")}, {}});
  ASSERT_TRUE(onat) << onat.error().Text();
  crash.NAT = *onat;
  crash.ServerHadV4Default = true;
  std::string path = (dir / "exitnode.json").string();
  ASSERT_FALSE(exitnode::SaveState(path, crash));
  // Forwarding was set to 0 above, so this 1 comes from the installation; without it the final
  // check for 0 would prove nothing.
  ASSERT_EQ(std::string(base::TrimSpace(Sh("cat /proc/sys/net/ipv4/ip_forward"))), "1");

  // Shared, so copies of the recording host append to one list.
  auto ran = std::make_shared<std::vector<std::string>>();
  exitnode::Host recording = host;
  recording.Run = [ran](const exitnode::Cmd& c) {
    ran->push_back(c.String());
    return exitnode::ExecRunner(c);
  };
  std::vector<std::string> atOffer;
  ExitEngineOptions o;
  o.host = recording;
  o.statePath = path;
  // Copies the list at the moment offering begins, so later commands stay out of the comparison.
  // If this step never ran, atOffer would stay empty and the check would fail.
  o.steps.enableOffer = [&](exitEngine&) {
    atOffer = *ran;
    return base::Error();
  };
  NullManager m;
  startExitEngine(m, o);
  std::string ipt = exitnode::iptablesBin(host);
  // Routes go last-installed first, so the /32 bypass outlives both tunnel halves. For iptables,
  // the first -C finds the rule, -D removes it, and the second -C confirms no duplicate is left.
  EXPECT_EQ(atOffer, (std::vector<std::string>{
                         "ip route del 128.0.0.0/1 dev crt0",
                         "ip route del 0.0.0.0/1 dev crt0",
                         "ip route del 192.0.2.9/32 via 198.51.100.254 dev upl0",
                         ipt + " -t nat -C POSTROUTING -o crt0 ! -s 100.64.0.1/32 -j MASQUERADE",
                         ipt + " -t nat -D POSTROUTING -o crt0 ! -s 100.64.0.1/32 -j MASQUERADE",
                         ipt + " -t nat -C POSTROUTING -o crt0 ! -s 100.64.0.1/32 -j MASQUERADE",
                         "nft delete table ip rodiravo_exit",
                     }));
  std::string routes = Sh("ip route show");
  EXPECT_EQ(routes.find("0.0.0.0/1"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("128.0.0.0/1"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("192.0.2.9"), std::string::npos) << routes;
  EXPECT_NE(routes.find("203.0.113.0/24 via 198.51.100.254"), std::string::npos) << routes;  // the user's own
  std::string rules = Sh("nft list ruleset; iptables-save");
  EXPECT_EQ(rules.find("rodiravo_exit"), std::string::npos);
  EXPECT_EQ(rules.find("MASQUERADE"), std::string::npos);
  EXPECT_EQ(std::string(base::TrimSpace(Sh("cat /proc/sys/net/ipv4/ip_forward"))), "0");
  stopExitEngine(m);
  // Offer must survive the clean-up, while the record of installed things must be emptied.
  auto saved = exitnode::LoadState(path).st;
  EXPECT_TRUE(saved.Offer);
  EXPECT_TRUE(saved.Routes.empty());
  EXPECT_FALSE(saved.NAT || saved.ClientNAT || saved.ServerHadV4Default);
}

}  // namespace
}  // namespace rodiravo::device::exit
