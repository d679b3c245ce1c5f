// The Windows command runner, with this test program as the child: run with
// RODIRAVO_CMD_CHILD set and one test selected, it acts as the program the
// case needs (echo its input, exit with a code, sleep) and exits.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/command.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/wide_windows.hpp"

namespace rodiravo::base {
namespace {

// Checks the command functions against real processes and against the system's own argument
// parser. runChild passes the mode in a copied environment and selects one test by filter. That
// test leaves through _Exit, so the parent sees the mode's exit code instead of gtest's. The
// StartDetached case hands over no environment, so it sets the mode in this process and has to
// unset it again: while it is set, Act would end this process too.
std::string selfPath() {
  wchar_t buf[MAX_PATH * 2];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return Utf8(std::wstring_view(buf, n));
}

// Runs this program as the child doing `mode`.
Result<CommandOutput> runChild(const std::string& mode, CommandOptions options = {},
                               const Context& ctx = Background()) {
  std::vector<std::string> env = Environ();
  env.push_back("RODIRAVO_CMD_CHILD=" + mode);
  // Replaces any env the caller put in options, which is a by-value copy, so the caller's own
  // options stay as they were.
  options.env = env;
  // The brief flag keeps gtest's progress lines out of stdout, which the cases compare exactly.
  return RunCommand(ctx, selfPath(), {"--gtest_brief=1", "--gtest_filter=CommandWindowsChild.Act"}, options);
}

TEST(CommandWindowsChild, Act) {
  const auto mode = LookupEnv("RODIRAVO_CMD_CHILD");
  if (!mode) GTEST_SKIP() << "only as the child of the command tests";
  std::fflush(stdout);
  if (*mode == "echo") {
    // Reads until end of input, so this mode ends only once the runner has closed the child's
    // stdin.
    std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::fwrite(in.data(), 1, in.size(), stdout);
    std::fputs("to stderr", stderr);
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (*mode == "exit7") {
    std::fputs("out", stdout);
    // _Exit runs no normal exit steps, so text still in the stdio buffer has to be flushed first.
    std::fflush(stdout);
    std::_Exit(7);
  }
  if (*mode == "env") {
    std::fputs(Getenv("RODIRAVO_CMD_PROBE").c_str(), stdout);
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (*mode == "sleep") {
    // Far beyond the 300 ms limit used below, so the child cannot end by itself before the runner
    // gives up on it.
    std::this_thread::sleep_for(std::chrono::minutes(5));
    std::_Exit(0);
  }
  // An unknown mode gets a code that no case expects, so a misspelt one fails instead of passing
  // as 0 or 7.
  std::_Exit(99);
}

TEST(CommandWindows, QuotingSurvivesTheSystemParser) {
  // Backslashes are literal to the parser unless they run up to a quote. One backslash followed by
  // a quote therefore has to be written as three backslashes and a quote, and a trailing backslash
  // must not swallow a closing quote. The last entry checks non-ASCII text through UTF-16 and
  // back.
  const std::vector<std::string> args = {"plain", "", "two words", "tab\there", "quote\"inside", "trailing\\",
                                         "slash\\\"quote", "\\\\server\\share\\", "\"", "\\\\\"",
                                         "\xc3\xbc-\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87"};
  const std::wstring line = Utf16(WindowsCommandLine("C:\\Program Files\\x\\prog.exe", args));
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> got;
  for (int i = 0; i < argc; ++i) got.push_back(Utf8(argv[i]));
  ::LocalFree(argv);
  // One more than args because the program comes first; asserted so that got[i + 1] below stays in
  // range.
  ASSERT_EQ(got.size(), args.size() + 1) << Utf8(line);
  EXPECT_EQ(got[0], "C:\\Program Files\\x\\prog.exe");
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(got[i + 1], args[i]) << i;
}

TEST(CommandWindows, PipesCarryMoreThanTheirBuffersBothWays) {
  CommandOptions opts;
  std::string big(300 * 1024, '\0');
  // Letters only, repeating every 26 bytes (index 26 is 'a' again), so lost or reordered blocks
  // show up and there are no line ends for text mode to translate.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  opts.stdin_data = big;
  auto out = runChild("echo", opts);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->stdout_text.size(), big.size());
  // Compared as a bool so that a failure does not print 300 KiB twice.
  EXPECT_TRUE(out->stdout_text == big);
  EXPECT_EQ(out->stderr_text, "to stderr");

  opts.merge_stderr = true;
  opts.stdin_data = "in ";
  out = runChild("echo", opts);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->stdout_text, "in to stderr");

  // Output beyond the cap is dropped without failing the run: the first 1000 bytes stay and
  // truncated is set.
  opts.output_cap = 1000;
  opts.stdin_data = big;
  out = runChild("echo", opts);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->stdout_text, big.substr(0, 1000));
  EXPECT_TRUE(out->truncated);
}

TEST(CommandWindows, ExitStatusAndTimeOut) {
  auto out = runChild("exit7");
  ASSERT_FALSE(out);
  // The error text carries the child's output after the status, and the error itself holds the
  // CommandOutput.
  EXPECT_NE(out.error().Text().find(": exit status 7: out"), std::string::npos) << out.error().Text();
  ASSERT_NE(As<CommandOutput>(out.error()), nullptr);
  EXPECT_EQ(As<CommandOutput>(out.error())->exit_code, 7);

  CommandOptions opts;
  opts.timeout = std::chrono::milliseconds(300);
  out = runChild("sleep", opts);
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ErrDeadlineExceeded)) << out.error().Text();
  EXPECT_EQ(As<CommandOutput>(out.error())->exit_code, -1);

  auto [ctx, cancel] = WithCancel(Background());
  // The cancel may land before or after the child has started; ErrCanceled is expected in both
  // cases.
  std::jthread canceller([c = cancel] { c(); });
  out = runChild("sleep", {}, ctx);
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ErrCanceled)) << out.error().Text();
}

