#include "cmd/rodiravo/service_cmd.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/strings.hpp"
#include "internal/platform/service/process_testing.hpp"
#include "internal/platform/service/windows_fake_testing.hpp"

namespace rodiravo::cli {
namespace {

using namespace std::chrono_literals;
namespace svc = platform::service;
using svc::fakes::Children;
using svc::fakes::FakeSCM;
using svc::fakes::FakeWindows;

// Time moves only by the sleeps asked of it.
class StepClock : public base::Clock {
 public:
  WallTime Now() override { return WallTime{} + t; }
  SteadyTime SteadyNow() override { return SteadyTime{} + t; }
  base::Error SleepFor(const base::Context&, std::chrono::nanoseconds d) override {
    t += d;
    sleeps.push_back(d);
    return {};
  }
  std::chrono::nanoseconds t{};
  std::vector<std::chrono::nanoseconds> sleeps;
};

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
const std::string kCmdLine =
    "\"C:\\Program Files\\Norvale\\rodiravo.exe\" connect --config C:\\ProgramData\\Norvale\\config.conf --tray=false";
const std::string kNoLog = "No service log at C:\\ProgramData\\Norvale\\rodiravo.log.";

struct WindowsRig {
  FakeSCM scm;
  FakeWindows win;
  std::shared_ptr<RecordingFirewall> fw = std::make_shared<RecordingFirewall>();
  StepClock clock;
  std::ostringstream out, err;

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
  EXPECT_EQ(r.scm.calls, (std::vector<std::string>{"OpenSCManager", "OpenService rodiravo", "CreateService rodiravo",
                                                   "SetFailureActions", "SetFailureActionsFlag", "StartService",
                                                   "Close 2", "Close 1"}));

  // Installed and running: updated in place and restarted; the warnings
  // do not fail it; a relative configuration is made absolute.
  r.scm.calls.clear();
  r.scm.states = {4, 3, 1, 1, 4};
  r.scm.actionsErr = 5;
  r.fw->allowErr = base::Error::New("no powershell");
  ASSERT_EQ(r.run({"install", "--config", "my.conf", "--no-tray"}), 0) << r.err.str();
  EXPECT_EQ(r.out.str(), "Service updated.\nTray app disabled (--no-tray).\nService running.\n");
  EXPECT_EQ(r.err.str(),
            "Warning: could not set service recovery: winerror 5\n"
            "Warning: Windows Firewall rule not added (peers may use the relay only): no powershell\n");
  EXPECT_EQ(r.scm.config.BinaryPathName,
            "\"C:\\Program Files\\Norvale\\rodiravo.exe\" connect --config C:\\Users\\me\\my.conf --tray=false");
  EXPECT_FALSE(r.win.keys[svc::kRunKey].count(svc::kRunValueName));
  EXPECT_TRUE(r.win.files["C:\\ProgramData\\Norvale\\no-tray"]);
  EXPECT_EQ(r.scm.calls, (std::vector<std::string>{"OpenSCManager", "OpenService rodiravo", "ChangeServiceConfig",
                                                   "SetFailureActions", "ControlServiceStop", "StartService",
                                                   "Close 2", "Close 1"}));
}

TEST(WindowsServiceCommand, FlagsAndRefusalsChangeNothing) {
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
  r.win.openFolders["C:\\Program Files"] = true;
  EXPECT_EQ(r.run(kInstall), 1);
  EXPECT_EQ(r.err.str(),
            "rodiravo service install: C:\\Program Files can be changed by users other than administrators, and the "
            "service would run what they put there; install the executable in a folder only administrators can "
            "write (such as C:\\Program Files\\Norvale)\n");
  EXPECT_TRUE(r.scm.calls.empty());

  WindowsRig marked;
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
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"pause"}, {"Start"}}) {
    WindowsRig r;
    EXPECT_EQ(r.run(args), 2);
    EXPECT_EQ(r.err.str(), usage);
  }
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
  r.win.fileText["C:\\ProgramData\\Norvale\\rodiravo.log"] = "one\r\ntwo\nthree\r\n\r\n";
  EXPECT_EQ(r.run({"start"}), 1);
  EXPECT_EQ(r.err.str(),
            "rodiravo service start: the service did not reach running within 1m15s (now starting)\n"
            "Last lines of C:\\ProgramData\\Norvale\\rodiravo.log:\n  one\r\n  two\n  three\n");
  EXPECT_EQ(r.clock.sleeps.size(), 251u);
  EXPECT_EQ(r.clock.t, 75300ms);

  WindowsRig quit;
  quit.scm.installed = true;
  quit.scm.states = {1, 2, 1};
  quit.scm.exitCode = 1067;
  EXPECT_EQ(quit.run({"start"}), 1);
  EXPECT_EQ(quit.err.str(), "rodiravo service start: the service stopped right after starting (exit code 1067)\n" +
                                kNoLog + "\n");
}

