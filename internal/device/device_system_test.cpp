// The manager in a network namespace against a hub node of the test hub:
// real TUN, addresses, MTU and routes through `ip`, the engine over the
// standard bind, and the hub link's move to TLS on TCP. Needs root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/encoding.hpp"
#include "internal/base/files.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/config/config.hpp"
#include "internal/device/wireguard/conn/tls_test_authority.hpp"
#include "internal/device/wireguard/device/noise_types.hpp"
#include "tools/testhub/control.hpp"
#include "tools/testhub/netns.hpp"
#include "tools/testhub/overlay.hpp"

namespace rodiravo::tools::testhub {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs one hub process and one member process in separate network namespaces and drives both with
// text commands through NodeClient. The order matters: startHub comes first, because memberConfig
// reads the hub's public key and startMember registers the member's key on the running hub.
class ManagerSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body but not TearDown, so TearDown has to cope with clients
    // that were never started.
    if (auto why = MissingPrivileges(); !why.empty()) GTEST_SKIP() << why;
    auto networkUp = StartTestNetwork(1, "dev", net_, dir_);
    ASSERT_FALSE(networkUp) << networkUp.Text();
    program_ = TesthubProgram(RODIRAVO_TESTHUB_PATH);
  }
  void TearDown() override {
    if (member_) {
      if (HasFailure()) std::cerr << "member log:\n" << member_->Log();
      const auto t0 = std::chrono::steady_clock::now();
      // The member is stopped while the hub still runs, and its exit code is part of every test: a
      // manager that does not shut down with code 0 fails here, with the time it took and its log.
      const int rc = member_->Stop();
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      EXPECT_EQ(rc, 0) << "stopped after " << ms.count() << " ms; member log:\n" << member_->Log();
    }
    if (hub_) {
      if (HasFailure()) std::cerr << "hub log:\n" << hub_->Log();
      hub_->Stop();
    }
    // The clients go before the topology, since their processes live in its namespaces.
    member_.reset();
    hub_.reset();
    net_.reset();  // and with it dir_
  }
  // The ASSERT macros only return from this helper, not from the test that calls it. Callers
  // therefore wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on with a null hub_.
  void startHub(std::vector<std::string> flags = {}) {
    std::vector<std::string> argv = {program_, "hub", "--name", "hub", "--address", "100.64.0.1/24", "--port", "51820"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto child = net_->Spawn(net_->HubNamespace(), argv, dir_ + "/hub.log");
    ASSERT_TRUE(child) << child.error().Text();
    auto c = NodeClient::Start(std::move(*child), dir_ + "/hub.log");
    ASSERT_TRUE(c) << c.error().Text();
    hub_ = std::move(*c);
  }
  // The member's configuration: the hub at 198.18.0.1, overlay 100.64.0.2/24.
  config::Config memberConfig() {
    config::Config c;
    c.DeviceID = "member-a";
    c.PrivateKey = base::Base64Encode(key_.b);
    c.Server.Endpoint = Topology::HubUnderlay();
    c.Server.Port = 51820;
    c.Server.PublicKey = base::Base64Encode(hub_->PublicKey().b);
    // One prefix for each route check: the overlay itself, a network behind the hub, and a default
    // prefix that must not turn into an OS default route.
    c.Server.AllowedIPs = std::vector<std::string>{"100.64.0.0/24", "10.77.0.0/16", "0.0.0.0/0"};
    c.Interface.Addresses = std::vector<base::netip::Prefix>{*base::netip::ParsePrefix("100.64.0.2/24")};
    // Larger than a 1400-byte link can carry once the tunnel's headers are added, so the start has
    // something to lower.
    c.Interface.MTU = 1420;
    c.Interface.TUNName = "rdv0";
    c.Interface.ListenPort = 51900;
    c.DisablePortMapping = true;
    return c;
  }
  // Writes the configuration to disk, starts the manager on it and then makes the member known to
  // the hub. The tunnel itself stays down until a test sends "start".
  void startMember(const config::Config& c, std::vector<std::string> prefix = {}) {
    const std::string path = dir_ + "/member.json";
    ASSERT_FALSE(c.SaveToFile(path));
    // The prefix goes in front of the program, so {"env", "NAME=value"} sets a variable for the
    // manager alone.
    std::vector<std::string> argv = std::move(prefix);
    for (const auto& w : std::vector<std::string>{program_, "manager", "--config", path}) argv.push_back(w);
    auto child = net_->Spawn(net_->MemberNamespace(0), argv, dir_ + "/member.log");
    ASSERT_TRUE(child) << child.error().Text();
    // The pid is read before the child is moved into the client.
    pid_ = child->Pid();
    auto m = NodeClient::Start(std::move(*child), dir_ + "/member.log");
    ASSERT_TRUE(m) << m.error().Text();
    member_ = std::move(*m);
    // Without this entry the hub would not know the member's key and would answer no handshake.
    ASSERT_TRUE(hub_->Call("peer " + key_.PublicKey().Hex() + " allowed=100.64.0.2/32"));
  }
  base::Result<base::CommandOutput> inMember(const std::vector<std::string>& argv) {
    return net_->Exec(net_->MemberNamespace(0), argv);
  }
  // A failed command yields its error text in parentheses, so a failed substring check prints the
  // reason.
  std::string memberText(const std::vector<std::string>& argv) {
    auto r = inMember(argv);
    return r ? r->stdout_text : "(" + r.error().Text() + ")";
  }
  // Threads of the manager process (the child of `ip netns exec`, which execs).
  int threads() {
    // The kernel keeps one directory per thread under task, so the number of entries is the number
    // of threads.
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
      (void)e;
      ++n;
    }
    return n;
  }
  // True only if every request was answered: for a count of 3 the output must say "3 received", so
  // one lost packet is a failure.
  bool ping(int count = 1, const char* wait = "5") {
    auto r = inMember({"ping", "-c", std::to_string(count), "-i", "0.2", "-W", wait, Topology::HubOverlay()});
    return r && r->stdout_text.find(std::to_string(count) + " received") != std::string::npos;
  }

  std::string dir_, program_;
  std::unique_ptr<Topology> net_;
  std::unique_ptr<NodeClient> hub_, member_;
  // GoogleTest builds a new fixture for each test, so each test gets its own key. The
  // configuration carries it in base64, while the hub's commands take the public half in hex.
  wg::device::NoisePrivateKey key_ = *wg::device::newPrivateKey();
  int pid_ = 0;
};

