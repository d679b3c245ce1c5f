#include "internal/platform/service/desktop.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"

extern char** environ;

namespace rodiravo::platform::service {
namespace {

base::Error winErr(uint32_t code) {
  return base::Error::WithPayload(base::Sprintf("winerror %d", code), Win32Error{code});
}

// A Windows machine in memory: registry keys and values, files, sessions
// and processes; every call is recorded.
struct FakeWindows {
  std::vector<std::string> calls;
  std::vector<std::string> logs;
  std::map<std::string, std::map<std::string, RegValue>> keys;
  std::map<std::string, bool> files;  // path -> exists
  std::map<std::string, base::Error> removeErr, mkdirErr;
  bool service = true;
  std::string exe = "C:\\Program Files\\Norvale\\rodiravo.exe";
  std::map<std::string, std::string> env;
  base::Result<std::vector<WindowsSession>> sessions = std::vector<WindowsSession>{};
  std::map<uint32_t, base::Error> tokenErr;
  std::vector<WindowsProcessStart> started;
  std::vector<WindowsProcessEntry> processes;
  std::map<uint32_t, std::string> images;
  std::vector<uint32_t> terminated;
  int openHandles = 0;

  WindowsHost host() {
    WindowsHost h;
    h.RegOpenKey = [this](const std::string& k, bool write) -> base::Result<Handle> {
      calls.push_back(std::string(write ? "RegOpenKey(set) " : "RegOpenKey(query) ") + k);
      if (!keys.count(k)) return winErr(kErrorFileNotFound);
      return reinterpret_cast<Handle>(&keys[k]);
    };
    h.RegCreateKey = [this](const std::string& k) -> base::Result<Handle> {
      calls.push_back("RegCreateKey " + k);
      return reinterpret_cast<Handle>(&keys[k]);
    };
    auto key = [](Handle h) { return reinterpret_cast<std::map<std::string, RegValue>*>(h); };
    h.RegQueryValue = [key](Handle k, const std::string& n) -> base::Result<RegValue> {
      auto* m = key(k);
      if (!m->count(n)) return winErr(kErrorFileNotFound);
      return (*m)[n];
    };
    h.RegSetValue = [this, key](Handle k, const std::string& n, const RegValue& v) {
      calls.push_back("RegSetValue " + n + "=" + v.Data + " type " + std::to_string(v.Type));
      (*key(k))[n] = v;
      return base::Error{};
    };
    h.RegDeleteValue = [this, key](Handle k, const std::string& n) -> base::Error {
      calls.push_back("RegDeleteValue " + n);
      return key(k)->erase(n) ? base::Error{} : winErr(kErrorFileNotFound);
    };
    h.RegCloseKey = [](Handle) {};
    h.EnumerateSessions = [this] { return sessions; };
    h.QueryUserToken = [this](uint32_t id) -> base::Result<Handle> {
      if (tokenErr.count(id)) return tokenErr[id];
      ++openHandles;
      return Handle{100 + id};
    };
    h.CreateEnvironmentBlock = [this](Handle t) -> base::Result<Handle> {
      ++openHandles;
      return t + 1000;
    };
    h.DestroyEnvironmentBlock = [this](Handle) { --openHandles; };
    h.CreateProcessAsUser = [this](const WindowsProcessStart& s) -> base::Result<std::pair<Handle, Handle>> {
      started.push_back(s);
      openHandles += 2;
      return std::pair<Handle, Handle>{7, 8};
    };
    h.CloseHandle = [this](Handle) { --openHandles; };
    h.ProcessSnapshot = [this]() -> base::Result<std::vector<WindowsProcessEntry>> { return processes; };
    h.CurrentProcessId = [] { return 10u; };
    h.OpenProcess = [this](uint32_t pid) -> base::Result<Handle> {
      ++openHandles;
      return Handle{pid};
    };
    h.ProcessImagePath = [this](Handle p) -> base::Result<std::string> {
      if (!images.count(static_cast<uint32_t>(p))) return winErr(122);  // too long for the buffer
      return images[static_cast<uint32_t>(p)];
    };
    h.TerminateProcess = [this](Handle p, uint32_t code) {
      EXPECT_EQ(code, 0u);
      terminated.push_back(static_cast<uint32_t>(p));
      return base::Error{};
    };
    h.WaitForProcess = [this](Handle p, uint32_t ms) { calls.push_back(base::Sprintf("Wait %d %d", p, ms)); };
    h.IsService = [this]() -> base::Result<bool> { return service; };
    h.Executable = [this]() -> base::Result<std::string> { return exe; };
    h.ResolveLinks = [](const std::string& p) -> base::Result<std::string> { return p; };
    h.Getenv = [this](const std::string& n) { return env.count(n) ? env[n] : std::string(); };
    h.FileExists = [this](const std::string& p) {
      calls.push_back("FileExists " + p);
      return files.count(p) && files[p];
    };
    h.RemoveFile = [this](const std::string& p) -> base::Error {
      calls.push_back("RemoveFile " + p);
      if (removeErr.count(p)) return removeErr[p];
      if (!files.count(p) || !files[p]) return winErr(kErrorFileNotFound);
      files[p] = false;
      return {};
    };
    h.MkdirAll = [this](const std::string& p) -> base::Error {
      calls.push_back("MkdirAll " + p);
      return mkdirErr.count(p) ? mkdirErr[p] : base::Error{};
    };
    h.WriteEmptyFile = [this](const std::string& p) {
      calls.push_back("WriteEmptyFile " + p);
      files[p] = true;
      return base::Error{};
    };
    h.Rename = [this](const std::string& a, const std::string& b) {
      calls.push_back("Rename " + a + " " + b);
      return base::Error{};
    };
    h.DeleteAtReboot = [this](const std::string& p) {
      calls.push_back("DeleteAtReboot " + p);
      return base::Error{};
    };
    h.TempDir = [] { return std::string("C:\\Windows\\Temp\\"); };
    h.Log = [this](const std::string& l) { logs.push_back(l); };
    return h;
  }
};

const std::string kMarker = "C:\\ProgramData\\Norvale\\no-tray";
const std::string kRunData = "\"C:\\Program Files\\Norvale\\rodiravo.exe\" tray";

TEST(WindowsTray, AutostartSwitch) {
  FakeWindows w;
  WindowsHost h = w.host();
  w.files[kMarker] = true;
  ASSERT_FALSE(SetTrayAutostartWindows(h, w.exe, true));
  EXPECT_FALSE(w.files[kMarker]);
  EXPECT_EQ(w.keys[kRunKey][kRunValueName], (RegValue{kRunData, kRegSZ}));

  // Off: marker written, value gone; a missing value or key is no error.
  ASSERT_FALSE(SetTrayAutostartWindows(h, w.exe, false));
  EXPECT_TRUE(w.files[kMarker]);
  EXPECT_FALSE(w.keys[kRunKey].count(kRunValueName));
  EXPECT_FALSE(RemoveTrayAutostartWindows(h));
  w.keys.clear();
  EXPECT_FALSE(RemoveTrayAutostartWindows(h));

  // The marker's folder cannot be made: no marker, the value still goes.
  FakeWindows v;
  v.env["ProgramData"] = "D:\\PD";
  v.keys[kRunKey][kRunValueName] = {kRunData, kRegSZ};
  v.mkdirErr["D:\\PD\\Norvale"] = winErr(5);
  WindowsHost vh = v.host();
  EXPECT_FALSE(SetTrayAutostartWindows(vh, v.exe, false));
  EXPECT_FALSE(v.files.count("D:\\PD\\Norvale\\no-tray"));
  EXPECT_FALSE(v.keys[kRunKey].count(kRunValueName));

  // A marker that cannot be deleted stops the switch on.
  v.removeErr["D:\\PD\\Norvale\\no-tray"] = winErr(5);
  EXPECT_EQ(SetTrayAutostartWindows(vh, v.exe, true).Text(), "winerror 5");
  EXPECT_FALSE(v.keys[kRunKey].count(kRunValueName));
}

TEST(WindowsTray, AgentAtServiceStart) {
  {  // Console use and marker: nothing read, written or started.
    FakeWindows w;
    w.service = false;
    w.sessions = std::vector<WindowsSession>{{1, kWTSActive}};
    TrayAgentWindows(w.host());
    w.service = true;
    w.files[kMarker] = true;
    TrayAgentWindows(w.host());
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
    w.sessions = std::vector<WindowsSession>{{0, kWTSActive}, {1, kWTSActive}, {3, 1}, {4, kWTSActive}, {5, kWTSActive}};
    w.tokenErr[4] = base::Error::New("no token");
    TrayAgentWindows(w.host());
    EXPECT_EQ(w.keys[kRunKey][kRunValueName].Data, kRunData);
    ASSERT_EQ(w.started.size(), 2u);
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
    w.sessions = base::Error::New("rpc down");
    TrayAgentWindows(w.host());
    EXPECT_EQ(w.logs.back(), "tray agent: list sessions: rpc down");
  }
}

TEST(WindowsUninstall, OtherCopiesByFullImagePath) {
  FakeWindows w;
  w.processes = {{10, "rodiravo.exe"}, {20, "RODIRAVO.EXE"}, {30, "rodiravo.exe"}, {40, "other.exe"},
                 {50, "rodiravo.exe"}};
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
      uint32_t type = c.type == kRegExpandSZ ? kRegExpandSZ : kRegSZ;
      EXPECT_EQ(w.keys[kEnvironmentKey]["Path"], (RegValue{c.want, type})) << c.path;
    }
  }
  FakeWindows none;
  std::ostringstream out;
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
  ParkExecutable(w.host(), w.exe, 1700000000123456789);
  EXPECT_EQ(w.calls, (std::vector<std::string>{
                         "Rename " + w.exe + " C:\\Windows\\Temp\\rodiravo-removed-1700000000123456789.exe",
                         "DeleteAtReboot C:\\Windows\\Temp\\rodiravo-removed-1700000000123456789.exe"}));
}

