// The overlay over real TUN devices: a hub and two members, each our engine
// in a network namespace this test makes and removes, joined by veth pairs
// to a bridge in the hub's namespace. Needs root; skips without it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "internal/base/encoding.hpp"
#include "internal/base/files.hpp"
#include "internal/base/json.hpp"
#include "internal/base/netns_testing.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/tshark_testing.hpp"
#include "internal/device/wireguard/conn/tls_test_authority.hpp"
#include "tools/testhub/overlay.hpp"

namespace rodiravo::tools::testhub {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::vector<std::string> namespaces() {
  base::CommandOptions o;
  o.timeout = 10s;
  auto r = base::RunCommand(base::Background(), "ip", {"netns", "list"}, o);
  std::vector<std::string> out;
  if (!r) return out;
  for (const auto& l : base::Split(r->stdout_text, "\n")) {
    auto f = base::Fields(l);
    if (!f.empty()) out.push_back(f[0]);
  }
  return out;
}

bool listed(const std::string& ns) {
  auto all = namespaces();
  return std::find(all.begin(), all.end(), ns) != all.end();
}

// An event "event <kind> <key> <hex>" carrying payload: NUSP payloads
// arrive with the encryption's zero padding after them (fewer than 16
// bytes; the NUSP frames allow trailing zeros), so only those may follow.
::testing::AssertionResult carries(const std::string& event, const std::string& kind, const std::string& key,
                                   const std::string& payloadHex) {
  const std::string head = "event " + kind + " " + key + " ";
  if (!base::HasPrefix(event, head)) return ::testing::AssertionFailure() << "event is " << event.substr(0, 200);
  const std::string got = event.substr(head.size());
  if (got.compare(0, payloadHex.size(), payloadHex) != 0) {
    return ::testing::AssertionFailure() << "payload differs (" << got.size() / 2 << " bytes, want "
                                         << payloadHex.size() / 2 << ")";
  }
  const std::string rest = got.substr(payloadHex.size());
  if (rest.size() >= 32 || rest.find_first_not_of('0') != std::string::npos) {
    return ::testing::AssertionFailure() << "after the payload: " << rest;
  }
  return ::testing::AssertionSuccess();
}

class OverlaySystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = MissingPrivileges(); !why.empty()) GTEST_SKIP() << why;
  }
  void start(OverlayOptions o = {}) {
    o.program = TesthubProgram(RODIRAVO_TESTHUB_PATH);
    auto ov = Overlay::Start(o);
    ASSERT_TRUE(ov) << ov.error().Text();
    ov_ = std::move(*ov);
  }
  // ping from a member's namespace; the first answer may wait for the
  // handshake.
  base::Result<base::CommandOutput> ping(int member, const std::string& dst, int count = 3) {
    return ov_->Net().Exec(ov_->Net().MemberNamespace(member),
                           {"ping", "-c", std::to_string(count), "-i", "0.2", "-W", "3", dst});
  }
  void TearDown() override {
    if (!ov_) return;
    // Every engine closes cleanly (a crash or sanitizer report fails here).
    EXPECT_EQ(ov_->Stop(), 0);
    if (HasFailure()) std::cerr << ov_->Logs();
    ov_.reset();
  }
  std::unique_ptr<Overlay> ov_;
};

TEST_F(OverlaySystem, NamespacesAreUniqueAndRemovedAfterUse) {
  std::string hub, a;
  {
    auto t1 = Topology::Create(2);
    ASSERT_TRUE(t1) << t1.error().Text();
    auto t2 = Topology::Create(1);
    ASSERT_TRUE(t2) << t2.error().Text();
    hub = (*t1)->HubNamespace();
    a = (*t1)->MemberNamespace(0);
    EXPECT_NE((*t1)->HubNamespace(), (*t2)->HubNamespace());
    EXPECT_NE((*t1)->MemberNamespace(1), (*t2)->MemberNamespace(0));
    EXPECT_TRUE(listed(hub));
    // The underlay works on its own: member to hub across the bridge.
    auto r = (*t1)->Exec(a, {"ping", "-c", "1", "-W", "3", Topology::HubUnderlay()});
    EXPECT_TRUE(r) << r.error().Text();
    // And reaches nothing else: no default route in a member.
    auto route = (*t1)->Exec(a, {"ip", "route", "get", "192.0.2.1"});
    EXPECT_FALSE(route);
  }
  EXPECT_FALSE(listed(hub));
  EXPECT_FALSE(listed(a));
}

