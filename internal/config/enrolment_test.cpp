// Configurations from a claim and from a login against a fake console on
// loopback (TLS with a CA made for the run).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <sstream>

#include "internal/auth/agent_key.hpp"
#include "internal/auth/fake_console_test.hpp"
#include "internal/auth/identity.hpp"
#include "internal/auth/login.hpp"
#include "internal/base/env.hpp"
#include "internal/config/enrolment.hpp"

namespace rodiravo::config {
namespace {

using auth::testing::FakeConsole;
using auth::testing::Reply;
using auth::testing::Request;
using auth::testing::TestPKI;
using ::testing::HasSubstr;

// LoginTest puts this into the environment as the agent key; the fake console checks signatures
// with it and expects it as the client id.
const std::string kKey = "TestAgentKey-0123456789a";
// Validation wants 32 bytes in base64, which is 44 characters ending in one '='. A replacement of
// another length would fail the claim tests.
const std::string kHubKey = "SGVsbG9IdWJLZXlIZWxsb0h1YktleUhlbGxvSHViIT0=";
const std::string kPriv = "cHJpdmF0ZS1rZXktb2YtdGhlLWRldmljZS0zMmJ5dGU=";
const std::string kPub = "cHVibGljLWtleS1vZi10aGUtZGV2aWNlLTMyYnl0ZXM=";
const std::string kPortal = "https://console.example.test";

// A claim that passes every check when the endpoint is usable. Tests start from it and change
// single fields, so an error can be put down to that change.
auth::ClaimConfig claim(std::string endpoint, int64_t listenPort = 0) {
  auth::ClaimConfig c;
  c.Claimed = true;
  c.PublicKey = kPub;
  // The blanks here and around the server key make each test that uses this claim depend on the
  // trimming.
  c.AssignedIP = " 100.64.0.7/32 ";
  c.ServerKey = " " + kHubKey + "\n";
  c.Endpoint = std::move(endpoint);
  c.AllowedIPs = {"100.64.0.0/10", "fd00::/64"};
  c.DNSServers = {"100.64.0.1"};
  // Keepalive and MTU differ from the defaults 25 and 1420, so a default used by mistake would
  // show up.
  c.PersistentKeepalive = 15;
  c.MTU = 1380;
  c.ListenPort = listenPort;
  return c;
}

TEST(LoadFromClaimConfig, FieldsAndDefaults) {
  // Both keys and the endpoint carry white space as well; the comparisons below expect it gone.
  auto cfg = LoadFromClaimConfig(kPortal, " " + kPriv + " ", "\t" + kPub, claim(" 192.0.2.1:51999 "));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->PrivateKey, kPriv);
  EXPECT_EQ(cfg->PublicKey, kPub);
  EXPECT_EQ(cfg->Server.Endpoint, "192.0.2.1");
  EXPECT_EQ(cfg->Server.Port, 51999);
  EXPECT_EQ(cfg->Server.PublicKey, kHubKey);
  EXPECT_EQ(std::vector<std::string>(cfg->Server.AllowedIPs), (std::vector<std::string>{"100.64.0.0/10", "fd00::/64"}));
  EXPECT_EQ(cfg->Server.PersistentKeepalive, 15);
  // Stops the test here when the list is empty, since the next line reads element 0.
  ASSERT_EQ(cfg->Interface.Addresses.size(), 1u);
  EXPECT_EQ(cfg->Interface.Addresses[0].String(), "100.64.0.7/32");
  EXPECT_EQ(cfg->Interface.ListenPort, 0);
  EXPECT_EQ(cfg->Interface.MTU, 1380);
  EXPECT_EQ(std::vector<std::string>(cfg->Interface.DNS), std::vector<std::string>{"100.64.0.1"});
  EXPECT_EQ(cfg->Auth.PortalURL, kPortal);
  EXPECT_TRUE(cfg->Auth.Token.empty());
  EXPECT_TRUE(cfg->Auth.ServerURL.empty());
  EXPECT_FALSE(cfg->DeviceID.empty());
  // Validation ran: its defaults are filled.
  EXPECT_EQ(cfg->Interface.TUNName, "Norvale");
  EXPECT_EQ(cfg->Auth.RefreshTime, std::chrono::hours(24));
  EXPECT_TRUE(cfg->FilePath().empty()) << "a claim is never saved here";

