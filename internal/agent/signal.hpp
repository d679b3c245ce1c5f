// A one-shot broadcast signal: closed once, waited on by any number of
// tasks, each of which may give up when its context ends. Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>

#include "internal/base/context.hpp"

namespace rodiravo::agent {

class oneShotSignal {
 public:
  // Idempotent.
  void Close() {
    {
      std::lock_guard l(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard l(mu_);
    return done_;
  }
  // True once closed; false when ctx ended first.
  bool Wait(const base::Context& ctx) {
    std::unique_lock l(mu_);
    return cv_.wait(l, ctx.StopToken(), [&] { return done_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;
};

}  // namespace rodiravo::agent
