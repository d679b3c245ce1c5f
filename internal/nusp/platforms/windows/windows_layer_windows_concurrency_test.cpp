// The desktop probe's W32Time setters from several tasks at once over the
// system's own service manager (wine's in CI, which has no W32Time): each
// caller's answer is the one a caller alone gets, never another's closed
// handle.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/nusp/platforms/common/interfaces.hpp"
#include "internal/nusp/platforms/windows/windows_probe.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using base::testing::Eventually;

// w32tm is not run: a runner that fails every program the same way keeps
// the answers the service manager's.
base::CommandRunner noPrograms() {
  return [](const base::Context&, const std::string& program, const std::vector<std::string>&,
            const base::CommandOptions&) -> base::Result<base::CommandOutput> {
    return base::Unexpected(base::Error::New(program + ": not run by this test"));
  };
}

TEST(WindowsLayerConcurrency, W32TimeSettersFromSeveralTasksGetTheirOwnAnswers) {
  windowsProbe probe(systemWindowsLayer(), noPrograms(), listOSInterfaces);
  const base::Context ctx = base::Background();
  const std::string alone = probe.setTimeEnabled(ctx, true).Text();
  ASSERT_EQ(alone, probe.setNTPServers(ctx, {"pool.ntp.org"}).Text());

  constexpr int kThreads = 4, kRounds = 40;
  std::atomic<int> started{0};
  std::vector<std::vector<std::string>> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++started;
      // Every task goes on until all have started, so their service calls overlap.
      for (int i = 0; i < kRounds || started.load() < kThreads; ++i) {
        base::Error e = t % 2 == 0 ? probe.setTimeEnabled(ctx, true) : probe.setNTPServers(ctx, {"pool.ntp.org"});
        answers[t].push_back(e.Text());
        std::this_thread::yield();
      }
    });
  }
  EXPECT_TRUE(Eventually([&] { return started.load() == kThreads; }));
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_GE(answers[t].size(), size_t(kRounds));
    for (const std::string& a : answers[t]) ASSERT_EQ(a, alone) << "task " << t;
  }
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
