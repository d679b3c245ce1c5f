// The Windows argument quoting is plain string work: checked here on every
// platform (command_windows_test.cpp checks it against the system's parser).
#include <gtest/gtest.h>

#include "internal/base/command.hpp"

namespace rodiravo::base {
namespace {

TEST(WindowsCommandLine, QuotesOnlyWhatTheParserWouldSplit) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"a", "b"}, R"(prog a b)"},
      {{""}, R"(prog "")"},
      {{"two words"}, R"(prog "two words")"},
      {{"tab\tin"}, "prog \"tab\tin\""},
      {{"quote\"inside"}, R"(prog "quote\"inside")"},
      {{R"(trailing\)"}, R"(prog trailing\)"},
      {{R"(with space\)"}, R"(prog "with space\\")"},
      {{R"(a\"b)"}, R"(prog "a\\\"b")"},
      {{R"(a\b c)"}, R"(prog "a\b c")"},
      {{R"(\\server\share\)"}, R"(prog \\server\share\)"},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsCommandLine("prog", c.args), c.want) << c.want;
  EXPECT_EQ(WindowsCommandLine(R"(C:\Program Files\x.exe)", {}), R"("C:\Program Files\x.exe")");
}

}  // namespace
}  // namespace rodiravo::base
