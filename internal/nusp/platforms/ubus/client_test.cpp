/*
 * Checks the client's HTTP path against a loopback JSON-RPC endpoint, along with its fallback from
 * the native socket, its defaults and its test for local URLs. A client is brought to HTTP either
 * by a socket path that does not exist or by setting the fourth option to true; in the second case
 * errors carry no "native ubus" prefix. Tests set the fake's answer, make a call and compare the
 * errText form, where "(ok) " comes before the raw result. One client can serve many cases because
 * the fake's answer is replaced between calls.
 */
#include "internal/nusp/platforms/ubus/ubus.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.hpp"
#include "internal/base/socket_testing.hpp"
#include "internal/nusp/platforms/ubus/fake_rpc_test.hpp"

namespace rodiravo::nusp::platforms::ubus {
namespace {

using namespace std::chrono_literals;
using testing::errText;
using testing::FakeRPC;
using testing::kSession;
using testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// When both ways fail, the error has to name both causes, the native one first. When HTTP works,
// the native failure must leave no trace in the result.
TEST(UbusClient, NoSocketFallsToHTTP) {
  TempDir dir;
  // A loopback port nobody listens on.
  const int port = base::testing::RefusingLoopbackPort();
  ASSERT_NE(port, 0);
  Client c(ClientOptions{"http://127.0.0.1:" + std::to_string(port) + "/ubus", kSession, nullptr, false,
                         {dir.path + "/none.sock"}});
  auto r = c.Call(base::Background(), "network", "reload", nullptr, 2s);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("native ubus: no local ubus socket; HTTP ubus network.reload: "));
  EXPECT_THAT(r.error().Text(), HasSubstr("connect"));
  // The session id is a credential and must stay out of error texts, which may end up in logs.
  EXPECT_THAT(r.error().Text(), ::testing::Not(HasSubstr(kSession)));

  FakeRPC rpc;
  Client viaHTTP(ClientOptions{rpc.url(), kSession, nullptr, false, {dir.path + "/none.sock"}});
  auto ok = viaHTTP.Call(base::Background(), "network", "reload", nullptr, 2s);
  // A result of [0] has no second element, so the text after "(ok) " is empty; the native path
  // gives {} for a reply without data.
  EXPECT_EQ(errText(ok), "(ok) ");
  EXPECT_EQ(rpc.requests, 1);
}

TEST(UbusClient, HTTPRequestShape) {
  FakeRPC rpc;
  // The blanks around the URL must be trimmed for the request to reach the fake.
  Client c(ClientOptions{"  " + rpc.url() + " ", kSession, nullptr, true, {}});
  ASSERT_TRUE(c.Call(base::Background(), "network", "reload", nullptr, 2s));
  // Compared as exact text, so the member order counts too. Null arguments go out as {}.
  EXPECT_EQ(rpc.body(), std::string(R"({"jsonrpc":"2.0","id":1,"method":"call","params":[")") + kSession +
                            R"(","network","reload",{}]})");
  EXPECT_EQ(rpc.lastType, "application/json");

  Client blanks(ClientOptions{rpc.url(), "   ", nullptr, true, {}});
  // The blank third argument must be left out: the body holds just config and section.
  ASSERT_FALSE(blanks.UCIDelete(base::Background(), "system", "@system[0]", " ", 2s));
  EXPECT_EQ(rpc.body(),
            R"({"jsonrpc":"2.0","id":1,"method":"call","params":["00000000000000000000000000000000","uci","delete",)"
            R"({"config":"system","section":"@system[0]"}]})");
  ASSERT_FALSE(blanks.UCISet(base::Background(), "system", "@system[0]", {{"hostname", "gw"}}, 2s));
  EXPECT_THAT(rpc.body(), HasSubstr(R"("uci","set",{"config":"system","section":"@system[0]","values":{"hostname":"gw"}}])"));

  // A blank URL and an empty path list both fall back to the defaults.
  Client defaults(ClientOptions{" ", "", nullptr, false, {}});
  EXPECT_EQ(defaults.URL(), "http://127.0.0.1/ubus");
  EXPECT_EQ(defaults.NativeSocketPaths(), kDefaultNativeSocketPaths);
}

