#include "pkg/runner/tray_view.hpp"

namespace rodiravo::pkg::runner {

const char* serviceStartCommand() { return "sc.exe start rodiravo"; }

}  // namespace rodiravo::pkg::runner
