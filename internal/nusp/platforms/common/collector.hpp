// The collector runner: named collectors whose errors and faults are logged
// and never end a collection, and budgeted collectors that run in the
// background (one run per source at a time) while callers wait at most
// their budget and get the newest finished run. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/tasks.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms {

using PlainCollector = std::function<base::Error()>;
using BudgetedCollector = std::function<void(const base::Context&, Message&)>;

// Runs fn; a fault becomes the error "panic: <what>". The error is logged
// with the source and returned.
base::Error runCollector(std::string_view source, const PlainCollector& fn);

// "[USP] Collector warning: source=%s continue_on_error=true err=%v"; nothing for nil.
void logCollectorError(std::string_view source, const base::Error& err);

// Where a budgeted run goes: the group that owns (and at its owner's
// close joins) the run's thread, and the context that cuts the run off.
// Without a group the run goes on a process-wide one, so fn must not use
// anything that can go before the process ends.
struct CollectorRuns {
  base::TaskGroup* group = nullptr;
  base::Context stop = base::Background();
};

// Starts a run of source when none is in progress, waits for it at most
// budget (or until ctx ends) and merges the newest stored run into msg.
// clock times the budget and the run; it must outlive the run.
void runBudgetedCollector(const base::Context& ctx, const std::string& source, std::chrono::nanoseconds budget,
                          Message& msg, BudgetedCollector fn, base::Clock& clock = base::SystemClock(),
                          const CollectorRuns& where = {});

// True when err means an external program is not installed.
bool isMissingTool(const base::Error& err);

}  // namespace rodiravo::nusp::platforms
