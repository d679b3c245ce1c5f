// This build has no WLAN API: every operation of the layer fails.
#include "internal/nusp/platforms/windows/windows_wlan.hpp"

namespace rodiravo::nusp::platforms {

wlanLayer systemWlanLayer() { return {}; }

}  // namespace rodiravo::nusp::platforms
