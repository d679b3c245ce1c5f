#include "internal/base/memory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace rodiravo::base {
namespace {

// Read-only data, data made read-only after relocation (the vtable and
// the pointer table), and plain writable data, each checked after the
// code pages are given back.
const uint32_t kMemTable[] = {0x9e3779b9u, 0x85ebca6bu, 0xc2b2ae35u, 0x27d4eb2fu, 0x165667b1u};
const char* const kMemNames[] = {"first", "second", "third"};
int memCounter = 41;

struct memShape {
  virtual ~memShape() = default;
  virtual int Sides() const = 0;
};
struct memSquare final : memShape {
  int Sides() const override { return 4; }
};

uint64_t memSum() {
  uint64_t s = 0;
  for (uint32_t v : kMemTable) s = s * 31 + v;
  return s;
}

TEST(ReleaseStartupMemory, CodeAndDataStayIntactWhileThreadsRun) {
  const uint64_t sum = memSum();
  std::unique_ptr<memShape> shape = std::make_unique<memSquare>();
  memCounter = 42;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> rounds{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&] {
      while (!stop.load()) {
        std::string s = std::to_string(rounds.fetch_add(1)) + kMemNames[rounds.load() % 3];
        if (s.empty() || memSum() != sum) std::abort();
      }
    });
  }
  size_t dropped = 0;
  for (int i = 0; i < 20; ++i) dropped += ReleaseStartupMemory();
  const uint64_t before = rounds.load();
  while (rounds.load() < before + 1000) std::this_thread::yield();
  stop = true;
  for (auto& t : workers) t.join();
  EXPECT_GT(dropped, 0u);  // this program's code at least
  EXPECT_EQ(memSum(), sum);
  EXPECT_EQ(shape->Sides(), 4);
  EXPECT_EQ(std::string(kMemNames[1]), "second");
  EXPECT_EQ(memCounter, 42);
  ReleaseFreeMemory();
  EXPECT_EQ(memSum(), sum);
}

}  // namespace
}  // namespace rodiravo::base
