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
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "internal/base/encoding.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/device/wireguard/conn/tls_test_authority.hpp"
#include "internal/nusp/agent_frame.hpp"
#include "internal/nusp/event.hpp"
#include "tools/testhub/overlay.hpp"
#include "tools/testhub/wine_node.hpp"
#include "tools/testhub/wine_suite_testing.hpp"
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

// Drops namespace ns's UDP to the hub's port (its way out), or lets it pass again.
base::Error blockHubUDP(const Topology& net, const std::string& ns, bool block) {
  std::vector<std::vector<std::string>> cmds = {{"nft", "delete", "table", "inet", "rdvwine"}};
  if (block) {
    cmds = {{"nft", "add", "table", "inet", "rdvwine"},
            {"nft", "add", "chain", "inet", "rdvwine", "out", "{ type filter hook output priority 0 ; }"},
            {"nft", "add", "rule", "inet", "rdvwine", "out", "udp", "dport", "51820", "drop"}};
  }
  for (const auto& cmd : cmds) {
    if (auto r = net.Exec(ns, cmd); !r) return r.error();
  }
  return {};
}

class WineDaemon : public WineSuite {
 protected:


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
    if (wine_) StopWine(*wine_);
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

  // Pings and a short TCP transfer each way between the Windows daemon's
  // namespace and member a.
  void trafficBothWays(const std::string& what) {
    const int a = 0, w = kWineMember;
    for (auto [from, to] : {std::pair{w, a}, std::pair{a, w}}) {
      auto r = ping(from, Topology::MemberOverlay(to));
      ASSERT_TRUE(r) << what << ": " << r.error().Text();
      EXPECT_THAT(r->stdout_text, HasSubstr("3 received")) << what;
      EXPECT_THAT(r->stdout_text, HasSubstr("ttl=63")) << what;  // one hop: the hub forwarded it
    }
    // The Windows daemon's end sending, then receiving.
    for (const char* reverse : {"", "-R"}) {
      std::vector<std::string> extra = {"-t", "3"};
      if (*reverse) extra.push_back(reverse);
      auto j = iperf(w, a, extra);
      ASSERT_TRUE(j) << what << " " << reverse << " " << j.error().Text();
      EXPECT_GT((*j)["end"]["sum_received"]["bytes"].get<double>(), 1e6) << what << " " << reverse;
      std::cout << what << ": TCP " << (*reverse ? "to" : "from") << " the Windows daemon "
                << (*j)["end"]["sum_received"]["bits_per_second"].get<double>() / 1e6 << " Mbit/s\n";
    }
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
  // The prefix's server runs in the node's namespace: it made the sockets there.
  EXPECT_THAT(base::Join(wine_->NamespaceProcesses(), "\n"), HasSubstr("wineserver"));
  auto peer = hubPeer(wineKey_.PublicKey());
  EXPECT_THAT(peer["endpoint"], HasSubstr(Topology::MemberUnderlay(w) + ":")) << "over UDP on the namespace's address";

  ASSERT_NO_FATAL_FAILURE(trafficBothWays("UDP"));
  const auto st = bridge_.Stats();
  EXPECT_EQ(st.badStreams, 0u);
  EXPECT_EQ(st.tunWriteErrors, 0u);
  EXPECT_GT(st.toTunPackets, 1000u);
  EXPECT_GT(st.fromTunPackets, 1000u);
}

// With UDP to the hub dropped from the start, the daemon moves its hub link
// to TLS on TCP (once UDP has gone unanswered for more than 16 s), the
// traffic crosses it both ways, and once UDP passes again the link comes
// back to it: the daemon probes UDP at the first handshake more than 300 s
// after the move (its rekeys come every 120 s), so this test takes minutes.
TEST_F(WineDaemon, HubLinkOverTLSWhileUDPIsBlockedThenBackOnUDP) {
  if (!base::LookPath("nft")) GTEST_SKIP() << "no nft (scripts/setup-deps installs it)";
  base::testing::NetnsFixture files;
  auto dir = files.TempDir("tls");
  ASSERT_TRUE(dir) << dir.error().Text();
  // The daemon names its hub by the address it is configured with.
  wg::conn::testing::TestAuthority ca(*dir, "testhub-ca");
  const auto cert = ca.Issue("hub", {}, {Topology::HubUnderlay()});
  OverlayOptions o;
  o.hubFlags = {"--tls-cert", cert.cert, "--tls-key", cert.key};
  o.onTopology = [](Topology& net) { return blockHubUDP(net, net.MemberNamespace(kWineMember), true); };
  ASSERT_NO_FATAL_FAILURE(start(o));
  // The Windows daemon trusts the test's authority through OpenSSL's variable.
  ASSERT_NO_FATAL_FAILURE(startWine({"SSL_CERT_FILE=" + WindowsPath(ca.CAFile())}));
  const auto onTCP = [&] { return wine_->Log().find("[WG] Hub link now runs over TCP 198.18.0.1:8291") != std::string::npos; };
  ASSERT_TRUE(within(90s, onTCP)) << wine_->Log();
  const auto moved = std::chrono::steady_clock::now();
  EXPECT_THAT(wine_->Log(), HasSubstr("[WG] No handshake answer from the hub over UDP for "));
  ASSERT_TRUE(pingsWithin(kWineMember, Topology::MemberOverlay(0), 60s)) << wine_->Log();
  auto ss = ov_->Net().Exec(ov_->Net().MemberNamespace(kWineMember),
                            {"ss", "-tnH", "state", "established", "dst", Topology::HubUnderlay() + ":8291"});
  ASSERT_TRUE(ss) << ss.error().Text();
  EXPECT_FALSE(base::TrimSpace(ss->stdout_text).empty()) << "a TLS connection to the hub is up";
  ASSERT_NO_FATAL_FAILURE(trafficBothWays("TLS"));

  ASSERT_FALSE(blockHubUDP(ov_->Net(), ov_->Net().MemberNamespace(kWineMember), false));
  const auto back = [&] {
    return wine_->Log().find("[WG] UDP to the hub answers again; leaving the TCP fallback") != std::string::npos;
  };
  // The probe pace (300 s) and a rekey (120 s), twice: on a loaded machine
  // the first probe's answer can come after the handshake's own retry went
  // over TCP, and then the next probe is the one that returns.
  ASSERT_TRUE(within(900s, [&] {
    (void)ping(kWineMember, Topology::MemberOverlay(0), 1);
    return back();
  })) << wine_->Log();
  std::cout << "back on UDP " << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - moved).count()
            << " s after the move to TCP\n";
  ASSERT_TRUE(pingsWithin(kWineMember, Topology::MemberOverlay(0), 30s)) << wine_->Log();
  EXPECT_THAT(hubPeer(wineKey_.PublicKey())["endpoint"], HasSubstr(Topology::MemberUnderlay(kWineMember) + ":"));
  EXPECT_TRUE(within(30s, [&] {
    auto now = ov_->Net().Exec(ov_->Net().MemberNamespace(kWineMember),
                               {"ss", "-tnH", "state", "established", "dst", Topology::HubUnderlay() + ":8291"});
    return now && base::TrimSpace(now->stdout_text).empty();
  })) << "the TLS connection is closed";
}

