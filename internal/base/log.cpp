/*
 * Delivers log text, under one process-wide mutex, to the installed sink or else to standard
 * error. LogLine and WriteLogText finish their line before taking the lock, so formatting does not
 * hold up other threads. LogCapture installs a sink that stores lines under a mutex of its own,
 * since its readers do not take the logger's lock.
 */
#include "internal/base/log.hpp"
#include "internal/base/log_limiter.hpp"
#include "internal/base/os.hpp"

#include <ctime>
#include <unistd.h>

namespace rodiravo::base {
namespace {

// Ten characters of date, eight of time and two blanks.
constexpr size_t kPrefixLen = 20;  // "2006/01/02 15:04:05 "

std::mutex& logMu() {
  static auto* mu = new std::mutex;  // leaked: logging may run during exit
  return *mu;
}
// Guarded by logMu, which must be held to read, replace or call the sink.
LogSink& sinkSlot() {
  static auto* s = new LogSink;
  return *s;
}

void writeStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    // A short write continues with the remainder; a failed one drops it.
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string LogPrefix(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  OsLocalTime(tt, tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

LogSink SetLogSink(LogSink sink) {
  std::lock_guard lk(logMu());
  LogSink old = std::move(sinkSlot());
  sinkSlot() = std::move(sink);
  return old;
}

void LogLine(std::string_view msg) {
  std::string line = LogPrefix(std::chrono::system_clock::now());
  line.append(msg);
  // The prefix makes line non-empty even for an empty msg, so back() is valid.
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard lk(logMu());
  if (sinkSlot()) {
    sinkSlot()(line);
  } else {
    writeStderr(line);
  }
}

void WriteLogText(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lk(logMu());
  if (sinkSlot()) {
    sinkSlot()(line);
  } else {
    writeStderr(line);
  }
}

LogCapture::LogCapture() {
  // Lines limited before this capture began must not hide its first lines.
  OutsideLines().Reset();
  old_ = SetLogSink([this](std::string_view line) {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  });
}

// Restores the sink found at construction, so nested captures must end in reverse order.
LogCapture::~LogCapture() { SetLogSink(std::move(old_)); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (const std::string& l : Lines()) {
    // Lines shorter than a prefix, possible through WriteLogText, are kept whole.
    std::string m = l.size() >= kPrefixLen ? l.substr(kPrefixLen) : l;
    if (!m.empty() && m.back() == '\n') m.pop_back();
    out.push_back(std::move(m));
  }
  return out;
}

bool LogCapture::Contains(std::string_view needle) const {
  for (const std::string& m : Messages()) {
    if (m.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace rodiravo::base
