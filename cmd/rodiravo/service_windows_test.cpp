// The service host, the installer's calls, the service commands, the
// registry and the tray's mutex against the system's own service manager
// (wine's in CI). The
// program is its own service binary: the manager starts it again with a
// filter that runs only ServiceChild.DISABLED_Body, the service body of the
// daemon commands over a stand-in daemon.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/rodiravo/launcher.hpp"
#include "cmd/rodiravo/service_cmd.hpp"
#include "internal/auth/identity.hpp"
#include "internal/auth/state_dir.hpp"
#include "internal/base/env.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/base/fds.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/wide_windows.hpp"
#include "internal/platform/service/desktop.hpp"
#include "internal/platform/service/service.hpp"
#include "pkg/runner/runner.hpp"
#include "pkg/runner/tray.hpp"

namespace rodiravo::pkg::runner {
namespace {

namespace svc = platform::service;
using base::testing::Eventually;

constexpr const char* kName = "rodiravo";

#define ASSERT_OK(call)                  \
  do {                                   \
    base::Error err_ = (call);           \
    ASSERT_FALSE(err_) << err_.Text();   \
  } while (0)
constexpr const char* kChildArg = "--service-child=";
constexpr const char* kLogArg = "--service-log-note=";

// The value of a flag the parent gave the child, empty in the parent.
std::string childFlag(const std::string& flag) {
  for (const std::string& a : ::testing::internal::GetArgvs()) {
    if (base::HasPrefix(a, flag)) return a.substr(flag.size());
  }
  return "";
}

// The stand-in daemon: "end" returns at once; "gate:<event>" reports ready
// once the parent sets the event, then runs until its context ends. The
// service's environment is not the parent's (wine gives services another
// ProgramData), so the child notes where its log goes.
TEST(ServiceChild, DISABLED_Body) {
  const std::string mode = childFlag(kChildArg), note = childFlag(kLogArg);
  ASSERT_FALSE(mode.empty());
  ASSERT_FALSE(note.empty());
  ASSERT_FALSE(base::WriteFileAtomic(note, ServiceLogPath(), 0644));
  RunServiceHook([&](const base::Context& ctx) {
    if (mode == "end") {
      base::LogLine("daemon: ended by itself");
      return;
    }
    HANDLE gate = ::OpenEventW(SYNCHRONIZE, FALSE, base::Utf16(mode.substr(5)).c_str());
    if (gate == nullptr) {
      base::Logf("daemon: no gate: %s", base::WindowsErrorText(::GetLastError()));
      return;
    }
    base::LogLine("daemon: waiting for the gate");
    while (!ctx.Err()) {
      if (::WaitForSingleObject(gate, 20) == WAIT_OBJECT_0) {
        base::LogLine("daemon: ready");
        MarkServiceReady();
        break;
      }
    }
    ::CloseHandle(gate);
    (void)base::SystemClock().SleepFor(ctx, std::chrono::hours(1));
    base::LogLine("daemon: stop seen");
  });
}

// The raw service, for what the call table does not read back.
struct rawService {
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE s = scm ? ::OpenServiceW(scm, L"rodiravo", SERVICE_ALL_ACCESS) : nullptr;
  ~rawService() {
    if (s) ::CloseServiceHandle(s);
    if (scm) ::CloseServiceHandle(scm);
  }
  std::vector<BYTE> config2(DWORD level) {
    std::vector<BYTE> buf(4096);
    DWORD need = 0;
    EXPECT_TRUE(::QueryServiceConfig2W(s, level, buf.data(), static_cast<DWORD>(buf.size()), &need))
        << base::WindowsErrorText(::GetLastError());
    return buf;
  }
  SERVICE_STATUS_PROCESS status() {
    SERVICE_STATUS_PROCESS st{};
    DWORD need = 0;
    EXPECT_TRUE(::QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &need));
    return st;
  }
};

class WindowsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = svc::Connect();
    ASSERT_TRUE(m) << m.error().Text();
    manager_ = std::move(*m);
    removeService();
    auto dir = base::MakeTempDir("rodiravo-service-test");
    ASSERT_TRUE(dir) << dir.error().Text();
    dir_ = *dir;
    note_ = dir_ + "\\log-path";
    auto exe = base::ExecutablePath();
    ASSERT_TRUE(exe);
    exe_ = *exe;
    gateName_ = base::Sprintf("Global\\rodiravo-test-gate-%d", ::GetCurrentProcessId());
    gate_ = ::CreateEventW(nullptr, TRUE, FALSE, base::Utf16(gateName_).c_str());
    ASSERT_NE(gate_, nullptr);
  }
  void TearDown() override {
    service_.reset();
    removeService();
    if (gate_) ::CloseHandle(gate_);
    if (!logPath_.empty()) (void)base::RemoveFile(logPath_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(base::FsPath(dir_), ec);
  }
  void removeService() {
    auto old = manager_->Open(kName);
    if (!old) return;
    (void)(*old)->Stop();
    EXPECT_TRUE(Eventually([&] {
      auto st = (*old)->Query();
      return st && *st == svc::State::Stopped;
    }));
    base::Error err = (*old)->Delete();
    EXPECT_TRUE(!err || base::Is(err, svc::ErrMarkedForDelete)) << err.Text();
    old->reset();
    // Gone once the last handle is closed and its process has ended.
    EXPECT_TRUE(Eventually([&] {
      auto again = manager_->Open(kName);
      return !again && base::Is(again.error(), svc::ErrNoService);
    }));
  }
  svc::InstallDefinition definition(const std::string& mode) {
    return {exe_,
            {"--gtest_filter=ServiceChild.DISABLED_Body", "--gtest_also_run_disabled_tests", kChildArg + mode, kLogArg + note_},
            "Norvale Overlay Networking",
            "Norvale secure overlay networking agent.",
            {}};
  }
  void install(const std::string& mode) {
    auto s = manager_->Create(kName, definition(mode));
    ASSERT_TRUE(s) << s.error().Text();
    service_ = std::move(*s);
  }
  svc::State state() {
    auto st = service_->Query();
    EXPECT_TRUE(st) << st.error().Text();
    return st ? *st : svc::State{};
  }
  bool reaches(svc::State want) {
    return Eventually([&] { return state() == want; }, std::chrono::seconds(60));
  }
  // The child's service log, once it has said where it is.
  std::string logText() {
    if (logPath_.empty()) {
      auto p = base::ReadFile(note_);
      if (!p || p->empty()) return "";
      logPath_ = *p;
    }
    auto t = base::ReadFile(logPath_);
    return t ? *t : std::string();
  }
  bool logged(const std::string& line) {
    return Eventually([&] { return logText().find(line) != std::string::npos; }, std::chrono::seconds(60));
  }

  std::unique_ptr<svc::Manager> manager_;
  std::unique_ptr<svc::Service> service_;
  std::string exe_, gateName_, dir_, note_, logPath_;
  HANDLE gate_ = nullptr;
};

