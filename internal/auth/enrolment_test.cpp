// Enrolment against a fake console on loopback: TLS with a CA made for the
// run, the signed claim poll, the claim-wait WebSocket, the device login and
// the credential registration with its sealed configuration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <future>
#include <sstream>

#include "internal/auth/claim.hpp"
#include "internal/auth/claim_wait.hpp"
#include "internal/auth/fake_console_test.hpp"
#include "internal/auth/login.hpp"
#include "internal/auth/signing.hpp"
#include "internal/base/env.hpp"
#include "internal/base/log.hpp"

namespace rodiravo::auth {
namespace {

using namespace std::chrono_literals;
using testing::FakeConsole;
using testing::Reply;
using testing::Request;
using testing::TestPKI;
using testing::WsConn;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// SetUpTestSuite puts this key in the environment, which is where the code under test gets it,
// since FetchClaimConfig and WaitClaimConfig take no key argument. The console handlers check
// signatures with the same constant, and the device login tests pass it as the client id.
const std::string kKey = "TestAgentKey-0123456789a";
const std::string kDevice = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Holds +, / and =, the base64 characters that have to be percent-escaped in a query string, so an
// unescaped key shows up in the request target.
const std::string kClaimPub = "ab+cd/ef=";

// A clock whose sleeps return at once and move its time forward; the waits
// it was asked for are recorded.
class InstantClock : public base::Clock {
 public:
  // Now and SteadyNow add the same offset_, so a sleep moves wall time and steady time by the same
  // amount and the two never drift apart.
  WallTime Now() override {
    std::lock_guard lk(mu_);
    return wall_ + offset_;
  }
  SteadyTime SteadyNow() override {
    std::lock_guard lk(mu_);
    return steady_ + offset_;
  }
  // A context that has already ended returns its error first, so that wait is neither recorded nor
  // added to the time. The record is cut to whole seconds while the clock moves by the full
  // duration: a sleep of 1500 ms is stored as 1 but advances the time by 1.5 s.
  base::Error SleepFor(const base::Context& ctx, std::chrono::nanoseconds d) override {
    if (base::Error e = ctx.Err()) return e;
    std::lock_guard lk(mu_);
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    offset_ += d;
    return {};
  }
  // Returns a copy made under the lock. The list is never cleared, so a test that runs several
  // flows on one clock sees the waits of all of them in one sequence.
  std::vector<long long> Sleeps() {
    std::lock_guard lk(mu_);
    return sleeps_;
  }

 private:
  // Guards offset_ and sleeps_, which SleepFor changes together. The two start times below are
  // fixed when the clock is built.
  std::mutex mu_;
  WallTime wall_ = std::chrono::system_clock::now();
  SteadyTime steady_ = std::chrono::steady_clock::now();
  std::chrono::nanoseconds offset_{0};
  std::vector<long long> sleeps_;
};

Reply JSON(int status, const nlohmann::ordered_json& j) { return Reply{status, j.dump()}; }

// A fully filled configuration that is already claimed. Tests that need a pending claim set
// Claimed to false on their copy and leave the other fields in place.
ClaimConfig sampleClaim() {
  ClaimConfig c;
  c.Claimed = true;
  c.PublicKey = kClaimPub;
  c.AssignedIP = "100.64.0.7/32";
  c.ServerKey = "SGVsbG9IdWJLZXlIZWxsb0h1YktleUhlbGxvSHViIT0=";
  c.Endpoint = "hub.example.test:51820";
  c.AllowedIPs = {"100.64.0.0/10"};
  c.DNSServers = {"100.64.0.1"};
  c.PersistentKeepalive = 25;
  c.MTU = 1380;
  c.ListenPort = 51820;
  return c;
}

std::string claimJSON(const ClaimConfig& c) { return nlohmann::ordered_json(c).dump(); }

// Base of all the fixtures here. The test CA is made once per test suite because it is costly,
// while console, clock and captured output are new for each test. DeviceFlowTest and
// RegistrationTest inherit the static set-up, so each of those suites makes its own CA and deletes
// it at its end.
class EnrolmentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPKI("console");
    base::Setenv("NORVALE_AGENT_KEY", kKey);
    // A proxy set in the environment of the machine running the tests would otherwise divert the
    // requests away from the loopback console.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
      base::Unsetenv(v);
    }
  }
  static void TearDownTestSuite() {
    delete pki_;
    // All derived suites share this one pointer, so it is cleared for the next SetUpTestSuite to
    // fill again.
    pki_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body but still run TearDown, which copes
    // with console_ being null.
    ASSERT_TRUE(pki_->ok()) << "openssl could not make the test CA";
    console_ = std::make_unique<FakeConsole>(pki_);
    // The settings receive pointers to members of this fixture, so they have to be replaced before
    // the fixture is destroyed; TearDown does that.
    SetEnrolmentSettings({pki_->CAFile(), &clock_, &ui_});
  }
  void TearDown() override {
    // The settings are reset before the console goes away, so nothing keeps pointing at clock_ and
    // ui_ once the test object is gone.
    SetEnrolmentSettings({});
    console_.reset();
  }

  static TestPKI* pki_;
  std::unique_ptr<FakeConsole> console_;
  InstantClock clock_;
  std::ostringstream ui_;
  // Short limits for the claim wait: a read deadline of 300 ms and a message limit of 1 MiB. Tests
  // that need other limits copy this value and change single fields.
  ClaimWaitTimings fast_{std::chrono::milliseconds(5000), std::chrono::milliseconds(300), 1 << 20};
};
TestPKI* EnrolmentTest::pki_ = nullptr;

// ---- signed headers ----

TEST(SignedHeaders, GoldenValueForFixedKeyTimeAndDevice) {
  // Time and device id are passed in, so the result depends on no clock and can be compared with a
  // fixed value.
  const auto h = SignedAgentHeadersAt(kKey, 1700000000, kDevice);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"X-Norvale-Ts", "1700000000"}));
  EXPECT_EQ(h[1], (std::pair<std::string, std::string>{"X-Norvale-Device", kDevice}));
  EXPECT_EQ(h[2].first, "X-Norvale-Sig");
  // The literal pins the format itself. If agent and console helper were changed in the same way,
  // the comparison between them would still pass, but this one would fail.
  EXPECT_EQ(h[2].second, "27c4cde3fe3eb3dd3eacc0774195a72fab3a66c0caf54a4191541e6f8e7dfa06");
  // The console side computes the same value on its own.
  EXPECT_EQ(h[2].second, testing::ConsoleSignature(kKey, "1700000000", kDevice));
  // Time and device id are both covered.
  EXPECT_NE(AgentSignature(kKey, 1700000001, kDevice), h[2].second);
  // The replacement id has 64 characters like kDevice, so only the content differs, not the
  // length. The key below likewise has the same length as kKey.
  EXPECT_NE(AgentSignature(kKey, 1700000000, std::string(63, '0') + "1"), h[2].second);
  EXPECT_NE(AgentSignature("OtherAgentKey-0123456789", 1700000000, kDevice), h[2].second);
}

