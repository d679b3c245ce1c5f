// The modem record cache: fresh and old entries on a fake clock, one
// background read per device path, and collections that never wait for it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "internal/base/eventually_testing.hpp"
#include "internal/nusp/platforms/cellular/openwrt_cellular.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_fixture_test.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using base::testing::Eventually;
using modem::Info;
using namespace std::chrono_literals;

// GetInfo answers Model = the current generation; while gated it waits.
struct gatedModems {
  // Guards gated and generation. The counters are atomic so that the test thread can read them
  // without this lock, even while a read is parked in the wait.
  std::mutex mu;
  std::condition_variable cv;
  bool gated = false;
  int generation = 1;
  std::atomic<int> reads{0}, waiting{0}, closes{0};

  void open() {
    std::lock_guard l(mu);
    gated = false;
    cv.notify_all();
  }
};

// All instances built on one gatedModems add to the same counters, so reads and closes sum over
// the caller's controller and those the cache's factory makes.
class gatedController : public modem::Controller {
 public:
  explicit gatedController(std::shared_ptr<gatedModems> s) : s_(std::move(s)) {}
  base::Error Close() override {
    ++s_->closes;
    return {};
  }
  base::Error Connect(const std::string&, const std::string&) override { return {}; }
  base::Error Disconnect(const std::string&) override { return {}; }
  base::Result<std::vector<std::string>> Discover() override { return std::vector<std::string>{}; }
  base::Result<std::optional<Info>> GetInfo(const std::string&) override {
    // Counted before the lock, so a read that then blocks at the gate is already included.
    ++s_->reads;
    std::unique_lock l(s_->mu);
    ++s_->waiting;
    // The wait releases mu, which lets open() take it. The generation is read only after the gate,
    // so a read that began while gated returns the value current at its release.
    s_->cv.wait(l, [&] { return !s_->gated; });
    --s_->waiting;
    Info i;
    i.IMEI = "490154203237518";
    i.Model = "gen" + std::to_string(s_->generation);
    return std::optional<Info>(i);
  }
  base::Result<modem::SignalQuality> GetSignal(const std::string&) override { return modem::SignalQuality{}; }

 private:
  std::shared_ptr<gatedModems> s_;
};

std::string model(const std::pair<std::optional<Info>, base::Error>& r) { return r.first ? r.first->Model : "<none>"; }

TEST(CellularInfoCache, AgesAndOneBackgroundReadPerPath) {
  base::FakeClock clock(base::Clock::WallTime(std::chrono::seconds(1700000000)));
  auto s = std::make_shared<gatedModems>();
  cellularInfoCache::Options o;
  o.clock = &clock;
  o.newController = [s] { return std::make_unique<gatedController>(s); };
  cellularInfoCache cache(o);
  gatedController caller(s);

  // The first lookup reads on the caller's controller.
  EXPECT_EQ(model(cache.get(&caller, "/dev/cdc-wdm0")), "gen1");
  EXPECT_EQ(s->reads, 1);
  // A copy: changing it leaves the cache alone.
  auto mine = cache.get(&caller, "/dev/cdc-wdm0");
  mine.first->Model = "changed";
  // One second short of the 60 s limit, so the entry still counts as fresh and reads stays at 1.
  clock.Advance(59s);
  EXPECT_EQ(model(cache.get(&caller, "/dev/cdc-wdm0")), "gen1");
  EXPECT_EQ(s->reads, 1);

  // At 60 s: the old values at once, one read in the background.
  {
    // The gate closes before the clock reaches the limit. Otherwise the background read could
    // finish first and the lookups below might see gen2 instead of the old record.
    std::lock_guard l(s->mu);
    s->gated = true;
    s->generation = 2;
  }
  clock.Advance(1s);
  EXPECT_EQ(model(cache.get(&caller, "/dev/cdc-wdm0")), "gen1");
  // Proves the read is parked at the gate, so the next lookups really run while it is in flight.
  ASSERT_TRUE(Eventually([&] { return s->waiting == 1; }));
  EXPECT_EQ(model(cache.get(&caller, "/dev/cdc-wdm0")), "gen1");
  // The entry is now 180 s old, yet the pending read still stands for the path: reads is 2, the
  // first lookup plus one background read.
  clock.Advance(120s);
  EXPECT_EQ(model(cache.get(&caller, "/dev/cdc-wdm0")), "gen1");
  EXPECT_EQ(s->reads, 2);
  s->open();
  // Polled, because the new record arrives from the background some time after the gate opens. The
  // clock stands still meanwhile, so the polls themselves start no third read.
  ASSERT_TRUE(Eventually([&] { return model(cache.get(&caller, "/dev/cdc-wdm0")) == "gen2"; }));
  EXPECT_EQ(s->reads, 2);
  // The background read closed its own controller.
  ASSERT_TRUE(Eventually([&] { return s->closes == 1; }));
}

