// A small bounded pool of tasks for work that must not run on the task
// that noticed it: hook calls for received control messages and timer
// expiries. At most maxWorkers threads, started on demand and kept until
// Close. Every item belongs to a lane; a lane runs at most `limit` of its
// items at once (limit 1: one after another, in submission order) and
// holds at most `maxQueued` waiting ones costing at most `maxCost` in all
// (bytes, say; one item alone may cost more), so one busy or flooding lane
// can hold at most `limit` workers and never grows without bound. A thread that
// cannot be started is survived: the item waits for a running worker, a
// later start, or RunOne/Wait on the caller's task. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace rodiravo::wg::device {

class workPool {
 public:
  // A lane: an owner (a peer, a timer's peer) and a kind of work.
  struct Lane {
    const void* owner = nullptr;
    uint32_t kind = 0;
    bool operator==(const Lane&) const = default;
  };
  enum class Submitted {
    Queued,    // waiting or running
    NoWorker,  // queued, but no worker runs and none could be started
    Dropped,   // the lane's queue is full
    Closed,    // the pool is closed
  };

  explicit workPool(size_t maxWorkers);
  ~workPool();
  workPool(const workPool&) = delete;
  workPool& operator=(const workPool&) = delete;

  struct Bounds {
    size_t limit = 1;
    size_t maxQueued = 1;
    uint64_t maxCost = UINT64_MAX;
  };
  Submitted Submit(Lane lane, const Bounds& b, uint64_t cost, std::function<void()> fn);
  // Runs one item that may start now on the calling task; false when none.
  bool RunOne();
  // Waits until nothing is queued or running; runs items itself while no
  // worker exists.
  void Wait();
  // Refuses new items; drain runs what is queued, otherwise it is dropped.
  // Waits for running items and joins the workers. Not from a worker.
  void Close(bool drain);

  size_t Workers();
  size_t Queued();
  size_t Running();
  uint64_t StartFailures();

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
  };
  struct item {
    Lane lane;
    std::function<void()> fn;
  };

  bool takeLocked(item& out);
  void finishLocked(const Lane& lane);
  bool startWorkerLocked();
  void workerLoop();
  void runItem(item& it);

  const size_t maxWorkers_;
  std::mutex mu_;
  std::condition_variable work_;  // an item may be runnable, or closing
  std::condition_variable idle_;  // an item finished
  std::unordered_map<Lane, laneState, LaneHash> lanes_;
  std::deque<Lane> order_;  // lanes with queued items, oldest turn first
  std::vector<std::thread> workers_;
  size_t waiting_ = 0;  // workers blocked on work_
  size_t wakes_ = 0;    // of them, already asked to wake
  size_t queued_ = 0;
  size_t running_ = 0;
  uint64_t startFailures_ = 0;
  bool closed_ = false;
};

}  // namespace rodiravo::wg::device
