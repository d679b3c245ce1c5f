// The data path under ThreadSanitizer: traffic both ways, time running fast
// (rekeys, keepalives and key erasure fire), forced key expiry, and B
// removing and re-adding its peer, all at once. At the end a packet must
// still get through each way.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/device/wireguard/device/pair_testing.hpp"

namespace rodiravo::wg::device {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::IPv4Packet;
using testing::IPv6Packet;
using testing::Pair;

TEST(DataPathConcurrency, TrafficRekeysAndPeerRemovalAtOnce) {
  Pair p;
  p.Up();
  ASSERT_TRUE(p.AToB(IPv4Packet("10.0.0.1", "10.0.0.2", 64)));

  std::atomic<bool> stop{false};
  std::mutex peerMu;  // B's peer pointer, replaced by the churn thread
  std::vector<std::thread> ts;
  ts.emplace_back([&] {
    while (!stop) {
      p.a->tun->Inject(IPv4Packet("10.0.0.1", "10.0.0.2", 100));
      p.a->tun->Inject(IPv6Packet("fd00::1", "fd00::2", 1300));
      std::this_thread::sleep_for(200us);
    }
  });
  ts.emplace_back([&] {
    while (!stop) {
      p.b->tun->Inject(IPv4Packet("10.0.0.2", "10.0.0.1", 700));
      std::this_thread::sleep_for(300us);
    }
  });
  ts.emplace_back([&] {  // time: 50 ms of fake time per millisecond
    while (!stop) {
      p.clock.Advance(50ms);
      std::this_thread::sleep_for(1ms);
    }
  });
  ts.emplace_back([&] {
    while (!stop) {
      p.a->peer->ExpireCurrentKeypairs();
      std::this_thread::sleep_for(20ms);
    }
  });
  ts.emplace_back([&] {
    for (int i = 0; i < 8 && !stop; ++i) {
      std::this_thread::sleep_for(100ms);
      const NoisePublicKey key = p.a->dev->PublicKey();
      p.b->dev->RemovePeer(key);
      auto np = p.b->dev->NewPeer(key);
      ASSERT_TRUE(np);
      {
        std::lock_guard l(peerMu);
        p.b->peer = *np;
      }
      ASSERT_FALSE(p.b->dev->allowedips.Insert(*base::netip::ParsePrefix("10.0.0.1/32"), np->get()));
      ASSERT_FALSE(p.b->dev->allowedips.Insert(*base::netip::ParsePrefix("fd00::1/128"), np->get()));
      (*np)->Start();
    }
  });
  std::this_thread::sleep_for(1500ms);
  stop = true;
  for (auto& t : ts) t.join();

  // Settled again: both directions work. Fake time keeps moving while we
  // wait, by a step per try rather than per real millisecond: B's new peer
  // cannot read A's old session, and only A's timers mend that (a new
  // handshake once its data goes unanswered, then retries), however few
  // tries a slow machine manages within the real-time bound.
  p.clock.Advance(3s);
  ASSERT_TRUE(Eventually([&] {
    p.clock.Advance(100ms);
    p.a->tun->Inject(IPv4Packet("10.0.0.1", "10.0.0.2", 10, 0x77));
    const auto w = p.b->tun->Written();
    return !w.empty() && w.back().size() == 30 && w.back().back() == 0x77;
  }, 10000ms));
  ASSERT_TRUE(Eventually([&] {
    p.clock.Advance(100ms);
    p.b->tun->Inject(IPv4Packet("10.0.0.2", "10.0.0.1", 10, 0x78));
    const auto w = p.a->tun->Written();
    return !w.empty() && w.back().back() == 0x78;
  }, 10000ms));
}

}  // namespace
}  // namespace rodiravo::wg::device
