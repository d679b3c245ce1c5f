// Exit nodes end to end: manager members on the hub's segment, the hub with
// its coordinator, and an "internet" namespace that only the exits reach:
// their uplinks on 198.51.100.0/24 (exit A with kernel NAT at .1, exit B with
// the in-process forwarder at .3), routed by it at .254 to the server at
// 81.0.0.2 (on no network of the exits, as an internet host is), which
// answers each TCP connection with the address it came from. The client sits one router hop away, on
// 198.18.1.0/24 behind the hub's namespace, so the hub and the exits are not
// on its link and the exit use pins them to that gateway; beyond the
// gateway there is no way out. The client has a LAN namespace of its own
// (192.168.60.0/24). No namespace reaches the machine's uplink. Needs root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/udp_ask_testing.hpp"
#include "internal/config/config.hpp"
#include "internal/device/wireguard/device/noise_types.hpp"
#include "tools/testhub/control.hpp"
#include "tools/testhub/netns.hpp"
#include "tools/testhub/overlay.hpp"

namespace rodiravo::tools::testhub {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Strings = std::vector<std::string>;

constexpr int kExitA = 0, kExitB = 1, kClient = 2, kRelayExit = 3;
const std::string kServer = "81.0.0.2", kUplinkRouter = "198.51.100.254";
const std::string kWAN[2] = {"198.51.100.1", "198.51.100.3"};  // exits A and B
const std::string kLANHost = "192.168.60.2";
const std::string kGateway = "198.18.1.1", kClientUnderlay = "198.18.1.4";

class ExitNodeSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = MissingPrivileges(); !why.empty()) GTEST_SKIP() << why;
    if (!base::LookPath("socat")) GTEST_SKIP() << "no socat program";
    if (!base::LookPath("iptables") && !base::LookPath("nft")) GTEST_SKIP() << "no iptables or nft program";
    auto networkUp = StartTestNetwork(4, "exit", net_, dir_);
    ASSERT_FALSE(networkUp) << networkUp.Text();
    program_ = TesthubProgram(RODIRAVO_TESTHUB_PATH);
    members_.resize(4);

    // The internet: a bridge with one port per exit, routed to the server
    // on the namespace's loopback; its only routes are on-link.
    inet_ = extraNamespace("inet");
    ASSERT_FALSE(exec(inet_, {"ip", "link", "set", "lo", "up"}));
    ASSERT_FALSE(exec(inet_, {"ip", "addr", "add", kServer + "/32", "dev", "lo"}));
    ASSERT_FALSE(exec(inet_, {"ip", "link", "add", "br0", "type", "bridge"}));
    ASSERT_FALSE(exec(inet_, {"ip", "addr", "add", kUplinkRouter + "/24", "dev", "br0"}));
    ASSERT_FALSE(exec(inet_, {"ip", "link", "set", "br0", "up"}));
    for (int x : {kExitA, kExitB}) {
      const std::string ns = net_->MemberNamespace(x), port = base::Sprintf("p%d", x);
      ASSERT_TRUE(host({"ip", "link", "add", "wan0", "netns", ns, "type", "veth", "peer", "name", port, "netns", inet_}));
      ASSERT_FALSE(exec(inet_, {"ip", "link", "set", port, "master", "br0"}));
      ASSERT_FALSE(exec(inet_, {"ip", "link", "set", port, "up"}));
      ASSERT_FALSE(exec(ns, {"ip", "addr", "add", kWAN[x] + "/24", "dev", "wan0"}));
      ASSERT_FALSE(exec(ns, {"ip", "link", "set", "wan0", "up"}));
      ASSERT_FALSE(exec(ns, {"ip", "route", "add", "default", "via", kUplinkRouter}));
    }
    // The client's segment: a second network on the hub's bridge, routed
    // by the hub's namespace (which forwards between the two).
    const std::string cl = net_->MemberNamespace(kClient);
    ASSERT_FALSE(exec(net_->HubNamespace(), {"ip", "addr", "add", kGateway + "/24", "dev", "br0"}));
    ASSERT_FALSE(exec(net_->HubNamespace(), {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
    ASSERT_FALSE(exec(cl, {"ip", "addr", "flush", "dev", "eth0"}));
    ASSERT_FALSE(exec(cl, {"ip", "addr", "add", kClientUnderlay + "/24", "dev", "eth0"}));
    ASSERT_FALSE(exec(cl, {"ip", "route", "add", "default", "via", kGateway}));
    for (int x : {kExitA, kExitB, kRelayExit}) {
      ASSERT_FALSE(exec(ns(x), {"ip", "route", "add", "198.18.1.0/24", "via", Topology::HubUnderlay()}));
    }
    // The client's LAN: one host whose default route is the client.
    lan_ = extraNamespace("clan");
    ASSERT_TRUE(host({"ip", "link", "add", "lan0", "netns", cl, "type", "veth", "peer", "name", "eth0", "netns", lan_}));
    for (const auto& argv : std::vector<Strings>{{"ip", "addr", "add", "192.168.60.1/24", "dev", "lan0"},
                                                 {"ip", "link", "set", "lan0", "up"},
                                                 {"sysctl", "-qw", "net.ipv4.ip_forward=1"}}) {
      ASSERT_FALSE(exec(cl, argv));
    }
    for (const auto& argv : std::vector<Strings>{{"ip", "link", "set", "lo", "up"},
                                                 {"ip", "addr", "add", kLANHost + "/24", "dev", "eth0"},
                                                 {"ip", "link", "set", "eth0", "up"},
                                                 {"ip", "route", "add", "default", "via", "192.168.60.1"}}) {
      ASSERT_FALSE(exec(lan_, argv));
    }
    auto srv = net_->Spawn(inet_, {"socat", "-t", "5", "TCP-LISTEN:8080,bind=" + kServer + ",fork,reuseaddr",
                                   "SYSTEM:read line; echo from $SOCAT_PEERADDR"},
                           dir_ + "/server.log");
    ASSERT_TRUE(srv) << srv.error().Text();
    server_ = std::make_unique<ChildProcess>(std::move(*srv));

    auto hub = StartHubNode(*net_, program_, range_, dir_ + "/hub.log");
    ASSERT_TRUE(hub) << hub.error().Text();
    hub_ = std::move(*hub);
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
    server_.reset();
    net_.reset();  // and with it dir_
  }

  static base::Result<base::CommandOutput> host(const Strings& argv) {
    base::CommandOptions o;
    o.timeout = 10s;
    o.merge_stderr = true;
    return base::RunCommand(base::Background(), argv.at(0), {argv.begin() + 1, argv.end()}, o);
  }
  std::string extraNamespace(const std::string& role) {
    auto ns = net_->AddNamespace("exit-" + role);
    EXPECT_TRUE(ns) << ns.error().Text();
    return ns ? *ns : std::string();
  }
  base::Error exec(const std::string& ns, const Strings& argv) {
    auto r = net_->Exec(ns, argv);
    return r ? base::Error{} : r.error();
  }
  std::string text(const std::string& ns, const Strings& argv) {
    auto r = net_->Exec(ns, argv);
    return r ? r->stdout_text : "(" + r.error().Text() + ")";
  }
  std::string ns(int i) const { return net_->MemberNamespace(i); }
  std::string ip(int i) const { return range_.Member(i); }
  std::string keyHex(int i) const { return keys_[i].PublicKey().Hex(); }

  // Member i as a manager; backend "userspace" makes its offer use the forwarder.
  void startMember(int i, const std::string& backend = {}) {
    config::Config c = MemberConfig(i, keys_[i], hub_->PublicKey(), range_);
    c.Verbose = true;
    const std::string path = base::Sprintf("%s/member%d.json", dir_, i);
    ASSERT_FALSE(c.SaveToFile(path));
    const std::string state = base::Sprintf("%s/state%d", dir_, i);
    std::filesystem::create_directories(state);
    const std::string log = base::Sprintf("%s/member%d.log", dir_, i);
    // Each member keeps its NAT and route records apart from the machine's own.
    Strings argv = {"env", "NORVALE_STATE_DIR=" + state, program_, "manager", "--config", path,
                    "--exit-probe", kServer + ":8080"};
    if (!backend.empty()) argv.insert(argv.end(), {"--exit-backend", backend});
    auto child = net_->Spawn(ns(i), argv, log);
    ASSERT_TRUE(child) << child.error().Text();
    auto m = NodeClient::Start(std::move(*child), log);
    ASSERT_TRUE(m) << m.error().Text();
    members_[static_cast<size_t>(i)] = std::move(*m);
    ASSERT_TRUE(hub_->Call(base::Sprintf("peer %s allowed=%s/32", keyHex(i), ip(i))));
    auto r = member(i).Call("start", 30s);
    ASSERT_TRUE(r) << r.error().Text();
  }
  NodeClient& member(int i) { return *members_.at(static_cast<size_t>(i)); }
  void call(int i, const std::string& req) {
    auto r = member(i).Call(req, 30s);
    ASSERT_TRUE(r) << req << ": " << r.error().Text();
  }

  nlohmann::json row(int i, int other) {
    auto r = member(i).Call("peers");
    if (!r) return {};
    for (const auto& l : r->lines) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_object() && j.value("public_key", "") == keyHex(other)) return j;
    }
    return {};
  }
  nlohmann::json exitStatus(int i) {
    auto r = member(i).Call("exit-status");
    if (!r) return {};
    return nlohmann::json::parse(r->value, nullptr, false);
  }
  // The client's use as "<state> <ip>", or "" without one.
  std::string use() {
    auto s = exitStatus(kClient);
    if (!s.is_object() || !s.contains("using") || !s["using"].is_object()) return "";
    return s["using"].value("state", "") + " " + s["using"].value("ip", "");
  }
  bool ping(int from, const std::string& to, int count = 2) {
    auto r = net_->Exec(ns(from), {"ping", "-c", std::to_string(count), "-i", "0.2", "-W", "2", to}, 30s);
    return r && r->stdout_text.find(std::to_string(count) + " received") != std::string::npos;
  }
  // The pair finds its direct path on the shared segment.
  void waitDirect(int a, int b) {
    ASSERT_TRUE(WaitFor(
        [&] {
          (void)ping(a, ip(b));
          return row(a, b).value("p2p_state", "") == "established" && row(b, a).value("p2p_state", "") == "established";
        },
        120s))
        << row(a, b).dump() << " / " << row(b, a).dump();
  }
  void offer(int exit) {
    ASSERT_NO_FATAL_FAILURE(call(exit, "exit-offer on"));
    ASSERT_TRUE(WaitFor([&] { return exitStatus(exit).value("offering", false); }, 30s)) << exitStatus(exit).dump();
  }
  void useExit(int exit) {
    ASSERT_NO_FATAL_FAILURE(call(kClient, "exit-use " + ip(exit)));
    ASSERT_TRUE(WaitFor([&] { return use() == "active " + ip(exit); }, 90s)) << exitStatus(kClient).dump();
  }
  // One TCP exchange with the internet server from namespace n: the
  // server's answer names the source address it saw.
  base::Result<std::string> fetch(const std::string& n, const std::string& target = kServer + ":8080") {
    auto r = net_->Exec(n, {"socat", "-t", "3", "-T", "3", "-", "TCP:" + target + ",connect-timeout=3"}, 15s);
    if (!r) return r.error();
    return std::string(base::TrimSpace(r->stdout_text));
  }
  // The source the server sees from n, once an exchange gets through.
  std::string sourceSeenFrom(const std::string& n, const std::string& target = kServer + ":8080") {
    base::Result<std::string> got = base::Error::New("not tried");
    (void)WaitFor(
        [&] {
          got = fetch(n, target);
          return got && base::HasPrefix(*got, "from ");
        },
        30s);
    return got ? got->substr(std::min<size_t>(5, got->size())) : "(" + got.error().Text() + ")";
  }
  // The first entry of the namespace's connection-tracking table that holds
  // needle (both directions of a flow are on its line).
  std::string conntrack(const std::string& n, const std::string& needle) {
    const std::string table = text(n, {"cat", "/proc/net/nf_conntrack"});
    for (const auto& l : base::Split(table, "\n")) {
      if (l.find(needle) != std::string::npos) return l;
    }
    return "(no entry with " + needle + " in:\n" + table + ")";
  }

  // A NUSP request from the hub, the controller, to member i's runtime.
  Strings nusp(int i, const std::string& options) {
    auto r = hub_->Call(base::Sprintf("nusp-request %s id=%d %s", keyHex(i), ++requestID_, options), 20s);
    return r ? r->lines : Strings{"(" + r.error().Text() + ")"};
  }
  // Polls a parameter by Gets, one a second, until it has the value.
  bool fieldBecomes(int i, const std::string& path, const std::string& want, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (field(i, path) == want) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1s);
    }
  }
  // The value of one parameter by a Get of it; "(none)" when not answered.
  std::string field(int i, const std::string& path) {
    for (const auto& l : nusp(i, "method=Get paths=" + path)) {
      if (base::HasPrefix(l, "field " + path + "=")) return l.substr(7 + path.size());
    }
    return "(none)";
  }

  OverlayRange range_;
  uint64_t requestID_ = 0;
  std::string dir_, program_, inet_, lan_;
  std::unique_ptr<Topology> net_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<NodeClient> hub_;
  std::vector<std::unique_ptr<NodeClient>> members_;
  wg::device::NoisePrivateKey keys_[4] = {*wg::device::newPrivateKey(), *wg::device::newPrivateKey(),
                                          *wg::device::newPrivateKey(), *wg::device::newPrivateKey()};
};

