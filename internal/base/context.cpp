#include "internal/base/context.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace rodiravo::base {

const Error& ErrCanceled = Error::Sentinel("context canceled");
const Error& ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

namespace {

template <class TP>
TP saturatingAdd(TP tp, std::chrono::nanoseconds d) noexcept {
  using Dur = typename TP::duration;
  const auto dd = std::chrono::duration_cast<Dur>(d);
  const auto base = tp.time_since_epoch();
  if (dd > Dur::zero() && base > Dur::max() - dd) return TP::max();
  if (dd < Dur::zero() && base < Dur::min() - dd) return TP::min();
  return tp + dd;
}

}  // namespace

std::chrono::steady_clock::time_point SaturatingAdd(std::chrono::steady_clock::time_point tp,
                                                   std::chrono::nanoseconds d) noexcept {
  return saturatingAdd(tp, d);
}

std::chrono::system_clock::time_point SaturatingAdd(std::chrono::system_clock::time_point tp,
                                                    std::chrono::nanoseconds d) noexcept {
  return saturatingAdd(tp, d);
}

namespace detail {

using Clock = std::chrono::steady_clock;

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  Error err;  // written once under mu before done is set; immutable after
  std::stop_source stop;
  std::optional<Clock::time_point> deadline;
  uint64_t nextId = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  // The callback finish is running now (0: none) and on which thread, so
  // Stop can wait for it to return.
  uint64_t runningId = 0;
  std::thread::id runningThread;
  DoneRegistration parentReg;  // our callback in the parent, dropped when we finish
  bool timerArmed = false;     // guarded by the timer's mutex
  std::multimap<Clock::time_point, std::weak_ptr<ContextState>>::iterator timerIt;
};

namespace {

// One thread fires every deadline; contexts remove their entry when they
// finish early so short-lived time-outs do not pile up. Never destroyed:
// contexts may outlive static destruction.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }

  void Arm(const std::shared_ptr<ContextState>& s, Clock::time_point tp) {
    std::lock_guard lk(mu_);
    s->timerIt = entries_.emplace(tp, s);
    s->timerArmed = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    if (s->timerIt == entries_.begin()) cv_.notify_one();
  }

  void Disarm(ContextState* s) {
    std::lock_guard lk(mu_);
    if (s->timerArmed) {
      entries_.erase(s->timerIt);
      s->timerArmed = false;
    }
  }

 private:
  void run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<ContextState>> entries_;
  std::thread thread_;  // lives as long as the process
};

}  // namespace

bool deadlinePassed(const ContextState& s) { return s.deadline && Clock::now() >= *s.deadline; }

void finish(const std::shared_ptr<ContextState>& s, const Error& err) {
  DoneRegistration parentReg;
  {
    std::lock_guard lk(s->mu);
    if (s->done.load(std::memory_order_relaxed)) return;
    // Err has been saying so since the deadline passed.
    s->err = deadlinePassed(*s) ? ErrDeadlineExceeded : err;
    s->done.store(true, std::memory_order_release);
    parentReg = std::move(s->parentReg);
  }
  s->cv.notify_all();
  s->stop.request_stop();
  if (s->deadline) DeadlineTimer::Get().Disarm(s.get());
  parentReg.Stop();
  // One at a time, taken from the list as they run: a callback not run yet
  // can still be stopped, and Stop waits for the one running.
  for (;;) {
    std::function<void()> cb;
    {
      std::lock_guard lk(s->mu);
      if (s->callbacks.empty()) break;
      s->runningId = s->callbacks.front().first;
      s->runningThread = std::this_thread::get_id();
      cb = std::move(s->callbacks.front().second);
      s->callbacks.erase(s->callbacks.begin());
    }
    cb();
    cb = nullptr;  // what it captured goes before Stop returns
    {
      std::lock_guard lk(s->mu);
      s->runningId = 0;
    }
    s->cv.notify_all();
  }
}

namespace {

void DeadlineTimer::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (entries_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto first = entries_.begin();
    const Clock::time_point due = first->first;  // a copy: the entry may go while we wait
    if (Clock::now() < due) {
      cv_.wait_until(lk, due);
      continue;
    }
    std::shared_ptr<ContextState> s = first->second.lock();
    if (s) s->timerArmed = false;
    entries_.erase(first);
    if (!s) continue;
    lk.unlock();
    finish(s, ErrDeadlineExceeded);
    lk.lock();
  }
}

// A deadline that passed but whose timer has not fired yet still counts.
// The timer thread finishes the context: finishing here would run the
// done callbacks on a caller that may hold the very lock a callback takes
// (a condition-variable predicate asking IsDone under its mutex).
bool checkDeadline(const std::shared_ptr<ContextState>& s) {
  return s->done.load(std::memory_order_acquire) || deadlinePassed(*s);
}

}  // namespace
}  // namespace detail

using detail::ContextState;

struct ContextFactory {
  static Context Make(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }
  static CancelFunc Cancel(std::shared_ptr<ContextState> s) { return CancelFunc(std::move(s)); }
  static const std::shared_ptr<ContextState>& State(const Context& c) { return c.state_; }
};

