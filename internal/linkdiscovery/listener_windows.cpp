// No listener on Windows: both tables stay empty and neither view is ready.
#include "internal/linkdiscovery/linkdiscovery.hpp"

namespace rodiravo::linkdiscovery {

void platformListener(const base::Context&, Monitor&) {}

}  // namespace rodiravo::linkdiscovery
