// The Linux service layer: systemd's commands, states and unit files (and
// systemd-analyze's check of one), and the detached start in a session of
// its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/base/command.hpp"
#include "internal/base/files.hpp"
#include "internal/base/strings.hpp"
#include "internal/platform/service/service.hpp"

namespace rodiravo::platform::service {
namespace {

using namespace std::chrono_literals;

// Checks the systemd layer without touching the host's services: a fake runner stands in for
// systemctl, records what it is asked and answers from local variables that the tests change
// between calls. Unit texts are compared whole and, where systemd-analyze is installed, checked by
// it as well. The detached start is tested with a real shell process, which reports its own pid
// and session through a file. Files go into temporary directories named after the test process.
struct Call {
  std::string program;
  std::vector<std::string> args;
  std::chrono::nanoseconds timeout;
};

TEST(Systemd, CommandsAndStateMapping) {
  std::vector<Call> calls;
  std::string active = "active";
  std::string load = "loaded";
  SystemdOptions o;
  // The lambda captures by reference, so a later change to active or load alters the next answer
  // of a manager that already exists.
  o.Run = [&](const base::Context&, const std::string& p, const std::vector<std::string>& a,
              const base::CommandOptions& co) -> base::Result<base::CommandOutput> {
    calls.push_back({p, a, co.timeout});
    base::CommandOutput out;
    // The property name is the third argument, as in {"show", "-p", "LoadState", ...}. The size
    // check covers {"start", name}, which has only two.
    if (a.size() > 2 && a[2] == "LoadState") out.stdout_text = load + "\n";
    if (a.size() > 2 && a[2] == "ActiveState") out.stdout_text = active + "\n";
    return out;
  };
  auto m = NewSystemdManager(o);
  auto svc = m->Open("rodiravo");
  ASSERT_TRUE(svc);
  struct Case {
    const char* text;
    State want;
  };
  for (const Case& c : {Case{"active", State::Running}, {"reloading", State::Running}, {"inactive", State::Stopped},
                        {"failed", State::Stopped}, {"activating", State::StartPending},
                        {"deactivating", State::StopPending}}) {
    active = c.text;
    EXPECT_EQ(*(*svc)->Query(), c.want) << c.text;
  }
  calls.clear();
  EXPECT_FALSE((*svc)->Start());
  EXPECT_FALSE((*svc)->Stop());
  // Exactly two: a start that succeeds does not ask for the state afterwards.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"start", "rodiravo"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"stop", "--no-block", "rodiravo"}));
  EXPECT_EQ(calls[0].program, "systemctl");
  // o sets no limits, so these are the defaults of SystemdOptions: start gets the longer one
  // because it waits for its job, while stop uses the general one.
  EXPECT_EQ(calls[0].timeout, 100s);  // every call has a limit
  EXPECT_EQ(calls[1].timeout, 20s);

  // A failed start job: the unit's state tells the caller; anything else is the error.
  base::Error jobFailed = base::Error::New("systemctl start rodiravo: exit status 1");
  for (const char* after : {"failed", "activating", "inactive"}) {
    active = after;
    SystemdOptions f = o;
    // Only start fails; the other calls go on to the first fake, which answers with the state set
    // above.
    f.Run = [&](const base::Context& c, const std::string& p, const std::vector<std::string>& a,
                const base::CommandOptions& co) -> base::Result<base::CommandOutput> {
      if (a[0] == "start") return jobFailed;
      return o.Run(c, p, a, co);
    };
    // The manager is a temporary that is gone after this statement. The service still works
    // because it shares the options.
    auto s = NewSystemdManager(f)->Open("rodiravo");
    ASSERT_TRUE(s);
    // An error converts to true. Start reports one only for "inactive"; for "failed" and
    // "activating" the caller is left to read the state.
    EXPECT_EQ(static_cast<bool>((*s)->Start()), std::string(after) == "inactive") << after;
  }

  load = "not-found";
  auto none = m->Open("rodiravo");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoService));
}

