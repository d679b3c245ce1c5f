// The standard bind on Winsock: the port is the bind's alone, and a peer
// that went away (an ICMP port-unreachable, which Winsock reports as a
// reset on the next receive) does not end the receiver.
#include <gtest/gtest.h>

#include "internal/device/wireguard/conn/bind_testing.hpp"
#include "internal/device/wireguard/conn/std_bind.hpp"

namespace rodiravo::wg::conn {
namespace {

using conn::testing::receiveOne;
using conn::testing::sendOne;

TEST(StdNetBindWindows, PortIsHeldForBothFamilies) {
  StdNetBind a;
  auto ra = a.Open(0);
  ASSERT_TRUE(ra) << ra.error().Text();
  StdNetBind b;
  auto rb = b.Open(ra->port);
  ASSERT_FALSE(rb);
  EXPECT_NE(rb.error().Text().find("listen udp4 :" + std::to_string(ra->port) + ": bind: "), std::string::npos)
      << rb.error().Text();
  // Once a lets go, the port opens again.
  ASSERT_FALSE(a.Close());
  auto again = b.Open(ra->port);
  ASSERT_TRUE(again) << again.error().Text();
}

TEST(StdNetBindWindows, UnreachablePeerDoesNotEndTheReceiver) {
  StdNetBind a, gone, b;
  auto ra = a.Open(0);
  auto rg = gone.Open(0);
  auto rb = b.Open(0);
  ASSERT_TRUE(ra && rg && rb);
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    const size_t fn = host == "[::1]" ? 1 : 0;
    auto toGone = a.ParseEndpoint(host + ":" + std::to_string(rg->port));
    ASSERT_TRUE(toGone);
    if (fn == 0) {
      ASSERT_FALSE(gone.Close());
    }
    // The port is closed now: loopback answers with port-unreachable.
    ASSERT_FALSE(sendOne(a, *toGone, {1}));
    ASSERT_FALSE(sendOne(a, *toGone, {2}));
    auto toA = b.ParseEndpoint(host + ":" + std::to_string(ra->port));
    ASSERT_TRUE(toA);
    ASSERT_FALSE(sendOne(b, *toA, {7, 7}));
    auto got = receiveOne(ra->fns[fn]);
    ASSERT_TRUE(got.n) << got.n.error().Text();
    EXPECT_EQ(got.data, (std::vector<uint8_t>{7, 7}));
  }
}

}  // namespace
}  // namespace rodiravo::wg::conn
