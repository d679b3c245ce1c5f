// Lines that outside input can cause (a hostile peer, a flood of junk) go
// through a limiter so that nobody outside fills the log: per line kind and
// key (usually the peer) the first line is written at once; the ones that
// follow within the interval are only counted, and the count goes out with
// the next line of that kind and key, or, when the burst simply stops, from
// Flush, which a process timer calls about once a second while a count is
// held (its task ends when none is). No count is lost. A kind writes the
// first lines of only a few new keys per interval: further new keys (a
// spray of sources) share one counted line of the kind.
//
// Thread-safe. The sink runs outside the limiter's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/format.hpp"
#include "internal/base/log.hpp"

namespace rodiravo::base {

class LogLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Sink = std::function<void(const std::string&)>;
  // Makes the line that stands for n events (n >= 1): this one and the
  // n - 1 held back before it.
  using Make = std::function<std::string(uint64_t n)>;

  // now: the clock of the interval (steady clock when empty). autoFlush:
  // the process timer flushes this limiter (while it holds a count) until
  // it is destroyed.
  explicit LogLimiter(std::chrono::steady_clock::duration interval, std::function<TimePoint()> now = {},
                      bool autoFlush = true, size_t maxKeys = 4096);
  // New keys per kind and interval that get a line of their own.
  static constexpr size_t kNewKeysPerKind = 8;
  ~LogLimiter();
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // One event of (kind, key): writes make(n) through sink now, or counts it.
  void Note(std::string_view kind, std::string_view key, const Sink& sink, Make make);
  // Writes the held counts whose interval has passed; forgets idle keys.
  // True while counts are still held (their interval not yet over).
  bool Flush();
  TimePoint Now() const;
  // Forgets every key and held count (a test that captures the log starts afresh).
  void Reset();

 private:
  struct entry {
    TimePoint last{};
    uint64_t held = 0;
    Make make;  // of the first event held back
    Sink sink;
  };
  const std::chrono::steady_clock::duration interval_;
  const std::function<TimePoint()> now_;
  const bool autoFlush_;
  const size_t maxKeys_;
  std::mutex mu_;
  std::map<std::string, entry> m_;  // kind, 0x1f, key
  struct kindWindow {
    TimePoint start{};
    size_t newKeys = 0;
  };
  std::map<std::string, kindWindow, std::less<>> kinds_;
};

// text, and " (%d suppressed)" with n - 1 when n > 1: the usual form of a
// limited line.
std::string WithSuppressed(std::string text, uint64_t n);

// The process's limiter for lines of the agent's own log (5 s interval).
LogLimiter& OutsideLines();

// Logf through OutsideLines(): kind is the format itself.
template <class... A>
void LimitedLogf(std::string_view key, std::string_view goFormat, const A&... args) {
  OutsideLines().Note(
      goFormat, key, [](const std::string& s) { LogLine(s); },
      [text = Sprintf(goFormat, args...)](uint64_t n) { return WithSuppressed(text, n); });
}

}  // namespace rodiravo::base