  // Second pass: the optional values are zero or empty, so the defaults must step in, and the
  // lists must stay unset and not become empty lists.
  auto zero = claim("192.0.2.1:1");
  zero.PersistentKeepalive = 0;
  zero.MTU = 0;
  zero.AllowedIPs.clear();
  zero.DNSServers.clear();
  cfg = LoadFromClaimConfig(kPortal, kPriv, kPub, zero);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Server.PersistentKeepalive, 25);
  EXPECT_EQ(cfg->Interface.MTU, 1420);
  EXPECT_TRUE(cfg->Server.AllowedIPs.IsNull());
  EXPECT_TRUE(cfg->Interface.DNS.IsNull());
}

TEST(LoadFromClaimConfig, EndpointHostAndPort) {
  struct Case {
    std::string endpoint;
    int64_t listenPort;
    std::string host;
    int64_t port;
  } cases[] = {
      {"[2001:db8::1]:51888", 0, "2001:db8::1", 51888},
      {"[2001:db8::1]:51888", 40000, "2001:db8::1", 51888},
      {"192.0.2.1", 0, "192.0.2.1", 51820},
      {"192.0.2.1", 40001, "192.0.2.1", 40001},
      {"192.0.2.1:0", 40002, "192.0.2.1", 40002},
      {"192.0.2.1:0", 0, "192.0.2.1", 51820},
      {"192.0.2.1:00", 40003, "192.0.2.1", 40003},
      {"2001:db8::2", 0, "2001:db8::2", 51820},          // bare v6 does not split
      {"[2001:db8::3]", 40006, "2001:db8::3", 40006},    // brackets without a port
  };
  for (const Case& tc : cases) {
    auto cfg = LoadFromClaimConfig(kPortal, kPriv, kPub, claim(tc.endpoint, tc.listenPort));
    // The endpoint is part of the message because the rows share one test and would otherwise look
    // alike in a failure.
    ASSERT_TRUE(cfg) << tc.endpoint << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->Server.Endpoint, tc.host) << tc.endpoint;
    EXPECT_EQ(cfg->Server.Port, tc.port) << tc.endpoint;
  }
}

// Each row must fail with exactly the given text, so the table also fixes the order of the checks
// and the wording callers see.
TEST(LoadFromClaimConfig, Refusals) {
  // Applies one change to a fresh valid claim and wraps it in an optional, so these rows have the
  // same type as the row without a claim.
  auto with = [](auto change) {
    auto c = claim("192.0.2.1:51820");
    change(c);
    return std::optional<auth::ClaimConfig>(c);
  };
  struct Case {
    std::optional<auth::ClaimConfig> claim;
    std::string privateKey;
    std::string text;
  } cases[] = {
      {std::nullopt, kPriv, "claim config missing"},
      {with([](auth::ClaimConfig& c) { c.Claimed = false; }), kPriv, "device has not been claimed yet"},
      // The hub key is looked at before the address.
      {with([](auth::ClaimConfig& c) { c.ServerKey = " \t"; c.AssignedIP = "junk"; }), kPriv,
       "claim config missing server_key"},
      {with([](auth::ClaimConfig& c) { c.AssignedIP = "  "; }), kPriv, "claim config missing assigned_ip"},
      {with([](auth::ClaimConfig& c) { c.AssignedIP = "192.0.2.7"; }), kPriv,
       "parse assigned_ip: netip.ParsePrefix(\"192.0.2.7\"): no '/'"},
      // Validation errors come back as they are.
      {with([](auth::ClaimConfig& c) { c.ServerKey = "c2hvcnQ="; }), kPriv,
       "server public key must be a base64-encoded 32-byte WireGuard key"},
      {with([](auth::ClaimConfig&) {}), "  ", "private key required"},
      {with([](auth::ClaimConfig& c) { c.Endpoint = " "; }), kPriv, "server endpoint required"},
      // A port that is not one is an error naming the endpoint, not a fall-back.
      {with([](auth::ClaimConfig& c) { c.Endpoint = "192.0.2.1:"; }), kPriv,
       "claim config endpoint \"192.0.2.1:\": invalid port \"\""},
      {with([](auth::ClaimConfig& c) { c.Endpoint = "192.0.2.1:port"; }), kPriv,
       "claim config endpoint \"192.0.2.1:port\": invalid port \"port\""},
      {with([](auth::ClaimConfig& c) { c.Endpoint = "192.0.2.1:-5"; c.ListenPort = 40004; }), kPriv,
       "claim config endpoint \"192.0.2.1:-5\": invalid port \"-5\""},
      {with([](auth::ClaimConfig& c) { c.Endpoint = " [2001:db8::1]:70000 "; }), kPriv,
       "claim config endpoint \"[2001:db8::1]:70000\": invalid port \"70000\""},
  };
  for (const Case& tc : cases) {
    auto cfg = LoadFromClaimConfig(kPortal, tc.privateKey, kPub, tc.claim);
    // The error is read only after the load is known to have failed; a success would end the test
    // here.
    ASSERT_FALSE(cfg) << tc.text;
    EXPECT_EQ(cfg.error().Text(), tc.text);
  }
}

