#include "internal/base/work_pool.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/eventually_testing.hpp"
#include "internal/base/log.hpp"
#include "internal/base/log_testing.hpp"

namespace rodiravo::base {
namespace {

using testing::Eventually;

// Items that wait until the test opens the gate (or the pool closes).
struct gate {
  std::mutex mu;
  std::condition_variable_any cv;
  bool open = false;
  std::atomic<int> entered{0}, ran{0};
  std::function<void()> item(const Context* ctx = nullptr) {
    return [this, ctx] {
      entered++;
      std::unique_lock l(mu);
      if (ctx) {
        cv.wait(l, ctx->StopToken(), [&] { return open; });
      } else {
        cv.wait(l, [&] { return open; });
      }
      ran++;
    };
  }
  void Open() {
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// What a pool takes in depends on its bounds only, not on how soon its
// workers run: on one core none has run by the time the submissions end.
TEST(WorkPool, TakesWorkersPlusQueuedThenDropsAndCounts) {
  struct row {
    size_t workers, queued;
    int accepted;
  };
  for (const row& r : {row{2, 1, 3}, row{1, 0, 1}, row{3, 4, 7}}) {
    SCOPED_TRACE(::testing::Message() << r.workers << " workers, " << r.queued << " queued");
    gate g;
    WorkPool pool("test", r.workers, r.queued);
    int accepted = 0;
    for (int i = 0; i < 10; ++i) accepted += pool.TrySubmit(g.item());
    EXPECT_EQ(accepted, r.accepted);
    EXPECT_EQ(pool.Workers(), r.workers);
    EXPECT_EQ(pool.Dropped(), static_cast<uint64_t>(10 - r.accepted));
    g.Open();
    EXPECT_TRUE(Eventually([&] { return g.ran.load() == r.accepted; }));
    pool.Wait();
    EXPECT_EQ(pool.Load(), (std::pair<size_t, size_t>{0, 0}));
    // Room again once the work is done.
    EXPECT_TRUE(pool.TrySubmit([] {}));
  }
}

// A lane of limit 1 runs its items one after another in order and holds at
// most its bound (count and cost); another lane is served meanwhile.
TEST(WorkPool, LanesAreBoundedAndServedInTurn) {
  WorkPool pool("lanes", 2);
  gate g;
  int busy = 0, quiet = 0;
  std::vector<int> order;
  std::mutex mu;
  const WorkPool::Bounds one{.limit = 1, .maxQueued = 3, .maxCost = 100};
  ASSERT_EQ(pool.Submit({&busy, 0}, one, 0, g.item()), WorkPool::Submitted::Queued);
  ASSERT_TRUE(Eventually([&] { return g.entered.load() == 1; }));
  auto record = [&](int i) {
    return [&, i] {
      std::lock_guard l(mu);
      order.push_back(i);
    };
  };
  EXPECT_EQ(pool.Submit({&busy, 0}, one, 60, record(1)), WorkPool::Submitted::Queued);
  EXPECT_EQ(pool.Submit({&busy, 0}, one, 60, record(99)), WorkPool::Submitted::Dropped) << "over its cost";
  EXPECT_EQ(pool.Submit({&busy, 0}, one, 10, record(2)), WorkPool::Submitted::Queued);
  EXPECT_EQ(pool.Submit({&busy, 0}, one, 10, record(3)), WorkPool::Submitted::Queued);
  EXPECT_EQ(pool.Submit({&busy, 0}, one, 0, record(99)), WorkPool::Submitted::Dropped) << "over its count";
  // The busy lane holds one worker; the other lane still runs.
  std::atomic<bool> quietRan{false};
  EXPECT_EQ(pool.Submit({&quiet, 0}, one, 0, [&] { quietRan = true; }), WorkPool::Submitted::Queued);
  EXPECT_TRUE(Eventually([&] { return quietRan.load(); }));
  EXPECT_EQ(pool.Queued(), 3u);
  EXPECT_EQ(pool.Dropped(), 2u);
  g.Open();
  pool.Wait();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_LE(pool.Workers(), 2u);
}

// Close without a drain drops what waits, cancels the context running items
// watch and joins them; with a drain everything queued runs first. Closed,
// the pool takes nothing more.
TEST(WorkPool, CloseDropsOrDrainsAndJoins) {
  for (const bool drain : {false, true}) {
    SCOPED_TRACE(drain ? "drain" : "drop");
    gate g;
    std::atomic<int> later{0};
    WorkPool pool("close", 1, 8);
    if (drain) {
      g.Open();
    } else {
      ASSERT_TRUE(pool.TrySubmit(g.item(&pool.Context())));
    }
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.TrySubmit([&] { later++; }));
    if (!drain) {
      ASSERT_TRUE(Eventually([&] { return g.entered.load() == 1; }));
    }
    pool.Close(drain);
    EXPECT_TRUE(pool.Context().Err());
    EXPECT_EQ(later.load(), drain ? 5 : 0);
    EXPECT_EQ(g.ran.load(), drain ? 0 : 1) << "the running item ended before Close returned";
    EXPECT_EQ(pool.Workers(), 0u);
    EXPECT_FALSE(pool.TrySubmit([&] { later++; }));
    EXPECT_EQ(pool.Submit({}, {}, 0, [] {}), WorkPool::Submitted::Closed);
  }
}

// A thread that cannot start loses nothing: the item waits for the caller's
// RunOne or Wait, or for a later submission that can start one.
TEST(WorkPool, ThreadStartFailureIsSurvived) {
  WorkPool pool("start", 2);
  std::atomic<bool> refuse{true};
  pool.beforeThreadStart = [&] {
    if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  std::atomic<int> ran{0};
  const WorkPool::Bounds b{.limit = 1, .maxQueued = 4};
  EXPECT_EQ(pool.Submit({}, b, 0, [&] { ran++; }), WorkPool::Submitted::NoWorker);
  EXPECT_EQ(pool.Submit({}, b, 0, [&] { ran++; }), WorkPool::Submitted::NoWorker);
  EXPECT_EQ(pool.StartFailures(), 2u);
  EXPECT_TRUE(pool.RunOne());
  EXPECT_EQ(ran.load(), 1);
  refuse = false;
  EXPECT_EQ(pool.Submit({}, b, 0, [&] { ran++; }), WorkPool::Submitted::Queued);
  EXPECT_EQ(pool.Workers(), 1u);
  pool.Wait();
  EXPECT_EQ(ran.load(), 3);
}

// An item that throws is logged with the pool's name; its worker goes on.
TEST(WorkPool, AThrowingItemIsLoggedAndTheWorkerGoesOn) {
  LogCapture log;
  WorkPool pool("thrower", 1, 4);
  std::atomic<bool> after{false};
  ASSERT_TRUE(pool.TrySubmit([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.TrySubmit([&] { after = true; }));
  pool.Wait();
  EXPECT_TRUE(after.load());
  EXPECT_TRUE(testing::LoggedExactly(log, "thrower: panic: boom"));
  EXPECT_EQ(pool.Workers(), 1u);
}

}  // namespace
}  // namespace rodiravo::base
