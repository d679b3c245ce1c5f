// The desktop probe's calls: the IP Helper's (adapters and their counters);
// the registry, firmware table, WLAN and time service are not filled in
// this build yet, and those operations answer that they are not available.
#include "internal/nusp/platforms/windows/windows_probe.hpp"

namespace rodiravo::nusp::platforms {

windowsLayer systemWindowsLayer() {
  windowsLayer l;
  fillIPHelperLayer(l);
  return l;
}

}  // namespace rodiravo::nusp::platforms
