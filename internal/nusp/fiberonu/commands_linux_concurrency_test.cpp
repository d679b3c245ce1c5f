// The ONU's commands on Linux: links, FIFOs and devices in its trees, the
// backup program as a real shell script, detached starts.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/eventually_testing.hpp"
#include "internal/nusp/backend.hpp"
#include "internal/nusp/fiberonu/fixture_test.hpp"

namespace rodiravo::nusp::fiberonu {
namespace {

using testing::FakeCGI;
using testing::HostFixture;
using testing::kN;
using testing::kO;
using testing::Str;

TEST(Settings, ResolverEditThroughALinkKeepsTheLinkAndTheMode) {
  HostFixture f;
  std::string real = f.root.put("/data/resolv.real", "nameserver 8.8.8.8");
  ::chmod(real.c_str(), 0640);
  std::filesystem::create_symlink(real, f.root.at("/tmp/resolv.conf"));
  EXPECT_FALSE(SetONUParam(f.host, "", "", "", kN + "DNS.Server.2.Address", nullptr, String("2001:db8::1")));
  EXPECT_TRUE(std::filesystem::is_symlink(f.root.at("/tmp/resolv.conf")));
  EXPECT_EQ(*base::ReadFile(real), "nameserver 8.8.8.8\nnameserver 2001:db8::1");
  struct stat st {};
  ::stat(real.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(Commands, UpgradeRefusesLinksAndWhatIsNotARegularFile) {
  FakeCGI cgi;
  HostFixture f;
  const std::string saved = StagingDir();
  SetStagingDir(f.root.at("/staged"));
  f.root.mkdir("/staged");
  auto name = [](const std::string& n) {
    auto m = std::make_shared<Message>();
    m->SetString("Device.NUSP_ONU.Upgrade().FileName", n);
    return m;
  };
  // A link in the staging folder is not followed.
  std::filesystem::create_symlink(f.root.put("/secret", "s"), f.root.at("/staged/link.bin"));
  EXPECT_NE(ONUOperate(f.host, base::Background(), "", "", cgi.URL(), name("link.bin"), kO + "Upgrade()").Text().find(
                "onu: read staged image: "),
            std::string::npos);
  // What is not a regular file is refused at once, well within the
  // command's limit: a FIFO nobody writes, a device, a folder.
  const std::string staged = f.root.at("/staged");
  ASSERT_EQ(::mkfifo((staged + "/fifo.bin").c_str(), 0600), 0);
  std::filesystem::create_directory(staged + "/dir.bin");
  std::vector<std::string> odd = {"fifo.bin", "dir.bin"};
  if (::mknod((staged + "/dev.bin").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) odd.push_back("dev.bin");
  for (const auto& n : odd) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    const size_t before = cgi.Requests().size();
    auto e = ONUOperateWithDir(f.host, ctx, "", "", cgi.URL(), name(n), kO + "Upgrade()", staged);
    EXPECT_FALSE(ctx.Err()) << n << ": returned only at the deadline";
    EXPECT_EQ(e.Text(), "onu: read staged image: " + staged + "/" + n + ": not a regular file") << n;
    EXPECT_EQ(cgi.Requests().size(), before) << n;
    cancel();
  }
  SetStagingDir(saved);
}

// backuprestorecmd is a stand-in script run for real.
TEST(Commands, BackupAndRestore) {
  HostFixture f(true);
  f.root.program("backuprestorecmd",
                 "#!/bin/sh\n"
                 "if [ \"$1\" = -b ]; then printf 'cfg-text' > \"$3\"; chmod 600 \"$3\"; exit 0; fi\n"
                 "if [ \"$1\" = -r ]; then cp \"$2\" \"" + f.root.at("/restored") + "\"; "
                 "stat -c %a \"$2\" > \"" + f.root.at("/restored.mode") + "\"; exit 0; fi\n");
  auto op = [&](const std::string& cmd, MessagePtr m) { return ONUOperate(f.host, base::Background(), "", "", "", m, kO + cmd); };
  auto m = std::make_shared<Message>();
  EXPECT_FALSE(op("BackupConfig()", m));
  EXPECT_FALSE(op("BackupConfig()", m));
  ASSERT_EQ(m->Fields().size(), 1u);
  EXPECT_EQ(Str(*m, kO + "Config"), "cfg-text");
  EXPECT_FALSE(op("BackupConfig()", nullptr));

  EXPECT_EQ(op("RestoreConfig()", std::make_shared<Message>()).Text(), "onu: RestoreConfig() requires a Config input field");
  auto in = std::make_shared<Message>();
  in->SetString("Device.NUSP_ONU.RestoreConfig().Config", "new-config");
  EXPECT_FALSE(op("RestoreConfig()", in));
  EXPECT_EQ(*base::ReadFile(f.root.at("/restored")), "new-config");
  EXPECT_EQ(*base::ReadFile(f.root.at("/restored.mode")), "600\n");

  f.root.program("backuprestorecmd", "#!/bin/sh\n: > \"$3\"\necho 'flash busy'\nexit 3\n");
  auto e = op("BackupConfig()", m);
  // The run's error and its output once, no command line.
  EXPECT_EQ(e.Text(), "onu: backup config: exit status 3: flash busy");
  EXPECT_EQ(op("RestoreConfig()", in).Text(), "onu: restore config: exit status 3: flash busy");
  // Nothing is left behind on any path.
  EXPECT_TRUE(std::filesystem::is_empty(f.root.at("/tmp")));
}

TEST(StartDetached, OnlyStandardDescriptorsAndNoZombie) {
  HostFixture f;
  int extra = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(extra, 0);
  std::string out = f.root.at("/fds");
  ASSERT_FALSE(StartDetached("/bin/sh", {"-c", "ls /proc/self/fd > " + out + ".tmp; mv " + out + ".tmp " + out}));
  ::close(extra);
  ASSERT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(out); }, std::chrono::seconds(60)));
  // ls sees 0-2 and the folder it reads.
  EXPECT_EQ(*base::ReadFile(out), "0\n1\n2\n3\n");
  // The direct child was waited for: no child of ours is left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_NE(StartDetached(f.root.at("/missing"), {}).Text().find("no such file"), std::string::npos);
}

}  // namespace
}  // namespace rodiravo::nusp::fiberonu
