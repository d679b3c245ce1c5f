// Hub messages handled at once, as the engine hands each to a task of its
// own: the owner map changes atomically and the last sync sees them all.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/base/encoding.hpp"
#include "internal/base/eventually_testing.hpp"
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

// Direct paths that come and go while hub updates arrive: each change
// re-syncs on the manager's own task, and once the changes stop the owner's
// last routes sit on the peer the last state names, and none it dropped. Stop and the manager's end join
// that task, a change still pending or not.
TEST(LocalAccessConcurrency, PathChangesAtOnceEndOnTheLastState) {
  Harness h;
  h.opts.discoverLAN = [](const std::string&) { return base::Result<std::vector<std::string>>(std::vector<std::string>{}); };
  ASSERT_NO_FATAL_FAILURE(h.StartAndJoinHub());
  auto hub = h.HubPeerInManager();
  ASSERT_TRUE(hub);
  const std::string aKey = base::HexEncode(std::vector<uint8_t>(32, 0xa1));
  ASSERT_FALSE(h.Manager().engine()->IpcSet("public_key=" + aKey + "\nallowed_ip=100.64.0.9/32\n"));
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 3; ++t) {
      tasks.emplace_back([&, t] {
        for (int i = 0; i < 30; ++i) h.p2p->SetDirect((i + t) % 2 ? std::set<std::string>{aKey} : std::set<std::string>{});
      });
    }
    tasks.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        h.Manager().handleTUNControl(hub, update(0xa1, base::Sprintf("10.%d.0.0/16", i)));
      }
    });
  }
  h.p2p->SetDirect({aKey});
  wgd::NoisePublicKey a;
  ASSERT_FALSE(a.FromHex(aKey));
  auto peerA = h.Manager().engine()->LookupPeer(a);
  ASSERT_TRUE(peerA);
  // The last update's route on A's direct peer; those it replaced on no peer.
  auto at = [&](int i) { return h.Manager().engine()->allowedips.Lookup(IP(base::Sprintf("10.%d.1.1", i))); };
  EXPECT_TRUE(base::testing::Eventually([&] { return at(9) == peerA.get(); }));
  for (int i = 0; i < 9; ++i) EXPECT_EQ(at(i), nullptr) << i;
  h.p2p->SetDirect({});
  ASSERT_FALSE(h.Manager().Stop());
  h.mgr.reset();
}

}  // namespace
}  // namespace rodiravo::device::testing
