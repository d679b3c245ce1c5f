// The exit-node host of this system, as the exit engine gets it: the
// user-space exit, and Windows's own tools started from the system folder.
#include <gtest/gtest.h>

#include "internal/base/command.hpp"
#include "internal/base/strings.hpp"
#include "internal/exitnode/host.hpp"
#include "internal/exitnode/nat.hpp"

namespace rodiravo::exitnode {
namespace {

TEST(WindowsHost, UserspaceBackendAndSystemFolderTools) {
  Host h = SystemHost();
  EXPECT_EQ(h.OS, "windows");
  auto b = DetectBackend(h);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, kBackendUserspace);
  // Found in the system folder, and a failure names the command as given.
  auto r = h.Run(Cmd{"cmd", {"/c", "echo out& exit 3"}, ""});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "cmd /c echo out& exit 3: exit status 3: out");
  EXPECT_EQ(base::TrimSpace(r.output), "out");
}

}  // namespace
}  // namespace rodiravo::exitnode
