// The LAN forwarder behind the exit guard, in the manager on an in-memory
// hub: packets from the overlay to a shared subnet leave the TUN path while
// sharing runs, and come back to it once sharing stops.
#include "internal/device/exit_lan.hpp"

#include <gtest/gtest.h>

#include "internal/device/manager_testing.hpp"

namespace rodiravo::device::testing {
namespace {

TEST(GuardLANForwarder, SharesThroughTheGuardUntilDisabled) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.StartAndJoinHub());
  ASSERT_TRUE(h.MemberToHub());
  wgt::Pair::allow(*h.hub, "192.168.50.0/24");
  guardLANForwarder fwd(h.Manager());
  // Protocol 253 stays inside the forwarder: nothing leaves this host.
  auto toLAN = wgt::IPv4Packet("100.64.0.1", "192.168.50.7", 20);
  toLAN[9] = 253;
  auto toMember = wgt::IPv4Packet("100.64.0.1", "100.64.0.2", 20);

  ASSERT_FALSE(fwd.Enable("memtun", {Pfx("192.168.50.0/24")}, {Pfx("100.64.0.0/24")}));
  EXPECT_TRUE(h.Manager().guard()->lanBound(toLAN));
  auto tun = h.LastTUN();
  size_t before = tun->Written().size();
  h.hub->tun->Inject(toLAN);
  h.hub->tun->Inject(toMember);  // behind it on the same path
  ASSERT_TRUE(Eventually([&] { return tun->Written().size() > before; }));
  auto w = tun->Written();
  EXPECT_EQ(w.back(), toMember);
  EXPECT_EQ(std::count(w.begin(), w.end(), toLAN), 0);
  EXPECT_EQ(h.Manager().guard()->dropped(), 0u);

  ASSERT_FALSE(fwd.Disable("memtun", {}, {}));
  EXPECT_FALSE(h.Manager().guard()->lanBound(toLAN));
  before = tun->Written().size();
  h.hub->tun->Inject(toLAN);
  ASSERT_TRUE(Eventually([&] { return tun->Written().size() > before; }));
  EXPECT_EQ(tun->Written().back(), toLAN);
}

}  // namespace
}  // namespace rodiravo::device::testing
