// The persistent data-model cache between the NUSP agent and the backend
// chain. Reads are served from an in-memory snapshot (kept in the cache
// file too, so a restart answers at once); a refresher collects the whole
// model every 60 s, every 15 s while the controller reads. Writes go to the
// backend and are patched into the snapshot at once.
//
// Thread-safe; one lock guards the record and is never held across a
// backend call, a file write or an observer call. Tasks it starts (refresh
// passes, 4 s timers) hold shared ownership, so make it with New.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "internal/agent/backend.hpp"
#include "internal/agent/signal.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/shared_mutex.hpp"
#include "internal/nusp/backend.hpp"

namespace rodiravo::agent {

using ChangeObserver = std::function<void(const nusp::Message& previous, const nusp::Message& current)>;

class persistentDataModelCache : public nusp::DataBackend,
                                 public nusp::DataAdder,
                                 public Warmer,
                                 public std::enable_shared_from_this<persistentDataModelCache> {
 public:
  // Reads the cache file into the snapshot; starts no task. An interval of
  // zero or less means 60 s.
  static std::shared_ptr<persistentDataModelCache> New(std::shared_ptr<nusp::DataBackend> backend, std::string path,
                                                       std::chrono::nanoseconds interval,
                                                       std::shared_ptr<base::Clock> clock);

  base::Result<nusp::Message> Collect(const base::Context& ctx, nusp::PathList paths) override;
  base::Error Set(const base::Context& ctx, std::string_view path, const nusp::Value& value) override;
  base::Error Delete(const base::Context& ctx, nusp::PathList paths) override;
  base::Result<std::vector<std::string>> Add(const base::Context& ctx, std::string_view objectPath,
                                             const nusp::MessagePtr& message) override;
  base::Error Warmup(const base::Context& ctx) override;

  // The first field with exactly this path.
  std::optional<nusp::Value> Value(std::string_view path) const;
  void SetChangeObserver(ChangeObserver observer);
  // Merges the fields into the snapshot and rewrites the file.
  base::Error Patch(const nusp::Message* msg);
  // The controller reads: refresh every 15 s for the next 120 s.
  void MarkWatched();
  // Starts the refresher once; it ends with ctx.
  void Start(const base::Context& ctx);
  // One pass unless one runs already (then success at once).
  base::Error Refresh(const base::Context& ctx);
  void refreshSoon();
  void refreshAfterMutation();
  bool refreshDue(std::chrono::system_clock::time_point t) const;
  // Ends pending 4 s timers and the refresher, and joins every task of the
  // cache, so that none writes the file once it returns; the runtime calls
  // it when it closes.
  void Shutdown();

  const std::string& Path() const { return path_; }
  // Passes started so far (tests).
  uint64_t Passes() const { return passes_.load(); }

 private:
  using signal = oneShotSignal;
  struct claim {
    std::shared_ptr<signal> sig;
    bool owner = false;
    bool nothing = false;  // the snapshot is there and no pass runs
  };

  persistentDataModelCache(std::shared_ptr<nusp::DataBackend> backend, std::string path,
                           std::chrono::nanoseconds interval, std::shared_ptr<base::Clock> clock);
  nusp::Message copySnapshot() const;
  // The part of the snapshot under paths; nothing while it is empty.
  std::optional<nusp::Message> subsetSnapshot(nusp::PathList paths) const;
  claim beginRefresh(bool cold);
  base::Error ensureSnapshot(const base::Context& ctx);
  base::Error refreshOwned(const base::Context& ctx, const std::shared_ptr<signal>& sig);
  void refreshAsync();
  // Runs fn on the background pool as a task Shutdown joins; none once it
  // has begun.
  void submitTask(std::function<void()> fn);
  void writeFile(const nusp::Message& msg, const char* what);

  const std::shared_ptr<nusp::DataBackend> backend_;
  const std::string path_;
  const std::chrono::nanoseconds interval_;
  const std::shared_ptr<base::Clock> clock_;
  base::Context life_;
  base::CancelFunc endLife_;

  mutable base::SharedMutex mu_;
  std::optional<nusp::Message> msg_;
  bool refreshing_ = false;
  std::shared_ptr<signal> refreshDone_;
  bool rerun_ = false;
  std::chrono::system_clock::time_point lastRefresh_{};
  std::chrono::system_clock::time_point watchedUntil_{};
  base::Error lastRefreshErr_;
  ChangeObserver changeObserver_;
  // Patches made while a pass runs, laid again over the pass's result.
  std::vector<nusp::Field> patchedDuringPass_;
  std::once_flag startOnce_;
  std::atomic<uint64_t> passes_{0};
  // The cache's own tasks, for Shutdown to join.
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;
  bool shut_ = false;
};

}  // namespace rodiravo::agent
