// The local control API's routes through its request handler, with the
// agent behind a fake: statuses and bodies byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/accounts/accounts.hpp"
#include "internal/agent/agent.hpp"
#include "internal/agent/api_caller_tokens.hpp"
#include "internal/agent/api_server.hpp"
#include "internal/agent/api_test_util_test.hpp"
#include "internal/agent/fakes_test.hpp"
#include "internal/base/log.hpp"

namespace rodiravo::agent {
namespace {

using namespace apitest;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using namespace rodiravo::agent::testing;
using ::testing::HasSubstr;

// Builds a request as the handler sees it, with no socket behind it. The default header list
// carries the control header, so a bare call passes the header check of the guarded routes; read
// tests pass {} to show that reads work without it.
apiRequest req(const std::string& method, const std::string& target,
               std::vector<std::pair<std::string, std::string>> headers = {{"X-Norvale-Control", "1"}}) {
  apiRequest r;
  r.Method = method;
  // Splits at the first '?': "/api/ping?count=3" gives Path "/api/ping" and Query {count, 3}.
  // Without a '?', substr(0, npos) is the whole target and Query stays empty. The path itself is
  // not decoded.
  size_t q = target.find('?');
  r.Path = target.substr(0, q);
  if (q != std::string::npos) r.Query = parseQuery(target.substr(q + 1));
  r.Headers = std::move(headers);
  return r;
}

// Builds one peer row. p2p decides its role in the status reply: the handler takes the first row
// with p2p false as the hub. hs is in Unix seconds, and 0 means no handshake yet.
device::PeerInfo peer(std::string key, std::string ip, std::string host, bool p2p, std::string state = "",
                      std::string endpoint = "", int64_t hs = 0) {
  device::PeerInfo p;
  p.PublicKey = std::move(key);
  p.AssignedIP = std::move(ip);
  p.Hostname = std::move(host);
  p.IsP2P = p2p;
  p.P2PState = std::move(state);
  p.Endpoint = std::move(endpoint);
  p.LastHandshake = hs;
  return p;
}

// Drives APIServer through Handle without calling Start, so no port is bound and no thread runs.
// The backend is a fake and the clock stands still, which lets the tests compare whole bodies,
// ages and uptime exactly.
class APIRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_->cfg.Interface.TUNName = "Norvale";
    backend_->cfg.Interface.Addresses = {*base::netip::ParsePrefix("10.0.0.2/32")};
    backend_->cfg.Interface.DNS = {"1.1.1.1", " 10.8.0.1 "};
    backend_->cfg.Server.Endpoint = "203.0.113.5";
    backend_->cfg.Server.Port = 51820;
    APIServerOptions o;
    o.Version = "1.2.3";
    o.Commit = "abc1234";
    o.Clock = clock_;
    // Uid 0 passes the rights check, so tests using this fixture's server reach the routes behind
    // it. CallerRightsOnGuardedRoutes builds its own servers to vary the caller.
    o.CallerUID = [](const tcpFourTuple&) -> base::Result<uint32_t> { return 0u; };
    o.Hostname = [] { return std::string("box"); };
    server_ = APIServer::NewAPIServer(backend_, o);
    // These channels belong to the process and not to the server, so a message left by an earlier
    // test would be taken for this one's. A value left in the ping slot would make the next ping
    // answer 429.
    while (accountSwitchRequests().TryRecv()) {
    }
    while (claimCheckKick().TryRecv()) {
    }
    while (pingSlot().TryRecv()) {
    }
  }
  void TearDown() override {
    // Drained again on the way out, so that switches and claim checks queued by this test do not
    // reach tests that use another fixture.
    while (accountSwitchRequests().TryRecv()) {
    }
    while (claimCheckKick().TryRecv()) {
    }
  }
  apiReply call(const std::string& method, const std::string& target,
                std::vector<std::pair<std::string, std::string>> headers = {{"X-Norvale-Control", "1"}}) {
    return server_->Handle(req(method, target, std::move(headers)));
  }
  // Truncates to whole seconds the same way the server does, so the two values agree to the digit.
  int64_t startedAt() const {
    return std::chrono::duration_cast<std::chrono::seconds>(processStartTime().time_since_epoch()).count();
  }
  // Runs the fake's present exit state through the encoder the server uses. Expectations built on
  // it follow the fake's state and check the wrapping around it, not the encoding of the state
  // itself.
  std::string stateJSON() { return controlapi::Encode(backend_->exit->ExitStatus()).dump(); }

  // Set 100 s after the process start, so uptime_sec is 100 however long the tests have been
  // running.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(processStartTime() + 100s);
  std::shared_ptr<fakeBackend> backend_ = std::make_shared<fakeBackend>();
  std::unique_ptr<APIServer> server_;
};

// The full body is compared, so key order, the closing newline and absent keys all count. With the
// device down no hub_* key appears, and peers is null, which clients can tell from the empty list
// of a running device.
TEST_F(APIRoutesTest, StatusWithTheTunnelDown) {
  auto r = call("GET", "/api/status", {});
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.ContentType, "application/json");
  EXPECT_EQ(r.Body,
            "{\"tun_mode\":false,\"tun_name\":\"Norvale\",\"running\":true,\"device_running\":false,"
            "\"exit_node\":false,\"local_access\":false,\"ips\":[\"10.0.0.2/32\"],\"pubkey\":\"cHVi\","
            "\"rx_bytes\":0,\"tx_bytes\":0,\"peers\":null,"
            "\"exit_node_state\":{\"supported\":true,\"offering\":false,\"client_supported\":true},"
            "\"version\":\"1.2.3\",\"commit\":\"abc1234\",\"server_endpoint\":\"203.0.113.5:51820\","
            "\"gateway\":\"10.8.0.1\",\"started_at\":" +
                std::to_string(startedAt()) + ",\"uptime_sec\":100,\"auto_update\":false}\n");
}

