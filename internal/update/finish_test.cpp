/*
 * Runs the finish step against a faked service manager and a simulated clock, then compares the
 * exit status, the log text, the recorded manager calls and the files left in the folder. The text
 * written into the binary decides how the fake service behaves: with the crash marker in it, the
 * service stops within the 10 s check. Service states are the Windows numbers: 1 stopped, 3 stop
 * pending, 4 running. A last test covers the flags used to start a detached process.
 */
#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/base/log.hpp"
#include "internal/update/finish_fixture_test.hpp"

namespace rodiravo::update {
namespace {

using namespace std::chrono_literals;
using testutil::FakeSCM;
using testutil::FinishTest;

TEST_F(FinishTest, RestartsARunningServiceAndLogsIt) {
  // One dash or two are accepted before a flag name, and the value may follow as its own argument
  // or after an equals sign, as the next test does.
  EXPECT_EQ(Run({"--version", "v2", "-binary", binary}), 0);
  EXPECT_EQ(scm.calls, (std::vector<std::string>{"open-scm", "open rodiravo", "stop", "start"}));
  EXPECT_NE(Log().find("update-finish: rodiravo running v2\n"), std::string::npos) << Log();
  EXPECT_EQ(*base::ReadFile(binary), "new healthy");
  EXPECT_EQ(scm.closed, 2);  // service and manager handles
  // Polls every 500 ms, then the 10 s check.
  EXPECT_EQ(clock.sleeps.back(), 10s);
  EXPECT_EQ(clock.sleeps.front(), 500ms);
}

TEST_F(FinishTest, StoppedServiceIsStartedWithoutAStopAndAlreadyRunningCountsAsStarted) {
  scm.state = 1;
  EXPECT_EQ(Run({"-version=v2", "--binary=" + binary}), 0);
  EXPECT_EQ(scm.calls, (std::vector<std::string>{"open-scm", "open rodiravo", "start"}));
  // Error 1056: the helper goes on to wait for the running state.
  auto svc = (*platform::service::ConnectWindows(scm.API()))->Open("rodiravo");
  scm.state = 4;
  auto err = (*svc)->Start();
  EXPECT_TRUE(base::Is(err, platform::service::ErrAlreadyRunning));
  scm.calls.clear();
  scm.stopFails = true;  // a stop that fails on a running service
  // The service is still in state 4, so the manager's refusal comes back as an error that names
  // the failing step.
  EXPECT_EQ(stopService(**svc, clock).Text(), "stop: The service cannot accept control messages at this time.");
}

TEST_F(FinishTest, ServiceThatDoesNotStayUpIsRolledBack) {
  base::WriteFile(binary, "new " + FakeSCM::CrashMarker(), 0755);
  EXPECT_EQ(Run({"--version", "v2", "--binary", binary}), 1);
  EXPECT_NE(Log().find("update-finish: rodiravo unhealthy after update to v2: service stopped within 10s of starting; "
                       "restoring previous binary"),
            std::string::npos)
      << Log();
  EXPECT_EQ(*base::ReadFile(binary), "old healthy");
  // The rollback renames instead of copying: the rejected binary is kept as .failed for
  // inspection, and .previous is used up.
  EXPECT_EQ(*base::ReadFile(binary + ".failed"), "new " + FakeSCM::CrashMarker());
  EXPECT_FALSE(base::FileExists(binary + ".previous"));
  EXPECT_EQ(Log().find("did not start either"), std::string::npos);
  EXPECT_EQ(scm.state, 4u);  // the previous binary runs again
}

TEST_F(FinishTest, RollbackFailures) {
  base::WriteFile(binary, "new " + FakeSCM::CrashMarker(), 0755);
  ::unlink((binary + ".previous").c_str());
  EXPECT_EQ(Run({"--binary", binary}), 1);
  EXPECT_NE(Log().find("update-finish: no backup at " + binary + ".previous: open " + binary +
                       ".previous: no such file or directory"),
            std::string::npos)
      << Log();
  EXPECT_NE(Log().find("unhealthy after update to : "), std::string::npos);  // no --version: empty text
  // With no backup to put back, even a crashing binary stays where it is, so the path never ends
  // up empty.
  EXPECT_EQ(*base::ReadFile(binary), "new " + FakeSCM::CrashMarker());

  // Second round: a backup exists now but crashes too. The exit status is still 1, and the log
  // adds a line for the failed second start.
  base::WriteFile(binary + ".previous", "old " + FakeSCM::CrashMarker(), 0755);
  EXPECT_EQ(Run({"--binary", binary}), 1);
  EXPECT_NE(Log().find("update-finish: previous binary did not start either: service stopped within 10s of starting"),
            std::string::npos)
      << Log();
}

TEST_F(FinishTest, StateWaitsHaveALimit) {
  scm.stuckStopping = true;
  auto svc = (*platform::service::ConnectWindows(scm.API()))->Open("rodiravo");
  auto start = clock.SteadyNow();
  EXPECT_EQ(stopService(**svc, clock).Text(), "service state 3, want 1 after 30s");
  // The clock moves by the requested sleeps. With 500 ms polls and a 30 s limit the wait may
  // overrun by a poll or so, hence the window from 30 s to under 31 s.
  EXPECT_GE(clock.SteadyNow() - start, 30s);
  EXPECT_LT(clock.SteadyNow() - start, 31s);
  // Already stop-pending: no second stop control.
  scm.calls.clear();
  (void)stopService(**svc, clock);
  EXPECT_TRUE(scm.calls.empty());
}

TEST_F(FinishTest, ManagerAndServiceMissing) {
  scm.noManager = true;
  EXPECT_EQ(Run({"--version", "v2", "--binary", binary}), 1);
  EXPECT_NE(Log().find("update-finish: service manager: Access is denied."), std::string::npos);
  scm.noManager = false;
  scm.noService = true;
  // A missing service is a success, since there is nothing to restart; an unreachable manager
  // above is a failure, since the service's state can't be known.
  EXPECT_EQ(Run({"--version", "v2", "--binary", binary}), 0);
  EXPECT_NE(Log().find("update-finish: no rodiravo service; binary updated to v2"), std::string::npos);
}

TEST_F(FinishTest, BadCommandLinesExitTwoWithoutTouchingTheLog) {
  struct Case {
    std::vector<std::string> args;
    const char* complaint;
  };
  const Case cases[] = {
      {{}, "update-finish: --binary is required\n"},
      {{"--version", "v2"}, "update-finish: --binary is required\n"},
      {{"--bogus"}, "flag provided but not defined: -bogus\n"},
      {{"--binary"}, "flag needs an argument: -binary\n"},
      {{"---binary=x"}, "bad flag syntax: ---binary=x\n"},
      {{"-h"}, "Usage of update-finish:\n"},
      {{"x", "--binary", "b"}, "update-finish: --binary is required\n"},
  };
  for (const auto& c : cases) {
    stderrText.clear();
    EXPECT_EQ(Run(c.args), 2);
    // Searching backwards from position 0 makes this a prefix test, so usage text may follow the
    // complaint.
    EXPECT_EQ(stderrText.rfind(c.complaint, 0), 0u) << stderrText;
  }
  EXPECT_FALSE(base::FileExists(opts.LogPath));
  EXPECT_TRUE(scm.calls.empty());
}

TEST(StartDetachedWindows, BreaksAwayFromTheJobElseStaysInIt) {
  FakeSCM scm;
  EXPECT_EQ(*platform::service::StartDetachedWindows(scm.API(), {"x"}), 77);
  EXPECT_EQ(scm.createFlags, (std::vector<uint32_t>{0x01000208}));
  scm.createFlags.clear();
  scm.createFailsWithBreakaway = true;
  EXPECT_EQ(*platform::service::StartDetachedWindows(scm.API(), {"x"}), 77);
  // The two values differ only in 0x01000000, the breakaway bit: the second attempt drops it and
  // keeps the rest.
  EXPECT_EQ(scm.createFlags, (std::vector<uint32_t>{0x01000208, 0x00000208}));
}

}  // namespace
}  // namespace rodiravo::update