TEST(ServiceLogTail, LastLines) {
  EXPECT_EQ(serviceLogTailText("p", std::string("a\nb\nc\n"), 2), "Last lines of p:\n  b\n  c");
  EXPECT_EQ(serviceLogTailText("p", std::string("a"), 25), "Last lines of p:\n  a");
  EXPECT_EQ(serviceLogTailText("p", base::Error::New("gone"), 25), "No service log at p.");
}

TEST(WindowsServiceCommand, Status) {
  struct Case {
    uint32_t state, start;
    std::string want;
  };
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
  r.scm.states = {4, 3, 1, 1, 1, 4};
  ASSERT_EQ(r.run({"reinstall", "--no-tray", "--config", "C:\\ProgramData\\Norvale\\config.conf"}), 0) << r.err.str();
  EXPECT_EQ(r.out.str(),
            "Service removed.\nFirewall rules removed.\nService created.\n"
            "Windows Firewall: inbound UDP allowed for rodiravo.\nTray app disabled (--no-tray).\nService running.\n");
  EXPECT_EQ(r.fw->calls, (std::vector<std::string>{"Remove", "AllowApp " + kExe}));

  // A failed stop warns and the removal goes on; a refused delete ends it.
  WindowsRig s;
  s.scm.installed = true;
  s.scm.states = {4, 4};
  s.scm.stopErr = 5;
  EXPECT_EQ(s.run({"remove"}), 0);
  EXPECT_EQ(s.err.str(), "Warning: stop service: winerror 5\n");
  EXPECT_EQ(s.out.str(), "Service removed.\nFirewall rules removed.\n");
  s.scm.installed = true;
  s.scm.deleteErr = 5;
  EXPECT_EQ(s.run({"uninstall"}), 1);
  EXPECT_EQ(s.err.str(), "rodiravo service uninstall: remove service: winerror 5\n");
}

TEST(WindowsUninstallCommand, Steps) {
  WindowsRig r;
  r.win.keys[svc::kEnvironmentKey]["Path"] = {"C:\\Windows;C:\\Program Files\\Norvale\\", svc::kRegExpandSZ};
  r.win.keys[svc::kRunKey][svc::kRunValueName] = {"x", svc::kRegSZ};
  r.win.processes = {{77, "rodiravo.exe"}};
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
  EXPECT_EQ(files, (std::vector<std::string>{"Rename", "DeleteAtReboot", "RemoveAll"}));

  // From a download folder with --purge: the installation folder stays;
  // a data folder that will not go fails after ten tries.
  WindowsRig d;
  d.win.exe = "D:\\Downloads\\rodiravo.exe";
  d.win.env["ProgramData"] = "E:\\PD";
  d.win.keys[svc::kEnvironmentKey]["Path"] = {"C:\\Windows", svc::kRegSZ};
  ASSERT_EQ(d.run({"--purge"}, true), 0) << d.err.str();
  EXPECT_EQ(d.out.str(),
            "Uninstalling rodiravo...\nService not installed.\nFirewall rules removed.\n"
            "Removed the login, claim key and settings.\nrodiravo is uninstalled.\n");
  EXPECT_EQ(d.win.calls.back(), "RemoveAll E:\\PD\\Norvale");
  d.win.removeAllErr = {"E:\\PD\\Norvale"};
  d.win.keys.erase(svc::kEnvironmentKey);
  EXPECT_EQ(d.run({"--purge"}, true), 1);
  EXPECT_EQ(d.err.str(), "Warning: system PATH not updated: winerror 2\n"
                         "rodiravo uninstall: could not remove E:\\PD\\Norvale: in use\n");
  EXPECT_EQ(d.clock.sleeps, std::vector<std::chrono::nanoseconds>(10, 1s));

  WindowsRig denied;
  denied.scm.openErr = 5;
  EXPECT_EQ(denied.run({}, true), 1);
  EXPECT_EQ(denied.err.str(), "rodiravo uninstall: access denied: run PowerShell as Administrator\n");
  EXPECT_TRUE(denied.win.calls.empty());
}

