/*
 * Checks the tray autostart switch, the tray start for logged-on sessions and the uninstall steps
 * without touching a real Windows system. The tests fill a FakeWindows with registry values,
 * files, sessions or processes, pass the call table from host() to the function under test, then
 * compare the fake's maps and recorded calls. The table works on the fake's live state, so a test
 * may change the fake after taking the table. A returned error converts to true, so ASSERT_FALSE
 * on a call means that it succeeded.
 */
#include "internal/platform/service/desktop.hpp"
#include "internal/platform/service/windows_fake_testing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"

namespace rodiravo::platform::service {
namespace {

using namespace fakes;

const std::string kMarker = "C:\\ProgramData\\Norvale\\no-tray";
const std::string kRunData = "\"C:\\Program Files\\Norvale\\rodiravo.exe\" tray";

TEST(WindowsTray, AutostartSwitch) {
  FakeWindows w;
  WindowsHost h = w.host();
  // The marker is there beforehand, so switching on has something to remove besides writing the
  // Run value.
  w.files[kMarker] = true;
  ASSERT_FALSE(SetTrayAutostartWindows(h, w.exe, true));
  EXPECT_FALSE(w.files[kMarker]);
  EXPECT_EQ(w.keys[kRunKey][kRunValueName], (RegValue{kRunData, kRegSZ}));

  // Off: marker written, value gone; a missing value or key is no error.
  ASSERT_FALSE(SetTrayAutostartWindows(h, w.exe, false));
  // The marker records the choice: TrayAgentWindows stops when it finds it, so the next service
  // start does not register the tray again.
  EXPECT_TRUE(w.files[kMarker]);
  EXPECT_FALSE(w.keys[kRunKey].count(kRunValueName));
  EXPECT_FALSE(RemoveTrayAutostartWindows(h));
  // Clearing the map drops the whole key, so this removal meets a missing key where the one before
  // met a missing value.
  w.keys.clear();
  EXPECT_FALSE(RemoveTrayAutostartWindows(h));

  // The marker's folder cannot be made: no marker, the value still goes.
  FakeWindows v;
  // The marker's folder follows the ProgramData variable: D:\PD gives D:\PD\Norvale\no-tray.
  v.env["ProgramData"] = "D:\\PD";
  v.keys[kRunKey][kRunValueName] = {kRunData, kRegSZ};
  v.mkdirErr["D:\\PD\\Norvale"] = winErr(5);
  WindowsHost vh = v.host();
  EXPECT_FALSE(SetTrayAutostartWindows(vh, v.exe, false));
  EXPECT_FALSE(v.files.count("D:\\PD\\Norvale\\no-tray"));
  EXPECT_FALSE(v.keys[kRunKey].count(kRunValueName));

  // A marker that cannot be deleted stops the switch on.
  v.removeErr["D:\\PD\\Norvale\\no-tray"] = winErr(5);
  // The Run value must still be absent afterwards: a value written beside a surviving marker would
  // leave the two contradicting each other.
  EXPECT_EQ(SetTrayAutostartWindows(vh, v.exe, true).Text(), "winerror 5");
  EXPECT_FALSE(v.keys[kRunKey].count(kRunValueName));
}

TEST(WindowsTray, AgentAtServiceStart) {
  {  // Console use and marker: nothing read, written or started.
    FakeWindows w;
    w.service = false;
    // Session 1 is active, so a tray could be started here; the empty list below shows that both
    // runs stopped earlier.
    w.sessions = std::vector<WindowsSession>{{1, kWTSActive}};
    TrayAgentWindows(w.host());
    w.service = true;
    w.files[kMarker] = true;
    TrayAgentWindows(w.host());
    // One entry for two runs: the console run returned before asking for the marker, and the
    // service run stopped once it found it.
    EXPECT_EQ(w.calls, (std::vector<std::string>{"FileExists " + kMarker}));
    EXPECT_TRUE(w.started.empty());
    EXPECT_TRUE(w.logs.empty());
  }
  {  // Same value in other letter case: untouched; only session 0 and a disconnected one: nothing started.
    FakeWindows w;
    w.keys[kRunKey][kRunValueName] = {base::ToLower(kRunData), kRegSZ};
    w.sessions = std::vector<WindowsSession>{{0, kWTSActive}, {2, 4}};
    TrayAgentWindows(w.host());
    EXPECT_EQ(w.keys[kRunKey][kRunValueName].Data, base::ToLower(kRunData));
    EXPECT_TRUE(w.started.empty());
    EXPECT_TRUE(w.logs.empty());
  }
  {  // An old path is rewritten; active sessions get a tray, a failing one is logged.
    FakeWindows w;
    w.keys[kRunKey][kRunValueName] = {"\"D:\\old\\rodiravo.exe\" tray", kRegSZ};
    // Sessions 1, 4 and 5 qualify: 0 is skipped although active, and 3 is not in the active state.
    // Session 4 then fails for want of a token, which leaves two starts.
    w.sessions = std::vector<WindowsSession>{{0, kWTSActive}, {1, kWTSActive}, {3, 1}, {4, kWTSActive}, {5, kWTSActive}};
    w.tokenErr[4] = base::Error::New("no token");
    TrayAgentWindows(w.host());
    EXPECT_EQ(w.keys[kRunKey][kRunValueName].Data, kRunData);
    ASSERT_EQ(w.started.size(), 2u);
    // The fake's numbers show which handle went where: session 1 has token 101, and that token has
    // environment block 1101.
    EXPECT_EQ(w.started[0].Token, Handle{101});
    EXPECT_EQ(w.started[0].Application, w.exe);
    EXPECT_EQ(w.started[0].CommandLine, kRunData);
    EXPECT_EQ(w.started[0].Flags, kCreateNoWindow | kCreateUnicodeEnvironment);
    EXPECT_EQ(w.started[0].Environment, Handle{1101});
    EXPECT_EQ(w.started[0].Desktop, "winsta0\\default");
    EXPECT_EQ(w.started[1].Token, Handle{105});
    EXPECT_EQ(w.logs, (std::vector<std::string>{"Registered the tray app to start at logon",
                                                "Started the tray app in session 1", "tray agent: session 4: no token",
                                                "Started the tray app in session 5"}));
    EXPECT_EQ(w.openHandles, 0);  // tokens, blocks and process handles all closed
  }
  {
    FakeWindows w;
    // The failure is only logged, since TrayAgentWindows returns nothing; back() is used because
    // other lines may come before it.
    w.sessions = base::Error::New("rpc down");
    TrayAgentWindows(w.host());
    EXPECT_EQ(w.logs.back(), "tray agent: list sessions: rpc down");
  }
}

TEST(WindowsUninstall, OtherCopiesByFullImagePath) {
  FakeWindows w;
  w.processes = {{10, "rodiravo.exe"}, {20, "RODIRAVO.EXE"}, {30, "rodiravo.exe"}, {40, "other.exe"},
                 {50, "rodiravo.exe"}};
  // Only 20 is ended: its path differs from w.exe in letter case alone. 10 has the same image but
  // is spared, 30 runs from another folder, 40 has another file name, and the path of 50 cannot be
  // read.
  w.images = {{10, w.exe}, {20, "c:\\program files\\norvale\\RODIRAVO.exe"}, {30, "D:\\Downloads\\rodiravo.exe"},
              {40, w.exe}};  // 50: a path longer than the buffer
  StopOtherInstancesWindows(w.host(), w.exe);
  EXPECT_EQ(w.terminated, (std::vector<uint32_t>{20}));
  EXPECT_EQ(w.calls, (std::vector<std::string>{"Wait 20 5000"}));
  EXPECT_EQ(w.openHandles, 0);
}

TEST(WindowsUninstall, MachinePath) {
  const std::string dir = "C:\\Program Files\\Norvale";
  struct Case {
    std::string path;
    uint32_t type;
    std::string want;  // empty: not rewritten
  };
  // In turn: a trailing backslash still matches; letter case and surrounding spaces are ignored; a
  // path without the folder stays as it is; empty and blank entries are dropped.
  const Case cases[] = {
      {"C:\\Windows;C:\\Program Files\\Norvale\\;D:\\tools", kRegSZ, "C:\\Windows;D:\\tools"},
      {"C:\\Windows; c:\\program files\\norvale ;D:\\tools", kRegExpandSZ, "C:\\Windows;D:\\tools"},
      {"%SystemRoot%;C:\\a", kRegExpandSZ, ""},
      {"C:\\a;;C:\\b", kRegSZ, "C:\\a;C:\\b"},
      {"C:\\a; ;C:\\Program Files\\Norvale", kRegSZ, "C:\\a"},
  };
  for (const Case& c : cases) {
    FakeWindows w;
    w.keys[kEnvironmentKey]["Path"] = {c.path, c.type};
    std::ostringstream out;
    ASSERT_FALSE(RemoveFromMachinePath(w.host(), dir, out)) << c.path;
    if (c.want.empty()) {
      EXPECT_EQ(out.str(), "");
      EXPECT_EQ(w.keys[kEnvironmentKey]["Path"], (RegValue{c.path, c.type}));
    } else {
      EXPECT_EQ(out.str(), "Removed C:\\Program Files\\Norvale from the system PATH.\n");
      // The type has to survive the rewrite: %SystemRoot% in a REG_EXPAND_SZ value would no longer
      // be expanded if it were stored as REG_SZ.
      uint32_t type = c.type == kRegExpandSZ ? kRegExpandSZ : kRegSZ;
      EXPECT_EQ(w.keys[kEnvironmentKey]["Path"], (RegValue{c.want, type})) << c.path;
    }
  }
  FakeWindows none;
  std::ostringstream out;
  // Unlike a missing Run value, a missing Path is an error, and so is one that is not text; the
  // latter keeps its type.
  EXPECT_TRUE(RemoveFromMachinePath(none.host(), dir, out));
  none.keys[kEnvironmentKey]["Path"] = {"C:\\Program Files\\Norvale", 7};  // REG_MULTI_SZ: not text
  EXPECT_TRUE(RemoveFromMachinePath(none.host(), dir, out));
  EXPECT_EQ(none.keys[kEnvironmentKey]["Path"].Type, 7u);
}

TEST(WindowsUninstall, SameDirAndParking) {
  EXPECT_TRUE(SameDirWindows("C:\\Program Files\\Norvale", "c:/program files/./x/../NORVALE\\"));
  EXPECT_TRUE(SameDirWindows("C:\\\\a\\\\b", "C:\\a\\b"));
  EXPECT_FALSE(SameDirWindows("C:\\Program Files\\Norvale", "D:\\Program Files\\Norvale"));
  FakeWindows w;
  // The order matters: a running executable can be renamed but not deleted, so it moves to the
  // temp folder first and the new name is marked for deletion at reboot. The number passed in
  // becomes part of that name.
  ParkExecutable(w.host(), w.exe, 1700000000123456789);
  EXPECT_EQ(w.calls, (std::vector<std::string>{
                         "Rename " + w.exe + " C:\\Windows\\Temp\\rodiravo-removed-1700000000123456789.exe",
                         "DeleteAtReboot C:\\Windows\\Temp\\rodiravo-removed-1700000000123456789.exe"}));
}

}  // namespace
}  // namespace rodiravo::platform::service
