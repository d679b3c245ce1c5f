// Channel<T>: a bounded multi-producer multi-consumer queue for hand-offs
// between tasks. All members are thread-safe. TrySend never blocks: a full
// (or closed) channel drops the value and counts it. After Close, receivers
// drain what is queued and then get ErrChannelClosed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::base {

extern const Error& ErrChannelClosed;  // "channel closed"

template <class T>
class Channel {
 public:
  // capacity is at least 1.
  explicit Channel(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues v if there is room; otherwise drops it, counts it, returns false.
  bool TrySend(T v) {
    {
      std::lock_guard lk(mu_);
      if (!closed_ && q_.size() < cap_) {
        q_.push_back(std::move(v));
        notEmpty_.notify_one();
        return true;
      }
    }
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }

  // Waits for room. Nil on success, ErrChannelClosed, or ctx.Err().
  Error Send(const Context& ctx, T v) {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, ctx.StopToken(), [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return ErrChannelClosed;
    if (q_.size() >= cap_) return ctx.Err();
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return {};
  }

  // Waits for a value. ErrChannelClosed once closed and drained, or ctx.Err().
  Result<T> Recv(const Context& ctx) {
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, ctx.StopToken(), [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) {
      if (closed_) return Unexpected(ErrChannelClosed);
      return Unexpected(ctx.Err());
    }
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return Result<T>(std::move(v));
  }

  // A queued value if there is one.
  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }

  // Idempotent. Wakes every waiting sender (ErrChannelClosed) and receiver.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t Capacity() const noexcept { return cap_; }
  // Values lost to TrySend on a full or closed channel.
  uint64_t Dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::deque<T> q_;
  bool closed_ = false;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace rodiravo::base
