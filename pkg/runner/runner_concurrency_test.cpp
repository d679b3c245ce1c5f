// The service body on a fake facility and clock, and the log move at start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/log.hpp"
#include "pkg/runner/runner.hpp"

namespace rodiravo::pkg::runner {
namespace {

using namespace std::chrono_literals;

// Runs Execute on its own task, records every reported status.
struct harness {
  base::FakeClock clock;
  ReadySignal ready;
  base::Channel<ChangeRequest> requests{8};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ServiceStatus> statuses;
  std::vector<std::string> logs;
  base::LogSink oldSink;
  std::unique_ptr<norvaleService> svc;
  std::future<std::pair<bool, uint32_t>> result;

  explicit harness(DaemonFunc fn) {
    oldSink = base::SetLogSink([this](std::string_view l) {
      std::lock_guard lk(mu);
      // Without the date prefix and the line end.
      std::string line(l.substr(std::min<size_t>(20, l.size())));
      if (!line.empty() && line.back() == '\n') line.pop_back();
      logs.push_back(line);
    });
    svc = std::make_unique<norvaleService>(std::move(fn), norvaleService::Options{&clock, &ready, {}});
    result = std::async(std::launch::async, [this] {
      return svc->Execute({}, requests, [this](const ServiceStatus& s) {
        std::lock_guard lk(mu);
        statuses.push_back(s);
        cv.notify_all();
      });
    });
  }
  ~harness() { base::SetLogSink(oldSink); }
  void waitStatuses(size_t n) {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return statuses.size() >= n; }));
  }
  std::vector<uint32_t> states() {
    std::lock_guard lk(mu);
    std::vector<uint32_t> out;
    for (const auto& s : statuses) out.push_back(s.State);
    return out;
  }
  void send(uint32_t cmd, ServiceStatus cur = {}) { ASSERT_FALSE(requests.Send(base::Background(), {cmd, 0, 0, cur})); }
};

// A daemon function that runs until its context ends.
void untilCancelled(const base::Context& ctx) { (void)base::SleepFor(ctx, 24h); }

TEST(ServiceTest, ReadyRunningAndStop) {
  harness h(untilCancelled);
  h.waitStatuses(1);
  EXPECT_EQ(h.statuses[0], (ServiceStatus{kStartPending, 0, 0, 60000, 0, 0}));
  h.ready.Signal();
  h.ready.Signal();  // a second signal does nothing
  h.waitStatuses(2);
  EXPECT_EQ(h.statuses[1], (ServiceStatus{kRunning, 5, 0, 0, 0, 0}));
  h.send(kCmdInterrogate, h.statuses[1]);
  h.waitStatuses(3);
  EXPECT_EQ(h.statuses[2], h.statuses[1]);
  h.send(200);  // unknown request: logged, ignored
  h.send(kCmdStop);
  EXPECT_EQ(h.result.get(), (std::pair<bool, uint32_t>{false, 0}));
  EXPECT_EQ(h.states(), (std::vector<uint32_t>{kStartPending, kRunning, kRunning, kStopPending, kStopPending}));
  EXPECT_EQ(h.statuses[3].WaitHint, 25000u);
  EXPECT_EQ(h.statuses[4].WaitHint, 0u);
  EXPECT_EQ(h.logs, std::vector<std::string>{"unexpected control request #200"});
}

TEST(ServiceTest, StartPhaseEdges) {
  {  // Stop while starting: never Running.
    harness h(untilCancelled);
    h.waitStatuses(1);
    h.send(kCmdShutdown);
    EXPECT_EQ(h.result.get(), (std::pair<bool, uint32_t>{false, 0}));
    EXPECT_EQ(h.states(), (std::vector<uint32_t>{kStartPending, kStopPending}));
    EXPECT_EQ(h.statuses[1].WaitHint, 25000u);
  }
  {  // The daemon ends by itself while starting: a failure, so recovery runs.
    harness h([](const base::Context&) {});
    EXPECT_EQ(h.result.get(), (std::pair<bool, uint32_t>{true, kDaemonEndedExitCode}));
    EXPECT_EQ(h.states(), (std::vector<uint32_t>{kStartPending, kStopPending}));
  }
  {  // Never ready: Running after the start timer, with the log line.
    harness h(untilCancelled);
    h.waitStatuses(1);
    ASSERT_TRUE(h.clock.BlockUntilSleepers(base::Background(), 1));
    h.clock.Advance(60s);
    h.waitStatuses(2);
    EXPECT_EQ(h.statuses[1].State, kRunning);
    h.send(kCmdStop);
    h.result.get();
    EXPECT_EQ(h.logs[0], "service start: the agent is not ready after 1m0s; reporting it running");
  }
}

