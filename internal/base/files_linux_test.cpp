/*
 * These tests pin down the Linux behaviour of the file helpers: contents, permission bits,
 * leftover files and the exact error texts. They also cover the log line format and the splitting
 * of paths into folders. The file tests work in a scratch folder of their own that goes away with
 * its guard object, so they share no files. The log test relies on the time zone being set during
 * static initialisation, before any test body runs.
 */
#include "internal/base/files.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/base/env.hpp"
#include "internal/base/log.hpp"

namespace rodiravo::base {
namespace {

// mkdtemp fills in the X characters in place, which is why the template is a writable array and
// not a pointer to a literal.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/rodiravo-files-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { (void)std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  // Names come back in readdir order, which is not sorted: comparing against a list of several
  // names would need a sort first.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(path_.c_str());
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    return out;
  }

 private:
  std::string path_;
};

// The mask drops the file type bits and keeps permissions plus setuid, setgid and sticky: 0100644
// becomes 0644.
mode_t modeOf(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(WriteFileAtomic, ReplacesWithModeAndLeavesNoTemp) {
  TempDir dir;
  std::string p = dir.path() + "/state.json";
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means the write succeeded.
  ASSERT_FALSE(WriteFileAtomic(p, std::string_view("one"), 0644));
  EXPECT_EQ(modeOf(p), 0644u);
  ASSERT_FALSE(WriteFileAtomic(p, std::string_view("two"), 0600));
  EXPECT_EQ(*ReadFile(p), "two");
  EXPECT_EQ(modeOf(p), 0600u) << "the mode is the new file's, whatever the old one had";
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"state.json"});
}

TEST(WriteFileAtomic, FailedRenameKeepsOldFileAndRemovesTemp) {
  TempDir dir;
  std::string p = dir.path() + "/key";
  ASSERT_FALSE(WriteFileAtomic(p, std::string_view("old"), 0600));
  {
    // Fails the way rename(2) does, with -1 and errno set. The inner block ends the hook's life
    // before the missing folder case below.
    ScopedRenameHook hook([](const char*, const char*) {
      errno = EIO;
      return -1;
    });
    Error err = WriteFileAtomic(p, std::string_view("new"), 0600);
    ASSERT_TRUE(err);
    // rfind with position 0 is a prefix test; the temp name's ending varies, so only the fixed
    // part is compared.
    EXPECT_EQ(err.Text().rfind("rename " + dir.path() + "/.key.tmp-", 0), 0u) << err.Text();
    EXPECT_NE(err.Text().find(" " + p + ": input/output error"), std::string::npos) << err.Text();
  }
  EXPECT_EQ(*ReadFile(p), "old");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"key"});

  // A folder that is missing fails at the temp file, with Go's text.
  Error err = WriteFileAtomic(dir.path() + "/nope/x", std::string_view("v"), 0600);
  EXPECT_TRUE(Is(err, ErrNotExist));
  EXPECT_EQ(err.Text().rfind("open " + dir.path() + "/nope/.x.tmp-", 0), 0u) << err.Text();
  EXPECT_NE(err.Text().find(": no such file or directory"), std::string::npos);
}

TEST(Files, ReadWriteEnsureDirErrors) {
  TempDir dir;
  auto missing = ReadFile(dir.path() + "/absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + dir.path() + "/absent: no such file or directory");
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  ASSERT_NE(As<Errno>(missing.error()), nullptr);
  EXPECT_EQ(As<Errno>(missing.error())->code, ENOENT);

  std::string p = dir.path() + "/plain";
  ASSERT_FALSE(WriteFile(p, std::string_view("0123456789"), 0640));
  EXPECT_TRUE(FileExists(p));
  // The limit is inclusive: ten bytes pass with max_size 10 and fail with 9.
  EXPECT_EQ(*ReadFile(p, {.max_size = 10}), "0123456789");
  auto big = ReadFile(p, {.max_size = 9});
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), ErrFileTooLarge));

  std::string deep = dir.path() + "/a/b/c";
  ASSERT_FALSE(EnsureDir(deep, 0700));
  EXPECT_EQ(modeOf(deep), 0700u);
  EXPECT_FALSE(EnsureDir(deep, 0700)) << "existing folder is fine";
  Error notDir = EnsureDir(p + "/sub", 0755);
  EXPECT_EQ(notDir.Text(), "mkdir " + p + ": not a directory") << "Go names the component that is a file";
  EXPECT_EQ(EnsureDir(p, 0755).Text(), "mkdir " + p + ": not a directory");
}

// libc reads TZ itself, so it is set before main, while no other thread
// exists: tests that run first may leave pool threads behind.
const bool kTZIsUTC = !SetenvBeforeThreads("TZ", "UTC");

TEST(Log, PrefixAndNewline) {
  ASSERT_TRUE(kTZIsUTC);
  // Makes libc take up the TZ value again, in case it had already cached a zone.
  tzset();
  // 2009-11-10 23:04:05 UTC
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1257894245));
  EXPECT_EQ(LogPrefix(t), "2009/11/10 23:04:05 ");

  LogCapture logs;
  LogLine("[TUN] up");
  LogLine("already ended\n");
  Logf("[USP] %s took %d ms", "get", 12);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) {
    // The prefix is 10 date characters, a space, 8 time characters and a space, 20 in all; the
    // newline makes 21. Hence the separators at 4, 10 and 19.
    ASSERT_GE(l.size(), 21u);
    EXPECT_EQ(l[4], '/');
    EXPECT_EQ(l[10], ' ');
    EXPECT_EQ(l[19], ' ');
    EXPECT_EQ(l.back(), '\n');
    EXPECT_EQ(l.find('\n'), l.size() - 1) << "exactly one newline";
  }
  EXPECT_EQ(logs.Messages(), (std::vector<std::string>{"[TUN] up", "already ended", "[USP] get took 12 ms"}));
}

TEST(Files, DirName) {
  // The last pair shows that a backslash is an ordinary name character here, so that path has no
  // folder part.
  for (auto [path, want] : {std::pair{"a/b/c.json", "a/b"}, {"c.json", "."}, {"/c.json", "/"},
                            {"/etc/rodiravo/c.json", "/etc/rodiravo"}, {"a\\b", "."}}) {
    EXPECT_EQ(DirName(path), want) << path;
  }
}

}  // namespace
}  // namespace rodiravo::base
