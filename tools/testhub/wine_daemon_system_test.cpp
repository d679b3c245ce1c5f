// The Windows daemon under wine in the test overlay: rodiravo.exe of the
// Windows tree runs "connect" in a member namespace of its own, its TUN the
// wintun.dll test double, whose bridge owns a real TUN in that namespace;
// so that namespace's traffic crosses the Windows daemon's tunnel to the
// Linux hub and a Linux member. Needs root, wine and a Windows tree
// (scripts/test-windows names it); skips without them, and fails instead
// under CI. Each test ends the daemon with Ctrl-C and leaves no wine
// process behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "internal/base/encoding.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/tshark_testing.hpp"
#include "internal/device/wireguard/conn/tls_test_authority.hpp"
#include "tools/testhub/overlay.hpp"
#include "tools/testhub/wine_node.hpp"
#include "tools/wintun/bridge.hpp"
#include "tools/wintun/framing.hpp"

namespace rodiravo::tools::testhub {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The Windows daemon's place in the overlay: the member after the Linux
// ones (member a), and the Linux daemon's (the wire test) after it.
constexpr int kLinuxMembers = 1;
constexpr int kWineMember = kLinuxMembers;
constexpr int kLinuxDaemonMember = kLinuxMembers + 1;

// Polls done until it holds or limit passes (a daemon under wine on a
// loaded machine takes its time).
bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
  return WaitFor(done, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
}

class WineDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = MissingPrivileges();
    if (skip_.empty()) skip_ = MissingWine(WindowsTree(RODIRAVO_WINDOWS_TREE));
    if (!skip_.empty()) return;
    auto p = WinePrefix::Boot();
    if (!p) {
      bootError_ = p.error().Text();
      return;
    }
    prefix_ = std::move(*p);
    std::cout << "wine prefix booted in " << prefix_->BootTime().count() << " ms\n";
  }
  static void TearDownTestSuite() { prefix_.reset(); }

  void SetUp() override {
    if (!skip_.empty()) {
      if (base::Getenv("CI") == "true") FAIL() << skip_;
      GTEST_SKIP() << skip_;
    }
    ASSERT_TRUE(prefix_) << bootError_;
  }

  void start(OverlayOptions o) {
    o.program = TesthubProgram(RODIRAVO_TESTHUB_PATH);
    o.members = kLinuxMembers;
    if (o.daemons == 0) o.daemons = 1;
    auto ov = Overlay::Start(o);
    ASSERT_TRUE(ov) << ov.error().Text();
    ov_ = std::move(*ov);
  }

  // A daemon's configuration as member i of the overlay towards its hub.
  std::string daemonConfig(int i, const wg::device::NoisePrivateKey& key) {
    config::Config c = MemberConfig(i, key, ov_->Hub().PublicKey(), OverlayRange{});
    c.Server.PersistentKeepalive = 5;
    auto text = config::MarshalJSON(c);
    return text ? *text : "";
  }

  // The Windows daemon as member kWineMember: the hub takes its key, the
  // bridge's TUN in its namespace carries the overlay's address.
  void startWine(std::vector<std::string> env = {}) {
    const std::string ns = ov_->Net().MemberNamespace(kWineMember);
    auto port = bridge_.Start(ns, ns, "wtb0", {Topology::MemberOverlay(kWineMember) + "/24"}, {});
    ASSERT_TRUE(port) << port.error().Text();
    ASSERT_TRUE(ov_->Hub().Call("peer " + wineKey_.PublicKey().Hex() + " allowed=" +
                                Topology::MemberOverlay(kWineMember) + "/32"));
    auto dir = ov_->Net().TempDir("wine-node");
    ASSERT_TRUE(dir) << dir.error().Text();
    WineNodeOptions o;
    o.tree = WindowsTree(RODIRAVO_WINDOWS_TREE);
    o.ns = ns;
    o.dir = *dir;
    o.configJSON = daemonConfig(kWineMember, wineKey_);
    o.env = std::move(env);
    o.args = {"--no-auto-update"};
    o.env.push_back(std::string(wintun::kEndpointVariable) + "=" + bridge_.Endpoint());
    auto n = WineNode::Start(*prefix_, o);
    ASSERT_TRUE(n) << n.error().Text();
    wine_ = std::move(*n);
  }

  void TearDown() override {
    if (wine_) {
      const int rc = wine_->Stop();
      EXPECT_EQ(rc, 0) << wine_->EndText();
      EXPECT_THAT(wine_->Log(), HasSubstr("Agent stopped successfully"));
      // Nothing of wine is left in the node's namespace.
      EXPECT_THAT(wine_->Leftovers(), IsEmpty());
      if (HasFailure()) std::cerr << "--- rodiravo.exe\n" << wine_->Log();
    }
    bridge_.Stop();
    if (ov_) {
      EXPECT_EQ(ov_->Stop(), 0);
      if (HasFailure()) std::cerr << ov_->Logs();
    }
  }

  // ping from member m's namespace; the first answers may wait for a handshake.
  base::Result<base::CommandOutput> ping(int m, const std::string& dst, int count = 3) {
    return ov_->Net().Exec(ov_->Net().MemberNamespace(m),
                           {"ping", "-c", std::to_string(count), "-i", "0.3", "-W", "3", dst}, 60s);
  }
  bool pingsWithin(int m, const std::string& dst, std::chrono::seconds limit) {
    return within(limit, [&] { return ping(m, dst, 1).has_value(); });
  }

  // iperf3 from member `from` to a one-off server in member `to`: its JSON
  // result. extra: "-t 10", "-n 4M", "-R".
  base::Result<nlohmann::json> iperf(int from, int to, const std::vector<std::string>& extra) {
    const std::string at = Topology::MemberOverlay(to);
    auto server = ov_->Net().Spawn(ov_->Net().MemberNamespace(to), {"iperf3", "-s", "-1", "-B", at, "-p", "5201"});
    if (!server) return base::Unexpected(server.error());
    base::Result<base::CommandOutput> client = base::Unexpected(base::Error::New("not run"));
    for (int tries = 0; tries < 50; ++tries) {  // until the server listens
      std::vector<std::string> argv = {"iperf3", "-c", at, "-p", "5201", "-J"};
      argv.insert(argv.end(), extra.begin(), extra.end());
      client = ov_->Net().Exec(ov_->Net().MemberNamespace(from), argv, 90s);
      // iperf3 -J may report the refusal in its JSON and exit 0.
      if ((client ? client->stdout_text : client.error().Text()).find("Connection refused") == std::string::npos) break;
      std::this_thread::sleep_for(200ms);
    }
    server->Stop(5000ms);
    if (!client) return base::Unexpected(client.error());
    auto j = nlohmann::json::parse(client->stdout_text, nullptr, false);
    if (j.is_discarded()) return base::Unexpected(base::Error::New("iperf3: " + client->stdout_text));
    if (j.contains("error")) return base::Unexpected(base::Error::New("iperf3: " + j["error"].dump()));
    return j;
  }

  // One peer's lines of the hub's state ("key=value" from its public_key on).
  std::map<std::string, std::string> hubPeer(const wg::device::NoisePublicKey& key) {
    std::map<std::string, std::string> out;
    auto st = ov_->Hub().Call("state");
    if (!st) return out;
    bool in = false;
    for (const auto& l : st->lines) {
      const auto eq = l.find('=');
      if (eq == std::string::npos) continue;
      const std::string k = l.substr(0, eq), v = l.substr(eq + 1);
      if (k == "public_key") in = v == key.Hex();
      if (in) out[k] = v;
    }
    return out;
  }
  bool hubHandshakeWith(const wg::device::NoisePublicKey& key) {
    auto p = hubPeer(key);
    return p.count("last_handshake_time_sec") && p["last_handshake_time_sec"] != "0";
  }

  static inline std::string skip_, bootError_;
  static inline std::unique_ptr<WinePrefix> prefix_;
  std::unique_ptr<Overlay> ov_;
  wintun::WintunBridge bridge_;
  std::unique_ptr<WineNode> wine_;
  wg::device::NoisePrivateKey wineKey_ = *wg::device::newPrivateKey();
};

