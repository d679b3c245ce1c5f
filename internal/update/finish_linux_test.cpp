// The finish log on Linux: links at its name are replaced, never followed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/files.hpp"
#include "internal/update/finish_fixture_test.hpp"

namespace rodiravo::update {
namespace {

using testutil::FinishTest;

TEST_F(FinishTest, LogIsNeverWrittenThroughALink) {
  std::string victim = dir / "victim";
  base::WriteFile(victim, std::string("precious"), 0644);
  ASSERT_EQ(::symlink(victim.c_str(), opts.LogPath.c_str()), 0);
  EXPECT_EQ(Run({"--version", "v2", "--binary", binary}), 0);
  EXPECT_EQ(*base::ReadFile(victim), "precious");
  struct stat st{};
  ASSERT_EQ(::lstat(opts.LogPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(Log().find("running v2"), std::string::npos);
  // A hard link is replaced as well.
  ::unlink(opts.LogPath.c_str());
  ASSERT_EQ(::link(victim.c_str(), opts.LogPath.c_str()), 0);
  EXPECT_EQ(Run({"--version", "v3", "--binary", binary}), 0);
  EXPECT_EQ(*base::ReadFile(victim), "precious");
  EXPECT_NE(Log().find("running v3"), std::string::npos);
  // The next run empties it.
  EXPECT_EQ(Run({"--version", "v4", "--binary", binary}), 0);
  EXPECT_EQ(Log().find("running v3"), std::string::npos);
}

}  // namespace
}  // namespace rodiravo::update
