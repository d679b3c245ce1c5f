// Handshakes, key expiry, peer churn and trie traffic on two engines at
// once: run under ThreadSanitizer in CI. What is checked at the end is
// that the engines still complete a clean handshake.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/base/eventually_testing.hpp"
#include "internal/device/wireguard/device/device.hpp"
#include "internal/device/wireguard/device/membind.hpp"

namespace rodiravo::wg::device {
namespace {

using namespace std::chrono_literals;

TEST(DeviceConcurrency, HandshakesUnderChurn) {
  base::FakeClock clock;
  testing::MemNet net;
  auto mk = [&](const char* ip) {
    auto d = NewDevice(std::make_shared<testing::MemTUN>(),
                       std::make_shared<testing::MemBind>(&net, *base::netip::ParseAddr(ip)), Logger{}, &clock);
    EXPECT_FALSE(d->SetPrivateKey(*newPrivateKey()));
    return d;
  };
  auto a = mk("192.0.2.1");
  auto b = mk("192.0.2.2");
  auto pa = *a->NewPeer(b->PublicKey());
  auto pb = *b->NewPeer(a->PublicKey());
  ASSERT_FALSE(a->Up());
  ASSERT_FALSE(b->Up());

  std::atomic<bool> stop{false};
  std::atomic<int> sessions{0}, attempts{0}, lookups{0}, churns{0};
  std::vector<std::thread> ts;
  for (int w = 0; w < 3; ++w) {
    ts.emplace_back([&] {
      // Each thread yields every few steps: on one core the others run only
      // once the running one gives way.
      const auto step = [&] {
        if (++attempts % 8 == 0) std::this_thread::yield();
      };
      for (; !stop; step()) {
        clock.Advance(30ms);
        auto init = a->CreateMessageInitiation(pa);
        if (!init) continue;
        if (b->ConsumeMessageInitiation(*init) != pb) continue;
        auto resp = b->CreateMessageResponse(pb);
        if (!resp) continue;
        if (pb->BeginSymmetricSession()) continue;
        if (a->ConsumeMessageResponse(*resp) != pa) continue;
        if (!pa->BeginSymmetricSession()) sessions++;
        KeypairPtr next;
        {
          std::shared_lock l(pb->keypairs.mu);
          next = pb->keypairs.next;
        }
        if (next) pb->ReceivedWithKeypair(next);
      }
    });
  }
  ts.emplace_back([&] {  // receive-side lookups of whatever index is live
    while (!stop) {
      if (auto kp = pa->keypairs.Current()) {
        auto e = a->indexTable.Lookup(kp->localIndex);
        if (e.keypair) {
          EXPECT_EQ(e.peer, pa);
        }
      }
      pa->ExpireCurrentKeypairs();
      ++lookups;
      std::this_thread::sleep_for(1ms);
    }
  });
  ts.emplace_back([&] {  // peer churn and trie traffic on a
    int i = 0;
    while (!stop) {
      NoisePublicKey k;
      k.b[0] = static_cast<uint8_t>(++i);
      k.b[1] = 0x77;
      auto p = a->NewPeer(k);
      if (p) {
        (void)a->allowedips.Insert(*base::netip::ParsePrefix("10.9.0.0/16"), p->get());
        (*p)->Start();
      }
      auto hit = a->allowedips.Lookup(*base::netip::ParseAddr("10.9.1.1"));
      (void)hit;
      a->RemovePeer(k);
      if (++churns % 8 == 0) std::this_thread::yield();
    }
  });
  // Churn until every thread has done its share and one handshake has made
  // it through: the three workers spoil each other's.
  EXPECT_TRUE(base::testing::Eventually(
      [&] { return attempts >= 1500 && lookups >= 100 && churns >= 250 && sessions > 0; }, 60s))
      << attempts << " attempts, " << lookups << " lookups, " << churns << " churns";
  stop = true;
  for (auto& t : ts) t.join();
  EXPECT_GT(sessions.load(), 0);

  // Quiet now: one clean handshake still works and the keys match.
  clock.Advance(1s);
  auto init = a->CreateMessageInitiation(pa);
  ASSERT_TRUE(init);
  ASSERT_EQ(b->ConsumeMessageInitiation(*init), pb);
  auto resp = b->CreateMessageResponse(pb);
  ASSERT_TRUE(resp);
  ASSERT_FALSE(pb->BeginSymmetricSession());
  ASSERT_EQ(a->ConsumeMessageResponse(*resp), pa);
  ASSERT_FALSE(pa->BeginSymmetricSession());
  EXPECT_EQ(pa->keypairs.Current()->send, pb->keypairs.next->receive);
  a->Close();
  b->Close();
}

}  // namespace
}  // namespace rodiravo::wg::device
