// Side files under a read-only bind mount, in a private mount namespace
// made by the test (root only).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/base/files.hpp"
#include "internal/nusp/platforms/common/openwrt_uci_writer.hpp"

namespace rodiravo::nusp::platforms {
namespace {

TEST(UCIWriterSystem, ReadOnlyHostnameFileIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  char tmpl[] = "/tmp/uciw-sys-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/etc");
  std::ofstream(dir + "/etc/hostname") << "old\n";
  std::ofstream(dir + "/frozen") << "frozen\n";
  openWrtUCIWriter w;
  w.hostnamePath = dir + "/proc-hostname";
  w.etcHostnamePath = dir + "/etc/hostname";

  // The child makes the namespace, so the test process's mounts stay as they are.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((dir + "/frozen").c_str(), w.etcHostnamePath.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, w.etcHostnamePath.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      ::_exit(10);
    }
    const auto err = w.writeProcSysHostname("router3");
    const std::string want = "nusp openwrt setHostname persistence: " + w.etcHostnamePath + ": ";
    if (!err || err.Text().rfind(want, 0) != 0) code = 11;
    if (base::ReadFile(w.hostnamePath).value_or("") != "router3\n") code = 12;
    if (base::ReadFile(w.etcHostnamePath).value_or("") != "frozen\n") code = 13;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: namespace or mount failed, 11: wrong error, 12/13: wrong files";
  EXPECT_EQ(base::ReadFile(w.etcHostnamePath).value_or(""), "old\n");  // the mount never reached us
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
