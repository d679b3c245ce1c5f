// Two manager members, each behind a NAT router namespace of its own
// (nftables), register with the hub's coordinator, punch through and carry
// their traffic over the direct path. Router A keeps source ports; router B
// rewrites them into 40000-40031, which A's spray covers. Needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "internal/base/encoding.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/config/config.hpp"
#include "internal/device/wireguard/device/noise_types.hpp"
#include "tools/testhub/control.hpp"
#include "tools/testhub/netns.hpp"
#include "tools/testhub/overlay.hpp"

namespace rodiravo::tools::testhub {
namespace {

using namespace std::chrono_literals;

class P2PNatSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = MissingPrivileges(); !why.empty()) GTEST_SKIP() << why;
    if (!base::LookPath("nft")) GTEST_SKIP() << "no nft program (nftables)";
    // Topology's member namespaces are the routers: their eth0 is the WAN side on the hub's segment.
    auto networkUp = StartTestNetwork(2, "p2p", net_, dir_);
    ASSERT_FALSE(networkUp) << networkUp.Text();
    program_ = TesthubProgram(RODIRAVO_TESTHUB_PATH);
    for (int i = 0; i < 2; ++i) {
      auto made = net_->AddNamespace(base::Sprintf("p2p-m%d", i));
      ASSERT_TRUE(made) << made.error().Text();
      const std::string m = *made;
      const std::string r = net_->MemberNamespace(i);
      const std::string lan = base::Sprintf("10.%d.0", i + 1);
      lans_.push_back(m);
      ASSERT_TRUE(host({"ip", "link", "add", "lan0", "netns", r, "type", "veth", "peer", "name", "eth0", "netns", m}));
      ASSERT_TRUE(net_->Exec(r, {"ip", "addr", "add", lan + ".1/24", "dev", "lan0"}));
      ASSERT_TRUE(net_->Exec(r, {"ip", "link", "set", "lan0", "up"}));
      ASSERT_TRUE(net_->Exec(r, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
      ASSERT_TRUE(net_->Exec(m, {"ip", "link", "set", "lo", "up"}));
      ASSERT_TRUE(net_->Exec(m, {"ip", "addr", "add", lan + ".2/24", "dev", "eth0"}));
      ASSERT_TRUE(net_->Exec(m, {"ip", "link", "set", "eth0", "up"}));
      ASSERT_TRUE(net_->Exec(m, {"ip", "route", "add", "default", "via", lan + ".1"}));
      ASSERT_TRUE(net_->Exec(r, {"nft", "add", "table", "ip", "nat"}));
      ASSERT_TRUE(net_->Exec(r, {"nft", "add", "chain", "ip", "nat", "post",
                                 "{ type nat hook postrouting priority 100 ; }"}));
      std::vector<std::string> rule = {"nft", "add", "rule", "ip", "nat", "post", "oifname", "eth0"};
      if (randomNAT_) {
        for (auto w : {"masquerade", "random"}) rule.push_back(w);
      } else if (i == 0) {
        rule.push_back("masquerade");
      } else {
        for (auto w : {"meta", "l4proto", "udp", "snat", "to", "198.18.0.3:40000-40031"}) rule.push_back(w);
      }
      auto ok = net_->Exec(r, rule);
      ASSERT_TRUE(ok) << ok.error().Text();
      // As a home router does: nothing unsolicited reaches the router itself,
      // so a dropped inbound punch leaves no conntrack entry behind that
      // would push the member's own mapping to another port.
      ASSERT_TRUE(net_->Exec(r, {"nft", "add", "table", "ip", "filter"}));
      ASSERT_TRUE(net_->Exec(r, {"nft", "add", "chain", "ip", "filter", "input",
                                 "{ type filter hook input priority 0 ; policy drop ; }"}));
    }
  }
  void TearDown() override {
    for (auto& m : members_) {
      if (m) {
        if (HasFailure()) std::cerr << "member log:\n" << m->Log();
        m->Stop();
      }
    }
    if (hub_) {
      if (HasFailure()) std::cerr << "hub log:\n" << hub_->Log();
      hub_->Stop();
    }
    members_.clear();
    hub_.reset();
    net_.reset();  // and with it dir_
  }
  static base::Result<base::CommandOutput> host(const std::vector<std::string>& argv) {
    base::CommandOptions o;
    o.timeout = 10s;
    o.merge_stderr = true;
    return base::RunCommand(base::Background(), argv.at(0), {argv.begin() + 1, argv.end()}, o);
  }
  void startHub() {
    auto child = net_->Spawn(net_->HubNamespace(),
                             {program_, "hub", "--name", "hub", "--address", "100.64.0.1/24", "--port", "51820"},
                             dir_ + "/hub.log");
    ASSERT_TRUE(child) << child.error().Text();
    auto c = NodeClient::Start(std::move(*child), dir_ + "/hub.log");
    ASSERT_TRUE(c) << c.error().Text();
    hub_ = std::move(*c);
  }
  void startMember(int i) {
    config::Config c;
    c.DeviceID = base::Sprintf("member-%d", i);
    c.PrivateKey = base::Base64Encode(keys_[i].b);
    c.Server.Endpoint = Topology::HubUnderlay();
    c.Server.Port = 51820;
    c.Server.PublicKey = base::Base64Encode(hub_->PublicKey().b);
    c.Server.AllowedIPs = std::vector<std::string>{"100.64.0.0/24"};
    c.Interface.Addresses =
        std::vector<base::netip::Prefix>{*base::netip::ParsePrefix(base::Sprintf("100.64.0.%d/24", 2 + i))};
    c.Interface.MTU = 1420;
    c.Interface.TUNName = "rdv0";
    c.Interface.ListenPort = 51900;
    c.DisablePortMapping = true;
    c.Verbose = true;
    const std::string path = base::Sprintf("%s/member%d.json", dir_, i);
    ASSERT_FALSE(c.SaveToFile(path));
    const std::string log = base::Sprintf("%s/member%d.log", dir_, i);
    auto child = net_->Spawn(lans_[static_cast<size_t>(i)], {program_, "manager", "--config", path}, log);
    ASSERT_TRUE(child) << child.error().Text();
    auto m = NodeClient::Start(std::move(*child), log);
    ASSERT_TRUE(m) << m.error().Text();
    members_.push_back(std::move(*m));
    ASSERT_TRUE(hub_->Call(base::Sprintf("peer %s allowed=100.64.0.%d/32", keys_[i].PublicKey().Hex(), 2 + i)));
    auto r = members_.back()->Call("start", 30s);
    ASSERT_TRUE(r) << r.error().Text();
  }
  // The peer-status row of `other` as member i shows it.
  nlohmann::json row(int i, int other) {
    auto r = members_[static_cast<size_t>(i)]->Call("peers");
    if (!r) return {};
    for (const auto& l : r->lines) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_object() && j.value("public_key", "") == keys_[other].PublicKey().Hex()) return j;
    }
    return {};
  }
  bool ping(int from, const std::string& to, int count = 3) {
    auto r = net_->Exec(lans_[static_cast<size_t>(from)],
                        {"ping", "-c", std::to_string(count), "-i", "0.2", "-W", "2", to}, 30s);
    return r && r->stdout_text.find(std::to_string(count) + " received") != std::string::npos;
  }

  bool randomNAT_ = false;  // both routers pick random source ports
  // The hub still carries the pair's traffic (a lost ping is retried).
  bool relayWorks() {
    for (int i = 0; i < 5; ++i) {
      if (ping(0, "100.64.0.3", 3)) return true;
    }
    return false;
  }
  std::string dir_, program_;
  std::unique_ptr<Topology> net_;
  std::vector<std::string> lans_;
  std::unique_ptr<NodeClient> hub_;
  std::vector<std::unique_ptr<NodeClient>> members_;
  wg::device::NoisePrivateKey keys_[2] = {*wg::device::newPrivateKey(), *wg::device::newPrivateKey()};
};