TEST_F(WindowsServiceTest, InstallWritesTheSettingsAndUpdateRewritesThem) {
  install("end");
  const svc::WindowsAPI api = svc::HostWindowsAPI();
  {
    rawService raw;
    ASSERT_NE(raw.s, nullptr);
    const auto h = reinterpret_cast<svc::Handle>(raw.s);
    auto c = api.QueryServiceConfig(h);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->ServiceType, 0x10u);
    EXPECT_EQ(c->StartType, svc::kStartAutomatic);
    EXPECT_EQ(c->ErrorControl, 1u);
    std::vector<std::string> pieces{exe_};
    for (const std::string& a : definition("end").Args) pieces.push_back(a);
    EXPECT_EQ(c->BinaryPathName, svc::WindowsCommandLine(pieces));
    EXPECT_EQ(c->DisplayName, "Norvale Overlay Networking");
    EXPECT_EQ(c->Description, "Norvale secure overlay networking agent.");
    EXPECT_TRUE(base::EqualFold(c->ServiceStartName, "LocalSystem")) << c->ServiceStartName;
    EXPECT_FALSE(c->DelayedAutoStart);
    EXPECT_TRUE(c->Dependencies.empty());

    // What was read writes back as it is; an update rewrites what it names
    // and keeps the rest.
    ASSERT_OK(api.ChangeServiceConfig(h, *c));
    svc::InstallDefinition changed = definition("end");
    changed.Args.push_back("--extra word");
    changed.DisplayName = "Norvale (changed)";
    changed.Description = "changed";
    ASSERT_OK(service_->Update(changed));
    auto read = service_->Read();
    ASSERT_TRUE(read) << read.error().Text();
    pieces.push_back("--extra word");
    EXPECT_EQ(read->CommandLine, svc::WindowsCommandLine(pieces));
    EXPECT_EQ(read->StartType, svc::kStartAutomatic);
    auto after = api.QueryServiceConfig(h);
    ASSERT_TRUE(after) << after.error().Text();
    EXPECT_EQ(after->DisplayName, "Norvale (changed)");
    EXPECT_EQ(after->Description, "changed");
    EXPECT_EQ(after->ServiceStartName, c->ServiceStartName);
  }

  // A second service of the same name is refused; the deleted one is gone.
  EXPECT_FALSE(manager_->Create(kName, definition("end")));
  ASSERT_OK(service_->Delete());
  service_.reset();
  auto gone = manager_->Open(kName);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), svc::ErrNoService)) << gone.error().Text();
}

