// The resolv.conf side: a file of its own, a link into a resolver daemon's
// folder (a Linux host's usual forms).
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/files.hpp"
#include "internal/platform/dns/dns.hpp"

namespace rodiravo::platform::dns {
namespace {

using Strings = std::vector<std::string>;

// Points the package settings at a resolv.conf path in a temporary folder named after the process,
// so ReadControl and SetServers work there and not on the host's file. SetUp makes the folder but
// not the file, so a test can begin with the file missing or put a link in its place.
class LinuxResolvConf : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("rodiravo-dns-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "resolv.conf").string();
    Settings s;
    s.resolvConf = path_;
    // SetSettings hands back the settings it replaces; TearDown needs them to undo the change for
    // later tests.
    old_ = SetSettings(s);
  }
  void TearDown() override {
    SetSettings(old_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::string path_;
  Settings old_;
};

TEST_F(LinuxResolvConf, ReadsAndWritesThePrivateFile) {
  // With no file at the path the answer is unsupported with a reason.
  auto st = ReadControl(base::Background());
  EXPECT_FALSE(st.Supported);
  EXPECT_NE(st.Reason, "");

  ASSERT_FALSE(base::WriteFile(path_, std::string_view("# managed by hand\nsearch lan\nnameserver 10.0.0.1\noptions edns0\n"), 0644));
  st = ReadControl(base::Background());
  EXPECT_TRUE(st.Supported);
  EXPECT_TRUE(st.Manual);
  EXPECT_EQ(st.Servers, Strings{"10.0.0.1"});
  EXPECT_EQ(st.Effective, Strings{"10.0.0.1"});

  ASSERT_FALSE(SetServers(base::Background(), {"9.9.9.9", " 2620:fe::fe ", "9.9.9.9"}));
  EXPECT_EQ(base::ReadFile(path_).value(),
            "# managed by hand\nsearch lan\noptions edns0\nnameserver 9.9.9.9\nnameserver 2620:fe::fe\n");
  EXPECT_EQ(SetServers(base::Background(), {"0.0.0.0"}).Text(), "\"0.0.0.0\" is not a valid DNS server address");
  // An empty list removes the nameserver lines and leaves the rest, after which Manual reads
  // false.
  ASSERT_FALSE(SetServers(base::Background(), {}));
  EXPECT_EQ(base::ReadFile(path_).value(), "# managed by hand\nsearch lan\noptions edns0\n");
  EXPECT_FALSE(ReadControl(base::Background()).Manual);
}

TEST_F(LinuxResolvConf, ManagedLinkIsUnsupportedAndLeftAlone) {
  ASSERT_FALSE(base::WriteFile((dir_ / "stub").string(), std::string_view("nameserver 127.0.0.53\n"), 0644));
  std::filesystem::create_symlink(dir_ / "stub", path_);
  auto err = SetServers(base::Background(), {"9.9.9.9"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("is managed by another program"), std::string::npos) << err.Text();
  EXPECT_EQ(base::ReadFile((dir_ / "stub").string()).value(), "nameserver 127.0.0.53\n");
}

}  // namespace
}  // namespace rodiravo::platform::dns