TEST(StartDetached, NewSessionOutlivesNobodyWaits) {
  std::string dir = std::filesystem::temp_directory_path() / ("svc-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string out = dir + "/out";
  DetachOptions o;
  // Forces the fork path even on a host that runs systemd.
  o.UseSystemd = false;
  // The shell prints its pid and its session id. It writes to a .tmp name and renames it, so the
  // wait below cannot see a half-written file. The pid must equal the returned one, since exec
  // keeps the pid of the forked process.
  auto pid = StartDetached({"/bin/sh", "-c", "echo $$ $(ps -o sid= -p $$) > " + out + ".tmp && mv " + out + ".tmp " + out}, o);
  ASSERT_TRUE(pid) << pid.error().Text();
  // Waits up to 500 times 10 ms, about 5 seconds; nothing here can wait for the process itself, as
  // it is not a child of the test.
  for (int i = 0; i < 500 && !base::FileExists(out); ++i) std::this_thread::sleep_for(10ms);
  auto text = base::ReadFile(out);
  ASSERT_TRUE(text);
  auto f = base::Fields(*text);
  ASSERT_EQ(f.size(), 2u) << *text;
  EXPECT_EQ(f[0], std::to_string(*pid));
  // A session of its own (led by the short-lived middle process).
  EXPECT_NE(f[1], std::to_string(::getsid(0)));
  // The fork works and only the exec fails, so a pid and an errno both come through the pipe. The
  // errno has to win.
  auto bad = StartDetached({dir + "/missing"}, o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "fork/exec " + dir + "/missing: no such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(SystemdUnit, TextAndQuoting) {
  InstallDefinition definition{"/opt/norvale/rodiravo",
                   {"connect", "--config", "/etc/norvale/my 100% \"conf\"", "--tray=false"},
                   "Norvale Overlay Networking",
                   "",
                   {{"NORVALE_STATE_DIR", "/var/lib/nor vale$x%"}}};
  auto text = UnitFile(definition);
  ASSERT_TRUE(text);
  // The same characters come out differently by place: $x stays single in Environment=, where
  // variables are not expanded, and % is doubled in both lines. Only the argument with blanks and
  // quotes is quoted.
  EXPECT_EQ(*text,
            "[Unit]\n"
            "Description=Norvale Overlay Networking\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "Environment=\"NORVALE_STATE_DIR=/var/lib/nor vale$x%%\"\n"
            "ExecStart=/opt/norvale/rodiravo connect --config \"/etc/norvale/my 100%% \\\"conf\\\"\" --tray=false\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "TimeoutStopSec=30\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(SystemdQuote("$HOME"), "$$HOME");
  EXPECT_EQ(SystemdQuote(""), "\"\"");
  // Written as it is, this value would add a second directive to the unit, so the whole definition
  // has to be refused.
  definition.Environment[0].second = "/x\nExecStartPre=/bin/evil";
  EXPECT_FALSE(UnitFile(definition));
  // With the environment emptied, the argument below is the only possible reason for a refusal.
  definition.Environment.clear();
  definition.Args[2] = "/etc/a\nExecStartPre=/bin/evil";
  EXPECT_FALSE(UnitFile(definition));
}

// systemd-analyze verify runs without a running systemd.
TEST(SystemdUnit, AcceptedBySystemdAnalyze) {
  if (!base::LookPath("systemd-analyze")) GTEST_SKIP() << "no systemd-analyze";
  std::string dir = std::filesystem::temp_directory_path() / ("svc-unit-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir + "/with blank");
  const std::string exe = dir + "/with blank/rodiravo";
  // verify also checks that the program of ExecStart exists and is executable, so a real binary is
  // placed at a path with a blank.
  std::filesystem::copy_file("/bin/true", exe);
  auto text = UnitFile({exe, {"connect", "--config", dir + "/config 50%.conf", "--tray=false"},
                        "Norvale Overlay Networking", "", {{"NORVALE_STATE_DIR", dir + "/state \"x\""}}});
  ASSERT_TRUE(text);
  ASSERT_FALSE(base::WriteFile(dir + "/rodiravo.service", *text, 0644));
  base::CommandOptions co;
  co.timeout = 60s;
  // verify prints its complaints to stderr.
  co.merge_stderr = true;
  auto out = base::RunCommand(base::Background(), "systemd-analyze", {"verify", dir + "/rodiravo.service"}, co);
  EXPECT_TRUE(out) << out.error().Text();
  std::filesystem::remove_all(dir);
}

TEST(Systemd, InstallReadDeleteThroughSystemctl) {
  std::string dir = std::filesystem::temp_directory_path() / ("svc-units-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::vector<std::string>> calls;
  std::string show;
  SystemdOptions o;
  o.UnitDir = dir;
  o.Run = [&](const base::Context&, const std::string&, const std::vector<std::string>& a,
              const base::CommandOptions&) -> base::Result<base::CommandOutput> {
    calls.push_back(a);
    base::CommandOutput out;
    if (a[0] == "show") out.stdout_text = show;
    return out;
  };
  auto m = NewSystemdManager(o);
  InstallDefinition definition{"/opt/norvale/rodiravo", {"connect"}, "Norvale Overlay Networking", "", {}};
  auto s = m->Create("rodiravo", definition);
  ASSERT_TRUE(s);
  EXPECT_EQ(*base::ReadFile(dir + "/rodiravo.service"), *UnitFile(definition));
  // The file is compared above; here the order counts: reload first, then enable, and no start.
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"daemon-reload"}, {"enable", "rodiravo"}}));

  show = "UnitFileState=enabled\nExecStart={ path=/opt/norvale/rodiravo ; argv[]=/opt/norvale/rodiravo connect "
         "--config /x ; ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }\n";
  auto read = (*s)->Read();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->StartType, kStartAutomatic);
  EXPECT_EQ(read->CommandLine, "/opt/norvale/rodiravo connect --config /x");
  // The properties come in the other order and ExecStart is empty: values are found by key, not by
  // position.
  show = "ExecStart=\nUnitFileState=masked\n";
  EXPECT_EQ((*s)->Read()->StartType, kStartDisabled);
  show = "UnitFileState=disabled\n";
  EXPECT_EQ((*s)->Read()->StartType, kStartManual);
  show = "3\n";
  EXPECT_EQ(*(*s)->ExitCode(), 3u);

  calls.clear();
  ASSERT_FALSE((*s)->Delete());
  EXPECT_FALSE(base::FileExists(dir + "/rodiravo.service"));
  // The unit is disabled while its file still exists, and the reload comes after the removal.
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"disable", "rodiravo"}, {"daemon-reload"}}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rodiravo::platform::service