TEST_F(ManagerSystem, StartFitsTheTunnelAndStopRemovesIt) {
  ASSERT_NO_FATAL_FAILURE(startHub());
  // Set before the start, which reads the link's MTU. An IPv4 packet spends 20 bytes on IP, 8 on
  // UDP and 32 on WireGuard, so 1400 - 60 = 1340 is left for the tunnel.
  ASSERT_TRUE(inMember({"ip", "link", "set", "dev", "eth0", "mtu", "1400"}));
  ASSERT_NO_FATAL_FAILURE(startMember(memberConfig()));
  // The baseline is taken with the process up but the tunnel not yet started; the count after the
  // stop is held against it.
  const int idle = threads();
  auto started = member_->Call("start", 30s);
  ASSERT_TRUE(started) << started.error().Text();

  EXPECT_THAT(memberText({"ip", "-o", "addr", "show", "dev", "rdv0"}), HasSubstr("inet 100.64.0.2/24"));
  EXPECT_THAT(memberText({"ip", "link", "show", "dev", "rdv0"}), HasSubstr("mtu 1340"));
  const std::string routes = memberText({"ip", "route", "show", "dev", "rdv0"});
  EXPECT_THAT(routes, HasSubstr("10.77.0.0/16"));
  EXPECT_THAT(routes, HasSubstr("100.64.0.0/24"));
  EXPECT_THAT(routes, Not(HasSubstr("default")));
  // These pings also produce the handshake time and the received bytes that the peer row is
  // checked for below.
  EXPECT_TRUE(ping(3));
  EXPECT_THAT(member_->Log(), HasSubstr("Tunnel MTU 1420 -> 1340 to fit the 1400-byte link to the hub"));
  EXPECT_THAT(member_->Log(), HasSubstr("Initialized secondary userspace virtstack for P2P acceleration"));

  auto peers = member_->Call("peers");
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->lines.size(), 1u);
  auto row = nlohmann::json::parse(peers->lines[0]);
  EXPECT_EQ(row["public_key"], hub_->PublicKey().Hex());
  EXPECT_EQ(row["is_p2p"], false);
  EXPECT_EQ(row["endpoint"], "198.18.0.1:51820");
  EXPECT_GT(row["last_handshake"].get<int64_t>(), 0);
  EXPECT_GT(row["rx_bytes"].get<uint64_t>(), 0u);
  // A second start is quiet.
  EXPECT_TRUE(member_->Call("start"));

  ASSERT_TRUE(member_->Call("stop", 30s));
  // Showing an interface that does not exist makes ip fail, so a failed result is the proof that
  // the TUN is gone.
  EXPECT_FALSE(inMember({"ip", "link", "show", "dev", "rdv0"}));
  EXPECT_THAT(memberText({"ip", "route"}), Not(HasSubstr("10.77.0.0/16")));
  EXPECT_THAT(memberText({"ss", "-uan"}), Not(HasSubstr(":51900")));
  EXPECT_THAT(member_->Call("status")->value, HasSubstr("running=0"));
  EXPECT_LE(threads(), idle);
  const std::string before = member_->Log();
  ASSERT_TRUE(member_->Call("stop"));
  EXPECT_EQ(member_->Log(), before);  // stopping when stopped writes nothing

  // Start again: a new TUN, a new engine and a new stack (the old one was closed).
  ASSERT_TRUE(member_->Call("start", 30s));
  EXPECT_TRUE(ping(1));
  // The log covers the process from its beginning, so this holds for both starts.
  EXPECT_THAT(member_->Log(), Not(HasSubstr("hybrid virtstack creation failed")));
  ASSERT_TRUE(member_->Call("stop", 30s));
  // No key in any line the manager wrote.
  EXPECT_THAT(member_->Log(), Not(HasSubstr(memberConfig().PrivateKey)));
  // The same key in hex, the spelling the engine's configuration text uses.
  EXPECT_THAT(member_->Log(), Not(HasSubstr(key_.Hex())));
}