// Route changes in a namespace as `ip monitor` reports them, in order.
class RouteMonitor {
 public:
  // Starts the monitor and waits until it reports a marker route.
  static base::Result<std::unique_ptr<RouteMonitor>> Start(const Topology& net, const std::string& ns) {
    auto child = net.Spawn(ns, {"ip", "-o", "monitor", "route"});
    if (!child) return child.error();
    std::unique_ptr<RouteMonitor> m(new RouteMonitor(std::move(*child)));
    const std::string marker = "203.0.113.77";
    for (int i = 0; i < 100; ++i) {
      (void)net.Exec(ns, {"ip", "route", "replace", marker + "/32", "dev", "lo"});
      (void)net.Exec(ns, {"ip", "route", "del", marker + "/32", "dev", "lo"});
      if (m->waitFor(marker, 100ms)) return m;
    }
    return base::Error::New("ip monitor reports nothing");
  }
  // Reads lines until one holds s or limit passes.
  bool waitFor(const std::string& s, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (size_t i = seen_; i < lines_.size(); ++i) {
        if (lines_[i].find(s) != std::string::npos) {
          seen_ = i + 1;
          return true;
        }
      }
      seen_ = lines_.size();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      auto l = child_.ReadLine(std::min(left, std::chrono::milliseconds(200)));
      if (l) lines_.push_back(*l);
    }
  }
  // Every line read so far that names one of the routes (a prefix text as
  // ip prints it), reduced to "add <route>" or "del <route>".
  Strings Events(const Strings& routes) const {
    Strings out;
    for (const auto& l : lines_) {
      const auto f = base::Fields(l);
      if (f.empty()) continue;
      const bool del = f[0] == "Deleted";
      size_t i = del ? 1 : 0;
      if (i < f.size() && f[i] == "unreachable") ++i;
      if (i >= f.size()) continue;
      for (const auto& r : routes) {
        if (f[i] == r) out.push_back((del ? "del " : "add ") + r);
      }
    }
    return out;
  }

 private:
  explicit RouteMonitor(ChildProcess c) : child_(std::move(c)) {}
  ChildProcess child_;
  Strings lines_;
  size_t seen_ = 0;
};

