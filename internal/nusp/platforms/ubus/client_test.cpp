#include "internal/nusp/platforms/ubus/ubus.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/base/context.hpp"
#include "internal/nusp/platforms/ubus/fake_bus_test.hpp"

namespace rodiravo::nusp::platforms::ubus {
namespace {

using namespace std::chrono_literals;
using testing::FakeBus;
using testing::FakeReply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kSession = "c0ffee0000secret0000session00042";

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/ubus-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A JSON-RPC endpoint on loopback whose answer the test sets.
struct FakeRPC {
  httplib::Server srv;
  std::thread thread;
  int port = 0;
  std::atomic<int> requests{0};
  std::mutex mu;
  std::string lastBody, lastType;
  int status = 200;
  std::string reply = R"({"jsonrpc":"2.0","id":1,"result":[0]})";

  FakeRPC() {
    srv.Post("/ubus", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      std::lock_guard g(mu);
      lastBody = req.body;
      lastType = req.get_header_value("Content-Type");
      res.status = status;
      res.set_content(reply, "application/json");
    });
    srv.set_keep_alive_max_count(1);  // each request on its own connection: stop() waits for none
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeRPC() {
    srv.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/ubus"; }
  void answer(int st, std::string body) {
    std::lock_guard g(mu);
    status = st;
    reply = std::move(body);
  }
  std::string body() {
    std::lock_guard g(mu);
    return lastBody;
  }
};

std::string errText(const base::Result<std::string>& r) { return r ? std::string("(ok) ") + *r : r.error().Text(); }

// Waits for the native slots left by earlier cases to drain.
void waitSlotsIdle() {
  for (int i = 0; i < 2000 && nativeSlotsState().InFlight != 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(nativeSlotsState().InFlight, 0);
}

class NativeTest : public ::testing::Test {
 protected:
  TempDir dir;
  FakeBus bus{dir.path + "/ubus.sock"};
  FakeRPC rpc;
  Client client{ClientOptions{rpc.url(), kSession, nullptr, false,
                              {dir.path + "/missing.sock", " ", dir.path + "/plain", bus.Path()}}};
  void SetUp() override {
    std::ofstream(dir.path + "/plain") << "not a socket";
    waitSlotsIdle();
  }
};

TEST_F(NativeTest, CallFrameByFrame) {
  bus.Reply("system", "board", {{{"model", "Router X"}, {"cores", 4}}});
  auto r = client.Call(base::Background(), "system", "board", {{"b", "x"}, {"a", {1, true}}}, 0ns);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, R"({"cores":4,"model":"Router X"})");
  const auto msgs = bus.Received();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].type, kMsgLookup);
  EXPECT_EQ(*AttrString(*msgs[0].Find(kAttrObjPath)), "system");
  EXPECT_EQ(msgs[1].type, kMsgInvoke);
  EXPECT_NE(msgs[1].seq, msgs[0].seq);
  EXPECT_EQ(*AttrString(*msgs[1].Find(kAttrMethod)), "board");
  EXPECT_EQ(*DecodeTable(msgs[1].Find(kAttrData)->payload), (nlohmann::json{{"a", {1, true}}, {"b", "x"}}));
  EXPECT_TRUE(bus.WaitFor([](int accepted, int open) { return accepted == 1 && open == 0; }));
  EXPECT_EQ(rpc.requests, 0);
}

TEST_F(NativeTest, RepliesAndStatuses) {
  bus.Reply("network", "split", {{{"a", 1}}, {{"b", {{"c", "d"}}}}});
  bus.Reply("network", "nodata");
  bus.Handle("network", "denied", [](const nlohmann::json&) {
    FakeReply r;
    r.status = kStatusPermissionDenied;
    return r;
  });
  bus.Handle("network", "cut", [](const nlohmann::json&) {
    FakeReply r;
    r.mode = FakeReply::kCloseMidReply;
    return r;
  });
  bus.Handle("network", "garbage", [](const nlohmann::json&) {
    FakeReply r;
    r.mode = FakeReply::kRaw;
    r.raw = {0, kMsgData, 0, 2, 0, 0, 0x10, 0, 0, 0, 0, 0x0c, 0x07, 0, 0, 0x08, 0x85, 0, 0, 0};
    return r;
  });
  struct Case {
    std::string object, method, want;
    int64_t code;
  };
  const std::vector<Case> cases = {
      {"network", "split", R"((ok) {"a":1,"b":{"c":"d"}})", 0},
      {"network", "nodata", "(ok) {}", 0},
      {"network", "denied", "ubus network.denied failed: code=6", 6},
      {"network", "nosuch", "ubus network.nosuch failed: code=3", 3},
      {"nosuch", "call", "ubus nosuch.call failed: code=4", 4},
  };
  for (const auto& c : cases) {
    auto r = client.Call(base::Background(), c.object, c.method, nullptr, 2s);
    EXPECT_EQ(errText(r), c.want) << c.method;
    if (c.code != 0) {
      const Error* e = base::As<Error>(r.error());
      ASSERT_NE(e, nullptr) << c.method;
      EXPECT_EQ(e->Code, c.code);
    }
  }
  // A daemon that closes mid-reply, or sends a malformed frame: an error,
  // and no HTTP attempt follows.
  for (const char* m : {"cut", "garbage"}) {
    auto r = client.Call(base::Background(), "network", m, nullptr, 2s);
    ASSERT_FALSE(r) << m;
    EXPECT_THAT(r.error().Text(), StartsWith("ubus ")) << m;
  }
  EXPECT_EQ(rpc.requests, 0);
}

TEST_F(NativeTest, SilentDaemonEndsByTheLimitWithoutHTTP) {
  bus.Handle("rc", "init", [](const nlohmann::json&) {
    FakeReply r;
    r.mode = FakeReply::kSilent;
    return r;
  });
  auto r = client.Call(base::Background(), "rc", "init", {{"name", "x"}}, 200ms);
  EXPECT_EQ(errText(r), "context deadline exceeded");
  EXPECT_EQ(rpc.requests, 0);
  // The task gives its permit back and closes its connection.
  waitSlotsIdle();
  EXPECT_TRUE(bus.WaitFor([](int, int open) { return open == 0; }));
}

TEST_F(NativeTest, FiveCallsAtOnceShareFourSlots) {
  bus.Handle("iwinfo", "assoclist", [](const nlohmann::json&) {
    FakeReply r;
    r.mode = FakeReply::kSilent;
    return r;
  });
  std::vector<base::Result<std::string>> results(5, base::Result<std::string>(std::string()));
  std::vector<std::thread> callers;
  for (int i = 0; i < 5; ++i) {
    callers.emplace_back([&, i] { results[i] = client.Call(base::Background(), "iwinfo", "assoclist", nullptr, 5s); });
  }
  bool seen = false;
  for (int i = 0; i < 4000 && !seen; ++i) {
    auto s = nativeSlotsState();
    seen = s.InFlight == 4 && s.Waiting == 1;
    if (!seen) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(seen);
  EXPECT_LE(bus.Accepted(), 4);
  for (auto& t : callers) t.join();
  for (const auto& r : results) EXPECT_EQ(errText(r), "context deadline exceeded");
  EXPECT_EQ(rpc.requests, 0);
}

// A call whose context has already ended while every slot is taken returns
// at once (its wake-up callback runs on the calling thread).
TEST_F(NativeTest, EndedContextWithEverySlotTakenReturnsAtOnce) {
  bus.Handle("iwinfo", "assoclist", [](const nlohmann::json&) {
    FakeReply r;
    r.mode = FakeReply::kSilent;
    return r;
  });
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] { (void)client.Call(base::Background(), "iwinfo", "assoclist", nullptr, 2s); });
  }
  bool full = false;
  for (int i = 0; i < 4000 && !full; ++i) {
    full = nativeSlotsState().InFlight == 4;
    if (!full) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(full);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto r = client.Call(ctx, "iwinfo", "assoclist", nullptr, 2s);
  EXPECT_FALSE(r);
  for (auto& t : callers) t.join();
}