// ---- claim poll ----

TEST_F(EnrolmentTest, ClaimPollIsSignedAndEscapesTheKey) {
  // A bad signature is answered with 401, so a signing mistake surfaces as a failed fetch and not
  // only in the recorded headers.
  console_->OnHTTP([](const Request& r) {
    if (r.path != "/api/agent/claim-config") return Reply{404, ""};
    if (!testing::SignatureValid(r, kKey)) return Reply{401, ""};
    ClaimConfig c;
    c.Claimed = false;
    return Reply{200, claimJSON(c)};
  });
  // The slash after the URL and the blanks around the key must both be removed. The target checked
  // below would otherwise hold a double slash or escaped blanks.
  auto c = FetchClaimConfig(base::Background(), console_->URL() + "/", kDevice, " " + kClaimPub + " ");
  // gtest evaluates the streamed text only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_FALSE(c->Claimed);
  const auto reqs = console_->Requests();
  // One request and no more: a reply saying the claim is still pending is returned to the caller,
  // and FetchClaimConfig does not poll again by itself.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/agent/claim-config?public_key=ab%2Bcd%2Fef%3D");
  EXPECT_EQ(reqs[0].Header("x-norvale-device"), kDevice);
}

TEST_F(EnrolmentTest, ClaimPollReplies) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want;  // "" = success
  };
  // Well-formed JSON whose string value alone fills 1 MiB, so the decode failure expected for it
  // comes from the size and not from the syntax.
  const std::string big = "{\"claimed\":true,\"endpoint\":\"" + std::string(1 << 20, 'x') + "\"}";
  // The expected texts are compared as prefixes, which leaves out the wording of the JSON parser
  // after "decode claim config response: ". An empty body has its own text, EOF. In the last case
  // decoding stops after the first complete value, so what follows it does no harm.
  const std::vector<Case> cases = {
      {"401", {401, "nope"}, "claim config rejected (401): invalid signature or timestamp out of window"},
      {"503", {503, ""}, "claim config unavailable (503)"},
      {"404", {404, ""}, "unexpected status from claim config endpoint: 404"},
      {"500", {500, "{}"}, "unexpected status from claim config endpoint: 500"},
      {"not json", {200, "<html>"}, "decode claim config response: "},
      {"empty", {200, ""}, "decode claim config response: EOF"},
      {"wrong type", {200, "{\"claimed\":\"yes\"}"}, "decode claim config response: "},
      {"oversized", {200, big}, "decode claim config response: "},
      {"trailing data ignored", {200, "{\"claimed\":true} trailing"}, ""},
  };
  for (const auto& c : cases) {
    console_->OnHTTP([&](const Request&) { return c.reply; });
    auto r = FetchClaimConfig(base::Background(), console_->URL(), kDevice, kClaimPub);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_THAT(r.error().Text(), StartsWith(c.want)) << c.name;
    }
  }
}

TEST_F(EnrolmentTest, ClaimArrivesAfterSeveralPolls) {
  std::atomic<int> polls{0};
  console_->OnHTTP([&](const Request& r) {
    EXPECT_TRUE(testing::SignatureValid(r, kKey));
    ClaimConfig c = sampleClaim();
    // Polls 1 to 3 answer with Claimed false and the fourth with true. The other fields are filled
    // from the start, so the caller has to go by Claimed and not by the presence of an address.
    c.Claimed = ++polls >= 4;
    return Reply{200, claimJSON(c)};
  });
  ClaimConfig got;
  // The bound of 10 turns a claim that never arrives into a failed expectation instead of an
  // endless loop.
  for (int i = 0; i < 10 && !got.Claimed; ++i) {
    auto r = FetchClaimConfig(base::Background(), console_->URL(), kDevice, kClaimPub);
    ASSERT_TRUE(r) << r.error().Text();
    got = *r;
  }
  EXPECT_EQ(polls.load(), 4);
  EXPECT_TRUE(got.Claimed);
  EXPECT_EQ(got.AssignedIP, "100.64.0.7/32");
  EXPECT_EQ(got.AllowedIPs, std::vector<std::string>{"100.64.0.0/10"});
  EXPECT_EQ(got.MTU, 1380);
  // The pooled client kept one connection for all polls.
  EXPECT_EQ(console_->Connections(), 1);
}

// ---- TLS verification and the client's limits ----

TEST_F(EnrolmentTest, UntrustedOrMismatchedCertificateIsRefused) {
  // The console would answer every request with 200, so a failure below can only come from the
  // connection and not from the reply.
  console_->OnHTTP([](const Request&) { return Reply{200, "{}"}; });
  TestPKI other("other");
  ASSERT_TRUE(other.ok());
  // The client now trusts a CA that did not issue the console's certificate. The poll and the
  // WebSocket wait are both tried, because each reports the failure with its own prefix.
  SetEnrolmentSettings({other.CAFile(), &clock_, &ui_});
  auto r = FetchClaimConfig(base::Background(), console_->URL(), kDevice, kClaimPub);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("fetch claim config: Get \""));
  auto w = WaitClaimConfig(base::Background(), console_->URL(), kDevice, kClaimPub, fast_);
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().Text(), StartsWith("claim wait websocket failed: "));

  // Trusted CA, but the certificate names 127.0.0.1 only.
  SetEnrolmentSettings({pki_->CAFile(), &clock_, &ui_});
  r = FetchClaimConfig(base::Background(), console_->URLWithHost("localhost"), kDevice, kClaimPub);
  ASSERT_FALSE(r);
  w = WaitClaimConfig(base::Background(), console_->URLWithHost("localhost"), kDevice, kClaimPub, fast_);
  ASSERT_FALSE(w);
  EXPECT_TRUE(console_->Requests().empty()) << "nothing may be sent over an unverified connection";
}

