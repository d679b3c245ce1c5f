/*
 * Answers data-model reads from a snapshot in memory and keeps it level with the backend and the
 * cache file. beginRefresh gives a pass to one caller; refreshOwned then collects, merges, writes
 * the file, publishes the snapshot and wakes those waiting on the pass's signal. Successful writes
 * go to the backend first and then ask for one pass at once and another 4 s later. mu_ guards the
 * snapshot and the pass state, while tasksMu_ guards the task count that Shutdown waits on.
 */
#include "internal/agent/cache.hpp"

#include "internal/agent/cache_file.hpp"
#include "internal/agent/task_pool.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/tasks.hpp"
#include "internal/diaglog/diaglog.hpp"
#include "internal/nusp/registry.hpp"

namespace rodiravo::agent {

using namespace std::chrono_literals;
using nusp::Message;

namespace {
constexpr auto kWatchWindow = 120s;
constexpr auto kWatchedInterval = 15s;
// Ticks and passes do not line up exactly, so a strict comparison could miss a due pass by
// milliseconds and lose a whole tick. With the slack, a 60 s interval is due from 52.5 s and a 15
// s one from 7.5 s.
constexpr auto kDueSlack = 7500ms;
constexpr auto kMutationFollowUp = 4s;

const base::Error& errEmptySnapshot = base::Error::Sentinel("collect data model cache: empty snapshot");

bool hasFields(const std::optional<Message>& m) { return m && !m->Fields().empty(); }
}  // namespace

persistentDataModelCache::persistentDataModelCache(std::shared_ptr<nusp::DataBackend> backend, std::string path,
                                                   std::chrono::nanoseconds interval,
                                                   std::shared_ptr<base::Clock> clock)
    : backend_(std::move(backend)),
      path_(std::move(path)),
      interval_(interval <= 0ns ? std::chrono::nanoseconds(60s) : interval),
      clock_(std::move(clock)) {
  auto [ctx, cancel] = base::WithCancel(backgroundTasks().Context());
  life_ = ctx;
  endLife_ = cancel;
}

std::shared_ptr<persistentDataModelCache> persistentDataModelCache::New(std::shared_ptr<nusp::DataBackend> backend,
                                                                        std::string path,
                                                                        std::chrono::nanoseconds interval,
                                                                        std::shared_ptr<base::Clock> clock) {
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<persistentDataModelCache> c(
      new persistentDataModelCache(std::move(backend), std::move(path), interval, std::move(clock)));
  c->msg_ = loadCacheFile(c->path_);
  return c;
}

Message persistentDataModelCache::copySnapshot() const {
  std::shared_lock l(mu_);
  return msg_ ? Message(*msg_) : Message();
}

std::optional<Message> persistentDataModelCache::subsetSnapshot(nusp::PathList paths) const {
  // Taken under the lock: one copy of the asked part, never of the whole.
  std::shared_lock l(mu_);
  // Nothing is returned only when there is no snapshot. Paths that match no field still count as
  // answered, so Collect does not start a pass for them.
  if (!hasFields(msg_)) return std::nullopt;
  return subsetCachedMessage(*msg_, paths);
}

base::Result<Message> persistentDataModelCache::Collect(const base::Context& ctx, nusp::PathList paths) {
  if (auto snap = subsetSnapshot(paths)) return std::move(*snap);
  if (auto e = ensureSnapshot(ctx)) return base::Unexpected(e);
  if (auto snap = subsetSnapshot(paths)) return std::move(*snap);
  return base::Unexpected(errEmptySnapshot);
}

std::optional<nusp::Value> persistentDataModelCache::Value(std::string_view path) const {
  std::shared_lock l(mu_);
  if (!msg_) return std::nullopt;
  for (const auto& f : msg_->Fields()) {
    if (f.Path == path) return f.Val;
  }
  return std::nullopt;
}

// Has three outcomes: a pass is running and its signal is returned to wait on; a cold caller finds
// the snapshot filled and has nothing to do; or the caller becomes the owner. An owner must go on
// to refreshOwned, which alone clears refreshing_. Check and claim share one exclusive lock, so
// two callers cannot both own a pass.
persistentDataModelCache::claim persistentDataModelCache::beginRefresh(bool cold) {
  std::unique_lock l(mu_);
  if (refreshing_) return claim{refreshDone_, false, false};
  if (cold && hasFields(msg_)) return claim{nullptr, false, true};
  refreshDone_ = std::make_shared<signal>();
  refreshing_ = true;
  lastRefreshErr_ = {};
  patchedDuringPass_.clear();
  return claim{refreshDone_, true, false};
}

base::Error persistentDataModelCache::ensureSnapshot(const base::Context& ctx) {
  claim c = beginRefresh(true);
  if (c.nothing) return {};
  if (c.owner) return refreshOwned(ctx, c.sig);
  // The context ends only this caller's wait; the pass itself runs on under its owner's context.
  if (!c.sig->Wait(ctx)) return ctx.Err();
  std::shared_lock l(mu_);
  if (lastRefreshErr_) return lastRefreshErr_;
  if (!hasFields(msg_)) return errEmptySnapshot;
  return {};
}

base::Error persistentDataModelCache::Refresh(const base::Context& ctx) {
  claim c = beginRefresh(false);
  if (!c.owner) return {};
  return refreshOwned(ctx, c.sig);
}

void persistentDataModelCache::writeFile(const Message& msg, const char* what) {
  auto bytes = encodeCacheMessage(&msg);
  base::Error e = bytes ? writeCacheAtomically(path_, *bytes) : base::Errorf("%s: %w", what, bytes.error());
  if (e) base::Logf("[USP] DataModel cache refresh warning: continue_on_error=true err=%v", e);
}

base::Error persistentDataModelCache::refreshOwned(const base::Context& ctx, const std::shared_ptr<signal>& sig) {
  passes_.fetch_add(1);
  const auto started = clock_->Now();
  size_t fieldCount = 0, cellularCount = 0;
  base::Error err;
  std::optional<Message> merged;
  Message previous;
  ChangeObserver observer;
  bool notify = false;
  // An early return leaves only this lambda, so a failed pass still reaches the code below that
  // clears refreshing_ and closes the signal. Without that, waiters would hang and no later pass
  // could start.
  err = base::RunGuarded([&]() -> base::Error {
    auto collected = backend_->Collect(ctx, {});
    if (!collected) return base::Errorf("collect data model cache: %w", collected.error());
    // An empty collection counts as a failure, so it cannot replace a filled snapshot.
    if (collected->Fields().empty()) return errEmptySnapshot;
    previous = copySnapshot();
    const Message* prev = &previous;
    merged = preserveLastSMSInboxSnapshot(prev, preserveLastCompleteCellularSnapshot(prev, *collected));
    fieldCount = merged->Fields().size();
    for (const auto& f : merged->Fields()) {
      for (auto p : cellularSnapshotPrefixes) {
        if (base::HasPrefix(f.Path, p)) {
          ++cellularCount;
          // Counts a field once even if it matches several prefixes.
          break;
        }
      }
    }
    auto bytes = encodeCacheMessage(&*merged);
    if (!bytes) return base::Errorf("encode data model cache: %w", bytes.error());
    // Written before the snapshot is published: if the write fails, the pass ends and readers keep
    // the earlier snapshot.
    if (auto e = writeCacheAtomically(path_, *bytes)) return e;
    bool repatched = false;
    {
      std::unique_lock l(mu_);
      // The backend may have been read before a patch came in. If the pass collected 1 and a Set
      // then patched in 2, publishing the collected value would bring back 1. Merging and
      // publishing under one lock leaves no gap for another patch to be lost.
      if (!patchedDuringPass_.empty()) {
        merged = mergeCachedMessageFields(&*merged, patchedDuringPass_);
        patchedDuringPass_.clear();
        repatched = true;
      }
      // Changes are told against the snapshot as it stands now: a value
      // patched in since the copy above was pushed by whoever patched it,
      // and would otherwise be told a second time.
      if (msg_) previous = *msg_;
      msg_ = *merged;
      observer = changeObserver_;
    }
    // The file was written before the patches were laid over; bring it level.
    if (repatched) writeFile(*merged, "encode data model cache");
    auto [objects, values] = dataModelMessageCounts(&*merged);
    diaglog::Printf("[USP] DataModel cache refreshed: objects=%d values=%d file=%s", objects, values, path_);
    // On the first fill there is nothing to compare with, and every field would look like a
    // change.
    notify = observer && !previous.Fields().empty();
    return {};
  });
  if (notify) {
    // The pass still counts as running here, so a refreshSoon called by the observer only sets
    // rerun_. The guarded call's result is dropped, so an observer's failure does not fail the
    // pass.
    Message current = *merged;
    (void)base::RunGuarded([&]() -> base::Error {
      observer(previous, current);
      return {};
    });
  }
  writeDataModelCacheRefreshStatus(path_, started, err ? "error" : "ready", fieldCount, cellularCount,
                                   err ? err.Text() : "");
  bool rerun = false;
  {
    // The result is stored before the signal closes, so a woken waiter finds this pass's error.
    // lastRefresh_ moves on after a failure too, which keeps retries at the normal interval
    // instead of at every tick.
    std::unique_lock l(mu_);
    refreshing_ = false;
    lastRefreshErr_ = err;
    lastRefresh_ = clock_->Now();
    rerun = rerun_;
    rerun_ = false;
    patchedDuringPass_.clear();
  }
  sig->Close();
  // Must come after refreshing_ is cleared, or the new pass would find this one still running and
  // do nothing.
  if (rerun) refreshAsync();
  return err;
}

void persistentDataModelCache::refreshAsync() {
  submitTask([self = shared_from_this()] {
    // A pass may last at most one interval, and it is cancelled early when life_ ends.
    auto [ctx, cancel] = base::WithTimeout(self->life_, self->interval_);
    if (auto e = self->Refresh(ctx)) base::Logf("[USP] DataModel cache refresh warning: continue_on_error=true err=%v", e);
    cancel();
  });
}

namespace {
// The cache whose task runs on this thread: its Shutdown does not wait for
// that task.
thread_local const void* tl_cacheTask = nullptr;
}  // namespace

void persistentDataModelCache::submitTask(std::function<void()> fn) {
  {
    std::lock_guard l(tasksMu_);
    if (shut_) return;
    // Counted before the pool gets the task, so Shutdown cannot see zero while one is being handed
    // over. The count drops again when the task ends or when the pool refuses it.
    ++tasks_;
  }
  auto self = shared_from_this();
  auto done = [self] {
    {
      std::lock_guard l(self->tasksMu_);
      --self->tasks_;
    }
    self->tasksCv_.notify_all();
  };
  if (!backgroundTasks().TrySubmit([self, fn = std::move(fn), done] {
        // The earlier marker is put back afterwards, so a task run inside another one on the same
        // thread does not erase it.
        const void* outer = tl_cacheTask;
        tl_cacheTask = self.get();
        fn();
        tl_cacheTask = outer;
        done();
      })) {
    done();
  }
}

void persistentDataModelCache::refreshSoon() {
  {
    std::unique_lock l(mu_);
    // The running pass runs once more when it ends. A task of our own as
    // well would, if it started after that pass, make a second extra pass.
    if (refreshing_) {
      // A flag rather than a counter: ten requests during one pass lead to one extra pass.
      rerun_ = true;
      return;
    }
  }
  refreshAsync();
}

void persistentDataModelCache::refreshAfterMutation() {
  refreshSoon();
  submitTask([self = shared_from_this()] {
    // A true result means the sleep was cut short because life_ ended, so no further pass is asked
    // for.
    if (self->clock_->SleepFor(self->life_, kMutationFollowUp)) return;
    self->refreshSoon();
  });
}

// Cancelling comes first so that sleeping tasks wake and running passes are told to stop. Setting
// shut_ under tasksMu_ means no task can be added to the count afterwards. When called from one of
// the cache's own tasks, one task is allowed to remain, since waiting for itself would never end.
// The wait lasts at most 10 s; then the number still running is logged.
void persistentDataModelCache::Shutdown() {
  endLife_();
  std::unique_lock l(tasksMu_);
  shut_ = true;
  const int own = tl_cacheTask == this ? 1 : 0;
  if (!tasksCv_.wait_for(l, std::chrono::seconds(10), [&] { return tasks_ <= own; })) {
    base::Logf("[USP] DataModel cache: %d task(s) still running at shutdown", tasks_ - own);
  }
}

bool persistentDataModelCache::refreshDue(std::chrono::system_clock::time_point t) const {
  std::shared_lock l(mu_);
  std::chrono::nanoseconds eff = interval_;
  // Being watched can only shorten the interval: 60 s becomes 15 s, but 10 s stays 10 s.
  // lastRefresh_ starts at the clock's epoch, so a snapshot loaded from the file is due for
  // refresh at the first check.
  if (t < watchedUntil_ && interval_ > kWatchedInterval) eff = kWatchedInterval;
  return t - lastRefresh_ >= eff - kDueSlack;
}

void persistentDataModelCache::MarkWatched() {
  std::unique_lock l(mu_);
  watchedUntil_ = clock_->Now() + kWatchWindow;
}

void persistentDataModelCache::SetChangeObserver(ChangeObserver observer) {
  std::unique_lock l(mu_);
  changeObserver_ = std::move(observer);
}

void persistentDataModelCache::Start(const base::Context& ctx) {
  std::call_once(startOnce_, [&] {
    auto self = shared_from_this();
    // Ticking at 15 s or faster lets MarkWatched take effect within one tick, without having to
    // wake the sleeping task.
    const auto period = std::min<std::chrono::nanoseconds>(interval_, kWatchedInterval);
    submitTask([self, ctx, period] {
      // Ends with the given context, at Shutdown, or when the pool shuts
      // down at exit.
      auto [c, cancel] = base::WithCancel(ctx);
      auto reg = self->life_.OnDone([stop = cancel] { stop(); });
      while (!self->clock_->SleepFor(c, period)) {
        // The pass runs as a task of its own, so a slow collection does not hold up the ticks. If
        // a pass is already running, the new task returns at once.
        if (self->refreshDue(self->clock_->Now())) self->refreshAsync();
      }
      reg.Stop();
      cancel();
    });
  });
}

base::Error persistentDataModelCache::Patch(const Message* msg) {
  if (!msg || msg->Fields().empty()) return {};
  Message merged;
  {
    std::unique_lock l(mu_);
    merged = mergeCachedMessageFields(msg_ ? &*msg_ : nullptr, msg->Fields());
    msg_ = merged;
    // Noted under the same lock as the snapshot change, so a running pass either sees this patch
    // when it publishes or has published already and is patched itself.
    if (refreshing_) patchedDuringPass_.insert(patchedDuringPass_.end(), msg->Fields().begin(), msg->Fields().end());
  }
  auto bytes = encodeCacheMessage(&merged);
  if (!bytes) return base::Errorf("encode data model cache patch: %w", bytes.error());
  // The file is written from a private copy after the lock is released. If that fails, the error
  // is returned but the snapshot in memory keeps the patch.
  return writeCacheAtomically(path_, *bytes);
}

base::Error persistentDataModelCache::Set(const base::Context& ctx, std::string_view path, const nusp::Value& value) {
  if (auto e = backend_->Set(ctx, path, value)) return e;
  Message one;
  one.MutableFields().emplace_back(nusp::ProcessRegistry().IDFor(path), std::string(path), value);
  // The backend has already taken the value, so a failed patch is only logged and Set still
  // reports success; the passes asked for next write the file again.
  if (auto e = Patch(&one)) base::Logf("[USP] DataModel cache mutation patch warning: continue_on_error=true err=%v", e);
  refreshAfterMutation();
  return {};
}

base::Error persistentDataModelCache::Delete(const base::Context& ctx, nusp::PathList paths) {
  if (auto e = backend_->Delete(ctx, paths)) return e;
  // Nothing is removed from the snapshot here: deleted fields stay readable until a pass replaces
  // it.
  refreshAfterMutation();
  return {};
}

base::Result<std::vector<std::string>> persistentDataModelCache::Add(const base::Context& ctx,
                                                                     std::string_view objectPath,
                                                                     const nusp::MessagePtr& message) {
  // Adding is an optional capability, so it is looked up on the backend at run time.
  auto* adder = dynamic_cast<nusp::DataAdder*>(backend_.get());
  if (!adder) return base::Unexpected(nusp::ErrPathUnsupported);
  auto r = adder->Add(ctx, objectPath, message);
  if (r) refreshAfterMutation();
  return r;
}

base::Error persistentDataModelCache::Warmup(const base::Context& ctx) {
  // A backend without a warm-up step goes straight to the first pass; a failed warm-up returns
  // before any pass.
  if (auto* w = dynamic_cast<Warmer*>(backend_.get())) {
    if (auto e = w->Warmup(ctx)) return e;
  }
  return Refresh(ctx);
}

}  // namespace rodiravo::agent