// ---- login and registration ----

std::vector<std::uint8_t> seal(const std::string& token, std::uint64_t nonce, const std::string& plain) {
  // The console's side of auth::OpenSealedConfig. The key is the SHA-256 of the token, whose 32
  // bytes are the key length ChaCha20-Poly1305 takes, so only the same token opens the result.
  unsigned char key[32];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), key);
  // The 12-byte IV holds the nonce with its lowest byte first in bytes 0 to 7, and the last four
  // stay zero. Nonce 0x0102 gives 02 01 and then ten zero bytes.
  unsigned char iv[12] = {0};
  for (int i = 0; i < 8; ++i) iv[i] = static_cast<unsigned char>(nonce >> (8 * i));
  // The cipher text is as long as the plain text, and the authentication tag adds 16 bytes; n
  // receives the length written.
  std::vector<std::uint8_t> out(plain.size() + 16);
  unsigned long long n = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()),
                                            plain.size(), nullptr, 0, nullptr, iv, key);
  out.resize(n);
  return out;
}

// Built from kPriv and kHubKey when the program starts, so it must stay below them: constants in
// one source file are initialised in the order they are defined.
const std::string kIni =
    "[Interface]\nPrivateKey = " + kPriv + "\nAddress = 100.64.0.9/32\nMTU = 1360\n\n"
    "[Peer]\nPublicKey = " + kHubKey + "\nEndpoint = hub.example.test:51900\nAllowedIPs = 100.64.0.0/10\n";
// Serves both as the bearer value the console checks and as the secret the sealing key is derived
// from.
const std::string kToken = "access-token-very-secret-0042";

// What a test can vary in the registration reply; the defaults describe a success. Designated
// initialisers must follow the order of these members.
struct Served {
  int status = 200;
  bool tamper = false;
  std::string serverURL = "https://api.example.test";
};