TEST_F(ManagerSystem, FailedStartsLeaveNoTUNPortOrThread) {
  ASSERT_NO_FATAL_FAILURE(startHub());
  struct Case {
    const char* name;
    std::function<void(config::Config&)> change;
    const char* error;
  };
  // The cases fail one step later each time. Linux allows 15 characters in an interface name and
  // this one has 25; "bogus" is no prefix; the last case leaves the configuration alone and relies
  // on the occupied port.
  const std::vector<Case> cases = {
      {"TUN creation", [](config::Config& c) { c.Interface.TUNName = "this-name-is-far-too-long"; }, "create tun: "},
      {"engine text", [](config::Config& c) { c.Server.AllowedIPs.push_back("bogus"); }, "failed to set allowed ip"},
      {"engine up", [](config::Config&) {}, "device up: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = memberConfig();
    ChildProcess holder;
    if (std::string(c.name) == "engine up") {
      // Without socat only this case is left out; the two before it have already run.
      if (!base::LookPath("socat")) continue;
      // The IPv6 side of the listen port is taken; the IPv4 probe still finds it free.
      auto h = net_->Spawn(net_->MemberNamespace(0), {"socat", "-u", "UDP6-RECV:51900,ipv6only=1", "/dev/null"});
      ASSERT_TRUE(h) << h.error().Text();
      holder = std::move(*h);
      bool held = false;
      // Waits up to 5 s (100 times 50 ms) for socat's socket to show up. A start that came earlier
      // could take the port itself and succeed.
      for (int i = 0; i < 100 && !held; ++i) {
        held = memberText({"ss", "-uan"}).find(":51900") != std::string::npos;
        if (!held) std::this_thread::sleep_for(50ms);
      }
      ASSERT_TRUE(held);
    }
    c.change(cfg);
    ASSERT_NO_FATAL_FAILURE(startMember(cfg));
    const int idle = threads();
    auto r = member_->Call("start", 30s);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), HasSubstr(c.error));
    EXPECT_THAT(memberText({"ip", "-o", "link"}), Not(HasSubstr("rdv0")));
    // Only the beginning of the name is searched for, so an interface created under a shortened
    // name would be found too.
    EXPECT_THAT(memberText({"ip", "-o", "link"}), Not(HasSubstr("this-name")));
    if (!holder.Running()) {
      EXPECT_THAT(memberText({"ss", "-uan"}), Not(HasSubstr(":51900")));
    } else {
      // Only the holder's socket is left on the port.
      auto lines = base::Split(memberText({"ss", "-uan"}), "\n");
      // A socket left behind by the member would add a second line for the port.
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [](const std::string& l) { return l.find(":51900") != std::string::npos; }),
                1);
    }
    EXPECT_EQ(threads(), idle);
    EXPECT_THAT(member_->Call("status")->value, HasSubstr("running=0"));
    // Each case runs its own manager process, so this one ends here; the reset leaves TearDown
    // nothing to stop.
    EXPECT_EQ(member_->Stop(), 0);
    member_.reset();
    holder.Stop(std::chrono::milliseconds(0));
  }
}

