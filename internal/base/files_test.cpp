// The file helpers both platforms share by behaviour.
#include "internal/base/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace rodiravo::base {
namespace {

namespace fs = std::filesystem;

// A writer that names its own temporary files must never write through
// what stands at the name already, and must leave nothing when it fails.
TEST(Files, NewFileTempDirAndRemove) {
  auto made = MakeTempDir("rodiravo-files-");
  ASSERT_TRUE(made) << made.error().Text();
  const std::string dir = *made;
  EXPECT_TRUE(fs::is_directory(FsPath(dir)));
  EXPECT_EQ(DirName(dir + "/x.json"), dir);

  const std::string file = dir + "/n\xc3\xa9w.tmp";
  ASSERT_FALSE(WriteNewFile(file, "one", 0600));
  Error again = WriteNewFile(file, "two", 0600);
  EXPECT_TRUE(Is(again, ErrExist)) << again.Text();
  EXPECT_EQ(ReadFile(file).value_or(""), "one");
  // Into a missing folder: an error, and nothing made.
  Error missing = WriteNewFile(dir + "/no/such", "x", 0600);
  EXPECT_TRUE(Is(missing, ErrNotExist)) << missing.Text();

  ASSERT_FALSE(WritePrivateFile(file, "three", 0600));
  EXPECT_EQ(ReadFile(file).value_or(""), "three");
  EXPECT_FALSE(RemoveFile(file));
  EXPECT_FALSE(FileExists(file));
  EXPECT_FALSE(RemoveFile(file)) << "a missing file is no error";
  std::error_code ec;
  fs::remove_all(FsPath(dir), ec);
}

}  // namespace
}  // namespace rodiravo::base
