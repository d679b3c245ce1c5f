// Readers of the switch and a task that flips it run at once; under TSan
// this shows that reading the variable never races with changing it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/base/env.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/diaglog/diaglog.hpp"

TEST(DiaglogConcurrency, FlippingTheSwitchWhileTracing) {
  using namespace rodiravo;
  base::LogCapture cap;
  std::atomic<bool> stop{false};
  std::atomic<long> traces{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      while (!stop.load()) {
        diaglog::Printf("trace %d", i);
        // On one core the others run only once a reader gives way.
        if (++traces % 32 == 0) std::this_thread::yield();
      }
    });
  }
  // The flips start once the readers trace, and go on until they have traced
  // their share beside them.
  const bool tracing = base::testing::Eventually([&] { return traces > 0; });
  EXPECT_TRUE(tracing);
  const long before = traces.load();
  for (int n = 0; tracing && (n < 2000 || traces.load() - before < 2000); ++n) {
    base::Setenv(diaglog::kVerboseEnv, n % 2 ? "on" : "off");
    // Other variables change too: the environment array may be reallocated.
    base::Setenv("RODIRAVO_DIAGLOG_TEST_" + std::to_string(n % 50), "x");
    if (n % 32 == 31) std::this_thread::yield();
  }
  stop = true;
  for (auto& t : readers) t.join();
  base::Unsetenv(diaglog::kVerboseEnv);
  for (const std::string& m : cap.Messages()) EXPECT_EQ(m.rfind("trace ", 0), 0u) << m;
}