TEST_F(P2PNatSystem, MembersBehindTwoNatsFindDirectPath) {
  startHub();
  startMember(0);
  startMember(1);
  ASSERT_TRUE(ping(0, "100.64.0.3")) << "through the hub first";
  bool direct = false;
  const auto limit = std::chrono::steady_clock::now() + 120s;
  while (!direct && std::chrono::steady_clock::now() < limit) {
    (void)ping(0, "100.64.0.3", 2);
    const auto a = row(0, 1), b = row(1, 0);
    direct = a.value("p2p_state", "") == "established" && b.value("p2p_state", "") == "established";
  }
  ASSERT_TRUE(direct) << row(0, 1).dump() << " / " << row(1, 0).dump();
  const auto a = row(0, 1);
  EXPECT_TRUE(base::HasPrefix(a.value("endpoint", ""), "198.18.0.3:400")) << a.dump();
  const auto b = row(1, 0);
  EXPECT_EQ(b.value("endpoint", ""), "198.18.0.2:51900") << b.dump();
  EXPECT_EQ(a.value("assigned_ip", ""), "100.64.0.3");
  // Router A's forwarding counters, read around the pings: the datagrams now
  // go router to router, and only keepalives still go to the hub's port.
  // (Counters, not a capture: a capture's start lags on a busy machine.)
  const std::string ra = net_->MemberNamespace(0);
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"nft", "add", "table", "ip", "tally"},
           {"nft", "add", "chain", "ip", "tally", "through", "{ type filter hook forward priority 0 ; }"},
           {"nft", "add", "rule", "ip", "tally", "through", "oifname", "eth0", "ip", "daddr", "198.18.0.3", "udp",
            "dport", "0-65535", "counter"},
           {"nft", "add", "rule", "ip", "tally", "through", "oifname", "eth0", "ip", "daddr", "198.18.0.1", "udp",
            "dport", "51820", "counter"}}) {
    auto ok = net_->Exec(ra, argv);
    ASSERT_TRUE(ok) << ok.error().Text();
  }
  auto counters = [&]() -> std::vector<long> {
    auto r = net_->Exec(ra, {"nft", "list", "chain", "ip", "tally", "through"});
    std::vector<long> n;
    if (!r) return n;
    for (const auto& line : base::Split(r->stdout_text, "\n")) {
      const auto f = base::Fields(line);
      for (size_t k = 0; k + 1 < f.size(); ++k) {
        if (f[k] == "packets") n.push_back(std::stol(f[k + 1]));
      }
    }
    return n;
  };
  const auto before = counters();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_TRUE(ping(0, "100.64.0.3", 10)) << "over the direct path";
  const auto after = counters();
  ASSERT_EQ(after.size(), 2u);
  const long routerToRouter = after[0] - before[0], viaHub = after[1] - before[1];
  EXPECT_GE(routerToRouter, 10);
  EXPECT_LT(viaHub, routerToRouter) << "only keepalives still go to the hub's port";
  auto routes = net_->Exec(lans_[0], {"ip", "route", "show", "100.64.0.3"});
  ASSERT_TRUE(routes);
  EXPECT_NE(routes->stdout_text.find("rdv0"), std::string::npos) << routes->stdout_text;
}

