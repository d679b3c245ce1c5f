// Time behind an interface so tests do not sleep for real. SystemClock() is
// the real one; FakeClock moves only when a test calls Advance. Both are
// thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/channel.hpp"
#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"

namespace rodiravo::base {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;

  virtual WallTime Now() = 0;
  virtual SteadyTime SteadyNow() = 0;
  // Nil after the full time d, or ctx.Err() as soon as ctx is done.
  virtual Error SleepFor(const Context& ctx, std::chrono::nanoseconds d) = 0;
  // Nil once SteadyNow() has reached t (at once when it has), or ctx.Err()
  // as soon as ctx is done. Sleeping for t minus a reading instead wakes
  // late by whatever time passes between the reading and the sleep.
  virtual Error SleepUntil(const Context& ctx, SteadyTime t);
};

// The process's real clock (a shared instance that lives forever).
Clock& SystemClock();

// A clock for tests: starts at a fixed wall time and moves only on Advance,
// which wakes every sleeper whose time has come, in order of wake time.
class FakeClock : public Clock {
 public:
  FakeClock();
  explicit FakeClock(WallTime start);

  WallTime Now() override;
  SteadyTime SteadyNow() override;
  Error SleepFor(const Context& ctx, std::chrono::nanoseconds d) override;
  Error SleepUntil(const Context& ctx, SteadyTime t) override;

  // Moves time forward and wakes the sleepers that are due.
  void Advance(std::chrono::nanoseconds d);
  // Number of callers sleeping right now.
  size_t Sleepers();
  // Blocks until at least n callers sleep (or ctx is done); lets a test
  // know a task reached its sleep before it advances. True when reached.
  bool BlockUntilSleepers(const Context& ctx, size_t n);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  WallTime wall_;
  SteadyTime steady_;
  size_t sleepers_ = 0;

  Error sleepLocked(std::unique_lock<std::mutex>& lk, const Context& ctx, SteadyTime wake);
};

// Runs pass every period on clock until ctx is done (the first pass after
// one period). A period of zero or less throws std::invalid_argument
// ("non-positive interval for NewTicker"), as does the Ticker's constructor. A pass that throws is logged as "panic: <what>" (after
// name, when given) and the loop goes on.
void TickLoop(const Context& ctx, Clock& clock, std::chrono::nanoseconds period,
              const std::function<void()>& pass, std::string_view name = {});

// A ticker with a Go-like channel: a tick every period on C(), dropped when
// the reader is behind (capacity 1). Owns one thread, stopped and joined by
// Stop() or the destructor (both from the owner's thread); clock must
// outlive it. Not copyable.
class Ticker {
 public:
  Ticker(Clock& clock, std::chrono::nanoseconds period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  Channel<Clock::WallTime>& C() { return ch_; }
  void Stop();

 private:
  Channel<Clock::WallTime> ch_{1};
  Context ctx_;
  CancelFunc cancel_;
  std::jthread thread_;
};

}  // namespace rodiravo::base
