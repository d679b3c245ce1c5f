// Small concurrency pieces of the engine: a bounded closeable FIFO on a
// fixed ring (no allocation per item), a wait group, a completion flag
// that one task sets and another waits on (in place of a mutex unlocked by
// a task other than its owner), and a free-list pool. These are the data
// path's own, not base::WorkPool: a packet batch is handed over with no
// allocation, no function object and no lane lookup, to consumers kept warm.
#pragma once

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/wait_word.hpp"

namespace rodiravo::wg::device {

// Set once by the task that finishes a piece of work, waited on by the
// task that consumes it; Reset before reuse. One atomic word: setting and
// checking cost no system call unless a waiter already sleeps (the sleep is
// base's WaitWord: the futex on Linux, WaitOnAddress on Windows).
class Completion {
 public:
  void Set() {
    if (word_.exchange(kDone, std::memory_order_acq_rel) == kSleeping) base::WakeWordAll(word_);
  }
  void Wait() {
    uint32_t v = word_.load(std::memory_order_acquire);
    while (v != kDone) {
      if (v == kPending && !word_.compare_exchange_weak(v, kSleeping, std::memory_order_acq_rel)) continue;
      base::WaitWord(word_, kSleeping);
      v = word_.load(std::memory_order_acquire);
    }
  }
  void Reset() { word_.store(kPending, std::memory_order_release); }

