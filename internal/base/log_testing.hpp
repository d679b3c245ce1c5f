// Test helpers over captured log messages.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/log.hpp"

namespace rodiravo::base::testing {

// True when some captured message is exactly message.
inline bool LoggedExactly(const LogCapture& log, std::string_view message) {
  for (const std::string& m : log.Messages()) {
    if (m == message) return true;
  }
  return false;
}

}  // namespace rodiravo::base::testing