// ---- Linux -------------------------------------------------------------

class LinuxFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("desktop-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ + "/opt/norvale");
    std::filesystem::create_directories(root_ + "/elsewhere");
  }
  void TearDown() override {
    for (pid_t p : children_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    std::filesystem::remove_all(root_);
  }
  // A child of the test running a copy of a program at path.
  pid_t spawn(const std::string& path, std::vector<std::string> args) {
    args.insert(args.begin(), path);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    children_.push_back(pid);
    return pid;
  }
  // The child's exit signal once it ended; 0 while it runs.
  static int endedBy(pid_t pid) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r != pid) return 0;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 256;
  }
  static std::string exeOf(pid_t pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  }
  std::string root_;
  std::vector<pid_t> children_;
};

TEST_F(LinuxFixture, DesktopEntryAndMarker) {
  LinuxTrayOptions o{root_ + "/autostart", root_ + "/data/no-tray", [] { return true; }};
  const std::string exe = root_ + "/opt/norvale/rodiravo";
  ASSERT_FALSE(base::WriteFile(exe, "x", 0755));
  ASSERT_FALSE(SetTrayAutostartLinux(o, exe, true));
  const std::string entry = o.AutostartDir + "/rodiravo-tray.desktop";
  EXPECT_EQ(*base::ReadFile(entry), "[Desktop Entry]\nType=Application\nName=Norvale\nComment=Norvale tray app\nExec=" +
                                        exe + " tray\nTerminal=false\nNoDisplay=true\n");
  EXPECT_EQ(DesktopEntry("/opt/my apps/a\"b$c\\d%e"),
            DesktopEntry("x").replace(DesktopEntry("x").find("Exec=x"), 6,
                                      "Exec=\"/opt/my apps/a\\\\\"b\\\\$c\\\\\\\\d%%e\""));

  // Off: marker, no entry; the agent then leaves everything alone.
  ASSERT_FALSE(SetTrayAutostartLinux(o, exe, false));
  EXPECT_TRUE(base::FileExists(o.NoTrayMarker));
  EXPECT_FALSE(base::FileExists(entry));
  TrayAgentLinux(o, exe);
  EXPECT_FALSE(base::FileExists(entry));
  ASSERT_FALSE(SetTrayAutostartLinux(o, exe, true));
  EXPECT_FALSE(base::FileExists(o.NoTrayMarker));

  // A stale entry is rewritten at service start, but not outside a service.
  ASSERT_FALSE(base::WriteFile(entry, "[Desktop Entry]\nExec=/old/rodiravo tray\n", 0644));
  o.IsService = [] { return false; };
  TrayAgentLinux(o, exe);
  EXPECT_EQ(*base::ReadFile(entry), "[Desktop Entry]\nExec=/old/rodiravo tray\n");
  o.IsService = [] { return true; };
  TrayAgentLinux(o, exe);
  EXPECT_EQ(*base::ReadFile(entry), DesktopEntry(exe));
  ASSERT_FALSE(RemoveTrayAutostartLinux(o));
  EXPECT_FALSE(RemoveTrayAutostartLinux(o));
}

