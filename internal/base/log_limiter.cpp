#include "internal/base/log_limiter.hpp"

#include <condition_variable>
#include <set>
#include <thread>
#include <vector>

namespace rodiravo::base {

namespace {

// One timer task for every auto-flushed limiter of the process. Limiters
// register while alive; the task holds the registry lock while it flushes,
// so a limiter is never flushed during or after its destruction.
class flusher {
 public:
  flusher() = default;
  // At exit: the task (if any) is stopped and joined.
  ~flusher() {
    std::jthread t;
    {
      std::lock_guard g(mu_);
      gone_ = true;
      t = std::move(task_);
    }
    if (t.joinable()) {
      t.request_stop();
      t.join();
    }
  }
  void Add(LogLimiter* l) {
    std::lock_guard g(mu_);
    live_.insert(l);
  }
  void Remove(LogLimiter* l) {
    std::lock_guard g(mu_);
    live_.erase(l);
  }
  // Something is held: the task runs until nothing is (it exists only
  // while a burst's count waits to be written).
  void Wake() {
    std::lock_guard g(mu_);
    // Exit has begun: held counts stay held.
    if (running_ || gone_) return;
    // A task that ended by itself has left the lock for good: joining is quick.
    if (task_.joinable()) task_.join();
    running_ = true;
    task_ = std::jthread([this](std::stop_token st) { run(st); });
  }

 private:
  void run(std::stop_token st) {
    std::unique_lock g(mu_);
    while (!st.stop_requested()) {
      cv_.wait_for(g, st, std::chrono::seconds(1), [] { return false; });
      bool held = false;
      for (LogLimiter* l : live_) held = l->Flush() || held;
      if (!held) break;
    }
    running_ = false;
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::set<LogLimiter*> live_;
  bool running_ = false;
  bool gone_ = false;
  std::jthread task_;
};

// Built by the first limiter, so it outlives every limiter (the process's
// own limiter is never destroyed and leaves it at exit).
flusher& theFlusher() {
  static flusher f;
  return f;
}

}  // namespace

LogLimiter::LogLimiter(std::chrono::steady_clock::duration interval, std::function<TimePoint()> now, bool autoFlush,
                       size_t maxKeys)
    : interval_(interval), now_(std::move(now)), autoFlush_(autoFlush), maxKeys_(maxKeys) {
  if (autoFlush_) theFlusher().Add(this);
}

LogLimiter::~LogLimiter() {
  if (autoFlush_) theFlusher().Remove(this);
}

LogLimiter::TimePoint LogLimiter::Now() const { return now_ ? now_() : std::chrono::steady_clock::now(); }

void LogLimiter::Note(std::string_view kind, std::string_view key, const Sink& sink, Make make) {
  if (!sink || !make) return;
  const TimePoint now = Now();
  uint64_t n = 1;
  bool wake = false;
  {
    std::lock_guard g(mu_);
    std::string k(kind);
    k.push_back('\x1f');
    k.append(key);
    auto it = m_.find(k);
    if (it == m_.end() && !key.empty()) {
      auto w = kinds_.find(kind);
      if (w == kinds_.end()) w = kinds_.emplace(std::string(kind), kindWindow{now, 0}).first;
      if (now - w->second.start >= interval_) w->second = {now, 0};
      // Too many new keys at once (a spray of sources): they share one entry per kind.
      if (m_.size() >= maxKeys_ || w->second.newKeys >= kNewKeysPerKind) {
        k.resize(kind.size() + 1);
        it = m_.find(k);
      } else {
        ++w->second.newKeys;
      }
    }
    bool fresh = false;
    if (it == m_.end()) {
      it = m_.emplace(std::move(k), entry{}).first;
      fresh = true;
    }
    entry& e = it->second;
    if (!fresh && now - e.last < interval_) {
      if (e.held++ != 0) return;
      e.make = std::move(make);
      e.sink = sink;
      if (!autoFlush_) return;
      wake = true;
    } else {
      n += e.held;
      e.held = 0;
      e.make = nullptr;
      e.sink = nullptr;
      e.last = now;
    }
  }
  // Outside our lock: the timer task takes its own lock, then ours.
  if (wake) {
    theFlusher().Wake();
  } else {
    sink(make(n));
  }
}

bool LogLimiter::Flush() {
  const TimePoint now = Now();
  std::vector<std::pair<Sink, std::string>> out;
  bool held = false;
  {
    std::lock_guard g(mu_);
    for (auto it = m_.begin(); it != m_.end();) {
      entry& e = it->second;
      if (now - e.last < interval_) {
        held = held || e.held != 0;
        ++it;
        continue;
      }
      if (e.held == 0) {
        it = m_.erase(it);
        continue;
      }
      out.emplace_back(std::move(e.sink), e.make(e.held));
      e.held = 0;
      e.make = nullptr;
      e.last = now;
      ++it;
    }
    for (auto it = kinds_.begin(); it != kinds_.end();) {
      it = now - it->second.start >= interval_ ? kinds_.erase(it) : std::next(it);
    }
  }
  for (auto& [sink, line] : out) sink(line);
  return held;
}

void LogLimiter::Reset() {
  std::lock_guard g(mu_);
  m_.clear();
  kinds_.clear();
}

std::string WithSuppressed(std::string text, uint64_t n) {
  if (n > 1) text += Sprintf(" (%d suppressed)", n - 1);
  return text;
}

LogLimiter& OutsideLines() {
  static auto* l = new LogLimiter(std::chrono::seconds(5));
  return *l;
}

}  // namespace rodiravo::base