TEST(CommandWindows, ChildrenGetTheEnvironmentCopyAndLookPathUsesPathext) {
  const std::string value = "wert-\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87";
  Setenv("RODIRAVO_CMD_PROBE", value);
  auto out = runChild("env");
  // Unset before the assertions, since a failing ASSERT leaves the test at once.
  Unsetenv("RODIRAVO_CMD_PROBE");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->stdout_text, value);

  auto cmd = LookPath("cmd");
  ASSERT_TRUE(cmd) << cmd.error().Text();
  // The last 8 characters are the backslash plus "cmd.exe": the extension was added by the lookup,
  // and its case may vary.
  EXPECT_EQ(ToLower(cmd->substr(cmd->size() - 8)), "\\cmd.exe");
  auto missing = LookPath("rodiravo-no-such-program");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrExecNotFound));
  EXPECT_EQ(missing.error().Text(), "exec: \"rodiravo-no-such-program\": executable file not found in $PATH");
}

TEST(CommandWindows, StartDetachedReportsAnEarlyExitAndWritesTheOutputFile) {
  const std::string self = selfPath();
  const std::vector<std::string> args = {"--gtest_brief=1", "--gtest_filter=CommandWindowsChild.Act"};
  Setenv("RODIRAVO_CMD_CHILD", "exit7");
  Error err = StartDetached(self, args, {.wait = std::chrono::seconds(20), .output_path = ""});
  EXPECT_NE(err.Text().find(": exit status 7"), std::string::npos) << err.Text();

  // The process id keeps test programs running at the same time off each other's file.
  const std::string out = Utf8(std::filesystem::temp_directory_path().wstring()) + "\\rodiravo-detached-" +
                          std::to_string(::GetCurrentProcessId()) + ".log";
  Setenv("RODIRAVO_CMD_CHILD", "env");
  Setenv("RODIRAVO_CMD_PROBE", "detached");
  err = StartDetached(self, args, {.wait = std::chrono::seconds(20), .output_path = out});
  Unsetenv("RODIRAVO_CMD_CHILD");
  Unsetenv("RODIRAVO_CMD_PROBE");
  EXPECT_FALSE(err) << err.Text();
  // Read first, then deleted before the assertion, so a failed read leaves no file behind.
  auto text = ReadFile(out);
  ::DeleteFileW(Utf16(out).c_str());
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, "detached");
}

// The system folder's tools start by their full path even when the search
// path holds a folder with a program of the same name first.
TEST(CommandWindows, SystemFolderRunnerIgnoresTheSearchPath) {
  const std::string dir = SystemDirectory();
  ASSERT_FALSE(dir.empty());
  std::vector<std::string> seen;
  auto run = SystemFolderRunner([&](const Context&, const std::string& program, const std::vector<std::string>&,
                                    const CommandOptions&) -> Result<CommandOutput> {
    seen.push_back(program);
    return CommandOutput{};
  });
  ASSERT_TRUE(run(Background(), "netsh", {"interface", "show", "interface"}, {}));
  ASSERT_TRUE(run(Background(), "powershell.exe", {"-NoProfile"}, {}));
  // A bare name gains ".exe", a name that has it is left alone, and PowerShell resolves to its own
  // subfolder.
  EXPECT_EQ(seen, (std::vector<std::string>{dir + "\\netsh.exe", dir + "\\WindowsPowerShell\\v1.0\\powershell.exe"}));
  // The real program runs from there.
  auto out = SystemFolderRunner(HostCommandRunner())(Background(), "cmd", {"/c", "exit 3"}, {});
  ASSERT_FALSE(out);
  // The text begins with the full path, which shows what was started; no output follows the status
  // because the child printed none.
  EXPECT_EQ(out.error().Text(), dir + "\\cmd.exe /c exit 3: exit status 3");
}

}  // namespace
}  // namespace rodiravo::base
