#include "internal/device/wireguard/ratelimiter/ratelimiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace rodiravo::wg::ratelimiter {
namespace {

using namespace std::chrono_literals;

struct FakeTime {
  std::atomic<int64_t> ns{1700000000LL * 1000000000LL};
  Clock::time_point Now() const { return Clock::time_point(std::chrono::nanoseconds(ns.load())); }
  void Advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

class RatelimiterTest : public testing::Test {
 protected:
  void SetUp() override {
    rl.SetTimeNow([this] { return clock.Now(); });
    rl.Init();
  }
  FakeTime clock;
  Ratelimiter rl;
  std::vector<uint8_t> a4{10, 0, 0, 1};
  std::vector<uint8_t> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
};

TEST_F(RatelimiterTest, BurstThenOnePer50ms) {
  // A new address: four at one instant, the fifth refused.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(rl.Allow(a4)) << i;
  EXPECT_FALSE(rl.Allow(a4));
  // The fifth found exactly one packet cost of credit: refused, because
  // credit must exceed the cost. From then on one every 50 ms.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(50ms);
    EXPECT_TRUE(rl.Allow(a4)) << i;
    EXPECT_FALSE(rl.Allow(a4)) << i;
  }
  // The refusals kept the credit at exactly one cost: 1 ns more is enough.
  clock.Advance(1ns);
  EXPECT_TRUE(rl.Allow(a4));
  EXPECT_FALSE(rl.Allow(a4));
}

TEST_F(RatelimiterTest, FullBucketAllowsFourNotFive) {
  EXPECT_TRUE(rl.Allow(a4));
  clock.Advance(10s);  // credit capped at 250 ms
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(rl.Allow(a4)) << i;
  EXPECT_FALSE(rl.Allow(a4));
}

TEST_F(RatelimiterTest, Ipv4AndMappedFormHaveSeparateBuckets) {
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(rl.Allow(a4));
  EXPECT_FALSE(rl.Allow(a4));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(rl.Allow(mapped)) << i;
  EXPECT_FALSE(rl.Allow(mapped));
  EXPECT_EQ(rl.Size(), 2u);
}

TEST_F(RatelimiterTest, SilentAddressIsRemovedAndTreatedAsNew) {
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(rl.Allow(a4));
  EXPECT_FALSE(rl.Allow(a4));
  clock.Advance(1s);
  EXPECT_FALSE(rl.Cleanup());  // exactly 1 s: kept
  EXPECT_EQ(rl.Size(), 1u);
  clock.Advance(1ns);
  EXPECT_TRUE(rl.Cleanup());
  EXPECT_EQ(rl.Size(), 0u);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(rl.Allow(a4));
  EXPECT_FALSE(rl.Allow(a4));
}

TEST(Ratelimiter, CleanupTaskRunsOnItsOwnAndEndsOnClose) {
  // Real clock: the task wakes on the first entry and removes it after
  // about two ticks.
  Ratelimiter rl;
  rl.Init();
  std::vector<uint8_t> ip{192, 0, 2, 1};
  EXPECT_TRUE(rl.Allow(ip));
  for (int i = 0; i < 40 && rl.Size() != 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rl.Size(), 0u);
  rl.Init();  // restart replaces the task
  EXPECT_TRUE(rl.Allow(ip));
  rl.Close();
}

}  // namespace
}  // namespace rodiravo::wg::ratelimiter
