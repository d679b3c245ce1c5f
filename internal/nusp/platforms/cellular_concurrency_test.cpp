// The cellular monitor: its states over scripted passes, single flight, and
// reads that never wait for the modem.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/base/eventually_testing.hpp"
#include "internal/nusp/platforms/cellular.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using base::testing::Eventually;
using modem::Info;

// Each Discover takes the next scripted answer (the last one repeats); GetInfo
// answers a record with IMEI = path. When gated, GetInfo waits for open().
class scriptedController : public modem::Controller {
 public:
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<base::Result<std::vector<std::string>>> script;
    base::Result<std::vector<std::string>> last = std::vector<std::string>{};
    bool gated = false;
    int blocked = 0;
    std::atomic<int> discovers{0};
    std::atomic<int> closes{0};
    void close() {
      std::lock_guard l(mu);
      gated = true;
    }
    void open() {
      std::lock_guard l(mu);
      gated = false;
      cv.notify_all();
    }
  };
  explicit scriptedController(std::shared_ptr<shared> s) : s_(std::move(s)) {}
  base::Error Close() override {
    ++s_->closes;
    return {};
  }
  base::Error Connect(const std::string&, const std::string&) override { return {}; }
  base::Error Disconnect(const std::string&) override { return {}; }
  base::Result<std::vector<std::string>> Discover() override {
    ++s_->discovers;
    std::lock_guard l(s_->mu);
    if (!s_->script.empty()) {
      s_->last = s_->script.front();
      s_->script.pop_front();
    }
    return s_->last;
  }
  base::Result<std::optional<Info>> GetInfo(const std::string& p) override {
    std::unique_lock l(s_->mu);
    ++s_->blocked;
    s_->cv.wait(l, [&] { return !s_->gated; });
    --s_->blocked;
    Info i;
    i.IMEI = p;
    return std::optional<Info>(i);
  }
  base::Result<modem::SignalQuality> GetSignal(const std::string&) override { return modem::SignalQuality{}; }

 private:
  std::shared_ptr<shared> s_;
};

const std::string kIMEI = "490154203237518";

cellularMonitor::Options options(const std::shared_ptr<scriptedController::shared>& s, base::Clock* clock) {
  cellularMonitor::Options o;
  o.newController = [s] { return std::make_unique<scriptedController>(s); };
  o.clock = clock;
  return o;
}

TEST(CellularMonitor, StubReportsAbsentAndCountsEmptyPasses) {
  base::FakeClock clock;
  cellularMonitor::Options o;  // newModemController: the stub
  o.clock = &clock;
  cellularMonitor m(o);
  m.start();
  ASSERT_TRUE(Eventually([&] { return m.snapshotWithState().state == "Absent"; }));
  const auto first = m.snapshotWithState();
  EXPECT_TRUE(first.entries.empty());
  EXPECT_EQ(first.lastSeen, base::kZeroTime);
  EXPECT_NE(first.lastDiscovery, base::kZeroTime);
  clock.Advance(std::chrono::seconds(1));
  m.refresh();
  m.refresh();
  const auto later = m.snapshotWithState();
  EXPECT_EQ(later.consecutiveEmpties, first.consecutiveEmpties + 2);
  EXPECT_GT(later.lastDiscovery, first.lastDiscovery);
  EXPECT_EQ(later.lastSeen, base::kZeroTime);
}

TEST(CellularMonitor, FirstReadIsUnknownAndDoesNotWait) {
  base::FakeClock clock;
  auto s = std::make_shared<scriptedController::shared>();
  s->gated = true;
  s->last = std::vector<std::string>{kIMEI};
  cellularMonitor m(options(s, &clock));
  const auto snap = m.snapshotWithState();  // starts the monitor; its pass blocks in GetInfo
  EXPECT_EQ(snap.state, "Unknown");
  EXPECT_TRUE(snap.entries.empty());
  EXPECT_EQ(snap.lastDiscovery, base::kZeroTime);
  EXPECT_EQ(snap.lastSeen, base::kZeroTime);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(s->mu);
    return s->blocked == 1;
  }));
  // While the pass runs: reads and a second pass return at once.
  const int discovers = s->discovers;
  EXPECT_EQ(m.snapshotWithState().state, "Unknown");
  EXPECT_TRUE(m.refresh().empty());
  EXPECT_EQ(s->discovers, discovers);
  s->open();
  ASSERT_TRUE(Eventually([&] { return m.snapshotWithState().state == "Present"; }));
  const auto after = m.snapshotWithState();
  ASSERT_EQ(after.entries.size(), 1u);
  EXPECT_EQ(after.entries[0].info->IMEI, kIMEI);
  EXPECT_EQ(after.entries[0].info->CollectedAt, after.lastSeen);
  // A pass asked for while one runs returns the entries known so far.
  s->close();
  std::thread t([&] { m.refresh(); });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(s->mu);
    return s->blocked == 1;
  }));
  auto known = m.refresh();
  ASSERT_EQ(known.size(), 1u);
  s->open();
  t.join();
}

