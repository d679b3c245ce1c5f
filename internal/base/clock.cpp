/*
 * Implements real time, manually advanced time and the periodic loop that runs on either.
 * FakeClock keeps its two times and its sleeper count under one mutex, and one condition variable
 * serves both sleepers waiting for time and tests waiting for sleepers. TickLoop sleeps towards
 * absolute times through the Clock interface. Ticker runs that loop on its own thread until Stop
 * cancels the context.
 */
#include "internal/base/clock.hpp"

#include <exception>
#include <stdexcept>

#include "internal/base/log.hpp"

namespace rodiravo::base {
namespace {

class systemClock final : public Clock {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() override { return std::chrono::steady_clock::now(); }
  Error SleepFor(const Context& ctx, std::chrono::nanoseconds d) override { return base::SleepFor(ctx, d); }
};

}  // namespace

Clock& SystemClock() {
  static auto* c = new systemClock;  // leaked: used by tasks that may outlive statics
  return *c;
}

// 2009-11-10 23:00:00 UTC, a start that is easy to spot in test output.
FakeClock::FakeClock() : FakeClock(WallTime(std::chrono::seconds(1257894000))) {}

FakeClock::FakeClock(WallTime start) : wall_(start), steady_(std::chrono::hours(1)) {}

Clock::WallTime FakeClock::Now() {
  std::lock_guard lk(mu_);
  return wall_;
}

Clock::SteadyTime FakeClock::SteadyNow() {
  std::lock_guard lk(mu_);
  return steady_;
}

Error Clock::SleepUntil(const Context& ctx, SteadyTime t) {
  const auto now = SteadyNow();
  // With a live context this is nil, so a time already reached counts as success.
  if (t <= now) return ctx.Err();
  return SleepFor(ctx, t - now);
}

Error FakeClock::SleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  std::unique_lock lk(mu_);
  if (Error err = ctx.Err()) return err;
  if (d <= std::chrono::nanoseconds::zero()) return {};
  // The wake time is fixed here, so advances add up: a 10 s sleep ends after steps of 4 s and 6 s.
  return sleepLocked(lk, ctx, SaturatingAdd(steady_, d));
}

// The time is read under the lock the sleep waits on, so no Advance falls
// between the two.
Error FakeClock::SleepUntil(const Context& ctx, SteadyTime t) {
  std::unique_lock lk(mu_);
  if (Error err = ctx.Err()) return err;
  if (steady_ >= t) return {};
  return sleepLocked(lk, ctx, t);
}

Error FakeClock::sleepLocked(std::unique_lock<std::mutex>& lk, const Context& ctx, SteadyTime wake) {
  ++sleepers_;
  cv_.notify_all();  // BlockUntilSleepers
  // The wait gives up lk, which lets Advance move the time. It returns the predicate's last value,
  // so a sleep that is due succeeds even if ctx is done as well.
  bool due = cv_.wait(lk, ctx.StopToken(), [&] { return steady_ >= wake; });
  --sleepers_;
  if (due) return {};
  return ctx.Err();
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  wall_ = SaturatingAdd(wall_, d);
  steady_ = SaturatingAdd(steady_, d);
  cv_.notify_all();
}

size_t FakeClock::Sleepers() {
  std::lock_guard lk(mu_);
  return sleepers_;
}

bool FakeClock::BlockUntilSleepers(const Context& ctx, size_t n) {
  std::unique_lock lk(mu_);
  return cv_.wait(lk, ctx.StopToken(), [&] { return sleepers_ >= n; });
}

void TickLoop(const Context& ctx, Clock& clock, std::chrono::nanoseconds period,
              const std::function<void()>& pass, std::string_view name) {
  if (period <= std::chrono::nanoseconds::zero()) throw std::invalid_argument("non-positive interval for NewTicker");
  std::string where = name.empty() ? std::string() : std::string(name) + ": ";
  auto next = SaturatingAdd(clock.SteadyNow(), period);
  for (;;) {
    if (clock.SleepUntil(ctx, next)) return;
    // A sleep whose time has come returns nil even on a done context, so ask again before running
    // a pass.
    if (ctx.IsDone()) return;
    try {
      pass();
    } catch (const std::exception& e) {
      Logf("%spanic: %s", where, std::string_view(e.what()));
    } catch (...) {
      Logf("%spanic: %s", where, std::string_view("unknown exception"));
    }
    // A slow pass skips the ticks it missed instead of running them back to back.
    next = SaturatingAdd(next, period);
    const auto now = clock.SteadyNow();
    // With a period of 10, a pass begun at 10 that ends at 35 leaves next at 20, already past, so
    // the next pass is at 45.
    if (next <= now) next = SaturatingAdd(now, period);
  }
}

Ticker::Ticker(Clock& clock, std::chrono::nanoseconds period) {
  if (period <= std::chrono::nanoseconds::zero()) throw std::invalid_argument("non-positive interval for NewTicker");
  auto [ctx, cancel] = WithCancel(Background());
  ctx_ = ctx;
  cancel_ = cancel;
  thread_ = std::jthread([this, &clock, period, ctx = ctx] {
    TickLoop(ctx, clock, period, [this, &clock] { ch_.TrySend(clock.Now()); });
  });
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  cancel_();
  // After the first join the thread is no longer joinable, so the destructor's call skips this.
  if (thread_.joinable()) thread_.join();
}

}  // namespace rodiravo::base
