// A manager member behind a router namespace that runs a real miniupnpd
// (internal/portmap/miniupnpd_test.hpp): the router's outside faces the hub
// on the test segment and announces 100.200.0.7, which exists only in the
// router namespace; with one member nothing ever punches towards it.
// tshark in the member namespace watches NAT-PMP and SSDP. Needs root.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/base/encoding.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/tshark_testing.hpp"
#include "internal/config/config.hpp"
#include "internal/device/wireguard/device/noise_types.hpp"
#include "internal/portmap/miniupnpd_test.hpp"
#include "tools/testhub/control.hpp"
#include "tools/testhub/netns.hpp"
#include "tools/testhub/overlay.hpp"

namespace rodiravo::tools::testhub {
namespace {

using namespace std::chrono_literals;

constexpr char kExternal[] = "100.200.0.7";

class PortMapSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = MissingPrivileges(); !why.empty()) GTEST_SKIP() << why;
    if (!base::LookPath("nft") || !base::LookPath("tshark") || !base::LookPath("ss")) {
      GTEST_SKIP() << "needs nft, ss and tshark";
    }
    daemon_ = portmap::testing::FindMiniupnpd();
    if (daemon_.empty()) GTEST_SKIP() << "miniupnpd-nftables could not be fetched";
    // Topology's member namespace is the router: its eth0 faces the hub.
    auto networkUp = StartTestNetwork(1, "pm", net_, dir_);
    ASSERT_FALSE(networkUp) << networkUp.Text();
    program_ = TesthubProgram(RODIRAVO_TESTHUB_PATH);
    router_ = net_->MemberNamespace(0);
    auto lan = net_->AddNamespace("pm-m");
    ASSERT_TRUE(lan) << lan.error().Text();
    lan_ = *lan;
    ASSERT_TRUE(portmap::testing::RunQuiet(
        {"ip", "link", "add", "lan0", "netns", router_, "type", "veth", "peer", "name", "eth0", "netns", lan_}));
    for (const auto& [ns, argv] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {router_, {"ip", "addr", "add", "10.1.0.1/24", "dev", "lan0"}},
             {router_, {"ip", "addr", "add", std::string(kExternal) + "/32", "dev", "eth0"}},
             {router_, {"ip", "link", "set", "lan0", "up"}},
             {router_, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}},
             {router_, {"nft", "add", "table", "ip", "nat"}},
             {router_, {"nft", "add", "chain", "ip", "nat", "post", "{ type nat hook postrouting priority 110 ; }"}},
             {router_, {"nft", "add", "rule", "ip", "nat", "post", "oifname", "eth0", "masquerade"}},
             {lan_, {"ip", "link", "set", "lo", "up"}},
             {lan_, {"ip", "addr", "add", "10.1.0.2/24", "dev", "eth0"}},
             {lan_, {"ip", "link", "set", "eth0", "up"}},
             {lan_, {"ip", "route", "add", "default", "via", "10.1.0.1"}}}) {
      auto r = net_->Exec(ns, argv);
      ASSERT_TRUE(r) << r.error().Text();
    }
    auto hub = net_->Spawn(net_->HubNamespace(),
                           {program_, "hub", "--name", "hub", "--address", "100.64.0.1/24", "--port", "51820"},
                           dir_ + "/hub.log");
    ASSERT_TRUE(hub) << hub.error().Text();
    auto c = NodeClient::Start(std::move(*hub), dir_ + "/hub.log");
    ASSERT_TRUE(c) << c.error().Text();
    hub_ = std::move(*c);
  }
  void TearDown() override {
    if (member_) {
      if (HasFailure()) std::cerr << "member log:\n" << member_->Log();
      member_->Stop();
    }
    if (hub_) hub_->Stop();
    capture_ = ChildProcess();
    if (HasFailure()) std::cerr << "miniupnpd log:\n" << base::ReadFile(gw_.Log()).value_or("");
    gw_.Stop();
    member_.reset();
    hub_.reset();
    net_.reset();  // and with it dir_
  }

  void startGateway() {
    portmap::testing::GatewaySetup g;
    g.router = router_;
    g.lan = "lan0";
    g.lanAddr = "10.1.0.1";
    g.wan = "eth0";
    g.external = kExternal;
    g.allow = "10.1.0.0/24";
    g.work = dir_;
    ASSERT_EQ(gw_.Start(daemon_, g), "");
  }
  // tshark on the member's link, for NAT-PMP and SSDP only; one line a
  // packet: its time, destination address, source and destination port.
  void startCapture() {
    const std::string log = dir_ + "/tshark.log";
    auto child = net_->Spawn(lan_,
                             {"tshark", "-n", "-l", "-i", "eth0", "-f", "udp port 5351 or udp port 1900", "-T",
                              "fields", "-e", "frame.time_relative", "-e", "ip.dst", "-e", "udp.srcport", "-e",
                              "udp.dstport"},
                             log);
    ASSERT_TRUE(child) << child.error().Text();
    capture_ = std::move(*child);
    for (int i = 0; i < 600; ++i) {
      if (base::ReadFile(log).value_or("").find(base::testing::kTsharkCaptureStarted) != std::string::npos) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "tshark did not start: " << base::ReadFile(log).value_or("");
  }
  // What tshark saw, after it has been stopped. Given `until`, first waits
  // for a line holding it: on a loaded machine tshark prints a packet well
  // after it passed, and what it has not printed when stopped is lost.
  std::vector<std::string> captured(const std::string& until = "") {
    if (!until.empty()) waitCaptured(until);
    std::vector<std::string> lines = std::move(early_);
    capture_.Signal(SIGINT);
    while (auto l = capture_.ReadLine(10000ms)) {
      if (!base::TrimSpace(*l).empty()) lines.push_back(*l);
    }
    capture_.Stop(2000ms);
    return lines;
  }
  void startMember(bool disablePortMapping) {
    config::Config c;
    c.DeviceID = "member-0";
    c.PrivateKey = base::Base64Encode(key_.b);
    c.Server.Endpoint = Topology::HubUnderlay();
    c.Server.Port = 51820;
    c.Server.PublicKey = base::Base64Encode(hub_->PublicKey().b);
    c.Server.AllowedIPs = std::vector<std::string>{"100.64.0.0/24"};
    c.Interface.Addresses = std::vector<base::netip::Prefix>{*base::netip::ParsePrefix("100.64.0.2/24")};
    c.Interface.MTU = 1420;
    c.Interface.TUNName = "rdv0";
    c.Interface.ListenPort = 51900;
    c.DisablePortMapping = disablePortMapping;
    const std::string path = dir_ + "/member.json";
    ASSERT_FALSE(c.SaveToFile(path));
    auto child = net_->Spawn(lan_, {program_, "manager", "--config", path}, dir_ + "/member.log");
    ASSERT_TRUE(child) << child.error().Text();
    auto m = NodeClient::Start(std::move(*child), dir_ + "/member.log");
    ASSERT_TRUE(m) << m.error().Text();
    member_ = std::move(*m);
    ASSERT_TRUE(hub_->Call("peer " + key_.PublicKey().Hex() + " allowed=100.64.0.2/32"));
    auto r = member_->Call("start", 30s);
    ASSERT_TRUE(r) << r.error().Text();
  }
  // The candidates of the member's last registration ("" before the first).
  std::string registered() {
    auto r = hub_->Call("coordinator-members");
    if (!r) return "";
    for (const auto& l : r->lines) {
      const auto f = base::Fields(l);
      if (f.size() >= 4 && f[1] == key_.PublicKey().Hex()) return f.size() >= 5 ? f[4] : "-";
    }
    return "";
  }
  std::string waitRegistered(const std::function<bool(const std::string&)>& done,
                             std::chrono::seconds limit = 30s) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done(got = registered()) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
    return got;
  }
  // Reads the capture until a line holding `what` (one read before counts
  // too); what it read is kept for captured().
  bool waitCaptured(const std::string& what) {
    for (const auto& l : early_) {
      if (l.find(what) != std::string::npos) return true;
    }
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      auto l = capture_.ReadLine(1000ms);
      if (!l) {
        if (l.error().Text() == "end of output") return false;
        continue;
      }
      if (base::TrimSpace(*l).empty()) continue;
      early_.push_back(*l);
      if (l->find(what) != std::string::npos) return true;
    }
    return false;
  }

  std::string daemon_, dir_, program_, router_, lan_;
  std::unique_ptr<Topology> net_;
  std::unique_ptr<NodeClient> hub_, member_;
  ChildProcess capture_;
  std::vector<std::string> early_;
  portmap::testing::MiniUPnPd gw_;
  wg::device::NoisePrivateKey key_ = *wg::device::newPrivateKey();
};

