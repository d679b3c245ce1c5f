// Hub messages handled at once, as the engine hands each to a task of its
// own: the owner map changes atomically and the last sync sees them all.
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/format.hpp"
#include "internal/device/manager_testing.hpp"

namespace rodiravo::device::testing {
namespace {

std::vector<uint8_t> update(uint8_t owner, const std::string& route) {
  std::vector<uint8_t> p{7};
  p.insert(p.end(), 32, owner);
  auto adv = EncodeLocalAccessAdvertisement({route});
  EXPECT_TRUE(adv);
  p.insert(p.end(), adv->begin() + 1, adv->end());
  return p;
}

TEST(LocalAccessConcurrency, UpdatesAtOnceEndInTheirUnion) {
  Harness h;
  h.opts.discoverLAN = [](const std::string&) { return base::Result<std::vector<std::string>>(std::vector<std::string>{}); };
  ASSERT_NO_FATAL_FAILURE(h.StartAndJoinHub());
  auto hub = h.HubPeerInManager();
  ASSERT_TRUE(hub);
  std::vector<std::string> want;
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < 6; ++i) {
          const int o = t * 6 + i + 1;
          h.Manager().handleTUNControl(hub, update(static_cast<uint8_t>(o), base::Sprintf("10.%d.0.0/16", o)));
        }
      });
    }
    // Sharing and the getters run meanwhile too.
    senders.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        (void)h.Manager().localAccessRoutes();
        (void)h.Manager().DisableLocalAccess();
      }
    });
  }
  for (int o = 1; o <= 24; ++o) want.push_back(base::Sprintf("10.%d.0.0/16", o));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(h.Manager().localAccessRoutes(), want);
  // Stop racing a last update leaves no route behind that Stop did not take.
  std::jthread late([&] { h.Manager().handleTUNControl(hub, update(99, "10.99.0.0/16")); });
  ASSERT_FALSE(h.Manager().Stop());
  late.join();
  EXPECT_TRUE(h.Manager().localAccessRoutes().empty());
}

}  // namespace
}  // namespace rodiravo::device::testing
