// What the platforms' command runners (command_linux.cpp,
// command_windows.cpp) share.
#pragma once

#include <string>
#include <vector>

#include "internal/base/command.hpp"

namespace rodiravo::base {

// "exec: \"prog\": <why>".
Error ExecError(const std::string& program, const std::string& why, std::vector<Error> causes = {});

// Appends what fits under cap and notes the rest.
void KeepOutput(std::string& into, const char* buf, size_t n, size_t cap, bool& truncated);

// The error of a run that failed: "<command line>: <why>: <trimmed output>",
// carrying out.
Error CommandFailed(const std::string& cmdline, CommandOutput out, const std::string& why, std::vector<Error> causes);

}  // namespace rodiravo::base
