// The service commands on Linux, inside a fixture root: systemctl,
// journalctl and groupadd stand-ins that are shell scripts, folder modes,
// and the stop of other copies by their executable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "cmd/rodiravo/service_cmd.hpp"
#include "cmd/rodiravo/step_clock_test.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/strings.hpp"
#include "internal/platform/service/process_testing.hpp"

namespace rodiravo::cli {
namespace {

using namespace std::chrono_literals;
namespace svc = platform::service;
using svc::fakes::Children;

// Each test works in its own folder tree, and linuxServiceHost is pointed at it through options().
// The executable in it is a copy of /bin/sleep, so a test can start it as a real process that
// stays alive until the uninstall ends it by its path.
class LinuxServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart. Clearing the folder first
    // matters because a killed run skips TearDown and its id can come round again.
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

  // Every body can use $R for the fixture root, which the shell expands when the script runs. Mode
  // 0755 is needed because the host starts these files as programs. A failed ASSERT here returns
  // from script() only, so SetUp would go on to its next step.
  void script(const std::string& name, const std::string& body) {
    ASSERT_FALSE(base::WriteFile(root_ + "/bin/" + name, "#!/bin/sh\nR='" + root_ + "'\n" + body + "\n", 0755));
  }
  // PasswdFile is not set here, so it keeps its default of /etc/passwd unless a test replaces it.
  // A DataDir given here wins over the environment; tests of the state folder lookup set it back
  // to empty.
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
    // The lambda reads exe_ when it is called, so a test may point exe_ at another file before
    // run() and the host follows.
    o.Executable = [this]() -> base::Result<std::string> { return exe_; };
    o.Stop.Grace = 2s;
    return o;
  }
  // Options whose UnitDir still has its default are taken as "none given" and replaced as a whole
  // by options(). A test that changes one setting must therefore start from options(), or its
  // change is lost along with the rest. Both output streams and the call log are emptied first, so
  // expectations cover the latest run only; the files and the unit's state carry over from run to
  // run.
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
  // The needless "/norvale/.." in the path shows that install cleans the configuration path: the
  // unit below holds it without the detour.
  ASSERT_EQ(run({"install", "--config", root_ + "/norvale/../norvale/config.conf"}), 0) << err_.str();
  EXPECT_EQ(out_.str(),
            "Service created.\nTray app on; it also starts at every logon.\nCreated the group rodiravo.\n"
            "Members of the group rodiravo may steer the daemon from their tray: sudo usermod -aG rodiravo USER (then "
            "sign in again).\nService running.\n");
  EXPECT_EQ(err_.str(), "");
  // LoadState answers not-found while there is no unit file, so install creates one. ActiveState
  // then answers inactive twice, as $R/active does not exist: once for the check whether an old
  // instance must stop, once before the start. The start writes "active" to that file, and the
  // last query ends the wait.
  EXPECT_EQ(calls(), (std::vector<std::string>{"show -p LoadState --value rodiravo", "daemon-reload", "enable rodiravo",
                                               "groupadd --system rodiravo", "show -p ActiveState --value rodiravo",
                                               "show -p ActiveState --value rodiravo", "start rodiravo",
                                               "show -p ActiveState --value rodiravo"}));
  const std::string unit = *base::ReadFile(root_ + "/units/rodiravo.service");
  // The state folder has to be in the unit itself, or the service would look for its files
  // somewhere other than install did. The match spans several lines, so it also fixes their order.
  EXPECT_NE(unit.find("\nEnvironment=\"NORVALE_STATE_DIR=" + root_ + "/norvale\"\nExecStart=" + exe_ + " connect --config " + root_ + "/norvale/config.conf --tray=false\n"),
            std::string::npos)
      << unit;
  EXPECT_EQ(*base::ReadFile(root_ + "/autostart/rodiravo-tray.desktop"), svc::DesktopEntry(exe_));

  ASSERT_EQ(run({"status"}), 0) << err_.str();
  EXPECT_EQ(out_.str(), "State:   running\nStartup: automatic\nCommand: " + exe_ + " connect --config " + root_ +
                            "/norvale/config.conf --tray=false\n");
  ASSERT_EQ(run({"restart"}), 0) << err_.str();
  // With --no-block systemctl returns before the unit has stopped, so the state is asked for again
  // until it is inactive. Only then does the start half begin, with its own query before and after
  // the start.
  EXPECT_EQ(calls(), (std::vector<std::string>{"show -p LoadState --value rodiravo", "show -p ActiveState --value rodiravo",
                                               "stop --no-block rodiravo", "show -p ActiveState --value rodiravo",
                                               "show -p ActiveState --value rodiravo", "start rodiravo",
                                               "show -p ActiveState --value rodiravo"}));

