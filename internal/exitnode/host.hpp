// How the exit-node planners reach the operating system: one program run
// (Cmd) through a Runner, files through the Host's functions. The planners
// keep no state and act only through the Host they are given, so tests
// hand them a fake one.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/command.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::exitnode {

// One program run: arguments are passed as a list, never through a shell.
struct Cmd {
  std::string Name;
  std::vector<std::string> Args;
  std::string Stdin;  // empty: the program gets no input

  // Name and arguments joined by single blanks, outer white space trimmed.
  std::string String() const;
  friend bool operator==(const Cmd&, const Cmd&) = default;
};

// What a program run gives back: its combined output and an error.
struct RunResult {
  std::string output;
  base::Error err;
};

using Runner = std::function<RunResult(const Cmd&)>;

// Operating-system access for the planners, passed by value.
struct Host {
  std::string OS;  // "linux", "windows", "darwin"; others answer "not supported"
  Runner Run;
  std::function<base::Result<std::string>(const std::string& path)> ReadFile;
  std::function<base::Error(const std::string& path, std::string_view data)> WriteFile;
  std::function<bool(const std::string& path)> Exists;  // may be empty: nothing exists
};

// The longest any one planner program may run. The planners run under the
// exit engine's lock, so one hung program must not hold it for long.
inline constexpr std::chrono::seconds kCommandTimeout{20};

// The real system's runner: stdout and stderr combined; a failure reads
// "<command>: <cause>: <trimmed output>".
RunResult ExecRunner(const Cmd& cmd);
// The same over another command runner.
RunResult ExecRunnerWith(const base::CommandRunner& run, const Cmd& cmd);

// The host this program runs on.
Host SystemHost();
// The real system's files with the given OS word and runner.
Host FileHost(std::string os, Runner run);

}  // namespace rodiravo::exitnode
