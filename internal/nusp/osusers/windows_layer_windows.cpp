// The account calls (NetUserEnum, profiles, sessions) are not filled in
// this build yet: every call of the layer answers that it is not available.
#include "internal/nusp/osusers/windows.hpp"

namespace rodiravo::nusp::osusers {

windowsAccountLayer systemWindowsAccountLayer() { return {}; }

}  // namespace rodiravo::nusp::osusers
