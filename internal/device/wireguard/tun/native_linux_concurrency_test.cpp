// Close racing readers and writers on the Linux TUN, as root, inside a
// private network namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "internal/base/netns_testing.hpp"
#include "internal/device/wireguard/tun/native.hpp"
#include "internal/device/wireguard/tun/race_testing.hpp"

namespace rodiravo::wg::tun {
namespace {

using testing::raceClose;

TEST(TunConcurrency, LinuxTunCloseRacesReadersAndWriters) {
  if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
  // A namespace of this thread's own, gone when the test ends.
  std::thread owner([&] {
    base::testing::ThreadNetns in;
    ASSERT_TRUE(in.ok());
    for (int round = 0; round < 30; ++round) {
      auto t = LinuxTun::Create("rdvrace0", 1420);
      ASSERT_TRUE(t) << t.error().Text();
      raceClose(*t, nullptr);
    }
  });
  owner.join();
}

}  // namespace
}  // namespace rodiravo::wg::tun
