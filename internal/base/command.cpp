/*
 * Holds the platform-neutral string and error work behind running programs. KeepOutput caps what a
 * runner collects, and CommandFailed turns that output into an error with both a readable text and
 * the full CommandOutput. The remaining helpers build program paths and command lines, of which
 * CommandLine is for display and WindowsCommandLine is quoted for parsing.
 */
#include "internal/base/command.hpp"

#include "internal/base/command_internal.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::base {

const Error& ErrExecNotFound = Error::Sentinel("executable file not found in $PATH");

Error ExecError(const std::string& program, const std::string& why, std::vector<Error> causes) {
  return Error::WithCauses("exec: " + Quote(program) + ": " + why, std::move(causes));
}

void KeepOutput(std::string& into, const char* buf, size_t n, size_t cap, bool& truncated) {
  // With a cap of 10 and 8 bytes held, 5 more bytes add 2 and set truncated; exactly 2 more would
  // fill it without setting it.
  size_t room = into.size() < cap ? cap - into.size() : 0;
  if (n > room) truncated = true;
  into.append(buf, n < room ? n : room);
}

Error CommandFailed(const std::string& cmdline, CommandOutput out, const std::string& why, std::vector<Error> causes) {
  std::string text = cmdline + ": " + why;
  std::string combined = out.stdout_text;
  if (!out.stderr_text.empty()) {
    if (!combined.empty() && combined.back() != '\n') combined += '\n';
    combined += out.stderr_text;
  }
  // Only the message is trimmed and joined; the payload keeps both streams as captured.
  std::string_view trimmed = TrimSpace(combined);
  if (!trimmed.empty()) {
    text += ": ";
    text += trimmed;
  }
  return Error::WithPayload(std::move(text), std::move(out), std::move(causes));
}

std::string SystemProgramIn(const std::string& systemDir, const std::string& program) {
  // The colon also catches a drive-relative name such as C:tool.
  if (program.find_first_of("/\\:") != std::string::npos) return program;
  std::string name = program;
  if (!HasSuffix(ToLower(name), ".exe")) name += ".exe";
  if (ToLower(name) == "powershell.exe") return systemDir + "\\WindowsPowerShell\\v1.0\\" + name;
  return systemDir + "\\" + name;
}

std::string CommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string s = program;
  for (const auto& a : args) {
    s += ' ';
    s += a;
  }
  return s;
}

// The rules CommandLineToArgvW and the C runtime's start-up parse by: an
// argument with a blank or a quote (or an empty one) goes in quotes, a quote
// inside is escaped, and backslashes are doubled only where a quote follows
// them.
std::string WindowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string s;
  auto add = [&s](const std::string& a) {
    if (!s.empty()) s += ' ';
    if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) {
      s += a;
      return;
    }
    s += '"';
    size_t slashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      // Together with the next line this writes 2n+1 backslashes for n before a quote: a\"b has
      // one pending, so three come out. Before an ordinary character the n are written once.
      if (c == '"') s.append(slashes + 1, '\\');
      s.append(slashes, '\\');
      slashes = 0;
      s += c;
    }
    // The closing quote comes right after these, so they are doubled to keep it from being read as
    // escaped.
    s.append(slashes * 2, '\\');
    s += '"';
  };
  add(program);
  for (const auto& a : args) add(a);
  return s;
}

CommandRunner HostCommandRunner() {
  return [](const Context& ctx, const std::string& program, const std::vector<std::string>& args,
            const CommandOptions& options) { return RunCommand(ctx, program, args, options); };
}

}  // namespace rodiravo::base