TEST(UbusClient, NoSocketFallsToHTTP) {
  TempDir dir;
  // A loopback port nobody listens on.
  int port = 0;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(fd);
  }
  Client c(ClientOptions{"http://127.0.0.1:" + std::to_string(port) + "/ubus", kSession, nullptr, false,
                         {dir.path + "/none.sock"}});
  auto r = c.Call(base::Background(), "network", "reload", nullptr, 2s);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("native ubus: no local ubus socket; HTTP ubus network.reload: "));
  EXPECT_THAT(r.error().Text(), HasSubstr("connect"));
  EXPECT_THAT(r.error().Text(), ::testing::Not(HasSubstr(kSession)));

  FakeRPC rpc;
  Client viaHTTP(ClientOptions{rpc.url(), kSession, nullptr, false, {dir.path + "/none.sock"}});
  auto ok = viaHTTP.Call(base::Background(), "network", "reload", nullptr, 2s);
  EXPECT_EQ(errText(ok), "(ok) ");
  EXPECT_EQ(rpc.requests, 1);
}

TEST(UbusClient, HTTPRequestShape) {
  FakeRPC rpc;
  Client c(ClientOptions{"  " + rpc.url() + " ", kSession, nullptr, true, {}});
  ASSERT_TRUE(c.Call(base::Background(), "network", "reload", nullptr, 2s));
  EXPECT_EQ(rpc.body(), std::string(R"({"jsonrpc":"2.0","id":1,"method":"call","params":[")") + kSession +
                            R"(","network","reload",{}]})");
  EXPECT_EQ(rpc.lastType, "application/json");

  Client blanks(ClientOptions{rpc.url(), "   ", nullptr, true, {}});
  ASSERT_FALSE(blanks.UCIDelete(base::Background(), "system", "@system[0]", " ", 2s));
  EXPECT_EQ(rpc.body(),
            R"({"jsonrpc":"2.0","id":1,"method":"call","params":["00000000000000000000000000000000","uci","delete",)"
            R"({"config":"system","section":"@system[0]"}]})");
  ASSERT_FALSE(blanks.UCISet(base::Background(), "system", "@system[0]", {{"hostname", "gw"}}, 2s));
  EXPECT_THAT(rpc.body(), HasSubstr(R"("uci","set",{"config":"system","section":"@system[0]","values":{"hostname":"gw"}}])"));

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
  auto padded = [&](size_t total) { return big + std::string(total - big.size() - 2, 'x') + "\"}"; };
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
    EXPECT_EQ(errText(r), cs.want) << cs.body.substr(0, 80);
  }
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
