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

TEST(SystemProgramIn, BareToolsComeFromTheSystemFolder) {
  const std::string dir = R"(C:\Windows\system32)";
  const std::pair<const char*, const char*> cases[] = {
      {"netsh", R"(C:\Windows\system32\netsh.exe)"},
      {"netsh.exe", R"(C:\Windows\system32\netsh.exe)"},
      {"powershell.exe", R"(C:\Windows\system32\WindowsPowerShell\v1.0\powershell.exe)"},
      {"PowerShell", R"(C:\Windows\system32\WindowsPowerShell\v1.0\PowerShell.exe)"},
      // A name with a folder is the caller's choice.
      {R"(D:\tools\netsh.exe)", R"(D:\tools\netsh.exe)"},
      {"sub/netsh", "sub/netsh"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SystemProgramIn(dir, in), want) << in;
}

}  // namespace
}  // namespace rodiravo::base