TEST_F(WineDaemon, JoinsTheHubOverUDPAndCarriesPingAndTCPBothWays) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  ASSERT_NO_FATAL_FAILURE(startWine());
  const int a = 0, w = kWineMember;
  // Up once the hub has its handshake and the bridge's namespace reaches
  // member a through the daemon's tunnel and the hub.
  ASSERT_TRUE(within(90s, [&] { return hubHandshakeWith(wineKey_.PublicKey()); })) << wine_->Log();
  ASSERT_TRUE(pingsWithin(w, Topology::MemberOverlay(a), 60s)) << wine_->Log();
  EXPECT_TRUE(within(30s, [&] { return wine_->Log().find("Norvale agent started successfully") != std::string::npos; }))
      << wine_->Log();
  EXPECT_THAT(wine_->Log(), ::testing::Not(HasSubstr("over TCP")));
  auto peer = hubPeer(wineKey_.PublicKey());
  EXPECT_THAT(peer["endpoint"], HasSubstr(Topology::MemberUnderlay(w) + ":")) << "over UDP on the namespace's address";

  for (auto [from, to] : {std::pair{w, a}, std::pair{a, w}}) {
    auto r = ping(from, Topology::MemberOverlay(to));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_THAT(r->stdout_text, HasSubstr("3 received"));
    EXPECT_THAT(r->stdout_text, HasSubstr("ttl=63"));  // one hop: the hub forwarded it
  }
  // A TCP transfer each way, the Windows daemon's end sending, then receiving.
  for (const char* reverse : {"", "-R"}) {
    std::vector<std::string> extra = {"-t", "3"};
    if (*reverse) extra.push_back(reverse);
    auto j = iperf(w, a, extra);
    ASSERT_TRUE(j) << reverse << " " << j.error().Text();
    EXPECT_GT((*j)["end"]["sum_received"]["bytes"].get<double>(), 1e6) << reverse;
    std::cout << "TCP " << (*reverse ? "to" : "from") << " the Windows daemon: "
              << (*j)["end"]["sum_received"]["bits_per_second"].get<double>() / 1e6 << " Mbit/s\n";
  }
  const auto st = bridge_.Stats();
  EXPECT_EQ(st.badStreams, 0u);
  EXPECT_EQ(st.tunWriteErrors, 0u);
  EXPECT_GT(st.toTunPackets, 1000u);
  EXPECT_GT(st.fromTunPackets, 1000u);
}

}  // namespace
}  // namespace rodiravo::tools::testhub