TEST_F(EnrolmentTest, HttpClientLimits) {
  console_->OnHTTP([](const Request& r) {
    // The body of 3000 bytes is three times the limit set below. The same reply is an error for
    // the first client and a cut body for the second.
    if (r.path == "/big") return Reply{200, std::string(3000, 'a')};
    if (r.path == "/slow") {
      // Sleeps in real time, far beyond the 200 ms deadline of the request, so the reply cannot
      // arrive first.
      std::this_thread::sleep_for(3s);
      return Reply{200, "late"};
    }
    return Reply{200, "ok"};
  });
  base::HttpClientOptions o;
  o.ca_file = pki_->CAFile();
  o.max_body_bytes = 1000;
  base::HttpClient strict(o);
  auto r = strict.Do(base::Background(), {"GET", console_->URL() + "/big", {}, ""});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("http response body exceeds 1000 bytes"));

  // Only this option changes, so the pair of clients shows its effect: the body ends at exactly
  // 1000 bytes and the truncated flag tells the caller that data is missing.
  o.truncate_body = true;
  base::HttpClient cut(o);
  r = cut.Do(base::Background(), {"GET", console_->URL() + "/big", {}, ""});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body.size(), 1000u);
  EXPECT_TRUE(r->truncated);

  // This deadline runs in real time and belongs to the context, not to the client options, so the
  // error must be recognisable with base::Is as well as by its text.
  auto [dctx, dcancel] = base::WithTimeout(base::Background(), 200ms);
  r = cut.Do(dctx, {"GET", console_->URL() + "/slow", {}, ""});
  dcancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Text();
  EXPECT_THAT(r.error().Text(), HasSubstr("context deadline exceeded"));
}

TEST_F(EnrolmentTest, RedirectsAreOnlyFollowedWhereAllowedAndNeverLeaveHttps) {
  // A null PKI makes a console that speaks plain HTTP. It answers with 200, so a client that
  // followed the redirect to it would succeed and leave a recorded request.
  FakeConsole plain(nullptr);
  plain.OnHTTP([](const Request&) { return Reply{200, "plain"}; });
  const std::string plainURL = plain.URL();
  console_->OnHTTP([&](const Request& r) {
    if (r.path == "/hop") return Reply{302, "", "text/plain", {{"Location", "/landed"}}};
    if (r.path == "/to-http") return Reply{302, "", "text/plain", {{"Location", plainURL + "/x"}}};
    return Reply{200, "landed"};
  });
  base::HttpClientOptions o;
  o.ca_file = pki_->CAFile();
  base::HttpClient noRedirects(o);
  auto r = noRedirects.Do(base::Background(), {"GET", console_->URL() + "/hop", {}, ""});
  ASSERT_TRUE(r) << r.error().Text();
  // With the default options the 302 itself is the result and not an error, and its Location
  // header stays readable for the caller.
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->Header("location"), "/landed");

  // The options are reused with up to three hops allowed. This lets the relative Location succeed,
  // so the failure of /to-http right after it comes from the change of scheme and not from the hop
  // count.
  o.max_redirects = 3;
  base::HttpClient follows(o);
  r = follows.Do(base::Background(), {"GET", console_->URL() + "/hop", {}, ""});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "landed");
  r = follows.Do(base::Background(), {"GET", console_->URL() + "/to-http", {}, ""});
  EXPECT_FALSE(r) << "a redirect from https to plain http must not be followed";
  EXPECT_TRUE(plain.Requests().empty());
}

// ---- claim wait ----

TEST_F(EnrolmentTest, ClaimWaitNestedFlatAndIgnoredMessages) {
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    std::string wantEndpoint;
  };
  // A complete configuration that differs from a valid one only in the claimed flag, used to show
  // that the flag alone decides.
  ClaimConfig unclaimed = sampleClaim();
  unclaimed.Claimed = false;
  ClaimConfig nested = sampleClaim();
  nested.Endpoint = "nested.example.test:1";
  // When a message has a "claim" object, that object decides; with "claim" null the fields of the
  // message itself are read. Messages without a finished claim are skipped and the wait goes on.
  // In the last case the outer claimed is true but the nested one is false, so the first message
  // is ignored and the second supplies later:3.
  const std::vector<Case> cases = {
      {"nested", {R"({"type":"claim","claimed":true,"claim":)" + claimJSON(nested) + "}"}, "nested.example.test:1"},
      {"flat",
       {R"({"type":"x","claimed":true,"claim":null,"public_key":"k","assigned_ip":"100.64.0.9/32","server_key":"s","endpoint":"flat:2","allowed_ips":["0.0.0.0/0"],"mtu":1400})"},
       "flat:2"},
      {"unclaimed first",
       {R"({"type":"status","claimed":false})", R"({"claimed":true,"claim":)" + claimJSON(nested) + "}"},
       "nested.example.test:1"},
      {"nested unclaimed wins over top level",
       {R"({"claimed":true,"claim":)" + claimJSON(unclaimed) + "}", R"({"claimed":true,"endpoint":"later:3"})"},
       "later:3"},
  };
  for (const auto& c : cases) {
    // Set before the first message goes out, so it has its value by the time WaitClaimConfig
    // returns a claim.
    std::string handshakeOK;
    console_->OnWebSocket([&](WsConn& ws, const Request& r) {
      handshakeOK = testing::SignatureValid(r, kKey) ? "signed" : "unsigned";
      EXPECT_EQ(r.path, "/api/agent/claim-wait");
      EXPECT_EQ(r.query, "public_key=ab%2Bcd%2Fef%3D");
      for (const auto& m : c.messages) ws.Text(m);
      // Keeps the server side of the connection up until the client ends it, so the client is not
      // cut off while it still reads.
      ws.WaitClosed();
    });
    auto got = WaitClaimConfig(base::Background(), console_->URL(), kDevice, kClaimPub, fast_);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_TRUE(got->Claimed) << c.name;
    EXPECT_EQ(got->Endpoint, c.wantEndpoint) << c.name;
    EXPECT_EQ(handshakeOK, "signed") << c.name;
  }
}

