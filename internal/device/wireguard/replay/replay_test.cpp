/*
 * Checks that the filter accepts each counter once, refuses those too far behind the highest, and
 * treats the limit as exclusive.
 */
#include "internal/device/wireguard/replay/replay.hpp"

#include <gtest/gtest.h>

namespace rodiravo::wg::replay {
namespace {

constexpr uint64_t kLimit = UINT64_MAX - (uint64_t{1} << 13);

TEST(Replay, WindowEdgesAndDuplicates) {
  Filter f;
  f.Reset();
  EXPECT_TRUE(f.ValidateCounter(0, kLimit));
  EXPECT_FALSE(f.ValidateCounter(0, kLimit));
  EXPECT_TRUE(f.ValidateCounter(10000, kLimit));
  EXPECT_FALSE(f.ValidateCounter(10000 - 8129, kLimit));  // behind the window
  EXPECT_TRUE(f.ValidateCounter(10000 - 8128, kLimit));   // last slot of the window
  EXPECT_FALSE(f.ValidateCounter(10000 - 8128, kLimit));
  EXPECT_TRUE(f.ValidateCounter(9999, kLimit));
  // A jump further than the ring clears all of it.
  EXPECT_TRUE(f.ValidateCounter(10000 + 64 * 200, kLimit));
  // 22799 shares a word with 22800, yet its own bit is still clear after the jump.
  EXPECT_TRUE(f.ValidateCounter(10000 + 64 * 200 - 1, kLimit));
  EXPECT_FALSE(f.ValidateCounter(kLimit, kLimit));
  EXPECT_TRUE(f.ValidateCounter(kLimit - 1, kLimit));
}

TEST(Replay, OutOfOrderInsideWindowAcceptedOnce) {
  Filter f;
  for (uint64_t c = 0; c < 3000; c += 2) EXPECT_TRUE(f.ValidateCounter(c, kLimit));
  // The oldest odd counter, 1, is 2997 behind the highest, 2998, well inside the 8128 window, so
  // age refuses none of them.
  for (uint64_t c = 1; c < 3000; c += 2) EXPECT_TRUE(f.ValidateCounter(c, kLimit)) << c;
  for (uint64_t c = 0; c < 3000; ++c) EXPECT_FALSE(f.ValidateCounter(c, kLimit)) << c;
}

}  // namespace
}  // namespace rodiravo::wg::replay
