// Hook work under pressure: a peer flooding TUN-control messages at a slow
// hook (thread creation failing: hooks_linux_concurrency_test.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/threads_testing.hpp"
#include "internal/device/wireguard/device/hooks_testing.hpp"

namespace rodiravo::wg::device {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

TEST(HookFlood, SlowHookFloodIsBoundedPerPeer) {
  hookWorld w;
  auto flooder = w.peer(), quiet = w.peer();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<uint32_t> fromFlooder;
  std::atomic<int> fromQuiet{0};
  w.dev->tunControlHandler = [&](const PeerPtr& p, std::span<const uint8_t> b) {
    if (p == quiet) {
      fromQuiet++;
      return;
    }
    std::unique_lock l(mu);
    fromFlooder.push_back(seqOf(b));
    cv.wait(l, [&] { return release; });
  };

  const size_t before = static_cast<size_t>(base::testing::ProcessThreads());
  // The first message holds the flooder's lane in the slow hook.
  w.control(flooder, 0);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return fromFlooder.size() == 1;
  }));
  constexpr uint32_t kFlood = 1800;
  for (uint32_t i = 1; i < kFlood; ++i) w.control(flooder, i);
  // The flooder holds one worker; the other peer is still served.
  w.control(quiet, 0);
  ASSERT_TRUE(Eventually([&] { return fromQuiet.load() == 1; }));
  EXPECT_LE(w.dev->hookPool().Workers(), kHookWorkers);
  EXPECT_LE(static_cast<size_t>(base::testing::ProcessThreads()), before + kHookWorkers);
  // One running, 256 waiting, the rest dropped with one counted line
  // (the clock stands still, so no second line).
  const std::string flood = flooder->String();
  const std::string prefix = "ERROR " + flood + " - Dropped ";
  EXPECT_EQ(w.lines.countPrefix(prefix), 1u);
  EXPECT_TRUE(w.lines.has(prefix + "1 TUN control message(s): handler queue full"));
  // An interval later the next drop (or the flush timer) writes the count
  // of those held back; once the burst is over the timer writes the rest,
  // so the lines add up to every drop.
  w.clock.Advance(5s);
  w.control(flooder, kFlood);
  w.clock.Advance(5s);
  const uint32_t dropped = kFlood - static_cast<uint32_t>(kHookQueuedTUNControl);
  auto counted = [&] {
    uint64_t sum = 0;
    for (const auto& l : w.lines.all()) {
      if (l.rfind(prefix, 0) == 0) sum += std::stoull(l.substr(prefix.size()));
    }
    return sum;
  };
  EXPECT_TRUE(Eventually([&] { return counted() == dropped; })) << counted();

  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  w.dev->WaitHookTasks();
  // What was kept ran in arrival order.
  ASSERT_EQ(fromFlooder.size(), 1 + kHookQueuedTUNControl);
  for (uint32_t i = 0; i < fromFlooder.size(); ++i) ASSERT_EQ(fromFlooder[i], i);
  // The lane has room again.
  w.control(flooder, 7);
  w.dev->WaitHookTasks();
  EXPECT_EQ(fromFlooder.back(), 7u);
}

}  // namespace
}  // namespace rodiravo::wg::device
