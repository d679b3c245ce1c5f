/*
 * Selects the implementation that does nothing as the Linux default.
 */
#include "internal/platform/firewall/firewall.hpp"

namespace rodiravo::platform::firewall {

std::shared_ptr<Firewall> Default() { return NewNoop(); }

}  // namespace rodiravo::platform::firewall
