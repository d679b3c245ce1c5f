/*
 * Runs a program and, when it fails, rebuilds the error so that it names the program as the caller
 * wrote it, not the resolved path. defaultCommandRunner fills in the timeout and the path, then
 * hands over to runDescribed, which returns a success untouched.
 */
#include "internal/nusp/platforms/common/host_commands.hpp"

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::nusp::platforms {

base::Result<base::CommandOutput> runDescribed(const base::Context& ctx, const std::string& path,
                                               const std::string& program, const std::vector<std::string>& args,
                                               const base::CommandOptions& options) {
  base::CommandOptions o = options;
  o.merge_stderr = true;
  auto r = base::RunCommand(ctx, path, args, o);
  if (r) return r;
  const base::Error& err = r.error();
  std::string output;
  if (const auto* out = base::As<base::CommandOutput>(err)) output = out->stdout_text + out->stderr_text;
  std::string trimmed(base::TrimSpace(output));
  // RunCommand's text is "<command line>: <cause>[: <output>]"; keep the cause alone.
  std::string cause = err.Text();
  std::string head = base::CommandLine(path, args) + ": ";
  if (base::HasPrefix(cause, head)) cause = cause.substr(head.size());
  // The 2 is the ": " before the output. "exit status 1: no such host" loses 12 + 2 characters and
  // leaves "exit status 1", so the output is not printed twice below.
  if (!trimmed.empty() && base::HasSuffix(cause, ": " + trimmed)) cause.resize(cause.size() - trimmed.size() - 2);
  // The original error stays attached as a cause, so shortening the text does not lose it.
  base::Error causeErr = base::Error::WithCauses(cause, {err});
  return base::Unexpected(base::Errorf("%s %s: %w: %s", program, base::Join(args, " "), causeErr, trimmed));
}

base::Result<base::CommandOutput> defaultCommandRunner(const base::Context& ctx, const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       const base::CommandOptions& options) {
  base::CommandOptions o = options;
  // A zero or negative timeout counts as not given.
  if (o.timeout <= std::chrono::nanoseconds::zero()) o.timeout = kDefaultCommandTimeout;
  return runDescribed(ctx, hostProgramPath(program), program, args, o);
}

}  // namespace rodiravo::nusp::platforms
