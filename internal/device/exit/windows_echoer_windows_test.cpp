// The forwarder's host echo over the system's IcmpSendEcho.
#include <gtest/gtest.h>

#include "internal/device/exit/windows_echoer.hpp"

namespace rodiravo::device::exit {
namespace {

TEST(WindowsEchoer, LoopbackAnswersAndLimitsHold) {
  auto echo = newICMPEchoer();
  ASSERT_NE(echo, nullptr);
  const std::vector<uint8_t> data{'r', 'o', 'd', 'i', 'r', 'a', 'v', 'o'};
  const auto lo = *base::netip::ParseAddr("127.0.0.1");
  EXPECT_TRUE(echo->echo(lo, data, std::chrono::seconds(3)));
  EXPECT_TRUE(echo->echo(lo, {}, std::chrono::seconds(3)));  // no data
  // What the forwarder never sends: IPv6, more than one datagram of data.
  EXPECT_FALSE(echo->echo(*base::netip::ParseAddr("::1"), data, std::chrono::seconds(3)));
  EXPECT_FALSE(echo->echo(lo, std::vector<uint8_t>(1473, 1), std::chrono::seconds(3)));
  echo->close();
}

}  // namespace
}  // namespace rodiravo::device::exit
