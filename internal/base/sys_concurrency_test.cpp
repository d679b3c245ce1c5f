// Thread-heavy checks of contexts, channels and task groups (also run under TSan).
#include <atomic>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/channel.hpp"
#include "internal/base/context.hpp"
#include "internal/base/log.hpp"
#include "internal/base/tasks.hpp"

namespace rodiravo::base {
namespace {

using namespace std::chrono_literals;

// Each value is p * kEach + i, so the producers cover 0 to 7999 without overlap (p = 3, i = 1999
// gives 7999). After sorting, a lost or repeated value shows up as got[i] != i.
TEST(ChannelConcurrency, MpmcDeliversEveryValueOnce) {
  constexpr int kProducers = 4, kConsumers = 4, kEach = 2000;
  Channel<int> ch(8);
  std::mutex mu;
  std::vector<int> got;
  {
    // The consumer group's destructor joins its threads at the end of this block, which is why got
    // can be read afterwards without mu.
    TaskGroup consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.Go([&] {
        for (;;) {
          auto v = ch.Recv(Background());
          // Values still buffered at Close must be delivered before the closed error appears, or
          // the final count falls short.
          if (!v) {
            EXPECT_TRUE(Is(v.error(), ErrChannelClosed));
            return;
          }
          std::lock_guard lk(mu);
          got.push_back(*v);
        }
      });
    }
    TaskGroup producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.Go([&, p]() -> Error {
        for (int i = 0; i < kEach; ++i) {
          if (Error err = ch.Send(Background(), p * kEach + i)) return err;
        }
        return {};
      });
    }
    // Producers are joined before Close, since a Send that met a closed channel would return an
    // error.
    EXPECT_FALSE(producers.Wait());
    ch.Close();
  }
  ASSERT_EQ(got.size(), size_t(kProducers * kEach));
  std::sort(got.begin(), got.end());
  for (int i = 0; i < kProducers * kEach; ++i) ASSERT_EQ(got[i], i);
  EXPECT_EQ(ch.Dropped(), 0u);
}

TEST(ChannelConcurrency, BlockedSendersAndReceiversWakeOnCancelAndClose) {
  // One channel has its only slot taken and the other holds nothing, so four senders and four
  // receivers block, giving the 8 cancellations expected.
  Channel<int> full(1);
  ASSERT_TRUE(full.TrySend(0));
  Channel<int> empty(1);
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> canceled{0}, closed{0};
  TaskGroup g;
  for (int i = 0; i < 4; ++i) {
    g.Go([&, ctx = ctx] { if (Is(full.Send(ctx, 1), ErrCanceled)) ++canceled; });
    g.Go([&, ctx = ctx] { if (Is(empty.Recv(ctx).error(), ErrCanceled)) ++canceled; });
  }
  // The sleep only makes it likely that the tasks are already blocked; nothing confirms it.
  std::this_thread::sleep_for(20ms);
  cancel();
  EXPECT_FALSE(g.Wait());
  EXPECT_EQ(canceled.load(), 8);

  // The same group is used again after Wait. These sends use a context that is not cancelled, so
  // only Close can release them.
  for (int i = 0; i < 4; ++i) {
    g.Go([&] { if (Is(full.Send(Background(), 1), ErrChannelClosed)) ++closed; });
  }
  std::this_thread::sleep_for(20ms);
  full.Close();
  EXPECT_FALSE(g.Wait());
  EXPECT_EQ(closed.load(), 4);
}

// Four tasks make 20 contexts each, so 80 callbacks must fire per round, once each, whether the
// child's own cancel or the root's gets there first. The one-hour timeout is too long to play a
// part.
TEST(ContextConcurrency, CancelRacesWithChildrenAndCallbacks) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancelRoot] = WithCancel(Background());
    std::atomic<int> fired{0};
    std::vector<std::pair<Context, CancelFunc>> kids;
    TaskGroup g;
    for (int t = 0; t < 4; ++t) {
      g.Go([&, root = root] {
        for (int i = 0; i < 20; ++i) {
          auto [c, cancel] = WithTimeout(root, 1h);
          c.OnDone([&] { ++fired; });
          // Odd rounds cancel themselves. Even ones wait until the root is cancelled, and a child
          // made after that must finish at once and still run its callback.
          if (i % 2) cancel();
          c.Done().Wait();
          EXPECT_TRUE(c.Err());
        }
      });
    }
    g.Go([cancelRoot = cancelRoot] { cancelRoot(); });
    EXPECT_FALSE(g.Wait());
    EXPECT_EQ(fired.load(), 80);
    EXPECT_TRUE(Is(root.Err(), ErrCanceled));
  }
}

