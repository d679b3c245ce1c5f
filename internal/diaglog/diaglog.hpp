// The switch for verbose diagnostic traces: lines written through Printf
// appear only while NORVALE_VERBOSE_LOGS is on. The variable is read at
// every call, so an operator can turn traces on or off while the daemon
// runs. Safe from any task: the variable is read through base::LookupEnv,
// whose lock also covers base::Setenv, so an in-process change never races
// with a read.
#pragma once

#include <string_view>

#include "internal/base/format.hpp"
#include "internal/base/log.hpp"

namespace rodiravo::diaglog {

inline constexpr char kVerboseEnv[] = "NORVALE_VERBOSE_LOGS";

// True when NORVALE_VERBOSE_LOGS, trimmed and lower-cased, is "1", "on",
// "yes" or "true".
bool Enabled();

// One line through the process logger while Enabled(); otherwise nothing,
// and the arguments are not formatted.
template <class... A>
void Printf(std::string_view goFormat, const A&... args) {
  if (!Enabled()) return;
  base::LogLine(base::Sprintf(goFormat, args...));
}

}  // namespace rodiravo::diaglog
