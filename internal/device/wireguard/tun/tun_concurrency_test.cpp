// Close racing readers and writers on the Wintun device (fake driver); the
// Linux TUN's: native_linux_concurrency_test.cpp.
#include <gtest/gtest.h>

#include "internal/device/wireguard/tun/fake_wintun.hpp"
#include "internal/device/wireguard/tun/race_testing.hpp"
#include "internal/device/wireguard/tun/wintun.hpp"

namespace rodiravo::wg::tun {
namespace {

using testing::raceClose;

TEST(TunConcurrency, WintunCloseRacesReadersAndWriters) {
  for (int round = 0; round < 30; ++round) {
    auto api = std::make_shared<testing::FakeWintun>();
    auto t = CreateWintunTUN(api, "norvale0", std::nullopt, 1420);
    ASSERT_TRUE(t);
    raceClose(*t, [&] { api->Push({0x45, 0, 0, 20}); });
    std::lock_guard l(api->mu);
    EXPECT_EQ(api->teardown, (std::vector<std::string>{"EndSession", "CloseAdapter"}));
  }
}

}  // namespace
}  // namespace rodiravo::wg::tun