// Kernel NAT: the client's own traffic and its LAN host's leave through
// exit A once the direct path stands; the probe reaches the server.
TEST_F(ExitNodeSystem, ClientAndItsLANLeaveThroughAKernelNATExit) {
  ASSERT_NO_FATAL_FAILURE(startMember(kExitA));
  ASSERT_NO_FATAL_FAILURE(startMember(kClient));
  // Without an exit the internet is out of the client's reach.
  EXPECT_FALSE(fetch(ns(kClient))) << "the client reaches the internet namespace on its own";
  ASSERT_NO_FATAL_FAILURE(offer(kExitA));
  EXPECT_THAT(exitStatus(kExitA).value("backend", ""), ::testing::AnyOf("nft", "iptables"));
  ASSERT_NO_FATAL_FAILURE(waitDirect(kClient, kExitA));
  ASSERT_NO_FATAL_FAILURE(useExit(kExitA));

  EXPECT_THAT(text(ns(kClient), {"ip", "route", "get", kServer}), HasSubstr("dev rdv0"));
  // The tunnel's own datagrams stay on the physical path.
  for (int peer : {-1, kExitA}) {
    const std::string to = peer < 0 ? Topology::HubUnderlay() : Topology::MemberUnderlay(peer);
    EXPECT_THAT(text(ns(kClient), {"ip", "route", "get", to}), HasSubstr("via " + kGateway + " dev eth0"));
  }
  // The server sees the exit's uplink address, and the exit's conntrack the
  // client's overlay address translated to it.
  EXPECT_EQ(sourceSeenFrom(ns(kClient)), kWAN[kExitA]);
  EXPECT_THAT(conntrack(ns(kExitA), "src=" + ip(kClient) + " dst=" + kServer),
              HasSubstr("src=" + kServer + " dst=" + kWAN[kExitA] + " sport=8080"))
      << "the forwarded flow, its replies translated to the uplink address";
  // The client's LAN host goes the same way, masqueraded to the client's
  // overlay address on the way into the tunnel.
  EXPECT_EQ(sourceSeenFrom(lan_), kWAN[kExitA]);
  EXPECT_THAT(conntrack(ns(kClient), "src=" + kLANHost + " dst=" + kServer),
              HasSubstr("src=" + kServer + " dst=" + ip(kClient) + " sport=8080"));

  EXPECT_TRUE(WaitFor(
      [&] { return member(kClient).Log().find("Exit node " + ip(kExitA) + ": internet reachable through the exit") !=
                   std::string::npos; },
      30s));
  // The exit lists the client among its users; the client shows a direct path.
  auto users = exitStatus(kExitA)["users"];
  ASSERT_TRUE(users.is_array() && !users.empty()) << exitStatus(kExitA).dump();
  EXPECT_EQ(users[0].value("ip", ""), ip(kClient));
  EXPECT_EQ(exitStatus(kClient)["using"].value("path", ""), "direct");
}

