/*
 * Turns a Cmd into one time-limited program run and shapes the outcome into a RunResult.
 * ExecRunner hands the host's command runner to ExecRunnerWith, which merges stderr into the
 * output and rebuilds a failure as command, cause and trimmed output. FileHost pairs a given
 * runner with the real file functions.
 */
#include "internal/exitnode/host.hpp"

#include "internal/base/command.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::exitnode {

std::string Cmd::String() const {
  std::string s = Name;
  for (const auto& a : Args) {
    s += ' ';
    s += a;
  }
  return std::string(base::TrimSpace(s));
}

RunResult ExecRunner(const Cmd& cmd) { return ExecRunnerWith(base::HostCommandRunner(), cmd); }

RunResult ExecRunnerWith(const base::CommandRunner& run, const Cmd& cmd) {
  base::CommandOptions opts;
  opts.timeout = kCommandTimeout;
  opts.merge_stderr = true;
  if (!cmd.Stdin.empty()) opts.stdin_data = cmd.Stdin;
  auto r = run(base::Background(), cmd.Name, cmd.Args, opts);
  if (r) return {std::move(r->stdout_text), {}};
  const base::Error& err = r.error();
  std::string out;
  base::Error cause;
  // A CommandOutput in the error means the program ran; the cause is then a wrapped error, else
  // the exit status, else the runner's own text.
  if (const auto* co = base::As<base::CommandOutput>(err)) {
    out = co->stdout_text;
    if (!err.Causes().empty()) {
      cause = err.Causes().front();  // time-out or cancel
    } else if (co->exit_code >= 0) {
      cause = base::Error::New("exit status " + std::to_string(co->exit_code));
    } else {
      // Ended by a signal: the runner's text after the command line.
      std::string_view t = err.Text();
      // Cuts the command line and whatever follows the next ": ", so "ls: killed: out" leaves
      // "killed".
      std::string line = base::CommandLine(cmd.Name, cmd.Args) + ": ";
      if (base::HasPrefix(t, line)) t.remove_prefix(line.size());
      size_t colon = t.find(": ");
      cause = base::Error::New(std::string(t.substr(0, colon)));
    }
  } else {
    cause = err;  // did not start
  }
  // Without output the text still ends in the separator, as in "false: exit status 1: ".
  return {out, base::Errorf("%s: %w: %s", cmd.String(), cause, base::TrimSpace(out))};
}


Host FileHost(std::string os, Runner run) {
  Host h;
  h.OS = std::move(os);
  h.Run = std::move(run);
  h.ReadFile = [](const std::string& p) { return base::ReadFile(p); };
  h.WriteFile = [](const std::string& p, std::string_view data) { return base::WriteFile(p, data, 0644); };
  h.Exists = [](const std::string& p) { return base::FileExists(p); };
  return h;
}

}  // namespace rodiravo::exitnode