// With a NUSP runtime serving, the controller's request counts close the reply.
TEST_F(APIRoutesTest, StatusShowsTheControllerRequestCounts) {
  {
    // The fake reads its request counts under this mutex, so the test takes it for the write.
    std::lock_guard l(backend_->mu);
    // The members are received, run, dropped and unauthorized, in that order. Here received is run
    // plus dropped, 533 + 1467 = 2000, and unauthorized is counted apart from them.
    backend_->requests = APIBackend::RequestCounts{2000, 533, 1467, 12};
  }
  auto r = call("GET", "/api/status", {});
  EXPECT_TRUE(base::HasSuffix(
      r.Body, "\"auto_update\":false,\"nusp_requests\":{\"received\":2000,\"run\":533,\"dropped\":1467,"
              "\"unauthorized\":12}}\n"))
      << r.Body;
}

// Checks both sides of the 180 s limit. The handshake times are computed from the fake clock, so
// an age of 179 or 180 is exact and cannot slip by a second while the test runs.
TEST_F(APIRoutesTest, StatusHubFieldsFollowTheHandshakeAge) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  struct Case {
    std::optional<int64_t> hubHandshake;  // none: no hub row
    std::string want;
  };
  // No hub row and a hub without a handshake look alike: age -1 and no hub_last_handshake key. 179
  // s still counts as reachable, 180 s no longer does. A handshake 5 s in the future is held at
  // age 0, and a zero age is left out of the JSON, so only the reachable flag follows it.
  const Case cases[] = {
      {std::nullopt, "\"hub_handshake_age_sec\":-1,\"hub_reachable\":false}"},
      {0, "\"hub_handshake_age_sec\":-1,\"hub_reachable\":false}"},
      {now - 179, "\"hub_last_handshake\":" + std::to_string(now - 179) + ",\"hub_handshake_age_sec\":179,\"hub_reachable\":true}"},
      {now - 180, "\"hub_last_handshake\":" + std::to_string(now - 180) + ",\"hub_handshake_age_sec\":180,\"hub_reachable\":false}"},
      {now + 5, "\"hub_last_handshake\":" + std::to_string(now + 5) + ",\"hub_reachable\":true}"},
  };
  backend_->dev = true;
  for (const auto& c : cases) {
    // The peer-to-peer row comes first, so the handler has to step over it to find the hub. Taking
    // the first row blindly would report this peer's missing handshake as the hub's.
    std::vector<device::PeerInfo> rows{peer(keyHex(3), "10.0.0.3", "m3", true, "established", "1.2.3.4:5")};
    if (c.hubHandshake) rows.push_back(peer(keyHex(9), "", "", false, "", "", *c.hubHandshake));
    backend_->peers = rows;
    auto r = call("GET", "/api/status", {});
    SCOPED_TRACE(r.Body);
    EXPECT_TRUE(base::HasSuffix(r.Body, "\"auto_update\":false," + c.want + "\n"));
    // The byte counts come from the fake once dev is set. The peer list has to begin with the
    // first row pushed, which shows that the rows keep their order.
    EXPECT_THAT(r.Body, HasSubstr("\"rx_bytes\":1000,\"tx_bytes\":2000,\"peers\":[{\"public_key\":\"" + keyHex(3)));
  }
  // A running device without peers gives an empty list, unlike the null that stands for no device.
  backend_->peers = std::vector<device::PeerInfo>{};
  EXPECT_THAT(call("GET", "/api/status", {}).Body, HasSubstr("\"peers\":[],"));
}

// A hub that stopped answering shows within the engine's keepalive and
// rekey timeouts, long before the 180 s handshake age; so does the link's
// transport.
TEST_F(APIRoutesTest, StatusHubLinkTransportAndAnswering) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  backend_->dev = true;
  // The handshake is 20 s old in every case, so hub_reachable stays true throughout. What changes
  // between the cases can then come from the link status alone.
  backend_->peers = std::vector<device::PeerInfo>{peer(keyHex(9), "", "", false, "", "", now - 20)};
  // The link values are transport, answering and seconds of silence. Without a link status all
  // three keys are absent. A silence of -1 drops hub_silent_sec but keeps the other two, and a
  // link silent for 17 s shows hub_answering false beside hub_reachable true.
  struct Case {
    std::optional<device::HubLinkStatus> link;
    std::string want;
  } cases[] = {
      {std::nullopt, "\"hub_reachable\":true}"},
      {device::HubLinkStatus{"udp", true, 3}, "\"hub_reachable\":true,\"hub_transport\":\"udp\",\"hub_answering\":true,\"hub_silent_sec\":3}"},
      {device::HubLinkStatus{"tcp", false, 17}, "\"hub_reachable\":true,\"hub_transport\":\"tcp\",\"hub_answering\":false,\"hub_silent_sec\":17}"},
      {device::HubLinkStatus{"udp", false, -1}, "\"hub_reachable\":true,\"hub_transport\":\"udp\",\"hub_answering\":false}"},
  };
  for (const auto& c : cases) {
    backend_->hubLink = c.link;
    auto r = call("GET", "/api/status", {});
    EXPECT_TRUE(base::HasSuffix(r.Body, c.want + "\n")) << r.Body;
  }
  backend_->hubLink.reset();
}

