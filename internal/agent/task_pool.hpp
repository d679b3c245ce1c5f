// A bounded pool of worker threads for work started per outside message:
// it grows with load up to its worker bound, queues a bounded number of
// tasks beyond that, and drops (and counts) whatever comes on top, so a
// flood never starts a thread per message. Tasks that throw are logged
// ("panic: ...") and the worker goes on.
//
// Thread-safe. The destructor cancels Context(), drops what is still queued
// and joins every worker, so it must not run on one of its own workers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"

namespace rodiravo::agent {

class TaskPool {
 public:
  TaskPool(std::string name, size_t maxWorkers, size_t maxQueued);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues fn; false when the pool is full or closed (fn is dropped).
  bool TrySubmit(std::function<void()> fn);
  uint64_t Dropped() const;
  size_t Workers() const;
  // Tasks running and tasks waiting now.
  std::pair<size_t, size_t> Load() const;
  // Done when the pool shuts down; long waits inside tasks watch it.
  const base::Context& Context() const { return ctx_; }

 private:
  void loop();

  const std::string name_;
  const size_t maxWorkers_;
  const size_t maxQueued_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  bool closed_ = false;
  uint64_t dropped_ = 0;
  std::vector<std::thread> workers_;
};

// The process's pools: controller request tasks, and the runtime's short
// background tasks (refresh passes, timers, notifications, warm-up).
TaskPool& requestTasks();
TaskPool& backgroundTasks();
// Operates that run longer than a request's usual deadline, off the
// peer's handler lanes, by class: upgrades, backups and restores on one
// pool; the short ones (reboots, restarts, console actions) on another,
// so a queue full of upgrades never keeps out a reboot.
TaskPool& operateTasks();
TaskPool& shortOperateTasks();

}  // namespace rodiravo::agent
