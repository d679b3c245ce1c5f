// The LAN forwarder out of file descriptors (a tight RLIMIT_NOFILE).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

#include "internal/device/exit_lan.hpp"
#include "internal/device/manager_testing.hpp"

namespace rodiravo::device::testing {
namespace {

// Out of file descriptors, the real forwarder cannot build its stack: the
// error names the forwarder and its cause, and the guard stays without one.
TEST(GuardLANForwarder, StackFailureNamesTheForwarder) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.StartAndJoinHub());
  guardLANForwarder fwd(h.Manager());
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  const int lowest = ::dup(0);  // every descriptor below it is taken
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  base::Error err = fwd.Enable("memtun", {Pfx("192.168.50.0/24")}, {Pfx("100.64.0.0/24")});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "local access forwarder: exit stack NIC: " + std::string(std::strerror(EMFILE)));
  EXPECT_FALSE(h.Manager().guard()->lanBound(wgt::IPv4Packet("100.64.0.1", "192.168.50.7", 20)));
}

}  // namespace
}  // namespace rodiravo::device::testing