// Each case replaces the endpoint, port and DNS list together, so one status call checks both
// derived fields.
TEST_F(APIRoutesTest, StatusEndpointAndGateway) {
  struct Case {
    std::string endpoint;
    int64_t port;
    std::vector<std::string> dns;
    std::string wantEndpoint, wantGateway;
  };
  const Case cases[] = {
      {"2001:db8::1", 51820, {"100.64.0.1"}, "[2001:db8::1]:51820", "100.64.0.1"},
      {"hub.example", 0, {"fd00::1"}, "hub.example", ""},
      {"", 51820, {"8.8.8.8", "192.168.1.1"}, "", "192.168.1.1"},
  };
  for (const auto& c : cases) {
    backend_->cfg.Server.Endpoint = c.endpoint;
    backend_->cfg.Server.Port = c.port;
    backend_->cfg.Interface.DNS = c.dns;
    auto j = nlohmann::json::parse(call("GET", "/api/status", {}).Body);
    // The default "-" stands for an absent key. A key that is present but empty would yield "" and
    // fail, so these lines check that the field is left out and not sent blank.
    EXPECT_EQ(j.value("server_endpoint", "-"), c.wantEndpoint.empty() ? "-" : c.wantEndpoint);
    EXPECT_EQ(j.value("gateway", "-"), c.wantGateway.empty() ? "-" : c.wantGateway);
  }
}

// Fixes the order of the checks. Reads answer a wrong method with 405, guarded routes refuse it
// with 403 because the guard runs before anything looks at the method, and an unknown path is 404
// even without the control header.
TEST_F(APIRoutesTest, GuardAndMethods) {
  const std::string refused = "forbidden: POST with X-Norvale-Control: 1 required\n";
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;  // empty: not checked
  };
  // Header names match in any letter case, but the value has to be exactly "1", and of two such
  // headers the first decides. An empty Origin counts as none; a filled one refuses the request.
  // The ping route answers 405 in its own JSON shape, and a trailing slash makes a path unknown.
  const Case cases[] = {
      {"POST", "/api/connect", {{"x-norvale-control", "1"}}, 200, ""},
      {"POST", "/api/connect", {{"X-Norvale-Control", "1"}, {"Origin", ""}}, 200, ""},
      {"POST", "/api/connect", {{"X-Norvale-Control", "true"}}, 403, refused},
      {"POST", "/api/connect", {{"X-Norvale-Control", "2"}, {"X-Norvale-Control", "1"}}, 403, refused},
      {"POST", "/api/connect", {}, 403, refused},
      {"POST", "/api/connect", {{"X-Norvale-Control", "1"}, {"Origin", "http://evil.example"}}, 403, refused},
      {"GET", "/api/accounts/use?id=x", {{"X-Norvale-Control", "1"}}, 403, refused},
      {"PUT", "/api/localaccess?enabled=on", {{"X-Norvale-Control", "1"}}, 403, refused},
      {"POST", "/api/status", {}, 405, "Method not allowed\n"},
      {"DELETE", "/api/exitnode", {}, 405, "Method not allowed\n"},
      {"POST", "/api/accounts", {{"X-Norvale-Control", "1"}}, 405, "Method not allowed\n"},
      {"POST", "/api/ping", {}, 405,
       "{\"count\":0,\"interval_ms\":0,\"timeout_ms\":0,\"results\":null,\"error\":\"method not allowed\"}\n"},
      {"GET", "/api/nothing", {}, 404, "404 page not found\n"},
      {"GET", "/api/status/", {}, 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = call(c.method, c.target, c.headers);
    EXPECT_EQ(r.Status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.Body, c.body);
    }
    // A body starting with '{' marks the ping route's JSON refusal. The other refusals are plain
    // text. Each 405 row gives a body, so looking at its first character is valid.
    if (c.status == 403 || c.status == 404 || (c.status == 405 && c.body[0] != '{')) {
      EXPECT_EQ(r.ContentType, "text/plain; charset=utf-8");
    }
  }
}

// Checks who may use a guarded route once the headers are right. A privileged caller and the
// agent's own user pass; another uid, or a caller whose owner can't be found, gets 403.
TEST_F(APIRoutesTest, CallerRightsOnGuardedRoutes) {
  struct Case {
    std::function<base::Result<uint32_t>(const tcpFourTuple&)> uid;
    int status;
  };
  // The last row returns an error in place of a uid. It must be refused like a user without
  // rights, or a failed lookup would open the guarded routes.
  const Case cases[] = {
      {[](const tcpFourTuple&) -> base::Result<uint32_t> { return 0u; }, 200},
#if !defined(_WIN32)
      {[](const tcpFourTuple&) -> base::Result<uint32_t> { return static_cast<uint32_t>(::geteuid()); }, 200},
#else
      // Callers numbered from their tokens: an administrator, a plain user.
      {[](const tcpFourTuple&) -> base::Result<uint32_t> {
         // The caller is described by a user SID and its group SIDs, and the number made from them
         // is what the rights check sees. This one lists the administrators group and passes; the
         // next has the users group alone and is refused.
         return CallerNumbers().Number({"S-1-5-21-9-9-9-1002", {"S-1-5-32-545", kAdministratorsSID}});
       },
       200},
      {[](const tcpFourTuple&) -> base::Result<uint32_t> {
         return CallerNumbers().Number({"S-1-5-21-9-9-9-1001", {"S-1-5-32-545"}});
       },
       403},
#endif
      {[](const tcpFourTuple&) -> base::Result<uint32_t> { return 65534u; }, 403},
      {[](const tcpFourTuple&) -> base::Result<uint32_t> { return base::Unexpected(base::Error::New("gone")); }, 403},
  };
  for (const auto& c : cases) {
    // The lookup is fixed when a server is built, so each case needs a server of its own. No clock
    // is given, which also runs the status route on the default system clock.
    APIServerOptions o;
    o.CallerUID = c.uid;
    auto s = APIServer::NewAPIServer(backend_, o);
    // A request built by hand has no caller attached, so the guard falls back to the lookup under
    // test.
    auto r = s->Handle(req("POST", "/api/disconnect"));
    EXPECT_EQ(r.Status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.Body, "forbidden: not allowed for this user\n");
    }
    EXPECT_EQ(s->Handle(req("GET", "/api/status", {})).Status, 200);  // reads stay open
  }
}