// Restart after 5 s, 10 s, 30 s; the count reset after a day; also after an
// exit with an error code. wine 8's manager keeps no recovery actions.
TEST_F(WindowsServiceTest, RecoveryActionsReadBack) {
  install("end");
  base::Error recovery = service_->SetRecovery();
  if (const auto* w = base::As<svc::Win32Error>(recovery); w && w->Code == ERROR_INVALID_LEVEL) {
    GTEST_SKIP() << "this service manager keeps no recovery actions: " << recovery.Text();
  }
  ASSERT_OK(recovery);
  rawService raw;
  std::vector<BYTE> fa = raw.config2(SERVICE_CONFIG_FAILURE_ACTIONS);
  const auto* actions = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(fa.data());
  EXPECT_EQ(actions->dwResetPeriod, 86400u);
  ASSERT_EQ(actions->cActions, 3u);
  const DWORD delays[] = {5000, 10000, 30000};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(actions->lpsaActions[i].Type, SC_ACTION_RESTART) << i;
    EXPECT_EQ(actions->lpsaActions[i].Delay, delays[i]) << i;
  }
  std::vector<BYTE> flag = raw.config2(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG);
  EXPECT_TRUE(reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(flag.data())->fFailureActionsOnNonCrashFailures);
}

TEST_F(WindowsServiceTest, RunningOnlyOnceTheDaemonIsReadyAndStopEndsIt) {
  install("gate:" + gateName_);
  EXPECT_EQ(state(), svc::State::Stopped);
  ASSERT_OK(service_->Start());
  // The body runs, its daemon waits at the gate: the service is still
  // starting.
  ASSERT_TRUE(logged("daemon: waiting for the gate")) << logText();
  EXPECT_NE(logText().find("rodiravo service starting (pid "), std::string::npos) << logText();
  EXPECT_EQ(state(), svc::State::StartPending);
  // A starting service accepts no controls: the manager refuses a stop
  // (wine with ERROR_INVALID_SERVICE_CONTROL, Windows with
  // ERROR_SERVICE_CANNOT_ACCEPT_CTRL) and the start goes on.
  base::Error early = service_->Stop();
  const auto* refused = base::As<svc::Win32Error>(early);
  ASSERT_NE(refused, nullptr) << early.Text();
  EXPECT_TRUE(refused->Code == ERROR_INVALID_SERVICE_CONTROL || refused->Code == ERROR_SERVICE_CANNOT_ACCEPT_CTRL)
      << early.Text();
  EXPECT_EQ(state(), svc::State::StartPending);
  EXPECT_EQ(logText().find("daemon: stop seen"), std::string::npos) << logText();
  ASSERT_TRUE(::SetEvent(gate_));
  ASSERT_TRUE(reaches(svc::State::Running));
  base::Error again = service_->Start();
  EXPECT_TRUE(base::Is(again, svc::ErrAlreadyRunning)) << again.Text();

  // The stop reaches the daemon as the end of its context.
  ASSERT_OK(service_->Stop());
  ASSERT_TRUE(reaches(svc::State::Stopped));
  EXPECT_NE(logText().find("daemon: stop seen"), std::string::npos) << logText();
  auto code = service_->ExitCode();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0u);
  base::Error stopped = service_->Stop();
  EXPECT_TRUE(base::Is(stopped, svc::ErrNotActive)) << stopped.Text();
}

