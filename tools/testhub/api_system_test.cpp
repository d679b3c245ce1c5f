// The agent with its real tunnel device manager and local control API in a
// member namespace, against a hub node and a second (manager) member: the
// status rows, connect and disconnect, local access as the hub sees it, an
// account claimed at a fake console in the namespace, the switch queue and
// a real ping of the other member. The claim cadence runs on a fake clock;
// everything else is real. Needs root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/accounts/accounts.hpp"
#include "internal/agent/agent.hpp"
#include "internal/auth/fake_console_test.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/netns_testing.hpp"
#include "internal/config/config.hpp"
#include "internal/device/wireguard/device/noise_types.hpp"
#include "tools/testhub/control.hpp"
#include "tools/testhub/netns.hpp"
#include "tools/testhub/overlay.hpp"

namespace rodiravo::tools::testhub {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using json = nlohmann::json;

// The host's DNS stays untouched.
class noDNS : public agent::DNSControl {
 public:
  base::Error ApplyTunnel(const base::Context&, const std::vector<std::string>&) override { return {}; }
};

// SetUp builds from the outside in: network, LAN, hub, other member, and last the move of the test
// thread into the agent's namespace. The agent is not started there; a test calls startAgent
// itself. TearDown undoes this in reverse and also runs after a skip or a failed SetUp, so it must
// cope with members that were never filled.
class AgentAPISystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = MissingPrivileges(); !why.empty()) GTEST_SKIP() << why;
    auto networkUp = StartTestNetwork(2, "api", net_, dir_);
    ASSERT_FALSE(networkUp) << networkUp.Text();
    program_ = TesthubProgram(RODIRAVO_TESTHUB_PATH);
    // The agent's LAN: what local access shares.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"},
             {"ip", "addr", "add", "192.168.50.1/24", "dev", "lan0"},
             {"ip", "link", "set", "lan1", "up"},
             {"ip", "link", "set", "lan0", "up"}}) {
      auto r = net_->Exec(net_->MemberNamespace(0), argv);
      ASSERT_TRUE(r) << r.error().Text();
    }
    auto hub = StartHubNode(*net_, program_, range_, dir_ + "/hub.log");
    ASSERT_TRUE(hub) << hub.error().Text();
    hub_ = std::move(*hub);
    for (int i = 0; i < 2; ++i) {
      // Both members are registered before either one starts, because the hub has to know a key
      // before it can accept a handshake from it. The /32 limits each key to its own overlay
      // address.
      ASSERT_TRUE(hub_->Call("peer " + keys_[i].PublicKey().Hex() + " allowed=" + range_.Member(i) + "/32"));
    }
    // The other member: the tunnel device manager of the test hub.
    const std::string otherPath = dir_ + "/member-1.json";
    // This has to come after the hub is up, because memberConfig puts the hub's public key into
    // the file.
    ASSERT_FALSE(memberConfig(1).SaveToFile(otherPath));
    auto m = net_->Spawn(net_->MemberNamespace(1), {program_, "manager", "--config", otherPath}, dir_ + "/member-1.log");
    ASSERT_TRUE(m) << m.error().Text();
    auto other = NodeClient::Start(std::move(*m), dir_ + "/member-1.log");
    ASSERT_TRUE(other) << other.error().Text();
    other_ = std::move(*other);
    auto started = other_->Call("start", 30s);
    ASSERT_TRUE(started) << started.error().Text();

    // This thread (and every thread it starts) moves into member 0's namespace.
    in_ = std::make_unique<base::testing::InNetns>(net_->MemberNamespace(0));
    ASSERT_TRUE(in_->ok());
    // The old values are read before they are overwritten. A variable that was unset and one that
    // was empty look the same here, and TearDown unsets both.
    for (const char* v : {"TMPDIR", "NRV_IPC_PORT", "NORVALE_STATE_DIR"}) saved_.emplace_back(v, base::Getenv(v));
    base::Setenv("TMPDIR", dir_);
    base::Setenv("NRV_IPC_PORT", "9034");
    base::Setenv("NORVALE_STATE_DIR", dir_ + "/state");
    std::filesystem::create_directories(dir_ + "/state");
  }
  void TearDown() override {
    // The agent stops first, while the thread is still in its namespace, the environment overrides
    // hold and the hub is still running.
    if (agent_) {
      EXPECT_FALSE(agent_->Stop());
    }
    agent_.reset();
    console_.reset();
    in_.reset();
    for (const auto& [k, v] : saved_) {
      if (v.empty()) {
        base::Unsetenv(k);
      } else {
        base::Setenv(k, v);
      }
    }
    // The logs are files under dir_, so they have to be printed before net_ goes.
    if (HasFailure()) {
      if (hub_) std::cerr << "hub log:\n" << hub_->Log();
      if (other_) std::cerr << "member log:\n" << other_->Log();
    }
    if (other_) other_->Stop();
    if (hub_) hub_->Stop();
    other_.reset();
    hub_.reset();
    net_.reset();  // and with it dir_
  }
  config::Config memberConfig(int i) { return MemberConfig(i, keys_[i], hub_->PublicKey(), range_); }
  // The ASSERT macros return from this helper alone, so a caller has to wrap the call in
  // ASSERT_NO_FATAL_FAILURE, or the test would go on without an agent.
  void startAgent() {
    cfgPath_ = dir_ + "/config.json";
    ASSERT_FALSE(memberConfig(0).SaveToFile(cfgPath_));
    // The agent gets the configuration as read back from the file, not the one in memory. The test
    // later opens the accounts store on the same path to find the new account.
    auto loaded = config::LoadFromFile(cfgPath_);
    ASSERT_TRUE(loaded) << loaded.error().Text();
    agent::AgentOptions o;
    o.DNS = std::make_shared<noDNS>();
    o.Clock = clock_;
    o.Version = "test";
    // An empty exit hook keeps the test process alive if the agent asks to end it.
    o.Exit = [](int) {};
    const std::string state = dir_ + "/state";
    // The directory is captured by value, because the function outlives this helper.
    o.Runtime.StatePath = [state](const std::string& n) { return state + "/" + n; };
    o.Runtime.SerialNumber = [] { return base::Result<std::string>(std::string("NORVALE-TEST")); };
    o.Runtime.TransferDir = dir_ + "/transfers";
    // These queues are reached through free functions and not through the agent, so they can still
    // hold entries from an earlier agent in this process. Both are emptied before the new one
    // starts; the test later expects its own account ID to be the first entry.
    while (agent::claimCheckKick().TryRecv()) {
    }
    while (agent::accountSwitchRequests().TryRecv()) {
    }
    auto a = agent::Agent::New(*loaded, std::move(o));
    ASSERT_TRUE(a) << a.error().Text();
    agent_ = std::move(*a);
    ASSERT_FALSE(agent_->Start(base::Background()));
    // The port comes from the file the agent leaves behind, not from the 9034 requested in SetUp.
    // It can be read only after Start has returned.
    auto port = base::ReadFile(dir_ + "/rodiravo_ipc_port");
    ASSERT_TRUE(port) << port.error().Text();
    port_ = std::stoi(*port);
  }
  struct reply {
    int status = 0;
    std::string body;
    json j;
  };
  // Sends one request on a fresh connection; a method other than POST goes out as GET. The control
  // header is added to POST alone. If no HTTP answer came, the status is -1 and the body holds the
  // transport error, so a failed expectation prints the cause.
  reply call(const std::string& method, const std::string& target) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    httplib::Headers h;
    if (method == "POST") h.emplace("X-Norvale-Control", "1");
    auto r = method == "POST" ? c.Post(target, h, "", "text/plain") : c.Get(target, h);
    if (!r) return {-1, httplib::to_string(r.error()), {}};
    // With exceptions off, a body that is not JSON gives a discarded value, for which is_object()
    // is false, instead of throwing.
    return {r->status, r->body, json::parse(r->body, nullptr, false)};
  }
  json status() { return call("GET", "/api/status").j; }
  bool hubRow(const json& s) {
    if (!s.is_object() || !s["peers"].is_array()) return false;
    for (const auto& p : s["peers"]) {
      // The default of true means that a row without is_p2p does not count as the hub's.
      if (p.value("public_key", "") == hub_->PublicKey().Hex() && !p.value("is_p2p", true)) return true;
    }
    return false;
  }

  OverlayRange range_{"10.200.0.0/16"};
  std::string dir_, program_, cfgPath_;
  std::unique_ptr<Topology> net_;
  std::unique_ptr<NodeClient> hub_, other_;
  // One index selects a member's key, overlay address and namespace alike: 0 is the agent under
  // test, 1 the other member.
  wg::device::NoisePrivateKey keys_[2] = {*wg::device::newPrivateKey(), *wg::device::newPrivateKey()};
  std::unique_ptr<base::testing::InNetns> in_;
  std::vector<std::pair<std::string, std::string>> saved_;
  // Shared with the agent, so that Advance in the test moves the time the agent sees.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  std::unique_ptr<agent::Agent> agent_;
  std::unique_ptr<auth::testing::FakeConsole> console_;
  int port_ = 0;
};

