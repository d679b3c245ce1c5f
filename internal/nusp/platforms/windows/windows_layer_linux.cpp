// This build has no Windows interfaces: every operation of the layer fails.
#include "internal/nusp/platforms/windows/windows_probe.hpp"

namespace rodiravo::nusp::platforms {

windowsLayer systemWindowsLayer() { return {}; }

}  // namespace rodiravo::nusp::platforms
