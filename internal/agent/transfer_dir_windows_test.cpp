// The transfer folder on Windows, over the system's own files and ACLs.
#include <windows.h>
#include <io.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/agent/owner_windows.hpp"
#include "internal/agent/transfer.hpp"
#include "internal/base/files.hpp"
#include "internal/base/wide_windows.hpp"

namespace rodiravo::agent {
namespace {

// Runs createInTransferDirectory against real folders, files and links under a temporary root made
// for each test. One test checks the contents of the files made and the owner and ACL of the
// folder; the others put a plain file or a link where the folder should be and expect a refusal
// that leaves the thing found there untouched.
class TransferDirWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("rdv-transfer-");
    ASSERT_TRUE(d);
    root_ = *d;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::filesystem::remove_all(base::FsPath(root_), ec);
  }
  std::string root_;
};

TEST_F(TransferDirWindowsTest, FilesAreMadeInAPrivateFolderOfOurs) {
  const std::string dir = root_ + "\\transfers";
  auto fd = createInTransferDirectory(dir, "a.upload", 0644);
  ASSERT_TRUE(fd) << fd.error().Text();
  ASSERT_EQ(::_write(*fd, "hello", 5), 5);
  ::_close(*fd);
  auto text = base::ReadFile(dir + "\\a.upload");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "hello");
  // A second file into the same folder empties nothing but itself.
  fd = createInTransferDirectory(dir, "b.download", 0666);
  ASSERT_TRUE(fd) << fd.error().Text();
  ::_close(*fd);
  EXPECT_EQ(*base::ReadFile(dir + "\\a.upload"), "hello");

  // Opening a directory handle needs FILE_FLAG_BACKUP_SEMANTICS, and READ_CONTROL is the right
  // that reading the owner and ACL needs.
  HANDLE h = ::CreateFileW(base::Utf16(dir).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto owner = HandleOwnerSID(h);
  auto others = OthersMayWrite(h);
  ::CloseHandle(h);
  ASSERT_TRUE(owner);
  EXPECT_TRUE(TrustedOwnerSID(*owner)) << *owner;
  ASSERT_TRUE(others);
  EXPECT_FALSE(*others);
}

TEST_F(TransferDirWindowsTest, AFileInTheFoldersPlaceIsRefused) {
  const std::string file = root_ + "\\plain";
  // WriteFile returns an error value, so false means the file was written.
  ASSERT_FALSE(base::WriteFile(file, "x", 0644));
  auto got = createInTransferDirectory(file, "a.upload", 0644);
  ASSERT_FALSE(got);
  // CreateDirectoryW reports ERROR_ALREADY_EXISTS for a plain file too, so the refusal comes from
  // the attribute check on the opened handle.
  EXPECT_EQ(got.error().Text(), "transfer directory " + file + " is not a directory of its own (a link or a file)");
  EXPECT_EQ(*base::ReadFile(file), "x");
}

TEST_F(TransferDirWindowsTest, ALinkInTheFoldersPlaceIsRefused) {
  const std::string target = root_ + "\\elsewhere", link = root_ + "\\link";
  ASSERT_TRUE(::CreateDirectoryW(base::Utf16(target).c_str(), nullptr));
  if (!::CreateSymbolicLinkW(base::Utf16(link).c_str(), base::Utf16(target).c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "this system makes no directory links: " << base::WindowsErrorText(::GetLastError());
  }
  // The link goes before the folder is removed (wine's removal loops through it).
  struct unlink {
    std::wstring path;
    // RemoveDirectoryW on a directory link removes the link and leaves its target.
    ~unlink() { ::RemoveDirectoryW(path.c_str()); }
  } gone{base::Utf16(link)};
  // The refusal rests on the reparse attribute, so without it there is nothing to test here.
  const DWORD attrs = ::GetFileAttributesW(base::Utf16(link).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "this system does not show a directory link as a reparse point";
  }
  auto got = createInTransferDirectory(link, "a.upload", 0644);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "transfer directory " + link + " is not a directory of its own (a link or a file)");
  // Looks in the target itself: a followed link would have left the file there.
  EXPECT_FALSE(std::filesystem::exists(base::FsPath(target + "\\a.upload")));
}

}  // namespace
}  // namespace rodiravo::agent
