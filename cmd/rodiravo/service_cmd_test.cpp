/*
 * Runs the service and uninstall commands against a Windows host built over fakes, and compares
 * exit codes, both output texts and the recorded calls. A test sets up the fakes in a WindowsRig
 * and then calls run, which builds a new host each time; the fakes live on in the rig, so a second
 * run finds what the first one left. The service's progress is scripted as a list of states, one
 * for each query, with the last one repeated. Waits go to a step clock that records each sleep, so
 * long timeouts can be checked to the millisecond.
 */
#include "cmd/rodiravo/service_cmd.hpp"
#include "cmd/rodiravo/step_clock_test.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/strings.hpp"
#include "internal/platform/service/windows_fake_testing.hpp"

namespace rodiravo::cli {
namespace {

using namespace std::chrono_literals;
namespace svc = platform::service;
using svc::fakes::FakeSCM;
using svc::fakes::FakeWindows;

// Keeps the order of the calls, so a test can show that old rules go before new ones are added.
// AllowOverlay succeeds without leaving a trace, so a use of it would not show in calls. Setting
// allowErr makes the rule fail.
class RecordingFirewall : public platform::firewall::Firewall {
 public:
  base::Error AllowApp(const std::string& exe) override {
    calls.push_back("AllowApp " + exe);
    return allowErr;
  }
  base::Error AllowOverlay(const std::vector<std::string>&) override { return {}; }
  base::Error Remove() override {
    calls.push_back("Remove");
    return {};
  }
  std::vector<std::string> calls;
  base::Error allowErr;
};

const std::string kExe = "C:\\Program Files\\Norvale\\rodiravo.exe";
// The executable is in quotes because its path has a space; the configuration path has none and
// stays bare.
const std::string kCmdLine =
    "\"C:\\Program Files\\Norvale\\rodiravo.exe\" connect --config C:\\ProgramData\\Norvale\\config.conf --tray=false";
const std::string kNoLog = "No service log at C:\\ProgramData\\Norvale\\rodiravo.log.";

struct WindowsRig {
  FakeSCM scm;
  FakeWindows win;
  std::shared_ptr<RecordingFirewall> fw = std::make_shared<RecordingFirewall>();
  StepClock clock;
  std::ostringstream out, err;

