#include "internal/agent/task_pool.hpp"

#include "internal/base/clock.hpp"
#include "internal/base/tasks.hpp"
#include "internal/nusp/record.hpp"
#include "internal/nusp/schema_tables.hpp"

namespace rodiravo::agent {

TaskPool::TaskPool(std::string name, size_t maxWorkers, size_t maxQueued)
    : name_(std::move(name)), maxWorkers_(maxWorkers < 1 ? 1 : maxWorkers), maxQueued_(maxQueued) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

TaskPool::~TaskPool() {
  std::vector<std::thread> workers;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    dropped.swap(queue_);
    workers.swap(workers_);
  }
  cancel_();
  cv_.notify_all();
  dropped.clear();
  for (auto& t : workers) t.join();
}

bool TaskPool::TrySubmit(std::function<void()> fn) {
  std::lock_guard l(mu_);
  if (closed_) {
    ++dropped_;
    return false;
  }
  if (queue_.size() >= idle_ && workers_.size() < maxWorkers_) {
    ++idle_;  // counted idle until it takes its first task
    workers_.emplace_back([this] { loop(); });
  }
  if (queue_.size() >= idle_ + maxQueued_) {
    ++dropped_;
    return false;
  }
  queue_.push_back(std::move(fn));
  cv_.notify_one();
  return true;
}

uint64_t TaskPool::Dropped() const {
  std::lock_guard l(mu_);
  return dropped_;
}

size_t TaskPool::Workers() const {
  std::lock_guard l(mu_);
  return workers_.size();
}

std::pair<size_t, size_t> TaskPool::Load() const {
  std::lock_guard l(mu_);
  return {workers_.size() - idle_, queue_.size()};
}

void TaskPool::loop() {
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    l.unlock();
    (void)base::RunGuarded(
        [&]() -> base::Error {
          fn();
          return {};
        },
        name_);
    fn = nullptr;  // what the task held goes before the worker waits again
    l.lock();
    ++idle_;
  }
}

namespace {

// The process-wide objects the pools' tasks use are made before a pool, so
// they are destroyed after it: at exit the pool joins tasks that may still
// encode or decode.
bool touchSharedObjects() {
  (void)nusp::SharedCompressingEncoder();
  (void)nusp::SharedPlainEncoder();
  (void)nusp::SharedDecoder();
  (void)nusp::GetSchema();
  (void)base::SystemClock();
  return true;
}

}  // namespace

// A pool whose tasks hand work to another pool is made after it, so it is
// destroyed (and its workers joined) first: at exit a request still
// running may queue a notification, a long Operate waits on a request.
TaskPool& requestTasks() {
  static const bool touched = touchSharedObjects() && (backgroundTasks(), true);
  static TaskPool pool("nusp request", 32, 64);
  (void)touched;
  return pool;
}

TaskPool& operateTasks() {
  static const bool touched = touchSharedObjects() && (requestTasks(), true);
  static TaskPool pool("nusp operate", 16, 32);
  (void)touched;
  return pool;
}

TaskPool& shortOperateTasks() {
  static const bool touched = touchSharedObjects() && (requestTasks(), true);
  static TaskPool pool("nusp short operate", 8, 16);
  (void)touched;
  return pool;
}

TaskPool& backgroundTasks() {
  static const bool touched = touchSharedObjects();
  static TaskPool pool("nusp background", 64, 1024);
  (void)touched;
  return pool;
}

}  // namespace rodiravo::agent