TEST_F(ManagerSystem, HubLinkMovesToTLSWhenUDPIsDropped) {
  if (!base::LookPath("nft")) GTEST_SKIP() << "no nft (scripts/setup-deps installs it)";
  wg::conn::testing::TestAuthority ca(dir_, "testhub-ca");
  // The certificate carries the underlay address as well as a name, because the member's
  // configuration reaches the hub by that address.
  const auto cert = ca.Issue("hub", {"hub.test"}, {Topology::HubUnderlay()});
  ASSERT_NO_FATAL_FAILURE(startHub({"--tls-cert", cert.cert, "--tls-key", cert.key}));
  // UDP between member and hub is dropped both ways.
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"nft", "add", "table", "inet", "rdvdev"},
           {"nft", "add", "chain", "inet", "rdvdev", "out", "{ type filter hook output priority 0 ; }"},
           {"nft", "add", "chain", "inet", "rdvdev", "in", "{ type filter hook input priority 0 ; }"},
           {"nft", "add", "rule", "inet", "rdvdev", "out", "udp", "dport", "51820", "drop"},
           {"nft", "add", "rule", "inet", "rdvdev", "in", "udp", "sport", "51820", "drop"},
       }) {
    // The rules sit in the member's namespace and match only UDP port 51820, so TCP to the same
    // port still passes. They are in place before the member starts, so not even the first
    // handshake gets through.
    auto r = inMember(cmd);
    ASSERT_TRUE(r) << r.error().Text();
  }
  // The hub's certificate is trusted through SSL_CERT_FILE, as the system store would.
  ASSERT_NO_FATAL_FAILURE(startMember(memberConfig(), {"env", "SSL_CERT_FILE=" + ca.CAFile()}));
  ASSERT_TRUE(member_->Call("start", 30s));
  // The link moves once UDP has gone unanswered for more than 16 s.
  auto first = net_->Exec(net_->MemberNamespace(0), {"ping", "-c", "1", "-W", "60", Topology::HubOverlay()}, 90s);
  // A single request may wait 60 s for its reply, which leaves room for the move to TCP. The 90 s
  // limit on the command lies above that, so ping ends by itself.
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(ping(3));
  EXPECT_THAT(member_->Call("status")->value, HasSubstr("tcp=1"));
  EXPECT_THAT(member_->Log(), HasSubstr("[WG] Hub link now runs over TCP"));
}

TEST_F(ManagerSystem, TUNControlFromTheHubReachesTheDispatch) {
  ASSERT_NO_FATAL_FAILURE(startHub());
  ASSERT_NO_FATAL_FAILURE(startMember(memberConfig()));
  ASSERT_TRUE(member_->Call("start", 30s));
  // The ping sets up the session first, so the hub has a working path for its message.
  ASSERT_TRUE(ping(1));
  const std::string memberKey = key_.PublicKey().Hex();
  // The payload is hex: 0d is action 13, which the dispatch does not know, so it is logged and
  // changes nothing.
  ASSERT_TRUE(hub_->Call("send-tun-control " + memberKey + " 0d"));
  auto ev = member_->WaitEvent("event tun-control ", 10s);
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_EQ(*ev, "event tun-control " + hub_->PublicKey().Hex() + " 0d");
  // Member to hub: TUN control and NUSP through the manager's senders.
  ASSERT_TRUE(member_->Call("send-tun-control " + hub_->PublicKey().Hex() + " 0401"));
  auto got = hub_->WaitEvent("event tun-control ", 10s);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "event tun-control " + memberKey + " 0401");
  // The event can be seen before the log line is, so the log is polled for up to 5 s.
  for (int i = 0; i < 50 && member_->Log().find("unknown(13)") == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_THAT(member_->Log(), HasSubstr("[TUN] Ignoring unsupported TUN control action 13 (unknown(13)) from peer("));
}

}  // namespace
}  // namespace rodiravo::tools::testhub
