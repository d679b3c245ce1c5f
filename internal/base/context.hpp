// Cancellation and deadlines. A Context is a cheap handle to shared state
// (parent link, stop source, optional deadline, done callbacks); copies share
// that state and every member is safe to call from any thread. A child is
// cancelled when its parent is; cancelling a child never touches the parent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "internal/base/errors.hpp"

namespace rodiravo::base {

// The only two errors Err() returns; their texts are matched by peers.
extern const Error& ErrCanceled;          // "context canceled"
extern const Error& ErrDeadlineExceeded;  // "context deadline exceeded"

namespace detail {
struct ContextState;
}
struct ContextFactory;

// Handle returned by Context::OnDone. Copyable; Stop() from any thread.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  // Removes the callback; true when it had not run yet (and now never will).
  // Does not wait for a callback that is already running.
  bool Stop();

 private:
  friend class Context;
  DoneRegistration(std::weak_ptr<detail::ContextState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  std::weak_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

// What Done() gives: something to wait on, or a stop_token for
// condition_variable_any / poll loops.
class DoneSignal {
 public:
  // Blocks until the context is done (forever for Background()).
  void Wait() const;
  // Waits at most d; true when the context is done.
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool IsDone() const noexcept;
  // Stops when the context is done (cancel, parent, or deadline).
  std::stop_token StopToken() const noexcept;

 private:
  friend class Context;
  explicit DoneSignal(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Same as Background().
  Context();

  DoneSignal Done() const { return DoneSignal(state_); }
  // Nil while live; then exactly ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  bool IsDone() const noexcept;
  // The earliest deadline along the parent chain, if any.
  std::optional<TimePoint> Deadline() const noexcept;
  std::stop_token StopToken() const noexcept;
  // Runs cb once when the context is done, on the thread that finished it
  // (or at once, on this thread, if it is already done). cb must not throw.
  DoneRegistration OnDone(std::function<void()> cb) const;

 private:
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Cancels its context with ErrCanceled; idempotent, callable from any thread,
// and fine to call after the context is done. Copyable.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend struct ContextFactory;
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// The root: never cancelled, no deadline. A child stays registered with its
// parent until one of them is done: call its CancelFunc when finished with it.
Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Done at tp (steady clock) with ErrDeadlineExceeded, or earlier on cancel.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint tp);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);

// tp + d, held at the time point's range instead of wrapping round.
std::chrono::steady_clock::time_point SaturatingAdd(std::chrono::steady_clock::time_point tp,
                                                   std::chrono::nanoseconds d) noexcept;
std::chrono::system_clock::time_point SaturatingAdd(std::chrono::system_clock::time_point tp,
                                                    std::chrono::nanoseconds d) noexcept;

// Sleeps d; returns nil after the full time, or ctx.Err() as soon as ctx is done.
Error SleepFor(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace rodiravo::base
