// This build has no Windows interfaces: every call of the layer fails.
#include "internal/nusp/osusers/windows.hpp"

namespace rodiravo::nusp::osusers {

windowsAccountLayer systemWindowsAccountLayer() { return {}; }

}  // namespace rodiravo::nusp::osusers