// The mapper's order as the capture shows it: the first packet asks
// NAT-PMP, and SSDP goes out only after a NAT-PMP request had no answer for
// the exchange's last window (500 ms; 450 leaves room for the capture's
// clock). An empty text when it holds.
std::string CheckNATPMPFirst(const std::vector<std::string>& lines) {
  struct Packet {
    double t;
    std::string src, dst;
  };
  std::vector<Packet> ps;
  for (const auto& l : lines) {
    const auto f = base::Split(std::string(base::TrimSpace(l)), "\t");
    if (f.size() != 4) return "unreadable capture line: " + l;
    // The gateway's own SSDP (announcements, answers) says nothing of the order.
    if (f[2] == "1900") continue;
    ps.push_back({std::strtod(f[0].c_str(), nullptr), f[2], f[3]});
  }
  if (ps.empty() || ps.front().dst != "5351") return "the first packet is not a NAT-PMP request";
  bool answered = false;
  for (size_t i = 0; i < ps.size(); ++i) {
    answered = answered || ps[i].src == "5351";
    if (ps[i].dst != "1900") continue;
    size_t r = i;
    while (r > 0 && ps[r - 1].dst != "5351") --r;
    if (r == 0) return base::Sprintf("SSDP at %.3f s before any NAT-PMP request", ps[i].t);
    const double asked = ps[r - 1].t;
    for (size_t j = r; j < i; ++j) {
      if (ps[j].src == "5351" && ps[j].t - asked < 0.45) {
        return base::Sprintf("SSDP at %.3f s though NAT-PMP answered at %.3f s", ps[i].t, ps[j].t);
      }
    }
    if (ps[i].t - asked < 0.45) {
      return base::Sprintf("SSDP at %.3f s, %.3f s after the last NAT-PMP request", ps[i].t, ps[i].t - asked);
    }
  }
  return answered ? "" : "the gateway never answered NAT-PMP";
}