// The forwarder exit, switching exits, and the fall back to standby when
// the exit in use stops offering.
TEST_F(ExitNodeSystem, SwitchingToAForwarderExitAndFallingBack) {
  ASSERT_NO_FATAL_FAILURE(startMember(kExitA));
  ASSERT_NO_FATAL_FAILURE(startMember(kExitB, "userspace"));
  ASSERT_NO_FATAL_FAILURE(startMember(kClient));
  ASSERT_NO_FATAL_FAILURE(offer(kExitA));
  ASSERT_NO_FATAL_FAILURE(offer(kExitB));
  EXPECT_EQ(exitStatus(kExitB).value("backend", ""), "userspace");
  ASSERT_NO_FATAL_FAILURE(waitDirect(kClient, kExitA));
  ASSERT_NO_FATAL_FAILURE(waitDirect(kClient, kExitB));
  ASSERT_NO_FATAL_FAILURE(useExit(kExitA));
  ASSERT_EQ(sourceSeenFrom(ns(kClient)), kWAN[kExitA]);

  // Switching: A hears that the client stopped using it, B carries the
  // traffic from its own sockets, for the client and its LAN host.
  ASSERT_NO_FATAL_FAILURE(call(kClient, "exit-use " + ip(kExitB)));
  EXPECT_TRUE(member(kExitA).WaitEvent("event tun-control " + keyHex(kClient) + " 0a00", 30s));
  // The event is reported as the message arrives; its handler logs after.
  EXPECT_TRUE(WaitFor([&] { return member(kExitA).Log().find("stopped using this device as exit node") != std::string::npos; }, 30s))
      << member(kExitA).Log();
  ASSERT_TRUE(WaitFor([&] { return use() == "active " + ip(kExitB); }, 90s)) << exitStatus(kClient).dump();
  EXPECT_EQ(sourceSeenFrom(ns(kClient)), kWAN[kExitB]);
  EXPECT_EQ(sourceSeenFrom(lan_), kWAN[kExitB]);
  auto users = exitStatus(kExitB)["users"];
  ASSERT_TRUE(users.is_array() && !users.empty()) << exitStatus(kExitB).dump();
  EXPECT_EQ(users[0].value("ip", ""), ip(kClient));

  // B stops offering: the client goes back to standby and takes its routes
  // down, tunnel and reject routes before the bypass pins.
  auto mon = RouteMonitor::Start(*net_, ns(kClient));
  ASSERT_TRUE(mon) << mon.error().Text();
  ASSERT_NO_FATAL_FAILURE(call(kExitB, "exit-offer off"));
  ASSERT_TRUE(WaitFor([&] { return use() == "standby " + ip(kExitB); }, 30s)) << exitStatus(kClient).dump();
  EXPECT_THAT(exitStatus(kClient)["using"].value("reason", ""), HasSubstr("has not enabled exit-node"));
  ASSERT_TRUE((*mon)->waitFor("Deleted " + Topology::HubUnderlay() + " via", 10s));
  // Reject and tunnel routes first, then the pins of the hub and the two
  // exits; each group last installed first.
  const Strings order = {"8000::/1", "::/1", "128.0.0.0/1", "0.0.0.0/1", "198.18.0.3", "198.18.0.2", "198.18.0.1"};
  EXPECT_EQ((*mon)->Events(order), (Strings{"del 8000::/1", "del ::/1", "del 128.0.0.0/1", "del 0.0.0.0/1",
                                            "del 198.18.0.3", "del 198.18.0.2", "del 198.18.0.1"}));
  const std::string routes = text(ns(kClient), {"ip", "route"}) + text(ns(kClient), {"ip", "-6", "route"});
  for (const auto& r : {"0.0.0.0/1", "128.0.0.0/1", "198.18.0.1 via", "unreachable"}) {
    EXPECT_THAT(routes, Not(HasSubstr(r)));
  }
  EXPECT_TRUE(ping(kClient, Topology::HubOverlay())) << "the tunnel to the hub stands";
  EXPECT_FALSE(fetch(ns(kClient))) << "normal routing goes nowhere";

  // Offering again brings the use back without a new selection.
  ASSERT_NO_FATAL_FAILURE(offer(kExitB));
  ASSERT_TRUE(WaitFor([&] { return use() == "active " + ip(kExitB); }, 90s)) << exitStatus(kClient).dump();
  EXPECT_EQ(sourceSeenFrom(ns(kClient)), kWAN[kExitB]);
}

// An exit the hub pins to the relay for this client offers and answers
// through the hub, but never carries its internet traffic.
TEST_F(ExitNodeSystem, RelayOnlyExitStaysStandby) {
  ASSERT_NO_FATAL_FAILURE(startMember(kClient));
  // One chunk, no deny entries, one relay-only entry: the exit's address.
  ASSERT_TRUE(hub_->Call("send-tun-control " + keyHex(kClient) + " 0c01030100000100" + "04" +
                         base::Sprintf("%02x%02x%02x%02x", 100, 64, 0, 2 + kRelayExit)));
  ASSERT_NO_FATAL_FAILURE(startMember(kRelayExit, "userspace"));
  ASSERT_NO_FATAL_FAILURE(offer(kRelayExit));
  ASSERT_TRUE(WaitFor([&] { return ping(kClient, ip(kRelayExit)); }, 30s)) << "through the hub";
  // The hub relays before the client's peer list has the exit (a busy
  // machine has shown "no peer" here): a use names a listed peer.
  ASSERT_TRUE(WaitFor([&] { return !row(kClient, kRelayExit).empty(); }, 60s)) << "the exit in the client's peers";
  ASSERT_NO_FATAL_FAILURE(call(kClient, "exit-use " + ip(kRelayExit)));
  // Longer than the 10 s between direct-path attempts.
  Strings states;
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < end) {
    (void)ping(kClient, ip(kRelayExit), 1);
    const std::string u = use();
    if (states.empty() || states.back() != u) states.push_back(u);
  }
  EXPECT_EQ(states.back(), "standby " + ip(kRelayExit)) << base::Join(states, ", ");
  for (const auto& s : states) EXPECT_THAT(s, Not(HasSubstr("active"))) << base::Join(states, ", ");
  auto u = exitStatus(kClient)["using"];
  EXPECT_EQ(u.value("path", ""), "relay") << u.dump();
  EXPECT_THAT(u.value("reason", ""), HasSubstr("no direct path to the exit peer")) << u.dump();
  EXPECT_NE(row(kClient, kRelayExit).value("p2p_state", ""), "established");
  EXPECT_THAT(text(ns(kClient), {"ip", "route"}), Not(HasSubstr("0.0.0.0/1")));
  EXPECT_THAT(member(kRelayExit).Log(), Not(HasSubstr("requested this device as exit node")));
  EXPECT_FALSE(fetch(ns(kClient)));
}

