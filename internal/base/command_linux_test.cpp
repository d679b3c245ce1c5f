/*
 * Runs real programs through RunCommand and StartDetached and checks what comes back: output, exit
 * codes, exact error texts, and what is left in the process table afterwards. The RunCommand tests
 * read a failed run's output back out of its Error with As, so the error must carry it. The
 * StartDetached tests work on script files in a scratch folder and follow the started process
 * through /proc. Processes come and go asynchronously, so such checks poll with a limit instead of
 * looking once.
 */
#include "internal/base/command.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/eventually_testing.hpp"
#include "internal/base/files.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::base {
namespace {

using namespace std::chrono_literals;

// Gone, or a zombie nobody reaped (a container's init may not reap).
bool processGone(pid_t pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  // The name in brackets may itself hold spaces or brackets, so the last ')' is the anchor and the
  // state letter comes two places after it. In "123 (sleep) Z 1" the ')' is at 10 and the 'Z' at
  // 12.
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// Polls for about two seconds (200 rounds of 10 ms), because a killed process can stay visible for
// a moment after the kill was sent.
bool waitGone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (processGone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RunCommand, CapturesOutputAndExitCode) {
  auto ok = RunCommand(Background(), "sh", {"-c", "echo out; echo err >&2"});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->stdout_text, "out\n");
  EXPECT_EQ(ok->stderr_text, "err\n");
  EXPECT_EQ(ok->exit_code, 0);

  // The order a, b, c holds only if both streams share one pipe; two pipes joined afterwards would
  // lose it.
  auto merged = RunCommand(Background(), "sh", {"-c", "echo a; echo b >&2; echo c"}, {.merge_stderr = true});
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->stdout_text, "a\nb\nc\n");

  // Arguments are never a shell: metacharacters arrive as they are.
  auto lit = RunCommand(Background(), "echo", {"$HOME;", "*", "a b"});
  ASSERT_TRUE(lit);
  EXPECT_EQ(lit->stdout_text, "$HOME; * a b\n");

  auto in = RunCommand(Background(), "cat", {});
  ASSERT_TRUE(in);
  EXPECT_EQ(in->stdout_text, "") << "stdin is /dev/null";
}

TEST(RunCommand, FailureTextHasCommandLineAndTrimmedOutput) {
  auto r = RunCommand(Background(), "sh", {"-c", "echo '  RTNETLINK answers: File exists  ' >&2; exit 2"});
  ASSERT_FALSE(r);
  // The command line is joined unquoted, and only the outer blanks of the output are trimmed.
  EXPECT_EQ(r.error().Text(),
            "sh -c echo '  RTNETLINK answers: File exists  ' >&2; exit 2: exit status 2: RTNETLINK answers: File exists");
  const CommandOutput* out = As<CommandOutput>(r.error());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->exit_code, 2);

  // With no output to show, the text ends after the status, without a trailing colon.
  auto quiet = RunCommand(Background(), "false", {});
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().Text(), "false: exit status 1");

  // $$ is the shell's own pid, so it dies by the signal and the text names the signal instead of
  // an exit status.
  auto sig = RunCommand(Background(), "sh", {"-c", "kill -TERM $$"});
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().Text(), "sh -c kill -TERM $$: signal: terminated");
}

TEST(RunCommand, StandardInput) {
  // Larger than a socket buffer, so the feed has to wait for the reader.
  std::string big(300000, 'x');
  // No input and empty input must look the same to the child: both count 0 bytes. "ab\ncd" is 5
  // bytes, newline included.
  struct Case {
    std::optional<std::string> in;
    std::string want;
  } cases[] = {{std::nullopt, "0"}, {std::string(), "0"}, {std::string("ab\ncd"), "5"}, {big, "300000"}};
  for (const auto& c : cases) {
    CommandOptions o;
    o.stdin_data = c.in;
    auto r = RunCommand(Background(), "sh", {"-c", "wc -c | tr -d ' '"}, o);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(TrimSpace(r->stdout_text), c.want);
  }
  // A program that never reads its input still ends normally.
  CommandOptions o;
  o.stdin_data = big;
  // The child exits with most of the 300000 bytes unsent. The broken feed must neither fail the
  // run nor end the test process through SIGPIPE.
  auto r = RunCommand(Background(), "true", {}, o);
  EXPECT_TRUE(r) << r.error().Text();
}