TEST(UbusClient, HTTPReplies) {
  FakeRPC rpc;
  Client c(ClientOptions{rpc.url(), kSession, nullptr, true, {}});
  struct Case {
    int status;
    std::string body, want;
  };
  const std::string big = std::string(R"({"result":[0],"pad":")");
  // Builds a valid body of exactly `total` bytes. The opening text is 21 bytes and the closing
  // quote and brace are 2, so 4194304 takes 4194281 fill characters.
  auto padded = [&](size_t total) { return big + std::string(total - big.size() - 2, 'x') + "\"}"; };
  // The result's second element is passed on verbatim, with its inner spaces and key order, and
  // the last of two "result" members wins. A body of 4194304 bytes is still accepted and one more
  // byte is refused. The size is judged before the HTTP status: an oversized 500 reports the size,
  // a small 404 the status.
  const std::vector<Case> cases = {
      {200, R"({"jsonrpc":"2.0","id":1,"result":[0]})", "(ok) "},
      {200, R"({"result":[0, {"b": 1,  "a":[1, 2], "s":"x\"]"} ]})", R"((ok) {"b": 1,  "a":[1, 2], "s":"x\"]"})"},
      {200, R"({"result":[0,{"a":1}],"result":[0,"last"]})", R"((ok) "last")"},
      {200, R"({"result":[4]})", "ubus network.reload failed: code=4"},
      {200, R"({"jsonrpc":"2.0","id":1,"error":{"code":6,"message":"denied"}})", "ubus network.reload failed: code=6 err=denied"},
      {200, R"({"error":null,"result":[]})", "(ok) "},
      {200, "{}", "(ok) "},
      {200, padded(4194304), "(ok) "},
      {200, padded(4194305), "ubus network.reload: response exceeds 4194304 bytes"},
      {404, "{}", "ubus network.reload: http status 404 Not Found"},
      {500, padded(4194305), "ubus network.reload: response exceeds 4194304 bytes"},
  };
  for (const auto& cs : cases) {
    rpc.answer(cs.status, cs.body);
    auto r = c.Call(base::Background(), "network", "reload", nullptr, 10s);
    // Cuts the body in the failure message, as some cases are four megabytes long.
    EXPECT_EQ(errText(r), cs.want) << cs.body.substr(0, 80);
  }
  // Just the beginning is compared, since the rest is the decoder's own wording. A status that is
  // not a whole number has its own prefix, apart from a body of the wrong shape.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"not json", "ubus network.reload: decode: "},
      {R"({"result":"x"})", "ubus network.reload: decode: "},
      {R"([0])", "ubus network.reload: decode: "},
      {R"({"error":{"code":"6"}})", "ubus network.reload: decode: "},
      {R"({"result":["0"]})", "ubus network.reload: decode status: "},
      {R"({"result":[1.5]})", "ubus network.reload: decode status: "},
  };
  for (const auto& [body, prefix] : bad) {
    rpc.answer(200, body);
    auto r = c.Call(base::Background(), "network", "reload", nullptr, 10s);
    ASSERT_FALSE(r) << body;
    EXPECT_THAT(r.error().Text(), StartsWith(prefix)) << body;
    EXPECT_THAT(r.error().Text(), ::testing::Not(HasSubstr(kSession)));
  }
  const Error* e = nullptr;
  rpc.answer(200, R"({"error":{"code":6,"message":"denied"}})");
  auto r = c.Call(base::Background(), "network", "reload", nullptr, 10s);
  e = base::As<Error>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, 6);
  EXPECT_EQ(e->Err, "denied");
  // An empty Err leaves out the " err=" part.
  EXPECT_EQ(Error{}.String(), "ubus . failed: code=0");
}

TEST(UbusClient, IsLocalUbusURL) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1/ubus", true},      {"http://localhost:8080/ubus", true},
      {"http://LOCALHOST/ubus", true},      {"http://[::1]/ubus", true},
      {"http://[::1]:80/ubus", true},       {"/ubus", true},
      {"  http://127.0.0.1/ubus ", true},   {"http://user@localhost/ubus", true},
      {"http://192.168.1.1/ubus", false},   {"https://router.lan/ubus", false},
      {"http://[::1/ubus", false},          {"://127.0.0.1/ubus", false},
      {"http://127.0.0.1:8o/ubus", false},  {"http://127.0.0.1/\x01ubus", false},
      {"http://%zz/ubus", false},           {"http://127.0.0.2/ubus", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(isLocalUbusURL(url), want) << url;
}

}  // namespace
}  // namespace rodiravo::nusp::platforms::ubus