// ---- Linux, inside a fixture root ---------------------------------------

class LinuxServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (std::filesystem::temp_directory_path() / ("svc-cmd-" + std::to_string(::getpid()))).string();
    std::filesystem::remove_all(root_);
    for (const char* d : {"/opt/norvale", "/units", "/autostart", "/norvale", "/bin", "/elsewhere"}) {
      std::filesystem::create_directories(root_ + d);
    }
    // Whatever the umask: closed to others, as an install folder must be.
    for (const char* d : {"", "/opt", "/opt/norvale", "/elsewhere"}) ::chmod((root_ + d).c_str(), 0755);
    exe_ = root_ + "/opt/norvale/rodiravo";
    std::filesystem::copy_file("/bin/sleep", exe_);
    ASSERT_FALSE(base::WriteFile(root_ + "/norvale/config.conf", "x", 0600));
    ASSERT_FALSE(base::WriteFile(root_ + "/group", "root:x:0:\n", 0644));
    // Stand-ins that record their arguments and keep the unit's state.
    script("systemctl", R"(echo "$*" >> $R/calls
case "$1" in
show)
  case "$3" in
  LoadState) if [ -f $R/units/rodiravo.service ]; then echo loaded; else echo not-found; fi ;;
  ActiveState) cat $R/active 2>/dev/null || echo inactive ;;
  ExecMainStatus) echo 0 ;;
  UnitFileState) if [ -f $R/enabled ]; then echo UnitFileState=enabled; else echo UnitFileState=disabled; fi
    echo "ExecStart={ path=x ; argv[]=$(sed -n 's/^ExecStart=//p' $R/units/rodiravo.service) ; ignore_errors=no }" ;;
  esac ;;
start) echo active > $R/active ;;
stop) echo inactive > $R/active ;;
enable) touch $R/enabled ;;
disable) rm -f $R/enabled ;;
esac)");
    script("groupadd", R"(echo "groupadd $*" >> $R/calls)");
    script("journalctl", R"(echo "journalctl $*" >> $R/calls; printf 'first\nlast\n')");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void script(const std::string& name, const std::string& body) {
    ASSERT_FALSE(base::WriteFile(root_ + "/bin/" + name, "#!/bin/sh\nR='" + root_ + "'\n" + body + "\n", 0755));
  }
  LinuxServiceOptions options() {
    LinuxServiceOptions o;
    o.Systemctl = root_ + "/bin/systemctl";
    o.Journalctl = root_ + "/bin/journalctl";
    o.Groupadd = root_ + "/bin/groupadd";
    o.UnitDir = root_ + "/units";
    o.AutostartDir = root_ + "/autostart";
    o.InstallDir = root_ + "/opt/norvale";
    o.DataDir = root_ + "/norvale";
    o.GroupFile = root_ + "/group";
    o.OperatorGroup = "rodiravo";
    o.Executable = [this]() -> base::Result<std::string> { return exe_; };
    o.Stop.Grace = 2s;
    return o;
  }
  int run(const std::vector<std::string>& args, bool uninstall = false, LinuxServiceOptions o = {}) {
    if (o.UnitDir == LinuxServiceOptions{}.UnitDir) o = options();
    ServiceHost h = linuxServiceHost(o);
    StepClock clock;
    h.Clock = &clock;
    h.Out = &out_;
    h.Err = &err_;
    out_.str("");
    err_.str("");
    std::filesystem::remove(root_ + "/calls");
    return uninstall ? runUninstall(args, h) : runServiceCommand(args, h);
  }
  std::vector<std::string> calls() {
    auto t = base::ReadFile(root_ + "/calls");
    if (!t) return {};
    auto v = base::Split(base::TrimSpace(*t), "\n");
    return v;
  }

  std::string root_, exe_;
  std::ostringstream out_, err_;
};

