// The agent's process-wide pools of background work.
#pragma once

#include "internal/base/work_pool.hpp"

namespace rodiravo::agent {

// The process's pools: controller request tasks, and the runtime's short
// background tasks (refresh passes, timers, notifications, warm-up).
base::WorkPool& requestTasks();
base::WorkPool& backgroundTasks();
// Operates that run longer than a request's usual deadline, off the
// peer's handler lanes, by class: upgrades, backups and restores on one
// pool; the short ones (reboots, restarts, console actions) on another,
// so a queue full of upgrades never keeps out a reboot.
base::WorkPool& operateTasks();
base::WorkPool& shortOperateTasks();

}  // namespace rodiravo::agent