// Another table's forward chain drops everything: the exit's own NAT
// rules stand, but users' traffic never gets out, and the exit says so
// instead of "on" until that table goes.
TEST_F(ExitNodeSystem, ForeignForwardDropIsReportedNotOn) {
  if (!base::LookPath("nft")) GTEST_SKIP() << "no nft program";
  ASSERT_NO_FATAL_FAILURE(startMember(kExitA));
  ASSERT_FALSE(exec(ns(kExitA), {"nft", "add table inet i61block"}));
  ASSERT_FALSE(exec(ns(kExitA), {"nft", "add chain inet i61block i61fwd { type filter hook forward priority 10; policy drop; }"}));
  ASSERT_NO_FATAL_FAILURE(call(kExitA, "exit-offer on"));
  ASSERT_TRUE(WaitFor([&] { return !exitStatus(kExitA).value("offer_error", "").empty() &&
                                   exitStatus(kExitA).value("offer_error", "") != "checking that forwarded traffic gets out"; },
                      30s))
      << exitStatus(kExitA).dump();
  auto s = exitStatus(kExitA);
  EXPECT_FALSE(s.value("offering", true)) << s.dump();
  EXPECT_THAT(s.value("offer_error", ""), HasSubstr("forwarded traffic does not get out")) << s.dump();
  EXPECT_THAT(s.value("offer_error", ""), HasSubstr("wan0"));
  EXPECT_THAT(member(kExitA).Log(), HasSubstr("exit-node sharing does not work"));

  // The table goes: the next check finds the path open and the offer on.
  ASSERT_FALSE(exec(ns(kExitA), {"nft", "delete table inet i61block"}));
  ASSERT_TRUE(WaitFor([&] { return exitStatus(kExitA).value("offering", false); }, 60s)) << exitStatus(kExitA).dump();
  EXPECT_EQ(exitStatus(kExitA).value("offer_error", ""), "");
}

// The exit's uplink sits on a private LAN (192.168.77.0/24 beside the
// internet stand-in), as at home or in an office, and the overlay is a
// private range so that the LAN can be shared through local access.
class ExitNodeLANSystem : public ExitNodeSystem {
 protected:
  ExitNodeLANSystem() { range_.network = "10.77.0.0/24"; }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ExitNodeSystem::SetUp());
    if (IsSkipped()) return;
    ASSERT_FALSE(exec(inet_, {"ip", "addr", "add", kPrivateHost + "/24", "dev", "br0"}));
    ASSERT_FALSE(exec(ns(kExitA), {"ip", "addr", "add", kExitLAN + "/24", "dev", "wan0"}));
    auto lanHost = net_->Spawn(inet_, {"socat", "-t", "5", "TCP-LISTEN:8080,bind=" + kPrivateHost + ",fork,reuseaddr",
                                       "SYSTEM:read line; echo from $SOCAT_PEERADDR"},
                               dir_ + "/i61lanhost.log");
    ASSERT_TRUE(lanHost) << lanHost.error().Text();
    lanHost_ = std::make_unique<ChildProcess>(std::move(*lanHost));
    // A service of the exit host itself, on every one of its addresses.
    auto own = net_->Spawn(ns(kExitA), {"socat", "-t", "5", "TCP-LISTEN:8081,fork,reuseaddr", "SYSTEM:read line; echo exit host"},
                           dir_ + "/i61exithost.log");
    ASSERT_TRUE(own) << own.error().Text();
    exitHost_ = std::make_unique<ChildProcess>(std::move(*own));
  }
  void TearDown() override {
    lanHost_.reset();
    exitHost_.reset();
    ExitNodeSystem::TearDown();
  }
  const std::string kPrivateHost = "192.168.77.2", kExitLAN = "192.168.77.1";
  std::unique_ptr<ChildProcess> lanHost_, exitHost_;
};