TEST_F(LinuxServiceFixture, InstallStatusAndUninstall) {
  ASSERT_EQ(run({"install", "--config", root_ + "/norvale/../norvale/config.conf"}), 0) << err_.str();
  EXPECT_EQ(out_.str(),
            "Service created.\nTray app on; it also starts at every logon.\nCreated the group rodiravo.\n"
            "Members of the group rodiravo may steer the daemon from their tray: sudo usermod -aG rodiravo USER (then "
            "sign in again).\nService running.\n");
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(calls(), (std::vector<std::string>{"show -p LoadState --value rodiravo", "daemon-reload", "enable rodiravo",
                                               "groupadd --system rodiravo", "show -p ActiveState --value rodiravo",
                                               "show -p ActiveState --value rodiravo", "start rodiravo",
                                               "show -p ActiveState --value rodiravo"}));
  const std::string unit = *base::ReadFile(root_ + "/units/rodiravo.service");
  EXPECT_NE(unit.find("\nEnvironment=\"NORVALE_STATE_DIR=" + root_ + "/norvale\"\nExecStart=" + exe_ + " connect --config " + root_ + "/norvale/config.conf --tray=false\n"),
            std::string::npos)
      << unit;
  EXPECT_EQ(*base::ReadFile(root_ + "/autostart/rodiravo-tray.desktop"), svc::DesktopEntry(exe_));

  ASSERT_EQ(run({"status"}), 0) << err_.str();
  EXPECT_EQ(out_.str(), "State:   running\nStartup: automatic\nCommand: " + exe_ + " connect --config " + root_ +
                            "/norvale/config.conf --tray=false\n");
  ASSERT_EQ(run({"restart"}), 0) << err_.str();
  EXPECT_EQ(calls(), (std::vector<std::string>{"show -p LoadState --value rodiravo", "show -p ActiveState --value rodiravo",
                                               "stop --no-block rodiravo", "show -p ActiveState --value rodiravo",
                                               "show -p ActiveState --value rodiravo", "start rodiravo",
                                               "show -p ActiveState --value rodiravo"}));

  // Uninstall: a copy from the fixture executable is ended, one started
  // from another path keeps running, the folders go.
  const std::string other = root_ + "/elsewhere/rodiravo";
  std::filesystem::copy_file("/bin/sleep", other);
  Children kids;
  pid_t copy = kids.Spawn(exe_, {"600"});
  pid_t keep = kids.Spawn(other, {"600"});
  ASSERT_EQ(Children::ExeOf(copy), exe_);
  LinuxServiceOptions o = options();
  o.Stop.Only = {copy, keep};
  ASSERT_EQ(run({"--purge"}, true, o), 0) << err_.str();
  EXPECT_EQ(out_.str(), "Uninstalling rodiravo...\nService removed.\nRemoved " + root_ +
                            "/opt/norvale.\nRemoved the login, claim key and settings.\nrodiravo is uninstalled.\n");
  EXPECT_EQ(calls(), (std::vector<std::string>{"show -p LoadState --value rodiravo", "show -p ActiveState --value rodiravo",
                                               "stop --no-block rodiravo", "show -p ActiveState --value rodiravo",
                                               "disable rodiravo", "daemon-reload"}));
  EXPECT_EQ(Children::EndedBy(copy), SIGTERM);
  EXPECT_EQ(Children::EndedBy(keep, false), 0);
  for (const char* gone : {"/units/rodiravo.service", "/autostart/rodiravo-tray.desktop", "/opt/norvale", "/norvale"}) {
    EXPECT_FALSE(std::filesystem::exists(root_ + gone)) << gone;
  }
  EXPECT_TRUE(std::filesystem::exists(other));
}

