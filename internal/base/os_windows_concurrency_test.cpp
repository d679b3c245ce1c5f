// Threads that end with live thread_local objects: their destructors run
// while the objects' storage is still there. Waits that a cancel ends wake
// every time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.hpp"

namespace rodiravo::base {
namespace {

std::atomic<int> threadExitDestroyed{0};

struct countsItsEnd {
  std::vector<std::string> held;
  ~countsItsEnd() {
    if (held.size() == 64 && held.back() == std::string(100, 'x')) threadExitDestroyed++;
  }
};

TEST(ThreadExit, ThreadLocalDestructorsSeeTheirObjects) {
  constexpr int kRounds = 20, kThreads = 8;
  for (int r = 0; r < kRounds; ++r) {
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; ++i) {
      ts.emplace_back([] {
        thread_local countsItsEnd c;
        thread_local std::string s(1000, 'y');
        for (int k = 0; k < 64; ++k) c.held.push_back(std::string(100, 'x'));
        (void)s;
      });
    }
    for (auto& t : ts) t.join();
  }
  EXPECT_EQ(threadExitDestroyed.load(), kRounds * kThreads);
}

// A wait on a context's stop token ends by the cancel's callback; the
// waiter then removes its callback while the cancelling thread may still
// be running it, and waits for that run to finish on a semaphore. With
// libstdc++'s semaphore on its atomic-wait fallback (no futex on Windows)
// that release was lost now and then and the waiter slept for good. A
// round stuck for a minute is that hang: the test says so and ends the
// program, as the stuck waiter could never be joined.
TEST(StopWake, CancelledWaitsAlwaysReturn) {
  constexpr int kRounds = 1000;
  std::atomic<int> finished{0};
  std::atomic<bool> over{false};
  std::thread watchdog([&] {
    int seen = 0;
    while (!over) {
      for (int i = 0; i < 600 && !over; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const int now = finished.load();
      if (!over && now == seen) {
        ADD_FAILURE() << "a cancelled wait never returned (round " << now << " of " << kRounds << ")";
        std::fflush(nullptr);
        std::_Exit(1);
      }
      seen = now;
    }
  });
  for (int r = 0; r < kRounds; ++r) {
    auto [ctx, cancel] = WithCancel(Background());
    std::mutex mu;
    std::condition_variable_any cv;
    std::thread canceller([cancel = cancel] { cancel(); });
    {
      std::unique_lock l(mu);
      EXPECT_FALSE(cv.wait(l, ctx.StopToken(), [] { return false; }));
    }
    canceller.join();
    finished++;
  }
  over = true;
  watchdog.join();
  EXPECT_EQ(finished.load(), kRounds);
}

}  // namespace
}  // namespace rodiravo::base
