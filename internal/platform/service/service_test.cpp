// The Windows service layer over fake call tables: command lines as the
// system reads them, the manager's calls and their error codes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/base/command.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/platform/service/service.hpp"
#include "internal/platform/service/windows_fake_testing.hpp"

namespace rodiravo::platform::service {
namespace {

using namespace fakes;

using namespace std::chrono_literals;

// Tests the Windows service code without the Windows API. Command lines are compared with the text
// that has to split back into the same arguments. The manager runs on the call table of a FakeSCM,
// whose fields show what was set and whose error fields make single calls fail, so that the
// mapping from system codes to the package's errors can be checked.
TEST(WindowsCommandLine, QuotesAsCommandLineToArgvWReadsThem) {
  struct Case {
    std::vector<std::string> pieces;
    std::string want;
  };
  const Case cases[] = {
      {{"C:\\Program Files\\Norvale\\rodiravo.exe", "connect", "--config", "C:\\ProgramData\\Norvale\\config.conf",
        "--tray=false"},
       "\"C:\\Program Files\\Norvale\\rodiravo.exe\" connect --config C:\\ProgramData\\Norvale\\config.conf --tray=false"},
      {{"a", ""}, "a \"\""},
      {{"tab\there"}, "\"tab\there\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"no\"blank"}, "no\\\"blank"},
      {{"back\\\\\"q"}, "back\\\\\\\\\\\"q"},           // two backslashes before a quote: doubled, plus one
      {{"C:\\dir with blank\\"}, "\"C:\\dir with blank\\\\\""},  // trailing backslash in quotes: doubled
      {{"C:\\plain\\"}, "C:\\plain\\"},                          // unquoted: kept
      {{"a\\b c"}, "\"a\\b c\""},                                // backslashes elsewhere stay
  };
  for (const Case& c : cases) EXPECT_EQ(WindowsCommandLine(c.pieces), c.want) << c.want;
}

// The environment, the last member, is left empty.
const InstallDefinition kDefinition{"C:\\Program Files\\Norvale\\rodiravo.exe",
                        {"connect", "--config", "C:\\ProgramData\\Norvale\\config.conf", "--tray=false"},
                        "Norvale Overlay Networking",
                        "Norvale secure overlay networking agent.",
                        {}};

TEST(WindowsManager, CreateUpdateRecoveryAndErrorCodes) {
  FakeSCM f;
  auto m = ConnectWindows(f.api());
  ASSERT_TRUE(m);
  // Nothing has been created in the fake yet.
  EXPECT_TRUE(base::Is((*m)->Open("rodiravo").error(), ErrNoService));
  auto s = (*m)->Create("rodiravo", kDefinition);
  ASSERT_TRUE(s);
  // Only three texts are set; the other fields keep the defaults of WinServiceConfig, and Create
  // must pass exactly those.
  WinServiceConfig want;
  want.BinaryPathName = WindowsCommandLine({kDefinition.Executable, "connect", "--config",
                                            "C:\\ProgramData\\Norvale\\config.conf", "--tray=false"});
  want.DisplayName = kDefinition.DisplayName;
  want.Description = kDefinition.Description;
  EXPECT_EQ(f.config, want);  // own process, automatic, normal errors, local system, no group or dependencies

  ASSERT_FALSE((*s)->SetRecovery());
  // 86400 seconds are one day without a failure before the count starts again. The delays are in
  // milliseconds: restart after 5, 10 and then 30 seconds.
  EXPECT_EQ(f.resetSeconds, 86400u);
  EXPECT_EQ(f.actions, (std::vector<WinAction>{{1, 5000}, {1, 10000}, {1, 30000}}));
  EXPECT_TRUE(f.flag);

  // An update keeps what it does not own.
  f.config.StartType = kStartDisabled;
  // Start type, error control and delayed start must return to the values of want. The SID type,
  // account and dependencies set below must survive the update.
  f.config.ErrorControl = 0;
  f.config.DelayedAutoStart = true;
  f.config.SidType = 1;
  f.config.ServiceStartName = "NT AUTHORITY\\LocalService";
  f.config.Dependencies = {"Tcpip"};
  ASSERT_FALSE((*s)->Update(kDefinition));
  WinServiceConfig kept = want;
  kept.SidType = 1;
  kept.ServiceStartName = "NT AUTHORITY\\LocalService";
  kept.Dependencies = {"Tcpip"};
  EXPECT_EQ(f.config, kept);
  auto read = (*s)->Read();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->CommandLine, want.BinaryPathName);

  // No flag without the actions.
  f.flag = false;
  // When setting the actions fails, SetRecovery has to stop there, so the flag stays false.
  f.actionsErr = 5;
  EXPECT_TRUE((*s)->SetRecovery());
  EXPECT_FALSE(f.flag);

  // Codes 1056, 1062 and 1072 have to arrive as errors that callers can test with base::Is,
  // whatever the message says.
  f.startErr = 1056;
  EXPECT_TRUE(base::Is((*s)->Start(), ErrAlreadyRunning));
  f.stopErr = 1062;
  EXPECT_TRUE(base::Is((*s)->Stop(), ErrNotActive));
  f.deleteErr = 1072;
  EXPECT_TRUE(base::Is((*s)->Delete(), ErrMarkedForDelete));
  s->reset();
  FakeSCM g;
  // The same code from a create must map as it does from a delete: the old service is still
  // waiting to disappear.
  g.createErr = 1072;
  auto m2 = ConnectWindows(g.api());
  EXPECT_TRUE(base::Is((*m2)->Create("rodiravo", kDefinition).error(), ErrMarkedForDelete));
  FakeSCM denied;
  // Here the manager itself cannot be opened, so ConnectWindows fails before there is any service.
  denied.openErr = 5;
  EXPECT_TRUE(base::Is(ConnectWindows(denied.api()).error(), ErrAccessDenied));
}

}  // namespace
}  // namespace rodiravo::platform::service
