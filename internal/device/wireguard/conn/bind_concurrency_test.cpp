// Close racing receivers and senders on both binds: every call returns,
// with success or the closed error, and a reopen works each round.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/base/eventually_testing.hpp"
#include "internal/device/wireguard/conn/std_bind.hpp"
#include "internal/device/wireguard/conn/win_ring_bind.hpp"
#include "internal/device/wireguard/conn/winrio/fake.hpp"

namespace rodiravo::wg::conn {
namespace {

void raceClose(const std::shared_ptr<Bind>& b, const std::string& host, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    auto r = b->Open(0);
    ASSERT_TRUE(r) << r.error().Text();
    auto ep = b->ParseEndpoint(host + ":" + std::to_string(r->port));
    ASSERT_TRUE(ep);
    std::atomic<bool> stop{false};
    std::atomic<int> received{0}, bad{0}, noFamily{0};
    std::vector<std::thread> ts;
    for (const auto& f : r->fns) {
      ts.emplace_back([&, f] {
        std::vector<uint8_t> buf(2048);
        std::span<uint8_t> v[1] = {buf};
        int sizes[1];
        EndpointPtr eps[1];
        for (;;) {
          auto n = f.fn(v, sizes, eps);
          if (!n) {
            if (!base::Is(n.error(), ErrNetClosed())) bad++;
            return;
          }
          received++;
        }
      });
    }
    for (int s = 0; s < 2; ++s) {
      ts.emplace_back([&] {
        const std::vector<uint8_t> d(100, 1);
        std::span<const uint8_t> one[1] = {d};
        while (!stop.load()) {
          auto err = b->Send(one, *ep);
          if (err && !base::Is(err, ErrNetClosed()) && !base::Is(err, ErrAddressFamily())) bad++;
          if (base::Is(err, ErrAddressFamily())) noFamily++;
          // A send to loopback never blocks: on one core the others run only
          // once a sender gives way.
          std::this_thread::yield();
        }
      });
    }
    // The close comes while datagrams arrive (or once the host has no such family).
    EXPECT_TRUE(base::testing::Eventually([&] { return received > 0 || noFamily > 0; })) << host;
    std::thread c1([&] { EXPECT_FALSE(b->Close()); });
    std::thread c2([&] { EXPECT_FALSE(b->Close()); });
    c1.join();
    c2.join();
    stop.store(true);
    for (auto& t : ts) t.join();
    EXPECT_EQ(bad.load(), 0);
  }
}

TEST(BindConcurrency, StdNetBindCloseWhileReceiving) {
  raceClose(NewStdNetBind(), "127.0.0.1", 30);
  raceClose(NewStdNetBind(), "[::1]", 30);
}

TEST(BindConcurrency, WinRingBindCloseWhileReceiving) {
  auto p = std::make_shared<winrio::FakePlatform>();
  raceClose(std::make_shared<WinRingBind>(p), "127.0.0.1", 10);
  raceClose(std::make_shared<WinRingBind>(p), "[::1]", 10);
  EXPECT_EQ(p->LiveObjects(), winrio::FakePlatform::Live{});
}

}  // namespace
}  // namespace rodiravo::wg::conn