 private:
  static constexpr uint32_t kPending = 0, kDone = 1, kSleeping = 2;
  std::atomic<uint32_t> word_{kPending};
};

// Thread-safe, any number of producers and consumers; first in, first out
// (an item handed straight to a parked consumer overtakes none, as
// consumers park only while the ring is empty). Close refuses new items
// and wakes parked consumers empty-handed; what is queued is still popped.
template <class T>
class BoundedQueue {
 public:
  // The ring grows on demand up to capacity (most queues stay short, and a
  // device may hold many peers), then stays: no allocation once warm.
  explicit BoundedQueue(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  // With a weight per item (packets of a container): Weight() is the sum
  // over the items held.
  BoundedQueue(size_t capacity, size_t (*weigh)(const T&)) : cap_(capacity == 0 ? 1 : capacity), weigh_(weigh) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room; false (value dropped) when the queue is closed.
  bool Push(T v) {
    std::unique_lock l(mu_);
    notFull_.wait(l, [&] { return closed_ || size_ < cap_; });
    if (closed_) return false;
    return give(v, l);
  }
  bool TryPush(T v) { return TryPushOrKeep(v); }
  // Like TryPush, but v is moved from only when the queue takes it.
  bool TryPushOrKeep(T& v) {
    std::unique_lock l(mu_);
    if (closed_ || size_ >= cap_) return false;
    return give(v, l);
  }
  // Waits for an item; nullopt once closed and empty.
  std::optional<T> Pop() {
    Sleeper me;
    {
      std::lock_guard l(mu_);
      if (size_ > 0) {
        T v = take();
        notFull_.notify_one();
        return v;
      }
      if (closed_) return std::nullopt;
      sleepers_.push_back(&me);
    }
    me.ready.Wait();
    return std::move(me.item);  // empty when woken by Close
  }
  std::optional<T> TryPop() {
    std::lock_guard l(mu_);
    if (size_ == 0) return std::nullopt;
    T v = take();
    notFull_.notify_one();
    return v;
  }
  size_t Size() const {
    std::lock_guard l(mu_);
    return size_;
  }
  size_t Capacity() const { return cap_; }
  // Consumers parked in Pop and not yet handed an item.
  size_t Sleeping() const {
    std::lock_guard l(mu_);
    return sleepers_.size();
  }
  size_t Weight() const {
    std::lock_guard l(mu_);
    return weight_;
  }
  void Close() {
    std::vector<Sleeper*> wake;
    {
      std::lock_guard l(mu_);
      closed_ = true;
      wake.swap(sleepers_);
      notFull_.notify_all();
    }
    for (Sleeper* s : wake) s->ready.Set();
  }

 private:
  // A consumer parked in Pop, with its own wait word. A producer hands its
  // item straight to a sleeper, which then returns without taking the
  // queue's lock again (a woken consumer that had to would often find the
  // producer still holding it, and sleep a second time). The newest sleeper
  // is served first: with several consumers (the crypto workers) the few
  // that keep up with the load stay warm on their CPUs, and the rest stay
  // asleep instead of each being woken in turn from a long idle, which
  // costs far more on a virtual machine's idle CPU.
  struct Sleeper {
    std::optional<T> item;
    Completion ready;
  };
  // Queues v, or gives it to the newest sleeper (sleepers wait only while
  // the ring is empty, so the order stays first in, first out). Unlocks l.
  bool give(T& v, std::unique_lock<std::mutex>& l) {
    if (sleepers_.empty()) {
      put(std::move(v));
      return true;
    }
    Sleeper* s = sleepers_.back();
    sleepers_.pop_back();
    s->item.emplace(std::move(v));
    l.unlock();
    s->ready.Set();  // s stays until this: its owner waits for it
    return true;
  }
  void put(T v) {
    if (size_ == ring_.size()) {
      std::vector<T> bigger(std::min(cap_, std::max<size_t>(8, ring_.size() * 2)));
      for (size_t i = 0; i < size_; ++i) bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
      ring_.swap(bigger);
      head_ = 0;
    }
    if (weigh_) weight_ += weigh_(v);
    ring_[(head_ + size_) % ring_.size()] = std::move(v);
    ++size_;
  }
  T take() {
    T v = std::move(ring_[head_]);
    ring_[head_] = T{};
    if (weigh_) weight_ -= weigh_(v);
    head_ = (head_ + 1) % ring_.size();
    --size_;
    return v;
  }
  mutable std::mutex mu_;
  std::condition_variable notFull_;
  std::vector<Sleeper*> sleepers_;
  std::vector<T> ring_;
  size_t cap_;
  size_t head_ = 0, size_ = 0;
  size_t (*weigh_)(const T&) = nullptr;
  size_t weight_ = 0;
  bool closed_ = false;
};

class WaitGroup {
 public:
  void Add(int n) {
    std::function<void()> fire;
    {
      std::lock_guard l(mu_);
      count_ += n;
      if (count_ <= 0) {
        cv_.notify_all();
        fire.swap(onZero_);
      }
    }
    if (fire) fire();
  }
  // Runs fn once, on the task whose Add or Done brings the count to zero
  // (in place of a thread that only waits for that).
  void OnZero(std::function<void()> fn) {
    std::lock_guard l(mu_);
    onZero_ = std::move(fn);
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return count_ <= 0; });
  }
  int Count() {
    std::lock_guard l(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  std::function<void()> onZero_;
};

// A free list with a constructor for new items and an optional limit
// (0 = none: Get never waits). Ptr is unique_ptr<T> or, for items that
// several queues hold at once, shared_ptr<T> (returned by the last user).
template <class T, class Ptr = std::unique_ptr<T>>
class WaitPool {
 public:
  WaitPool(std::function<Ptr()> make, uint32_t max = 0) : make_(std::move(make)), max_(max) {}

  Ptr Get() {
    std::unique_lock l(mu_);
    if (max_ != 0) {
      cv_.wait(l, [&] { return count_ < max_; });
      ++count_;
    }
    if (!free_.empty()) {
      auto v = std::move(free_.back());
      free_.pop_back();
      return v;
    }
    l.unlock();
    return make_();
  }
  void Put(Ptr v) {
    if (!v) return;
    std::lock_guard l(mu_);
    free_.push_back(std::move(v));
    if (max_ != 0) {
      --count_;
      cv_.notify_one();
    }
  }
  // Get n times, appending to out, under one hold of the lock: the tasks
  // that take and those that return share it, and a packet's worth of
  // lock traffic each way costs more than the items.
  void GetMany(size_t n, std::vector<Ptr>& out) {
    if (max_ != 0) {
      for (size_t i = 0; i < n; ++i) out.push_back(Get());
      return;
    }
    size_t made = n;
    {
      std::lock_guard l(mu_);
      const size_t take = std::min(n, free_.size());
      for (size_t i = 0; i < take; ++i) {
        out.push_back(std::move(free_.back()));
        free_.pop_back();
      }
      made = n - take;
    }
    for (size_t i = 0; i < made; ++i) out.push_back(make_());
  }
  // Put of every item of vs under one hold of the lock; vs is left empty.
  void PutMany(std::vector<Ptr>& vs) {
    {
      std::lock_guard l(mu_);
      for (auto& v : vs) {
        if (!v) continue;
        free_.push_back(std::move(v));
        if (max_ != 0) --count_;
      }
      if (max_ != 0) cv_.notify_all();
    }
    vs.clear();
  }

 private:
  std::function<Ptr()> make_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Ptr> free_;
  uint32_t count_ = 0;
  uint32_t max_ = 0;
};

}  // namespace rodiravo::wg::device
