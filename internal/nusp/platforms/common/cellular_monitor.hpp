// The modem discovery that each platform backend owns, as the backend and
// its collectors use it: the records it keeps and the monitor's interface.
// The cellular family's cellularMonitor is the one implementation; the
// backend assembly makes it (newBackendCellularMonitor), so the backends
// hold it without including the cellular family.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/modem/modem.hpp"

namespace rodiravo::nusp::platforms {

// One modem: the path discovery reported it under, and its record.
struct cellularEntry {
  std::string devicePath;
  std::optional<modem::Info> info;
};

struct cellularSnapshot {
  std::vector<cellularEntry> entries;
  std::string state;
  base::TimePoint lastDiscovery = base::kZeroTime;
  base::TimePoint lastSeen = base::kZeroTime;
  int64_t consecutiveEmpties = 0;
};

// The periodic modem discovery of one backend; thread-safe.
class cellularWatch {
 public:
  virtual ~cellularWatch() = default;
  // Starts the periodic task once; later calls do nothing.
  virtual void start() = 0;
  // One discovery pass; while another runs, returns the known entries at once.
  virtual std::vector<cellularEntry> refresh() = 0;
  // The backends' warm-up: one pass, then start; waits for the pass or
  // the end of ctx (then ctx's error, while the pass goes on).
  virtual base::Error warmup(const base::Context& ctx) = 0;
  // A copy of what is known; starts a background pass when the last one is
  // maxAge old or there was none, without waiting for it.
  virtual cellularSnapshot snapshotWithState() = 0;
};

// A backend's monitor on its clock (backend_assembly.cpp); clock must
// outlive it.
std::unique_ptr<cellularWatch> newBackendCellularMonitor(base::Clock* clock);

}  // namespace rodiravo::nusp::platforms
