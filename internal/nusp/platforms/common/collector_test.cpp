/*
 * Checks the runner's fault handling, run sharing and budget waits by capturing the log and, for
 * most timing, using a fake clock that moves only when advanced. The over-budget test hands over
 * between threads in a fixed order: the run has started, the caller sleeps, then the clock
 * advances or the gate opens. Each budget test has its own source name, because results are kept
 * for the whole process and a shared name would carry one test's fields into another.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "internal/base/clock.hpp"
#include "internal/base/command.hpp"
#include "internal/base/context.hpp"
#include "internal/base/log.hpp"
#include "internal/nusp/platforms/common/collector.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using namespace std::chrono_literals;

TEST(RunCollector, FaultIsIsolatedAndLogged) {
  base::LogCapture log;
  std::vector<std::string> ran;
  auto err = runCollector("a", [&]() -> base::Error {
    ran.push_back("a");
    throw std::runtime_error("boom");
  });
  runCollector("b", [&] {
    ran.push_back("b");
    return base::Error();
  });
  // Does not add to ran, so the list below holds only a and b; b returned nil and so logged
  // nothing.
  runCollector("c", [&] { return base::Error::New("no table"); });
  EXPECT_EQ(err.Text(), "panic: boom");
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "[USP] Collector warning: source=a continue_on_error=true err=panic: boom",
                                "[USP] Collector warning: source=c continue_on_error=true err=no table"}));
}

TEST(IsMissingTool, Errors) {
  EXPECT_FALSE(isMissingTool({}));
  EXPECT_TRUE(isMissingTool(base::Wrap(base::ErrExecNotFound, "run x")));
  EXPECT_TRUE(isMissingTool(base::Error::New("exec: \"y\": executable file not found in $PATH")));
  EXPECT_FALSE(isMissingTool(base::Wrap(base::ErrDeadlineExceeded, "x: signal: killed")));
  auto r = base::RunCommand(base::Background(), "rodiravo-no-such-tool", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(isMissingTool(r.error()));
}

// A collector that writes fields and then waits for the test's go.
struct gate {
  std::promise<void> go;
  // Initialised from go, so it must be declared after it.
  std::shared_future<void> f = go.get_future().share();
  std::atomic<int> started{0};
};

TEST(RunBudgetedCollector, OverBudgetThenLastResult) {
  base::FakeClock clock;
  base::LogCapture log;
  gate g;
  auto slow = [&g, &clock](std::string value) {
    return [&g, &clock, value](const base::Context&, Message& m) {
      ++g.started;
      // Set before the gate, yet first stays empty: the run fills a message of its own that
      // callers see only once it is stored.
      m.SetString("Device.X.A", value);
      g.f.wait();
      clock.Advance(3s);  // with the caller's 2 s, the run took 5 s
    };
  };
  Message first;
  std::thread caller([&] { runBudgetedCollector(base::Background(), "t.slow", 2s, first, slow("one"), clock); });
  while (g.started.load() == 0) std::this_thread::yield();  // the run has noted its start time
  // Advancing before the caller sleeps would not count towards its budget, and nothing would then
  // wake it until the gate opens.
  ASSERT_TRUE(clock.BlockUntilSleepers(base::Background(), 1));
  clock.Advance(2s);
  caller.join();
  EXPECT_TRUE(first.Fields().empty());
  EXPECT_TRUE(log.Contains("[USP] Collector over budget: source=t.slow budget=2s; serving last result"));

  // A second caller while the run is in progress shares it: no new run starts.
  Message second;
  second.SetString("Device.X.A", "old");
  second.SetString("Device.X.B", "keep");
  std::thread waiter([&] { runBudgetedCollector(base::Background(), "t.slow", 10s, second, slow("two"), clock); });
  // The waiter must have joined before the gate opens; otherwise the run could end first and the
  // waiter would start its own, making started 2.
  ASSERT_TRUE(clock.BlockUntilSleepers(base::Background(), 1));
  g.go.set_value();
  // The run advances the clock by 3 s, short of the 10 s budget, so it is the run's cancel that
  // ends this wait.
  waiter.join();
  EXPECT_EQ(g.started.load(), 1);
  ASSERT_EQ(second.Fields().size(), 2u);
  EXPECT_EQ(second.Fields()[0].Path, "Device.X.A");  // merged in place
  EXPECT_EQ(second.Fields()[0].Val.AsString(), "one");
  // Safe to check after the join, since the run logs this before it wakes its waiters.
  EXPECT_TRUE(log.Contains("[USP] Slow collector: source=t.slow duration=5s fields=1"));
}

TEST(RunBudgetedCollector, CancelledCallerStillStartsRun) {
  base::FakeClock clock;
  base::LogCapture log;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  std::promise<void> ran;
  auto done = ran.get_future();
  Message m;
  runBudgetedCollector(ctx, "t.cancel", 1s, m, [&](const base::Context& runCtx, Message& out) {
    EXPECT_FALSE(runCtx.Err());  // the run does not inherit the cancellation
    out.SetUint("Device.X.N", 7);
    ran.set_value();
  }, clock);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(log.Contains("over budget"));
  // The next call gets the stored run (its own run may finish first too).
  Message later;
  // Nothing advances this clock, so the call returns only because a run wakes it. Both runs write
  // 7, so the result does not depend on which one served it.
  runBudgetedCollector(base::Background(), "t.cancel", 10s, later, [](const base::Context&, Message& out) {
    out.SetUint("Device.X.N", 7);
  }, clock);
  ASSERT_EQ(later.Fields().size(), 1u);
  EXPECT_EQ(later.Fields()[0].Val.AsUint(), 7u);
}

TEST(RunBudgetedCollector, FaultingRunIsStoredAndLogged) {
  base::LogCapture log;
  Message m;
  // Uses the system clock; 30 s is only an upper bound, as the run's end wakes the caller.
  runBudgetedCollector(base::Background(), "t.fault", 30s, m, [](const base::Context&, Message& out) {
    out.SetString("Device.X.Part", "1");
    throw std::runtime_error("half way");
  });
  ASSERT_EQ(m.Fields().size(), 1u);
  EXPECT_TRUE(log.Contains("source=t.fault continue_on_error=true err=panic: half way"));
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
