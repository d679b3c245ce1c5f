// The short-batch paths, where the task that has a packet seals and sends
// it or opens and delivers it itself: counters leave in order whoever sends,
// a stopped peer has nothing left under way, and the receive task never
// waits for one peer's TUN write.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "internal/device/wireguard/device/pair_testing.hpp"

namespace rodiravo::wg::device {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::IPv4Packet;
using testing::MemBind;
using testing::MemNet;
using testing::Pair;

uint64_t leBytes(const std::vector<uint8_t>& b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
  return v;
}

// A packet from A to B that names its sender and its number.
std::vector<uint8_t> tagged(uint8_t sender, uint32_t seq) {
  auto p = IPv4Packet("10.0.0.1", "10.0.0.2", 5);
  p[20] = sender;
  for (int i = 0; i < 4; ++i) p[21 + i] = static_cast<uint8_t>(seq >> (8 * i));
  return p;
}

struct WireOrder {
  size_t behind = 0;    // messages sent after one with a higher counter
  uint64_t lag = 0;     // how far the furthest of them was behind
};

// Counters of A's transport messages in the order they left, per receiver index.
WireOrder wireOrder(MemBind* bind) {
  WireOrder w;
  std::map<uint64_t, uint64_t> highest;
  for (const auto& d : bind->Sent()) {
    if (d.size() < MessageKeepaliveSize || leBytes(d, 0, 4) != MessageTransportType) continue;
    const uint64_t counter = leBytes(d, 8, 8);
    auto [it, fresh] = highest.try_emplace(leBytes(d, 4, 4), counter);
    if (fresh || counter > it->second) {
      it->second = counter;
      continue;
    }
    ++w.behind;
    w.lag = std::max(w.lag, it->second - counter);
  }
  return w;
}

// Packets per sending task: fewer where a sanitizer slows every one down
// (a few thousand still show any disorder).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint32_t kInlinePerTask = 2500;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr uint32_t kInlinePerTask = 2500;
#else
constexpr uint32_t kInlinePerTask = 10000;
#endif
#else
constexpr uint32_t kInlinePerTask = 10000;
#endif

// Several tasks send single packets to one peer while its TUN reader sends
// too: whichever task takes a counter, messages leave in counter order, and
// none falls behind the receiver's window.
TEST(InlinePaths, ConcurrentSendersLeaveInCounterOrder) {
  Pair p;
  p.Up();
  ASSERT_TRUE(p.AToB(IPv4Packet("10.0.0.1", "10.0.0.2", 8)));
  const size_t before = p.b->tun->WrittenCount();

  constexpr int kTasks = 8;
  constexpr uint32_t kPerTask = kInlinePerTask, kFromTUN = kInlinePerTask;
  std::vector<std::thread> ts;
  std::atomic<int> refused{0};
  for (int t = 0; t < kTasks; ++t) {
    ts.emplace_back([&, t] {
      for (uint32_t i = 0; i < kPerTask; ++i) {
        if (!p.a->dev->InjectOutbound(tagged(static_cast<uint8_t>(t), i))) refused.fetch_add(1);
      }
    });
  }
  ts.emplace_back([&] {
    for (uint32_t i = 0; i < kFromTUN; ++i) p.a->tun->Inject(tagged(0xff, i));
  });
  for (auto& t : ts) t.join();
  EXPECT_EQ(refused.load(), 0);

  const size_t want = before + kTasks * kPerTask + kFromTUN;
  // Nothing is lost on the way: B ends with every packet.
  EXPECT_TRUE(Eventually([&] { return p.b->tun->WrittenCount() >= want; }));
  const auto w = wireOrder(p.a->mem());
  EXPECT_EQ(w.behind, 0u) << "furthest behind: " << w.lag << " counters";
  EXPECT_LE(w.lag, 8128u) << "past the receiver's window";

  std::map<uint8_t, std::set<uint32_t>> got;
  const auto written = p.b->tun->Written();
  for (size_t i = before; i < written.size(); ++i) {
    const auto& d = written[i];
    ASSERT_EQ(d.size(), 25u);
    got[d[20]].insert(static_cast<uint32_t>(leBytes(d, 21, 4)));
  }
  for (int t = 0; t < kTasks; ++t) EXPECT_EQ(got[static_cast<uint8_t>(t)].size(), kPerTask) << "task " << t;
  EXPECT_EQ(got[0xff].size(), kFromTUN) << "TUN reader";
}

// Stop racing work that another task does for the peer inline: Stop waits
// for it, and once Stop has returned nothing of the peer reaches the wire or
// the TUN. Each row holds that work at one point until Stop has had its
// chance to return.
TEST(InlinePaths, StopWaitsForInlineSendsAndReceives) {
  enum class Hold { Send, TUNWrite, LastMinuteHandshake };
  struct Row {
    const char* name;
    Hold hold;
  };
  const Row rows[] = {
      {"a send from another task", Hold::Send},
      {"the receive task's TUN write", Hold::TUNWrite},
      {"a handshake the receive side starts", Hold::LastMinuteHandshake},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    MemNet net;
    std::shared_ptr<testing::StallBind> stallA;
    // A datagram socket whose buffer is full: a send that waits but does
    // not say beforehand that it may.
    Pair p(testing::StallingA(net, stallA, false));
    p.Up("192.0.2.1", "192.0.2.2", true);
    ASSERT_TRUE(p.AToB(IPv4Packet("10.0.0.1", "10.0.0.2", 8)));
    ASSERT_TRUE(p.BToA(IPv4Packet("10.0.0.2", "10.0.0.1", 8)));

    std::thread work;
    const auto release = [&] {
      stallA->Stall(false);
      p.a->tun->StallWrites(false);
      if (work.joinable()) work.join();
    };
    bool held = false;
    switch (r.hold) {
      case Hold::Send:
        stallA->Stall(true);
        work = std::thread([&] { p.a->dev->InjectOutbound(IPv4Packet("10.0.0.1", "10.0.0.2", 8)); });
        held = Eventually([&] { return stallA->Waiting() == 1; });
        break;
      case Hold::TUNWrite:
        p.a->tun->StallWrites(true);
        p.b->tun->Inject(IPv4Packet("10.0.0.2", "10.0.0.1", 8));
        held = Eventually([&] { return p.a->tun->WritersWaiting() == 1; });
        break;
      case Hold::LastMinuteHandshake:
        // A started the session: a message under it this old makes A start
        // the next one from the receiving side.
        p.a->peer->keypairs.Current()->created -= ReceiveRekeyAge + 1s;
        {
          std::unique_lock hs(p.a->peer->handshake.mutex);
          p.a->peer->handshake.lastSentHandshake -= RekeyTimeout + 1s;
        }
        stallA->Stall(true);
        p.b->tun->Inject(IPv4Packet("10.0.0.2", "10.0.0.1", 8));
        held = Eventually([&] { return stallA->Waiting() == 1; });
        break;
    }
    EXPECT_TRUE(held) << "the work never reached its hold";
    if (!held) {
      release();
      continue;
    }

    std::atomic<bool> stopped{false};
    size_t sentAtStop = 0, writtenAtStop = 0;
    std::thread stopper([&] {
      p.a->peer->Stop();
      sentAtStop = p.a->mem()->SentCount();
      writtenAtStop = p.a->tun->WrittenCount();
      stopped = true;
    });
    // Checked without ending the test while its threads run.
    EXPECT_TRUE(Eventually([&] { return !p.a->peer->isRunning.load(); }));
    // Only a Stop that does not wait can return while the work is held.
    EXPECT_FALSE(Eventually([&] { return stopped.load(); }, 300ms)) << "Stop returned with work under way";
    release();
    stopper.join();

    // A's receive task takes datagrams in turn: once it has logged this
    // one, the work it held is done.
    std::vector<uint8_t> unknown(40, 0);
    unknown[0] = 5;
    p.a->mem()->deliver(*base::netip::ParseAddrPort("192.0.2.2:" + std::to_string(p.b->dev->ListenPort())), unknown);
    ASSERT_TRUE(Eventually([&] { return p.a->lines.has("Received message with unknown type: 5 (len: 40)"); }));
    EXPECT_EQ(p.a->mem()->SentCount(), sentAtStop) << "sent after Stop returned";
    EXPECT_EQ(p.a->tun->WrittenCount(), writtenAtStop) << "written after Stop returned";
    EXPECT_FALSE(p.a->peer->keypairs.Current());
  }
}

// A TUN whose write waits holds up the peer whose packet it is, not the
// receive task: another peer's handshake still completes meanwhile, and
// both packets arrive once the TUN takes writes again.
TEST(InlinePaths, BlockedTUNWriteLeavesHandshakesFlowing) {
  Pair p;
  p.Up("192.0.2.1", "192.0.2.2", true);
  ASSERT_TRUE(p.AToB(IPv4Packet("10.0.0.1", "10.0.0.2", 8)));

  testing::Engine c(std::make_shared<MemBind>(&p.net, *base::netip::ParseAddr("192.0.2.3")), &p.clock);
  PeerPtr aToC = *p.a->dev->NewPeer(c.dev->PublicKey());
  c.peer = *c.dev->NewPeer(p.a->dev->PublicKey());
  ASSERT_FALSE(p.a->dev->allowedips.Insert(*base::netip::ParsePrefix("10.0.0.3/32"), aToC.get()));
  ASSERT_FALSE(c.dev->allowedips.Insert(*base::netip::ParsePrefix("10.0.0.1/32"), c.peer.get()));
  ASSERT_FALSE(c.dev->Up());
  aToC->Start();
  Pair::point(c, "192.0.2.1", p.a->dev->ListenPort());

  p.a->tun->StallWrites(true);
  const size_t before = p.a->tun->WrittenCount();
  p.b->tun->Inject(IPv4Packet("10.0.0.2", "10.0.0.1", 8, 0x0b));
  ASSERT_TRUE(Eventually([&] { return p.a->tun->WritersWaiting() == 1; }));

  c.tun->Inject(IPv4Packet("10.0.0.3", "10.0.0.1", 8, 0x0c));
  EXPECT_TRUE(Eventually([&] { return c.peer->keypairs.Current() != nullptr; }))
      << "C's handshake waited for B's TUN write";
  EXPECT_TRUE(Eventually([&] { return aToC->keypairs.Current() != nullptr; }));

  p.a->tun->StallWrites(false);
  ASSERT_TRUE(Eventually([&] { return p.a->tun->WrittenCount() >= before + 2; }));
  std::set<uint8_t> marks;
  const auto w = p.a->tun->Written();
  for (size_t i = before; i < w.size(); ++i) marks.insert(w[i].back());
  EXPECT_EQ(marks, (std::set<uint8_t>{0x0b, 0x0c}));
  aToC.reset();
}

}  // namespace
}  // namespace rodiravo::wg::device