// Sharing the uplink is not sharing the LAN: the client reaches the
// internet through the exit, but neither the private host on the exit's
// LAN nor the exit host's own addresses, until the exit shares that LAN
// through local access.
TEST_F(ExitNodeLANSystem, ExitClientsReachTheInternetButNotTheExitsLAN) {
  ASSERT_NO_FATAL_FAILURE(startMember(kExitA));
  ASSERT_NO_FATAL_FAILURE(startMember(kClient));
  ASSERT_NO_FATAL_FAILURE(offer(kExitA));
  ASSERT_NO_FATAL_FAILURE(waitDirect(kClient, kExitA));
  ASSERT_NO_FATAL_FAILURE(useExit(kExitA));
  ASSERT_EQ(sourceSeenFrom(ns(kClient)), kWAN[kExitA]);
  // The exit itself reaches its LAN host and its own service (the set-up is
  // sound, so their silence below means the exit refused).
  ASSERT_EQ(text(ns(kExitA), {"socat", "-t", "3", "-T", "3", "-", "TCP:" + kPrivateHost + ":8080,connect-timeout=3"}),
            "from " + kExitLAN + "\n");
  for (const auto& target : {kExitLAN + ":8081", kWAN[kExitA] + ":8081"}) {
    ASSERT_EQ(fetch(ns(kExitA), target).value_or("(failed)"), "exit host") << target;
  }

  for (const auto& target : {kPrivateHost + ":8080", kExitLAN + ":8081", kWAN[kExitA] + ":8081"}) {
    auto got = fetch(ns(kClient), target);
    EXPECT_FALSE(got && !got->empty()) << target << " answered the client: " << *got;
    auto fromLAN = fetch(lan_, target);
    EXPECT_FALSE(fromLAN && !fromLAN->empty()) << target << " answered the client's LAN host: " << *fromLAN;
  }
  EXPECT_EQ(sourceSeenFrom(ns(kClient)), kWAN[kExitA]) << "the internet stays reachable";
  EXPECT_TRUE(ping(kClient, ip(kExitA))) << "the overlay stays reachable";

  // The owner shares exactly that LAN: the client reaches its host through
  // the exit's local-access forwarder, over its direct path to the exit
  // (whose engine takes the client's packets from that peer only); the exit
  // host stays shut.
  auto shared = member(kExitA).Call("local-access-enable", 30s);
  ASSERT_TRUE(shared) << shared.error().Text();
  EXPECT_EQ(shared->lines, Strings{"192.168.77.0/24"});
  ASSERT_TRUE(WaitFor(
      [&] {
        auto r = member(kClient).Call("local-access-routes");
        return r && std::find(r->lines.begin(), r->lines.end(), "192.168.77.0/24") != r->lines.end();
      },
      30s));
  EXPECT_EQ(sourceSeenFrom(ns(kClient), kPrivateHost + ":8080"), kExitLAN);
  for (const auto& target : {kExitLAN + ":8081", kWAN[kExitA] + ":8081"}) {
    auto got = fetch(ns(kClient), target);
    EXPECT_FALSE(got && !got->empty()) << target << " answered the client: " << *got;
  }
  EXPECT_EQ(sourceSeenFrom(ns(kClient)), kWAN[kExitA]);
}

// Device.NUSP_ExitNode. served by each member's NUSP runtime from its exit
// engine, read and set by the hub as controller through the tunnel. The
// hub answers the client from its gateway address, not the one the client
// sends to: the hub link must count that answer and stay on UDP.
TEST_F(ExitNodeSystem, ExitNodeDataModelOverTheRealEngine) {
  ASSERT_NO_FATAL_FAILURE(startMember(kExitA));
  ASSERT_NO_FATAL_FAILURE(startMember(kClient));
  for (int i : {kExitA, kClient}) {
    ASSERT_NO_FATAL_FAILURE(call(i, base::Sprintf("nusp-agent %s/state%d refresh=500", dir_, i)));
  }
  const std::string ex = "Device.NUSP_ExitNode.";

  // Offer on (a boolean value).
  EXPECT_THAT(nusp(kExitA, "method=Set set-bool=" + ex + "Offer=true"), Contains("meta nusp.result.state=success"));
  ASSERT_TRUE(WaitFor([&] { return exitStatus(kExitA).value("offering", false); }, 30s)) << exitStatus(kExitA).dump();
  ASSERT_TRUE(fieldBecomes(kExitA, ex + "Offer", "true", 30s));
  // The backend is named once the offer's NAT is set up, which can come a
  // refresh after the offer itself.
  ASSERT_TRUE(WaitFor([&] { return !exitStatus(kExitA).value("backend", "").empty(); }, 30s));
  const std::string backend = exitStatus(kExitA).value("backend", "");
  EXPECT_TRUE(fieldBecomes(kExitA, ex + "OfferBackend", backend, 30s)) << backend;
  EXPECT_EQ(field(kExitA, ex + "Supported"), "true");
  ASSERT_NO_FATAL_FAILURE(waitDirect(kClient, kExitA));

  // "Device." on the client: the whole object, no exit in use yet. A new
  // direct peer's offer is learned by the next query, up to a minute away.
  ASSERT_TRUE(fieldBecomes(kClient, ex + "Candidate.1.Offers", "yes", 90s))
      << base::Join(nusp(kClient, "method=Get paths=" + ex), "\n") << "\n" << exitStatus(kClient).dump();
  const Strings all = nusp(kClient, "method=Get paths=Device.");
  for (const auto& kv : {"ClientSupported=true", "Use=", "UseState=off", "UsePath=offline", "UseHostname=",
                         "UseReason=", "CandidateNumberOfEntries=1", "ActiveUsers=0"}) {
    EXPECT_THAT(all, Contains("field " + ex + kv)) << base::Join(all, "\n");
  }
  EXPECT_THAT(all, Contains("field " + ex + "Candidate.1.IP=" + ip(kExitA)));
  // One candidate row: its five parameters and nothing else.
  const Strings row1 = nusp(kClient, "method=Get paths=" + ex + "Candidate.1.");
  Strings fields;
  for (const auto& l : row1) {
    if (base::HasPrefix(l, "field ")) fields.push_back(l.substr(6, l.find('=') - 6));
  }
  EXPECT_THAT(fields, ::testing::UnorderedElementsAre(ex + "Candidate.1.IP", ex + "Candidate.1.Hostname",
                                                     ex + "Candidate.1.Offers", ex + "Candidate.1.Online",
                                                     ex + "Candidate.1.Path"))
      << base::Join(row1, "\n");

  // Use, with blanks around the address: trimmed, and the use comes up.
  EXPECT_THAT(nusp(kClient, "method=Set set=" + ex + "Use=%20" + ip(kExitA) + "%20"),
              Contains("meta nusp.result.state=success"));
  ASSERT_TRUE(WaitFor([&] { return use() == "active " + ip(kExitA); }, 90s)) << exitStatus(kClient).dump();
  ASSERT_TRUE(fieldBecomes(kClient, ex + "UseState", "active", 30s));
  // The cache shows the value as set until its next pass reads the use.
  EXPECT_TRUE(fieldBecomes(kClient, ex + "Use", ip(kExitA), 30s)) << field(kClient, ex + "Use");
  EXPECT_EQ(field(kClient, ex + "UsePath"), "direct");
  EXPECT_TRUE(fieldBecomes(kExitA, ex + "ActiveUsers", "1", 30s));

  // An IPv6 address is refused and the use stands.
  const Strings v6 = nusp(kClient, "method=Set set=" + ex + "Use=fd00::2");
  EXPECT_THAT(v6, Contains(HasSubstr("exit node must be a peer VPN IPv4 address"))) << base::Join(v6, "\n");
  EXPECT_EQ(use(), "active " + ip(kExitA));

  // Cleared: normal routing again.
  EXPECT_THAT(nusp(kClient, "method=Set set=" + ex + "Use="), Contains("meta nusp.result.state=success"));
  ASSERT_TRUE(WaitFor([&] { return use().empty(); }, 30s)) << exitStatus(kClient).dump();
  ASSERT_TRUE(fieldBecomes(kClient, ex + "UseState", "off", 30s));
  EXPECT_EQ(field(kClient, ex + "UsePath"), "offline");
  EXPECT_EQ(field(kClient, ex + "Use"), "");

  // Offer off.
  EXPECT_THAT(nusp(kExitA, "method=Set set-bool=" + ex + "Offer=false"), Contains("meta nusp.result.state=success"));
  ASSERT_TRUE(WaitFor([&] { return !exitStatus(kExitA).value("offering", true); }, 30s)) << exitStatus(kExitA).dump();
  EXPECT_TRUE(fieldBecomes(kExitA, ex + "Offer", "false", 30s));
  for (int i : {kExitA, kClient}) EXPECT_THAT(member(i).Log(), Not(HasSubstr("switching the hub link to TCP"))) << i;
}

