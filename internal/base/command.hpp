// Running external programs: an argument list (never a shell), its own
// process group, no inherited descriptors, output
// captured up to a cap, and a time-out that kills the whole group. stdin
// is /dev/null unless the options give it bytes.
// RunCommand is thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::base {

// Cause of a missing program: "exec: \"foo\": executable file not found in $PATH".
extern const Error& ErrExecNotFound;  // "executable file not found in $PATH"

struct CommandOptions {
  // Kills the group after this long (zero: only the context's deadline).
  std::chrono::nanoseconds timeout{0};
  // Bytes kept per stream; the rest is read and thrown away.
  size_t output_cap = 1 << 20;
  // Sends stderr into stdout, in order, like Go's CombinedOutput.
  bool merge_stderr = false;
  // Replaces the environment ("KEY=value" entries); unset inherits ours.
  std::optional<std::vector<std::string>> env = std::nullopt;
  // How long to keep reading after the program exits while something it
  // left behind still holds its output open.
  std::chrono::nanoseconds drain_after_exit{std::chrono::seconds(2)};
  // Fed to the program's standard input, which is then closed; unset gives
  // it /dev/null.
  std::optional<std::string> stdin_data = std::nullopt;
};

struct CommandOutput {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = 0;       // -1 when ended by a signal
  bool truncated = false;  // some output went past output_cap
};

// Runs program with args. A non-zero exit, a signal or a time-out is an
// error "<command line>: exit status 1: <trimmed output>" that carries the
// CommandOutput (As<CommandOutput>); a time-out or cancel also wraps the
// context's error.
Result<CommandOutput> RunCommand(const Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args, const CommandOptions& options = {});

struct DetachedOptions {
  // How long an immediate failure is waited for; a program still running
  // then counts as started.
  std::chrono::milliseconds wait{1500};
  // Standard output and error go to this file (appended, created 0600);
  // empty: /dev/null. Never a pipe of ours, which would end with us.
  std::string output_path;
};

// Starts program with args to outlive us: a session of its own (no signal
// to our group or terminal reaches it), stdin /dev/null, signals at their
// defaults, and not our child (so never ours to reap or kill). An exit
// within the wait is reported as RunCommand reports it ("<command line>:
// exit status 3"); exit status 0 or still running is success.
Error StartDetached(const std::string& program, const std::vector<std::string>& args,
                    const DetachedOptions& options = {});

// What platform code takes, so tests can stand in for the host.
using CommandRunner = std::function<Result<CommandOutput>(
    const Context& ctx, const std::string& program, const std::vector<std::string>& args,
    const CommandOptions& options)>;
// A runner that calls RunCommand.
CommandRunner HostCommandRunner();

// Windows's own tools are started from the system folder, never found
// through the search path: a bare "netsh" or "powershell.exe" names
// systemDir\netsh.exe or systemDir\WindowsPowerShell\v1.0\powershell.exe.
// A program with a folder in its name is left as it is.
std::string SystemProgramIn(const std::string& systemDir, const std::string& program);
// The Windows system folder (GetSystemDirectoryW); empty elsewhere.
std::string SystemDirectory();
// inner with every bare program name taken from the system folder; on a
// platform without one (empty SystemDirectory) inner itself. A Windows
// host whose system folder is unknown starts nothing: the run fails.
CommandRunner SystemFolderRunner(CommandRunner inner);

// Go's exec.LookPath: a name with a slash is used as it is, else $PATH is searched.
Result<std::string> LookPath(const std::string& program);

// "program arg1 arg2" as error texts show a command.
std::string CommandLine(const std::string& program, const std::vector<std::string>& args);

// The one string a Windows program gets its arguments from (CreateProcessW),
// quoted so that the C runtime splits it back into program and args.
std::string WindowsCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace rodiravo::base
