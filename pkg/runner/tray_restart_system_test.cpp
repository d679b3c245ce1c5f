// The tray's restart on an updated binary, with a stand-in for the new
// binary: the new tray must outlive the old one and the old one's output.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/eventually_testing.hpp"
#include "internal/base/files.hpp"
#include "pkg/runner/tray.hpp"

namespace rodiravo::pkg::runner {
namespace {

struct restartScratch {
  std::string dir;
  restartScratch() {
    char tmpl[] = "/tmp/rodiravo-tray-restart-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~restartScratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The old tray: its output a pipe (as under a session manager or a
// terminal multiplexer that goes away) or a file, it restarts and ends.
// Returns the old tray's pid.
pid_t restartFromOldTray(const std::string& exe, const std::string& logFile) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  const pid_t old = ::fork();
  if (old == 0) {
    ::close(p[0]);
    int out = p[1];
    if (!logFile.empty()) out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    binaryWatch w(exe);
    (void)w.restart();  // ends the process when the start worked
    ::_exit(3);
  }
  ::close(p[1]);
  // The reader of the old tray's output goes away with it.
  char buf[256];
  while (::read(p[0], buf, sizeof buf) > 0) {
  }
  ::close(p[0]);
  return old;
}

TEST(TrayRestart, NewTrayOutlivesTheOldOneAndItsOutput) {
  restartScratch s;
  const std::string exe = s.dir + "/rodiravo";
  // The new tray: waits until told to log, logs to both streams, says it lived.
  ASSERT_FALSE(base::WriteFile(exe,
                               "#!/bin/sh\necho \"$@\" > " + s.dir + "/args\nwhile [ ! -f " + s.dir +
                                   "/log-now ]; do sleep 0.05; done\necho tray log line\necho tray log line >&2\n"
                                   "echo lived > " + s.dir + "/lived\n",
                               0755));
  for (const bool toFile : {false, true}) {
    SCOPED_TRACE(toFile ? "old tray logs to a file" : "old tray logs to a pipe");
    for (const char* f : {"/args", "/log-now", "/lived", "/old.log"}) std::filesystem::remove(s.dir + f);
    const std::string logFile = toFile ? s.dir + "/old.log" : "";
    const pid_t old = restartFromOldTray(exe, logFile);
    ASSERT_GT(old, 0);
    int st = 0;
    ASSERT_EQ(::waitpid(old, &st, 0), old);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "the old tray ends after a good start";
    ASSERT_TRUE(base::testing::Eventually([&] { return base::FileExists(s.dir + "/args"); }));
    EXPECT_EQ(base::ReadFile(s.dir + "/args").value_or(""), "tray --after-pid=" + std::to_string(old) + "\n");
    // The starter and the reader of its output are gone: now the new tray logs.
    ASSERT_FALSE(base::WriteFile(s.dir + "/log-now", "", 0600));
    EXPECT_TRUE(base::testing::Eventually([&] { return base::FileExists(s.dir + "/lived"); }))
        << "the new tray died at its first log line";
    if (toFile) {
      EXPECT_TRUE(base::testing::Eventually([&] {
        return base::ReadFile(logFile).value_or("") == "tray log line\ntray log line\n";
      })) << "the new tray goes on logging where the old one did";
    }
  }
}

}  // namespace
}  // namespace rodiravo::pkg::runner
