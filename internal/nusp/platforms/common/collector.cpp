/*
 * Turns a collector's throw into a logged error, and shares slow collectors between callers
 * through a process-wide table keyed by source name. A caller joins or creates the source's run
 * under the mutex, sleeps on the clock outside it, then copies the stored fields into its message.
 * The background run stores its result, drops its record and takes the waiter list in one locked
 * step, then cancels those waits to end the sleeps early. A source name must therefore stand for
 * one collector across the process.
 */
#include "internal/nusp/platforms/common/collector.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/command.hpp"
#include "internal/base/log.hpp"
#include "internal/base/tasks.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"

namespace rodiravo::nusp::platforms {

namespace {

constexpr std::chrono::seconds kRunLimit{45};
constexpr std::chrono::seconds kSlowRun{2};

// One run in progress: callers waiting on it are woken by cancelling their
// wait contexts when it ends.
struct inflightRun {
  bool done = false;
  std::vector<base::CancelFunc> waiters;
};

struct collectorResult {
  // Immutable and shared: a caller takes the pointer under the lock and reads the fields after
  // releasing it, even if a newer run replaces the entry meanwhile.
  std::shared_ptr<const std::vector<Field>> fields;
  base::Clock::WallTime at;
};

struct collectorCache {
  // Guards both maps and the members of every inflightRun; not held while a collector runs or a
  // caller sleeps.
  std::mutex mu;
  std::map<std::string, collectorResult, std::less<>> results;
  std::map<std::string, std::shared_ptr<inflightRun>, std::less<>> inflight;
};

collectorCache& cache() {
  static auto* c = new collectorCache();  // lives as long as the process
  return *c;
}

// Background runs outlive their callers; the group joins finished threads
// as it goes, and at exit waits for a run still going (each has its 45 s limit).
base::TaskGroup& runs() {
  static base::TaskGroup g("collector");
  return g;
}

std::string errorText(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace

void logCollectorError(std::string_view source, const base::Error& err) {
  if (!err) return;
  base::Logf("[USP] Collector warning: source=%s continue_on_error=true err=%v", source, err);
}

base::Error runCollector(std::string_view source, const PlainCollector& fn) {
  base::Error err;
  try {
    err = fn();
  } catch (...) {
    err = base::Errorf("panic: %v", errorText(std::current_exception()));
  }
  logCollectorError(source, err);
  return err;
}

void runBudgetedCollector(const base::Context& ctx, const std::string& source, std::chrono::nanoseconds budget,
                          Message& msg, BudgetedCollector fn, base::Clock& clock, const CollectorRuns& where) {
  auto [waitCtx, stopWait] = base::WithCancel(ctx);
  std::shared_ptr<inflightRun> run;
  bool start = false;
  {
    auto& c = cache();
    std::lock_guard lock(c.mu);
    auto it = c.inflight.find(source);
    if (it == c.inflight.end()) {
      run = std::make_shared<inflightRun>();
      c.inflight.emplace(source, run);
      start = true;
    } else {
      run = it->second;
    }
    // Added under the same lock as the lookup, so the wake cannot be missed: a finishing run
    // either takes this waiter or has already erased its record.
    run->waiters.push_back(stopWait);
  }
  if (start) {
    // Not the caller's cancellation: the run stores its result for later callers.
    base::TaskGroup& group = where.group ? *where.group : runs();
    group.Go([source, fn = std::move(fn), run, &clock, stop = where.stop] {
      auto limited = base::WithTimeout(stop, kRunLimit);
      const base::Context& runCtx = limited.first;
      auto began = clock.SteadyNow();
      Message out;
      // Fields set before a throw stay in out and are stored below like a full result.
      runCollector(source, [&]() -> base::Error {
        fn(runCtx, out);
        return {};
      });
      auto took = clock.SteadyNow() - began;
      if (took > kSlowRun) {
        auto ms = std::chrono::round<std::chrono::milliseconds>(took);
        base::Logf("[USP] Slow collector: source=%s duration=%s fields=%d", source,
                   std::chrono::nanoseconds(ms), out.Fields().size());
      }
      std::vector<base::CancelFunc> waiters;
      {
        auto& c = cache();
        std::lock_guard lock(c.mu);
        c.results[source] = collectorResult{std::make_shared<const std::vector<Field>>(out.Fields()), clock.Now()};
        c.inflight.erase(source);
        run->done = true;
        // Taken under the lock but called after it, because a woken caller needs the same mutex at
        // once.
        waiters.swap(run->waiters);
      }
      for (auto& w : waiters) w();
      limited.second();
    });
  }
  base::Error slept = clock.SleepFor(waitCtx, budget);
  bool finished;
  std::shared_ptr<const std::vector<Field>> fields;
  {
    auto& c = cache();
    std::lock_guard lock(c.mu);
    finished = run->done;
    if (auto it = c.results.find(source); it != c.results.end()) fields = it->second.fields;
  }
  // A nil error means the whole budget passed. A caller woken by its own ctx or by the run's end
  // logs nothing.
  if (!slept && !finished) {
    base::Logf("[USP] Collector over budget: source=%s budget=%s; serving last result", source, budget);
  }
  stopWait();
  if (fields) {
    for (const auto& f : *fields) msg.Set(f.Path, f.Val);
  }
}

bool isMissingTool(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, base::ErrExecNotFound)) return true;
  // Catches errors that carry the message only as text, without wrapping ErrExecNotFound.
  return err.Text().find("executable file not found") != std::string::npos;
}

}  // namespace rodiravo::nusp::platforms