// A daemon that ends unasked is a failure of the service, so the recovery
// actions restart it: service-specific exit code 1.
TEST_F(WindowsServiceTest, DaemonEndingByItselfStopsWithServiceSpecificCode) {
  install("end");
  ASSERT_OK(service_->Start());
  ASSERT_TRUE(reaches(svc::State::Stopped));
  EXPECT_TRUE(logged("daemon: ended by itself")) << logText();
  auto code = service_->ExitCode();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, static_cast<uint32_t>(ERROR_SERVICE_SPECIFIC_ERROR));
  rawService raw;
  EXPECT_EQ(raw.status().dwServiceSpecificExitCode, kDaemonEndedExitCode);
}

// The commands over the program's own host: start waits for Running, status
// shows what the manager stores, stop waits for Stopped, uninstall removes
// the service with its firewall rules and logon entry.
TEST_F(WindowsServiceTest, ServiceCommandsOverTheHost) {
  install("gate:" + gateName_);
  auto stored = service_->Read();
  ASSERT_TRUE(stored) << stored.error().Text();
  service_.reset();
  ASSERT_TRUE(::SetEvent(gate_));
  cli::ServiceHost h = cli::serviceHost();
  std::ostringstream out, err;
  h.Out = &out;
  h.Err = &err;
  auto run = [&](const std::string& word) {
    out.str("");
    err.str("");
    return cli::runServiceCommand({word}, h);
  };
  EXPECT_EQ(run("start"), 0) << err.str();
  EXPECT_EQ(out.str(), "Service running.\n");
  EXPECT_EQ(run("status"), 0) << err.str();
  EXPECT_EQ(out.str(), "State:   running\nStartup: automatic\nCommand: " + stored->CommandLine + "\n");
  EXPECT_EQ(run("stop"), 0) << err.str();
  EXPECT_EQ(out.str(), "");
  EXPECT_NE(logText().find("daemon: stop seen"), std::string::npos) << logText();
  EXPECT_EQ(run("uninstall"), 0) << err.str();
  EXPECT_EQ(out.str(), "Service removed.\nFirewall rules removed.\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(run("status"), 1);
  EXPECT_EQ(err.str(), "rodiravo service status: the service is not installed (run: rodiravo service install)\n");
}

TEST(WindowsProcessTest, NotAServiceFromAConsole) {
  auto s = svc::IsWindowsService();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(*s);
}

// Tray stand-ins, run by the tests below as processes of their own:
// "hold:<held>:<release>" takes the session's tray mutex, says so and keeps
// it until released (or a minute); "second" finds it taken; "wait" waits
// for the holder's end and then has it.
constexpr const char* kTrayArg = "--tray-child=";

TEST(TrayChild, DISABLED_Body) {
  const std::vector<std::string> mode = base::Split(childFlag(kTrayArg), ":");
  ASSERT_FALSE(mode.empty());
  if (mode[0] == "second") {
    EXPECT_TRUE(TrayAlreadyRunning());
  } else if (mode[0] == "wait") {
    EXPECT_FALSE(TrayAlreadyRunning(true));
  } else {
    ASSERT_EQ(mode.size(), 3u);
    EXPECT_FALSE(TrayAlreadyRunning());
    EXPECT_TRUE(TrayAlreadyRunning());  // the process's own second look
    HANDLE held = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, base::Utf16(mode[1]).c_str());
    HANDLE release = ::OpenEventW(SYNCHRONIZE, FALSE, base::Utf16(mode[2]).c_str());
    ASSERT_TRUE(held && release);
    ::SetEvent(held);
    ::WaitForSingleObject(release, 60000);
  }
}