TEST(ContextConcurrency, ManyShortTimeoutsAllExpire) {
  TaskGroup g;
  std::atomic<int> expired{0};
  for (int t = 0; t < 8; ++t) {
    g.Go([&] {
      for (int i = 0; i < 25; ++i) {
        // The timeouts run from 100 to 988 microseconds (100 + 24 * 37), and 8 tasks of 25 waits
        // give the 200 expirations expected.
        auto [c, cancel] = WithTimeout(Background(), std::chrono::microseconds(100 + i * 37));
        std::mutex mu;
        // The _any variant is needed because its wait accepts a stop token. The predicate stays
        // false and nothing notifies cv, so only the deadline can end the wait.
        std::condition_variable_any cv;
        std::unique_lock lk(mu);
        // A poll loop waiting on the stop token wakes at the deadline.
        cv.wait(lk, c.StopToken(), [] { return false; });
        if (Is(c.Err(), ErrDeadlineExceeded)) ++expired;
      }
    });
  }
  EXPECT_FALSE(g.Wait());
  EXPECT_EQ(expired.load(), 200);
}

TEST(TaskGroupConcurrency, FaultsAreCaughtLoggedAndReported) {
  LogCapture logs;
  TaskGroup g("[WG]");
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) g.Go([&] { ++ran; });
  // The exception must become the group's error without stopping the other tasks: the eight above
  // and the nested one below still bring ran to 9.
  g.Go([]() -> void { throw std::runtime_error("index out of range"); });
  g.Go([&] {
    // Starting more work from inside a task is joined too.
    g.Go([&] { ++ran; });
  });
  Error err = g.Wait();
  EXPECT_EQ(ran.load(), 9);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "panic: index out of range");
  EXPECT_TRUE(logs.Contains("[WG]: panic: index out of range"));

  TaskGroup first;
  first.Go([]() -> Error { return Error::New("first"); });
  // If Wait counted the calling task among those to wait for, this would never return.
  first.Go([&]() -> Error {
    first.Wait();  // from inside a task: waits for the others only
    return {};
  });
  first.Wait();
  first.Go([]() -> Error { return Error::New("second"); });
  // The first error survives an earlier Wait, so the later "second" does not replace it.
  EXPECT_EQ(first.Wait().Text(), "first");
}

TEST(TaskGroupConcurrency, FinishedThreadsAreReapedWithoutWait) {
  TaskGroup g;
  std::atomic<int> done{0};
  for (int i = 0; i < 200; ++i) {
    // done rises inside the task, slightly before its thread is parked as ended, so the test also
    // has to wait for the thread count to fall.
    g.Go([&] { ++done; });
    // A long-lived group: each task has ended before the next starts.
    while (done.load() < i + 1) std::this_thread::yield();
    while (g.Threads() > 2) std::this_thread::yield();
  }
  // Ended threads are joined as the next one ends: one is left at most.
  while (g.Threads() > 1) std::this_thread::yield();
  EXPECT_LE(g.Threads(), 1u);
  // Tasks still running are kept until they end.
  Channel<int> release(1);
  for (int i = 0; i < 3; ++i) g.Go([&] { (void)release.Recv(Background()); });
  // The three tasks block on an empty channel until Close. The ended thread left from before may
  // add a fourth, hence "at least".
  EXPECT_GE(g.Threads(), 3u);
  release.Close();
  EXPECT_FALSE(g.Wait());
  EXPECT_EQ(g.Threads(), 0u);
}

}  // namespace
}  // namespace rodiravo::base