// The Linux daemon (this tree's rodiravo connect) as member i: its own TUN
// and UDP in that namespace; SIGTERM ends it.
class linuxDaemon {
 public:
  base::Error start(Topology& net, int i, const std::string& configJSON) {
    auto dir = net.TempDir("linux-daemon");
    if (!dir) return dir.error();
    log_ = *dir + "/rodiravo.log";
    for (const char* d : {"/state", "/tmp"}) std::filesystem::create_directories(*dir + d);
    if (auto e = base::WriteFile(*dir + "/config.json", std::string_view(configJSON), 0600)) return e;
    auto c = ChildProcess::Start({"sh", "-c", "exec \"$@\" 1>&2", "sh", "ip", "netns", "exec", net.MemberNamespace(i),
                                  "env", "-u", "NOTIFY_SOCKET", "-u", "NRV_IPC_PORT", "TMPDIR=" + *dir + "/tmp",
                                  "NORVALE_STATE_DIR=" + *dir + "/state", RODIRAVO_LINUX_DAEMON, "connect", "--config",
                                  *dir + "/config.json", "--tray=false", "--no-auto-update"},
                                 log_);
    if (!c) return c.error();
    child_ = std::move(*c);
    return {};
  }
  int stop() {
    if (!child_.Running()) return 0;
    (void)::kill(child_.Pid(), SIGTERM);
    return child_.Stop(30s);
  }
  std::string log() const { return base::ReadFile(log_).value_or(""); }

 private:
  ChildProcess child_;
  std::string log_;
};

// What one sender put on the wire: its WireGuard messages by type, each
// type's message sizes (the UDP payload) with their counts.
struct wireSender {
  std::map<std::string, std::map<int, size_t>> sizes;
  size_t count(const std::string& type) const {
    size_t n = 0;
    if (auto it = sizes.find(type); it != sizes.end()) {
      for (const auto& [size, c] : it->second) n += c;
    }
    return n;
  }
  std::set<std::string> types() const {
    std::set<std::string> out;
    for (const auto& [t, _] : sizes) out.insert(t);
    return out;
  }
};