struct child {
  PROCESS_INFORMATION pi{};
  ~child() {
    if (pi.hProcess) {
      ::TerminateProcess(pi.hProcess, 1);
      ::CloseHandle(pi.hProcess);
    }
    if (pi.hThread) ::CloseHandle(pi.hThread);
  }
  // The exit code once it ended within ms, else -1.
  int wait(DWORD ms) {
    if (::WaitForSingleObject(pi.hProcess, ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    return static_cast<int>(code);
  }
};

// This program again, running one tray stand-in.
std::unique_ptr<child> startTrayChild(const std::string& mode) {
  auto exe = base::ExecutablePath();
  EXPECT_TRUE(exe);
  std::wstring line = base::Utf16(svc::WindowsCommandLine(
      {*exe, "--gtest_filter=TrayChild.DISABLED_Body", "--gtest_also_run_disabled_tests", kTrayArg + mode}));
  auto c = std::make_unique<child>();
  // Its report stays out of ours.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE null = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null;
  si.hStdOutput = null;
  si.hStdError = null;
  EXPECT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &c->pi))
      << base::WindowsErrorText(::GetLastError());
  ::CloseHandle(null);
  return c;
}

struct trayEvents {
  std::string heldName = base::Sprintf("Local\\rodiravo-test-held-%d", ::GetCurrentProcessId());
  std::string releaseName = base::Sprintf("Local\\rodiravo-test-release-%d", ::GetCurrentProcessId());
  HANDLE held = ::CreateEventW(nullptr, TRUE, FALSE, base::Utf16(heldName).c_str());
  HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, base::Utf16(releaseName).c_str());
  ~trayEvents() {
    ::CloseHandle(held);
    ::CloseHandle(release);
  }
  std::string holdMode() const { return "hold:" + heldName + ":" + releaseName; }
};

// One tray per session: a second one finds the first's mutex; a tray
// started by a self-restart waits for the old one's end and then runs.
TEST(WindowsTrayTest, MutexRefusesASecondTrayAndHandsOverAtTheHoldersEnd) {
  trayEvents ev;
  auto holder = startTrayChild(ev.holdMode());
  ASSERT_EQ(::WaitForSingleObject(ev.held, 60000), WAIT_OBJECT_0);
  EXPECT_EQ(startTrayChild("second")->wait(60000), 0);
  auto waiter = startTrayChild("wait");
  EXPECT_EQ(waiter->wait(500), -1);  // still waiting for the holder
  ASSERT_TRUE(::SetEvent(ev.release));
  EXPECT_EQ(holder->wait(60000), 0);
  EXPECT_EQ(waiter->wait(60000), 0);
}

// A detached start runs the program out of our way; the uninstall ends
// other running copies of the executable, not itself.
TEST(WindowsProcessTest, DetachedCopyEndedByStopOtherInstances) {
  trayEvents ev;
  auto exe = base::ExecutablePath();
  ASSERT_TRUE(exe);
  auto pid = svc::StartDetached(
      {*exe, "--gtest_filter=TrayChild.DISABLED_Body", "--gtest_also_run_disabled_tests", kTrayArg + ev.holdMode()});
  ASSERT_TRUE(pid) << pid.error().Text();
  child other;
  other.pi.hProcess = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                                    static_cast<DWORD>(*pid));
  ASSERT_NE(other.pi.hProcess, nullptr) << base::WindowsErrorText(::GetLastError());
  ASSERT_EQ(::WaitForSingleObject(ev.held, 60000), WAIT_OBJECT_0);
  svc::StopOtherInstancesWindows(svc::HostWindowsHost(), *exe);
  EXPECT_EQ(other.wait(30000), 0);  // ended, with exit code 0, before its release
}

