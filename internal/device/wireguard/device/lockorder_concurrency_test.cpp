// State changes racing a handshake retransmission, and one peer's stalled
// sends beside another peer's timers. A retransmission takes the static
// identity; a new private key holds it while it waits for the peer map;
// stopping a peer waits for its retransmission. Whatever the order, every
// party must finish.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "internal/device/wireguard/device/device.hpp"
#include "internal/device/wireguard/device/membind.hpp"
#include "internal/device/wireguard/device/pair_testing.hpp"

namespace rodiravo::wg::device {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::MemBind;
using testing::MemNet;
using testing::MemTUN;

// Holds the first retransmission inside its expiry (at its log line,
// before it takes the static identity) until released.
struct heldRetransmission {
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, released = false;
  Logger logger() {
    Logger l;
    l.verbose = [this](const std::string& s) {
      if (s.find("retrying (try 2)") == std::string::npos) return;
      std::unique_lock g(mu);
      reached = true;
      cv.notify_all();
      cv.wait(g, [&] { return released; });
    };
    return l;
  }
  bool waitReached() {
    std::unique_lock g(mu);
    return cv.wait_for(g, 10s, [&] { return reached; });
  }
  void release() {
    std::lock_guard g(mu);
    released = true;
    cv.notify_all();
  }
};

void settle(Device& d, base::FakeClock& clock) {
  ASSERT_TRUE(Eventually([&] { return d.timerScheduler()->Settled() && clock.Sleepers() >= 1; }));
}

// All four pairs of a state change and a new private key, each while a
// retransmission is under way.
TEST(LockOrder, StateChangeAndNewKeyDuringRetransmission) {
  struct Case {
    const char* name;
    bool close;   // Close, else Down
    bool viaIpc;  // IpcSet("private_key=..."), else SetPrivateKey
  };
  const Case cases[] = {
      {"Down + SetPrivateKey", false, false},
      {"Down + IpcSet", false, true},
      {"Close + SetPrivateKey", true, false},
      {"Close + IpcSet", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    MemNet net;
    heldRetransmission held;
    auto dev = NewDevice(std::make_shared<MemTUN>(),
                         std::make_shared<MemBind>(&net, *base::netip::ParseAddr("192.0.2.1")), held.logger(), &clock);
    ASSERT_FALSE(dev->SetPrivateKey(*newPrivateKey()));
    auto peer = *dev->NewPeer(newPrivateKey()->PublicKey());
    ASSERT_FALSE(dev->Up());
    peer->SetEndpointFromPacket(*dev->net.bind->ParseEndpoint("192.0.2.9:51820"));
    // Nobody answers: the retransmission fires 2 to 2.333 s later.
    ASSERT_FALSE(peer->SendHandshakeInitiation(false));
    settle(*dev, clock);
    clock.Advance(2400ms);
    ASSERT_TRUE(held.waitReached());

    const NoisePrivateKey next = *newPrivateKey();
    auto change = std::async(std::launch::async, [&] {
      if (c.close) {
        dev->Close();
      } else {
        EXPECT_FALSE(dev->Down());
      }
    });
    auto rekey = std::async(std::launch::async, [&] {
      if (c.viaIpc) {
        EXPECT_FALSE(dev->IpcSet("private_key=" + next.Hex() + "\n"));
      } else {
        EXPECT_FALSE(dev->SetPrivateKey(next));
      }
    });
    // Give both a chance to reach their locks before the expiry goes on;
    // the outcome must not depend on how far they got.
    std::this_thread::sleep_for(50ms);
    held.release();
    const bool done = change.wait_for(20s) == std::future_status::ready && rekey.wait_for(20s) == std::future_status::ready;
    if (!done) {
      ADD_FAILURE() << c.name << ": deadlock";
      std::_Exit(1);  // the stuck tasks cannot be joined
    }
    EXPECT_FALSE(peer->isRunning.load());
    EXPECT_EQ(dev->PublicKey(), next.PublicKey());
    dev->Close();
  }
}

// A bind whose sends to one address wait at a gate while it is shut; the
// times of handshake initiations sent elsewhere are recorded on the clock.
class stallingBind : public MemBind {
 public:
  stallingBind(MemNet* net, base::Clock* clock, std::string stalled)
      : MemBind(net, *base::netip::ParseAddr("192.0.2.1")), clock_(clock), stalled_(std::move(stalled)) {}
  base::Error Send(std::span<const std::span<const uint8_t>> bufs, const conn::EndpointPtr& ep) override {
    if (ep->DstToString() == stalled_) {
      std::unique_lock l(mu_);
      ++waiting_;
      cv_.wait(l, [&] { return open_; });
      --waiting_;
    } else if (!bufs.empty() && !bufs[0].empty() && bufs[0][0] == MessageInitiationType) {
      std::lock_guard l(mu_);
      initiations_.push_back(clock_->SteadyNow());
    }
    return MemBind::Send(bufs, ep);
  }
  void Gate(bool open) {
    std::lock_guard l(mu_);
    open_ = open;
    cv_.notify_all();
  }
  size_t Waiting() {
    std::lock_guard l(mu_);
    return waiting_;
  }
  std::vector<base::Clock::SteadyTime> Initiations() {
    std::lock_guard l(mu_);
    return initiations_;
  }

 private:
  base::Clock* clock_;
  std::string stalled_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  size_t waiting_ = 0;
  std::vector<base::Clock::SteadyTime> initiations_;
};

TEST(TimerIsolation, StalledPeerKeepsOthersRetryPace) {
  base::FakeClock clock;
  MemNet net;
  auto bind = std::make_shared<stallingBind>(&net, &clock, "192.0.2.7:51820");
  testing::Lines lines;
  auto dev = NewDevice(std::make_shared<MemTUN>(), bind, lines.logger(), &clock);
  ASSERT_FALSE(dev->SetPrivateKey(*newPrivateKey()));
  auto stalled = *dev->NewPeer(newPrivateKey()->PublicKey());
  auto healthy = *dev->NewPeer(newPrivateKey()->PublicKey());
  ASSERT_FALSE(dev->Up());
  stalled->SetEndpointFromPacket(*bind->ParseEndpoint("192.0.2.7:51820"));
  healthy->SetEndpointFromPacket(*bind->ParseEndpoint("192.0.2.8:51820"));
  ASSERT_FALSE(stalled->SendHandshakeInitiation(false));
  ASSERT_FALSE(healthy->SendHandshakeInitiation(false));
  // From now on the stalled peer's sends hang (a hub link on a blocked
  // TCP path); its first retransmission sits in the bind for 8 s.
  bind->Gate(false);
  const auto start = clock.SteadyNow();
  while (clock.SteadyNow() - start < 8s) {
    // Asleep on the clock again (not merely about to wake), nothing else
    // waiting or running but the stalled send.
    ASSERT_TRUE(Eventually([&] { return dev->timerScheduler()->Settled(bind->Waiting()) && clock.Sleepers() >= 1; }));
    clock.Advance(10ms);
  }
  EXPECT_EQ(bind->Waiting(), 1u);
  const auto sent = bind->Initiations();
  ASSERT_GE(sent.size(), 4u) << [&] { std::string s; for (auto& l : lines.all()) s += l + "\n"; return s; }();  // the first and at least three retries
  for (size_t i = 1; i < sent.size(); ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(sent[i] - sent[i - 1]);
    EXPECT_GE(gap, 2000ms) << i;
    EXPECT_LE(gap, 2343ms) << i;  // 2 s, up to 333 ms of jitter, one 10 ms step
  }
  bind->Gate(true);
  dev->Close();
}

}  // namespace
}  // namespace rodiravo::wg::device
