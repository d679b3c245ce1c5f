/*
 * Drives the speed-test monitor on its own thread with a fake clock, through a first attempt that
 * fails and a retry that succeeds. The test thread moves time forward only once the monitor is
 * asleep, then checks the telemetry, the captured log and the patches, which a mutex guards
 * because both threads touch them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/agent/signal.hpp"
#include "internal/agent/speedtest.hpp"
#include "internal/base/log.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/base/eventually_testing.hpp"

namespace rodiravo::agent {
namespace {

using namespace std::chrono_literals;
constexpr const char* kObj = "Device.NUSP_NetworkTelemetry.SpeedTest.";

// Polls until pred holds; the bound only stops a broken run.
using base::testing::Eventually;

TEST(SpeedMonitor, FirstDelayThenRetryAfterAFailureOnTheFakeClock) {
  auto start = base::Clock::WallTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 2) + 9h + 36min);
  base::FakeClock clock(start);
  auto wall = [&] { return base::TimePoint(clock.Now().time_since_epoch()); };
  networkSpeedManager m;
  m.path = "";
  m.now = wall;
  std::atomic<int> runs{0};
  m.run = [&](const base::Context&) -> base::Result<networkSpeedResult> {
    if (runs++ == 0) return base::Error::New("discover speedtest.net servers: down");
    networkSpeedResult r;
    r.DownloadBPS = 8;
    r.UploadBPS = 16;
    return r;
  };
  std::mutex mu;
  std::vector<nusp::Message> patches;
  oneShotSignal stop;
  base::LogCapture logs;
  std::jthread monitor([&] {
    runNetworkSpeedMonitor(base::Background(), &stop, &m, "abc", clock, [&](const nusp::Message* msg) {
      std::lock_guard l(mu);
      patches.push_back(*msg);
      // The patch fails each time, yet the monitor is expected to carry on with its schedule.
      return base::Error::New("patch ignored");
    });
  });
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  // Advancing before the monitor sleeps would leave it waiting from the later time.
  ASSERT_TRUE(clock.BlockUntilSleepers(ctx, 1));
  auto t = m.telemetry();
  EXPECT_EQ(t.Status, "Scheduled");
  EXPECT_EQ(t.NextTryAt, wall() + 24min);
  EXPECT_EQ(t.LastTryAt, base::kZeroTime);

  clock.Advance(24min);  // 10:00: the first attempt fails
  // Waits for the next sleep too, so the following Advance cannot come too early.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return patches.size() == 1 && clock.Sleepers() == 1;
  }));
  t = m.telemetry();
  EXPECT_EQ(t.Status, "RetryScheduled");
  EXPECT_EQ(base::FormatRFC3339(t.NextTryAt), "2026-03-02T16:00:00Z");
  {
    std::lock_guard l(mu);
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(patches[0].Get(std::string(kObj) + "Status")->AsString(), "RetryScheduled");
  }
  EXPECT_TRUE(logs.Contains(
      "[USP] daily internet speed measurement failed; retained last valid result: discover speedtest.net servers: down"));

  clock.Advance(6h - 1min);  // not yet
  // A real pause, giving a wrongly woken monitor time to show itself in runs.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 1);
  clock.Advance(1min);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return patches.size() == 2 && clock.Sleepers() == 1;
  }));
  EXPECT_EQ(m.telemetry().Status, "Ready");
  EXPECT_TRUE(logs.Contains("[USP] daily internet speed measurement complete: down=8 bps up=16 bps"));
  // The background context never ends, so join would hang without this.
  stop.Close();
  monitor.join();
}

}  // namespace
}  // namespace rodiravo::agent