// The uninstall's file steps: the running executable is moved aside and
// deleted at the next boot; a folder goes with what is in it.
TEST(WindowsUninstallTest, ParkExecutableAndRemoveFolders) {
  const svc::WindowsHost h = svc::HostWindowsHost();
  auto dir = base::MakeTempDir("rodiravo-uninstall");
  ASSERT_TRUE(dir) << dir.error().Text();
  const std::string exe = *dir + "\\rodiravo.exe";
  ASSERT_OK(h.MkdirAll(*dir + "\\sub\\deeper"));
  ASSERT_OK(h.WriteEmptyFile(*dir + "\\sub\\deeper\\file"));
  ASSERT_FALSE(base::WriteFileAtomic(exe, "MZ", 0644));
  const int64_t stamp = ::GetCurrentProcessId();
  svc::ParkExecutable(h, exe, stamp);
  EXPECT_FALSE(h.FileExists(exe));
  std::string temp = h.TempDir();
  while (!temp.empty() && temp.back() == '\\') temp.pop_back();
  const std::string parked = temp + base::Sprintf("\\rodiravo-removed-%d.exe", stamp);
  auto text = h.ReadFile(parked);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, "MZ");
  // MoveFileExW keeps the deletion in the session manager's list of renames.
  auto key = h.RegOpenKey("SYSTEM\\CurrentControlSet\\Control\\Session Manager", false);
  ASSERT_TRUE(key) << key.error().Text();
  auto pending = h.RegQueryValue(*key, "PendingFileRenameOperations");
  h.RegCloseKey(*key);
  ASSERT_TRUE(pending) << pending.error().Text();
  const std::wstring list(reinterpret_cast<const wchar_t*>(pending->Data.data()), pending->Data.size() / sizeof(wchar_t));
  EXPECT_NE(list.find(base::Utf16(parked)), std::wstring::npos);
  ASSERT_OK(h.RemoveFile(parked));

  ASSERT_OK(h.RemoveAll(*dir));
  EXPECT_FALSE(h.FileExists(*dir));
  ASSERT_OK(h.RemoveAll(*dir));  // gone already: no error
  wchar_t cwd[MAX_PATH];
  const DWORD n = ::GetCurrentDirectoryW(MAX_PATH, cwd);
  std::string here = base::Utf8(std::wstring_view(cwd, n));
  if (here.back() != '\\') here += '\\';
  EXPECT_EQ(h.FullPath("a\\..\\b.txt"), here + "b.txt");
}

TEST(WindowsRegistryTest, TrayAutostartWritesAndRemovesTheRunValue) {
  const svc::WindowsHost h = svc::HostWindowsHost();
  const std::string exe = "C:\\Program Files\\Norvale\\rodiravo.exe";
  auto runValue = [&]() -> base::Result<svc::RegValue> {
    auto key = h.RegOpenKey(svc::kRunKey, false);
    if (!key) return key.error();
    auto v = h.RegQueryValue(*key, svc::kRunValueName);
    h.RegCloseKey(*key);
    return v;
  };
  ASSERT_OK(svc::SetTrayAutostartWindows(h, exe, true));
  auto v = runValue();
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, (svc::RegValue{"\"" + exe + "\" tray", svc::kRegSZ}));
  EXPECT_FALSE(h.FileExists(svc::WindowsNoTrayMarker(h)));

  // Off: the marker written, the value gone; removing it again is no error.
  ASSERT_OK(svc::SetTrayAutostartWindows(h, exe, false));
  EXPECT_TRUE(h.FileExists(svc::WindowsNoTrayMarker(h)));
  auto none = runValue();
  ASSERT_FALSE(none);
  const auto* w = base::As<svc::Win32Error>(none.error());
  ASSERT_NE(w, nullptr) << none.error().Text();
  EXPECT_EQ(w->Code, svc::kErrorFileNotFound);
  ASSERT_OK(svc::RemoveTrayAutostartWindows(h));
  ASSERT_OK(h.RemoveFile(svc::WindowsNoTrayMarker(h)));

  // Text beyond ASCII and a value of another type keep their bytes.
  auto key = h.RegCreateKey("Software\\Norvale\\test");
  ASSERT_TRUE(key) << key.error().Text();
  const svc::RegValue text{"C:\\Users\\Zoë\\日本", svc::kRegExpandSZ}, binary{std::string("\0\1\2", 3), REG_BINARY};
  ASSERT_OK(h.RegSetValue(*key, "text", text));
  ASSERT_OK(h.RegSetValue(*key, "binary", binary));
  auto t = h.RegQueryValue(*key, "text");
  auto b = h.RegQueryValue(*key, "binary");
  h.RegCloseKey(*key);
  ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Norvale\\test");
  ASSERT_TRUE(t && b);
  EXPECT_EQ(*t, text);
  EXPECT_EQ(*b, binary);
}

