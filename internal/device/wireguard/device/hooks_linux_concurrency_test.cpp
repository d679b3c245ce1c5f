// Hook work when thread creation fails (a child process under
// RLIMIT_NPROC): messages wait, bounded, instead of ending the process.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <vector>

#include "internal/base/command.hpp"
#include "internal/device/wireguard/device/hooks_testing.hpp"

namespace rodiravo::wg::device {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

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