TEST_F(EnrolmentTest, ClaimWaitPingsKeepTheWaitOpenSilenceEndsIt) {
  console_->OnWebSocket([&](WsConn& ws, const Request&) {
    for (int i = 0; i < 6; ++i) {  // 600 ms of pings against a 300 ms read deadline
      std::this_thread::sleep_for(100ms);
      ws.Ping("p");
    }
    // Sent after about 600 ms, twice the read deadline, so it is received only if the pings before
    // it have each pushed the deadline back.
    ws.Text(R"({"claimed":true,"endpoint":"after-pings:1"})");
    ws.WaitClosed();
  });
  auto got = WaitClaimConfig(base::Background(), console_->URL(), kDevice, kClaimPub, fast_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Endpoint, "after-pings:1");

  // The server now accepts the connection and sends nothing at all, so no frame renews the read
  // deadline.
  console_->OnWebSocket([&](WsConn& ws, const Request&) { ws.WaitClosed(); });
  const auto start = std::chrono::steady_clock::now();
  got = WaitClaimConfig(base::Background(), console_->URL(), kDevice, kClaimPub, fast_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "claim wait websocket read: i/o timeout");
  // Measured on the real clock, since socket deadlines do not follow InstantClock. Ten times the
  // 300 ms deadline leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(EnrolmentTest, ClaimWaitPongThatCannotBeWrittenEndsTheWait) {
  // The server pings without ever reading, so the pongs fill both socket
  // buffers and one blocks; the write limit ends the wait long before the
  // read deadline would.
  FakeConsole plain(nullptr);
  // Runs once over plain TCP and once over TLS, so the write limit has to hold for both kinds of
  // connection.
  for (FakeConsole* server : {&plain, console_.get()}) {
    server->OnWebSocket([](WsConn& ws, const Request&) {
      // 125 bytes is the largest payload a WebSocket control frame may carry. Since a pong repeats
      // the payload of its ping, this fills the buffers with the fewest frames.
      const std::string payload(125, 'p');
      // Ends when Ping reports failure, which happens once the client has dropped the connection.
      while (ws.Ping(payload)) {
      }
    });
    ClaimWaitTimings t = fast_;
    // Filling the socket buffers takes tens of thousands of pongs, which
    // under sanitizers on a loaded machine can take half a minute: the read
    // deadline sits far beyond that.
    t.read = std::chrono::milliseconds(600000);
    t.write = std::chrono::milliseconds(200);
    const auto start = std::chrono::steady_clock::now();
    auto got = WaitClaimConfig(base::Background(), server->URL(), kDevice, kClaimPub, t);
    ASSERT_FALSE(got);
    // A blocked write gives the same text as a read that timed out, so the text cannot tell which
    // limit fired. The elapsed time below does: under 300 s rules out the 600 s read deadline.
    EXPECT_EQ(got.error().Text(), "claim wait websocket read: i/o timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300s);
  }
}

TEST_F(EnrolmentTest, ClaimWaitReadFailures) {
  struct Case {
    const char* name;
    std::function<void(WsConn&)> script;
    std::string want;
    int wantPeerClose;  // -1: not checked
  };
  // Each script ends the wait in a different way, and the expected text is a prefix. The close
  // case carries the server's code and reason into the error. The last message is 10 bytes over
  // the 1 MiB limit of fast_, and there the client also has to tell the server why it leaves, with
  // close code 1009, message too big.
  const std::vector<Case> cases = {
      {"not json", [](WsConn& ws) { ws.Text("hello"); }, "claim wait websocket read: ", -1},
      {"empty message", [](WsConn& ws) { ws.Text(""); }, "claim wait websocket read: EOF", -1},
      {"server close", [](WsConn& ws) { ws.Close(1000, "bye"); },
       "claim wait websocket read: websocket: close 1000 (normal): bye", -1},
      {"too big", [](WsConn& ws) { ws.Text(std::string((1 << 20) + 10, ' ')); },
       "claim wait websocket read: websocket: read limit exceeded", 1009},
  };
  // Plain ws: the 1 MiB write must finish before the agent's close grace
  // ends, which TLS under a sanitizer can make too slow to check the 1009.
  FakeConsole plain(nullptr);
  for (const auto& c : cases) {
    // Each case has its own result: an earlier case's server may still be
    // finishing when the next one starts.
    auto peerClose = std::make_shared<std::promise<int>>();
    // Taken before the handler is installed, so the test holds the future no matter how early the
    // server finishes.
    auto peerCloseCode = peerClose->get_future();
    // The promise is shared because the handler may still run after this iteration has ended. The
    // reference to c stays valid since cases is declared before plain and so outlives it. A
    // promise takes only one value, so a case may open just one connection.
    plain.OnWebSocket([&c, peerClose](WsConn& ws, const Request&) {
      c.script(ws);
      peerClose->set_value(ws.WaitClosed());
    });
    ClaimWaitTimings roomy = fast_;
    roomy.read = std::chrono::milliseconds(5000);  // a sanitizer build reads 1 MiB slowly
    auto got = WaitClaimConfig(base::Background(), plain.URL(), kDevice, kClaimPub, roomy);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().Text(), StartsWith(c.want)) << c.name;
    if (c.wantPeerClose >= 0) {
      // The limited wait makes a close that never arrives fail the test instead of hanging it.
      ASSERT_EQ(peerCloseCode.wait_for(30s), std::future_status::ready) << c.name;
      EXPECT_EQ(peerCloseCode.get(), c.wantPeerClose) << c.name;
    }
  }
}

TEST_F(EnrolmentTest, ClaimWaitRefusedThenPolling) {
  int polls = 0;
  // No WebSocket handler is installed here, so the upgrade request reaches this HTTP handler and
  // gets a 401. It returns before the counter, so polls counts the signed polls alone.
  console_->OnHTTP([&](const Request& r) {
    if (r.path == "/api/agent/claim-wait") return Reply{401, "unauthorized", "text/plain"};
    ClaimConfig c = sampleClaim();
    c.Claimed = ++polls >= 3;
    return Reply{200, claimJSON(c)};
  });
  auto got = WaitClaimConfig(base::Background(), console_->URL(), kDevice, kClaimPub, fast_);
  ASSERT_FALSE(got);
  // When the server did answer the handshake, its status is part of the error, so the caller can
  // tell a refusal from a failed connection.
  EXPECT_EQ(got.error().Text(), "claim wait websocket failed: websocket: bad handshake (status 401)");
  // The caller falls back to the signed poll.
  ClaimConfig claim;
  // Leaves the loop after 10 polls even if no claim comes. The expected path is two pending
  // answers and a claim on the third.
  while (!claim.Claimed && polls < 10) {
    auto r = FetchClaimConfig(base::Background(), console_->URL(), kDevice, kClaimPub);
    ASSERT_TRUE(r) << r.error().Text();
    claim = *r;
  }
  EXPECT_TRUE(claim.Claimed);
  EXPECT_EQ(polls, 3);
}

TEST_F(EnrolmentTest, ClaimWaitOverPlainHttpAndBadScheme) {
  FakeConsole plain(nullptr);
  // A portal URL with http leads to an unencrypted WebSocket, and the handshake must be signed
  // there too.
  plain.OnWebSocket([&](WsConn& ws, const Request& r) {
    EXPECT_TRUE(testing::SignatureValid(r, kKey));
    ws.Text(R"({"claimed":true,"claim":{"claimed":true,"endpoint":"ws:1"}})");
    ws.WaitClosed();
  });
  auto got = WaitClaimConfig(base::Background(), plain.URL(), kDevice, kClaimPub, fast_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Endpoint, "ws:1");

  // The scheme is refused with its own message, without the "claim wait websocket failed" prefix
  // that connection errors carry.
  got = WaitClaimConfig(base::Background(), "ftp://127.0.0.1:1", kDevice, kClaimPub, fast_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "unsupported portal scheme for claim wait: ftp");

  // Nothing listens: the dial fails without an HTTP status.
  got = WaitClaimConfig(base::Background(), "http://127.0.0.1:1", kDevice, kClaimPub, fast_);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), StartsWith("claim wait websocket failed: "));
  // A status appears only when an HTTP response was received, and a refused connection has none.
  EXPECT_THAT(got.error().Text(), ::testing::Not(HasSubstr("(status")));
}

