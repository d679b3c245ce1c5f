// Hook work under pressure: a peer flooding TUN-control messages at a slow
// hook, and thread creation failing (a child process under RLIMIT_NPROC).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/command.hpp"
#include "internal/base/threads_testing.hpp"
#include "internal/device/wireguard/device/device.hpp"
#include "internal/device/wireguard/device/membind.hpp"
#include "internal/device/wireguard/device/pair_testing.hpp"

namespace rodiravo::wg::device {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

struct hookWorld {
  testing::Lines lines;
  testing::MemNet net;
  base::FakeClock clock;
  std::shared_ptr<Device> dev;
  hookWorld() {
    dev = NewDevice(std::make_shared<testing::MemTUN>(),
                    std::make_shared<testing::MemBind>(&net, *base::netip::ParseAddr("192.0.2.1")), lines.logger(),
                    &clock);
  }
  PeerPtr peer() { return *dev->NewPeer(newPrivateKey()->PublicKey()); }
  void control(const PeerPtr& p, uint32_t seq) {
    const std::vector<uint8_t> b = {static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8)};
    dev->receiveTUNControl(p, *frameTUNControlPayload(b));
  }
};

uint32_t seqOf(std::span<const uint8_t> b) { return b.size() < 2 ? UINT32_MAX : uint32_t{b[0]} | uint32_t{b[1]} << 8; }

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

// Run only inside the child of the next test: with thread creation
// refused, messages wait (bounded) instead of ending the process, and run
// once a worker can start.
TEST(HookChild, DISABLED_ThreadStartFailure) {
  hookWorld w;
  auto a = w.peer(), b = w.peer();
  std::atomic<int> calls{0};
  std::vector<uint32_t> order;
  std::mutex mu;
  w.dev->tunControlHandler = [&](const PeerPtr& p, std::span<const uint8_t> m) {
    if (p == a) {
      std::lock_guard l(mu);
      order.push_back(seqOf(m));
    }
    calls++;
  };
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NPROC, &lim), 0);
  // The limit binds only a user without the privilege to pass it.
  if (geteuid() == 0) {
    ASSERT_EQ(setgid(65534), 0);
    ASSERT_EQ(setuid(65534), 0);
  }
  rlimit low = lim;
  low.rlim_cur = 1;
  ASSERT_EQ(setrlimit(RLIMIT_NPROC, &low), 0);
  for (uint32_t i = 0; i < 20; ++i) w.control(a, i);
  w.control(b, 0);
  EXPECT_EQ(w.dev->hookPool().Workers(), 0u);
  EXPECT_GT(w.dev->hookPool().StartFailures(), 0u);
  EXPECT_EQ(calls.load(), 0);
  ASSERT_EQ(setrlimit(RLIMIT_NPROC, &lim), 0);
  w.control(a, 20);
  ASSERT_TRUE(Eventually([&] { return calls.load() == 22; }));
  std::lock_guard l(mu);
  ASSERT_EQ(order.size(), 21u);
  for (uint32_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
}

TEST(HookFlood, ThreadStartFailureIsSurvived) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  base::CommandOptions opts;
  opts.timeout = 60s;
  opts.merge_stderr = true;
  auto r = base::RunCommand(base::Background(), self,
                            {"--gtest_also_run_disabled_tests", "--gtest_filter=HookChild.DISABLED_ThreadStartFailure"},
                            opts);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_NE(r->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << r->stdout_text;
}

}  // namespace
}  // namespace rodiravo::wg::device
