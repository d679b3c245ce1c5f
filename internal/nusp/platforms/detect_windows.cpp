#include "internal/nusp/platforms/common/platforms.hpp"

namespace rodiravo::nusp::platforms {

// The markers are router files at Linux paths (on Windows under the current
// drive's root, where any user may create folders), and their owner is not
// checked here: none is believed, so a Windows host is always "windows".
bool trustedMarkerFile(const std::string&) { return false; }

Kind buildKind() { return kKindWindows; }

}  // namespace rodiravo::nusp::platforms