TEST_F(EnrolmentTest, ProxyFromTheEnvironment) {
  FakeConsole proxy(nullptr);
  // For a plain http URL the client sends the proxy the absolute URL as the request target.
  // Returning it as the endpoint shows what the proxy was asked for.
  proxy.OnHTTP([](const Request& r) {
    ClaimConfig c = sampleClaim();
    c.Endpoint = r.target;  // tell the test what the proxy was asked for
    return Reply{200, claimJSON(c)};
  });
  // The WebSocket goes through a CONNECT tunnel, and the fake proxy itself plays the target inside
  // it. The Host header it echoes must name the console and not the proxy.
  proxy.OnWebSocket([](WsConn& ws, const Request& r) {
    ws.Text(R"({"claimed":true,"endpoint":")" + r.Header("host") + R"("})");
    ws.WaitClosed();
  });
  base::Setenv("HTTP_PROXY", proxy.URL());
  auto c = FetchClaimConfig(base::Background(), "http://console.example.test", kDevice, kClaimPub);
  auto w = WaitClaimConfig(base::Background(), "http://console.example.test:8080", kDevice, kClaimPub, fast_);
  // Removed before the first assertion, because a failing ASSERT returns at once and would leave
  // the proxy set for later tests.
  base::Unsetenv("HTTP_PROXY");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Endpoint, "http://console.example.test/api/agent/claim-config?public_key=ab%2Bcd%2Fef%3D");
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(w->Endpoint, "console.example.test:8080");
  const auto reqs = proxy.Requests();
  // In order: the GET for the poll, the CONNECT that opens the tunnel, and the WebSocket upgrade
  // sent inside the tunnel. The last one has to carry the signature.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].method, "CONNECT");
  EXPECT_EQ(reqs[1].target, "console.example.test:8080");
  EXPECT_TRUE(testing::SignatureValid(reqs[2], kKey));
}

// An https proxy: TLS to the proxy, CONNECT inside it, then the target's
// own TLS inside that tunnel for wss (and plain WebSocket for ws).
TEST_F(EnrolmentTest, ClaimWaitThroughAnHTTPSProxy) {
  console_->OnWebSocket([](WsConn& ws, const Request& r) {
    ws.Text(R"({"claimed":true,"endpoint":")" + r.Header("host") + R"("})");
    ws.WaitClosed();
  });
  const std::string proxyURL = "https://" + console_->URL().substr(std::string("https://").size());
  struct Case {
    std::string url;
    bool inner;
  };
  // The http URL leads to a WebSocket without TLS of its own inside the tunnel, the https URL to
  // one with a second TLS layer.
  for (const Case& c : {Case{"http://console.example.test:8080", false}, Case{"https://console.example.test", true}}) {
    SCOPED_TRACE(c.url);
    // The console plays both proxy and target, so it must know beforehand whether to expect
    // another TLS handshake after CONNECT.
    console_->TLSInTunnel(c.inner);
    base::Setenv("HTTP_PROXY", proxyURL);
    base::Setenv("HTTPS_PROXY", proxyURL);
    auto w = WaitClaimConfig(base::Background(), c.url, kDevice, kClaimPub, fast_);
    base::Unsetenv("HTTP_PROXY");
    base::Unsetenv("HTTPS_PROXY");
    ASSERT_TRUE(w) << w.error().Text();
    // The Host header leaves out the port when it is the default for the scheme, so https gives
    // the bare name, while the CONNECT target below must always name the port, here 443.
    EXPECT_EQ(w->Endpoint, c.inner ? "console.example.test" : "console.example.test:8080");
    const auto reqs = console_->Requests();
    ASSERT_GE(reqs.size(), 2u);
    // Counted from the end because the console keeps its requests over both rounds: after the
    // second round there are at least four, and the last two belong to the current case.
    EXPECT_EQ(reqs[reqs.size() - 2].method, "CONNECT");
    EXPECT_EQ(reqs[reqs.size() - 2].target, c.inner ? "console.example.test:443" : "console.example.test:8080");
    EXPECT_TRUE(testing::SignatureValid(reqs.back(), kKey));
  }

  // A proxy whose certificate the client does not trust: the proxy step fails.
  TestPKI other("other");
  ASSERT_TRUE(other.ok());
  FakeConsole untrusted(&other);
  base::Setenv("HTTP_PROXY", untrusted.URL());
  auto w = WaitClaimConfig(base::Background(), "http://console.example.test:8080", kDevice, kClaimPub, fast_);
  base::Unsetenv("HTTP_PROXY");
  ASSERT_FALSE(w);
  // The word "proxy" in the prefix shows that the connection to the proxy failed and not the one
  // to the console behind it.
  EXPECT_THAT(w.error().Text(), StartsWith("claim wait websocket failed: proxy: "));
  // The TLS handshake fails before the CONNECT, so not even the name of the console reaches this
  // proxy.
  EXPECT_TRUE(untrusted.Requests().empty());

  // A scheme the client cannot speak is an error that names it. Falling back to a direct
  // connection would pass over the configured proxy unnoticed.
  base::Setenv("HTTP_PROXY", "socks5://127.0.0.1:1");
  w = WaitClaimConfig(base::Background(), "http://console.example.test:8080", kDevice, kClaimPub, fast_);
  base::Unsetenv("HTTP_PROXY");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "claim wait websocket failed: proxy: unsupported proxy scheme \"socks5\"");
}

// ---- device login ----

struct TokenStep {
  int status;
  std::string body;
};

class DeviceFlowTest : public EnrolmentTest {
 public:
  // Serves a device code and then the token replies in order (the last repeats).
  void Serve(Reply deviceCode, std::vector<TokenStep> tokens) {
    // The reply and the token list are captured by value, since the handler runs after Serve has
    // returned.
    console_->OnHTTP([this, deviceCode, tokens](const Request& r) {
      if (r.path == "/oauth/device/code") return deviceCode;
      if (r.path == "/oauth/token") {
        // The index stops at the last entry: with five steps, a seventh poll would use min(6, 4) =
        // 4. The list must not be empty if the token endpoint is reached, because size() - 1 would
        // wrap around; tests that pass {} stop at the device code request.
        const std::size_t i = std::min<std::size_t>(tokenPolls_++, tokens.size() - 1);
        return Reply{tokens[i].status, tokens[i].body};
      }
      return Reply{404, ""};
    });
  }
  // A zero for interval or expires leaves the field out of the reply, while a negative number is
  // sent as it is. That gives tests both a missing and a bad value.
  static Reply Code(int interval, int expires, bool withUser = true) {
    nlohmann::ordered_json j = {{"device_code", "DEV-CODE"},
                                {"verification_uri", "https://console.example.test/device"},
                                {"verification_uri_complete", "https://console.example.test/device?code=WXYZ-1234"}};
    if (withUser) j["user_code"] = "WXYZ-1234";
    if (interval) j["interval"] = interval;
    if (expires) j["expires_in"] = expires;
    return JSON(200, j);
  }
  // The description is written even when it is empty, so the client also has to cope with an empty
  // error_description.
  static TokenStep Err(int status, const std::string& code, const std::string& desc = "") {
    return {status, nlohmann::ordered_json{{"error", code}, {"error_description", desc}}.dump()};
  }
  // Serve does not reset this count. A test that runs several flows sets it to zero itself, or the
  // next flow would start in the middle of its script.
  std::atomic<std::size_t> tokenPolls_{0};
};

