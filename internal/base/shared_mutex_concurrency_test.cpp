// A fresh lock's first shared locks, taken by several threads at once, all
// hold it: a writer is kept out while any reader holds, however the first
// locks met.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "internal/base/shared_mutex.hpp"

namespace rodiravo::base {
namespace {

bool tryLockFromAnotherThread(SharedMutex& mu) {
  bool got = false;
  std::thread([&] {
    got = mu.try_lock();
    if (got) mu.unlock();
  }).join();
  return got;
}

TEST(SharedMutexConcurrency, FirstSharedLocksTakenAtOnceKeepWritersOut) {
  constexpr int kReaders = 4;
  for (int round = 0; round < 200; ++round) {
    auto mu = std::make_unique<SharedMutex>();
    std::atomic<bool> go{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.emplace_back([&] {
        ++ready;
        while (!go.load()) std::this_thread::yield();
        std::shared_lock lock(*mu);
      });
    }
    while (ready.load() < kReaders) std::this_thread::yield();
    go = true;
    for (auto& t : readers) t.join();

    std::shared_lock held(*mu);
    ASSERT_FALSE(tryLockFromAnotherThread(*mu)) << "round " << round << ": a writer got in beside a reader";
    held.unlock();
    ASSERT_TRUE(tryLockFromAnotherThread(*mu)) << "round " << round;
  }
}

}  // namespace
}  // namespace rodiravo::base
