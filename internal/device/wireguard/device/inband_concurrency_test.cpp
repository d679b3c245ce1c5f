// Several peers' receivers reassembling at once, hook tasks started from
// many tasks, and deny sets replaced while packets are checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "internal/device/wireguard/device/device.hpp"
#include "internal/device/wireguard/device/membind.hpp"
#include "internal/nusp/control_fragment.hpp"
#include "internal/device/wireguard/device/pair_testing.hpp"

namespace rodiravo::wg::device {
namespace {

using testing::KeyOf;

struct World {
  testing::MemNet net;
  base::FakeClock clock;
  std::shared_ptr<Device> dev;
  World() {
    dev = NewDevice(std::make_shared<testing::MemTUN>(),
                    std::make_shared<testing::MemBind>(&net, *base::netip::ParseAddr("192.0.2.1")), Logger{}, &clock);
  }
};

TEST(InbandConcurrency, ReassemblyHooksAndDenySets) {
  World w;
  constexpr int kPeers = 4, kMessages = 40;
  std::atomic<int> delivered{0}, wrong{0};
  std::vector<PeerPtr> peers;
  for (int i = 0; i < kPeers; ++i) peers.push_back(*w.dev->NewPeer(KeyOf(static_cast<uint8_t>(0x30 + i))));
  w.dev->nuspHandler = [&](const PeerPtr& p, std::span<const uint8_t> b) {
    // Each payload names its sender in its first byte.
    const auto idx = std::find(peers.begin(), peers.end(), p) - peers.begin();
    if (b.size() != 3000 || b[0] != idx) wrong++;
    delivered++;
  };

  std::atomic<bool> stop{false};
  const std::vector<uint8_t> x = {10, 0, 0, 1}, y = {10, 0, 0, 2}, z = {10, 0, 0, 3};
  std::thread swapper([&] {
    for (int i = 0; !stop.load(); ++i) {
      if (i % 2) {
        w.dev->SetReceiverACLDenySet({x}, NoisePublicKey{});
      } else {
        w.dev->SetReceiverACLDenySet({x, y}, KeyOf(0x99));
      }
      std::this_thread::yield();  // on one core the others run only once this gives way
    }
  });
  std::thread checker([&] {
    while (!stop.load()) {
      // Whichever set is current, x is denied once one is published and z never.
      if (w.dev->receiverACLDrop(peers[0].get(), z)) wrong++;
      (void)w.dev->receiverACLDrop(peers[1].get(), x);
      std::this_thread::yield();
    }
  });

  std::vector<std::thread> receivers;
  for (int i = 0; i < kPeers; ++i) {
    receivers.emplace_back([&, i] {
      std::mt19937 rng(static_cast<uint32_t>(i));
      for (int m = 0; m < kMessages; ++m) {
        std::vector<uint8_t> payload(3000, static_cast<uint8_t>(m));
        payload[0] = static_cast<uint8_t>(i);
        // Message ids collide across peers on purpose: assemblies are per peer.
        auto dgs = nusp::FragmentUSPControlPayload(payload, static_cast<uint64_t>(m + 1), 1200);
        ASSERT_TRUE(dgs);
        std::shuffle(dgs->begin(), dgs->end(), rng);
        for (const auto& d : *dgs) w.dev->receiveNUSP(peers[i], d);
        std::this_thread::yield();
      }
    });
  }
  for (auto& t : receivers) t.join();
  stop = true;
  swapper.join();
  checker.join();
  w.dev->WaitHookTasks();

  EXPECT_EQ(delivered.load(), kPeers * kMessages);
  EXPECT_EQ(wrong.load(), 0);
  std::lock_guard l(w.dev->nuspFragments.mu);
  EXPECT_TRUE(w.dev->nuspFragments.pending.empty());
  EXPECT_TRUE(w.dev->nuspFragments.bytesByPeer.empty());
}

}  // namespace
}  // namespace rodiravo::wg::device
