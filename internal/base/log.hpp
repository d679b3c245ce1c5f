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

#if __has_include("internal/base/format.hpp")
#include "internal/base/format.hpp"
#define RODIRAVO_LOG_HAVE_SPRINTF 1
#else
#include <type_traits>
#include "internal/base/errors.hpp"
#endif

namespace rodiravo::base {

// Receives each finished line (prefix included, ending in '\n'). Called under
// the logger's lock, so it must not log itself.
using LogSink = std::function<void(std::string_view line)>;

// Replaces the sink (nullptr restores standard error); returns the old one.
LogSink SetLogSink(LogSink sink);

// Writes msg as one log line.
void LogLine(std::string_view msg);

// Sprintf(goFormat, args...) as one log line.
#ifdef RODIRAVO_LOG_HAVE_SPRINTF
template <class... A>
void Logf(std::string_view goFormat, const A&... args) {
  LogLine(Sprintf(goFormat, args...));
}
#else
namespace detail {
template <class T>
std::string logArg(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) return std::string(std::string_view(v));
  else if constexpr (std::is_same_v<T, Error>) return v.Text();
  else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
  else if constexpr (std::is_arithmetic_v<T>) return std::to_string(v);
  else return "?";
}
std::string logRender(std::string_view f, const std::vector<std::string>& args);
}  // namespace detail
// Stand-in until the Go-verb formatter is in the tree.
template <class... A>
void Logf(std::string_view goFormat, const A&... args) {
  LogLine(detail::logRender(goFormat, {detail::logArg(args)...}));
}
#endif

// "2006/01/02 15:04:05 " for t in local time.
std::string LogPrefix(std::chrono::system_clock::time_point t);

// For tests: captures every line while alive, then restores the old sink.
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