TEST_F(OverlaySystem, SweepRemovesNamespacesOfDeadRunsOnly) {
  // No process has a pid above the kernel's limit (2^22). An ended child's
  // pid is no stand-in: pids wrap within seconds under the suites, and one
  // went to a test program whose own network then held this very name.
  const long deadPid = (1L << 22) + getpid();
  const std::string stale = std::string(kNamespacePrefix) + std::to_string(deadPid) + "-0-hub";
  const std::string live = std::string(kNamespacePrefix) + std::to_string(getpid()) + "-999-hub";
  base::CommandOptions o;
  o.timeout = 10s;
  ASSERT_TRUE(base::RunCommand(base::Background(), "ip", {"netns", "add", stale}, o));
  ASSERT_TRUE(base::RunCommand(base::Background(), "ip", {"netns", "add", live}, o));
  // Every test network's start sweeps too: a program beside this one may
  // remove the stale namespace first, so what is left is what counts.
  SweepStaleNamespaces();
  EXPECT_FALSE(listed(stale));
  EXPECT_TRUE(listed(live));
  RemoveNamespacesOf(getpid());
  EXPECT_FALSE(listed(live));

  // An ended run that had this program's pid left the name the next network
  // here takes: that network still starts.
  std::string next;
  {
    auto t = Topology::Create(1);
    ASSERT_TRUE(t) << t.error().Text();
    // <prefix><pid>-<n>-hub, and the member's name takes the next number.
    const std::string hub = (*t)->HubNamespace();
    const auto dash = hub.rfind('-', hub.size() - 5);
    next = hub.substr(0, dash + 1) + std::to_string(std::stoi(hub.substr(dash + 1)) + 2) + "-hub";
  }
  ASSERT_TRUE(base::RunCommand(base::Background(), "ip", {"netns", "add", next}, o));
  auto t = Topology::Create(1);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ((*t)->HubNamespace(), next);
}

TEST_F(OverlaySystem, PingHubAndOtherMemberThroughIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto toHub = ping(0, Topology::HubOverlay());
  ASSERT_TRUE(toHub) << toHub.error().Text();
  EXPECT_THAT(toHub->stdout_text, HasSubstr("3 received"));
  auto toB = ping(0, Topology::MemberOverlay(1));
  ASSERT_TRUE(toB) << toB.error().Text();
  EXPECT_THAT(toB->stdout_text, HasSubstr("3 received"));
  EXPECT_THAT(toB->stdout_text, HasSubstr("ttl=63"));  // one hop: the hub forwarded it
  auto toA = ping(1, Topology::MemberOverlay(0));
  ASSERT_TRUE(toA) << toA.error().Text();
  EXPECT_THAT(toA->stdout_text, HasSubstr("3 received"));

  // Each side's state shows the handshake and traffic with its peer.
  auto hubState = ov_->Hub().Call("state");
  ASSERT_TRUE(hubState) << hubState.error().Text();
  std::string text = base::Join(hubState->lines, "\n");
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(text, HasSubstr("public_key=" + ov_->Member(i).PublicKey().Hex()));
    EXPECT_THAT(text, HasSubstr("allowed_ip=" + Topology::MemberOverlay(i) + "/32"));
    EXPECT_THAT(text, HasSubstr("endpoint=" + Topology::MemberUnderlay(i) + ":"));
  }
  EXPECT_THAT(text, ::testing::Not(HasSubstr("private_key=")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("preshared_key=")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("last_handshake_time_sec=0\n")));
}

