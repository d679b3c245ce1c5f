// Local access between two managers in namespaces, through a hub node that
// plays the hub's side: member A shares its LAN subnets (veth links), the
// hub gives them to A's peer and tells member B, whose hub peer and routing
// table follow. The overlay is a private range, so the overlay may reach the
// shared LANs; the hub-facing links keep 198.18.0.0/24, which discovery
// leaves alone. Needs root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "internal/base/encoding.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/udp_ask_testing.hpp"
#include "internal/config/config.hpp"
#include "internal/device/local_access.hpp"
#include "internal/device/wireguard/device/noise_types.hpp"
#include "tools/testhub/control.hpp"
#include "tools/testhub/netns.hpp"
#include "tools/testhub/overlay.hpp"

namespace rodiravo::tools::testhub {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Strings = std::vector<std::string>;

class LocalAccessSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = MissingPrivileges(); !why.empty()) GTEST_SKIP() << why;
    char dir[] = "/tmp/rdvla-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    auto net = Topology::Create(2);
    ASSERT_TRUE(net) << net.error().Text();
    net_ = std::move(*net);
    program_ = TesthubProgram(RODIRAVO_TESTHUB_PATH);
  }
  void TearDown() override {
    for (size_t i = 0; i < members_.size(); ++i) {
      if (!members_[i]) continue;
      if (HasFailure()) std::cerr << "member " << i << " log:\n" << members_[i]->Log();
      members_[i]->Stop();
    }
    if (hub_) {
      if (HasFailure()) std::cerr << "hub log:\n" << hub_->Log();
      hub_->Stop();
    }
    members_.clear();
    hub_.reset();
    servers_.clear();
    for (const auto& ns : extra_) (void)host({"ip", "netns", "del", ns});
    net_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  static base::Result<base::CommandOutput> host(const Strings& argv) {
    base::CommandOptions o;
    o.timeout = 10s;
    o.merge_stderr = true;
    return base::RunCommand(base::Background(), argv.at(0), {argv.begin() + 1, argv.end()}, o);
  }
  base::Error exec(int member, const Strings& argv) {
    auto r = net_->Exec(net_->MemberNamespace(member), argv);
    return r ? base::Error{} : r.error();
  }
  std::string text(int member, const Strings& argv) {
    auto r = net_->Exec(net_->MemberNamespace(member), argv);
    return r ? r->stdout_text : "(" + r.error().Text() + ")";
  }
  // A veth pair inside the namespace standing for a LAN with these addresses
  // (the dummy link type is not always there).
  void addLAN(int member, const Strings& addrs) {
    ASSERT_FALSE(exec(member, {"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"}));
    for (const auto& a : addrs) ASSERT_FALSE(exec(member, {"ip", "addr", "add", a, "dev", "lan0"}));
    ASSERT_FALSE(exec(member, {"ip", "link", "set", "lan1", "up"}));
    ASSERT_FALSE(exec(member, {"ip", "link", "set", "lan0", "up"}));
  }
  void startHub() {
    auto c = StartHubNode(*net_, program_, range_, dir_ + "/hub.log");
    ASSERT_TRUE(c) << c.error().Text();
    hub_ = std::move(*c);
  }
  void startMember(int i) {
    config::Config c = MemberConfig(i, keys_[i], hub_->PublicKey(), range_);
    c.Verbose = true;
    const std::string path = base::Sprintf("%s/member-%d.json", dir_, i);
    ASSERT_FALSE(c.SaveToFile(path));
    const std::string log = base::Sprintf("%s/member-%d.log", dir_, i);
    auto child = net_->Spawn(net_->MemberNamespace(i), {program_, "manager", "--config", path}, log);
    ASSERT_TRUE(child) << child.error().Text();
    auto m = NodeClient::Start(std::move(*child), log);
    ASSERT_TRUE(m) << m.error().Text();
    members_.push_back(std::move(*m));
    ASSERT_TRUE(hub_->Call("peer " + keys_[i].PublicKey().Hex() + " allowed=" + range_.Member(i) + "/32"));
    ASSERT_NO_FATAL_FAILURE(up(i));
  }
  void up(int i) {
    auto r = members_[i]->Call("start", 30s);
    ASSERT_TRUE(r) << r.error().Text();
    auto ping = net_->Exec(net_->MemberNamespace(i), {"ping", "-c", "1", "-W", "5", range_.Hub()});
    ASSERT_TRUE(ping) << ping.error().Text();
  }
  Strings call(NodeClient& n, const std::string& req) {
    auto r = n.Call(req, 30s);
    EXPECT_TRUE(r) << req << ": " << r.error().Text();
    return r ? r->lines : Strings{"(" + r.error().Text() + ")"};
  }
  // Allowed IPs of the peer with that key in a node's engine, sorted.
  Strings allowedOf(NodeClient& n, const std::string& keyHex) {
    Strings out;
    bool in = false;
    for (const auto& l : call(n, "state")) {
      if (base::HasPrefix(l, "public_key=")) {
        in = l == "public_key=" + keyHex;
      } else if (in && base::HasPrefix(l, "allowed_ip=")) {
        out.push_back(l.substr(11));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Member B's local-access routes once they equal want (or the last seen after 10 s).
  // Each update re-applies the member's routes with `ip` runs: on a loaded
  // machine 32 of them took longer than 10 s, so the wait is long and ends
  // as soon as the routes are there.
  Strings routesOfB(const Strings& want) {
    Strings got;
    base::testing::Eventually([&] {
      got = call(*members_[1], "local-access-routes");
      return got == want;
    }, 90s);
    return got;
  }
  std::string hubHex() { return hub_->PublicKey().Hex(); }

  // A host on a LAN of A's (192.168.50.2, A at .1) with a TCP and a UDP
  // server that answer with the source they saw and a TCP echo server.
  void addLANHost() {
    lanHost_ = base::Sprintf("%s%d-la-host", kNamespacePrefix, getpid());
    ASSERT_TRUE(host({"ip", "netns", "add", lanHost_}));
    extra_.push_back(lanHost_);
    ASSERT_TRUE(host({"ip", "link", "add", "lan0", "netns", net_->MemberNamespace(0), "type", "veth", "peer", "name",
                      "eth0", "netns", lanHost_}));
    ASSERT_FALSE(exec(0, {"ip", "addr", "add", "192.168.50.1/24", "dev", "lan0"}));
    ASSERT_FALSE(exec(0, {"ip", "link", "set", "lan0", "up"}));
    for (const auto& argv : std::vector<Strings>{{"ip", "link", "set", "lo", "up"},
                                                 {"ip", "addr", "add", "192.168.50.2/24", "dev", "eth0"},
                                                 {"ip", "link", "set", "eth0", "up"}}) {
      auto r = net_->Exec(lanHost_, argv);
      ASSERT_TRUE(r) << r.error().Text();
    }
    ASSERT_NO_FATAL_FAILURE(serve(lanHost_, "TCP-LISTEN:8080,bind=192.168.50.2"));
    ASSERT_NO_FATAL_FAILURE(serve(lanHost_, "UDP-RECVFROM:9090,bind=192.168.50.2"));
    ASSERT_NO_FATAL_FAILURE(serve(lanHost_, "TCP-LISTEN:7070,bind=192.168.50.2", "EXEC:cat"));
  }
  // A socat server in namespace ns; by default it answers with the source it saw.
  void serve(const std::string& ns, const std::string& listen,
             const std::string& answer = "SYSTEM:echo from $SOCAT_PEERADDR") {
    auto c = net_->Spawn(ns, {"socat", "-t", "5", listen + ",fork,reuseaddr", answer});
    ASSERT_TRUE(c) << c.error().Text();
    servers_.push_back(std::move(*c));
  }
  // One exchange from namespace ns with a socat address ("TCP:host:port").
  base::Result<std::string> exchange(const std::string& ns, const std::string& to) {
    auto r = net_->Exec(ns, {"sh", "-c", "echo hello | socat -t 3 -T 3 - " + to + ",connect-timeout=3"}, 15s);
    if (!r) return r.error();
    return std::string(base::TrimSpace(r->stdout_text));
  }
  // One UDP question from namespace ns; the answer, empty when none came.
  // A datagram is not resent, and one lost while routes move between the
  // pair's peers says nothing of reachability: a question is asked up to
  // three times, as a resolver would (TCP's own retries do the same for it).
  std::string askUDP(const std::string& ns, const std::string& hostAddr, const std::string& port, int tries = 3) {
    for (int i = 0; i < tries; ++i) {
      auto r = net_->Exec(ns, {"python3", "-c", base::testing::kUDPAskScript, hostAddr, port, base::HexEncode("hello\n")},
                          30s);
      if (r) return std::string(base::TrimSpace(base::testing::UDPAnswer(r->stdout_text)));
    }
    return "";
  }

  // Member i's row of member other in its peer status.
  // An empty object while the row is not there yet (not null, which value() refuses).
  nlohmann::json peerRow(int i, int other) {
    auto r = members_[i]->Call("peers");
    if (!r) return nlohmann::json::object();
    for (const auto& l : r->lines) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_object() && j.value("public_key", "") == keys_[other].PublicKey().Hex()) return j;
    }
    return nlohmann::json::object();
  }
  bool direct(int i, int other) { return peerRow(i, other).value("p2p_state", "") == "established"; }
  // One receiver-ACL set in one chunk: deny entries, then relay-only entries (IPv4).
  static std::string aclHex(int generation, const Strings& deny, const Strings& relayOnly) {
    std::string out = base::Sprintf("0c0103%02x", generation);
    for (const auto* list : {&deny, &relayOnly}) {
      out += base::Sprintf("%02x00", list->size());
      for (const auto& ip : *list) {
        out += "04" + base::HexEncode(base::netip::ParseAddr(ip)->As4());
      }
    }
    return out;
  }

  OverlayRange range_{"10.200.0.0/16"};
  std::string dir_, program_, lanHost_;
  std::vector<std::string> extra_;
  std::vector<ChildProcess> servers_;

  std::unique_ptr<Topology> net_;
  std::unique_ptr<NodeClient> hub_;
  std::vector<std::unique_ptr<NodeClient>> members_;
  wg::device::NoisePrivateKey keys_[2] = {*wg::device::newPrivateKey(), *wg::device::newPrivateKey()};
};

TEST_F(LocalAccessSystem, RoutesFollowTheHub) {
  // A shares two subnets; B sits on one of them itself.
  ASSERT_NO_FATAL_FAILURE(addLAN(0, {"192.168.50.1/24", "192.168.77.1/24"}));
  ASSERT_NO_FATAL_FAILURE(addLAN(1, {"192.168.77.5/24"}));
  ASSERT_NO_FATAL_FAILURE(startHub());
  ASSERT_NO_FATAL_FAILURE(startMember(0));
  ASSERT_NO_FATAL_FAILURE(startMember(1));
  NodeClient& a = *members_[0];
  NodeClient& b = *members_[1];
  const std::string aKey = keys_[0].PublicKey().Hex();

  // A's eth0 (198.18.0.2) and its TUN stay out of what it shares.
  EXPECT_EQ(call(a, "local-access-enable"), (Strings{"192.168.50.0/24", "192.168.77.0/24"}));
  EXPECT_THAT(a.Log(), HasSubstr("[LAN] Sharing [192.168.50.0/24 192.168.77.0/24] with the network through this host's sockets"));
  // B routes both through the hub peer; only the one off its own LAN gets an OS route.
  EXPECT_EQ(routesOfB({"192.168.50.0/24"}), Strings{"192.168.50.0/24"});
  EXPECT_EQ(allowedOf(b, hubHex()), (Strings{"10.200.0.0/16", "192.168.50.0/24", "192.168.77.0/24"}));
  const std::string routes = text(1, {"ip", "route", "show", "dev", "rdv0"});
  EXPECT_THAT(routes, HasSubstr("192.168.50.0/24"));
  EXPECT_THAT(routes, Not(HasSubstr("192.168.77.0/24")));
  EXPECT_EQ(allowedOf(*hub_, aKey), (Strings{"10.200.0.2/32", "192.168.50.0/24", "192.168.77.0/24"}));
  // A does not install its own routes.
  EXPECT_TRUE(call(a, "local-access-routes").empty());

  // An unchanged snapshot runs no sync: B's hub peer keeps what was set meanwhile.
  ASSERT_TRUE(b.Call("configure public_key=" + hubHex() + " replace_allowed_ips=true allowed_ip=10.200.0.0/16"));
  ASSERT_TRUE(hub_->Call("local-access-snapshot " + keys_[1].PublicKey().Hex()));
  ASSERT_TRUE(b.WaitEvent("event tun-control " + hubHex() + " 0901", 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(allowedOf(b, hubHex()), Strings{"10.200.0.0/16"});

  // B's Stop takes the routes away; after Start the next snapshot rebuilds them.
  ASSERT_TRUE(b.Call("stop", 30s));
  EXPECT_THAT(text(1, {"ip", "route"}), Not(HasSubstr("192.168.50.0/24")));
  ASSERT_NO_FATAL_FAILURE(up(1));
  EXPECT_TRUE(call(b, "local-access-routes").empty());
  ASSERT_TRUE(hub_->Call("local-access-snapshot " + keys_[1].PublicKey().Hex()));
  EXPECT_EQ(routesOfB({"192.168.50.0/24"}), Strings{"192.168.50.0/24"});
  EXPECT_EQ(allowedOf(b, hubHex()), (Strings{"10.200.0.0/16", "192.168.50.0/24", "192.168.77.0/24"}));
  EXPECT_THAT(text(1, {"ip", "route", "show", "dev", "rdv0"}), HasSubstr("192.168.50.0/24"));

  // A stops sharing: the hub's removal takes the routes from B.
  EXPECT_TRUE(call(a, "local-access-disable").empty());
  EXPECT_TRUE(routesOfB({}).empty());
  EXPECT_EQ(allowedOf(b, hubHex()), Strings{"10.200.0.0/16"});
  EXPECT_THAT(text(1, {"ip", "route"}), Not(HasSubstr("192.168.50.0/24")));
  EXPECT_EQ(allowedOf(*hub_, aKey), Strings{"10.200.0.2/32"});
}

TEST_F(LocalAccessSystem, ThirtyThirdOwnerIsRefused) {
  ASSERT_NO_FATAL_FAILURE(startHub());
  ASSERT_NO_FATAL_FAILURE(startMember(0));
  ASSERT_NO_FATAL_FAILURE(startMember(1));
  const std::string bKey = keys_[1].PublicKey().Hex();
  // Owners only the hub names, one route each: the update frame is 7, the
  // owner key, then the advertisement's count and records.
  auto updateHex = [](int owner, const std::string& route) {
    std::vector<uint8_t> frame{7};
    frame.insert(frame.end(), 32, static_cast<uint8_t>(owner));
    auto adv = device::EncodeLocalAccessAdvertisement({route});
    EXPECT_TRUE(adv);
    if (adv) frame.insert(frame.end(), adv->begin() + 1, adv->end());
    return base::HexEncode(frame);
  };
  Strings want;
  for (int o = 1; o <= 32; ++o) {
    want.push_back(base::Sprintf("10.%d.0.0/16", o));
    ASSERT_TRUE(hub_->Call("send-tun-control " + bKey + " " + updateHex(o, want.back())));
  }
  std::sort(want.begin(), want.end());
  ASSERT_EQ(routesOfB(want), want);
  ASSERT_TRUE(hub_->Call("send-tun-control " + bKey + " " + updateHex(33, "10.33.0.0/16")));
  base::testing::Eventually([&] { return members_[1]->Log().find("too many tenant") != std::string::npos; }, 90s);
  EXPECT_THAT(members_[1]->Log(), HasSubstr("[TUN] Failed to apply local-access routes: too many tenant local-access advertisers"));
  EXPECT_EQ(call(*members_[1], "local-access-routes"), want);
  EXPECT_THAT(text(1, {"ip", "route"}), Not(HasSubstr("10.33.0.0/16")));
}

// Member B reaches a host on A's shared LAN through the hub: A's forwarder
// opens the flows from A's own sockets. Flows to A's own address on that
// LAN are refused there (TCP with a reset, UDP dropped), though A listens.
TEST_F(LocalAccessSystem, MemberReachesASharedLANHostButNotTheSharer) {
  if (!base::LookPath("socat")) GTEST_SKIP() << "no socat program";
  ASSERT_NO_FATAL_FAILURE(addLANHost());
  // Servers on A's own LAN address too.
  ASSERT_NO_FATAL_FAILURE(serve(net_->MemberNamespace(0), "TCP-LISTEN:8081,bind=192.168.50.1"));
  ASSERT_NO_FATAL_FAILURE(serve(net_->MemberNamespace(0), "UDP-RECVFROM:9091,bind=192.168.50.1"));
  // Both of A's servers answer on its LAN (once socat has bound them).
  for (const char* to : {"TCP:192.168.50.1:8081", "UDP:192.168.50.1:9091"}) {
    std::string got;
    EXPECT_TRUE(base::testing::Eventually([&] {
      got = exchange(lanHost_, to).value_or("(failed)");
      return got == "from 192.168.50.2";
    })) << to << ": " << got;
  }

  ASSERT_NO_FATAL_FAILURE(startHub());
  ASSERT_NO_FATAL_FAILURE(startMember(0));
  ASSERT_NO_FATAL_FAILURE(startMember(1));
  EXPECT_EQ(call(*members_[0], "local-access-enable"), Strings{"192.168.50.0/24"});
  ASSERT_EQ(routesOfB({"192.168.50.0/24"}), Strings{"192.168.50.0/24"});
  // The hub's kernel carries member traffic: it routes the shared subnet into its tunnel.
  ASSERT_TRUE(net_->Exec(net_->HubNamespace(), {"ip", "route", "add", "192.168.50.0/24", "dev", "rdv0"}));

  const std::string b = net_->MemberNamespace(1);
  base::Result<std::string> got = base::Error::New("not tried");
  EXPECT_TRUE(WaitFor(
      [&] {
        got = exchange(b, "TCP:192.168.50.2:8080");
        return got && !got->empty();
      },
      30s));
  EXPECT_EQ(got.value_or(got ? "" : got.error().Text()), "from 192.168.50.1") << "dialled from A's own socket";
  // The answer may take longer than socat waits: the client ends at the first.
  EXPECT_EQ(askUDP(b, "192.168.50.2", "9090"), "from 192.168.50.1");

  auto own = exchange(b, "TCP:192.168.50.1:8081");
  ASSERT_FALSE(own) << *own;
  EXPECT_THAT(own.error().Text(), HasSubstr("Connection refused"));
  auto ownUDP = exchange(b, "UDP:192.168.50.1:9091");
  EXPECT_EQ(ownUDP.value_or(""), "") << "no answer from A's own address";
  // LAN traffic is never counted as refused internet traffic.
  EXPECT_THAT(members_[0]->Log(), Not(HasSubstr("Refused internet-bound traffic")));
}

// Member B reaches a host on A's shared LAN whichever way its packets to A
// take: through the hub before any direct path; straight to A while the
// pair has one (A's engine then holds B's address on its direct peer for B
// and takes B's packets from that peer only); through the hub again once
// that path is cut and both went back to the relay; and through the hub
// while the hub pins the pair to the relay. The path is opened once by B's
// traffic to A and once by A's to B; a TCP connection opened at the start
// carries on across every change. Once the hub denies B at A (and,
// as a hub does, relays nothing of B's to that LAN), no path reaches it.
TEST_F(LocalAccessSystem, SharedLANReachableOverEveryPathBetweenThePair) {
  if (!base::LookPath("socat") || !base::LookPath("nft")) GTEST_SKIP() << "no socat or nft program";
  ASSERT_NO_FATAL_FAILURE(addLANHost());
  ASSERT_NO_FATAL_FAILURE(startHub());
  ASSERT_NO_FATAL_FAILURE(startMember(0));
  ASSERT_NO_FATAL_FAILURE(startMember(1));
  NodeClient& a = *members_[0];
  NodeClient& b = *members_[1];
  const std::string aKey = keys_[0].PublicKey().Hex(), bKey = keys_[1].PublicKey().Hex();
  const std::string bNS = net_->MemberNamespace(1), lan = "192.168.50.0/24";
  EXPECT_EQ(call(a, "local-access-enable"), Strings{lan});
  ASSERT_EQ(routesOfB({lan}), Strings{lan});
  ASSERT_TRUE(net_->Exec(net_->HubNamespace(), {"ip", "route", "add", lan, "dev", "rdv0"}));

  auto lanPeer = [&] {
    for (const auto& [key, name] : {std::pair{hubHex(), "hub"}, std::pair{aKey, "A"}}) {
      const Strings ips = allowedOf(b, key);
      if (std::find(ips.begin(), ips.end(), lan) != ips.end()) return std::string(name);
    }
    return std::string("none");
  };
  auto held = net_->Spawn(bNS, {"socat", "-", "TCP:192.168.50.2:7070,connect-timeout=5"}, dir_ + "/held.log");
  ASSERT_TRUE(held) << held.error().Text();
  // Fresh TCP and UDP flows to the LAN host, and a line over the held
  // connection. Over a direct path they must work while it stands: the
  // first TCP tries, and the path on both sides before and after.
  auto reaches = [&](const std::string& when, bool overDirectPath = false) {
    if (overDirectPath) {
      ASSERT_TRUE(direct(0, 1) && direct(1, 0)) << when;
    }
    std::string tcp;
    EXPECT_TRUE(WaitFor(
        [&] {
          tcp = exchange(bNS, "TCP:192.168.50.2:8080").value_or("");
          return tcp == "from 192.168.50.1";
        },
        overDirectPath ? 10s : 30s))
        << when << ": TCP answered " << base::Quote(tcp);
    EXPECT_EQ(askUDP(bNS, "192.168.50.2", "9090"), "from 192.168.50.1") << when << ": UDP";
    ASSERT_FALSE(held->WriteLine(when));
    auto echo = held->ReadLine(60s);
    EXPECT_EQ(echo.value_or("(" + (echo ? "" : echo.error().Text()) + ")"), when) << "the held connection";
    if (overDirectPath) {
      EXPECT_TRUE(direct(0, 1) && direct(1, 0)) << when << ": the path stood throughout";
      EXPECT_EQ(lanPeer(), "A") << when;
    }
  };
  // One ping between the pair's overlay addresses (such traffic opens direct paths).
  auto ping = [&](int from) {
    (void)net_->Exec(net_->MemberNamespace(from), {"ping", "-c", "1", "-W", "1", range_.Member(1 - from)}, 10s);
  };
  auto pingA = [&] { ping(1); };
  auto waitDirect = [&](int openedBy) {
    ASSERT_TRUE(WaitFor(
        [&] {
          ping(openedBy);
          return direct(0, 1) && direct(1, 0);
        },
        150s))
        << peerRow(0, 1).dump() << " / " << peerRow(1, 0).dump();
  };

  // (1) Relayed, before any direct path (LAN traffic opens none).
  ASSERT_NO_FATAL_FAILURE(reaches("relayed"));
  EXPECT_FALSE(direct(1, 0));
  EXPECT_EQ(lanPeer(), "hub");

  // (2) A direct path on both sides, opened by B's traffic to A: the LAN
  // goes to A's direct peer.
  ASSERT_NO_FATAL_FAILURE(waitDirect(1));
  ASSERT_NO_FATAL_FAILURE(reaches("direct", true));

  // (3) The path is cut between the pair's underlay addresses; once both
  // sides are back on the relay, the hub carries the LAN again.
  for (const auto& argv : std::vector<Strings>{
           {"nft", "add", "table", "ip", "pathcut"},
           {"nft", "add", "chain", "ip", "pathcut", "cutin", "{ type filter hook input priority 0 ; }"},
           {"nft", "add", "chain", "ip", "pathcut", "cutout", "{ type filter hook output priority 0 ; }"},
           {"nft", "add", "rule", "ip", "pathcut", "cutin", "ip", "saddr", Topology::MemberUnderlay(0), "drop"},
           {"nft", "add", "rule", "ip", "pathcut", "cutout", "ip", "daddr", Topology::MemberUnderlay(0), "drop"}}) {
    ASSERT_FALSE(exec(1, argv));
  }
  ASSERT_TRUE(WaitFor(
      [&] {
        pingA();
        return !direct(0, 1) && !direct(1, 0);
      },
      90s))
      << peerRow(0, 1).dump() << " / " << peerRow(1, 0).dump();
  ASSERT_NO_FATAL_FAILURE(reaches("relayed after the cut"));
  EXPECT_EQ(lanPeer(), "hub");
  ASSERT_FALSE(exec(1, {"nft", "delete", "table", "ip", "pathcut"}));

  // (4) Direct again, opened by A's traffic to B this time; then the hub
  // pins the pair to the relay.
  ASSERT_NO_FATAL_FAILURE(waitDirect(0));
  ASSERT_NO_FATAL_FAILURE(reaches("direct again", true));
  ASSERT_TRUE(hub_->Call("send-tun-control " + aKey + " " + aclHex(1, {}, {range_.Member(1)})));
  ASSERT_TRUE(hub_->Call("send-tun-control " + bKey + " " + aclHex(1, {}, {range_.Member(0)})));
  ASSERT_TRUE(WaitFor([&] { return !direct(0, 1) && !direct(1, 0); }, 30s));
  ASSERT_NO_FATAL_FAILURE(reaches("pinned"));
  // Traffic to A's own address keeps asking for a direct path; none comes.
  for (const auto end = std::chrono::steady_clock::now() + 12s; std::chrono::steady_clock::now() < end;) pingA();
  EXPECT_FALSE(direct(0, 1) || direct(1, 0));
  ASSERT_NO_FATAL_FAILURE(reaches("pinned, after attempts"));
  EXPECT_EQ(lanPeer(), "hub");

  // (5) Unpinned and direct once more; then the hub denies B at A and stops
  // relaying B's traffic to the LAN: nothing of B's reaches it.
  ASSERT_TRUE(hub_->Call("send-tun-control " + aKey + " " + aclHex(2, {}, {})));
  ASSERT_TRUE(hub_->Call("send-tun-control " + bKey + " " + aclHex(2, {}, {})));
  ASSERT_NO_FATAL_FAILURE(waitDirect(1));
  ASSERT_NO_FATAL_FAILURE(reaches("direct before the deny", true));
  for (const auto& argv : std::vector<Strings>{
           {"nft", "add", "table", "ip", "hubdeny"},
           {"nft", "add", "chain", "ip", "hubdeny", "through", "{ type filter hook forward priority 0 ; }"},
           {"nft", "add", "rule", "ip", "hubdeny", "through", "ip", "saddr", range_.Member(1), "ip", "daddr", lan, "drop"}}) {
    auto r = net_->Exec(net_->HubNamespace(), argv);
    ASSERT_TRUE(r) << r.error().Text();
  }
  ASSERT_TRUE(hub_->Call("send-tun-control " + aKey + " " + aclHex(3, {range_.Member(1)}, {})));
  ASSERT_TRUE(WaitFor([&] { return !direct(0, 1); }, 30s)) << peerRow(0, 1).dump();
  int answered = 0, tries = 0;
  for (const auto end = std::chrono::steady_clock::now() + 25s; std::chrono::steady_clock::now() < end; ++tries) {
    pingA();
    if (!exchange(bNS, "TCP:192.168.50.2:8080").value_or("").empty()) ++answered;
    if (!askUDP(bNS, "192.168.50.2", "9090", 1).empty()) ++answered;
  }
  EXPECT_EQ(answered, 0) << "of " << tries << " rounds; B's row at A: " << peerRow(0, 1).dump()
                         << ", A's row at B: " << peerRow(1, 0).dump();
}

}  // namespace
}  // namespace rodiravo::tools::testhub
