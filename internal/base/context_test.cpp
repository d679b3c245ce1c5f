#include "internal/base/context.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/base/channel.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/log.hpp"

namespace rodiravo::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelAndTimeoutTexts) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_FALSE(ctx.Err());
  cancel();
  cancel();  // idempotent
  EXPECT_EQ(ctx.Err().Text(), "context canceled");
  EXPECT_TRUE(ctx.Err().SameAs(ErrCanceled));
  EXPECT_TRUE(ctx.StopToken().stop_requested());

  auto [tctx, tcancel] = WithTimeout(Background(), 20ms);
  tctx.Done().Wait();
  EXPECT_EQ(tctx.Err().Text(), "context deadline exceeded");
  EXPECT_TRUE(Is(tctx.Err(), ErrDeadlineExceeded));
  tcancel();  // after the deadline the error stays
  EXPECT_TRUE(Is(tctx.Err(), ErrDeadlineExceeded));

  auto [past, pcancel] = WithDeadline(Background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded)) << "a passed deadline is done at once";
  EXPECT_FALSE(Background().Err());
  EXPECT_FALSE(Background().Deadline());
}

TEST(Context, ParentPropagation) {
  auto [parent, cancelParent] = WithTimeout(Background(), 1h);
  auto [child, cancelChild] = WithCancel(parent);
  auto [grand, cancelGrand] = WithTimeout(child, 2h);
  EXPECT_EQ(grand.Deadline(), parent.Deadline()) << "the earlier deadline wins";

  auto [sibling, cancelSibling] = WithCancel(parent);
  cancelSibling();
  EXPECT_FALSE(parent.Err()) << "a child never cancels its parent";

  cancelParent();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(Is(grand.Err(), ErrCanceled));

  // A child of a done parent is born done with the parent's error.
  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_TRUE(Is(late.Err(), ErrCanceled));

  // The parent's deadline reaches a child as "deadline exceeded".
  auto [p2, c2] = WithTimeout(Background(), 10ms);
  auto [ch2, cc2] = WithCancel(p2);
  ch2.Done().Wait();
  EXPECT_TRUE(Is(ch2.Err(), ErrDeadlineExceeded));
}

TEST(Context, OnDoneCallbacks) {
  auto [ctx, cancel] = WithCancel(Background());
  int ran = 0, stopped = 0;
  ctx.OnDone([&] { ++ran; });
  DoneRegistration r = ctx.OnDone([&] { ++stopped; });
  EXPECT_TRUE(r.Stop());
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(stopped, 0);
  EXPECT_FALSE(r.Stop());
  ctx.OnDone([&] { ++ran; });  // already done: runs at once
  EXPECT_EQ(ran, 2);
}

// A passed deadline reads as done at once, but its callbacks run on the
// timer thread, never inside IsDone: a caller that asks IsDone while it
// holds the lock a callback takes (a condition-variable predicate) must not
// deadlock on itself.
TEST(Context, PassedDeadlineNeverRunsCallbacksInsideIsDone) {
  // Hold the timer thread in another context's callback, so it is late.
  // Shared: the timer thread still leaves the callback after the test ends.
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false;
  };
  auto g = std::make_shared<gate>();
  // A deadline that passes before OnDone runs the callback here, at once:
  // then try again with a longer one, until the timer thread gets it.
  const auto self = std::this_thread::get_id();
  // Kept: the timer fires only contexts that someone still holds.
  std::vector<std::pair<Context, CancelFunc>> blockers;
  for (auto d = 1ms;; d *= 4) {
    blockers.push_back(WithTimeout(Background(), d));
    bool ranHere = false;
    auto breg = blockers.back().first.OnDone([g, self, &ranHere] {
      if (std::this_thread::get_id() == self) {
        ranHere = true;
        return;
      }
      std::unique_lock l(g->mu);
      g->entered = true;
      g->cv.notify_all();
      g->cv.wait(l, [&] { return g->open; });
    });
    if (!ranHere) break;
  }
  {
    std::unique_lock l(g->mu);
    g->cv.wait(l, [&] { return g->entered; });
  }

  std::mutex mu;
  std::condition_variable cv;
  bool called = false;
  Context ctx;
  CancelFunc cancel;
  DoneRegistration reg;
  // As above: a deadline already passed when the context is made finishes
  // it at once, and OnDone then runs here; try a longer one.
  for (auto d = 1ms;; d *= 4) {
    std::tie(ctx, cancel) = WithTimeout(Background(), d);
    reg = ctx.OnDone([&] {
      std::lock_guard g(mu);
      called = true;
      cv.notify_all();
    });
    std::lock_guard l(mu);
    if (!called) break;
    called = false;
  }
  {
    std::unique_lock l(mu);
    // Returns once the deadline has passed; the callback has not run yet.
    while (!ctx.IsDone()) cv.wait_for(l, 1ms);
    EXPECT_FALSE(called);
  }
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  cancel();  // after the deadline: the error stays
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  {
    std::lock_guard l(g->mu);
    g->open = true;
    g->cv.notify_all();
  }
  std::unique_lock l(mu);
  cv.wait(l, [&] { return called; });
}