TEST_F(DeviceFlowTest, PendingSlowDownThenToken) {
  // Both kinds of "not yet" answer appear, and each comes before and after the other, so a slower
  // pace must also survive a later authorization_pending.
  Serve(Code(5, 600), {Err(400, "authorization_pending"), Err(400, "slow_down"), Err(400, "slow_down"),
                       Err(400, "authorization_pending"), {200, R"({"access_token":"tok-123","token_type":"Bearer"})"}});
  auto tok = RunDeviceFlow(base::Background(), console_->URL() + "/", kKey);
  ASSERT_TRUE(tok) << tok.error().Text();
  EXPECT_EQ(*tok, "tok-123");
  EXPECT_EQ(tokenPolls_.load(), 5u);
  // First poll right after the box, then 5 s; each slow_down adds 5 s for good.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<long long>{5, 10, 15, 15}));

  const auto reqs = console_->Requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_THAT(reqs[0].body, StartsWith("client_id=" + kKey + "&"));
  EXPECT_THAT(reqs[0].body, HasSubstr("scope=openid+profile+email"));
  // The whole body is compared, so no extra field can slip in. The colons of the grant type must
  // be escaped as %3A, and in the scope above blanks become plus signs.
  EXPECT_EQ(reqs[1].body, "client_id=" + kKey +
                              "&device_code=DEV-CODE&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
  EXPECT_TRUE(reqs[0].Header("x-norvale-sig").empty()) << "OAuth requests carry no signed headers";
  // The box shows the complete verification URL and the user code.
  EXPECT_THAT(ui_.str(), HasSubstr("https://console.example.test/device?code=WXYZ-1234"));
  EXPECT_THAT(ui_.str(), HasSubstr("  WXYZ-1234  "));
}

TEST_F(DeviceFlowTest, TerminalAnswers) {
  // A null sentinel means that only the text is checked. Where one is given, callers can recognise
  // the error with base::Is without comparing text.
  struct Case {
    const char* name;
    TokenStep step;
    std::string want;
    const base::Error* sentinel;
  };
  // access_denied is split by its description: user_denied and peer_limit_exceeded get a fixed
  // text and a sentinel, anything else is quoted. Success needs both status 200 and a token: {}
  // with 200 fails, and so does a body that holds an access_token but comes with status 500.
  const std::vector<Case> cases = {
      {"expired_token", Err(400, "expired_token"), "device code expired \u2014 please start a new login", nullptr},
      {"denied", Err(400, "access_denied", "user_denied"), "authorization was denied by the user", &ErrAuthorizationDenied},
      {"device limit", Err(400, "access_denied", "peer_limit_exceeded"),
       "account has reached its device limit \u2014 upgrade your plan or remove an existing device", &ErrDeviceLimit},
      {"denied other", Err(400, "access_denied", "policy"), "access denied: policy", nullptr},
      {"other code", Err(400, "invalid_grant", "bad \"code\""), "token error \"invalid_grant\": bad \"code\"", nullptr},
      {"no error field", {200, "{}"}, "token endpoint returned 200 with no error field", nullptr},
      {"no error field 500", {500, R"({"access_token":"x"})"}, "token endpoint returned 500 with no error field", nullptr},
      {"not json", {502, "<html>bad gateway</html>"}, "decode token response: ", nullptr},
      {"oversized", {200, "{\"access_token\":\"" + std::string((1 << 20) + 5, 'a') + "\"}"}, "decode token response: ", nullptr},
  };
  for (const auto& c : cases) {
    // The counter still holds the poll of the previous case, and the check at the end of the loop
    // expects exactly one.
    tokenPolls_ = 0;
    Serve(Code(5, 300), {c.step});
    auto tok = RunDeviceFlow(base::Background(), console_->URL(), kKey);
    ASSERT_FALSE(tok) << c.name;
    EXPECT_THAT(tok.error().Text(), StartsWith(c.want)) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(base::Is(tok.error(), *c.sentinel)) << c.name;
    }
    // One poll means the flow gave up at the first answer instead of treating it as pending and
    // waiting for the next interval.
    EXPECT_EQ(tokenPolls_.load(), 1u) << c.name;
  }
}

TEST_F(DeviceFlowTest, LifetimeRunsOutAndBadValuesAreBounded) {
  // With a lifetime of 12 s and an interval of 5 s the fourth poll would fall at 15 s, after the
  // code has expired.
  Serve(Code(5, 12), {Err(400, "authorization_pending")});
  auto tok = RunDeviceFlow(base::Background(), console_->URL(), kKey);
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().Text(), "device code expired \u2014 please try again");
  EXPECT_EQ(tokenPolls_.load(), 3u);  // at 0, 5 and 10 s

  struct Case {
    int interval, expires;
  };
  // The first case leaves both fields out and the second sends negative numbers. Either way the
  // client must fall back to 5 s and 300 s.
  for (const Case c : {Case{0, 0}, Case{-3, -1}}) {
    Serve(Code(c.interval, c.expires), {Err(400, "authorization_pending")});
    auto dc = StartHTTPDeviceFlow(base::Background(), console_->URL(), kKey);
    ASSERT_TRUE(dc) << dc.error().Text();
    EXPECT_EQ(dc->Interval, 5);
    EXPECT_EQ(dc->ExpiresIn, 300);
  }
  // With the bounded values the flow polls every 5 s and ends after 300 s.
  tokenPolls_ = 0;
  // clock_ has already recorded the waits of the first flow, so a new clock is installed to make
  // the list checked below hold this flow alone.
  InstantClock fresh;
  SetEnrolmentSettings({pki_->CAFile(), &fresh, &ui_});
  Serve(Code(-1, -1), {Err(400, "authorization_pending")});
  tok = RunDeviceFlow(base::Background(), console_->URL(), kKey);
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().Text(), "device code expired \u2014 please try again");
  // Polls run at 0, 5, 10 and so on up to 300 s, which makes 300 / 5 + 1 = 61, so the one that
  // falls exactly on the end of the lifetime is still made.
  EXPECT_EQ(tokenPolls_.load(), 61u);
  for (long long s : fresh.Sleeps()) EXPECT_EQ(s, 5);
}

