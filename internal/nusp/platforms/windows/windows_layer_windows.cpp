// The desktop probe's calls (registry, firmware table, IP Helper, WLAN) are
// not filled in this build yet: every operation of the layer answers that
// it is not available.
#include "internal/nusp/platforms/windows/windows_probe.hpp"

namespace rodiravo::nusp::platforms {

windowsLayer systemWindowsLayer() { return {}; }

}  // namespace rodiravo::nusp::platforms