// After nftables cuts the path between the routers (a handover, a NAT
// rebinding) the pings go unanswered on the direct path; the engine's
// keepalive and rekey timeouts and one handshake retry later both members
// give the overlay address back to the hub, which carries the pings again
// within seconds. Once the cut is lifted the pair goes direct again after
// the back-off. The test prints both times.
TEST_F(P2PNatSystem, CutDirectPathFallsBackToRelayInSeconds) {
  startHub();
  startMember(0);
  startMember(1);
  auto established = [&] {
    return row(0, 1).value("p2p_state", "") == "established" && row(1, 0).value("p2p_state", "") == "established";
  };
  bool direct = false;
  auto limit = std::chrono::steady_clock::now() + 120s;
  while (!direct && std::chrono::steady_clock::now() < limit) {
    (void)ping(0, "100.64.0.3", 2);
    direct = established();
  }
  ASSERT_TRUE(direct);
  ASSERT_TRUE(ping(0, "100.64.0.3", 3)) << "over the direct path";
  const std::string r = net_->MemberNamespace(0);
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"nft", "add", "table", "ip", "pathcut"},
           {"nft", "add", "chain", "ip", "pathcut", "through", "{ type filter hook forward priority 0 ; }"},
           {"nft", "add", "rule", "ip", "pathcut", "through", "ip", "daddr", "198.18.0.3", "drop"},
           {"nft", "add", "rule", "ip", "pathcut", "through", "ip", "saddr", "198.18.0.3", "drop"}}) {
    auto ok = net_->Exec(r, argv);
    ASSERT_TRUE(ok) << ok.error().Text();
  }
  // One ping a second, as a user's traffic; the first answer after the cut
  // can only have come over the hub.
  const auto cut = std::chrono::steady_clock::now();
  auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  };
  auto pingOnce = [&] {
    auto res = net_->Exec(lans_[0], {"ping", "-c", "1", "-W", "1", "100.64.0.3"}, 10s);
    return res && res->stdout_text.find("1 received") != std::string::npos;
  };
  bool relayed = false;
  while (!relayed && since(cut) < 60) relayed = pingOnce();
  const double toRelay = since(cut);
  std::cout << "direct path cut: pings answered over the relay again after " << base::Sprintf("%.1f", toRelay)
            << " s\n";
  ASSERT_TRUE(relayed) << "no answer 60 s after the cut";
  EXPECT_LE(toRelay, 30.0);
  EXPECT_NE(row(0, 1).value("p2p_state", ""), "established");
  EXPECT_TRUE(relayWorks()) << "the hub carries the pair";

  ASSERT_TRUE(net_->Exec(r, {"nft", "delete", "table", "ip", "pathcut"}));
  const auto lifted = std::chrono::steady_clock::now();
  direct = false;
  while (!direct && since(lifted) < 150) {
    (void)pingOnce();
    direct = established();
  }
  std::cout << "cut lifted: direct path again after " << base::Sprintf("%.1f", since(lifted)) << " s\n";
  ASSERT_TRUE(direct) << row(0, 1).dump() << " / " << row(1, 0).dump();
  EXPECT_TRUE(ping(0, "100.64.0.3", 3));
}