  // Only the two texts are emptied here. The calls recorded by the fakes and the sleeps of the
  // clock add up over several runs, so a test that wants the calls of its second run alone has to
  // clear them itself.
  int run(const std::vector<std::string>& args, bool uninstall = false) {
    ServiceHost h = windowsServiceHost(scm.api(), win.host(), fw);
    h.Clock = &clock;
    h.Out = &out;
    h.Err = &err;
    out.str("");
    err.str("");
    return uninstall ? runUninstall(args, h) : runServiceCommand(args, h);
  }
};

const std::vector<std::string> kInstall = {"install", "--config", "C:\\ProgramData\\Norvale\\config.conf"};

TEST(WindowsServiceCommand, InstallFreshAndAgain) {
  WindowsRig r;
  // The first 1 (stopped) tells install that there is nothing to stop, the second is read before
  // StartService, and then 2 (starting) and 4 (running) end the wait.
  r.scm.states = {1, 1, 2, 4};
  ASSERT_EQ(r.run(kInstall), 0) << r.err.str();
  EXPECT_EQ(r.out.str(),
            "Service created.\nWindows Firewall: inbound UDP allowed for rodiravo.\n"
            "Tray app on; it also starts at every logon.\nService running.\n");
  EXPECT_EQ(r.err.str(), "");
  EXPECT_EQ(r.scm.config.BinaryPathName, kCmdLine);
  EXPECT_EQ(r.scm.config.DisplayName, "Norvale Overlay Networking");
  EXPECT_EQ(r.scm.config.Description, "Norvale secure overlay networking agent.");
  EXPECT_TRUE(r.scm.flag);
  EXPECT_EQ(r.fw->calls, (std::vector<std::string>{"AllowApp " + kExe}));
  EXPECT_EQ(r.win.keys[svc::kRunKey][svc::kRunValueName].Data, "\"" + kExe + "\" tray");
  // The service is not there yet, so opening it fails and it is created. State queries are not
  // recorded. The service handle, 2, is closed before the manager handle, 1.
  EXPECT_EQ(r.scm.calls, (std::vector<std::string>{"OpenSCManager", "OpenService rodiravo", "CreateService rodiravo",
                                                   "SetFailureActions", "SetFailureActionsFlag", "StartService",
                                                   "Close 2", "Close 1"}));

  // Installed and running: updated in place and restarted; the warnings
  // do not fail it; a relative configuration is made absolute.
  r.scm.calls.clear();
  // Running (4) leads to a stop, which is waited for through 3 (stopping) and 1. The next 1 is the
  // query before the start, and 4 ends the second wait.
  r.scm.states = {4, 3, 1, 1, 4};
  // When the recovery actions are refused, the flag that goes with them is not tried:
  // SetFailureActionsFlag is absent from the calls below.
  r.scm.actionsErr = 5;
  r.fw->allowErr = base::Error::New("no powershell");
  ASSERT_EQ(r.run({"install", "--config", "my.conf", "--no-tray"}), 0) << r.err.str();
  EXPECT_EQ(r.out.str(), "Service updated.\nTray app disabled (--no-tray).\nService running.\n");
  EXPECT_EQ(r.err.str(),
            "Warning: could not set service recovery: winerror 5\n"
            "Warning: Windows Firewall rule not added (peers may use the relay only): no powershell\n");
  EXPECT_EQ(r.scm.config.BinaryPathName,
            "\"C:\\Program Files\\Norvale\\rodiravo.exe\" connect --config C:\\Users\\me\\my.conf --tray=false");
  // --no-tray takes back the logon entry that the first install made, and leaves a no-tray file in
  // the data folder.
  EXPECT_FALSE(r.win.keys[svc::kRunKey].count(svc::kRunValueName));
  EXPECT_TRUE(r.win.files["C:\\ProgramData\\Norvale\\no-tray"]);
  EXPECT_EQ(r.scm.calls, (std::vector<std::string>{"OpenSCManager", "OpenService rodiravo", "ChangeServiceConfig",
                                                   "SetFailureActions", "ControlServiceStop", "StartService",
                                                   "Close 2", "Close 1"}));
}

TEST(WindowsServiceCommand, FlagsAndRefusalsChangeNothing) {
  // The flags have to be parsed before the service manager is opened. If reinstall did this only
  // after its uninstall half, a mistyped flag would leave the machine without the service.
  for (const std::string sub : {"install", "reinstall"}) {
    WindowsRig r;
    r.scm.installed = true;
    EXPECT_EQ(r.run({sub, "--bogus"}), 2);
    EXPECT_TRUE(base::HasPrefix(r.err.str(), "flag provided but not defined: -bogus\n")) << r.err.str();
    EXPECT_TRUE(r.scm.calls.empty()) << sub;
    EXPECT_TRUE(r.scm.installed);
  }
  // A folder users can write: the service would run their code.
  WindowsRig r;
  // The open folder is the parent of the one that holds the executable, so the check has to look
  // further up than the executable's own folder.
  r.win.openFolders["C:\\Program Files"] = true;
  EXPECT_EQ(r.run(kInstall), 1);
  EXPECT_EQ(r.err.str(),
            "rodiravo service install: C:\\Program Files can be changed by users other than administrators, and the "
            "service would run what they put there; install the executable in a folder only administrators can "
            "write (such as C:\\Program Files\\Norvale)\n");
  EXPECT_TRUE(r.scm.calls.empty());

  WindowsRig marked;
  // Error 1072 comes from creating the service, and is turned into advice on what to close in
  // place of the bare number.
  marked.scm.createErr = 1072;
  EXPECT_EQ(marked.run(kInstall), 1);
  EXPECT_EQ(marked.err.str(),
            "rodiravo service install: the old service is still being removed; close the Services window and Task "
            "Manager, then try again\n");
}

TEST(WindowsServiceCommand, UsageDeniedAndNotInstalled) {
  const std::string usage =
      "Usage: rodiravo service <command>\n"
      "  install [--config PATH] [--no-start] [--no-tray]\n"
      "                                         register (or repair) the service, firewall rules, recovery and tray, "
      "then start it\n"
      "  uninstall                              stop and remove the service and its firewall rules\n"
      "  reinstall [install flags]              uninstall, then install again (login and config kept)\n"
      "  start | stop | restart | status\n";
  // "Start" with a capital is refused like an unknown word, so command names are matched by exact
  // case.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"pause"}, {"Start"}}) {
    WindowsRig r;
    EXPECT_EQ(r.run(args), 2);
    EXPECT_EQ(r.err.str(), usage);
  }
  // The manager itself cannot be opened here, so each command ends the same way before it looks
  // for the service. The message repeats the word that was typed, also for remove, the other name
  // of uninstall.
  for (const std::string sub : {"install", "uninstall", "remove", "reinstall", "start", "stop", "restart", "status"}) {
    WindowsRig r;
    r.scm.openErr = 5;
    EXPECT_EQ(r.run({sub}), 1);
    EXPECT_EQ(r.err.str(), "rodiravo service " + sub + ": access denied: run PowerShell as Administrator\n");
  }
  for (const std::string sub : {"start", "stop", "restart", "status"}) {
    WindowsRig r;
    EXPECT_EQ(r.run({sub}), 1);
    EXPECT_EQ(r.err.str(), "rodiravo service " + sub + ": the service is not installed (run: rodiravo service install)\n");
  }
}

TEST(WindowsServiceCommand, StartStopAndTheirWaits) {
  struct Case {
    const char* name;
    std::string sub;
    std::vector<uint32_t> states;
    uint32_t startErr, stopErr;
    int code;
    std::string out;
    std::vector<std::string> controls;
  };
  // The restart reads 4 and stops the service, waits through 3 to 1, reads 1 again before the
  // start, and then waits through 2 to 4. Errors 1062 and 1056 mean that the service is already
  // where the command wants it, so they count as success. A service that is stopping already gets
  // no second stop request, only the wait.
  const Case cases[] = {
      {"stop a stopped service", "stop", {1}, 0, 0, 0, "", {}},
      {"stop a stopping one: only wait", "stop", {3, 3, 3, 1}, 0, 0, 0, "", {}},
      {"stop, not active", "stop", {4, 1}, 0, 1062, 0, "", {"ControlServiceStop"}},
      {"start a running one", "start", {4}, 0, 0, 0, "Service running.\n", {}},
      {"start, already running", "start", {2, 4}, 1056, 0, 0, "Service running.\n", {"StartService"}},
      {"restart", "restart", {4, 3, 1, 1, 2, 4}, 0, 0, 0, "Service running.\n", {"ControlServiceStop", "StartService"}},
  };
  for (const Case& c : cases) {
    WindowsRig r;
    r.scm.installed = true;
    r.scm.states = c.states;
    r.scm.startErr = c.startErr;
    r.scm.stopErr = c.stopErr;
    EXPECT_EQ(r.run({c.sub}), c.code) << c.name << ": " << r.err.str();
    EXPECT_EQ(r.out.str(), c.out) << c.name;
    std::vector<std::string> controls;
    // Opening and closing handles is left out, so the comparison shows only the requests that
    // change the service's state.
    for (const std::string& call : r.scm.calls) {
      if (call == "StartService" || call == "ControlServiceStop") controls.push_back(call);
    }
    EXPECT_EQ(controls, c.controls) << c.name;
    for (auto d : r.clock.sleeps) EXPECT_EQ(d, 300ms) << c.name;
  }

  // Never running: 75 s of 300 ms polls, then the error with the log tail.
  WindowsRig r;
  r.scm.installed = true;
  r.scm.states = {1, 2};
  // The mixed line ends show how the tail is cut. Line ends at the end of the text are dropped, so
  // "three" loses its \r and no blank line is counted. The rest is split at \n only, so "one"
  // keeps its \r in the message.
  r.win.fileText["C:\\ProgramData\\Norvale\\rodiravo.log"] = "one\r\ntwo\nthree\r\n\r\n";
  EXPECT_EQ(r.run({"start"}), 1);
  EXPECT_EQ(r.err.str(),
            "rodiravo service start: the service did not reach running within 1m15s (now starting)\n"
            "Last lines of C:\\ProgramData\\Norvale\\rodiravo.log:\n  one\r\n  two\n  three\n");
  // 250 sleeps of 300 ms make exactly 75 s, which does not yet end the wait. One more follows, so
  // 251 sleeps take 75,300 ms.
  EXPECT_EQ(r.clock.sleeps.size(), 251u);
  EXPECT_EQ(r.clock.t, 75300ms);

  WindowsRig quit;
  quit.scm.installed = true;
  // The first 1 is read before the start and is no failure. The second one, after the service was
  // seen starting, ends the wait at once with the service's exit code.
  quit.scm.states = {1, 2, 1};
  quit.scm.exitCode = 1067;
  EXPECT_EQ(quit.run({"start"}), 1);
  EXPECT_EQ(quit.err.str(), "rodiravo service start: the service stopped right after starting (exit code 1067)\n" +
                                kNoLog + "\n");
}

TEST(ServiceLogTail, LastLines) {
  // The newline at the end does not count as a line of its own. With a limit of 2 the result is b
  // and c, not c and a blank.
  EXPECT_EQ(serviceLogTailText("p", std::string("a\nb\nc\n"), 2), "Last lines of p:\n  b\n  c");
  EXPECT_EQ(serviceLogTailText("p", std::string("a"), 25), "Last lines of p:\n  a");
  EXPECT_EQ(serviceLogTailText("p", base::Error::New("gone"), 25), "No service log at p.");
}

TEST(WindowsServiceCommand, Status) {
  struct Case {
    uint32_t state, start;
    std::string want;
  };
  // Numbers without a name are still shown: state 7 appears as "state 7", and start type 0 as the
  // bare number.
  const Case cases[] = {{4, 2, "State:   running\nStartup: automatic\n"},
                        {1, 0, "State:   stopped\nStartup: 0\n"},
                        {7, 3, "State:   state 7\nStartup: manual\n"},
                        {2, 4, "State:   starting\nStartup: disabled\n"}};
  for (const Case& c : cases) {
    WindowsRig r;
    r.scm.installed = true;
    r.scm.states = {c.state};
    r.scm.config.StartType = c.start;
    r.scm.config.BinaryPathName = kCmdLine;
    EXPECT_EQ(r.run({"status"}), 0);
    EXPECT_EQ(r.out.str(), c.want + "Command: " + kCmdLine + "\n");
  }
}

TEST(WindowsServiceCommand, ReinstallAndUninstall) {
  WindowsRig r;
  r.scm.installed = true;
  // The uninstall half uses 4, 3 and 1. The install half then reads 1 to see that nothing runs and
  // 1 again before the start, and 4 ends the wait.
  r.scm.states = {4, 3, 1, 1, 1, 4};
  ASSERT_EQ(r.run({"reinstall", "--no-tray", "--config", "C:\\ProgramData\\Norvale\\config.conf"}), 0) << r.err.str();
  EXPECT_EQ(r.out.str(),
            "Service removed.\nFirewall rules removed.\nService created.\n"
            "Windows Firewall: inbound UDP allowed for rodiravo.\nTray app disabled (--no-tray).\nService running.\n");
  // The order matters: removing the rules after AllowApp would take the new rule away again.
  EXPECT_EQ(r.fw->calls, (std::vector<std::string>{"Remove", "AllowApp " + kExe}));

  // A failed stop warns and the removal goes on; a refused delete ends it.
  WindowsRig s;
  s.scm.installed = true;
  s.scm.states = {4, 4};
  s.scm.stopErr = 5;
  EXPECT_EQ(s.run({"remove"}), 0);
  EXPECT_EQ(s.err.str(), "Warning: stop service: winerror 5\n");
  EXPECT_EQ(s.out.str(), "Service removed.\nFirewall rules removed.\n");
  // The run above deleted the service, so it has to be put back before the refused delete can be
  // tried.
  s.scm.installed = true;
  s.scm.deleteErr = 5;
  EXPECT_EQ(s.run({"uninstall"}), 1);
  EXPECT_EQ(s.err.str(), "rodiravo service uninstall: remove service: winerror 5\n");
}

TEST(WindowsUninstallCommand, Steps) {
  WindowsRig r;
  // The entry ends in a backslash and the install folder does not, yet it has to be found. The
  // value must also keep its type: written back as a plain string, references such as %SystemRoot%
  // in it would no longer be expanded.
  r.win.keys[svc::kEnvironmentKey]["Path"] = {"C:\\Windows;C:\\Program Files\\Norvale\\", svc::kRegExpandSZ};
  r.win.keys[svc::kRunKey][svc::kRunValueName] = {"x", svc::kRegSZ};
  r.win.processes = {{77, "rodiravo.exe"}};
  // The image path ties process 77 to this executable, and not just to its file name.
  r.win.images = {{77, kExe}};
  ASSERT_EQ(r.run({}, true), 0) << r.err.str();
  EXPECT_EQ(r.out.str(),
            "Uninstalling rodiravo...\nService not installed.\nFirewall rules removed.\n"
            "Removed C:\\Program Files\\Norvale from the system PATH.\nRemoved C:\\Program Files\\Norvale.\n"
            "Kept the login in C:\\ProgramData\\Norvale (add --purge to remove it).\nrodiravo is uninstalled.\n");
  EXPECT_EQ(r.win.terminated, (std::vector<uint32_t>{77}));
  EXPECT_FALSE(r.win.keys[svc::kRunKey].count(svc::kRunValueName));
  EXPECT_EQ(r.win.keys[svc::kEnvironmentKey]["Path"], (svc::RegValue{"C:\\Windows", svc::kRegExpandSZ}));
  std::vector<std::string> files;
  for (const std::string& c : r.win.calls) {
    if (base::HasPrefix(c, "Rename") || base::HasPrefix(c, "DeleteAtReboot") || base::HasPrefix(c, "RemoveAll")) {
      files.push_back(c.substr(0, c.find(' ')));
    }
  }
  // Windows lets a running executable be renamed but not deleted. It is therefore moved aside and
  // marked for deletion at the next start, and only then is the folder removed.
  EXPECT_EQ(files, (std::vector<std::string>{"Rename", "DeleteAtReboot", "RemoveAll"}));

  // From a download folder with --purge: the installation folder stays;
  // a data folder that will not go fails after ten tries.
  WindowsRig d;
  d.win.exe = "D:\\Downloads\\rodiravo.exe";
  d.win.env["ProgramData"] = "E:\\PD";
  // The search path does not hold the install folder here, so the output has no line about it.
  d.win.keys[svc::kEnvironmentKey]["Path"] = {"C:\\Windows", svc::kRegSZ};
  ASSERT_EQ(d.run({"--purge"}, true), 0) << d.err.str();
  EXPECT_EQ(d.out.str(),
            "Uninstalling rodiravo...\nService not installed.\nFirewall rules removed.\n"
            "Removed the login, claim key and settings.\nrodiravo is uninstalled.\n");
  // The data folder follows ProgramData and goes last, after the steps that could still fail.
  EXPECT_EQ(d.win.calls.back(), "RemoveAll E:\\PD\\Norvale");
  d.win.removeAllErr = {"E:\\PD\\Norvale"};
  // Without the registry key the search path cannot be read. That only warns; the exit code of 1
  // comes from the data folder that will not go.
  d.win.keys.erase(svc::kEnvironmentKey);
  EXPECT_EQ(d.run({"--purge"}, true), 1);
  EXPECT_EQ(d.err.str(), "Warning: system PATH not updated: winerror 2\n"
                         "rodiravo uninstall: could not remove E:\\PD\\Norvale: in use\n");
  // The clock still holds the sleeps of the first run, so exactly ten here also shows that the
  // purge that worked did not wait at all.
  EXPECT_EQ(d.clock.sleeps, std::vector<std::chrono::nanoseconds>(10, 1s));

  WindowsRig denied;
  denied.scm.openErr = 5;
  EXPECT_EQ(denied.run({}, true), 1);
  EXPECT_EQ(denied.err.str(), "rodiravo uninstall: access denied: run PowerShell as Administrator\n");
  // Access to the service manager is tested before any file, registry or process step, so a user
  // without rights does not end up with half an uninstall.
  EXPECT_TRUE(denied.win.calls.empty());
}

}  // namespace

}  // namespace rodiravo::cli
