#include "internal/device/wireguard/tai64n/tai64n.hpp"

#include <gtest/gtest.h>

namespace rodiravo::wg::tai64n {
namespace {

using namespace std::chrono;

TEST(Tai64n, LayoutWhiteningAndOrder) {
  const auto t = system_clock::time_point(seconds(1) + nanoseconds(0x1234567));
  const Timestamp ts = Stamp(t);
  const std::array<uint8_t, 12> want = {0x40, 0, 0, 0, 0, 0, 0, 0x0b, 0x01, 0, 0, 0};
  EXPECT_EQ(ts.bytes, want);  // 2^62 + 10 + 1 s; 0x1234567 ns rounded down to 0x1000000
  // Within one 2^24 ns step the stamps are equal, so not After.
  EXPECT_FALSE(Stamp(t + nanoseconds(100)).After(ts));
  EXPECT_TRUE(Stamp(t + nanoseconds(0x1000000)).After(ts));
  EXPECT_TRUE(Stamp(t + seconds(1)).After(Stamp(t + nanoseconds(0x1000000))));
  EXPECT_FALSE(ts.After(ts));
}

}  // namespace
}  // namespace rodiravo::wg::tai64n
