// The suite of a wine test program: one prefix for all its tests (a boot
// takes 6-11 s), and each test skipped, or failed when CI is set, where
// root, wine or the Windows tree is missing.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>

#include "internal/base/env.hpp"
#include "tools/testhub/netns.hpp"
#include "tools/testhub/wine_node.hpp"

namespace rodiravo::tools::testhub {

class WineSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = MissingPrivileges();
    if (skip_.empty()) skip_ = MissingWine(WindowsTree(RODIRAVO_WINDOWS_TREE));
    if (!skip_.empty()) return;
    auto p = WinePrefix::Boot();
    if (!p) {
      bootError_ = p.error().Text();
      return;
    }
    prefix_ = std::move(*p);
    std::cout << "wine prefix booted in " << prefix_->BootTime().count() << " ms\n";
  }
  static void TearDownTestSuite() { prefix_.reset(); }

  void SetUp() override {
    if (!skip_.empty()) {
      if (base::Getenv("CI") == "true") FAIL() << skip_;
      GTEST_SKIP() << skip_;
    }
    ASSERT_TRUE(prefix_) << bootError_;
  }

  // A daemon's stop as a user's: exit 0, its stop line, nothing of wine
  // left in its namespace; its log shown on a failure.
  void StopWine(WineNode& w) {
    const int rc = w.Stop();
    EXPECT_EQ(rc, 0) << w.EndText();
    EXPECT_THAT(w.Log(), ::testing::HasSubstr("Agent stopped successfully"));
    EXPECT_THAT(w.NamespaceProcesses(), ::testing::IsEmpty());
    if (HasFailure()) std::cerr << "--- rodiravo.exe\n" << w.Log();
  }

  static inline std::string skip_, bootError_;
  static inline std::unique_ptr<WinePrefix> prefix_;
};

}  // namespace rodiravo::tools::testhub
