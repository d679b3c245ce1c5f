// Launcher pieces shared with the tests and the later service words.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "internal/agent/agent.hpp"
#include "internal/base/channel.hpp"
#include "internal/config/config.hpp"

namespace rodiravo::cli {

// SIGINT and SIGTERM blocked in every thread and taken by one signal task
// (call before any other thread starts).
void BlockStopSignals();
// While it lives, SIGINT and SIGTERM go to q (a second one while one waits
// is dropped); without one the signal ends the process.
struct StopSignalSubscription {
  explicit StopSignalSubscription(base::Channel<int>* q);
  ~StopSignalSubscription();
  StopSignalSubscription(const StopSignalSubscription&) = delete;
  StopSignalSubscription& operator=(const StopSignalSubscription&) = delete;
};

// Windows: the stop signal a console control event stands for; 0 for one
// that is not a stop (a user's logoff, which only services see).
int consoleEventSignal(uint32_t event);

// Hands a stop signal to the subscribed queue; false when none listens.
bool deliverStopSignal(int sig);

// A write to a pipe whose reader has gone fails instead of ending the
// process (Windows has no such signal).
void IgnoreBrokenPipe();

// The process settings a daemon of some seventy mostly idle threads wants
// (main() calls it first).
void TuneProcess();

struct AgentHooks {
  // The options of each agent the launcher builds (stand-ins in tests).
  std::function<agent::AgentOptions()> options;
};
void SetAgentHooks(AgentHooks h);

// At most 10 attempts, raising the listen port after "address in use".
base::Result<std::unique_ptr<agent::Agent>> startAgentWithRetry(const base::Context& ctx, config::Config cfg);

}  // namespace rodiravo::cli