// Toggle picks its action from the device state at the time of the call. After connect the first
// toggle disconnects and the second connects again, which the list of backend calls confirms.
TEST_F(APIRoutesTest, ConnectDisconnectToggle) {
  EXPECT_EQ(call("POST", "/api/connect").Body, "{\"ok\":true,\"connected\":true}\n");
  EXPECT_EQ(call("POST", "/api/state/toggle").Body, "{\"ok\":true,\"connected\":false}\n");
  EXPECT_EQ(call("POST", "/api/state/toggle").Body, "{\"ok\":true,\"connected\":true}\n");
  EXPECT_EQ(call("POST", "/api/disconnect").Body, "{\"ok\":true,\"connected\":false}\n");
  EXPECT_THAT(backend_->Calls(), ElementsAre("connect", "disconnect", "connect", "disconnect"));
  // With the fake's connect failing, the reply is 409 and carries the error's text. connected is
  // false because the device was already down, not because the call failed.
  backend_->connectErr = base::Error::New("agent is not running");
  auto r = call("POST", "/api/connect");
  EXPECT_EQ(r.Status, 409);
  EXPECT_EQ(r.Body, "{\"ok\":false,\"error\":\"agent is not running\",\"connected\":false}\n");
}

// Walks the exit-node routes in one long sequence. The fake records each call that gets through,
// and the list checked near the end depends on the order of the steps, so a step added in between
// needs its entry there too.
TEST_F(APIRoutesTest, ExitNodeRoutes) {
  base::LogCapture log;
  auto& ex = *backend_->exit;
  // One candidate, known by key 0xab... at 10.0.0.7. The use route looks peers up by key among the
  // candidates, so this is the only key it can resolve here.
  ex.status.candidates.emplace_back();
  ex.status.candidates.back().ip = "10.0.0.7";
  ex.status.candidates.back().public_key = keyHex(0xab);
  // Builds the expected success body. The notice key is present only with a text, and the state is
  // read from the fake when the lambda runs.
  auto ok = [&](const std::string& notice = "") {
    return "{\"ok\":true," + (notice.empty() ? "" : "\"notice\":\"" + notice + "\",") + "\"state\":" + stateJSON() + "}\n";
  };
  EXPECT_EQ(call("GET", "/api/exitnode", {}).Body, ok());
  // The value decodes to " YES ", so this checks both the trimming and the letter case of the
  // switch words.
  auto r = call("POST", "/api/exitnode/offer?enabled=%20YES%20");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, ok());
  EXPECT_THAT(r.Body, HasSubstr("\"offering\":true"));
  // An unknown word, a missing parameter and an empty value are all refused with 400 rather than
  // read as off. They leave no entry in the call list, so nothing was changed before the refusal.
  for (const char* bad : {"/api/exitnode/offer?enabled=2", "/api/exitnode/offer", "/api/localaccess?enabled="}) {
    auto b = call("POST", bad);
    EXPECT_EQ(b.Status, 400);
    EXPECT_EQ(b.Body, "enabled=on|off required\n");
  }
  // Waits: unusable values fall back to 12 s.
  for (const char* w : {"", "&wait=45000", "&wait=-1", "&wait=abc", "&wait=0", "&wait=500", "&wait=30000"}) {
    // No wait, 45000, -1 and abc give the default of 12000 ms, while 0, 500 and 30000 are passed
    // on as they are. That makes both ends of the range, 0 and 30000, valid waits.
    EXPECT_EQ(call("POST", std::string("/api/exitnode/jumpto?ip=10.0.0.7") + w).Status, 200);
  }
  // A result that is not active yet passes its reason on as the notice, so the user learns what is
  // still being waited for.
  ex.use = ExitUseResult{"pending", "waiting for the exit node"};
  EXPECT_EQ(call("POST", "/api/exitnode/jumpto?ip=host7&wait=0").Body, ok("waiting for the exit node"));
  // Once the exit node is active the reason is kept back: the same call now answers without a
  // notice.
  ex.use = ExitUseResult{"active", "probe warning"};
  EXPECT_EQ(call("POST", "/api/exitnode/jumpto?ip=host7&wait=0").Body, ok());
  EXPECT_EQ(call("POST", "/api/exitnode/comeback").Body, ok());
  // The word none in any letter case, blanks and an empty value all release the exit node. With
  // the comeback call before them they make the five "clear" entries below.
  for (const char* none : {"none", "NONE", "%20%20", ""}) {
    EXPECT_EQ(call("POST", std::string("/api/exitnode/use?peer=") + none).Body, ok());
  }
  EXPECT_EQ(call("POST", "/api/exitnode/use?peer=" + base::ToUpper(keyHex(0xab))).Body, ok());
  // A key outside the candidates gives 404 and leaves no entry in the call list.
  auto unknown = call("POST", "/api/exitnode/use?peer=" + keyHex(0xcd));
  EXPECT_EQ(unknown.Status, 404);
  EXPECT_EQ(unknown.Body, "unknown peer\n");
  // Sharing is on since the offer call above, so the first toggle turns it off and the second on
  // again.
  call("POST", "/api/exitnode/toggle");
  call("POST", "/api/exitnode/toggle");
  // Four waits fall back to 12000 and three are kept, then come the two host7 calls, five
  // releases, the jump by key and the two toggles. The refused requests are missing from the list,
  // as they should be.
  EXPECT_THAT(ex.Calls(),
              ElementsAre("offer on", "use 10.0.0.7 12000", "use 10.0.0.7 12000", "use 10.0.0.7 12000",
                          "use 10.0.0.7 12000", "use 10.0.0.7 0", "use 10.0.0.7 500", "use 10.0.0.7 30000",
                          "use host7 0", "use host7 0", "clear", "clear", "clear", "clear", "clear",
                          "use 10.0.0.7 0", "offer off", "offer on"));
  // From here the fake's exit control fails. A refused action answers 409 with the error's text
  // and still sends the current state, so a client can redraw from the error reply as well.
  ex.err = base::Error::New("tunnel is not running");
  r = call("POST", "/api/exitnode/offer?enabled=off");
  EXPECT_EQ(r.Status, 409);
  EXPECT_EQ(r.Body, "{\"ok\":false,\"error\":\"tunnel is not running\",\"state\":" + stateJSON() + "}\n");
  EXPECT_EQ(call("POST", "/api/exitnode/jumpto?ip=10.0.0.7").Status, 409);
  auto msgs = log.Messages();
  // The log is compared by whole messages. It names the switch value as true or false and puts the
  // exit node in quotes.
  EXPECT_THAT(msgs, ::testing::Contains("[API] Exit-node sharing true requested via IPC"));
  EXPECT_THAT(msgs, ::testing::Contains("[API] Exit node \"host7\" requested via IPC"));
  EXPECT_THAT(msgs, ::testing::Contains("[API] Exit node release requested via IPC"));
}