// The hub engine's short name of a peer in its log lines.
std::string peerName(const wg::device::NoisePublicKey& key) {
  const std::string b = key.Base64();
  return "peer(" + b.substr(0, 4) + "\u2026" + b.substr(39, 4) + ")";
}

// The Windows daemon and the Linux daemon join one hub side by side; the
// hub's bridge is captured from before either starts, through a 10 s bulk
// transfer through the Windows daemon and a short one through the Linux
// one. tshark decodes every datagram as a WireGuard message, none
// malformed, and both daemons send the same messages: the same types, the
// fixed handshake size, transport sizes padded alike, the same size for the
// same ping and for a full packet, and this system's own in-session
// messages (NUSP, peer-to-peer control) alike; the hub's engine logs a handshake from
// each and takes each agent's announcement (its OnBoardRequest), alike.
TEST_F(WineDaemon, WireMatchesTheLinuxDaemon) {
  for (const char* tool : {"tshark", "iperf3", "ethtool"}) {
    if (!base::LookPath(tool)) GTEST_SKIP() << "no " << tool << " (scripts/setup-deps installs it)";
  }
  base::testing::NetnsFixture files;
  auto dir = files.TempDir("wire");
  ASSERT_TRUE(dir) << dir.error().Text();
  const std::string pcap = *dir + "/hub.pcapng", capLog = *dir + "/tshark.log";
  ChildProcess capture;
  OverlayOptions o;
  o.daemons = 2;
  o.logLevel = 2;  // the hub's engine logs each handshake it takes
  o.onTopology = [&](Topology& net) -> base::Error {
    std::vector<int> senders;
    for (int i = 0; i < kLinuxMembers + 2; ++i) senders.push_back(i);
    auto c = net.CaptureHubUDP(senders, pcap, capLog);
    if (!c) return c.error();
    capture = std::move(*c);
    return {};
  };
  ASSERT_NO_FATAL_FAILURE(start(o));
  const auto linuxKey = *wg::device::newPrivateKey();
  ASSERT_TRUE(ov_->Hub().Call("peer " + linuxKey.PublicKey().Hex() + " allowed=" +
                              Topology::MemberOverlay(kLinuxDaemonMember) + "/32"));
  linuxDaemon linux;
  ASSERT_FALSE(linux.start(ov_->Net(), kLinuxDaemonMember, daemonConfig(kLinuxDaemonMember, linuxKey)));
  ASSERT_NO_FATAL_FAILURE(startWine());
  const int a = 0, w = kWineMember, l = kLinuxDaemonMember;
  for (int m : {w, l}) ASSERT_TRUE(pingsWithin(m, Topology::MemberOverlay(a), 90s)) << m << wine_->Log() << linux.log();
  // The same ping from each: 56 bytes of data.
  for (int m : {w, l}) ASSERT_TRUE(ping(m, Topology::MemberOverlay(a), 2)) << m;
  auto bulk = iperf(w, a, {"-t", "10", "-b", "200M"});
  ASSERT_TRUE(bulk) << bulk.error().Text();
  const double wineBytes = (*bulk)["end"]["sum_received"]["bytes"].get<double>();
  auto short_ = iperf(l, a, {"-t", "2", "-b", "200M"});
  ASSERT_TRUE(short_) << short_.error().Text();
  // Each agent's announcement to its controller, the hub. What comes before
  // it is timing: the value changes of the runtime's own settings at its
  // start reach the hub only when the tunnel is up by then.
  std::map<int, std::string> nusp, before;
  for (auto [m, key] : {std::pair{w, wineKey_.PublicKey()}, std::pair{l, linuxKey.PublicKey()}}) {
    const std::string prefix = "event nusp " + key.Hex() + " ";
    std::string& seen = before[m];
    while (nusp[m].empty()) {
      auto ev = ov_->Hub().WaitEvent(prefix, 60s);
      ASSERT_TRUE(ev) << m << ": " << ev.error().Text() << "; before it:" << seen;
      const std::string hex = ev->substr(prefix.size());
      auto frame = base::HexDecode(hex);
      ASSERT_TRUE(frame) << hex;
      const auto d = nusp::DecodeUSPAgentRequest(*frame);
      seen += " " + hex.substr(0, 16);
      const auto type = d.Request.Metadata.find(nusp::kEventType);
      if (!d.Err && d.Request.Method == nusp::USPAgentMethod::Notify && type != d.Request.Metadata.end() &&
          type->second == std::to_string(static_cast<unsigned>(nusp::USPEventType::OnBoardRequest))) {
        nusp[m] = hex;
      }
    }
  }
  std::this_thread::sleep_for(500ms);
  capture.Signal(SIGINT);
  capture.Stop(30s);
  EXPECT_EQ(linux.stop(), 0) << linux.log();

  base::CommandOptions co;
  co.timeout = 120s;
  co.output_cap = 256 << 20;
  const std::string as = "udp.port==51820,wg";
  auto all = base::RunCommand(base::Background(), "tshark",
                              {"-n", "-r", pcap, "-d", as, "-Y", "udp", "-T", "fields", "-e", "ip.src", "-e",
                               "udp.length", "-e", "wg.type", "-e", "udp.payload"},
                              co);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_FALSE(all->truncated);
  // tshark knows the protocol's types 1 to 4; this system's own in-session
  // messages (8 NUSP, 9 peer-to-peer control) are laid out as transport
  // data, their type word's other bytes zero.
  std::map<std::string, wireSender> by;
  size_t undecoded = 0;
  std::string undecodedLines;
  for (const auto& line : base::Split(all->stdout_text, "\n")) {
    if (line.empty()) continue;
    const auto f = base::Split(line, "\t");
    const std::string type = f.size() == 4 && f[3].size() >= 8 ? f[3].substr(0, 2) : "";
    const bool known = (type >= "01" && type <= "04" && f[2] == type.substr(1)) ||
                       ((type == "08" || type == "09") && f[2].empty());
    if (!known || f[3].compare(2, 6, "000000") != 0) {
      if (++undecoded <= 5) undecodedLines += line.substr(0, 120) + "\n";
      continue;
    }
    ++by[f[0]].sizes[type.substr(1)][std::stoi(f[1]) - 8];
  }
  EXPECT_EQ(undecoded, 0u) << "every datagram is a message of the protocol or of this system:\n" << undecodedLines;
  auto bad = base::RunCommand(base::Background(), "tshark", {"-n", "-r", pcap, "-d", as, "-Y", "_ws.malformed"}, co);
  ASSERT_TRUE(bad) << bad.error().Text();
  EXPECT_EQ(base::TrimSpace(bad->stdout_text), "");

  const wireSender& win = by[Topology::MemberUnderlay(w)];
  const wireSender& lin = by[Topology::MemberUnderlay(l)];
  EXPECT_GT(win.count("4"), 1000u) << "a bulk run through the Windows daemon, " << wineBytes << " bytes";
  EXPECT_EQ(win.types(), lin.types());
  EXPECT_TRUE(win.types().count("1") && win.types().count("4") && win.types().count("8"));
  for (const wireSender* s : {&win, &lin}) {
    const char* who = s == &win ? "Windows" : "Linux";
    ASSERT_TRUE(s->sizes.count("1") && s->sizes.count("4")) << who;
    EXPECT_EQ(s->sizes.at("1").size(), 1u) << who;
    EXPECT_EQ(s->sizes.at("1").begin()->first, 148) << who;
    for (const auto& [type, sizes] : s->sizes) {
      if (type == "1" || type == "2" || type == "3") continue;
      for (const auto& [size, n] : sizes) {
        // Padded to 16 bytes, or to the tunnel's MTU.
        EXPECT_TRUE(size >= 32 && ((size - 32) % 16 == 0 || size == 32 + 1420))
            << who << " sent a type " << type << " message of " << size << " bytes";
      }
    }
    // The ping (84 bytes padded to 96) and a full packet of the 1420-byte tunnel.
    EXPECT_TRUE(s->sizes.at("4").count(32 + 96)) << who;
    EXPECT_EQ(s->sizes.at("4").rbegin()->first, 32 + 1420) << who;
  }
  // The hub's engine took a handshake from each, and no message it could not use.
  const std::string hubLog = ov_->Hub().Log();
  for (const auto& key : {wineKey_.PublicKey(), linuxKey.PublicKey()}) {
    EXPECT_THAT(hubLog, HasSubstr(peerName(key) + " - Received handshake initiation"));
  }
  EXPECT_THAT(hubLog, ::testing::Not(HasSubstr("invalid")));
  // The two announcements alike: the same header (version, kind, method,
  // sections).
  EXPECT_EQ(nusp[w].substr(0, 8), nusp[l].substr(0, 8));
  std::cout << "capture: " << win.count("4") << " transport messages from the Windows daemon (" << wineBytes / 1e6
            << " MB received by member a in 10 s), " << lin.count("4") << " from the Linux daemon; types";
  for (const auto& t : win.types()) std::cout << " " << t << ":" << win.count(t) << "/" << lin.count(t);
  std::cout << "; announcement " << nusp[w].substr(0, 16) << " / " << nusp[l].substr(0, 16)
            << "; up to it:" << before[w] << " /" << before[l] << "\n";
}

}  // namespace
}  // namespace rodiravo::tools::testhub