// The phases run in order on one agent and build on each other: local access needs the tunnel back
// up after the toggles, and the switch uses the ID of the account claimed before it.
TEST_F(AgentAPISystem, TheRealAgentOverItsLocalAPI) {
  ASSERT_NO_FATAL_FAILURE(startAgent());
  const std::string hex = keys_[0].PublicKey().Hex();

  // Status: the hub's row, and the hub reachable once the handshake stands.
  ASSERT_TRUE(WaitFor([&] { return status().value("hub_reachable", false); }, 30s)) << status().dump();
  json s = status();
  EXPECT_TRUE(hubRow(s)) << s.dump();
  EXPECT_EQ(s["ips"], json::array({range_.MemberPrefix(0)}));
  EXPECT_EQ(s.value("server_endpoint", ""), Topology::HubUnderlay() + ":51820");

  // Disconnect, connect, toggle twice.
  auto down = call("POST", "/api/disconnect");
  EXPECT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(down.body, "{\"ok\":true,\"connected\":false}\n");
  s = status();
  // The defaults are the opposite of what is expected, so a missing device_running fails too.
  // While disconnected, hub_reachable is absent, not false.
  EXPECT_FALSE(s.value("device_running", true));
  EXPECT_FALSE(s.contains("hub_reachable"));
  auto up = call("POST", "/api/connect");
  EXPECT_EQ(up.body, "{\"ok\":true,\"connected\":true}\n");
  EXPECT_EQ(call("POST", "/api/state/toggle").body, "{\"ok\":true,\"connected\":false}\n");
  EXPECT_EQ(call("POST", "/api/state/toggle").body, "{\"ok\":true,\"connected\":true}\n");
  // The second toggle brings up a new connection, so the hub must be reachable again before
  // control messages are sent through it.
  ASSERT_TRUE(WaitFor([&] { return status().value("hub_reachable", false); }, 30s)) << status().dump();

  // Local access: the hub records the advertisement of the LAN, then the revocation.
  auto on = call("POST", "/api/localaccess?enabled=on");
  EXPECT_EQ(on.status, 200) << on.body;
  // The end of the payload is the LAN: 0x18 is the prefix length 24, and c0 a8 32 are the bytes
  // 192, 168 and 50. The host byte is left out. The revocation below carries no prefix.
  EXPECT_TRUE(hub_->WaitEvent("event tun-control " + hex + " 060118c0a832", 30s));
  EXPECT_TRUE(WaitFor(
      [&] {
        auto o = hub_->Call("local-access-owners");
        return o && o->lines == std::vector<std::string>{hex + " 192.168.50.0/24"};
      },
      30s));
  EXPECT_TRUE(status().value("local_access", false));
  auto off = call("POST", "/api/localaccess?enabled=off");
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_TRUE(hub_->WaitEvent("event tun-control " + hex + " 0600", 30s));
  EXPECT_TRUE(WaitFor(
      [&] {
        auto o = hub_->Call("local-access-owners");
        return o && o->lines.empty();
      },
      30s));
  EXPECT_FALSE(status().value("local_access", true));

  // An account claimed at the console: asked at once, then every 10 s.
  console_ = std::make_unique<auth::testing::FakeConsole>(nullptr);
  // Atomic because the console's handler may read it on another thread while the test sets it.
  std::atomic<bool> claimed{false};
  const std::string claimHub = hub_->PublicKey().Base64();
  console_->OnHTTP([&](const auth::testing::Request&) {
    if (!claimed) return auth::testing::Reply{200, R"({"claimed":false})"};
    return auth::testing::Reply{200, R"({"claimed":true,"assigned_ip":"10.201.0.5/32","server_key":")" + claimHub +
                                         R"(","endpoint":"198.18.0.1:51820","allowed_ips":["10.201.0.0/16"]})"};
  });
  base::LogCapture log;
  auto add = call("POST", "/api/accounts/add?name=Work&server=" + console_->URL());
  ASSERT_EQ(add.status, 200) << add.body;
  // The fake clock has not been moved yet, so this first request shows that the agent asks without
  // waiting out an interval.
  ASSERT_TRUE(WaitFor([&] { return console_->Requests().size() == 1; }, 30s));
  auto step = [&](const std::function<bool()>& done) {
    return WaitFor(
        [&] {
          if (done()) return true;
          // Time moves only when something is sleeping on the clock; an advance made before the
          // agent goes to sleep would not wake it. The condition is tested first so that no extra
          // interval passes once it holds. The 30 s limit is real time, the 10 s steps are fake.
          if (clock_->Sleepers() > 0) clock_->Advance(10s);
          return done();
        },
        30s);
  };
  ASSERT_TRUE(step([&] { return console_->Requests().size() >= 3; }));
  std::string id;
  auto rows = accounts::Store::Open(cfgPath_).List();
  ASSERT_TRUE(rows);
  for (const auto& r : *rows) {
    if (r.Name == "Work") id = r.ID;
  }
  ASSERT_FALSE(id.empty());
  claimed = true;
  const std::string line =
      "Accounts: account " + id + " claimed; switch to it from the menu or with: rodiravo account use " + id;
  ASSERT_TRUE(step([&] { return log.Contains(line); }));
  // The clock moves on by three more intervals, 30 s of fake time, with short real pauses in which
  // a request could still arrive. An unchanged count shows that asking ends with the claim. The
  // clock is advanced directly, because step would wait for a sleeper that may no longer exist.
  const size_t asked = console_->Requests().size();
  for (int i = 0; i < 3; ++i) {
    clock_->Advance(10s);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(console_->Requests().size(), asked);
  const auto msgs = log.Messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), line), 1);

  // The switch is queued once; a second waits its turn.
  auto use = call("POST", "/api/accounts/use?id=" + id);
  EXPECT_EQ(use.status, 200) << use.body;
  EXPECT_THAT(use.body, HasSubstr("\"notice\":\"Switching to Work\u2026\""));
  auto again = call("POST", "/api/accounts/use?id=" + id);
  EXPECT_EQ(again.status, 409);
  EXPECT_THAT(again.body, HasSubstr("\"error\":\"a switch is already running\""));
  // The request is still in the queue, which is why the second call got 409. Taking it out here
  // also shows that it carries the account's ID.
  EXPECT_EQ(agent::accountSwitchRequests().TryRecv(), std::optional<std::string>(id));

  // A real ping of the other member, through the hub.
  json ping;
  ASSERT_TRUE(WaitFor(
      [&] {
        ping = call("GET", "/api/ping?target=" + range_.Member(1) + "&count=2&interval=100&timeout=2000").j;
        // The checks run from the outside in, so that element 0 is read only from an array that
        // has one. One reply out of two is enough, as the first packet may be lost while the path
        // comes up.
        return ping.is_object() && ping["results"].is_array() && !ping["results"].empty() &&
               ping["results"][0].value("received", 0) > 0;
      },
      30s))
      << ping.dump();
  const json& r = ping["results"][0];
  EXPECT_EQ(r.value("ip", ""), range_.Member(1));
  EXPECT_EQ(r.value("sent", 0), 2);
  EXPECT_GT(r.value("avg_ms", 0.0), 0.0);
}

}  // namespace
}  // namespace rodiravo::tools::testhub
