// The process logger: one line per call, prefixed with the local date and
// time as Go's standard logger writes it ("2006/01/02 15:04:05 "), a newline
// added when missing. Thread-safe; lines from concurrent callers never mix.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/format.hpp"

namespace rodiravo::base {

// Receives each finished line (prefix included, ending in '\n'). Called under
// the logger's lock, so it must not log itself.
using LogSink = std::function<void(std::string_view line)>;

// Replaces the sink (nullptr restores standard error); returns the old one.
LogSink SetLogSink(LogSink sink);

// Writes msg as one log line.
void LogLine(std::string_view msg);

// Writes a finished line (a newline added when missing) where the log goes,
// without the date prefix: for components that write their own.
void WriteLogText(std::string_view line);

// Sprintf(goFormat, args...) as one log line.
template <class... A>
void Logf(std::string_view goFormat, const A&... args) {
  LogLine(Sprintf(goFormat, args...));
}

// "2006/01/02 15:04:05 " for t in local time.
std::string LogPrefix(std::chrono::system_clock::time_point t);

// For tests: captures every line while alive, then restores the old sink;
// starts the process's line limiter afresh (OutsideLines).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines so far, each without prefix and trailing newline.
  std::vector<std::string> Messages() const;
  // Whole lines as written (prefix and newline included).
  std::vector<std::string> Lines() const;
  // True when some message contains needle.
  bool Contains(std::string_view needle) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  LogSink old_;
};

}  // namespace rodiravo::base
