/*
 * Runs the port lookup, its diagnosis and the writer against real files, links, directories and
 * FIFOs. The fixture makes a fresh directory for each test, points TMPDIR at it and clears the
 * port variable, so an inherited port cannot mask what the file says. TearDown puts both variables
 * back and deletes the directory, which leaves a test free to change them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/agent/ipc_port.hpp"
#include "internal/base/env.hpp"
#include "internal/base/files.hpp"

namespace rodiravo::agent {
namespace {

// A private temporary directory stands in for the system one.
class IPCPortTest : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/rdv-ipcport-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    savedTmp_ = base::LookupEnv("TMPDIR");
    savedPort_ = base::LookupEnv(kIPCPortEnv);
    // The trailing slash makes the path lookup trim it, or the result would differ from
    // portFile().
    base::Setenv("TMPDIR", dir_ + "/");
    base::Unsetenv(kIPCPortEnv);
  }
  void TearDown() override {
    restore("TMPDIR", savedTmp_);
    restore(kIPCPortEnv, savedPort_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static void restore(const std::string& name, const std::optional<std::string>& v) {
    if (v) {
      base::Setenv(name, *v);
    } else {
      base::Unsetenv(name);
    }
  }
  std::string portFile() const { return dir_ + "/rodiravo_ipc_port"; }
  void writePortFile(const std::string& text, mode_t mode) {
    ASSERT_FALSE(base::WriteFile(portFile(), text, 0600));
    // The umask can take bits from a mode given at creation, such as 0664 becoming 0644; chmod
    // sets exactly the bits the case is about.
    ASSERT_EQ(::chmod(portFile().c_str(), mode), 0);
  }

  std::string dir_;
  // nullopt records a variable that was unset, which restore tells apart from one set to an empty
  // string.
  std::optional<std::string> savedTmp_, savedPort_;
};

TEST_F(IPCPortTest, PortFilePathIsInTheTemporaryDirectory) {
  EXPECT_EQ(IPCPortFilePath(), portFile());
  // Only the path is computed here; nothing is created in the shared /tmp.
  base::Setenv("TMPDIR", "");
  EXPECT_EQ(IPCPortFilePath(), "/tmp/rodiravo_ipc_port");
}

TEST_F(IPCPortTest, EnvironmentWinsOverTheFile) {
  writePortFile("9040", 0644);
  base::Setenv(kIPCPortEnv, "9077");
  EXPECT_EQ(GetIPCPort(), "9077");
  base::Setenv(kIPCPortEnv, "");  // empty counts as unset
  EXPECT_EQ(GetIPCPort(), "9040");
}

// Every port file that cannot be trusted leads to the default port, and
// what stands there is named.
TEST_F(IPCPortTest, PortFileCases) {
  struct Case {
    const char* name;
    std::function<void(IPCPortTest&)> make;
    std::string want;
    // Stays empty for a trusted file even when the port falls back, as with "blank", whose text
    // trims to nothing.
    std::string problem = "";
  };
  const Case cases[] = {
      {"missing", [](IPCPortTest&) {}, "9034"},
      {"trimmed", [](IPCPortTest& t) { t.writePortFile(" \t9040 \n", 0644); }, "9040"},
      {"owner-only", [](IPCPortTest& t) { t.writePortFile("9041", 0600); }, "9041"},
      {"blank", [](IPCPortTest& t) { t.writePortFile(" \n", 0644); }, "9034"},
      {"group-writable", [](IPCPortTest& t) { t.writePortFile("9042", 0664); }, "9034", "a file writable by others"},
      {"other-writable", [](IPCPortTest& t) { t.writePortFile("9043", 0646); }, "9034", "a file writable by others"},
      {"oversized", [](IPCPortTest& t) { t.writePortFile(std::string(100, '9'), 0644); }, "9034",
       "a file too long for a port"},
      {"link",
       [](IPCPortTest& t) {
         // The target would pass every check by itself, so getting 9034 and not 9044 shows that
         // the link was not followed.
         ASSERT_FALSE(base::WriteFile(t.dir_ + "/target", "9044", 0644));
         ASSERT_EQ(::symlink((t.dir_ + "/target").c_str(), t.portFile().c_str()), 0);
       },
       "9034", "a link"},
      {"directory", [](IPCPortTest& t) { ASSERT_EQ(::mkdir(t.portFile().c_str(), 0755), 0); }, "9034", "a directory"},
      // A FIFO must neither be read nor block the lookup.
      {"fifo", [](IPCPortTest& t) { ASSERT_EQ(::mkfifo(t.portFile().c_str(), 0644), 0); }, "9034", "a FIFO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // symlink, mkdir and mkfifo fail on a name already taken, so the previous case's entry goes
    // first. remove_all takes a link away without its target and accepts a missing name.
    std::filesystem::remove_all(portFile(), ec);
    c.make(*this);
    EXPECT_EQ(GetIPCPort(), c.want);
    EXPECT_EQ(IPCPortFileProblem(), c.problem);
  }
}

TEST_F(IPCPortTest, AnotherUsersFileIsIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  writePortFile("9045", 0644);
  // Accepted before the chown, so the fallback below can only come from the new owner.
  ASSERT_EQ(GetIPCPort(), "9045");
  ASSERT_EQ(::chown(portFile().c_str(), 65534, 65534), 0);
  EXPECT_EQ(GetIPCPort(), "9034");
  EXPECT_EQ(IPCPortFileProblem(), "a file owned by uid 65534 (nobody)");
}

TEST_F(IPCPortTest, WriterReplacesTheFileWithDigitsOnly) {
  // Longer than the new text and with another mode, so leftover bytes or a kept 0600 would fail
  // the checks below.
  writePortFile("old contents that are longer", 0600);
  ASSERT_FALSE(WriteIPCPortFile(9035));
  auto data = base::ReadFile(portFile());
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, "9035");
  struct stat st {};
  ASSERT_EQ(::lstat(portFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(GetIPCPort(), "9035");
}

TEST_F(IPCPortTest, WriterReplacesALinkInsteadOfWritingThroughIt) {
  const std::string victim = dir_ + "/victim";
  ASSERT_FALSE(base::WriteFile(victim, "keep", 0644));
  ASSERT_EQ(::symlink(victim.c_str(), portFile().c_str()), 0);
  ASSERT_FALSE(WriteIPCPortFile(9036));
  EXPECT_EQ(*base::ReadFile(victim), "keep");
  // A link would have been refused and given 9034, so this also shows that a regular file now
  // stands at the name.
  EXPECT_EQ(GetIPCPort(), "9036");
}

TEST_F(IPCPortTest, WriterFailureIsReported) {
  // The directory does not exist, so the write has nowhere to go and must return an error, which
  // tests as true.
  base::Setenv("TMPDIR", dir_ + "/missing");
  EXPECT_TRUE(WriteIPCPortFile(9035));
}

}  // namespace
}  // namespace rodiravo::agent
