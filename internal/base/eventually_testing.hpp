// Eventually: polls a condition in real time until it holds or the time runs
// out. The default limit is generous: a sanitizer build on a small, busy CI
// machine is slow, and a condition that holds returns at once.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace rodiravo::base::testing {

inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace rodiravo::base::testing
