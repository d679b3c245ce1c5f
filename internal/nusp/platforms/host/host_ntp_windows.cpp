#include "internal/nusp/platforms/host/host_ntp.hpp"

namespace rodiravo::nusp::platforms {

// No process table of Linux NTP clients here: the default files stand.
bool systemProcessFile(const std::string&, int, const std::string&) { return false; }

}  // namespace rodiravo::nusp::platforms
