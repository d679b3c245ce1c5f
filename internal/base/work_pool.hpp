// The one small bounded pool of worker threads for background work and
// work started per outside message (hook calls, timer expiries, controller
// requests, announcements): never a thread per item.
//
// At most maxWorkers threads, started on demand (one per item that finds no
// idle worker) and kept until Close. Every item belongs to a lane (an owner
// and a kind of work); a lane runs at most `limit` of its items at once
// (limit 1: one after another, in submission order) and holds at most
// `maxQueued` items beyond those a worker is already on its way to take,
// costing at most `maxCost` in all (bytes, say; one item alone may cost
// more). What comes on top is dropped and counted, so one busy or flooding
// lane holds at most `limit` workers and never grows without bound. Lanes
// with waiting items take turns. A thread that cannot be started is
// survived: the item waits for a running worker, a later start, or
// RunOne/Wait on the caller's task. An item that throws is logged
// ("<name>: panic: ...") and the worker goes on.
//
// Thread-safe. Close (and the destructor, which drops what is queued) waits
// for running items and joins every worker, so it must not run on one of
// the pool's own workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"

namespace rodiravo::base {

class WorkPool {
 public:
  // A lane: an owner (a peer, a timer's peer) and a kind of work.
  struct Lane {
    const void* owner = nullptr;
    uint32_t kind = 0;
    bool operator==(const Lane&) const = default;
  };
  struct Bounds {
    size_t limit = 1;
    size_t maxQueued = 1;
    uint64_t maxCost = UINT64_MAX;
  };
  enum class Submitted {
    Queued,    // waiting or running
    NoWorker,  // queued, but no worker runs and none could be started
    Dropped,   // the lane's queue is full
    Closed,    // the pool is closed
  };

  // TrySubmit's items share one lane that may use every worker and hold
  // maxQueued waiting items.
  WorkPool(std::string name, size_t maxWorkers, size_t maxQueued = 0);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  Submitted Submit(Lane lane, const Bounds& b, uint64_t cost, std::function<void()> fn);
  // Queues fn on the pool's own lane; false when full or closed (fn is dropped).
  bool TrySubmit(std::function<void()> fn);
  // Runs one item that may start now on the calling task; false when none.
  bool RunOne();
  // Waits until nothing is queued or running; runs items itself while no
  // worker exists.
  void Wait();
  // Refuses new items and cancels Context(); drain runs what is queued,
  // otherwise it is dropped. Waits for running items and joins the workers.
  void Close(bool drain);

  // Done once the pool closes; long waits inside items watch it.
  const base::Context& Context() const { return ctx_; }
  size_t Workers() const;
  size_t Queued() const;
  size_t Running() const;
  // Items running and items waiting now.
  std::pair<size_t, size_t> Load() const;
  // Items refused, full or closed.
  uint64_t Dropped() const;
  uint64_t StartFailures() const;

  // For tests: stands in for thread creation (throws to fail it).
  std::function<void()> beforeThreadStart;

 private:
  struct LaneHash {
    size_t operator()(const Lane& l) const noexcept {
      return std::hash<const void*>{}(l.owner) ^ (size_t{l.kind} * 0x9E3779B97F4A7C15ull);
    }
  };
  struct queuedItem {
    std::function<void()> fn;
    uint64_t cost = 0;
  };
  struct laneState {
    std::deque<queuedItem> q;
    uint64_t cost = 0;
    size_t running = 0;
    size_t limit = 1;
    // Queued items a worker was woken or started for, not taken yet: they
    // count as running for the bound, so what a lane holds does not depend
    // on how soon its workers are scheduled.
    size_t promised = 0;
  };
  struct item {
    Lane lane;
    std::function<void()> fn;
  };

  template <class F>
  auto locked(F f) const {
    std::lock_guard l(mu_);
    return f();
  }
  bool takeLocked(item& out);
  void finishLocked(const Lane& lane);
  bool startWorkerLocked();
  void workerLoop();
  void runItem(item& it);
  void runTaken(std::unique_lock<std::mutex>& l, item& it);

  const std::string name_;
  const size_t maxWorkers_;
  const Bounds ownBounds_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable work_;  // an item may be runnable, or closing
  std::condition_variable idle_;  // an item finished
  std::unordered_map<Lane, laneState, LaneHash> lanes_;
  std::deque<Lane> order_;  // lanes with queued items, oldest turn first
  std::vector<std::thread> workers_;
  size_t waiting_ = 0;  // workers blocked on work_
  size_t wakes_ = 0;    // of them, already asked to wake
  size_t queued_ = 0;
  size_t running_ = 0;
  uint64_t dropped_ = 0;
  uint64_t startFailures_ = 0;
  bool closed_ = false;
};

}  // namespace rodiravo::base