// The install trusts an executable's folder only when administrators and
// the system alone may change it (the folder's owner may always rewrite
// its ACL); rights a folder only hands down do not count.
TEST(WindowsAclTest, UsersCanWriteReadsOwnerAndAcl) {
  const svc::WindowsHost h = svc::HostWindowsHost();
  auto dir = base::MakeTempDir("rodiravo-acl");
  ASSERT_TRUE(dir) << dir.error().Text();
  struct remover {
    std::string path;
    ~remover() {
      std::error_code ec;
      std::filesystem::remove_all(base::FsPath(path), ec);
    }
  } cleanup{*dir};
  struct {
    const wchar_t* sddl;
    bool open;
  } cases[] = {
      {L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)", false},  // users read and run
      {L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;OICIIO;FA;;;BU)", false},  // handed down only
      {L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x100116;;;BU)", true},   // users add files
      {L"O:BAD:P(A;;FA;;;SY)(A;;0x40000;;;WD)", true},                // everyone may rewrite the ACL
      {L"O:BUD:P(A;;FA;;;SY)(A;;FA;;;BA)", true},                     // owned by users
  };
  for (const auto& c : cases) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &sd, nullptr));
    const std::wstring path = base::Utf16(*dir);
    const BOOL set = ::SetFileSecurityW(path.c_str(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sd);
    // wine answers success and derives the owner and ACL from the file's
    // mode all the same.
    PSID want = nullptr, have = nullptr;
    BOOL defaulted = FALSE;
    ::GetSecurityDescriptorOwner(sd, &want, &defaulted);
    PSECURITY_DESCRIPTOR back = nullptr;
    const bool kept = set &&
                      ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &have, nullptr,
                                              nullptr, nullptr, &back) == ERROR_SUCCESS &&
                      ::EqualSid(want, have);
    ::LocalFree(back);
    ::LocalFree(sd);
    if (!kept) GTEST_SKIP() << "this system does not keep the ACL set on " << *dir;
    auto open = h.UsersCanWrite(*dir);
    ASSERT_TRUE(open) << open.error().Text();
    EXPECT_EQ(*open, c.open) << base::Utf8(c.sddl);
  }
}

// The service's command line reads back as its pieces through the system's
// own parser (the first piece as a program path: no quotes inside).
TEST(WindowsCommandLineTest, CommandLineToArgvWGivesThePiecesBack) {
  const std::vector<std::vector<std::string>> cases = {
      {"C:\\Program Files\\Norvale\\rodiravo.exe", "connect", "--config", "C:\\ProgramData\\x.conf", "--tray=false"},
      {"a", "", "b"},
      {"a", "tab\there", "say \"hi\"", "no\"blank"},
      {"a", "back\\\\\"q", "C:\\dir with blank\\", "C:\\plain\\", "a\\b c", "\\\\\\"},
      {"a", "Zoë 日本"},
  };
  for (const auto& pieces : cases) {
    const std::string line = svc::WindowsCommandLine(pieces);
    int n = 0;
    LPWSTR* argv = ::CommandLineToArgvW(base::Utf16(line).c_str(), &n);
    ASSERT_NE(argv, nullptr) << line;
    std::vector<std::string> back;
    for (int i = 0; i < n; ++i) back.push_back(base::Utf8(argv[i]));
    ::LocalFree(argv);
    EXPECT_EQ(back, pieces) << line;
  }
}