TEST(RunCommand, MissingProgram) {
  auto r = RunCommand(Background(), "rodiravo-no-such-program", {"x"});
  ASSERT_FALSE(r);
  // A bare name is searched for in PATH and fails with ErrExecNotFound; a name with a slash is
  // looked at directly and gives ErrNotExist.
  EXPECT_EQ(r.error().Text(), "exec: \"rodiravo-no-such-program\": executable file not found in $PATH");
  EXPECT_TRUE(Is(r.error(), ErrExecNotFound));
  auto abs = RunCommand(Background(), "/nonexistent/tool", {});
  ASSERT_FALSE(abs);
  EXPECT_EQ(abs.error().Text(), "exec: \"/nonexistent/tool\": stat /nonexistent/tool: no such file or directory");
  EXPECT_TRUE(Is(abs.error(), ErrNotExist));
}

TEST(RunCommand, TimeoutKillsTheWholeGroup) {
  // On a loaded machine sh may not reach its echo before the deadline: such
  // a run shows nothing of the grandchild, so a longer deadline is tried.
  Error err;
  std::string printed;
  // Doubles from 300 ms to 9600 ms, six tries at most, and stops at the first run that printed a
  // pid.
  for (auto timeout = 300ms; printed.empty() && timeout <= 9600ms; timeout *= 2) {
    auto start = std::chrono::steady_clock::now();
    auto r = RunCommand(Background(), "sh", {"-c", "sleep 100 & echo $!; sleep 100"}, {.timeout = timeout});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    // The slack is wide for slow machines, yet 9.6 s + 20 s is still far below the 100 s an
    // unkilled sleep would take.
    EXPECT_LT(took, timeout + 20s);
    err = r.error();
    EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
    // Output read before the kill must survive in the error; it is the only source of the
    // grandchild's pid.
    const CommandOutput* out = As<CommandOutput>(err);
    ASSERT_NE(out, nullptr);
    printed = std::string(TrimSpace(out->stdout_text));
  }
  ASSERT_FALSE(printed.empty()) << "sh never printed its child's pid";
  pid_t grandchild = std::stoi(printed);
  EXPECT_TRUE(waitGone(grandchild)) << "grandchild " << grandchild << " survived";
  EXPECT_NE(err.Text().find("sh -c sleep 100 & echo $!; sleep 100: context deadline exceeded"), std::string::npos)
      << err.Text();

  // The context's cancel does the same.
  auto [ctx, cancel] = WithCancel(Background());
  // Declared after ctx, so its destructor joins the thread before the context goes, also when an
  // ASSERT returns early.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto c = RunCommand(ctx, "sleep", {"100"});
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrCanceled));
}

TEST(RunCommand, OutputBeyondCapIsCut) {
  // 8 MiB of output against a 4 KiB cap: kept short, and the child is not
  // blocked on a full pipe.
  auto r = RunCommand(Background(), "sh", {"-c", "head -c 8388608 /dev/zero; echo done >&2"}, {.output_cap = 4096});
  ASSERT_TRUE(r) << r.error().Text();
  // Exactly the cap is kept. stderr still holds its whole line although stdout used up 4096 bytes,
  // so the streams do not share one cap.
  EXPECT_EQ(r->stdout_text.size(), 4096u);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->stderr_text, "done\n");
}

TEST(RunCommand, InheritedDescriptorsAreClosed) {
  // A descriptor opened without close-on-exec must not reach the child.
  int leaked = ::fcntl(1, F_DUPFD, 57);  // a dup has no FD_CLOEXEC
  ASSERT_GE(leaked, 57);
  auto r = RunCommand(Background(), "sh", {"-c", "ls /proc/self/fd"});
  ::close(leaked);
  ASSERT_TRUE(r);
  for (std::string_view f : {"0", "1", "2"}) EXPECT_NE(r->stdout_text.find(f), std::string::npos);
  EXPECT_EQ(r->stdout_text.find(std::to_string(leaked) + "\n"), std::string::npos) << r->stdout_text;
}


