// Launcher pieces shared with the tests and the later service words.
#pragma once

#include <functional>
#include <memory>

#include "internal/agent/agent.hpp"
#include "internal/config/config.hpp"

namespace rodiravo::cli {

// SIGINT and SIGTERM blocked in every thread and taken by one signal task
// (call before any other thread starts).
void BlockStopSignals();

struct AgentHooks {
  // The options of each agent the launcher builds (stand-ins in tests).
  std::function<agent::AgentOptions()> options;
};
void SetAgentHooks(AgentHooks h);

// At most 10 attempts, raising the listen port after "address in use".
base::Result<std::unique_ptr<agent::Agent>> startAgentWithRetry(const base::Context& ctx, config::Config cfg);

}  // namespace rodiravo::cli
