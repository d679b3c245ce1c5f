// Threads that end with live thread_local objects: their destructors run
// while the objects' storage is still there.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace rodiravo::base {
namespace {

std::atomic<int> threadExitDestroyed{0};

struct countsItsEnd {
  std::vector<std::string> held;
  ~countsItsEnd() {
    if (held.size() == 64 && held.back() == std::string(100, 'x')) threadExitDestroyed++;
  }
};

TEST(ThreadExit, ThreadLocalDestructorsSeeTheirObjects) {
  constexpr int kRounds = 20, kThreads = 8;
  for (int r = 0; r < kRounds; ++r) {
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; ++i) {
      ts.emplace_back([] {
        thread_local countsItsEnd c;
        thread_local std::string s(1000, 'y');
        for (int k = 0; k < 64; ++k) c.held.push_back(std::string(100, 'x'));
        (void)s;
      });
    }
    for (auto& t : ts) t.join();
  }
  EXPECT_EQ(threadExitDestroyed.load(), kRounds * kThreads);
}

}  // namespace
}  // namespace rodiravo::base