// A scratch folder for the detached starts.
struct detachedScratch {
  std::string dir;
  detachedScratch() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/rodiravo-detached-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~detachedScratch() { (void)RunCommand(Background(), "rm", {"-rf", dir}); }
};

TEST(StartDetached, ReportsWhatFailsAtOnce) {
  detachedScratch s;
  // The script exists and is executable, so the lookup accepts it; only the exec fails, because
  // its interpreter is absent.
  ASSERT_FALSE(WriteFile(s.dir + "/badinterp", "#!/nonexistent/interp\n", 0755));
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string want;  // empty: success
  } cases[] = {
      {"sh", {"-c", "exit 0"}, ""},
      {"sh", {"-c", "exit 3"}, "sh -c exit 3: exit status 3"},
      {"sh", {"-c", "kill -9 $$"}, "sh -c kill -9 $$: signal: killed"},
      {"rodiravo-no-such-program", {}, "exec: \"rodiravo-no-such-program\": executable file not found in $PATH"},
      {s.dir + "/badinterp", {"x"},
       s.dir + "/badinterp x: fork/exec " + s.dir + "/badinterp: no such file or directory"},
  };
  for (const Case& c : cases) {
    DetachedOptions o;
    o.wait = 10s;  // an exit ends the wait at once
    const auto start = std::chrono::steady_clock::now();
    Error e = StartDetached(c.program, c.args, o);
    EXPECT_EQ(e.Text(), c.want) << c.program;
    // The limit lies just under the 10 s wait, so a start that sat out the whole wait would be
    // caught.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 9s) << c.program << ": waited although it ended";
  }
}

// A program that keeps running: in a session of its own, not our child,
// signals at their defaults although we ignore SIGPIPE, output not ours.
TEST(StartDetached, LeavesARunningProgramToItself) {
  detachedScratch s;
  const std::string script = s.dir + "/prog";
  // The script writes its pid, then holds still until the go file appears. That leaves time to
  // inspect it while it surely runs.
  ASSERT_FALSE(WriteFile(script,
                         "#!/bin/sh\necho $$ > " + s.dir + "/pid\nwhile [ ! -f " + s.dir +
                             "/go ]; do sleep 0.05; done\necho out line\necho err line >&2\necho done > " + s.dir +
                             "/done\n",
                         0755));
  // An ignored signal stays ignored across exec, so the child would inherit this unless the start
  // resets it.
  struct sigaction ign{}, old{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  for (const bool toFile : {false, true}) {
    SCOPED_TRACE(toFile ? "output to a file" : "output to /dev/null");
    // Files left by the first round would release the second script at once or satisfy its checks
    // too early.
    std::filesystem::remove(s.dir + "/go");
    std::filesystem::remove(s.dir + "/done");
    std::filesystem::remove(s.dir + "/pid");
    DetachedOptions o;
    o.wait = 300ms;
    if (toFile) o.output_path = s.dir + "/log";
    ASSERT_FALSE(StartDetached(script, {}, o));
    // The shell creates the file before echo fills it, so the newline is awaited as the sign that
    // the pid is complete.
    ASSERT_TRUE(testing::Eventually([&] { return ReadFile(s.dir + "/pid").value_or("").ends_with("\n"); }));
    const pid_t pid = std::stoi(*ReadFile(s.dir + "/pid"));
    EXPECT_NE(::getsid(pid), ::getsid(0));
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "not our child";
    EXPECT_EQ(errno, ECHILD);
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status").value_or("");
    const size_t ig = status.find("SigIgn:\t");
    ASSERT_NE(ig, std::string::npos);
    // SigIgn is a mask of 16 hex digits in which signal n is bit n - 1: SIGPIPE is 13, so the bit
    // tested is 0x1000.
    EXPECT_EQ(std::stoull(status.substr(ig + 8, 16), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/1", ec).string(),
              toFile ? s.dir + "/log" : "/dev/null");
    ASSERT_FALSE(WriteFile(s.dir + "/go", "", 0600));
    EXPECT_TRUE(testing::Eventually([&] { return FileExists(s.dir + "/done"); }));
    if (toFile) {
      // done is written after both lines, so the log is complete here.
      EXPECT_EQ(ReadFile(s.dir + "/log").value_or(""), "out line\nerr line\n");
    }
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace rodiravo::base