// A gateway that answers at once, and one whose first NAT-PMP answers come
// after the exchange gave up (the daemon is stopped until SSDP goes out).
class PortMapOrder : public PortMapSystem, public ::testing::WithParamInterface<bool> {};

TEST_P(PortMapOrder, MappedAddressReachesTheCoordinatorAndGoesAtStop) {
  const bool late = GetParam();
  ASSERT_NO_FATAL_FAILURE(startGateway());
  ASSERT_NO_FATAL_FAILURE(startCapture());
  if (late) gw_.Signal(SIGSTOP);
  ASSERT_NO_FATAL_FAILURE(startMember(false));
  if (late) {
    const bool ssdp = waitCaptured("\t1900");
    gw_.Signal(SIGCONT);
    ASSERT_TRUE(ssdp) << base::Join(early_, "\n");
  }
  const std::string mapped = std::string(kExternal) + ":51900";
  // The next registration carries it after the local candidates. A late
  // gateway may miss UPnP's discovery too; the retry a minute on maps it.
  const std::string cands =
      waitRegistered([&](const std::string& c) { return c.find(mapped) != std::string::npos; }, late ? 120s : 30s);
  const auto list = base::Split(cands, ",");
  ASSERT_GE(list.size(), 2u) << cands;
  EXPECT_EQ(list.front(), "10.1.0.2:51900") << cands;
  EXPECT_EQ(list.back(), mapped) << cands;
  EXPECT_NE(member_->Log().find("Router port mapping: " + mapped + " -> UDP 51900"), std::string::npos);
  EXPECT_TRUE(gw_.HasLease(51900, "10.1.0.2")) << base::ReadFile(gw_.Leases()).value_or("(no lease file)");
  EXPECT_TRUE(gw_.HasDNAT(51900, "10.1.0.2")) << gw_.Rules();

  auto r = member_->Call("stop", 30s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(gw_.HasLease(51900, "10.1.0.2")) << base::ReadFile(gw_.Leases()).value_or("");
  EXPECT_FALSE(gw_.HasDNAT(51900, "10.1.0.2")) << gw_.Rules();
  const auto lines = captured("\t5351");
  EXPECT_EQ(CheckNATPMPFirst(lines), "") << base::Join(lines, "\n");
}

INSTANTIATE_TEST_SUITE_P(Gateway, PortMapOrder, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "LateNATPMP" : "PromptNATPMP"; });

TEST_F(PortMapSystem, DisabledPortMappingSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  ASSERT_NO_FATAL_FAILURE(startCapture());
  ASSERT_NO_FATAL_FAILURE(startMember(true));
  // The mapper would have made its first attempt by the first registration.
  const std::string cands = waitRegistered([](const std::string& c) { return !c.empty(); });
  ASSERT_FALSE(cands.empty());
  EXPECT_EQ(cands.find(kExternal), std::string::npos);
  auto r = member_->Call("stop", 30s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(captured(), std::vector<std::string>{});
  EXPECT_FALSE(gw_.HasLease(51900, "10.1.0.2"));
}

}  // namespace
}  // namespace rodiravo::tools::testhub
