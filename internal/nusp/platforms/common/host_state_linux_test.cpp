// The host state file under another user's rights: fork, setuid, modes.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/common/host_state.hpp"

namespace rodiravo::nusp::platforms {
namespace {

// A state file this user cannot read fails the update and is kept.
TEST(HostState, UnreadableFileFailsTheUpdateAndIsKept) {
  testing::tempDir d;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other users";
  std::string p = d.write("locked/usp-host.json", "{\n  \"friendly_name\": \"Keep\"\n}");
  ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(d.file("locked").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    hostStateFile locked(p);
    base::Error err = locked.updateState([](hostState& s) { s.ProvisioningCode = "new"; });
    ::_exit(err && err.Text().find("permission denied") != std::string::npos ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(base::ReadFile(p).value_or("<unread>"), "{\n  \"friendly_name\": \"Keep\"\n}");
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