TEST(CellularInfoCache, NoControllerForTheBackgroundRead) {
  base::FakeClock clock;
  auto s = std::make_shared<gatedModems>();
  cellularInfoCache::Options o;
  o.clock = &clock;
  // An empty pointer from the factory makes the background read fail. The first lookup is not
  // affected, since it uses the caller's controller.
  o.newController = [] { return std::unique_ptr<modem::Controller>(); };
  cellularInfoCache cache(o);
  gatedController caller(s);
  EXPECT_EQ(model(cache.get(&caller, "wwan0")), "gen1");
  clock.Advance(60s);
  EXPECT_EQ(model(cache.get(&caller, "wwan0")), "gen1");
  // The lookup at 60 s still gave gen1. The failure replaces that record later, after which
  // lookups carry the error and no Info.
  ASSERT_TRUE(Eventually([&] { return cache.get(&caller, "wwan0").second.Text() == "cellular controller is unavailable"; }));
  EXPECT_FALSE(cache.get(&caller, "wwan0").first);
}

TEST(CellularInfoCache, CollectionNeverWaitsAndTheBackendJoinsTheRead) {
  auto s = std::make_shared<gatedModems>();
  {
    // The inner scope destroys the backend before the last counter checks, while s outlives it and
    // can still be read.
    testing::openWrtFixture f;
    f.dir.write("config/network", "config interface 'lte'\n\toption proto 'qmi'\n\toption device '/dev/cdc-wdm0'\n");
    auto b = f.backend();
    cellularInfoCache::Options o;
    o.clock = &f.clock;
    o.newController = [s] { return std::make_unique<gatedController>(s); };
    b->cellularInfo = std::make_shared<cellularInfoCache>(o);
    const std::vector<std::string> name = {"Device.Cellular.Interface.1.Name"};
    const std::vector<std::string> model = {"Device.NUSP_CellularTelemetry.Interface.1.Model"};
    // Asking for the name alone also fills the cache: this ungated read stores the gen1 record
    // that the gated collections serve later.
    auto first = b->Collect(base::Background(), name);
    ASSERT_TRUE(first);
    EXPECT_EQ(testing::fieldTexts(*first),
              (std::vector<std::string>{"Device.Cellular.Interface.1.Name=lte"}));
    {
      std::lock_guard l(s->mu);
      s->gated = true;
      s->generation = 2;
    }
    f.clock.Advance(60s);
    // The read blocks; every collection meanwhile serves the old record.
    for (int n = 0; n < 3; ++n) {
      auto m = b->Collect(base::Background(), model);
      ASSERT_TRUE(m);
      EXPECT_EQ(testing::fieldTexts(*m),
                (std::vector<std::string>{"Device.NUSP_CellularTelemetry.Interface.1.Model=gen1"}));
    }
    ASSERT_TRUE(Eventually([&] { return s->waiting == 1; }));
    s->open();
    // Releasing the backend joins the read.
  }
  EXPECT_EQ(s->waiting, 0);
  EXPECT_EQ(s->closes, 5);  // the four collections' controllers and the background read's
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
