// The native client over the router bus's unix socket (the fake daemon).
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
#include "internal/nusp/platforms/ubus/fake_bus_test.hpp"
#include "internal/nusp/platforms/ubus/fake_rpc_test.hpp"

namespace rodiravo::nusp::platforms::ubus {
namespace {

using namespace std::chrono_literals;
using testing::errText;
using testing::FakeBus;
using testing::FakeReply;
using testing::FakeRPC;
using testing::kSession;
using testing::TempDir;
using ::testing::StartsWith;

// Waits for the native slots left by earlier cases to drain.
void waitSlotsIdle() {
  // Slots are counted for the whole process, not per client, so a task still running from an
  // earlier case would distort the counts below. The wait is bounded: 2000 rounds of 5 ms, about
  // ten seconds. When the assertion fails inside SetUp, gtest skips the test body.
  for (int i = 0; i < 2000 && nativeSlotsState().InFlight != 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(nativeSlotsState().InFlight, 0);
}

// Member order matters: dir comes first because the bus and client paths are built from it, and
// destruction runs backwards, so the folder goes last. Of the client's four socket paths, one is
// missing, one blank and one a regular file; a native call succeeds only by passing over those to
// the bus's path.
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
  // The limit of 0ns must not mean "already expired": the call is expected to succeed under a
  // context with no deadline.
  auto r = client.Call(base::Background(), "system", "board", {{"b", "x"}, {"a", {1, true}}}, 0ns);
  ASSERT_TRUE(r) << r.error().Text();
  // The keys come back sorted, not in the order given to Reply, because nlohmann::json keeps
  // object keys in order.
  EXPECT_EQ(*r, R"({"cores":4,"model":"Router X"})");
  const auto msgs = bus.Received();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].type, kMsgLookup);
  EXPECT_EQ(*AttrString(*msgs[0].Find(kAttrObjPath)), "system");
  EXPECT_EQ(msgs[1].type, kMsgInvoke);
  // Replies are matched by sequence number, so the lookup and the invoke need different ones.
  EXPECT_NE(msgs[1].seq, msgs[0].seq);
  EXPECT_EQ(*AttrString(*msgs[1].Find(kAttrMethod)), "board");
  EXPECT_EQ(*DecodeTable(msgs[1].Find(kAttrData)->payload), (nlohmann::json{{"a", {1, true}}, {"b", "x"}}));
  // Both messages went over one connection, which is closed after the call. The fake's thread
  // notices the close a little later, hence WaitFor instead of a direct check.
  EXPECT_TRUE(bus.WaitFor([](int accepted, int open) { return accepted == 1 && open == 0; }));
  EXPECT_EQ(rpc.requests, 0);
}

TEST_F(NativeTest, RepliesAndStatuses) {
  // The two data messages belong to one reply and must come back merged into one object.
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
  // The last two cases fail at different steps. The object "network" exists, so its unknown method
  // passes the lookup and fails at the invoke with 3; the unknown object already fails at the
  // lookup with 4.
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
      // The code must survive as a typed Error inside the general error, not just as text.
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
  // The silent fake keeps the connection open, so nothing but the 200ms limit can end this call.
  auto r = client.Call(base::Background(), "rc", "init", {{"name", "x"}}, 200ms);
  EXPECT_EQ(errText(r), "context deadline exceeded");
  EXPECT_EQ(rpc.requests, 0);
  // The task gives its permit back and closes its connection.
  waitSlotsIdle();
  // The fake lowers its open count when its recv reports that the client has closed.
  EXPECT_TRUE(bus.WaitFor([](int, int open) { return open == 0; }));
}

TEST_F(NativeTest, FiveCallsAtOnceShareFourSlots) {
  bus.Handle("iwinfo", "assoclist", [](const nlohmann::json&) {
    FakeReply r;
    r.mode = FakeReply::kSilent;
    return r;
  });
  // Filled up front so that each thread can assign its own element without a lock or a resize.
  std::vector<base::Result<std::string>> results(5, base::Result<std::string>(std::string()));
  std::vector<std::thread> callers;
  for (int i = 0; i < 5; ++i) {
    callers.emplace_back([&, i] { results[i] = client.Call(base::Background(), "iwinfo", "assoclist", nullptr, 5s); });
  }
  bool seen = false;
  // Watches for about four seconds, less than the calls' 5s limit, so the calls should still be
  // holding their slots while it looks.
  for (int i = 0; i < 4000 && !seen; ++i) {
    auto s = nativeSlotsState();
    seen = s.InFlight == 4 && s.Waiting == 1;
    if (!seen) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(seen);
  // The waiting call must not have connected yet. The count may be below four, since a slot is
  // taken before the fake has accepted the connection.
  EXPECT_LE(bus.Accepted(), 4);
  for (auto& t : callers) t.join();
  // The fifth call ends with the same error although it began without a slot.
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
  // Cancelled before the call, so the context is already over when the client looks for a slot.
  cancel();
  auto r = client.Call(ctx, "iwinfo", "assoclist", nullptr, 2s);
  EXPECT_FALSE(r);
  // The callers use the fixture's client and must end before it is destroyed.
  for (auto& t : callers) t.join();
}

}  // namespace
}  // namespace rodiravo::nusp::platforms::ubus