// The local access route shares its reply shape with the exit-node routes but acts on the backend
// itself, so its calls appear in the backend's list.
TEST_F(APIRoutesTest, LocalAccessRoute) {
  base::LogCapture log;
  EXPECT_EQ(call("POST", "/api/localaccess?enabled=On").Body, "{\"ok\":true,\"state\":" + stateJSON() + "}\n");
  backend_->localErr = base::Error::New("enable local access: no LAN");
  auto r = call("POST", "/api/localaccess?enabled=0&enabled=1");  // the first value counts
  EXPECT_EQ(r.Status, 409);
  EXPECT_EQ(r.Body, "{\"ok\":false,\"error\":\"enable local access: no LAN\",\"state\":" + stateJSON() + "}\n");
  // The failed request is listed too: it reached the backend as "off", which confirms that
  // enabled=0 won over the later enabled=1.
  EXPECT_THAT(backend_->Calls(), ElementsAre("local on", "local off"));
  EXPECT_THAT(log.Messages(), ::testing::Contains("[API] Local access false requested via IPC"));
}

// Adds a real configuration file in a temporary directory. The account routes read and write
// beside that file, so the fake backend's configuration has to come from it.
class APIAccountsTest : public APIRoutesTest {
 protected:
  void SetUp() override {
    APIRoutesTest::SetUp();
    config::Config c = testConfig();
    c.Interface.Addresses = {*base::netip::ParsePrefix("10.0.0.2/32")};
    // Saved and then loaded back, because a configuration built in memory is not tied to a file.
    // The accounts routes refuse such a one, as NoConfigurationFile shows.
    ASSERT_FALSE(c.SaveToFile(dir_.File("config.json")));
    auto loaded = config::LoadFromFile(dir_.File("config.json"));
    ASSERT_TRUE(loaded) << loaded.error().Text();
    backend_->cfg = *loaded;
  }
  // Has to live as long as the test, since requests go back to the file in it.
  tempDir dir_;
};

TEST_F(APIAccountsTest, NoConfigurationFile) {
  // A default configuration has no file behind it, which is what the refusal is about.
  backend_->cfg = config::Config{};
  const std::string want =
      "{\"ok\":false,\"error\":\"accounts need a configuration file; this device has none\",\"accounts\":[]}\n";
  // Listing and adding give the same 409 body. It still has an empty accounts list, so a client
  // can read that key without looking at the status first.
  for (auto [m, t] : {std::pair{"GET", "/api/accounts"}, std::pair{"POST", "/api/accounts/add?name=x"}}) {
    auto r = call(m, t);
    EXPECT_EQ(r.Status, 409);
    EXPECT_EQ(r.Body, want);
  }
}