namespace {

const std::shared_ptr<ContextState>& backgroundState() {
  // Leaked on purpose: handles to it may live in other statics.
  static auto* s = new std::shared_ptr<ContextState>(std::make_shared<ContextState>());
  return *s;
}

}  // namespace

Context::Context() : state_(backgroundState()) {}

Context Background() { return Context(); }

Error Context::Err() const {
  if (state_->done.load(std::memory_order_acquire)) return state_->err;  // immutable once done is set
  if (detail::deadlinePassed(*state_)) return ErrDeadlineExceeded;
  return {};
}

bool Context::IsDone() const noexcept { return detail::checkDeadline(state_); }

std::optional<Context::TimePoint> Context::Deadline() const noexcept { return state_->deadline; }

std::stop_token Context::StopToken() const noexcept { return state_->stop.get_token(); }

DoneRegistration Context::OnDone(std::function<void()> cb) const {
  {
    std::lock_guard lk(state_->mu);
    if (!state_->done.load(std::memory_order_relaxed)) {
      uint64_t id = state_->nextId++;
      state_->callbacks.emplace_back(id, std::move(cb));
      return DoneRegistration(state_, id);
    }
  }
  cb();
  return {};
}

// A callback already running on another thread is waited for, so what it
// uses may be freed once Stop returns: call it without holding a lock the
// callback takes. From inside the callback it returns at once.
bool DoneRegistration::Stop() {
  auto s = state_.lock();
  state_.reset();
  if (!s) return false;
  std::unique_lock lk(s->mu);
  for (auto it = s->callbacks.begin(); it != s->callbacks.end(); ++it) {
    if (it->first == id_) {
      s->callbacks.erase(it);
      return true;
    }
  }
  // Running on another thread: wait, so what it uses may go once we return.
  // On this thread (Stop from inside the callback) waiting would never end.
  while (s->runningId == id_ && s->runningThread != std::this_thread::get_id()) s->cv.wait(lk);
  return false;
}

void DoneSignal::Wait() const {
  if (detail::checkDeadline(state_)) return;
  std::unique_lock lk(state_->mu);
  if (state_->deadline && *state_->deadline != detail::Clock::time_point::max()) {
    while (!state_->done.load(std::memory_order_relaxed)) {
      if (state_->cv.wait_until(lk, *state_->deadline) == std::cv_status::timeout) {
        lk.unlock();
        detail::checkDeadline(state_);
        return;
      }
    }
    return;
  }
  state_->cv.wait(lk, [&] { return state_->done.load(std::memory_order_relaxed); });
}

bool DoneSignal::WaitFor(std::chrono::nanoseconds d) const {
  if (detail::checkDeadline(state_)) return true;
  if (d <= std::chrono::nanoseconds::zero()) return false;
  auto until = SaturatingAdd(detail::Clock::now(), d);
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  {
    std::unique_lock lk(state_->mu);
    const auto done = [&] { return state_->done.load(std::memory_order_relaxed); };
    if (until == detail::Clock::time_point::max()) {
      state_->cv.wait(lk, done);
      return true;
    }
    if (state_->cv.wait_until(lk, until, done)) return true;
  }
  return detail::checkDeadline(state_);
}

bool DoneSignal::IsDone() const noexcept { return detail::checkDeadline(state_); }

std::stop_token DoneSignal::StopToken() const noexcept { return state_->stop.get_token(); }

void CancelFunc::operator()() const {
  if (state_) detail::finish(state_, ErrCanceled);
}

namespace {

std::pair<Context, CancelFunc> newChild(const Context& parent, std::optional<Context::TimePoint> deadline) {
  const auto& ps = ContextFactory::State(parent);
  auto s = std::make_shared<ContextState>();
  if (ps->deadline && (!deadline || *ps->deadline < *deadline)) deadline = ps->deadline;
  s->deadline = deadline;
  Context child = ContextFactory::Make(s);
  CancelFunc cancel = ContextFactory::Cancel(s);

  if (ps != backgroundState()) {
    std::weak_ptr<ContextState> weak = s;
    std::weak_ptr<ContextState> pweak = ps;
    DoneRegistration reg = parent.OnDone([weak, pweak] {
      auto c = weak.lock();
      auto p = pweak.lock();
      if (c && p) detail::finish(c, p->err);
    });
    std::lock_guard lk(s->mu);
    if (!s->done.load(std::memory_order_relaxed)) s->parentReg = std::move(reg);
  }
  if (s->deadline && !s->done.load(std::memory_order_acquire)) {
    if (detail::Clock::now() >= *s->deadline) {
      detail::finish(s, ErrDeadlineExceeded);
    } else if (*s->deadline != detail::Clock::time_point::max()) {  // max: never comes
      detail::DeadlineTimer::Get().Arm(s, *s->deadline);
      // finish() may have run between the check and Arm; it disarms only
      // what was armed, so disarm again if so.
      if (s->done.load(std::memory_order_acquire)) detail::DeadlineTimer::Get().Disarm(s.get());
    }
  }
  return {std::move(child), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return newChild(parent, std::nullopt); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint tp) {
  return newChild(parent, tp);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return newChild(parent, SaturatingAdd(detail::Clock::now(), d));
}

Error SleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return ctx.Err();
  if (ctx.Done().WaitFor(d)) return ctx.Err();
  return {};
}

}  // namespace rodiravo::base