// The exit's own networks: a LAN namespace behind the exit in use, on the
// benchmarking range (198.19.50.0/24), on TEST-NET-3 (203.0.113.0/24) and,
// added once the client uses the exit, on public space no address class
// covers (81.7.0.0/24); its host answers TCP, UDP and ICMP on each address
// and records UDP datagrams to its subnet broadcasts, as does the exit host.
// The internet namespace answers TCP on port 8085 for an address of every
// other range of the class table, so a forwarding exit would get each answer.
class ExitOwnNetworksSystem : public ExitNodeSystem {
 protected:
  struct Target {
    const char* what;
    std::string addr;
  };
  const std::string kOwnLANHost[3] = {"198.19.50.2", "203.0.113.2", "81.7.0.2"};
  const std::string kOwnLANExit[3] = {"198.19.50.1", "203.0.113.1", "81.7.0.1"};
  const std::string kOwnBroadcast[3] = {"198.19.50.255", "203.0.113.255", "81.7.0.255"};
  // An address of each range the exit guard's class table refuses, answered in the internet namespace.
  const std::vector<Target> kClassTargets = {
      {"this network", "0.1.2.3"},         {"protocol assignments", "192.0.0.1"}, {"TEST-NET-1", "192.0.2.1"},
      {"TEST-NET-2", kUplinkRouter},        {"benchmarking", "198.19.77.1"},      {"reserved", "240.0.0.1"},
  };

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ExitNodeSystem::SetUp());
    if (IsSkipped()) return;
    for (const auto& t : kClassTargets) {
      // The kernel may refuse a local route to some of them; those are checked all the same.
      (void)exec(inet_, {"ip", "route", "add", "local", t.addr + "/32", "dev", "lo"});
    }
    auto any = net_->Spawn(inet_, {"socat", "-t", "5", "TCP-LISTEN:8085,fork,reuseaddr", "SYSTEM:read line; echo from the internet"},
                           dir_ + "/own-inet.log");
    ASSERT_TRUE(any) << any.error().Text();
    children_.push_back(std::make_unique<ChildProcess>(std::move(*any)));
  }
  void TearDown() override {
    children_.clear();
    ExitNodeSystem::TearDown();
  }

  // The LAN namespace behind exit x, on its first two networks.
  void attachOwnLAN(int x) {
    ownLAN_ = extraNamespace(base::Sprintf("olan%d", x));
    ASSERT_TRUE(host({"ip", "link", "add", "lan1", "netns", ns(x), "type", "veth", "peer", "name", "eth0", "netns", ownLAN_}));
    for (int i : {0, 1}) ASSERT_FALSE(exec(ns(x), {"ip", "addr", "add", kOwnLANExit[i] + "/24", "dev", "lan1"}));
    ASSERT_FALSE(exec(ns(x), {"ip", "link", "set", "lan1", "up"}));
    ASSERT_FALSE(exec(ownLAN_, {"ip", "link", "set", "lo", "up"}));
    for (const auto& a : kOwnLANHost) ASSERT_FALSE(exec(ownLAN_, {"ip", "addr", "add", a + "/24", "dev", "eth0"}));
    ASSERT_FALSE(exec(ownLAN_, {"ip", "link", "set", "eth0", "up"}));
    ASSERT_FALSE(exec(ownLAN_, {"ip", "route", "add", "default", "via", kOwnLANExit[0]}));
    for (const Strings& argv : std::vector<Strings>{
             {"socat", "-t", "5", "TCP-LISTEN:8080,fork,reuseaddr", "SYSTEM:read line; echo from the exit LAN"},
             // One answerer per address, so each answer leaves from the address asked.
             {"python3", "-c", base::testing::kUDPAnswerScript, kOwnLANHost[0], "8083", "from the exit LAN"},
             {"python3", "-c", base::testing::kUDPAnswerScript, kOwnLANHost[1], "8083", "from the exit LAN"},
             {"python3", "-c", base::testing::kUDPAnswerScript, kOwnLANHost[2], "8083", "from the exit LAN"},
             {"socat", "-u", "UDP-RECV:8084", "OPEN:" + dir_ + "/own-lan-broadcasts,creat,append"}}) {
      auto c = net_->Spawn(ownLAN_, argv, dir_ + "/own-lan.log");
      ASSERT_TRUE(c) << c.error().Text();
      children_.push_back(std::make_unique<ChildProcess>(std::move(*c)));
    }
    auto c = net_->Spawn(ns(x), {"socat", "-u", "UDP-RECV:8084", "OPEN:" + dir_ + "/own-exit-broadcasts,creat,append"},
                         dir_ + "/own-exit.log");
    ASSERT_TRUE(c) << c.error().Text();
    children_.push_back(std::make_unique<ChildProcess>(std::move(*c)));
    // The set-up is sound: the exit reaches its LAN host by TCP and UDP, and
    // each side hears the other's subnet broadcasts.
    for (int i : {0, 1}) {
      ASSERT_TRUE(WaitFor([&] { return fetch(ns(x), kOwnLANHost[i] + ":8080").value_or("") == "from the exit LAN"; }, 30s))
          << kOwnLANHost[i] << ": " << fetch(ns(x), kOwnLANHost[i] + ":8080").value_or("(failed)") << "\n"
          << text(ownLAN_, {"ip", "addr"}) << text(ns(x), {"ip", "route"}) << received("own-lan.log");
      ASSERT_EQ(askUDP(ns(x), kOwnLANHost[i], "8083"), "from the exit LAN") << kOwnLANHost[i];
    }
    for (int i : {0, 1}) {
      ASSERT_TRUE(WaitFor(
          [&] {
            broadcast(ownLAN_, kOwnBroadcast[i], "set-up");
            broadcast(ns(x), kOwnBroadcast[i], "set-up");
            return received("own-exit-broadcasts").find("set-up") != std::string::npos &&
                   received("own-lan-broadcasts").find("set-up") != std::string::npos;
          },
          30s))
          << kOwnBroadcast[i];
    }
  }
  // The exit's third network, on public space, comes while the client uses it.
  void addPublicLAN(int x) { ASSERT_FALSE(exec(ns(x), {"ip", "addr", "add", kOwnLANExit[2] + "/24", "dev", "lan1"})); }

  // One UDP question from namespace n, the answer waited for up to 20 s.
  std::string askUDP(const std::string& n, const std::string& host, const std::string& port) {
    auto r = net_->Exec(n, {"python3", "-c", base::testing::kUDPAskScript, host, port, base::HexEncode("ask\n")}, 30s);
    return r ? std::string(base::TrimSpace(base::testing::UDPAnswer(r->stdout_text))) : std::string();
  }
  std::string udpFrom(const std::string& n, const std::string& target) {
    auto r = net_->Exec(n, {"sh", "-c", "echo ask | socat -t 3 -T 3 - UDP:" + target}, 15s);
    return r ? std::string(base::TrimSpace(r->stdout_text)) : std::string();
  }
  void broadcast(const std::string& n, const std::string& to, const std::string& text) {
    (void)net_->Exec(n, {"sh", "-c", "echo " + text + " | socat -u - UDP-DATAGRAM:" + to + ":8084,broadcast"}, 15s);
  }
  std::string received(const std::string& name) { return base::ReadFile(dir_ + "/" + name).value_or(""); }

  // Nothing of network i of the exit answers the client, by TCP, UDP or ICMP.
  void expectLANRefused(int i) {
    const std::string& a = kOwnLANHost[i];
    EXPECT_EQ(fetch(ns(kClient), a + ":8080").value_or(""), "") << a << " answered TCP";
    EXPECT_EQ(udpFrom(ns(kClient), a + ":8083"), "") << a << " answered UDP";
    EXPECT_FALSE(ping(kClient, a, 1)) << a << " answered ICMP";
    broadcast(ns(kClient), kOwnBroadcast[i], "client");
  }

  // The client uses exit x (started with backend) and reaches the internet
  // through it, but none of the exit's networks nor any range of the table.
  void clientReachesOnlyTheInternet(int x, const std::string& backend) {
    ASSERT_NO_FATAL_FAILURE(startMember(x, backend));
    ASSERT_NO_FATAL_FAILURE(startMember(kClient));
    ASSERT_NO_FATAL_FAILURE(attachOwnLAN(x));
    ASSERT_NO_FATAL_FAILURE(offer(x));
    ASSERT_NO_FATAL_FAILURE(waitDirect(kClient, x));
    ASSERT_NO_FATAL_FAILURE(useExit(x));
    ASSERT_EQ(sourceSeenFrom(ns(kClient)), kWAN[x]);

    for (int i : {0, 1}) expectLANRefused(i);
    // A network the exit gains while in use is refused too, once the exit
    // has read it: its host answered the client before, never after.
    ASSERT_NO_FATAL_FAILURE(addPublicLAN(x));
    ASSERT_TRUE(WaitFor([&] { return fetch(ns(x), kOwnLANHost[2] + ":8080").value_or("") == "from the exit LAN"; }, 30s));
    ASSERT_EQ(askUDP(ns(x), kOwnLANHost[2], "8083"), "from the exit LAN");
    EXPECT_TRUE(WaitFor([&] { return fetch(ns(kClient), kOwnLANHost[2] + ":8080").value_or("") == ""; }, 30s))
        << "the exit's new network stays open to the client";
    expectLANRefused(2);

    // Each range of the class table: the internet namespace would answer, the exit forwards nothing.
    for (const auto& t : kClassTargets) {
      EXPECT_EQ(fetch(ns(kClient), t.addr + ":8085").value_or(""), "") << t.what << " " << t.addr << " answered";
    }
    EXPECT_EQ(fetch(ns(x), "192.0.2.1:8085").value_or(""), "from the internet") << "the internet namespace answers the table's ranges";
    EXPECT_EQ(sourceSeenFrom(ns(kClient)), kWAN[x]) << "the internet stays reachable";
    EXPECT_EQ(received("own-exit-broadcasts").find("client"), std::string::npos) << received("own-exit-broadcasts");
    EXPECT_EQ(received("own-lan-broadcasts").find("client"), std::string::npos) << received("own-lan-broadcasts");
  }

  std::string ownLAN_;
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

TEST_F(ExitOwnNetworksSystem, KernelNATExitKeepsItsClientsOffItsOwnNetworks) {
  clientReachesOnlyTheInternet(kExitA, "");
}

TEST_F(ExitOwnNetworksSystem, ForwarderExitKeepsItsClientsOffItsOwnNetworks) {
  clientReachesOnlyTheInternet(kExitB, "userspace");
}

}  // namespace
}  // namespace rodiravo::tools::testhub
