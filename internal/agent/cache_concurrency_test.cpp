// The data-model cache over an in-memory backend that can hold or fail its
// collection: warm and cold starts, stale reads during a refresh, writes,
// re-runs, a failing backend, patches during a pass, and the cadence.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/agent/cache.hpp"
#include "internal/agent/cache_file.hpp"
#include "internal/agent/fakes_test.hpp"
#include "internal/base/files.hpp"
#include "internal/base/log.hpp"
#include "internal/base/eventually_testing.hpp"

namespace rodiravo::agent {
namespace {

using namespace testing;
using nusp::Message;
using ::testing::HasSubstr;

using base::testing::Eventually;

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<memBackend>();
    backend_->Put("Device.DeviceInfo.Manufacturer", "Norvale");
    clock_ = std::make_shared<base::FakeClock>();
  }
  void TearDown() override {
    if (cache_) cache_->Shutdown();
  }
  std::shared_ptr<persistentDataModelCache> make() {
    cache_ = persistentDataModelCache::New(backend_, dir_.File("state/cache"), 60s, clock_);
    return cache_;
  }
  std::string text(std::string_view path) {
    auto v = cache_->Value(path);
    return v ? nusp::ValueToString(*v) : "<none>";
  }
  tempDir dir_;
  std::shared_ptr<memBackend> backend_;
  std::shared_ptr<base::FakeClock> clock_;
  std::shared_ptr<persistentDataModelCache> cache_;
};

TEST_F(CacheTest, WarmStartAnswersFromTheFileAndNotifiesTheDifferences) {
  ASSERT_FALSE(make()->Refresh(base::Background()));
  cache_->Shutdown();
  backend_->Put("Device.DeviceInfo.Manufacturer", "Changed");
  auto c = make();
  const int collects = backend_->collects.load();
  auto got = c->Collect(base::Background(), std::vector<std::string>{"Device.DeviceInfo.Manufacturer"});
  ASSERT_TRUE(got);
  EXPECT_EQ(nusp::ValueToString(*got->Get("Device.DeviceInfo.Manufacturer")), "Norvale");
  EXPECT_EQ(backend_->collects.load(), collects);
  std::vector<std::pair<std::string, std::string>> seen;
  c->SetChangeObserver([&](const Message& prev, const Message& cur) {
    seen.emplace_back(nusp::ValueToString(*prev.Get("Device.DeviceInfo.Manufacturer")),
                      nusp::ValueToString(*cur.Get("Device.DeviceInfo.Manufacturer")));
  });
  ASSERT_FALSE(c->Refresh(base::Background()));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"Norvale", "Changed"}}));
  auto status = base::ReadFile(dir_.File("state/cache.status.json"));
  ASSERT_TRUE(status);
  EXPECT_THAT(*status, HasSubstr(R"("state":"ready","field_count":1,)"));
}

TEST_F(CacheTest, ColdStartTwoReadersJoinOnePass) {
  backend_->Gate(true);
  auto c = make();
  auto r1 = std::async(std::launch::async, [&] { return c->Collect(base::Background(), {}); });
  backend_->AwaitWaiting(1);
  auto r2 = std::async(std::launch::async, [&] { return c->Collect(base::Background(), {}); });
  // A reader whose context ends first gets its error; the pass goes on.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20ms);
  auto r3 = c->Collect(ctx, {});
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().Text(), "context deadline exceeded");
  cancel();
  EXPECT_TRUE(c->Refresh(base::Background()).ok());  // a pass runs: success at once
  backend_->Gate(false);
  ASSERT_TRUE(r1.get());
  ASSERT_TRUE(r2.get());
  EXPECT_EQ(backend_->collects.load(), 1);
}

