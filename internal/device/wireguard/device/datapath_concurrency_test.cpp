// The data path under ThreadSanitizer: traffic both ways, time running fast
// (rekeys, keepalives and key erasure fire), forced key expiry, and B
// removing and re-adding its peer, all at once. At the end a packet must
// still get through each way.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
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
using testing::MemBind;
using testing::MemNet;

// Settled again: both directions work. Fake time keeps moving while we
// wait, by a step per try rather than per real millisecond: a peer that
// cannot read the other's old session is mended only by timers (a new
// handshake once data goes unanswered, then retries), however few tries a
// slow machine manages within the real-time bound.
void ExpectBothWaysAgain(Pair& p) {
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

// The traffic threads feed a TUN only while it holds fewer unread packets
// than this: their short sleeps pace them on Linux, but a sleep under a
// millisecond returns at once on Windows, and a feed faster than the engine
// left hundreds of thousands queued, so that the packets the test waits for
// sat behind them.
constexpr size_t kFeedBacklog = 64;

TEST(DataPathConcurrency, TrafficRekeysAndPeerRemovalAtOnce) {
  Pair p;
  p.Up();
  ASSERT_TRUE(p.AToB(IPv4Packet("10.0.0.1", "10.0.0.2", 64)));

  std::atomic<bool> stop{false};
  std::mutex peerMu;  // B's peer pointer, replaced by the churn thread
  std::vector<std::thread> ts;
  ts.emplace_back([&] {
    while (!stop) {
      if (!p.a->tun->WaitForRoom(kFeedBacklog, 10ms)) continue;
      p.a->tun->Inject(IPv4Packet("10.0.0.1", "10.0.0.2", 100));
      p.a->tun->Inject(IPv6Packet("fd00::1", "fd00::2", 1300));
      std::this_thread::sleep_for(200us);
    }
  });
  ts.emplace_back([&] {
    while (!stop) {
      if (!p.b->tun->WaitForRoom(kFeedBacklog, 10ms)) continue;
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

  ExpectBothWaysAgain(p);
}

// Rebinding (a port or network change) while traffic and rekeys flow both
// ways: the rebind waits for the receive tasks to end while it holds the
// bind, so nothing a receive task runs may wait for the bind; each rebind
// finishes and both directions work after.
TEST(DataPathConcurrency, RebindsUnderTrafficAndRekeysFinish) {
  Pair p;
  p.Up("192.0.2.1", "192.0.2.2", true);
  ASSERT_TRUE(p.AToB(IPv4Packet("10.0.0.1", "10.0.0.2", 64)));
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  ts.emplace_back([&] {
    while (!stop) {
      if (!p.a->tun->WaitForRoom(kFeedBacklog, 10ms)) continue;
      p.a->tun->Inject(IPv4Packet("10.0.0.1", "10.0.0.2", 100));
      std::this_thread::sleep_for(100us);
    }
  });
  ts.emplace_back([&] {
    while (!stop) {
      if (!p.b->tun->WaitForRoom(kFeedBacklog, 10ms)) continue;
      p.b->tun->Inject(IPv4Packet("10.0.0.2", "10.0.0.1", 100));
      std::this_thread::sleep_for(100us);
    }
  });
  ts.emplace_back([&] {
    while (!stop) {
      p.a->peer->ExpireCurrentKeypairs();
      p.b->peer->ExpireCurrentKeypairs();
      p.clock.Advance(1s);
      std::this_thread::sleep_for(2ms);
    }
  });
  for (int i = 0; i < 60; ++i) {
    testing::Engine& e = i % 2 ? *p.a : *p.b;
    auto done = std::async(std::launch::async, [&e] { return e.dev->BindUpdate(); });
    if (done.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "a rebind never finished: a receive task waits for the bind the rebind holds";
      std::fflush(nullptr);
      std::_Exit(1);  // the stuck tasks (and this future) would hang the teardown
    }
    EXPECT_FALSE(done.get());
    std::this_thread::sleep_for(5ms);
  }
  stop = true;
  for (auto& t : ts) t.join();
  ExpectBothWaysAgain(p);
}

// A send that may stall never runs on the TUN reader: while A's link to B
// hangs, A's packets to C still go out.
TEST(DataPathConcurrency, StalledLinkHoldsUpOnlyItsPeer) {
  MemNet net;
  std::shared_ptr<testing::StallBind> stallA;
  Pair p(testing::StallingA(net, stallA));
  p.Up();
  ASSERT_TRUE(p.AToB(IPv4Packet("10.0.0.1", "10.0.0.2", 64)));

  testing::Engine c(std::make_shared<MemBind>(&net, *base::netip::ParseAddr("192.0.2.3")), &p.clock);
  PeerPtr aToC = *p.a->dev->NewPeer(c.dev->PublicKey());
  c.peer = *c.dev->NewPeer(p.a->dev->PublicKey());
  ASSERT_FALSE(p.a->dev->allowedips.Insert(*base::netip::ParsePrefix("10.0.0.3/32"), aToC.get()));
  ASSERT_FALSE(c.dev->allowedips.Insert(*base::netip::ParsePrefix("10.0.0.1/32"), c.peer.get()));
  ASSERT_FALSE(c.dev->Up());
  aToC->Start();
  auto cEP = p.a->bind->ParseEndpoint("192.0.2.3:" + std::to_string(c.dev->ListenPort()));
  ASSERT_TRUE(cEP);
  aToC->SetEndpointFromPacket(*cEP);
  const auto reachesC = [&](uint8_t mark) {
    return Eventually([&] {
      p.a->tun->Inject(IPv4Packet("10.0.0.1", "10.0.0.3", 10, mark));
      const auto w = c.tun->Written();
      return !w.empty() && w.back().back() == mark;
    });
  };
  ASSERT_TRUE(reachesC(0x31));

  stallA->Stall(true);
  const size_t atB = p.b->tun->Written().size();
  p.a->tun->Inject(IPv4Packet("10.0.0.1", "10.0.0.2", 10, 0x41));
  ASSERT_TRUE(Eventually([&] { return stallA->Waiting() == 1; }));
  EXPECT_TRUE(reachesC(0x32)) << "the TUN reader waits on B's link";
  stallA->Stall(false);
  EXPECT_TRUE(Eventually([&] { return p.b->tun->Written().size() > atB; }));
  aToC.reset();
}

// Batches large enough for the workers, sent while the peer's link hangs:
// all of them are still sealed, one send waits, and what waited goes out
// whole and in order once the link moves.
TEST(DataPathConcurrency, StalledLinkKeepsWorkerBatchesInOrder) {
  MemNet net;
  std::shared_ptr<testing::StallBind> stallA;
  Pair p(testing::StallingA(net, stallA), 8);
  p.Up();
  ASSERT_TRUE(p.AToB(IPv4Packet("10.0.0.1", "10.0.0.2", 64)));

  stallA->Stall(true);
  const size_t atB = p.b->tun->Written().size();
  constexpr int kBatches = 40, kPerBatch = 6;
  uint8_t mark = 0;
  for (int k = 0; k < kBatches; ++k) {
    std::vector<std::vector<uint8_t>> batch;
    for (int i = 0; i < kPerBatch; ++i) batch.push_back(IPv4Packet("10.0.0.1", "10.0.0.2", 10, ++mark));
    p.a->tun->WaitForReader();
    p.a->tun->InjectAll(std::move(batch));
  }
  ASSERT_TRUE(Eventually([&] { return stallA->Waiting() == 1; }));
  ASSERT_TRUE(Eventually([&] { return p.a->dev->queue.encryption.c.Size() == 0; }));
  EXPECT_EQ(stallA->Waiting(), 1);
  stallA->Stall(false);
  ASSERT_TRUE(Eventually([&] { return p.b->tun->Written().size() == atB + kBatches * kPerBatch; }));
  const auto got = p.b->tun->Written();
  for (int i = 0; i < kBatches * kPerBatch; ++i) EXPECT_EQ(got[atB + i].back(), i + 1) << i;
}

}  // namespace
}  // namespace rodiravo::wg::device