TEST_F(OverlaySystem, ControlPayloadsBothWays) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(ping(0, Topology::HubOverlay(), 1));  // session up
  const std::string hubKey = ov_->Hub().PublicKey().Hex();
  const std::string aKey = ov_->Member(0).PublicKey().Hex();

  // Hub to member: a TUN-control payload and a NUSP payload that needs
  // several fragments, each recorded whole by the member.
  std::string small = base::HexEncode(std::string("route update"));
  ASSERT_TRUE(ov_->Hub().Call("send-tun-control " + aKey + " " + small));
  auto ev = ov_->Member(0).WaitEvent("event tun-control ", 10s);
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_EQ(*ev, "event tun-control " + hubKey + " " + small);  // the envelope's length: exact

  std::vector<uint8_t> big(5000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + 3);
  const std::string bigHex = base::HexEncode(big);
  ASSERT_TRUE(ov_->Hub().Call("send-nusp " + aKey + " " + bigHex));
  ev = ov_->Member(0).WaitEvent("event nusp ", 10s);
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_TRUE(carries(*ev, "nusp", hubKey, bigHex));

  // Member to hub: recorded with the member's key.
  ASSERT_TRUE(ov_->Member(0).Call("send-nusp " + hubKey + " 0a0b0c"));
  ev = ov_->Hub().WaitEvent("event nusp ", 10s);
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_TRUE(carries(*ev, "nusp", aKey, "0a0b0c"));

  // Refusals come back as errors, the node stays usable.
  auto unknown = ov_->Hub().Call("send-nusp " + std::string(64, 'f') + " 00");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "no such peer");
  auto badHex = ov_->Hub().Call("send-nusp " + aKey + " xyz");
  ASSERT_FALSE(badHex);
  EXPECT_THAT(badHex.error().Text(), HasSubstr("bad payload"));
  auto badCfg = ov_->Hub().Call("configure listen_port=70000");
  ASSERT_FALSE(badCfg);
  EXPECT_THAT(badCfg.error().Text(), HasSubstr("IPC error -22: failed to parse listen_port"));
  EXPECT_TRUE(ov_->Hub().Call("pubkey"));
}