TEST_F(CacheTest, StaleReadsDuringRefreshAndWritesVisibleAtOnce) {
  auto c = make();
  ASSERT_FALSE(c->Refresh(base::Background()));
  backend_->Put("Device.DeviceInfo.Manufacturer", "Fresh");
  backend_->Gate(true);
  auto pass = std::async(std::launch::async, [&] { return c->Refresh(base::Background()); });
  backend_->AwaitWaiting(1);
  EXPECT_EQ(text("Device.DeviceInfo.Manufacturer"), "Norvale");  // stale, not blocked
  // A value pushed during the pass is laid again over the pass's result.
  Message pushed;
  pushed.SetString("Device.WiFi.Radio.1.Channel", "11");
  ASSERT_FALSE(c->Patch(&pushed));
  backend_->Gate(false);
  ASSERT_FALSE(pass.get());
  EXPECT_EQ(text("Device.DeviceInfo.Manufacturer"), "Fresh");
  EXPECT_EQ(text("Device.WiFi.Radio.1.Channel"), "11");
  // The file holds the patched result as well.
  auto file = loadCacheFile(dir_.File("state/cache"));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->Get("Device.WiFi.Radio.1.Channel"));
  // A Set goes to the backend and is seen at once, before any pass.
  const uint64_t before = c->Passes();
  ASSERT_FALSE(c->Set(base::Background(), "Device.DeviceInfo.ProvisioningCode", nusp::String("p1")));
  EXPECT_EQ(text("Device.DeviceInfo.ProvisioningCode"), "p1");
  // The Set asked for a re-run after the pass and once more 4 s later.
  EXPECT_TRUE(Eventually([&] { return c->Passes() == before + 1 && backend_->waiting == 0; }));
  const uint64_t after = c->Passes();
  ASSERT_TRUE(clock_->BlockUntilSleepers(base::Background(), 1));
  clock_->Advance(4s);
  EXPECT_TRUE(Eventually([&] { return c->Passes() == after + 1; }));
  // A failing write leaves the snapshot as it was.
  backend_->failSet = base::Error::New("read-only");
  EXPECT_EQ(c->Set(base::Background(), "Device.DeviceInfo.ProvisioningCode", nusp::String("p2")).Text(), "read-only");
  EXPECT_EQ(text("Device.DeviceInfo.ProvisioningCode"), "p1");
  // Empty patches change nothing.
  EXPECT_FALSE(c->Patch(nullptr));
}

// A value its owner pushed itself (an operation's live update) and patched
// in while a pass ran is already told: the pass that lays it over its
// result must not report it as a change again. Each patch lands as the pass
// has collected, most often after it copied the snapshot it compares with.
TEST_F(CacheTest, ValuePatchedDuringAPassIsNotReportedAgain) {
  const std::string path = "Device.WiFi.Radio.1.Channel";
  auto c = make();
  ASSERT_FALSE(c->Refresh(base::Background()));
  std::mutex mu;
  std::vector<std::string> reported;
  c->SetChangeObserver([&](const Message& prev, const Message& cur) {
    auto was = prev.Get(path);
    auto now = cur.Get(path);
    if (!now || (was && nusp::ValueToString(*was) == nusp::ValueToString(*now))) return;
    std::lock_guard l(mu);
    reported.push_back(nusp::ValueToString(*now));
  });
  for (int i = 0; i < 10; ++i) {
    const int collects = backend_->collects.load();
    auto pass = std::async(std::launch::async, [&] { return c->Refresh(base::Background()); });
    // Just after the collection: the pass then writes its file.
    while (backend_->collects.load() == collects) std::this_thread::yield();
    Message pushed;
    pushed.SetString(path, "p" + std::to_string(i));
    ASSERT_FALSE(c->Patch(&pushed));
    ASSERT_FALSE(pass.get());
  }
  std::lock_guard l(mu);
  EXPECT_THAT(reported, ::testing::IsEmpty());
}

