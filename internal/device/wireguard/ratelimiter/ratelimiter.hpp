// Token bucket per source address for handshake messages under load:
// 20 packets a second with a burst of 5, entries dropped after 1 s of
// silence. Addresses are keys as given: an IPv4 address and its
// IPv4-mapped IPv6 form are different keys. Thread-safe.
#pragma once

#include "internal/base/shared_mutex.hpp"
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <thread>
#include <unordered_map>

namespace rodiravo::wg::ratelimiter {

using Clock = std::chrono::system_clock;

inline constexpr int64_t kPacketCost = 1000000000 / 20;            // ns of credit per packet
inline constexpr int64_t kMaxTokens = kPacketCost * 5;              // burst
inline constexpr auto kGarbageCollectTime = std::chrono::seconds(1);

class Ratelimiter {
 public:
  Ratelimiter() = default;
  ~Ratelimiter();
  Ratelimiter(const Ratelimiter&) = delete;
  Ratelimiter& operator=(const Ratelimiter&) = delete;

  // Set before Init to drive the limiter from a fake clock.
  void SetTimeNow(std::function<Clock::time_point()> now);
  // Starts (or restarts) with an empty table and a fresh cleanup task.
  void Init();
  // ip is 4 or 16 bytes.
  bool Allow(std::span<const uint8_t> ip);
  // Ends the cleanup task.
  void Close();
  // Removes entries silent for more than 1 s; true when the table is empty.
  bool Cleanup();
  size_t Size() const;

 private:
  struct Key {
    std::array<uint8_t, 16> b{};
    uint8_t len = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  struct Entry {
    std::mutex mu;
    Clock::time_point lastTime;
    int64_t tokens = 0;
  };
  // The cleanup task's wake-up: a value (wake) or closed.
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool wake = false;
    bool closed = false;
  };
  void run(std::shared_ptr<Signal> sig);
  Clock::time_point now() const { return timeNow_ ? timeNow_() : Clock::now(); }

  mutable base::SharedMutex mu_;
  std::function<Clock::time_point()> timeNow_;
  std::shared_ptr<Signal> stopReset_;
  std::thread task_;
  std::unordered_map<Key, std::shared_ptr<Entry>, KeyHash> table_;
};

}  // namespace rodiravo::wg::ratelimiter
