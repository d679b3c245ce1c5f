#include "internal/netctl/netctl.hpp"

namespace rodiravo::netctl {

std::shared_ptr<Controller> NewController() { return NewWindowsController(base::HostCommandRunner()); }

}  // namespace rodiravo::netctl