TEST_F(CacheTest, RerunsCollapseIntoOneExtraPass) {
  auto c = make();
  backend_->Gate(true);
  auto pass = std::async(std::launch::async, [&] { return c->Refresh(base::Background()); });
  backend_->AwaitWaiting(1);
  for (int i = 0; i < 5; ++i) c->refreshSoon();
  backend_->Gate(false);
  ASSERT_FALSE(pass.get());
  EXPECT_TRUE(Eventually([&] { return c->Passes() == 2 && backend_->waiting == 0; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(c->Passes(), 2u);
}

TEST_F(CacheTest, FailingBackendKeepsTheLastSnapshotAndSaysError) {
  auto c = make();
  ASSERT_FALSE(c->Refresh(base::Background()));
  backend_->failCollect = base::Error::New("modem gone");
  base::Error e = c->Refresh(base::Background());
  EXPECT_EQ(e.Text(), "collect data model cache: modem gone");
  EXPECT_EQ(text("Device.DeviceInfo.Manufacturer"), "Norvale");
  auto status = base::ReadFile(dir_.File("state/cache.status.json"));
  ASSERT_TRUE(status);
  EXPECT_THAT(*status, HasSubstr(R"("state":"error","field_count":0,"cellular_field_count":0,"error":"collect data model cache: modem gone")"));
  // The next attempt waits for the normal cadence: 52.5 s after the failure.
  const auto now = clock_->Now();
  EXPECT_FALSE(c->refreshDue(now + 52s));
  EXPECT_TRUE(c->refreshDue(now + 52500ms));
  // While the controller reads, every 15 s tick is due.
  c->MarkWatched();
  EXPECT_TRUE(c->refreshDue(now + 7500ms));
  // A cold read with nothing collected fails plainly.
  backend_->failCollect = {};
  backend_->model = Message();
  tempDir other;
  auto empty = persistentDataModelCache::New(backend_, other.File("c"), 0s, clock_);
  EXPECT_EQ(empty->Collect(base::Background(), {}).error().Text(), "collect data model cache: empty snapshot");
  EXPECT_EQ(empty->Add(base::Background(), "Device.NAT.PortMapping.", nullptr).error().Text(), "nusp: path unsupported");
  empty->Shutdown();
}

// Late tasks (the re-run pass, the 4 s timer) own the cache: dropping the
// last outside reference while they wait is safe, and they still run.
TEST_F(CacheTest, LateTasksKeepTheCacheAlive) {
  std::weak_ptr<persistentDataModelCache> weak;
  {
    auto c = persistentDataModelCache::New(backend_, dir_.File("late/cache"), 60s, clock_);
    weak = c;
    ASSERT_FALSE(c->Set(base::Background(), "Device.DeviceInfo.ProvisioningCode", nusp::String("late")));
  }
  ASSERT_TRUE(clock_->BlockUntilSleepers(base::Background(), 1));
  EXPECT_FALSE(weak.expired());
  // The immediate pass is done; the timer's is still to come.
  ASSERT_TRUE(Eventually([&] { return backend_->collects.load() >= 1 && backend_->waiting == 0; }));
  const int collects = backend_->collects.load();
  clock_->Advance(4s);
  EXPECT_TRUE(Eventually([&] { return backend_->collects.load() > collects; }));
  EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
}

// Shutdown joins the cache's own tasks: a background pass still collecting
// ends before it returns (its caller then removes the state folder), and
// none starts after it.
TEST_F(CacheTest, ShutdownJoinsTheBackgroundPasses) {
  auto c = make();
  ASSERT_FALSE(c->Refresh(base::Background()));
  const uint64_t before = c->Passes();
  backend_->Gate(true);
  c->refreshSoon();
  backend_->AwaitWaiting(1);
  c->Shutdown();
  EXPECT_EQ(backend_->waiting.load(), 0) << "a pass outlived Shutdown";
  EXPECT_EQ(c->Passes(), before + 1);
  backend_->Gate(false);
  c->refreshSoon();
  ASSERT_FALSE(c->Set(base::Background(), "Device.DeviceInfo.ProvisioningCode", nusp::String("p1")));
  EXPECT_EQ(c->Passes(), before + 1) << "a pass started after Shutdown";
}

TEST_F(CacheTest, RefresherStartsOnceAndTicksEvery15s) {
  auto c = make();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  c->Start(ctx);
  c->Start(ctx);
  ASSERT_TRUE(clock_->BlockUntilSleepers(base::Background(), 1));
  EXPECT_EQ(clock_->Sleepers(), 1u);
  clock_->Advance(15s);  // no pass has ended yet: the first tick refreshes
  // Ended, not only begun: a pass still running at the next tick would
  // leave the refresh due then.
  EXPECT_TRUE(Eventually([&] { return c->Passes() == 1 && !c->refreshDue(clock_->Now()); }));
  ASSERT_TRUE(clock_->BlockUntilSleepers(base::Background(), 1));
  clock_->Advance(15s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(c->Passes(), 1u);
  cancel();
}

}  // namespace
}  // namespace rodiravo::agent
