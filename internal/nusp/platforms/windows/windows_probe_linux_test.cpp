// The desktop command runner takes its programs from the system folder it
// was given: here a shell script stands in for the Windows tool.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/windows/windows_probe.hpp"

namespace rodiravo::nusp::platforms {
namespace {

TEST(WindowsProbe, CommandRunnerUsesTheSystemFolder) {
  testing::tempDir d;
  std::string tool = d.write("System32/tzutil.exe", "#!/bin/sh\necho \"set $2\"\n[ \"$2\" = ok ] || { echo failed >&2; exit 3; }\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  auto run = desktopCommandRunner(d.path());
  auto ok = run(base::Background(), "tzutil", {"/s", "ok"}, {});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->stdout_text, "set ok\n");
  auto bad = run(base::Background(), "tzutil", {"/s", "Lab Time"}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "tzutil /s Lab Time: exit status 3: set Lab Time\nfailed");
  auto missing = run(base::Background(), "w32tm", {"/resync"}, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::HasPrefix(missing.error().Text(), "w32tm /resync: ")) << missing.error().Text();
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
