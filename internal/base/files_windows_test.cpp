// The file helpers on Windows: UTF-16 paths, replacement over an existing
// file, and Windows' error codes read as the Linux texts and sentinels.
#include <windows.h>
#include <sddl.h>
#include <io.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/fds.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/random.hpp"
#include "internal/base/wide_windows.hpp"

namespace rodiravo::base {
namespace {

namespace fs = std::filesystem;

class WinTempDir {
 public:
  WinTempDir() : path_(fs::temp_directory_path() / Utf16(Sprintf("rodiravo-files-%016x", RandomU64()))) {
    fs::create_directory(path_);
  }
  ~WinTempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // UTF-8, with Windows' separators.
  std::string path() const { return Utf8(path_.wstring()); }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(Utf8(e.path().filename().wstring()));
    return out;
  }

 private:
  fs::path path_;
};

TEST(FilesWindows, AtomicReplaceKeepsNonAsciiNamesAndLeavesNoTemp) {
  WinTempDir dir;
  // Outside the ANSI code page: a narrow call would mangle it.
  const std::string p = dir.path() + "\\zustand-\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87-\xe2\x9c\x93.json";
  ASSERT_FALSE(WriteFileAtomic(p, std::string_view("one"), 0600));
  ASSERT_FALSE(WriteFileAtomic(p, std::string_view("two"), 0600)) << "replaces a file that is there";
  EXPECT_EQ(*ReadFile(p), "two");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"zustand-\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87-\xe2\x9c\x93.json"});
}

// A reader holds the file as base's ReadFile opens it (sharing delete): the
// replace must still go through, and the reader keep the old contents.
TEST(FilesWindows, AtomicReplaceOverAFileAReaderHoldsOpen) {
  WinTempDir dir;
  const std::string p = dir.path() + "\\state.json";
  ASSERT_FALSE(WriteFileAtomic(p, std::string_view("old"), 0600));
  HANDLE reader = ::CreateFileW(Utf16(p).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  for (const char* text : {"new", "newer"}) {
    EXPECT_FALSE(WriteFileAtomic(p, std::string_view(text), 0600)) << text;
    EXPECT_EQ(*ReadFile(p), text);
  }
  char buf[8] = {};
  DWORD n = 0;
  EXPECT_TRUE(::ReadFile(reader, buf, sizeof buf - 1, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "old");
  ::CloseHandle(reader);
  EXPECT_EQ(*ReadFile(p), "newer");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"state.json"});
}

TEST(FilesWindows, FailedRenameKeepsOldFileAndRemovesTemp) {
  WinTempDir dir;
  const std::string p = dir.path() + "\\key";
  ASSERT_FALSE(WriteFileAtomic(p, std::string_view("old"), 0600));
  {
    ScopedRenameHook hook([](const char*, const char*) {
      errno = EIO;
      return -1;
    });
    Error err = WriteFileAtomic(p, std::string_view("new"), 0600);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind("rename " + dir.path() + "\\.key.tmp-", 0), 0u) << err.Text();
  }
  EXPECT_EQ(*ReadFile(p), "old");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"key"});
}

TEST(FilesWindows, ErrorsReadAsOnLinux) {
  WinTempDir dir;
  auto missing = ReadFile(dir.path() + "\\absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().Text(), "open " + dir.path() + "\\absent: no such file or directory");
  Error noDir = WriteFileAtomic(dir.path() + "\\nope\\x", std::string_view("v"), 0600);
  EXPECT_TRUE(Is(noDir, ErrNotExist)) << noDir.Text();

  const std::string p = dir.path() + "\\plain";
  ASSERT_FALSE(WriteFile(p, std::string_view("0123456789"), 0640));
  EXPECT_EQ(*ReadFile(p, {.max_size = 10}), "0123456789");
  auto big = ReadFile(p, {.max_size = 9});
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), ErrFileTooLarge));
  EXPECT_FALSE(ReadFile(dir.path())) << "a folder is no file";
  auto dev = ReadFile("NUL", {.regular_only = true});
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().Text(), "open NUL: not a regular file");
  auto folder = ReadFile(dir.path(), {.regular_only = true});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text(), "open " + dir.path() + ": not a regular file");

  // Both separators, and a folder that is there already.
  const std::string deep = dir.path() + "\\a/b\\c";
  ASSERT_FALSE(EnsureDir(deep, 0700));
  EXPECT_TRUE(fs::is_directory(fs::path(Utf16(deep))));
  EXPECT_FALSE(EnsureDir(deep, 0700));
  EXPECT_EQ(EnsureDir(p + "\\sub", 0755).Text(), "mkdir " + p + ": not a directory");
}

TEST(FilesWindows, DirNameTakesBothSeparators) {
  for (auto [path, want] : {std::pair{"C:\\ProgramData\\Rodiravo\\c.json", "C:\\ProgramData\\Rodiravo"},
                            {"C:\\c.json", "C:\\"}, {"C:\\dir/sub/c.json", "C:\\dir/sub"}, {"c.json", "."},
                            {"\\c.json", "\\"}, {"rel\\c.json", "rel"}}) {
    EXPECT_EQ(DirName(path), want) << path;
  }
}

// Writing to the null device (a download measured without a file): the
// open takes it, though it has no end to cut.
TEST(FilesWindows, CreateFileFdOpensTheNullDevice) {
  const int fd = CreateFileFd("NUL", 0600);
  ASSERT_GE(fd, 0) << ErrnoText(errno);
  EXPECT_EQ(::_write(fd, "abc", 3), 3);
  ::_close(fd);
}

// A folder of this user's passes; one whose list lets Everyone add or
// delete entries fails, naming who could. (wine keeps access lists as Unix
// modes, so only Everyone's entries survive there: Users and Authenticated
// Users take the same path on a real host.)
TEST(FilesWindows, PrivateFolderByOwnerAndAccessList) {
  WinTempDir dir;
  EXPECT_FALSE(CheckPrivateFolder(dir.path()));
  auto setList = [&](const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
    EXPECT_TRUE(::SetFileSecurityW(Utf16(dir.path()).c_str(), DACL_SECURITY_INFORMATION, sd));
    ::LocalFree(sd);
  };
  setList(L"D:P(A;;FA;;;OW)(A;;FA;;;WD)");
  Error err = CheckPrivateFolder(dir.path());
  EXPECT_NE(err.Text().find("can be changed by Everyone"), std::string::npos) << err.Text();
  // Read and list only for Everyone: private.
  setList(L"D:P(A;;FA;;;OW)(A;;FRFX;;;WD)");
  EXPECT_FALSE(CheckPrivateFolder(dir.path()));
  setList(L"D:P(A;;FA;;;OW)");
  EXPECT_FALSE(CheckPrivateFolder(dir.path()));
}

}  // namespace
}  // namespace rodiravo::base