TEST_F(DeviceFlowTest, DeviceCodeErrorsAndRetries) {
  // The reply has status 200 and is valid JSON, so only the absent user_code can cause the error.
  Serve(Code(5, 300, /*withUser=*/false), {Err(400, "authorization_pending")});
  auto dc = StartHTTPDeviceFlow(base::Background(), console_->URL(), kKey);
  ASSERT_FALSE(dc);
  EXPECT_EQ(dc.error().Text(), "invalid device code response (missing fields)");

  Serve(Reply{400, "  " + std::string(600, 'e') + "  ", "text/plain"}, {});
  dc = StartHTTPDeviceFlow(base::Background(), console_->URL(), kKey);
  ASSERT_FALSE(dc);
  // The body is first cut to 512 bytes and then trimmed: two leading blanks and 510 letters make
  // up the 512, and trimming leaves the 510. Trimming first would have given 512 letters.
  EXPECT_EQ(dc.error().Text(), "device code endpoint returned 400: " + std::string(510, 'e'));

  // Created only now, so the capture holds the messages of the 503 retries and the count below is
  // exact.
  base::LogCapture logs;
  Serve(Reply{503, " warming up \n", "text/plain"}, {});
  dc = StartHTTPDeviceFlow(base::Background(), console_->URL(), kKey);
  ASSERT_FALSE(dc);
  EXPECT_EQ(dc.error().Text(), "device code endpoint returned 503 after 5 attempts");
  // The wait grows with the square of the attempt: 1, 4, 9 and 16 s, with none after the fifth and
  // last. The list covers the whole test so far, so it also shows that the incomplete reply and
  // the 400 above caused no retry.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<long long>{1, 4, 9, 16}));
  const auto msgs = logs.Messages();
  // One message for each retry. The fifth failure has no retry to announce and is reported through
  // the returned error.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0], "Portal not ready (503): warming up \u2014 retrying in 1s (attempt 1/5)");
  EXPECT_EQ(msgs[3], "Portal not ready (503): warming up \u2014 retrying in 16s (attempt 4/5)");

  // A server error that clears up on the third attempt.
  int calls = 0;
  // Calls 1 and 2 fail and call 3 delivers the code. It uses 500 where the case above used 503, so
  // the retry must cover both.
  console_->OnHTTP([&](const Request&) { return ++calls < 3 ? Reply{500, "down"} : Code(5, 300); });
  dc = StartHTTPDeviceFlow(base::Background(), console_->URL(), kKey);
  ASSERT_TRUE(dc) << dc.error().Text();
  EXPECT_EQ(dc->UserCode, "WXYZ-1234");

  // Nothing listens: a transport failure is not retried.
  dc = StartHTTPDeviceFlow(base::Background(), "https://127.0.0.1:1", kKey);
  ASSERT_FALSE(dc);
  EXPECT_THAT(dc.error().Text(), StartsWith("device code request: Post \"https://127.0.0.1:1/oauth/device/code\": "));
}

// ---- credential registration ----

std::vector<std::uint8_t> seal(const std::string& token, std::uint64_t nonce, const std::string& plain) {
  // The key is the SHA-256 of the token, whose 32 bytes are just the key size of
  // ChaCha20-Poly1305, so a token of any length can be used.
  unsigned char key[32];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), key);
  unsigned char iv[12] = {0};
  // The number goes into the first 8 bytes of the 12-byte nonce, lowest byte first, and the last 4
  // stay zero. For 0x0102 the bytes begin 02 01 00. OpenSealedConfig has to build the same layout
  // to open the data.
  for (int i = 0; i < 8; ++i) iv[i] = static_cast<unsigned char>(nonce >> (8 * i));
  // The cipher adds a 16-byte authentication tag to the text, so the buffer needs that much extra
  // room.
  std::vector<std::uint8_t> out(plain.size() + 16);
  unsigned long long n = 0;
  // No additional data is authenticated, hence the null pointer and the length 0; only token and
  // nonce tie the result to its request.
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()),
                                            plain.size(), nullptr, 0, nullptr, iv, key);
  out.resize(n);
  return out;
}

const std::string kIni =
    "[Interface]\nPrivateKey = cHJnbvK9BR0qUSbaj5PqcEnkWVUifiazYP7wZmY9eSC=\nAddress = 100.64.0.7/32\n\n"
    "[Peer]\nPublicKey = SGVsbG9IdWJLZXlIZWxsb0h1YktleUhlbGxvSHViIT0=\nEndpoint = 192.0.2.1:51820\n";
// Serves both as the bearer token of the registration and, hashed, as the key for the sealed
// configuration.
const std::string kToken = "access-token-very-secret-0042";

class RegistrationTest : public EnrolmentTest {
 protected:
  // The console side: checks bearer and signature, reads the nonce exactly,
  // seals kIni for it. `tamper` flips one byte of the sealed data.
  void Serve(int status, bool tamper = false, const std::string& sealToken = kToken) {
    // The arguments are copied into the handler, which runs after Serve has returned; that matters
    // most for sealToken, which is a reference.
    console_->OnHTTP([=, this](const Request& r) {
      if (r.path != "/api/agent/credentials") return Reply{404, ""};
      if (r.Header("authorization") != "Bearer " + kToken) return Reply{401, ""};
      if (!testing::SignatureValid(r, kKey)) return Reply{401, ""};
      auto body = nlohmann::json::parse(r.body);
      // Read as a 64-bit integer, because a trip through a double would lose low bits of values
      // above 2^53 and the sealed data could then not be opened.
      seenNonce_ = body.at("nonce").get<std::uint64_t>();
      seenBody_ = r.body;
      auto sealed = seal(sealToken, seenNonce_, kIni);
      // Flipping one bit in the middle changes the sealed text but not its length, so only the
      // authentication tag can reveal it.
      if (tamper) sealed[sealed.size() / 2] ^= 0x01;
      RegisterResponse rr;
      rr.EncryptedConfig = sealed;
      rr.Token = "agent-session-token";
      rr.ServerURL = "https://api.example.test";
      rr.HandoffURL = "https://console.example.test/handoff/1";
      return Reply{status, nlohmann::ordered_json(rr).dump()};
    });
  }
  std::uint64_t seenNonce_ = 0;
  std::string seenBody_;
};

