// The manager's connect cycles leave no threads or address space behind,
// counted in /proc/self/status of a child run without glibc's stack cache.
#include <gtest/gtest.h>

#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "internal/base/command.hpp"
#include "internal/base/env.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/device/manager_testing.hpp"

namespace rodiravo::device::testing {
namespace {

// The sanitizers keep per-thread state and freed memory of their own, as
// much as the threads that happened to overlap needed.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kMgrcSlackKiB = 64 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr long kMgrcSlackKiB = 64 * 1024;
#else
constexpr long kMgrcSlackKiB = 16 * 1024;
#endif
#else
constexpr long kMgrcSlackKiB = 16 * 1024;
#endif

// Threads and address space of this process (/proc/self/status).
std::pair<long, long> mgrcProcessCounts() {
  std::ifstream in("/proc/self/status");
  std::string line;
  long threads = -1, vmKiB = -1;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) threads = std::stol(line.substr(8));
    if (line.rfind("VmSize:", 0) == 0) vmKiB = std::stol(line.substr(7));
  }
  return {threads, vmKiB};
}

// Connect and disconnect a hundred times with port mapping on (tray
// toggles, API calls): every mapper task ends with its Stop, so threads and
// address space stay flat. One mapper is still busy at the gateway after
// Stop's wait: it is marked, so its late release leaves the next run's
// mapping alone, and it is joined once it ends.
// It runs in a child without glibc's cache of thread stacks and with one
// malloc arena: the cache keeps up to 40 MiB of ended threads' stacks
// mapped, as many as happened to end close together, and each new arena
// maps 64 MiB when threads happen to contend; a loaded machine took both
// past the bound.
TEST(ManagerConcurrency, ConnectCyclesWithPortMappingLeaveNothingBehind) {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  base::CommandOptions opts;
  opts.timeout = std::chrono::minutes(5);
  opts.merge_stderr = true;
  opts.env = base::Environ();
  opts.env->push_back("GLIBC_TUNABLES=glibc.pthread.stack_cache_size=0:glibc.malloc.arena_max=1");
  auto r = base::RunCommand(
      base::Background(), self,
      {"--gtest_also_run_disabled_tests", "--gtest_filter=ManagerConcurrencyChild.DISABLED_ConnectCyclesWithPortMapping"},
      opts);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_NE(r->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << r->stdout_text;
}

TEST(ManagerConcurrencyChild, DISABLED_ConnectCyclesWithPortMapping) {
  Harness h;
  struct Mapper : PortMapper {
    std::optional<base::Context> gate;  // a late mapper holds on until it opens
    std::atomic<bool> abandoned{false};
    std::atomic<int>* releases = nullptr;
    void Run(const base::Context& ctx) override {
      ctx.Done().Wait();
      if (gate) gate->Done().Wait();
      if (!abandoned.load()) ++*releases;
    }
    void Abandon() override { abandoned = true; }
  };
  std::atomic<int> built{0}, releases{0};
  auto [gate, openGate] = base::WithCancel(base::Background());
  constexpr int kLate = 50;
  // Only the late mapper outlasts its Stop's wait: the others end as soon
  // as they are cancelled, which the harness's 200 ms did not always cover
  // on a loaded machine (one more was abandoned, releasing nothing).
  h.opts.portMapStopWait = std::chrono::seconds(5);
  h.opts.portMapper = [&, gate = gate](uint16_t, std::function<void(const base::netip::AddrPort&)>) {
    auto m = std::make_unique<Mapper>();
    m->releases = &releases;
    if (++built == kLate) m->gate = gate;
    return std::unique_ptr<PortMapper>(std::move(m));
  };
  Device& m = h.Manager();
  ASSERT_FALSE(m.Start());  // a first cycle builds what a process keeps
  ASSERT_FALSE(m.Stop());
  const auto before = mgrcProcessCounts();
  for (int i = 2; i <= 101; ++i) {
    ASSERT_FALSE(m.Start());
    ASSERT_FALSE(m.Stop());
    if (i == kLate) openGate();  // after its Stop gave up waiting
  }
  // Some tasks of a run end shortly after its Stop; wait for them, not for
  // a leak (which would leave 100 threads here).
  auto after = mgrcProcessCounts();
  EXPECT_TRUE(base::testing::Eventually([&] {
    after = mgrcProcessCounts();
    return after.first <= before.first + 2;
  }));
  std::cout << "threads " << before.first << " -> " << after.first << ", address space " << before.second / 1024
            << " MiB -> " << after.second / 1024 << " MiB after 100 connect/disconnect cycles\n";
  EXPECT_EQ(built.load(), 101);
  EXPECT_EQ(releases.load(), 100) << "the abandoned mapper released nothing";
  // A thread left unjoined keeps its whole stack mapped: 100 cycles of
  // that are gigabytes, far past either bound.
  EXPECT_LT(after.second - before.second, kMgrcSlackKiB) << "KiB of address space";
}

}  // namespace
}  // namespace rodiravo::device::testing