  // Uninstall: a copy from the fixture executable is ended, one started
  // from another path keeps running, the folders go.
  const std::string other = root_ + "/elsewhere/rodiravo";
  // The same file name in another folder: a stop that matched by name alone would end this process
  // too.
  std::filesystem::copy_file("/bin/sleep", other);
  Children kids;
  pid_t copy = kids.Spawn(exe_, {"600"});
  pid_t keep = kids.Spawn(other, {"600"});
  ASSERT_EQ(Children::ExeOf(copy), exe_);
  LinuxServiceOptions o = options();
  // Both children are listed, so their different fates below come from the path of their
  // executable and not from this list.
  o.Stop.Only = {copy, keep};
  ASSERT_EQ(run({"--purge"}, true, o), 0) << err_.str();
  EXPECT_EQ(out_.str(), "Uninstalling rodiravo...\nService removed.\nRemoved " + root_ +
                            "/opt/norvale.\nRemoved the login, claim key and settings.\nrodiravo is uninstalled.\n");
  // The restart left the unit active, so uninstall stops it and sees it inactive before it
  // disables the unit and has systemd read its units again.
  EXPECT_EQ(calls(), (std::vector<std::string>{"show -p LoadState --value rodiravo", "show -p ActiveState --value rodiravo",
                                               "stop --no-block rodiravo", "show -p ActiveState --value rodiravo",
                                               "disable rodiravo", "daemon-reload"}));
  EXPECT_EQ(Children::EndedBy(copy), SIGTERM);
  EXPECT_EQ(Children::EndedBy(keep, false), 0);
  // The data folder held nothing but config.conf, one of the agent's own names, so it is empty
  // after the purge and goes as well.
  for (const char* gone : {"/units/rodiravo.service", "/autostart/rodiravo-tray.desktop", "/opt/norvale", "/norvale"}) {
    EXPECT_FALSE(std::filesystem::exists(root_ + gone)) << gone;
  }
  EXPECT_TRUE(std::filesystem::exists(other));
}

// The open folder is the parent of the install folder, not the install folder itself. Whoever can
// write to /opt can move norvale away and put another in its place, so the check has to cover the
// folders above the executable too. It runs before the first systemctl call, which leaves nothing
// to undo.
TEST_F(LinuxServiceFixture, RefusesAnExecutableOthersCanReplace) {
  ::chmod((root_ + "/opt").c_str(), 0777);
  EXPECT_EQ(run({"install"}), 1);
  EXPECT_EQ(err_.str(), "rodiravo service install: " + root_ +
                            "/opt can be changed by users other than root, and the service would run what they put "
                            "there; install the executable in a folder only root can write (such as /opt/norvale)\n");
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(std::filesystem::exists(root_ + "/units/rodiravo.service"));
}

// The executable lies outside InstallDir here, so uninstall deletes that one file and leaves the
// install folder with its own copy. A missing unit is reported but is no failure, and without
// --purge the data folder stays.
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
  // An empty optional records that a name was not set, which is different from being set to an
  // empty string.
  explicit PurgeEnvGuard(std::vector<std::string> names) {
    for (const std::string& n : names) saved.emplace_back(n, base::LookupEnv(n));
  }
  // As a destructor this also runs when an ASSERT leaves the test early, so later tests in the
  // same process see the old environment. Names that were not set before are unset again.
  ~PurgeEnvGuard() {
    for (const auto& [n, v] : saved) {
      if (v) base::Setenv(n, *v);
      else base::Unsetenv(n);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

// The tests clear all of these before setting their own, so the state folder they get does not
// depend on the account that runs them.
const std::vector<std::string> kPurgeEnv = {"HOME", "XDG_CONFIG_HOME", "NORVALE_STATE_DIR", "ProgramData"};

// Files of the agent's names and of others', to show what purge touched.
std::vector<std::string> purgeFixture(const std::string& dir) {
  // The first three belong to the agent and the last three do not. The paths are relative to the
  // folder but start with a slash, so callers can append them straight to its name.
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
  // The working folder belongs to the whole process. No ASSERT stands between this change and the
  // change back, and the exit code is kept and checked afterwards, so a failed check cannot leave
  // later tests in a folder that TearDown deletes.
  std::filesystem::current_path(work);
  LinuxServiceOptions o = options();
  // An empty DataDir makes the host work out the state folder from the environment, which has just
  // been cleared.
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
  // This entry gives ann a home folder without HOME being set. The case of /home depends on it:
  // the folder is refused because it holds /home/ann.
  ASSERT_FALSE(base::WriteFile(root_ + "/passwd", "ann:x:1000:1000::" + root_ + "/home/ann:/bin/sh\n", 0644));
  std::filesystem::create_directory_symlink("/", root_ + "/norvale-link");
  std::filesystem::create_directories(root_ + "/to-root");
  // The link has the expected last name, norvale, but leads to the root folder. The refusal names
  // "/", so the check follows links before it judges the folder.
  std::filesystem::create_directory_symlink("/", root_ + "/to-root/norvale");
  // stateDir goes into NORVALE_STATE_DIR and home into HOME, where an empty home leaves HOME
  // unset. want is the middle of the message, without the command's prefix and the closing
  // "nothing was removed".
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
    // Files are laid out only for folders inside the fixture. For "/" and the to-root link they
    // would land in the machine's real root folder, and for the relative path in the current
    // folder. In those cases files stays empty and the loop at the end has nothing to check.
    if (c.stateDir != "/" && c.stateDir[0] == '/' && c.stateDir.find("to-root") == std::string::npos) {
      files = purgeFixture(c.stateDir);
    }
    base::Setenv("NORVALE_STATE_DIR", c.stateDir);
    if (c.home.empty()) base::Unsetenv("HOME");
    else base::Setenv("HOME", c.home);
    LinuxServiceOptions o = options();
    o.DataDir = "";
    o.PasswdFile = root_ + "/passwd";
    // Two of the cases resolve to the machine's real root folder, so the refusal has to come
    // before any removal step.
    EXPECT_EQ(run({"--purge"}, true, o), 1);
    EXPECT_EQ(err_.str(), "rodiravo uninstall: " + c.want + "; nothing was removed\n");
    EXPECT_TRUE(calls().empty());
    for (const std::string& f : files) EXPECT_TRUE(std::filesystem::exists(c.stateDir + f)) << f;
  }
  EXPECT_TRUE(std::filesystem::exists(exe_));
}

// The folder passes the ownership check because its last part is norvale, and purge then goes by
// the names of the entries in it. accounts goes as a whole with its index.json; notes.txt, photos
// and .bashrc remain, so the folder is not empty and is kept with a message.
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