// Stop from another thread waits for a callback that is running, so the
// caller may free what the callback uses; Stop from inside returns.
TEST(Context, StopWaitsForARunningCallback) {
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, open = false, finished = false;
    base::DoneRegistration reg;
  };
  auto sh = std::make_shared<shared>();
  auto [ctx, cancel] = WithCancel(Background());
  sh->reg = ctx.OnDone([sh] {
    std::unique_lock l(sh->mu);
    sh->inside = true;
    sh->cv.notify_all();
    sh->cv.wait(l, [&] { return sh->open; });
    sh->finished = true;
    l.unlock();
    EXPECT_FALSE(sh->reg.Stop()) << "from inside: returns at once";
  });
  base::DoneRegistration other = ctx.OnDone([] {});
  std::thread finisher([c = cancel] { c(); });
  {
    std::unique_lock l(sh->mu);
    sh->cv.wait(l, [&] { return sh->inside; });
  }
  bool finishedWhenStopped = false;
  std::thread stopper([&, reg = sh->reg]() mutable {
    EXPECT_FALSE(reg.Stop());
    std::lock_guard l(sh->mu);
    finishedWhenStopped = sh->finished;
  });
  std::this_thread::sleep_for(20ms);  // lets a Stop that does not wait return early
  {
    std::lock_guard l(sh->mu);
    sh->open = true;
    sh->cv.notify_all();
  }
  stopper.join();
  finisher.join();
  EXPECT_TRUE(finishedWhenStopped);
  EXPECT_FALSE(other.Stop()) << "ran after the first";
}

TEST(Context, SleepForAndWaitFor) {
  EXPECT_FALSE(SleepFor(Background(), 1ms));
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  auto start = std::chrono::steady_clock::now();
  Error err = SleepFor(ctx, 1h);
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1h);
  EXPECT_FALSE(Background().Done().WaitFor(1ms));
}

TEST(Context, DurationsAtTheEdgesOfTheRange) {
  using ns = std::chrono::nanoseconds;
  constexpr ns kMax = ns::max();
  constexpr ns kMin = ns::min();
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(SaturatingAdd(now, kMax), std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(SaturatingAdd(std::chrono::steady_clock::time_point::min() + 1s, kMin),
            std::chrono::steady_clock::time_point::min());
  EXPECT_EQ(SaturatingAdd(now, 5s), now + 5s);
  EXPECT_EQ(SaturatingAdd(std::chrono::system_clock::time_point::max(), 1ns),
            std::chrono::system_clock::time_point::max());

  // A time-out that does not fit the clock means never; zero and negative ones expire at once.
  const struct {
    ns timeout;
    bool doneAtOnce;
  } cases[] = {{kMax, false}, {kMax - 1ns, false}, {24h * 365 * 200, false}, {0ns, true}, {-1ns, true}, {kMin, true}};
  for (const auto& c : cases) {
    auto [ctx, cancel] = WithTimeout(Background(), c.timeout);
    EXPECT_EQ(ctx.IsDone(), c.doneAtOnce) << c.timeout.count();
    EXPECT_EQ(ctx.Done().WaitFor(5ms), c.doneAtOnce) << c.timeout.count();
    if (c.doneAtOnce) {
      EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
    }
    cancel();
  }
  auto [far, cancelFar] = WithDeadline(Background(), std::chrono::steady_clock::time_point::max());
  EXPECT_FALSE(far.IsDone());
  EXPECT_FALSE(far.Done().WaitFor(5ms));
  cancelFar();
  EXPECT_TRUE(far.Done().WaitFor(kMax));
  far.Done().Wait();

  // Sleeps: the longest one lasts until the context ends; zero and negative return at once.
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  EXPECT_TRUE(Is(SleepFor(ctx, kMax), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(SleepFor(ctx, kMax), ErrDeadlineExceeded));
  EXPECT_FALSE(SleepFor(Background(), 0ns));
  EXPECT_FALSE(SleepFor(Background(), kMin));
  EXPECT_FALSE(Background().Done().WaitFor(kMin));
  auto [waitCtx, waitCancel] = WithTimeout(Background(), 20ms);
  EXPECT_TRUE(waitCtx.Done().WaitFor(kMax));
  waitCancel();
  cancel();

  // The fake clock saturates too: a sleep of max wakes once time reaches the end.
  FakeClock clock;
  EXPECT_FALSE(clock.SleepFor(Background(), 0ns));
  EXPECT_FALSE(clock.SleepFor(Background(), -1s));
  std::jthread sleeper([&] { EXPECT_FALSE(clock.SleepFor(Background(), kMax)); });
  ASSERT_TRUE(clock.BlockUntilSleepers(Background(), 1));
  clock.Advance(1h);
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(kMax);
  sleeper.join();
  clock.Advance(kMax);
  EXPECT_EQ(clock.SteadyNow(), std::chrono::steady_clock::time_point::max());
}

TEST(Ticker, RefusesNonPositivePeriods) {
  FakeClock clock;
  for (std::chrono::nanoseconds period : {0ns, std::chrono::nanoseconds(-1s), std::chrono::nanoseconds::min()}) {
    try {
      Ticker t(clock, period);
      ADD_FAILURE() << "a ticker with period " << period.count() << " started";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "non-positive interval for NewTicker");
    }
    EXPECT_THROW(TickLoop(Background(), clock, period, [] {}), std::invalid_argument);
  }
}

TEST(Channel, DropsCountsAndCloses) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Dropped(), 1u);

  auto [ctx, cancel] = WithTimeout(Background(), 10ms);
  EXPECT_TRUE(Is(ch.Send(ctx, 4), ErrDeadlineExceeded)) << "a full channel waits for the context";

  ch.Close();
  EXPECT_TRUE(Is(ch.Send(Background(), 5), ErrChannelClosed));
  EXPECT_FALSE(ch.TrySend(6));
  EXPECT_EQ(ch.Dropped(), 2u);
  // Receivers drain what was queued, then see the close.
  EXPECT_EQ(*ch.Recv(Background()), 1);
  EXPECT_EQ(ch.TryRecv(), std::optional<int>(2));
  auto r = ch.Recv(Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "channel closed");

  Channel<std::string> empty(1);
  auto [c2, cancel2] = WithCancel(Background());
  cancel2();
  EXPECT_TRUE(Is(empty.Recv(c2).error(), ErrCanceled));
  EXPECT_FALSE(empty.TryRecv());
}