// Takes a second account from adding through claiming, switching and renaming to removal. Each
// step works on what the one before left on disk and in the channels, so the order matters.
TEST_F(APIAccountsTest, AddUseRemoveRename) {
  // A fresh configuration already lists one account, the active one. Its name is read from the
  // reply because the test does not set it.
  auto list = call("GET", "/api/accounts", {});
  ASSERT_EQ(list.Status, 200);
  auto rows = nlohmann::json::parse(list.Body)["accounts"];
  ASSERT_EQ(rows.size(), 1u);
  const std::string activeName = rows[0]["name"];

  // A new account starts as pending, with a claim link on the server that was asked for. It is
  // listed beside the active one, hence two rows.
  auto add = call("POST", "/api/accounts/add?name=Work&server=console.example.com");
  ASSERT_EQ(add.Status, 200) << add.Body;
  auto j = nlohmann::ordered_json::parse(add.Body);
  EXPECT_EQ(j["notice"], "Open the link in the account to add this device to");
  EXPECT_EQ(j["added"]["name"], "Work");
  EXPECT_EQ(j["added"]["pending"], true);
  EXPECT_THAT(std::string(j["added"]["claim_url"]), HasSubstr("https://console.example.com"));
  EXPECT_EQ(j["accounts"].size(), 2u);
  // Adding an account asks for a claim check at once. Receiving the signal proves that and also
  // empties the channel.
  EXPECT_TRUE(claimCheckKick().TryRecv().has_value());
  const std::string workID = j["added"]["id"];

  // Keys in order: ok, notice, accounts.
  auto active = call("POST", "/api/accounts/use?id=" + base::ToUpper(activeName));
  EXPECT_EQ(active.Status, 200);
  // Parsing would lose the order of the keys, so the start of the raw body is compared. The
  // account was asked for by its name in capitals, yet the notice shows the stored spelling.
  EXPECT_TRUE(base::HasPrefix(active.Body, "{\"ok\":true,\"notice\":\"" + activeName + " is already active\",\"accounts\":["));
  // Choosing the account already in use must not queue a switch, or the agent would restart its
  // connection for nothing.
  EXPECT_FALSE(accountSwitchRequests().TryRecv().has_value());

  // The name matches in lower case too, but an account that is not claimed has nothing to switch
  // to and is refused.
  auto pending = call("POST", "/api/accounts/use?id=work");
  EXPECT_EQ(pending.Status, 409);
  EXPECT_THAT(pending.Body, HasSubstr("\"error\":\"Work is not claimed yet: open its claim link first\""));

  // A claimed second account can be switched to, once at a time.
  config::Config other = testConfig();
  other.PrivateKey = keyB64(2);
  // Opens the same file directly to play the part of a finished claim, which the routes themselves
  // can't do.
  accounts::Store store = accounts::Store::Open(dir_.File("config.json"));
  auto keys = store.Pending();
  ASSERT_TRUE(keys && keys->size() == 1u);
  // The completed configuration takes over the private key that was stored for the pending
  // account, so the claim fits the key the link was made for.
  other.PrivateKey = (*keys)[0].PrivateKey;
  ASSERT_FALSE(store.Complete(workID, other));
  // The reply says the switch is on its way. The route only queues the account's id; carrying it
  // out is left to whoever reads the channel.
  auto sw = call("POST", "/api/accounts/use?id=" + workID);
  EXPECT_EQ(sw.Status, 200);
  EXPECT_THAT(sw.Body, HasSubstr("\"notice\":\"Switching to Work\u2026\""));
  // The first request has not been read yet, so a second is refused instead of replacing it or
  // waiting behind it.
  auto again = call("POST", "/api/accounts/use?id=Work");
  EXPECT_EQ(again.Status, 409);
  EXPECT_THAT(again.Body, HasSubstr("\"error\":\"a switch is already running\""));
  // The queued value is the id. Reading it also frees the channel.
  EXPECT_EQ(accountSwitchRequests().TryRecv(), std::optional<std::string>(workID));

  auto unknown = call("POST", "/api/accounts/use?id=nope");
  EXPECT_EQ(unknown.Status, 409);
  EXPECT_THAT(unknown.Body, HasSubstr("\"error\":\"no such account\""));

  // The active account can't be removed: the answer is 409, although the body still carries the
  // notice. The account count checked further down shows that it stayed.
  auto removeActive = call("POST", "/api/accounts/remove?id=" + activeName);
  EXPECT_EQ(removeActive.Status, 409);
  EXPECT_THAT(removeActive.Body,
              HasSubstr("\"notice\":\"Account removed from this device; remove the device in that account's console too\""));

  // From here the account answers to Job, and the later requests use the new name.
  EXPECT_EQ(call("POST", "/api/accounts/rename?id=Work&name=Job").Status, 200);
  // The escapes decode to the bytes FF FE, which can't occur in UTF-8. The name is checked after
  // decoding, so escaping does not get it past the check.
  auto bad = call("POST", "/api/accounts/rename?id=Job&name=%FF%FE");
  EXPECT_EQ(bad.Status, 409);
  EXPECT_THAT(bad.Body, HasSubstr("\"error\":\"the name is not valid UTF-8\""));
  // C3 opens a two-byte character and the second byte is missing, so a name cut short is refused
  // as well.
  auto badAdd = call("POST", "/api/accounts/add?name=%C3");
  EXPECT_EQ(badAdd.Status, 409);
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/api/accounts", {}).Body)["accounts"].size(), 2u);  // nothing written
  auto removed = call("POST", "/api/accounts/remove?id=Job");
  EXPECT_EQ(removed.Status, 200);
  EXPECT_EQ(nlohmann::json::parse(removed.Body)["accounts"].size(), 1u);
}