TEST(ServiceTest, StopTimesOutAndDaemonEndingWhileRunningFails) {
  {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    harness h([released](const base::Context&) { released.wait(); });
    h.ready.Signal();
    h.waitStatuses(2);
    h.send(kCmdStop);
    h.waitStatuses(3);
    // The start timer and the stop timer sleep.
    ASSERT_TRUE(h.clock.BlockUntilSleepers(base::Background(), 2));
    h.clock.Advance(25s);
    EXPECT_EQ(h.result.get(), (std::pair<bool, uint32_t>{false, 0}));
    EXPECT_EQ(h.logs.back(), "service stop: the agent did not finish within 25s; exiting anyway");
    // The service object goes while the daemon is still stuck: the stuck
    // task is left to the process exit, not waited for.
    auto gone = std::async(std::launch::async, [&h] { h.svc.reset(); });
    EXPECT_EQ(gone.wait_for(20s), std::future_status::ready) << "the destructor joined the stuck daemon task";
    release.set_value();
    gone.wait();
    joinAbandonedTasks();
  }
  {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    harness h([released](const base::Context&) { released.wait(); });
    h.ready.Signal();
    h.waitStatuses(2);
    release.set_value();
    EXPECT_EQ(h.result.get(), (std::pair<bool, uint32_t>{true, kDaemonEndedExitCode}));
    EXPECT_EQ(h.states(), (std::vector<uint32_t>{kStartPending, kRunning, kStopPending}));
  }
}

class tempDir {
 public:
  tempDir() {
    path = base::MakeTempDir("rodiravo-runner-").value();
  }
  ~tempDir() {
    std::error_code ec;
    std::filesystem::remove_all(base::FsPath(path), ec);
  }
  std::string path;
};

TEST(ServiceLogTest, PathAndMoveAtFiveMiB) {
  EXPECT_EQ(ServiceLogPathFor(""), "C:\\ProgramData\\Norvale\\rodiravo.log");
  EXPECT_EQ(ServiceLogPathFor("D:\\Data"), "D:\\Data\\Norvale\\rodiravo.log");
  tempDir t;
  const std::string log = t.path + "/Norvale/rodiravo.log";
  std::filesystem::create_directories(t.path + "/Norvale");
  auto fill = [&](size_t n, char c) { ASSERT_FALSE(base::WriteFileAtomic(log, std::string(n, c), 0644)); };
  fill(5 * 1024 * 1024, 'a');
  int fd = openServiceLog(log);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_FALSE(std::filesystem::exists(log + ".1"));
  EXPECT_EQ(std::filesystem::file_size(log), 5u * 1024 * 1024);
  ASSERT_FALSE(base::WriteFileAtomic(log + ".1", "old", 0644));
  fill(5 * 1024 * 1024 + 1, 'b');
  fd = openServiceLog(log);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
  EXPECT_EQ(std::filesystem::file_size(log + ".1"), 5u * 1024 * 1024 + 1);  // replaced the old copy
  EXPECT_EQ(std::filesystem::file_size(log), 1u);
  // A folder that cannot be made: no log, no failure.
  ASSERT_FALSE(base::WriteFileAtomic(t.path + "/file", "x", 0644));
  EXPECT_EQ(openServiceLog(t.path + "/file/Norvale/rodiravo.log"), -1);
}

}  // namespace
}  // namespace rodiravo::pkg::runner