TEST(FakeClock, AdvanceWakesDueSleepersOnly) {
  FakeClock clock;
  auto wall0 = clock.Now();
  std::atomic<int> woke{0};
  std::jthread shortSleeper([&] { if (!clock.SleepFor(Background(), 5s)) woke += 1; });
  std::jthread longSleeper([&] { if (!clock.SleepFor(Background(), 60s)) woke += 10; });
  ASSERT_TRUE(clock.BlockUntilSleepers(Background(), 2));
  clock.Advance(10s);
  shortSleeper.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(clock.Sleepers(), 1u);
  EXPECT_EQ(clock.Now() - wall0, 10s);
  clock.Advance(50s);
  longSleeper.join();
  EXPECT_EQ(woke.load(), 11);

  // SleepUntil: a time already reached returns at once; a later one waits
  // for exactly that time, however late the sleep starts.
  EXPECT_FALSE(clock.SleepUntil(Background(), clock.SteadyNow()));
  const auto at = clock.SteadyNow() + 3s;
  clock.Advance(1s);
  std::jthread untilSleeper([&] { if (!clock.SleepUntil(Background(), at)) woke += 100; });
  ASSERT_TRUE(clock.BlockUntilSleepers(Background(), 1));
  clock.Advance(1500ms);
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(500ms);
  untilSleeper.join();
  EXPECT_EQ(woke.load(), 111);

  // A cancelled context ends a fake sleep without any Advance.
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread cancelled([&, ctx = ctx] { EXPECT_TRUE(Is(clock.SleepFor(ctx, 1h), ErrCanceled)); });
  ASSERT_TRUE(clock.BlockUntilSleepers(Background(), 1));
  cancel();
}

TEST(TickLoop, FailingPassIsLoggedAndLoopGoesOn) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> passes{0};
  LogCapture logs;
  std::jthread loop([&, ctx = ctx] {
    TickLoop(ctx, clock, 1s, [&] {
      if (++passes == 1) throw std::runtime_error("boom");
    }, "[TEST]");
  });
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(clock.BlockUntilSleepers(Background(), 1));
    EXPECT_EQ(passes.load(), i - 1);
    clock.Advance(1s);
    while (passes.load() < i) std::this_thread::yield();
  }
  cancel();
  loop.join();
  EXPECT_EQ(passes.load(), 3);
  EXPECT_TRUE(logs.Contains("[TEST]: panic: boom"));
}

TEST(Ticker, TicksOnItsChannel) {
  FakeClock clock;
  Ticker t(clock, 1s);
  ASSERT_TRUE(clock.BlockUntilSleepers(Background(), 1));
  clock.Advance(1s);
  auto tick = t.C().Recv(Background());
  ASSERT_TRUE(tick);
  EXPECT_EQ(*tick, clock.Now());
  t.Stop();
}

}  // namespace
}  // namespace rodiravo::base
