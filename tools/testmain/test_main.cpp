// Test programs' main(): GoogleTest's, with the platform's report of where
// a test crashed (crash_report_*.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "tools/testmain/crash_report.hpp"

namespace {

// A program run with a filter is a test running one of its own tests again
// (in a namespace, under another user) or a developer picking tests: the
// shard ctest gave the parent would leave the child nothing to run. Before
// any thread starts, so changing the C environment is safe.
void filterOverridesShards(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--gtest_filter=", 15) == 0) {
      rodiravo::testing::UnsetEnvBeforeThreads("GTEST_TOTAL_SHARDS");
      rodiravo::testing::UnsetEnvBeforeThreads("GTEST_SHARD_INDEX");
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  filterOverridesShards(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  rodiravo::testing::InstallCrashReport();
  return RUN_ALL_TESTS();
}
