/*
 * Checks which values turn verbose traces on, and that Printf follows the variable from one call
 * to the next. Both tests change the process environment and leave the variable unset afterwards.
 */
#include "internal/diaglog/diaglog.hpp"

#include <gtest/gtest.h>

#include "internal/base/env.hpp"

namespace rodiravo::diaglog {
namespace {

class DiaglogTest : public ::testing::Test {
 protected:
  void TearDown() override { base::Unsetenv(kVerboseEnv); }
};

TEST_F(DiaglogTest, SwitchValues) {
  struct Case {
    const char* value;  // nullptr: unset
    bool on;
  };
  // " yes " and "\tOn\n" count because the value is trimmed and lower-cased first. "1 1" does not:
  // trimming keeps the inner space, and the whole value must match.
  const Case cases[] = {
      {nullptr, false}, {"", false},      {"1", true},        {"on", true},     {"yes", true},
      {"true", true},   {" yes ", true},  {"TRUE", true},     {"\tOn\n", true}, {"2", false},
      {"enabled", false}, {"0", false},   {"false", false},   {"y", false},     {"1 1", false},
  };
  for (const Case& c : cases) {
    if (c.value) base::Setenv(kVerboseEnv, c.value);
    else base::Unsetenv(kVerboseEnv);
    EXPECT_EQ(Enabled(), c.on) << (c.value ? c.value : "(unset)");
  }
}


}  // namespace
}  // namespace rodiravo::diaglog

TEST(DiaglogPrintf, WritesOnlyWhileOnAndFollowsChanges) {
  using namespace rodiravo;
  base::LogCapture cap;
  base::Unsetenv(diaglog::kVerboseEnv);
  diaglog::Printf("hidden %d %s", 1, "x");
  base::Setenv(diaglog::kVerboseEnv, "yes");
  diaglog::Printf("shown %d %s", 2, "y");
  base::Setenv(diaglog::kVerboseEnv, "off");
  diaglog::Printf("hidden again");
  base::Unsetenv(diaglog::kVerboseEnv);
  // Only the second Printf ran while the value was "yes", so one message is captured.
  ASSERT_EQ(cap.Messages().size(), 1u);
  EXPECT_EQ(cap.Messages()[0], "shown 2 y");
  ASSERT_EQ(cap.Lines().size(), 1u);
  EXPECT_EQ(cap.Lines()[0].back(), '\n');
}
