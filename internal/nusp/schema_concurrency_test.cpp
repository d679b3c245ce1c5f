#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/nusp/schema_tables.hpp"
#include "internal/nusp/validate.hpp"

namespace rodiravo::nusp {
namespace {

// First use from many threads builds the schema once; look-ups and checks
// then run side by side without locks.
TEST(SchemaConcurrency, FirstUseAndReads) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&failures, t] {
      const Schema& s = GetSchema();
      for (int i = 0; i < 200; ++i) {
        const Param& p = s.Params[size_t((t * 997 + i * 31) % s.Params.size())];
        if (!s.Index.PathCode(p.Path)) failures++;
        if (!s.Index.SelectorForPath(p.Path)) failures++;
        if (ValidateFieldFast(Field(p.Path, Value{}))) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace rodiravo::nusp
