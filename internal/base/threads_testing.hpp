// The thread count of this process, for tests that check that work leaves
// no thread behind.
#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace rodiravo::base::testing {

// Threads of this process right now (/proc/self/status).
inline int ProcessThreads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The count once ok(count) holds, or the last count after limit: join()
// wakes the joiner before the kernel takes the thread off the count, so a
// count read just after a join may still hold the joined thread.
inline int ProcessThreadsWhen(const std::function<bool(int)>& ok,
                              std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int n = ProcessThreads();
  while (!ok(n) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = ProcessThreads();
  }
  return n;
}

}  // namespace rodiravo::base::testing