TEST_F(RegistrationTest, SealedConfigurationOpensAndTamperingIsRefused) {
  // Both success codes of the endpoint must be accepted and give the same result.
  for (int status : {200, 201}) {
    Serve(status);
    auto reg = RegisterDevice(base::Background(), console_->URL() + "//", kToken, kDevice);
    ASSERT_TRUE(reg) << reg.error().Text();
    EXPECT_EQ(reg->Nonce, seenNonce_) << "the nonce must survive JSON without loss";
    EXPECT_EQ(reg->Response.Token, "agent-session-token");
    EXPECT_EQ(reg->Response.ServerURL, "https://api.example.test");
    EXPECT_EQ(reg->Response.HandoffURL, "https://console.example.test/handoff/1");
    auto plain = OpenSealedConfig(kToken, reg->Nonce, reg->Response.EncryptedConfig);
    ASSERT_TRUE(plain) << plain.error().Text();
    EXPECT_EQ(*plain, kIni);
  }
  auto req = nlohmann::json::parse(seenBody_);
  // nlohmann::json sorts its keys, so the fields come out in alphabetical order whatever order was
  // sent. The check on the raw text after it covers the first field as it was transmitted.
  EXPECT_EQ(std::vector<std::string>({"arch", "hostname", "nonce", "os"}),
            (std::vector<std::string>{req.items().begin().key(), std::next(req.items().begin()).key(),
                                      std::next(req.items().begin(), 2).key(), std::next(req.items().begin(), 3).key()}));
  EXPECT_THAT(seenBody_, StartsWith("{\"hostname\":"));
#if defined(_WIN32)
  EXPECT_EQ(req["os"], "windows");
#else
  EXPECT_EQ(req["os"], "linux");
#endif

  Serve(200, /*tamper=*/true);
  auto reg = RegisterDevice(base::Background(), console_->URL(), kToken, kDevice);
  // Registration itself still succeeds, since RegisterDevice hands the sealed bytes on unopened.
  // The damage is found when OpenSealedConfig checks the tag.
  ASSERT_TRUE(reg) << reg.error().Text();
  auto plain = OpenSealedConfig(kToken, reg->Nonce, reg->Response.EncryptedConfig);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Text(), "chacha20poly1305: message authentication failed");

  // The console now seals with another token, so the key derived from kToken does not fit. The two
  // checks after it cover a nonce that is off by one and input shorter than the 16-byte tag.
  Serve(200, false, "some-other-token");
  reg = RegisterDevice(base::Background(), console_->URL(), kToken, kDevice);
  ASSERT_TRUE(reg);
  EXPECT_FALSE(OpenSealedConfig(kToken, reg->Nonce, reg->Response.EncryptedConfig));
  EXPECT_FALSE(OpenSealedConfig(kToken, reg->Nonce + 1, seal(kToken, reg->Nonce, kIni)));
  EXPECT_FALSE(OpenSealedConfig(kToken, 1, {1, 2, 3}));
}

TEST_F(RegistrationTest, RegistrationErrors) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
  };
  // A 403 is reported as the device limit even though its body says nothing about it. The response
  // without encrypted_config is valid JSON and gets its own message, while bad base64 counts as a
  // decode error just like a body that is not JSON.
  const std::vector<Case> cases = {
      {"401", {401, ""}, "registration rejected (401): invalid or expired login token"},
      {"403", {403, "{}"}, "account has reached its device limit"},
      {"500", {500, "{}"}, "register endpoint returned 500"},
      {"missing config", {200, R"({"token":"t"})"}, "register response missing encrypted_config"},
      {"bad base64", {201, R"({"encrypted_config":"!!!!","token":"t"})"}, "decode register response: "},
      {"not json", {200, "nope"}, "decode register response: "},
  };
  for (const auto& c : cases) {
    console_->OnHTTP([&](const Request&) { return c.reply; });
    auto reg = RegisterDevice(base::Background(), console_->URL(), kToken, kDevice);
    ASSERT_FALSE(reg) << c.name;
    EXPECT_THAT(reg.error().Text(), StartsWith(c.want)) << c.name;
    if (std::string(c.name) == "403") {
      EXPECT_TRUE(base::Is(reg.error(), ErrDeviceLimit));
    }
  }
}

// ---- secrets ----

TEST_F(RegistrationTest, NoSecretInLogsErrorsOrTheBox) {
  // Verbose logging is switched on so that the search at the end covers the more detailed messages
  // too.
  base::Setenv("NORVALE_VERBOSE_LOGS", "1");
  base::LogCapture logs;
  std::vector<std::string> texts;
  int calls = 0;
  console_->OnHTTP([&](const Request& r) {
    if (r.path == "/oauth/device/code") {
      // The first request gets a 503, which forces a retry and with it a log line that quotes a
      // reply.
      return ++calls < 2 ? Reply{503, "busy"} : DeviceFlowTest::Code(5, 300);
    }
    if (r.path == "/oauth/token") return Reply{200, "{\"access_token\":\"" + kToken + "\"}"};
    return Reply{404, ""};
  });
  auto tok = RunDeviceFlow(base::Background(), console_->URL(), kKey);
  ASSERT_TRUE(tok) << tok.error().Text();
  Serve(200);
  auto reg = RegisterDevice(base::Background(), console_->URL(), *tok, kDevice);
  ASSERT_TRUE(reg) << reg.error().Text();
  ASSERT_TRUE(OpenSealedConfig(*tok, reg->Nonce, reg->Response.EncryptedConfig));
  // Failing paths too.
  console_->OnHTTP([&](const Request&) { return Reply{500, kToken}; });
  // The console now answers with 500 and the token as its body, so an error that quoted the reply
  // would expose it.
  texts.push_back(RegisterDevice(base::Background(), console_->URL(), kToken, kDevice).error().Text());
  texts.push_back(FetchClaimConfig(base::Background(), console_->URL(), kDevice, kClaimPub).error().Text());
  // Seventeen bytes are one more than the tag, so the input is not too short and still cannot be
  // authentic.
  texts.push_back(OpenSealedConfig(kToken, 7, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}).error().Text());
  // Nothing listens on this port, so this covers the error text of a failed connection, where the
  // request carried the token.
  texts.push_back(RegisterDevice(base::Background(), "https://127.0.0.1:1", kToken, kDevice).error().Text());
  base::Unsetenv("NORVALE_VERBOSE_LOGS");

  const std::string privateKey = "cHJnbvK9BR0qUSbaj5PqcEnkWVUifiazYP7wZmY9eSC=";
  std::string all;
  for (const auto& l : logs.Lines()) all += l;
  for (const auto& t : texts) all += t + "\n";
  // Without this check the search below would also pass if nothing had been logged at all.
  EXPECT_FALSE(logs.Lines().empty());
  // The agent key is included because it is sent as the client id in the login forms, the private
  // key because it was in the configuration opened above.
  for (const std::string& secret : {kKey, kToken, privateKey}) {
    EXPECT_THAT(all, ::testing::Not(HasSubstr(secret))) << "secret leaked";
    EXPECT_THAT(ui_.str(), ::testing::Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace rodiravo::auth
