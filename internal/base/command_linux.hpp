// The Linux runner's spawn set-up, for code that starts children of its own
// with posix_spawn.
#pragma once

#include <spawn.h>

namespace rodiravo::base {

// Sets up a spawn attribute for a child of ours: no blocked signals, every
// signal at its default action, and a process group of its own (so the
// whole group can be stopped). attr must be initialised.
void SetChildSpawnAttributes(posix_spawnattr_t& attr);

}  // namespace rodiravo::base