TEST_F(LinuxServiceFixture, RefusesAnExecutableOthersCanReplace) {
  ::chmod((root_ + "/opt").c_str(), 0777);
  EXPECT_EQ(run({"install"}), 1);
  EXPECT_EQ(err_.str(), "rodiravo service install: " + root_ +
                            "/opt can be changed by users other than root, and the service would run what they put "
                            "there; install the executable in a folder only root can write (such as /opt/norvale)\n");
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(std::filesystem::exists(root_ + "/units/rodiravo.service"));
}

TEST_F(LinuxServiceFixture, UninstallFromElsewhereKeepsTheFolders) {
  exe_ = root_ + "/elsewhere/rodiravo";
  std::filesystem::copy_file("/bin/sleep", exe_);
  ASSERT_EQ(run({}, true), 0) << err_.str();
  EXPECT_EQ(out_.str(), "Uninstalling rodiravo...\nService not installed.\nKept the login in " + root_ +
                            "/norvale (add --purge to remove it).\nrodiravo is uninstalled.\n");
  EXPECT_FALSE(std::filesystem::exists(exe_));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/opt/norvale/rodiravo"));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/norvale/config.conf"));
}


// The process environment for one test; every name given is put back.
struct PurgeEnvGuard {
  explicit PurgeEnvGuard(std::vector<std::string> names) {
    for (const std::string& n : names) saved.emplace_back(n, base::LookupEnv(n));
  }
  ~PurgeEnvGuard() {
    for (const auto& [n, v] : saved) {
      if (v) base::Setenv(n, *v);
      else base::Unsetenv(n);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

const std::vector<std::string> kPurgeEnv = {"HOME", "XDG_CONFIG_HOME", "NORVALE_STATE_DIR", "ProgramData"};

// Files of the agent's names and of others', to show what purge touched.
std::vector<std::string> purgeFixture(const std::string& dir) {
  std::vector<std::string> files = {"/config.conf", "/agent-key", "/accounts/index.json", "/notes.txt",
                                    "/photos/a.jpg", "/.bashrc"};
  for (const std::string& f : files) {
    std::filesystem::create_directories(std::filesystem::path(dir + f).parent_path());
    EXPECT_FALSE(base::WriteFile(dir + f, "x", 0600));
  }
  return files;
}

TEST_F(LinuxServiceFixture, PurgeWithoutAStateFolderRemovesNothing) {
  PurgeEnvGuard env(kPurgeEnv);
  for (const std::string& n : kPurgeEnv) base::Unsetenv(n);
  // As under env -i or a service: the state folder resolves to ".", and
  // "." is where the command happens to run.
  const std::string work = root_ + "/work";
  const std::vector<std::string> files = purgeFixture(work);
  const auto oldCwd = std::filesystem::current_path();
  std::filesystem::current_path(work);
  LinuxServiceOptions o = options();
  o.DataDir = "";
  const int code = run({"--purge"}, true, o);
  std::filesystem::current_path(oldCwd);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err_.str(),
            "rodiravo uninstall: cannot tell where the state folder is (it resolves to \".\", not an absolute folder: "
            "NORVALE_STATE_DIR, XDG_CONFIG_HOME and HOME give none); set NORVALE_STATE_DIR to the agent's own "
            "folder; nothing was removed\n");
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(calls().empty()) << "the service is left as it was";
  for (const std::string& f : files) EXPECT_TRUE(std::filesystem::exists(work + f)) << f;
  EXPECT_TRUE(std::filesystem::exists(exe_));
}

TEST_F(LinuxServiceFixture, PurgeRefusesFoldersThatAreNotTheAgentsOwn) {
  PurgeEnvGuard env(kPurgeEnv);
  for (const std::string& n : kPurgeEnv) base::Unsetenv(n);
  std::filesystem::create_directories(root_ + "/home/ann");
  std::filesystem::create_directories(root_ + "/homes/norvale");
  ASSERT_FALSE(base::WriteFile(root_ + "/passwd", "ann:x:1000:1000::" + root_ + "/home/ann:/bin/sh\n", 0644));
  std::filesystem::create_directory_symlink("/", root_ + "/norvale-link");
  std::filesystem::create_directories(root_ + "/to-root");
  std::filesystem::create_directory_symlink("/", root_ + "/to-root/norvale");
  struct Case {
    std::string stateDir, home, want;
  };
  const Case cases[] = {
      // As NORVALE_STATE_DIR=/var/lib: a folder of others' files.
      {root_ + "/lib", "", "refusing to purge " + root_ +
                               "/lib: the agent's own state folder is named norvale, and this one may hold other "
                               "programs' files"},
      {"/", "", "refusing to purge /: it is the root folder"},
      {root_ + "/to-root/norvale", "", "refusing to purge /: it is the root folder"},
      {root_ + "/homes/norvale", root_ + "/homes/norvale",
       "refusing to purge " + root_ + "/homes/norvale: it is or holds the home folder " + root_ + "/homes/norvale"},
      {root_ + "/home", "", "refusing to purge " + root_ + "/home: it is or holds the home folder " + root_ + "/home/ann"},
      {"relative/norvale", "", "cannot tell where the state folder is (it resolves to \"relative/norvale\", not an "
                               "absolute folder: NORVALE_STATE_DIR, XDG_CONFIG_HOME and HOME give none); set "
                               "NORVALE_STATE_DIR to the agent's own folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stateDir);
    std::vector<std::string> files;
    if (c.stateDir != "/" && c.stateDir[0] == '/' && c.stateDir.find("to-root") == std::string::npos) {
      files = purgeFixture(c.stateDir);
    }
    base::Setenv("NORVALE_STATE_DIR", c.stateDir);
    if (c.home.empty()) base::Unsetenv("HOME");
    else base::Setenv("HOME", c.home);
    LinuxServiceOptions o = options();
    o.DataDir = "";
    o.PasswdFile = root_ + "/passwd";
    EXPECT_EQ(run({"--purge"}, true, o), 1);
    EXPECT_EQ(err_.str(), "rodiravo uninstall: " + c.want + "; nothing was removed\n");
    EXPECT_TRUE(calls().empty());
    for (const std::string& f : files) EXPECT_TRUE(std::filesystem::exists(c.stateDir + f)) << f;
  }
  EXPECT_TRUE(std::filesystem::exists(exe_));
}

TEST_F(LinuxServiceFixture, PurgeTakesOnlyTheAgentsFiles) {
  PurgeEnvGuard env(kPurgeEnv);
  for (const std::string& n : kPurgeEnv) base::Unsetenv(n);
  const std::string dir = root_ + "/mixed/norvale";
  purgeFixture(dir);
  base::Setenv("NORVALE_STATE_DIR", dir);
  LinuxServiceOptions o = options();
  o.DataDir = "";
  ASSERT_EQ(run({"--purge"}, true, o), 0) << err_.str();
  EXPECT_NE(out_.str().find("Removed the login, claim key and settings.\nKept " + dir +
                            ": it holds files that are not the agent's.\nrodiravo is uninstalled.\n"),
            std::string::npos)
      << out_.str();
  for (const char* gone : {"/config.conf", "/agent-key", "/accounts"}) {
    EXPECT_FALSE(std::filesystem::exists(dir + gone)) << gone;
  }
  for (const char* kept : {"/notes.txt", "/photos/a.jpg", "/.bashrc"}) {
    EXPECT_TRUE(std::filesystem::exists(dir + kept)) << kept;
  }
}

}  // namespace

}  // namespace rodiravo::cli