TEST_F(OverlaySystem, Iperf3TenSecondsThroughTheTunnel) {
  if (!base::LookPath("iperf3")) GTEST_SKIP() << "no iperf3 (scripts/setup-deps installs it)";
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(ping(0, Topology::HubOverlay(), 1));
  auto server = ov_->Net().Spawn(ov_->Net().HubNamespace(),
                                 {"iperf3", "-s", "-1", "-B", Topology::HubOverlay(), "-p", "5201"});
  ASSERT_TRUE(server) << server.error().Text();
  std::this_thread::sleep_for(300ms);
  base::Result<base::CommandOutput> client = base::Unexpected(base::Error::New("not run"));
  for (int tries = 0; tries < 20; ++tries) {  // until the server listens
    client = ov_->Net().Exec(ov_->Net().MemberNamespace(0),
                             {"iperf3", "-c", Topology::HubOverlay(), "-p", "5201", "-t", "10", "-J"}, 60s);
    // iperf3 -J may report the refusal in its JSON and exit 0.
    if ((client ? client->stdout_text : client.error().Text()).find("Connection refused") == std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(client) << client.error().Text();
  auto j = nlohmann::json::parse(client->stdout_text, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << client->stdout_text;
  ASSERT_FALSE(j.contains("error")) << j["error"];
  const double seconds = j["end"]["sum_received"]["seconds"].get<double>();
  const double bytes = j["end"]["sum_received"]["bytes"].get<double>();
  EXPECT_GE(seconds, 9.5);
  EXPECT_GT(bytes, 1e6);  // data moved the whole time; speed is the benchmark's business
  std::cout << "iperf3 through the tunnel: " << bytes * 8 / seconds / 1e6 << " Mbit/s\n";
}

// A capture file and tshark's log in a folder of the fixture's, removed
// with the object.
struct captureFiles {
  explicit captureFiles(const std::string& role) {
    auto dir = files_.TempDir(role);
    if (!dir) {
      error = dir.error().Text();
      return;
    }
    pcap = *dir + "/hub.pcapng";
    log = *dir + "/tshark.log";
  }
  bool ok() const { return !pcap.empty(); }
  std::string pcap, log, error;

 private:
  base::testing::NetnsFixture files_;
};

TEST_F(OverlaySystem, TsharkDissectsHandshakeAndTransport) {
  if (!base::LookPath("tshark")) GTEST_SKIP() << "no tshark (scripts/setup-deps installs it)";
  captureFiles files("pcap");
  ASSERT_TRUE(files.ok()) << files.error;
  const std::string& pcap = files.pcap;
  const std::string& capLog = files.log;
  // The capture starts with the namespaces, before any node runs, so it
  // sees the first handshake.
  OverlayOptions o;
  ChildProcess capture;
  o.onTopology = [&](Topology& net) -> base::Error {
    auto c = net.Spawn(net.HubNamespace(), {"tshark", "-n", "-i", "br0", "-f", "udp", "-w", pcap}, capLog);
    if (!c) return c.error();
    capture = std::move(*c);
    for (int i = 0; i < 300; ++i) {  // tshark starts slowly on a busy machine
      auto log = base::ReadFile(capLog);
      if (log && log->find(base::testing::kTsharkCaptureStarted) != std::string::npos) return {};
      std::this_thread::sleep_for(100ms);
    }
    return base::Error::New("tshark did not start capturing");
  };
  ASSERT_NO_FATAL_FAILURE(start(o));
  auto r = ping(0, Topology::MemberOverlay(1), 2);
  ASSERT_TRUE(r) << r.error().Text();
  std::this_thread::sleep_for(500ms);
  capture.Signal(SIGINT);
  capture.Stop(10s);

  base::CommandOptions co;
  co.timeout = 60s;
  auto dec = base::RunCommand(base::Background(), "tshark",
                              {"-n", "-r", pcap, "-d", "udp.port==" + std::to_string(ov_->Hub().Port()) + ",wg",
                               "-Y", "wg", "-T", "fields", "-e", "ip.src", "-e", "wg.type"},
                              co);
  ASSERT_TRUE(dec) << dec.error().Text();
  std::set<std::string> typesFromA, typesFromHub;
  for (const auto& l : base::Split(dec->stdout_text, "\n")) {
    auto f = base::Fields(l);
    if (f.size() != 2) continue;
    if (f[0] == Topology::MemberUnderlay(0)) typesFromA.insert(f[1]);
    if (f[0] == Topology::HubUnderlay()) typesFromHub.insert(f[1]);
  }
  // 1 initiation, 2 response, 4 transport data.
  EXPECT_TRUE(typesFromA.count("1")) << dec->stdout_text;
  EXPECT_TRUE(typesFromHub.count("2")) << dec->stdout_text;
  EXPECT_TRUE(typesFromA.count("4")) << dec->stdout_text;
  EXPECT_TRUE(typesFromHub.count("4")) << dec->stdout_text;
  // The dissector found no fault in any of our messages.
  auto bad = base::RunCommand(base::Background(), "tshark",
                              {"-n", "-r", pcap, "-d", "udp.port==" + std::to_string(ov_->Hub().Port()) + ",wg",
                               "-Y", "wg && _ws.malformed"},
                              co);
  ASSERT_TRUE(bad) << bad.error().Text();
  EXPECT_EQ(base::TrimSpace(bad->stdout_text), "");
}

// A bulk TCP run through the tunnel moves batches (segmentation offload
// runs on the way out): with the underlay's devices cutting those runs
// into datagrams before the capture point, tshark sees every datagram of a
// 10 s four-stream iperf3 run as a WireGuard message and none is malformed.
TEST_F(OverlaySystem, TsharkDecodesEveryDatagramOfATenSecondIperf3Run) {
  for (const char* tool : {"tshark", "iperf3", "ethtool"}) {
    if (!base::LookPath(tool)) GTEST_SKIP() << "no " << tool << " (scripts/setup-deps installs it)";
  }
  captureFiles files("bulk");
  ASSERT_TRUE(files.ok()) << files.error;
  const std::string& pcap = files.pcap;
  const std::string& capLog = files.log;
  OverlayOptions o;
  o.members = 1;
  ChildProcess capture;
  o.onTopology = [&](Topology& net) -> base::Error {
    auto c = net.CaptureHubUDP({0}, pcap, capLog);
    if (!c) return c.error();
    capture = std::move(*c);
    return {};
  };
  ASSERT_NO_FATAL_FAILURE(start(o));
  ASSERT_TRUE(ping(0, Topology::HubOverlay(), 1));
  auto server = ov_->Net().Spawn(ov_->Net().HubNamespace(),
                                 {"iperf3", "-s", "-1", "-B", Topology::HubOverlay(), "-p", "5201"});
  ASSERT_TRUE(server) << server.error().Text();
  std::this_thread::sleep_for(300ms);
  base::Result<base::CommandOutput> client = base::Unexpected(base::Error::New("not run"));
  for (int tries = 0; tries < 20; ++tries) {
    // Four streams, so that batches mix flows; a bounded rate (each stream's)
    // is enough for full batches and keeps the capture at some MiB.
    client = ov_->Net().Exec(
        ov_->Net().MemberNamespace(0),
        {"iperf3", "-c", Topology::HubOverlay(), "-p", "5201", "-t", "10", "-P", "4", "-b", "50M", "-J"}, 60s);
    // iperf3 -J may report the refusal in its JSON and exit 0.
    if ((client ? client->stdout_text : client.error().Text()).find("Connection refused") == std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(client) << client.error().Text();
  std::this_thread::sleep_for(500ms);
  capture.Signal(SIGINT);
  const auto stopping = std::chrono::steady_clock::now();
  const int captureExit = capture.Stop(30s);
  const auto stopTook =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopping).count();

  base::CommandOptions co;
  co.timeout = 120s;
  co.output_cap = 256 << 20;
  const std::string as = "udp.port==" + std::to_string(ov_->Hub().Port()) + ",wg";
  auto all = base::RunCommand(base::Background(), "tshark",
                              {"-n", "-r", pcap, "-d", as, "-Y", "udp", "-T", "fields", "-e", "frame.number", "-e",
                               "wg.type"},
                              co);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_FALSE(all->truncated);
  size_t frames = 0, transport = 0, undecoded = 0;
  for (const auto& l : base::Split(all->stdout_text, "\n")) {
    const auto f = base::Fields(l);
    if (f.empty()) continue;
    ++frames;
    if (f.size() == 2 && f[1] == "4") ++transport;
    if (f.size() != 2 || f[1].size() != 1 || f[1].find_first_not_of("1234") != std::string::npos) ++undecoded;
  }
  // Once seen with 7 datagrams after a whole run on a loaded machine: what
  // iperf3 moved and what the capture says of itself tell where it went.
  std::error_code sizeErr;
  EXPECT_GT(transport, 10000u) << "a bulk run, not a trickle; capture exit " << captureExit << " after " << stopTook
                               << " ms, file of " << std::filesystem::file_size(pcap, sizeErr) << " bytes: "
                               << base::ReadFile(capLog).value_or("")
                               << "\niperf3's end: "
                               << client->stdout_text.substr(client->stdout_text.size() -
                                                             std::min<size_t>(client->stdout_text.size(), 1500));
  EXPECT_EQ(undecoded, 0u) << "every datagram is a WireGuard message";
  auto bad = base::RunCommand(base::Background(), "tshark", {"-n", "-r", pcap, "-d", as, "-Y", "_ws.malformed"}, co);
  ASSERT_TRUE(bad) << bad.error().Text();
  EXPECT_EQ(base::TrimSpace(bad->stdout_text), "");
  std::cout << frames << " datagrams captured, " << transport << " transport messages\n";
}

TEST_F(OverlaySystem, MemberWithoutUDPReachesTheOtherThroughTheHubOverTLS) {
  if (!base::LookPath("nft")) GTEST_SKIP() << "no nft (scripts/setup-deps installs it)";
  base::testing::NetnsFixture files;
  auto dir = files.TempDir("tls");
  ASSERT_TRUE(dir) << dir.error().Text();
  wg::conn::testing::TestAuthority ca(*dir, "testhub-ca");
  const auto cert = ca.Issue("hub", {"hub.test"}, {Topology::HubUnderlay()});
  OverlayOptions o;
  o.hubFlags = {"--tls-cert", cert.cert, "--tls-key", cert.key};
  o.memberFlags = {"--fallback-hub", Topology::HubUnderlay() + ":51820", "--fallback-hub-name", "hub.test",
                   "--fallback-ca", ca.CAFile()};
  // Member a's UDP to the hub is dropped from the start.
  o.onTopology = [](Topology& net) -> base::Error {
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"nft", "add", "table", "inet", "rdvth"},
             {"nft", "add", "chain", "inet", "rdvth", "out", "{ type filter hook output priority 0 ; }"},
             {"nft", "add", "rule", "inet", "rdvth", "out", "udp", "dport", "51820", "drop"},
         }) {
      if (auto r = net.Exec(net.MemberNamespace(0), cmd); !r) return r.error();
    }
    return {};
  };
  ASSERT_NO_FATAL_FAILURE(start(o));
  // The link moves to TCP once UDP has gone unanswered for more than 16 s.
  auto first = ov_->Net().Exec(ov_->Net().MemberNamespace(0), {"ping", "-c", "1", "-W", "60", Topology::HubOverlay()},
                               90s);
  ASSERT_TRUE(first) << first.error().Text();
  auto toB = ping(0, Topology::MemberOverlay(1));
  ASSERT_TRUE(toB) << toB.error().Text();
  EXPECT_THAT(toB->stdout_text, HasSubstr("3 received"));
  // Only member a moved its hub link; b stays on UDP.
  EXPECT_THAT(ov_->Member(0).Log(), HasSubstr("[WG] Hub link now runs over TCP"));
  EXPECT_THAT(ov_->Member(1).Log(), ::testing::Not(HasSubstr("over TCP")));
}

}  // namespace
}  // namespace rodiravo::tools::testhub
