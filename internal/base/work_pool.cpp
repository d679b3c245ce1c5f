/*
 * Queues functions by lane and runs them on threads started as items arrive. Submit decides under
 * mu_ whether an item is taken and who is woken for it; workers, RunOne and Wait then share one
 * path: takeLocked picks an item, runTaken runs it without the lock, finishLocked settles the
 * counts. Close refuses new items first, then drops or drains the queue, cancels the context and
 * joins the threads.
 */
#include "internal/base/work_pool.hpp"

#include <algorithm>
#include <system_error>

#include "internal/base/tasks.hpp"

namespace rodiravo::base {

WorkPool::WorkPool(std::string name, size_t maxWorkers, size_t maxQueued)
    : name_(std::move(name)),
      maxWorkers_(std::max<size_t>(maxWorkers, 1)),
      ownBounds_{.limit = std::max<size_t>(maxWorkers, 1), .maxQueued = maxQueued} {
  auto [ctx, cancel] = WithCancel(Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

WorkPool::~WorkPool() { Close(false); }

WorkPool::Submitted WorkPool::Submit(Lane lane, const Bounds& b, uint64_t cost, std::function<void()> fn) {
  std::unique_lock l(mu_);
  if (closed_) {
    ++dropped_;
    return Submitted::Closed;
  }
  auto& st = lanes_[lane];
  st.limit = std::max<size_t>(b.limit, 1);
  // A lane at its limit waits for its own workers to come back for it.
  const bool runnable = st.running < st.limit;
  // Workers already asked to wake still count in waiting_ until they run, so only the surplus is
  // free for this item.
  const bool idleWorker = runnable && waiting_ > wakes_;
  const bool started = runnable && !idleWorker && workers_.size() < maxWorkers_ && startWorkerLocked();
  const bool promise = (idleWorker || started) && st.running + st.promised < st.limit;
  // The bound adds the items workers are on their way to take. With 2 workers and maxQueued 1, two
  // submissions each start a worker and raise promised to 2; the third passes as 2 < 1 + 2, the
  // fourth is dropped at 3. The cost test is skipped for an empty queue, which lets one oversized
  // item in.
  if (st.q.size() >= b.maxQueued + st.promised + (promise ? 1 : 0) ||
      (!st.q.empty() && st.cost + cost > b.maxCost)) {
    // The lookup above may have just created this lane; a refused item must not leave an empty one
    // behind.
    if (st.q.empty() && st.running == 0) lanes_.erase(lane);
    ++dropped_;
    return Submitted::Dropped;
  }
  // A lane stands in order_ once, and only while it has queued items.
  if (st.q.empty()) order_.push_back(lane);
  st.q.push_back(queuedItem{std::move(fn), cost});
  st.cost += cost;
  ++queued_;
  if (promise) ++st.promised;
  if (idleWorker) {
    ++wakes_;
    work_.notify_one();
  }
  if (!runnable || idleWorker || started) return Submitted::Queued;
  // Every worker is busy (or none can start): the item waits its turn.
  return workers_.empty() ? Submitted::NoWorker : Submitted::Queued;
}

bool WorkPool::TrySubmit(std::function<void()> fn) {
  const auto r = Submit(Lane{}, ownBounds_, 0, std::move(fn));
  return r == Submitted::Queued || r == Submitted::NoWorker;
}

bool WorkPool::startWorkerLocked() {
  try {
    if (beforeThreadStart) beforeThreadStart();
    workers_.emplace_back([this] { workerLoop(); });
    return true;
  } catch (const std::system_error&) {
    ++startFailures_;
    return false;
  }
}

bool WorkPool::takeLocked(item& out) {
  for (size_t i = 0; i < order_.size(); ++i) {
    const Lane lane = order_[i];
    auto it = lanes_.find(lane);
    // A lane at its limit is passed over but keeps its place, so its turn comes first once a
    // worker is free for it.
    if (it == lanes_.end() || it->second.running >= it->second.limit) continue;
    auto& st = it->second;
    out.lane = lane;
    out.fn = std::move(st.q.front().fn);
    st.cost -= st.q.front().cost;
    st.q.pop_front();
    if (st.promised > 0) --st.promised;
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

void WorkPool::finishLocked(const Lane& lane) {
  --running_;
  auto it = lanes_.find(lane);
  if (it != lanes_.end()) {
    --it->second.running;
    if (it->second.q.empty() && it->second.running == 0) lanes_.erase(it);
  }
  idle_.notify_all();
}

void WorkPool::runItem(item& it) {
  (void)RunGuarded(
      [&]() -> Error {
        it.fn();
        return {};
      },
      name_);
  it.fn = nullptr;  // whatever the item held goes now, outside the lock
}

// Enters and returns with the lock held. The item counts as running in between, so Wait does not
// return early and the lane stays in lanes_.
void WorkPool::runTaken(std::unique_lock<std::mutex>& l, item& it) {
  l.unlock();
  runItem(it);
  l.lock();
  finishLocked(it.lane);
}

void WorkPool::workerLoop() {
  std::unique_lock l(mu_);
  for (;;) {
    item it;
    if (takeLocked(it)) {
      runTaken(l, it);
      continue;
    }
    // Tested only after no item could be taken, so a draining Close still gets its queue run.
    if (closed_) return;
    ++waiting_;
    // Needs no predicate: after a wake for whatever reason the loop looks for an item again.
    work_.wait(l);
    --waiting_;
    if (wakes_ > 0) --wakes_;
  }
}

bool WorkPool::RunOne() {
  std::unique_lock l(mu_);
  item it;
  if (!takeLocked(it)) return false;
  runTaken(l, it);
  return true;
}

void WorkPool::Wait() {
  std::unique_lock l(mu_);
  for (;;) {
    if (queued_ == 0 && running_ == 0) return;
    // Without workers nobody else may come for the queue, so the caller runs it here.
    if (workers_.empty()) {
      item it;
      if (takeLocked(it)) {
        runTaken(l, it);
        continue;
      }
    }
    idle_.wait(l);
  }
}

void WorkPool::Close(bool drain) {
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
        st.promised = 0;
      }
      order_.clear();
      std::erase_if(lanes_, [](const auto& kv) { return kv.second.running == 0; });
    }
    work_.notify_all();
  }
  // Destroyed outside the lock, since what the functions hold may run code of its own as it goes.
  dropped.clear();
  if (drain) Wait();
  // Items still running see the cancel; what drained ran before it.
  cancel_();
  {
    std::lock_guard l(mu_);
    workers.swap(workers_);
  }
  // Joined without mu_, which a worker needs to finish its item and leave its loop.
  for (auto& t : workers) t.join();
}

size_t WorkPool::Workers() const {
  return locked([&] { return workers_.size(); });
}
size_t WorkPool::Queued() const {
  return locked([&] { return queued_; });
}
size_t WorkPool::Running() const {
  return locked([&] { return running_; });
}
std::pair<size_t, size_t> WorkPool::Load() const {
  return locked([&] { return std::pair{running_, queued_}; });
}
uint64_t WorkPool::Dropped() const {
  return locked([&] { return dropped_; });
}
uint64_t WorkPool::StartFailures() const {
  return locked([&] { return startFailures_; });
}

}  // namespace rodiravo::base