// Action 12 from the hub names B relay-only at A: A refuses every punch
// relay for B, and the pair keeps talking through the hub.
TEST_F(P2PNatSystem, RelayOnlyMemberStaysOnRelay) {
  startHub();
  startMember(0);
  startMember(1);
  // One chunk, no deny entries, one relay-only entry: 100.64.0.3.
  ASSERT_TRUE(hub_->Call("send-tun-control " + keys_[0].PublicKey().Hex() + " 0c010301000001000464400003"));
  bool refused = false;
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!refused && std::chrono::steady_clock::now() < limit) {
    (void)ping(0, "100.64.0.3", 2);
    refused = members_[0]->Log().find("Refusing inbound punch relay for relay-pinned/denied target") != std::string::npos;
  }
  EXPECT_TRUE(refused);
  EXPECT_NE(row(0, 1).value("p2p_state", ""), "established");
  EXPECT_NE(row(1, 0).value("p2p_state", ""), "established");
  EXPECT_TRUE(relayWorks());
}

// A member host whose input policy drops (as ufw or firewalld leave it,
// answers to its own traffic allowed): the manager opens its tunnel to the
// tenant's ranges in a chain of its own, so the other member reaches a
// service on it, and takes the chain away again at Stop.
TEST_F(P2PNatSystem, TenantFirewallOpensADroppingInputPath) {
  const std::string m0 = lans_[0];
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"nft", "add", "table", "inet", "hostfw"},
           {"nft", "add", "chain", "inet", "hostfw", "input", "{ type filter hook input priority 0 ; policy drop ; }"},
           {"nft", "add", "rule", "inet", "hostfw", "input", "ct", "state", "established,related", "accept"},
           {"nft", "add", "rule", "inet", "hostfw", "input", "iif", "lo", "accept"}}) {
    auto ok = net_->Exec(m0, argv);
    ASSERT_TRUE(ok) << ok.error().Text();
  }
  startHub();
  startMember(0);
  startMember(1);
  EXPECT_TRUE(relayWorks()) << "member 0 answers from behind its dropping input policy";
  bool reached = false;
  for (int i = 0; i < 5 && !reached; ++i) reached = ping(1, "100.64.0.2", 3);
  EXPECT_TRUE(reached) << "member 1 reaches member 0's echo service";
  const std::string log = members_[0]->Log();
  EXPECT_NE(log.find("[TUN] Tenant firewall: nft inet hostfw chain input drops input; accepting the tenant's ranges on "
                     "rdv0 first"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[TUN] Configured tenant firewall access on rdv0 for 1 tunnel address(es)"), std::string::npos);
  auto listed = net_->Exec(m0, {"nft", "list", "table", "inet", "hostfw"});
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->stdout_text.find("jump rodiravo_tenant"), std::string::npos) << listed->stdout_text;
  // Our chain is what opens the path: emptied, the member is unreachable.
  ASSERT_TRUE(net_->Exec(m0, {"nft", "flush", "chain", "inet", "hostfw", "rodiravo_tenant"}));
  EXPECT_FALSE(ping(1, "100.64.0.2", 2));
  auto stopped = members_[0]->Call("stop", 30s);
  ASSERT_TRUE(stopped) << stopped.error().Text();
  listed = net_->Exec(m0, {"nft", "list", "table", "inet", "hostfw"});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->stdout_text.find("rodiravo_tenant"), std::string::npos) << listed->stdout_text;
  EXPECT_NE(listed->stdout_text.find("policy drop"), std::string::npos) << "the host's own rules stay";
}