// Runs logins against a fake console. The test CA, the agent key and the machine id reader are set
// once for the suite; console, UI text and device id are new for each test.
class LoginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPKI("console");
    // Stays empty when the variable was not set, so the teardown knows whether to put a value back
    // or to remove the variable.
    oldKey_ = base::LookupEnv("NORVALE_AGENT_KEY");
    base::Setenv("NORVALE_AGENT_KEY", kKey);
    // A proxy set in the environment could take the requests meant for the console on loopback.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
      base::Unsetenv(v);
    }
    // A fixed machine id makes the device id independent of the host. It must be in place before
    // SetUp asks for HashedDeviceID.
    oldReader_ = auth::SetMachineIDReader([] { return base::Result<std::string>(std::string("Machine-ID-0001")); });
  }
  static void TearDownTestSuite() {
    auth::SetMachineIDReader(oldReader_);
    if (oldKey_) base::Setenv("NORVALE_AGENT_KEY", *oldKey_); else base::Unsetenv("NORVALE_AGENT_KEY");
    // The suite owns the CA and the consoles only get a pointer to it, so it goes after the last
    // test has dropped its console.
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    // Checked for each test, so a CA that could not be made fails here with a clear message and
    // not later as a TLS error.
    ASSERT_TRUE(pki_->ok()) << "openssl could not make the test CA";
    console_ = std::make_unique<FakeConsole>(pki_);
    // Makes the client accept the test CA and write its prompts to ui_, where a test can read
    // them.
    auth::SetEnrolmentSettings({pki_->CAFile(), nullptr, &ui_});
    auto id = auth::HashedDeviceID();
    ASSERT_TRUE(id);
    deviceID_ = *id;
  }
  void TearDown() override {
    // The settings hold a pointer to ui_, which dies with this fixture object, so they are reset
    // first.
    auth::SetEnrolmentSettings({});
    console_.reset();
  }

  // The console: a device code, a token on the first poll, and the
  // registration that checks bearer, signature and device id and seals kIni
  // for the nonce it was sent.
  void Serve(Served s) {
    // The handler runs after Serve has returned, so s is captured by value. Calling Serve again
    // replaces the behaviour for later requests on the same console.
    console_->OnHTTP([=, this](const Request& r) {
      if (r.path == "/oauth/device/code") {
        return Reply{200, R"({"device_code":"DEV","user_code":"ABCD-1234","verification_uri":"https://c.test/d"})"};
      }
      if (r.path == "/oauth/token") return Reply{200, R"({"access_token":")" + kToken + R"("})"};
      if (r.path != "/api/agent/credentials") return Reply{404, ""};
      // A token other than kToken ends here with 401, which the Failures test relies on.
      if (r.Header("authorization") != "Bearer " + kToken) return Reply{401, ""};
      if (!auth::testing::SignatureValid(r, kKey) || r.Header("x-norvale-device") != deviceID_) {
        return Reply{401, ""};
      }
      // The nonce comes from the request, so the sealed reply fits only the registration that sent
      // it.
      const auto nonce = nlohmann::json::parse(r.body).at("nonce").get<std::uint64_t>();
      auto sealed = seal(kToken, nonce, kIni);
      // One flipped bit in the middle is enough for the authentication to fail, while the reply
      // itself stays well formed.
      if (s.tamper) sealed[sealed.size() / 2] ^= 0x01;
      auth::RegisterResponse rr;
      rr.EncryptedConfig = sealed;
      rr.Token = "agent-session-token";
      rr.ServerURL = s.serverURL;
      rr.HandoffURL = "https://console.example.test/handoff/1";
      // The body is complete whatever the status, so with 403 it is the status alone that makes
      // the client refuse.
      return Reply{s.status, nlohmann::ordered_json(rr).dump()};
    });
  }

  // Checks what both logins have in common. A failed ASSERT leaves only this helper, so the
  // calling test goes on with its own checks.
  static void ExpectSealedConfig(const Config& c, const std::string& portal) {
    EXPECT_EQ(c.PrivateKey, kPriv);
    ASSERT_EQ(c.Interface.Addresses.size(), 1u);
    EXPECT_EQ(c.Interface.Addresses[0].String(), "100.64.0.9/32");
    EXPECT_EQ(c.Interface.MTU, 1360);
    EXPECT_EQ(c.Server.PublicKey, kHubKey);
    // Not validated: the host name stays, no lookup is made.
    EXPECT_EQ(c.Server.Endpoint, "hub.example.test");
    EXPECT_EQ(c.Server.Port, 51900);
    EXPECT_EQ(c.Auth.PortalURL, portal);
    EXPECT_EQ(c.Auth.Token, "agent-session-token");
    EXPECT_EQ(c.HandoffURL, "https://console.example.test/handoff/1");
    EXPECT_FALSE(c.DeviceID.empty());
    EXPECT_TRUE(c.Interface.TUNName.empty()) << "no defaults filled without validation";
  }

  // Static because the suite functions run without a fixture object; SetUpTestSuite fills these
  // three and TearDownTestSuite uses them to restore the old state.
  static TestPKI* pki_;
  static auth::MachineIDReader oldReader_;
  static std::optional<std::string> oldKey_;
  std::unique_ptr<FakeConsole> console_;
  std::ostringstream ui_;
  std::string deviceID_;
};
TestPKI* LoginTest::pki_ = nullptr;
auth::MachineIDReader LoginTest::oldReader_;
std::optional<std::string> LoginTest::oldKey_;

