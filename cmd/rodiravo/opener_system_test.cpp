// Links opened through the real xdg-open (unpacked from Debian's
// xdg-utils, never installed) in its generic mode, which runs the browser
// in the foreground: the browser must outlive the command.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cmd/rodiravo/commands.hpp"
#include "internal/base/debian_testing.hpp"
#include "internal/base/env.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/base/files.hpp"

namespace rodiravo::cli {
namespace {

using namespace std::chrono_literals;

struct openerEnv {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const std::string& n, const std::optional<std::string>& v) {
    saved.emplace_back(n, base::LookupEnv(n));
    if (v) base::Setenv(n, *v);
    else base::Unsetenv(n);
  }
  ~openerEnv() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) base::Setenv(it->first, *it->second);
      else base::Unsetenv(it->first);
    }
  }
};

TEST(Opener, ForegroundBrowserOutlivesTheCommand) {
  const std::string xdgOpen =
      base::testing::UnpackedDebianProgram("/tmp/rodiravo-test-xdg-utils", "xdg-utils", "usr/bin/xdg-open");
  if (xdgOpen.empty()) GTEST_SKIP() << "xdg-utils could not be fetched";
  char tmpl[] = "/tmp/rodiravo-opener-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  // The stand-in browser: 30 s in the foreground, noting when it has lived 15.
  const std::string browser = dir + "/browser";
  ASSERT_FALSE(base::WriteFile(browser,
                               "#!/bin/sh\necho $$ > " + dir + "/pid\necho \"$1\" > " + dir +
                                   "/url\nsleep 15\necho 15 > " + dir + "/lived\nsleep 15\n",
                               0755));
  openerEnv env;
  env.set("PATH", std::filesystem::path(xdgOpen).parent_path().string() + ":/usr/bin:/bin");
  env.set("BROWSER", browser);
  // No desktop: xdg-open's generic mode.
  for (const char* n : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                        "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID", "XDG_SESSION_DESKTOP"}) {
    env.set(n, std::nullopt);
  }

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(OpenURL("https://console.example.test/claim/abc"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the command waited for the browser";
  ASSERT_TRUE(base::testing::Eventually([&] { return base::ReadFile(dir + "/pid").value_or("").ends_with("\n"); }));
  const pid_t pid = std::stoi(*base::ReadFile(dir + "/pid"));
  EXPECT_EQ(base::ReadFile(dir + "/url").value_or(""), "https://console.example.test/claim/abc\n");
  // Past the 10 s that once ended it: still running at 15 s.
  EXPECT_TRUE(base::testing::Eventually([&] { return base::FileExists(dir + "/lived"); }, 25000ms))
      << "the browser did not live 15 s";
  EXPECT_EQ(::kill(pid, 0), 0) << "the browser is gone";
  ::kill(pid, SIGKILL);

  // A browser that fails at once is a failure of the command. The watch is
  // long here: xdg-open is a shell script, and on a loaded machine it can
  // take longer than the default watch to get to the browser's failure.
  env.set("BROWSER", "/bin/false");
  const auto savedWait = pacing().openerFailureWait;
  pacing().openerFailureWait = 60s;
  base::Error e = OpenURL("https://console.example.test/claim/abc");
  pacing().openerFailureWait = savedWait;
  EXPECT_TRUE(e);
  EXPECT_NE(e.Text().find("xdg-open https://console.example.test/claim/abc: exit status"), std::string::npos)
      << e.Text();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace rodiravo::cli