// The ping route against a fake probe.
class APIPingTest : public APIRoutesTest {
 protected:
  // The four peers cover the cases the ping route tells apart: the hub without an address, a
  // direct peer, a relayed one, and a named peer without an address. The second and third keys
  // share the prefix abcd so that a short prefix can be ambiguous.
  void SetUp() override {
    APIRoutesTest::SetUp();
    backend_->dev = true;
    backend_->peers = std::vector<device::PeerInfo>{
        peer(keyHex(9), "", "", false, "", "", 0),  // the hub: no overlay address
        peer("abcd" + keyHex(1).substr(4), "10.0.0.3", "Laptop", true, "established", "192.0.2.1:4500", 1700000000),
        peer("abcd" + keyHex(2).substr(4), "10.0.0.4", "phone", true, "trying"),
        peer(keyHex(5), "", "nohost", true),
    };
    // The probe is set for the whole process and captures this fixture, so TearDown has to take it
    // out before the fixture is gone.
    SetPingProbe([this](const base::Context&, const std::vector<std::string>& addrs,
                        const ProbeOptions& o) -> base::Result<std::map<std::string, ProbeResult>> {
      // Keeps what the route asked for, even when the probe is about to fail.
      probed_ = addrs;
      opts_ = o;
      if (probeErr_) return base::Unexpected(probeErr_);
      std::map<std::string, ProbeResult> out;
      out["10.0.0.3"] = ProbeResult{4, 3, 1234567ns, 9999999ns, 5000999ns, 1500ns};
      return out;
    });
  }
  void TearDown() override {
    // A null function puts the ICMP probe back.
    SetPingProbe(nullptr);
    APIRoutesTest::TearDown();
  }
  // Parses the body whatever the status, since the ping route sends its errors as JSON too.
  nlohmann::json ping(const std::string& q, int wantStatus = 200) {
    auto r = call("GET", "/api/ping" + q, {});
    EXPECT_EQ(r.Status, wantStatus) << q << " " << r.Body;
    return nlohmann::json::parse(r.Body);
  }
  std::vector<std::string> probed_;
  ProbeOptions opts_;
  base::Error probeErr_;
};

// Without a target each peer with an address is pinged. The hub and nohost have none and are left
// out.
TEST_F(APIPingTest, DefaultsEveryMemberAndResultBytes) {
  auto r = call("GET", "/api/ping", {});
  ASSERT_EQ(r.Status, 200);
  EXPECT_THAT(probed_, ElementsAre("10.0.0.3", "10.0.0.4"));
  EXPECT_EQ(opts_.Count, 4);
  EXPECT_EQ(opts_.Interval, 250ms);
  EXPECT_EQ(opts_.Timeout, 1000ms);
  // Times are cut to whole microseconds, not rounded: 1234567 ns gives 1.234 ms, 5000999 ns gives
  // 5 and 1500 ns gives 0.001. One reply of four lost is 25 percent. The phone has no probe
  // result, so it shows the requested 4 as sent with 100 percent loss. Its empty endpoint and
  // missing handshake are left out.
  EXPECT_EQ(r.Body,
            "{\"count\":4,\"interval_ms\":250,\"timeout_ms\":1000,\"results\":["
            "{\"target\":\"10.0.0.3\",\"hostname\":\"Laptop\",\"ip\":\"10.0.0.3\",\"public_key\":\"abcd" +
                keyHex(1).substr(4) +
                "\",\"path\":\"direct\",\"endpoint\":\"192.0.2.1:4500\",\"p2p_state\":\"established\","
                "\"last_handshake\":1700000000,\"sent\":4,\"received\":3,\"loss_pct\":25,"
                "\"min_ms\":1.234,\"avg_ms\":5,\"max_ms\":9.999,\"jitter_ms\":0.001},"
                "{\"target\":\"10.0.0.4\",\"hostname\":\"phone\",\"ip\":\"10.0.0.4\",\"public_key\":\"abcd" +
                keyHex(2).substr(4) +
                "\",\"path\":\"relay\",\"p2p_state\":\"trying\",\"sent\":4,\"received\":0,\"loss_pct\":100,"
                "\"min_ms\":0,\"avg_ms\":0,\"max_ms\":0,\"jitter_ms\":0}]}\n");
}

TEST_F(APIPingTest, LimitsAndClamps) {
  struct Case {
    std::string query;
    int count;
    int64_t interval, timeout;
  };
  // Count stops at 20, the interval is held to 50..5000 ms and the timeout to 100..10000 ms. With
  // 20, 5000 and 10000 the count is cut further: eleven probes make ten gaps of 5 s plus a last
  // timeout of 10 s, 60 s in all. Of a repeated parameter the first value counts.
  const Case cases[] = {
      {"?count=50", 20, 250, 1000},
      {"?interval=10", 4, 50, 1000},
      {"?interval=9000&count=2", 2, 5000, 1000},
      {"?timeout=20000", 4, 250, 10000},
      {"?timeout=1", 4, 250, 100},
      {"?count=20&interval=5000&timeout=10000", 11, 5000, 10000},
      {"?count=3&count=9", 3, 250, 1000},
  };
  for (const auto& c : cases) {
    auto j = ping(c.query + "&target=10.0.0.3");
    EXPECT_EQ(j["count"], c.count) << c.query;
    EXPECT_EQ(j["interval_ms"], c.interval) << c.query;
    EXPECT_EQ(j["timeout_ms"], c.timeout) << c.query;
    // The probe must get the limited count too, not just the reply that reports it.
    EXPECT_EQ(opts_.Count, c.count);
  }
  // A count that is zero, negative or not a number is an error, not something to clamp. The reply
  // then has zeros for the settings and null for the results.
  const std::string zeros = "\"count\":0,\"interval_ms\":0,\"timeout_ms\":0,\"results\":null,\"error\":";
  for (const char* q : {"?count=0", "?count=-3", "?count=abc"}) {
    EXPECT_EQ(call("GET", std::string("/api/ping") + q, {}).Body, "{" + zeros + "\"count must be a positive integer\"}\n");
  }
  // A negative interval is refused although a small one such as 10 is raised to 50. A unit as in
  // 1s is refused too.
  EXPECT_EQ(ping("?interval=-1", 400)["error"], "interval must be milliseconds");
  EXPECT_EQ(ping("?timeout=1s", 400)["error"], "timeout must be milliseconds");
}

