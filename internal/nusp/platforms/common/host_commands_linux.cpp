/*
 * Uses program names unchanged and asks adjtimex for the clock state; the zeroed timex sets no
 * mode bits, so the call changes nothing.
 */
#include <sys/timex.h>

#include "internal/nusp/platforms/common/host_commands.hpp"

namespace rodiravo::nusp::platforms {

std::string hostProgramPath(const std::string& program) { return program; }

std::function<std::pair<bool, bool>()> readKernelClockSync = [] {
  timex tx{};
  int state = ::adjtimex(&tx);
  if (state < 0) return std::pair<bool, bool>{false, false};
  return std::pair<bool, bool>{state != TIME_ERROR, true};
};

}  // namespace rodiravo::nusp::platforms
