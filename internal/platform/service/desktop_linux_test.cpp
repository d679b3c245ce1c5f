// The Linux desktop side: the tray's autostart entry and marker, and the
// stop of other copies of the program by their executable.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/files.hpp"
#include "internal/platform/service/desktop.hpp"
#include "internal/platform/service/process_testing.hpp"

namespace rodiravo::platform::service {
namespace {

using namespace fakes;

// Runs the Linux autostart and stop functions on real files and child processes. SetUp rebuilds a
// folder tree named after this process's pid and TearDown deletes it, so no test sees files of
// another. One test follows the entry and the marker through on, off, a stale entry and removal;
// the other starts copies of /bin/sleep from different paths and checks which ones are ended, and
// by which signal.
class LinuxFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("desktop-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ + "/opt/norvale");
    std::filesystem::create_directories(root_ + "/elsewhere");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

TEST_F(LinuxFixture, DesktopEntryAndMarker) {
  LinuxTrayOptions o{root_ + "/autostart", root_ + "/data/no-tray", [] { return true; }};
  const std::string exe = root_ + "/opt/norvale/rodiravo";
  ASSERT_FALSE(base::WriteFile(exe, "x", 0755));
  ASSERT_FALSE(SetTrayAutostartLinux(o, exe, true));
  const std::string entry = o.AutostartDir + "/rodiravo-tray.desktop";
  EXPECT_EQ(*base::ReadFile(entry), "[Desktop Entry]\nType=Application\nName=Norvale\nComment=Norvale tray app\nExec=" +
                                        exe + " tray\nTerminal=false\nNoDisplay=true\n");
  // The space forces the quotes, the quote and dollar each get two backslashes, the backslash
  // becomes four and the percent sign doubles. The replace swaps the six characters "Exec=x" of a
  // plain entry for the expected line.
  EXPECT_EQ(DesktopEntry("/opt/my apps/a\"b$c\\d%e"),
            DesktopEntry("x").replace(DesktopEntry("x").find("Exec=x"), 6,
                                      "Exec=\"/opt/my apps/a\\\\\"b\\\\$c\\\\\\\\d%%e\""));

  // Off: marker, no entry; the agent then leaves everything alone.
  ASSERT_FALSE(SetTrayAutostartLinux(o, exe, false));
  EXPECT_TRUE(base::FileExists(o.NoTrayMarker));
  EXPECT_FALSE(base::FileExists(entry));
  // IsService is true here, so the marker alone holds the agent back.
  TrayAgentLinux(o, exe);
  EXPECT_FALSE(base::FileExists(entry));
  ASSERT_FALSE(SetTrayAutostartLinux(o, exe, true));
  EXPECT_FALSE(base::FileExists(o.NoTrayMarker));

  // A stale entry is rewritten at service start, but not outside a service.
  ASSERT_FALSE(base::WriteFile(entry, "[Desktop Entry]\nExec=/old/rodiravo tray\n", 0644));
  o.IsService = [] { return false; };
  TrayAgentLinux(o, exe);
  EXPECT_EQ(*base::ReadFile(entry), "[Desktop Entry]\nExec=/old/rodiravo tray\n");
  o.IsService = [] { return true; };
  TrayAgentLinux(o, exe);
  EXPECT_EQ(*base::ReadFile(entry), DesktopEntry(exe));
  ASSERT_FALSE(RemoveTrayAutostartLinux(o));
  // The second removal finds no entry and must still succeed.
  EXPECT_FALSE(RemoveTrayAutostartLinux(o));
}

TEST_F(LinuxFixture, StopOtherCopiesByTheirExecutable) {
  const std::string exe = root_ + "/opt/norvale/rodiravo";
  const std::string other = root_ + "/elsewhere/rodiravo";
  std::filesystem::copy_file("/bin/sleep", exe);
  std::filesystem::copy_file("/bin/sleep", other);
  // A copy that ignores SIGTERM (the ignored signal survives the exec).
  const std::string stubborn = root_ + "/opt/norvale/deaf";
  std::filesystem::copy_file("/bin/sleep", stubborn);
  Children kids;
  pid_t copy = kids.Spawn(exe, {"600"});
  pid_t keep = kids.Spawn(other, {"600"});
  pid_t deaf = kids.Spawn("/bin/sh", {"-c", "trap '' TERM; exec '" + stubborn + "' 600"}, stubborn);
  // Copies are matched by path text, so the child must show exactly this path for the checks below
  // to mean anything.
  ASSERT_EQ(Children::ExeOf(copy), exe);

  StopOptions o;
  o.Only = {copy, keep, deaf, static_cast<int>(::getpid())};
  // Short, because the copy that ignores SIGTERM uses up the whole grace time.
  o.Grace = std::chrono::milliseconds(300);
  // One process has the same file name in another folder, the other a different name in the same
  // folder. Neither may be touched, which shows that the full path decides.
  EXPECT_EQ(StopOtherInstancesLinux(exe, o), (std::vector<int>{copy}));
  EXPECT_EQ(Children::EndedBy(copy), SIGTERM);
  EXPECT_EQ(Children::EndedBy(keep, false), 0);
  EXPECT_EQ(Children::ExeOf(keep), other);

  // The list still holds the first copy, already ended; it is passed over because it does not run
  // this executable.
  EXPECT_EQ(StopOtherInstancesLinux(stubborn, o), (std::vector<int>{deaf}));
  // SIGTERM had no effect, so SIGKILL followed after 300 ms. The pid is reported just as for a
  // copy that obeyed.
  EXPECT_EQ(Children::EndedBy(deaf), SIGKILL);
  EXPECT_EQ(Children::EndedBy(keep, false), 0);
}

}  // namespace
}  // namespace rodiravo::platform::service
