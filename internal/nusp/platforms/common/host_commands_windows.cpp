#include "internal/nusp/platforms/common/host_commands.hpp"

namespace rodiravo::nusp::platforms {

// Windows keeps no kernel clock state to ask: not known (the time service's
// own state is w32tm's to tell).
std::function<std::pair<bool, bool>()> readKernelClockSync = [] { return std::pair<bool, bool>{false, false}; };

}  // namespace rodiravo::nusp::platforms