TEST_F(LinuxFixture, StopOtherCopiesByTheirExecutable) {
  const std::string exe = root_ + "/opt/norvale/rodiravo";
  const std::string other = root_ + "/elsewhere/rodiravo";
  std::filesystem::copy_file("/bin/sleep", exe);
  std::filesystem::copy_file("/bin/sleep", other);
  // A copy that ignores SIGTERM (the ignored signal survives the exec).
  const std::string stubborn = root_ + "/opt/norvale/deaf";
  std::filesystem::copy_file("/bin/sleep", stubborn);
  pid_t copy = spawn(exe, {"600"});
  pid_t keep = spawn(other, {"600"});
  pid_t deaf = spawn("/bin/sh", {"-c", "trap '' TERM; exec '" + stubborn + "' 600"});
  for (int i = 0; i < 3000 && exeOf(copy) != exe; ++i) usleep(10000);
  for (int i = 0; i < 3000 && exeOf(keep) != other; ++i) usleep(10000);
  for (int i = 0; i < 3000 && exeOf(deaf) != stubborn; ++i) usleep(10000);
  ASSERT_EQ(exeOf(copy), exe);

  StopOptions o;
  o.Only = {copy, keep, deaf, static_cast<int>(::getpid())};
  o.Grace = std::chrono::milliseconds(300);
  EXPECT_EQ(StopOtherInstancesLinux(exe, o), (std::vector<int>{copy}));
  int sig = 0;
  for (int i = 0; i < 3000 && !(sig = endedBy(copy)); ++i) usleep(10000);
  EXPECT_EQ(sig, SIGTERM);
  EXPECT_EQ(endedBy(keep), 0);
  EXPECT_EQ(exeOf(keep), other);

  EXPECT_EQ(StopOtherInstancesLinux(stubborn, o), (std::vector<int>{deaf}));
  for (int i = 0; i < 3000 && !(sig = endedBy(deaf)); ++i) usleep(10000);
  EXPECT_EQ(sig, SIGKILL);
  EXPECT_EQ(endedBy(keep), 0);
}

}  // namespace
}  // namespace rodiravo::platform::service
