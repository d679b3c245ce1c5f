#include "internal/base/log_limiter.hpp"

#include <gtest/gtest.h>

#include "internal/base/eventually_testing.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace rodiravo::base {
namespace {

using namespace std::chrono_literals;

struct limiterClock {
  std::chrono::steady_clock::time_point t{};
};

// A burst is written as its first line, then (on the next event after the
// interval, or on Flush) one line with the count of those held back;
// kinds and keys are limited apart; nothing is ever lost.
TEST(LogLimiter, FirstLineThenCountsPerKindAndKey) {
  limiterClock c;
  LogLimiter l(5s, [&] { return c.t; }, /*autoFlush=*/false);
  std::vector<std::string> out;
  const LogLimiter::Sink sink = [&](const std::string& s) { out.push_back(s); };
  auto note = [&](const char* kind, const char* key, std::string text) {
    l.Note(kind, key, sink, [text](uint64_t n) { return WithSuppressed(text, n); });
  };
  struct Step {
    std::chrono::milliseconds at;
    const char* kind;
    const char* key;
    const char* text;  // nullptr: Flush
    std::vector<std::string> want;  // lines written by this step
  };
  const Step steps[] = {
      {0ms, "A", "p1", "a1", {"a1"}},
      {1ms, "A", "p1", "a2", {}},
      {2ms, "A", "p1", "a3", {}},
      {3ms, "A", "p2", "b1", {"b1"}},  // another key
      {4ms, "B", "p1", "c1", {"c1"}},  // another kind
      {4999ms, "A", "p1", "a4", {}},
      {4999ms, nullptr, nullptr, nullptr, {}},  // interval not over
      {5000ms, "A", "p1", "a5", {"a5 (3 suppressed)"}},
      {6000ms, "A", "p1", "a6", {}},
      {7000ms, "A", "p1", "a7", {}},
      // The burst ends: the timer writes the first held line and the count.
      {10000ms, nullptr, nullptr, nullptr, {"a6 (1 suppressed)"}},
      {10001ms, nullptr, nullptr, nullptr, {}},
      // A quiet key is forgotten, so its next line goes out at once.
      {20000ms, nullptr, nullptr, nullptr, {}},
      {20001ms, "A", "p1", "a8", {"a8"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    c.t = std::chrono::steady_clock::time_point{} + s.at;
    out.clear();
    if (s.text) {
      note(s.kind, s.key, s.text);
    } else {
      l.Flush();
    }
    EXPECT_EQ(out, s.want);
  }
}

// The count is the caller's to place; a spray of keys shares one entry per
// kind once the key table is full, so memory stays bounded.
TEST(LogLimiter, CountsInTheTextAndBoundedKeys) {
  limiterClock c;
  LogLimiter l(5s, [&] { return c.t; }, false, /*maxKeys=*/4);
  std::vector<std::string> out;
  const LogLimiter::Sink sink = [&](const std::string& s) { out.push_back(s); };
  for (int i = 0; i < 1000; ++i) {
    l.Note("drop", "peer", sink, [](uint64_t n) { return Sprintf("Dropped %d message(s)", n); });
  }
  for (int i = 0; i < 1000; ++i) {
    l.Note("spray", std::to_string(i), sink, [](uint64_t n) { return Sprintf("spray %d", n); });
  }
  c.t += 5s;
  l.Flush();
  // drop: 1 then 999; spray: 3 keys and the shared one written at once,
  // the shared entry's 996 held written by Flush.
  EXPECT_EQ(out, (std::vector<std::string>{"Dropped 1 message(s)", "spray 1", "spray 1", "spray 1", "spray 1",
                                           "Dropped 999 message(s)", "spray 996"}));
}

// A spray of a million keys over 12 s (with the timer's flush each second)
// writes a few lines per interval for the kind, whatever the key cap, and
// every event is still counted in some line.
TEST(LogLimiter, SprayedKeysShareLinesPerKind) {
  limiterClock c;
  LogLimiter l(5s, [&] { return c.t; }, false);
  uint64_t lines = 0, counted = 0;
  const LogLimiter::Sink sink = [&](const std::string& s) {
    ++lines;
    counted += std::stoull(s.substr(s.find(' ') + 1));
  };
  constexpr int kKeys = 1'000'000;
  for (int i = 0; i < kKeys; ++i) {
    c.t += 12us;
    l.Note("Received message with unknown type: %d (len: %d)", std::to_string(i), sink,
           [](uint64_t n) { return Sprintf("spray %d", n); });
    if (i % 83'333 == 0) l.Flush();
  }
  c.t += 10s;
  l.Flush();
  EXPECT_LE(lines, 36u);
  EXPECT_EQ(counted, uint64_t(kKeys));
}

// The process's threads, each as (tid, start time in clock ticks): a tid
// alone may be reused, and threads of earlier tests may end meanwhile.
std::set<std::pair<std::string, unsigned long long>> limiterTestThreads() {
  std::set<std::pair<std::string, unsigned long long>> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;  // ended while read
    std::istringstream rest(stat.substr(paren + 1));
    std::string field;
    unsigned long long start = 0;
    // Fields 3 to 21 come before the start time (field 22).
    for (int i = 3; i <= 21 && rest >> field; ++i) {
    }
    if (rest >> start) out.emplace(e.path().filename().string(), start);
  }
  return out;
}

// The threads of now that were not there before.
std::vector<std::string> limiterTestNewThreads(const std::set<std::pair<std::string, unsigned long long>>& before) {
  std::vector<std::string> added;
  for (const auto& t : limiterTestThreads()) {
    if (!before.count(t)) added.push_back(t.first);
  }
  return added;
}

// The timer's task exists only while a count waits: it writes the count of
// a burst that simply stopped, then ends.
TEST(LogLimiter, TimerWritesTheHeldCountWithoutALaterEvent) {
  // A thread first, so that helpers a sanitizer starts with the first
  // thread are already counted.
  std::thread([] {}).join();
  const auto threadsBefore = limiterTestThreads();
  std::mutex mu;
  std::vector<std::string> out;
  LogLimiter l(50ms);
  const LogLimiter::Sink sink = [&](const std::string& s) {
    std::lock_guard g(mu);
    out.push_back(s);
  };
  for (int i = 0; i < 3; ++i) l.Note("k", "", sink, [](uint64_t n) { return WithSuppressed("x", n); });
  // The process timer ticks about once a second.
  EXPECT_TRUE(testing::Eventually([&] {
    std::lock_guard g(mu);
    return out.size() == 2;
  }));
  {
    std::lock_guard g(mu);
    EXPECT_EQ(out, (std::vector<std::string>{"x", "x (1 suppressed)"}));
  }
  // Its task has ended: no thread started since the test began is left.
  EXPECT_TRUE(testing::Eventually([&] { return limiterTestNewThreads(threadsBefore).empty(); }))
      << "threads started meanwhile: " << ::testing::PrintToString(limiterTestNewThreads(threadsBefore));
}

}  // namespace
}  // namespace rodiravo::base
