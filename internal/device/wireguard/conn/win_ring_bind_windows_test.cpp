// The ring bind on the system's RIO: where the system has none (wine), the
// bind asked for is the standard one, and it carries datagrams.
#include <gtest/gtest.h>

#include "internal/base/log.hpp"
#include "internal/device/wireguard/conn/bind_testing.hpp"
#include "internal/device/wireguard/conn/std_bind.hpp"
#include "internal/device/wireguard/conn/win_ring_bind.hpp"

namespace rodiravo::wg::conn {
namespace {

using conn::testing::receiveOne;
using conn::testing::sendOne;

TEST(WinRingBindWindows, SystemWithoutRIOFallsBackToTheStandardBind) {
  auto sys = winrio::SystemPlatform();
  ASSERT_NE(sys, nullptr);
  if (winrio::Probe(*sys)) GTEST_SKIP() << "this system has Registered I/O";
  winrio::SetPlatform(sys);
  auto b = NewWinRingBind();
  winrio::SetPlatform(nullptr);
  ASSERT_NE(dynamic_cast<StdNetBind*>(b.get()), nullptr);
  auto r = b->Open(0);
  ASSERT_TRUE(r) << r.error().Text();
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    auto ep = b->ParseEndpoint(host + ":" + std::to_string(r->port));
    ASSERT_TRUE(ep);
    ASSERT_FALSE(sendOne(*b, *ep, {4, 2}));
    EXPECT_EQ(receiveOne(r->fns[host == "[::1]" ? 1 : 0]).data, (std::vector<uint8_t>{4, 2}));
  }
  EXPECT_FALSE(b->Close());
}

}  // namespace
}  // namespace rodiravo::wg::conn
