// Running the host's programs and reading its clock state: the helpers the
// host, router and Windows code share.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/command.hpp"
#include "internal/base/context.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::nusp::platforms {

// Limit of one external command run by the default runner when the caller
// gives none.
inline constexpr std::chrono::seconds kDefaultCommandTimeout{30};

// Runs the program directly (no shell), stdout and stderr together; a
// failure reads "<program> <args>: <cause>: <trimmed output>". A bare name
// is found on the search path; on Windows, in the system folder only
// (hostProgramPath), so no program planted elsewhere on the path runs.
base::Result<base::CommandOutput> defaultCommandRunner(const base::Context& ctx, const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       const base::CommandOptions& options);

// Where a bare program name is run from: the name itself for the search
// path; on Windows the system folder's <name>.exe (PowerShell's in its own
// folder there), which fails to start when the system has no such program.
std::string hostProgramPath(const std::string& program);

// Runs the program at path; a failure names it as program.
base::Result<base::CommandOutput> runDescribed(const base::Context& ctx, const std::string& path,
                                               const std::string& program, const std::vector<std::string>& args,
                                               const base::CommandOptions& options);

// The arguments that run a PowerShell expression.
inline std::vector<std::string> powershellArgs(const std::string& expr) { return {"-NoProfile", "-Command", expr}; }

// Whether the kernel clock is synchronised: (synchronised, known). Replaceable for tests.
extern std::function<std::pair<bool, bool>()> readKernelClockSync;

}  // namespace rodiravo::nusp::platforms
