// Read-outs, senders and the dispatch run while the manager starts and stops.
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/eventually_testing.hpp"
#include "internal/device/manager_testing.hpp"

namespace rodiravo::device::testing {
namespace {

TEST(ManagerConcurrency, ReadOutsAndDispatchDuringStartAndStop) {
  Harness h;
  Device& m = h.Manager();
  std::atomic<bool> done{false};
  std::atomic<long> passes{0};
  std::vector<std::thread> readers;
  const std::string hubKey = h.cfg->Server.PublicKey;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&, i] {
      const std::vector<uint8_t> chunks[] = {{12, 1, 1, 5, 1, 0, 4, 10, 0, 0, 5}, {12, 1, 2, 5, 0, 0}};
      while (!done.load()) {
        (void)m.GetDetailedPeers();
        (void)m.GetTransferStats();
        (void)m.IsRunning();
        (void)m.GetTUNName();
        (void)m.HealthCheck();
        (void)m.SendTUNControl(hubKey, std::vector<uint8_t>{13});
        if (auto e = m.engine()) {
          if (auto p = e->LookupPeer(h.hub->dev->PublicKey())) m.handleTUNControl(p, chunks[i % 2]);
        }
        m.addPeerRoute(IP("10.0.0." + std::to_string(i + 1)));
        // On one core the others run only once a reader gives way.
        if (++passes % 16 == 0) std::this_thread::yield();
      }
    });
  }
  for (int round = 0; round < 3; ++round) {
    ASSERT_FALSE(m.Start());
    // The read-outs run beside the started manager before it stops.
    const long before = passes.load();
    EXPECT_TRUE(base::testing::Eventually([&] { return passes.load() - before >= 1000; }));
    ASSERT_FALSE(m.Stop());
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_FALSE(m.IsRunning());
}

}  // namespace
}  // namespace rodiravo::device::testing