// Registration may answer 200 or 201, with the same result.
TEST_F(LoginTest, TokenGivesTheSealedConfiguration) {
  for (int status : {200, 201}) {
    Serve({.status = status});
    auto cfg = LoadFromToken(base::Background(), console_->URL(), kToken);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    ExpectSealedConfig(*cfg, console_->URL());
    EXPECT_EQ(cfg->Auth.ServerURL, "https://api.example.test");
  }
  // An empty server URL in the reply must leave Auth.ServerURL unset while the rest still loads.
  Serve({.serverURL = ""});
  auto cfg = LoadFromToken(base::Background(), console_->URL(), kToken);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_TRUE(cfg->Auth.ServerURL.empty());
}

// Goes through all three paths of the console: device code, token, then registration with the
// token just received.
TEST_F(LoginTest, DeviceFlowThenRegistration) {
  Serve({});
  auto cfg = LoadFromDeviceFlow(base::Background(), console_->URL());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ExpectSealedConfig(*cfg, console_->URL());
  // The agent key is the OAuth client id.
  bool sawClientID = false;
  for (const Request& r : console_->Requests()) {
    // Every token request overwrites the flag, so the last one decides.
    if (r.path == "/oauth/token") sawClientID = r.body.find("client_id=" + kKey) != std::string::npos;
  }
  EXPECT_TRUE(sawClientID);
  // The user has to type this code in the browser, so it must reach the UI stream.
  EXPECT_THAT(ui_.str(), HasSubstr("ABCD-1234"));
}

// The prefix of each error tells which step failed, so these texts also show how far the login
// got.
TEST_F(LoginTest, Failures) {
  // The registration itself succeeds here; only the opening of the sealed reply fails.
  Serve({.tamper = true});
  auto cfg = LoadFromToken(base::Background(), console_->URL(), kToken);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), "decrypt config: chacha20poly1305: message authentication failed");

  Serve({});
  cfg = LoadFromToken(base::Background(), console_->URL(), "some-other-token");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), "register device: registration rejected (401): invalid or expired login token");

  // The device flow succeeds and the registration is refused, so the prefix is "register device"
  // although LoadFromDeviceFlow was called. Is finds ErrDeviceLimit only as long as the error is
  // wrapped with %w.
  Serve({.status = 403});
  cfg = LoadFromDeviceFlow(base::Background(), console_->URL());
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(base::Is(cfg.error(), auth::ErrDeviceLimit)) << cfg.error().Text();
  EXPECT_THAT(cfg.error().Text(), ::testing::StartsWith("register device: account has reached"));

  // Apart from the device code request, everything is answered with access_denied, so the login
  // ends before any registration.
  console_->OnHTTP([](const Request& r) {
    if (r.path == "/oauth/device/code") return Reply{200, R"({"device_code":"DEV","user_code":"U"})"};
    return Reply{403, R"({"error":"access_denied","error_description":"user_denied"})"};
  });
  cfg = LoadFromDeviceFlow(base::Background(), console_->URL());
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(base::Is(cfg.error(), auth::ErrAuthorizationDenied));
  EXPECT_EQ(cfg.error().Text(), "device flow: authorization was denied by the user");

  // Nothing secret in the error texts.
  Serve({.tamper = true});
  cfg = LoadFromToken(base::Background(), console_->URL(), kToken);
  ASSERT_FALSE(cfg);
  // The token takes part in the failed opening and the agent key in the signed request, so either
  // could slip into an error text.
  EXPECT_EQ(cfg.error().Text().find(kToken), std::string::npos);
  EXPECT_EQ(cfg.error().Text().find(kKey), std::string::npos);
}

}  // namespace
}  // namespace rodiravo::config
