/*
 * Checks with a real symlink that extraction refuses a link at the destination and leaves the
 * link's target alone.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/base/files.hpp"
#include "internal/update/archive.hpp"
#include "internal/update/testutil_test.hpp"

namespace rodiravo::update {
namespace {

TEST(ExtractBinary, LinkPlantedAtTheDestinationIsNotFollowed) {
  testutil::TempDir dir;
  base::WriteFile(dir / "a", testutil::MakeArchive({{"rodiravo", "new"}}), 0600);
  base::WriteFile(dir / "victim", std::string("keep"), 0600);
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "out").c_str()), 0);
  auto err = extractZipBinary(dir / "a", "rodiravo", dir / "out");
  ASSERT_TRUE(err);
  // The text shows that creating the file failed, so no entry data was copied.
  EXPECT_EQ(err.Text(), "create " + (dir / "out") + ": open " + (dir / "out") + ": file exists");
  EXPECT_EQ(*base::ReadFile(dir / "victim"), "keep");
}

}  // namespace
}  // namespace rodiravo::update
