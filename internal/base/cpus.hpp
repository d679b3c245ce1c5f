#pragma once

namespace rodiravo::base {

// The CPUs this process may run on (its affinity mask, as a container's or
// taskset's CPU set limits it), at least 1; the host's count can be far more.
int UsableCPUs();

}  // namespace rodiravo::base