// A target may be an address, a hostname, or the start of a public key in hex or base64. The cases
// show how these are told apart and which mistakes stop the whole request.
TEST_F(APIPingTest, TargetResolution) {
  const std::string k1 = "abcd" + keyHex(1).substr(4);
  // The same key in its base64 form, so both spellings have to lead to one peer.
  const std::string b64 = base::Base64Encode(*base::HexDecode(k1));
  struct Case {
    std::string query;
    std::vector<std::string> probed;  // empty: an error
    std::string error;
  };
  // Repeated and comma-separated targets are joined in order, blanks are skipped and duplicates
  // dropped. Hostnames and hex prefixes match in any letter case, base64 ones only as written.
  // Both keys begin with abc, yet abc finds no peer while abcd is ambiguous, so a prefix counts
  // from four characters. One bad target fails the request even after a good one.
  const Case cases[] = {
      {"?target=10.0.0.4&target=laptop,%20,10.0.0.4", {"10.0.0.4", "10.0.0.3"}, ""},
      {"?target=LAPTOP", {"10.0.0.3"}, ""},
      {"?target=" + base::ToUpper(k1.substr(0, 10)), {"10.0.0.3"}, ""},
      {"?target=" + b64.substr(0, 6), {"10.0.0.3"}, ""},
      {"?target=" + base::ToLower(b64.substr(0, 6)), {}, base::ToLower(b64.substr(0, 6)) + ": no peer with that IP, hostname or public key"},
      {"?target=abc", {}, "abc: no peer with that IP, hostname or public key"},
      {"?target=abcd", {}, "abcd: matches more than one peer"},
      {"?target=nohost", {}, "nohost: peer has no VPN IP yet"},
      {"?target=fd00::1", {}, "fd00::1: only IPv4 targets are supported"},
      {"?target=::ffff:10.0.0.5", {"10.0.0.5"}, ""},
      {"?target=10.0.0.3&target=fd00::1", {}, "fd00::1: only IPv4 targets are supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Emptied for each case, or the addresses of the case before would hide whether an error
    // stopped the request before the probe.
    probed_.clear();
    auto j = ping(c.query, c.error.empty() ? 200 : 400);
    if (c.error.empty()) {
      EXPECT_EQ(probed_, c.probed);
    } else {
      EXPECT_EQ(j["error"], c.error);
      EXPECT_TRUE(probed_.empty());
    }
  }
  // The reply repeats the target as it was typed and gives the plain IPv4 address as ip. No peer
  // has that address, so the path is unknown.
  auto mapped = ping("?target=::ffff:10.0.0.5");
  EXPECT_EQ(mapped["results"][0]["target"], "::ffff:10.0.0.5");
  EXPECT_EQ(mapped["results"][0]["ip"], "10.0.0.5");
  EXPECT_EQ(mapped["results"][0]["path"], "unknown");

  // 300 addresses: the first 256 are probed.
  std::string many = "?target=";
  for (int i = 0; i < 300; ++i) many += (i ? "," : "") + std::string("10.1.") + std::to_string(i / 256) + "." + std::to_string(i % 256);
  ping(many);
  ASSERT_EQ(probed_.size(), 256u);
  EXPECT_EQ(probed_.back(), "10.1.0.255");

  // With the device down the backend's peers are gone, so a ping without a target has nothing to
  // send to and answers 400.
  backend_->dev = false;  // no peers
  EXPECT_EQ(ping("", 400)["error"], "no peers with a VPN IP to ping");
}

TEST_F(APIPingTest, OnePingAtATimeAndProbeFailure) {
  // Filling the slot by hand plays a ping that is still running, without a second thread.
  ASSERT_TRUE(pingSlot().TrySend(1));  // a ping is running
  auto busy = ping("?target=10.0.0.3", 429);
  EXPECT_EQ(busy["error"], "another ping is already running; try again shortly");
  EXPECT_TRUE(busy["results"].is_null());
  ASSERT_TRUE(pingSlot().TryRecv());
  ping("?target=10.0.0.3");
  ping("?target=10.0.0.3");  // the slot came back
  probeErr_ = base::Error::New("socket: operation not permitted");
  EXPECT_EQ(call("GET", "/api/ping?target=10.0.0.3", {}).Body,
            "{\"count\":0,\"interval_ms\":0,\"timeout_ms\":0,\"results\":null,"
            "\"error\":\"ping failed: socket: operation not permitted\"}\n");
  // A failed probe has to give the slot back as well, or each later ping would be answered with
  // 429.
  EXPECT_EQ(pingSlot().Size(), 0u);
}

TEST(APIQuery, ParsesLikeGo) {
  // Pairs keep their order and repeats, which is what lets the first value count. A plus becomes a
  // space, the empty piece in && is skipped, and c without '=' gets an empty value. bad=%zz and
  // the piece with a semicolon are dropped without hurting their neighbours. Keys are decoded too,
  // so %41=%42 is A=B.
  auto q = parseQuery("a=1&b=x+y&a=2&&c&bad=%zz&semi=1;2&%41=%42&e=");
  std::vector<std::pair<std::string, std::string>> want{{"a", "1"}, {"b", "x y"}, {"a", "2"}, {"c", ""}, {"A", "B"}, {"e", ""}};
  EXPECT_EQ(q, want);
  // An escape that is cut short drops its pair, leaving an empty list and no error.
  EXPECT_TRUE(parseQuery("%").empty());
  EXPECT_TRUE(parseQuery("x=%4").empty());
}

}  // namespace
}  // namespace rodiravo::agent