// A host that drops nothing gets no rule and no success line.
TEST_F(P2PNatSystem, TenantFirewallLeavesAnOpenHostAlone) {
  startHub();
  startMember(0);
  auto ruleset = net_->Exec(lans_[0], {"nft", "list", "ruleset"});
  ASSERT_TRUE(ruleset);
  EXPECT_EQ(ruleset->stdout_text.find("rodiravo_tenant"), std::string::npos) << ruleset->stdout_text;
  const std::string log = members_[0]->Log();
  EXPECT_NE(log.find("[TUN] Tenant firewall: nothing to open on rdv0"), std::string::npos) << log;
  EXPECT_EQ(log.find("[TUN] Configured tenant firewall access"), std::string::npos);
}

// The hub goes silent for a member that keeps sending (its router drops
// the hub's port): the member's status says so within the engine's
// keepalive and rekey timeouts, and again that the hub answers once the
// path is back.
TEST_F(P2PNatSystem, StatusSaysWhenTheHubStopsAnswering) {
  startHub();
  startMember(0);
  auto link = [&] {
    auto r = members_[0]->Call("hub-link");
    return r ? r->value : r.error().Text();
  };
  ASSERT_TRUE(ping(0, "100.64.0.1", 2));
  EXPECT_TRUE(base::HasPrefix(link(), "transport=udp answering=1 silent=")) << link();
  const std::string r = net_->MemberNamespace(0);
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"nft", "add", "table", "ip", "hubcut"},
           {"nft", "add", "chain", "ip", "hubcut", "through", "{ type filter hook forward priority 0 ; }"},
           {"nft", "add", "rule", "ip", "hubcut", "through", "ip", "saddr", "198.18.0.1", "drop"}}) {
    auto ok = net_->Exec(r, argv);
    ASSERT_TRUE(ok) << ok.error().Text();
  }
  const auto cut = std::chrono::steady_clock::now();
  bool silent = false;
  while (!silent && std::chrono::steady_clock::now() - cut < 40s) {
    (void)net_->Exec(lans_[0], {"ping", "-c", "1", "-W", "1", "100.64.0.1"}, 10s);
    silent = base::HasPrefix(link(), "transport=udp answering=0");
  }
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - cut);
  EXPECT_TRUE(silent) << link();
  EXPECT_LE(after.count(), 20) << "keepalive and rekey timeouts and a ping interval";
  ASSERT_TRUE(net_->Exec(r, {"nft", "delete", "table", "ip", "hubcut"}));
  bool answering = false;
  for (int i = 0; i < 10 && !answering; ++i) {
    (void)ping(0, "100.64.0.1", 2);
    answering = base::HasPrefix(link(), "transport=udp answering=1");
  }
  EXPECT_TRUE(answering) << link();
}

class P2PRandomNatSystem : public P2PNatSystem {
 protected:
  void SetUp() override {
    randomNAT_ = true;
    P2PNatSystem::SetUp();
  }
};

// Both routers map every flow to a random port: neither side has a stable
// source, nobody sprays, the punches time out and the pair backs off on the relay.
TEST_F(P2PRandomNatSystem, RandomNatsKeepThePairOnTheRelay) {
  startHub();
  startMember(0);
  startMember(1);
  bool timedOut = false;
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!timedOut && std::chrono::steady_clock::now() < limit) {
    (void)ping(0, "100.64.0.3", 2);
    timedOut = members_[0]->Log().find("[P2P] Punch timeout for peer") != std::string::npos;
  }
  EXPECT_TRUE(timedOut);
  EXPECT_NE(members_[0]->Log().find("nat=port-rewriting/port-rewriting spray=0"), std::string::npos);
  EXPECT_EQ(row(0, 1).value("p2p_state", ""), "failed");
  EXPECT_TRUE(relayWorks());
}

}  // namespace
}  // namespace rodiravo::tools::testhub
