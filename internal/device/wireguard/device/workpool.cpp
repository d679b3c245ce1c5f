/*
 * Runs submitted callbacks on worker threads, lane by lane, with all shared state under one mutex.
 * Submit queues an item, then wakes an idle worker or starts one; workers loop through taking,
 * running and finishing, and RunOne and Wait can do the same on the caller's thread. Callbacks run
 * with the mutex released, so they may submit more work. Close stops intake before it drains or
 * drops the queue and joins the workers.
 */
#include "internal/device/wireguard/device/workpool.hpp"

#include <algorithm>
#include <system_error>

namespace rodiravo::wg::device {

workPool::workPool(size_t maxWorkers) : maxWorkers_(std::max<size_t>(maxWorkers, 1)) {}

workPool::~workPool() { Close(true); }

workPool::Submitted workPool::Submit(Lane lane, const Bounds& b, uint64_t cost, std::function<void()> fn) {
  std::unique_lock l(mu_);
  if (closed_) return Submitted::Closed;
  auto& st = lanes_[lane];
  // An empty queue takes an item of whatever cost. With maxCost 100, a cost of 150 enters an empty
  // queue, but 50 is dropped behind a queued 60.
  if (st.q.size() >= b.maxQueued || (!st.q.empty() && st.cost + cost > b.maxCost)) {
    if (st.q.empty() && st.running == 0) lanes_.erase(lane);
    return Submitted::Dropped;
  }
  st.limit = std::max<size_t>(b.limit, 1);
  // A lane is in order_ once while it has queued items, so only the first one adds it.
  if (st.q.empty()) order_.push_back(lane);
  st.q.push_back(queuedItem{std::move(fn), cost});
  st.cost += cost;
  ++queued_;
  if (st.running >= st.limit) return Submitted::Queued;  // the lane's own worker comes back for it
  // Workers already notified may not have woken yet. With one idle worker and two quick
  // submissions, the second sees waiting_ 1 and wakes_ 1 and tries to start a thread instead.
  if (waiting_ > wakes_) {
    ++wakes_;
    work_.notify_one();
    return Submitted::Queued;
  }
  if (workers_.size() < maxWorkers_ && startWorkerLocked()) return Submitted::Queued;
  // Every worker is busy (or none can start): the item waits its turn.
  return workers_.empty() ? Submitted::NoWorker : Submitted::Queued;
}

bool workPool::startWorkerLocked() {
  try {
    if (beforeThreadStart) beforeThreadStart();
    workers_.emplace_back([this] { workerLoop(); });
    return true;
  } catch (const std::system_error&) {
    ++startFailures_;
    return false;
  }
}

bool workPool::takeLocked(item& out) {
  for (size_t i = 0; i < order_.size(); ++i) {
    const Lane lane = order_[i];
    auto it = lanes_.find(lane);
    // A lane at its limit is passed over but keeps its place in the order.
    if (it == lanes_.end() || it->second.running >= it->second.limit) continue;
    auto& st = it->second;
    out.lane = lane;
    out.fn = std::move(st.q.front().fn);
    st.cost -= st.q.front().cost;
    st.q.pop_front();
    ++st.running;
    --queued_;
    ++running_;
    order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(i));
    // Round robin: a lane with more waiting goes to the back.
    if (!st.q.empty()) order_.push_back(lane);
    return true;
  }
  return false;
}

void workPool::finishLocked(const Lane& lane) {
  --running_;
  auto it = lanes_.find(lane);
  if (it != lanes_.end()) {
    --it->second.running;
    if (it->second.q.empty() && it->second.running == 0) lanes_.erase(it);
  }
  idle_.notify_all();
}

void workPool::runItem(item& it) {
  try {
    it.fn();
  } catch (...) {
    // Items catch and report their own faults; this only keeps the worker.
  }
  it.fn = nullptr;  // whatever the item held goes now, outside the lock
}

void workPool::workerLoop() {
  std::unique_lock l(mu_);
  for (;;) {
    item it;
    if (takeLocked(it)) {
      l.unlock();
      runItem(it);
      l.lock();
      finishLocked(it.lane);
      continue;
    }
    // Checked only after no item could be taken, so a draining close still empties the queue.
    if (closed_) return;
    ++waiting_;
    work_.wait(l);
    --waiting_;
    if (wakes_ > 0) --wakes_;
  }
}

bool workPool::RunOne() {
  std::unique_lock l(mu_);
  item it;
  if (!takeLocked(it)) return false;
  l.unlock();
  runItem(it);
  l.lock();
  finishLocked(it.lane);
  return true;
}

void workPool::Wait() {
  std::unique_lock l(mu_);
  for (;;) {
    if (queued_ == 0 && running_ == 0) return;
    if (workers_.empty()) {
      item it;
      if (takeLocked(it)) {
        l.unlock();
        runItem(it);
        l.lock();
        finishLocked(it.lane);
        continue;
      }
    }
    idle_.wait(l);
  }
}

void workPool::Close(bool drain) {
  // Declared outside the locked block so that the dropped callbacks, and what they captured, are
  // destroyed without mu_ held.
  std::vector<std::function<void()>> dropped;
  std::vector<std::thread> workers;
  {
    std::unique_lock l(mu_);
    closed_ = true;
    if (!drain) {
      for (auto& [_, st] : lanes_) {
        for (auto& q : st.q) dropped.push_back(std::move(q.fn));
        queued_ -= st.q.size();
        st.q.clear();
        st.cost = 0;
      }
      order_.clear();
      // Lanes with running items stay, because finishLocked still has to count those down.
      std::erase_if(lanes_, [](const auto& kv) { return kv.second.running == 0; });
    }
    work_.notify_all();
  }
  dropped.clear();
  if (drain) Wait();
  {
    std::lock_guard l(mu_);
    workers.swap(workers_);
  }
  // Joined without mu_, which each worker needs in order to finish its item and see closed_.
  for (auto& t : workers) t.join();
}

size_t workPool::Workers() {
  std::lock_guard l(mu_);
  return workers_.size();
}

size_t workPool::Queued() {
  std::lock_guard l(mu_);
  return queued_;
}

size_t workPool::Running() {
  std::lock_guard l(mu_);
  return running_;
}

uint64_t workPool::StartFailures() {
  std::lock_guard l(mu_);
  return startFailures_;
}

}  // namespace rodiravo::wg::device