TEST(CellularMonitor, StateTable) {
  base::FakeClock clock;
  auto s = std::make_shared<scriptedController::shared>();
  using paths = std::vector<std::string>;
  const paths modemFound{kIMEI}, none{};
  const base::Error broken = base::Error::New("bus gone");
  cellularMonitor m(options(s, &clock));
  // No pass yet, a failed one: Unknown.
  s->script = {broken};
  m.refresh();
  EXPECT_EQ(m.snapshotWithState().state, "Unknown");
  // The read above started the monitor: let its first pass end (it repeats the failure).
  ASSERT_TRUE(Eventually([&] { return s->discovers >= 2; }));
  ASSERT_TRUE(Eventually([&] { return m.refresh().empty() && s->discovers >= 3; }));
  struct step {
    base::Result<paths> discover;
    const char* state;
    size_t entries;
    int64_t empties;
    bool seenNow;
  };
  const step steps[] = {
      {modemFound, "Present", 1, 0, true},  {none, "Stale", 1, 1, false},       {none, "Stale", 1, 2, false},
      {modemFound, "Present", 1, 0, true},  {none, "Stale", 1, 1, false},       {broken, "Stale", 1, 1, false},
      {none, "Stale", 1, 2, false},         {none, "Absent", 0, 3, false},      {none, "Absent", 0, 4, false},
      {broken, "Unknown", 0, 4, false},
  };
  base::TimePoint lastSeen = m.snapshotWithState().lastSeen;
  int n = 0;
  for (const auto& st : steps) {
    ++n;
    clock.Advance(std::chrono::seconds(1));
    {
      std::lock_guard l(s->mu);
      s->script = {st.discover};
    }
    m.refresh();
    const auto snap = m.snapshotWithState();
    const base::TimePoint now(clock.Now().time_since_epoch());
    EXPECT_EQ(snap.state, st.state) << "step " << n;
    EXPECT_EQ(snap.entries.size(), st.entries) << "step " << n;
    EXPECT_EQ(snap.consecutiveEmpties, st.empties) << "step " << n;
    EXPECT_EQ(snap.lastDiscovery, now) << "step " << n;
    if (st.seenNow) lastSeen = now;
    EXPECT_EQ(snap.lastSeen, lastSeen) << "step " << n;
  }
}

TEST(CellularMonitor, OldDiscoveryStartsABackgroundPassAndTheDestructorJoins) {
  base::FakeClock clock;
  auto s = std::make_shared<scriptedController::shared>();
  s->last = std::vector<std::string>{kIMEI};
  {
    auto o = options(s, &clock);
    o.interval = std::chrono::hours(24);
    cellularMonitor m(o);
    m.start();
    ASSERT_TRUE(Eventually([&] { return m.snapshotWithState().state == "Present"; }));
    const int before = s->discovers;
    clock.Advance(std::chrono::seconds(119));
    (void)m.snapshotWithState();
    EXPECT_EQ(s->discovers, before);  // younger than 120 s: no extra pass
    clock.Advance(std::chrono::seconds(1));
    s->close();
    const auto snap = m.snapshotWithState();  // 120 s old: a background pass, not waited for
    EXPECT_EQ(snap.state, "Present");
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard l(s->mu);
      return s->blocked == 1;
    }));
    EXPECT_EQ(s->discovers, before + 1);
    s->open();
  }
  // The monitor keeps its controller for its life and releases it at the end.
  EXPECT_EQ(s->closes, 1);
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