// The executable watch sees a file written after the tray started, not one
// from before, nor a missing one.
TEST(WindowsTrayTest, BinaryWatchSeesALaterModificationTime) {
  auto dir = base::MakeTempDir("rodiravo-watch");
  ASSERT_TRUE(dir) << dir.error().Text();
  const std::string path = *dir + "\\rodiravo.exe";
  ASSERT_FALSE(base::WriteFileAtomic(path, "old", 0644));
  auto setTime = [&](std::chrono::system_clock::time_point t) {
    const int64_t ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100 +
                          116444736000000000LL;
    FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    HANDLE f = ::CreateFileW(base::Utf16(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(::SetFileTime(f, nullptr, nullptr, &ft));
    ::CloseHandle(f);
  };
  const auto before = std::chrono::system_clock::now() - std::chrono::hours(1);
  setTime(before);
  const binaryWatch watch(path);
  EXPECT_FALSE(watch.replaced());
  setTime(std::chrono::system_clock::now() + std::chrono::hours(1));
  EXPECT_TRUE(watch.replaced());
  EXPECT_FALSE(binaryWatch(*dir + "\\missing.exe").replaced());
  std::error_code ec;
  std::filesystem::remove_all(base::FsPath(*dir), ec);
}

// The machine's identity is the registry's MachineGuid; the state folder
// is ProgramData's Norvale unless NORVALE_STATE_DIR moves it, and the
// serial number made there once stays.
TEST(WindowsIdentityTest, MachineGuidAndStateFolder) {
  wchar_t guid[64];
  DWORD size = sizeof guid;
  ASSERT_EQ(::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                           RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, guid, &size),
            ERROR_SUCCESS);
  auto id = auth::ReadMachineID();
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, base::Utf8(guid));
  EXPECT_EQ(id->size(), 36u) << *id;

  const std::string old = base::Getenv("NORVALE_STATE_DIR");
  base::Unsetenv("NORVALE_STATE_DIR");
  EXPECT_EQ(auth::PersistentDir(), base::Getenv("ProgramData") + "\\Norvale");
  auto dir = base::MakeTempDir("rodiravo-state");
  ASSERT_TRUE(dir) << dir.error().Text();
  ASSERT_FALSE(base::WriteFileAtomic(*dir + "\\file", "", 0644));
  // Paths as Windows writes them, whichever slash the setting used; a
  // setting that names a file puts the state beside it.
  const std::pair<std::string, std::string> paths[] = {
      {"C:\\x\\state", "C:\\x\\state\\serial-number"},
      {"C:/x/./state/", "C:\\x\\state\\serial-number"},
      {"C:\\x\\..\\..\\state", "C:\\state\\serial-number"},
      {"\\\\server\\share\\n", "\\\\server\\share\\n\\serial-number"},
      {*dir + "\\file", *dir + "\\file-serial-number"},
  };
  for (const auto& [setting, want] : paths) {
    base::Setenv("NORVALE_STATE_DIR", setting);
    EXPECT_EQ(auth::PersistentPath("serial-number"), want) << setting;
  }
  base::Setenv("NORVALE_STATE_DIR", *dir);
  auto serial = auth::PersistentSerialNumber();
  auto again = auth::PersistentSerialNumber();
  auto file = base::ReadFile(*dir + "\\serial-number");
  if (old.empty()) {
    base::Unsetenv("NORVALE_STATE_DIR");
  } else {
    base::Setenv("NORVALE_STATE_DIR", old);
  }
  std::error_code ec;
  std::filesystem::remove_all(base::FsPath(*dir), ec);
  ASSERT_TRUE(serial && again && file);
  EXPECT_TRUE(base::HasPrefix(*serial, "NORVALE-") && serial->size() == 32) << *serial;
  EXPECT_EQ(*again, *serial);
  EXPECT_EQ(*file, *serial + "\n");
}

// A user's logoff, which only services see, is no stop of the daemon.
TEST(WindowsConsoleTest, LogoffIsNoStopSignal) {
  EXPECT_EQ(cli::consoleEventSignal(CTRL_C_EVENT), SIGINT);
  EXPECT_EQ(cli::consoleEventSignal(CTRL_BREAK_EVENT), SIGTERM);
  EXPECT_EQ(cli::consoleEventSignal(CTRL_CLOSE_EVENT), SIGTERM);
  EXPECT_EQ(cli::consoleEventSignal(CTRL_SHUTDOWN_EVENT), SIGTERM);
  EXPECT_EQ(cli::consoleEventSignal(CTRL_LOGOFF_EVENT), 0);
}

}  // namespace
}  // namespace rodiravo::pkg::runner
