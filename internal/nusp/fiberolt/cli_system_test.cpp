// The OLT command-line session against Debian's busybox telnetd, which
// negotiates its options, running a scripted OLT shell that pages its
// listing behind "--More--" prompts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/debian_testing.hpp"
#include "internal/base/env.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/base/files.hpp"
#include "internal/nusp/fiberolt/cli.hpp"

namespace rodiravo::nusp::fiberolt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback port free when asked.
int tnFreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port field stays 0, so bind lets the kernel pick a free port. getsockname then reads the
  // chosen number back into a, and closing the socket frees it for telnetd.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Probes by making a real connection and dropping it at once; a refusal means that telnetd has not
// bound the port yet.
bool tnListening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(OLTCLITelnetd, ReadsAPagedListingWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string busybox = base::testing::UnpackedBusybox();
  if (busybox.empty()) {
    // In CI a missing busybox is a failure, so that this test cannot quietly stop running there;
    // elsewhere it is only skipped.
    if (base::Getenv("CI") == "true") FAIL() << "busybox could not be fetched";
    GTEST_SKIP() << "busybox cannot be fetched";
  }
  const std::string work = "/tmp/i65-telnetd-" + std::to_string(::getpid());
  fs::remove_all(work);
  fs::create_directories(work);
  struct cleanup {
    std::string dir;
    ~cleanup() { fs::remove_all(dir); }
  } gone{work};
  // 60 rows, a pager prompt after each 20; the pager waits for one key.
  const std::string shell = "#!" + busybox +
                            " sh\n"
                            "printf 'login: '; read user\n"
                            "printf 'Password: '; read pass\n"
                            "[ \"$user\" = ops ] && [ \"$pass\" = pw ] || exit 1\n"
                            "printf '\\r\\nOLT# '\n"
                            "while read cmd; do\n"
                            "  if [ \"$cmd\" = 'show onu all' ]; then\n"
                            "    i=1\n"
                            "    while [ $i -le 60 ]; do\n"
                            "      printf '0/1/%d SN%04d up\\r\\n' $i $i\n"
                            "      if [ $((i % 20)) -eq 0 ] && [ $i -lt 60 ]; then\n"
                            "        printf ' --More-- '; read -n 1 key; printf '\\r          \\r'\n"
                            "      fi\n"
                            "      i=$((i + 1))\n"
                            "    done\n"
                            "  fi\n"
                            "  printf 'OLT# '\n"
                            "done\n";
  // telnetd runs this file through its -l option, so it needs the execute bits. WriteFile returns
  // an error, hence ASSERT_FALSE.
  ASSERT_FALSE(base::WriteFile(work + "/shell", shell, 0755));
  const int port = tnFreePort();
  // telnetd in the foreground, ended (and reaped) on every way out.
  struct daemon {
    // Declared after gone and so destroyed before it: telnetd has ended by the time its directory
    // is removed.
    pid_t pid = -1;
    ~daemon() {
      // Without a child there is nothing to stop, and kill with -1 or 0 would signal whole groups
      // of processes, the test among them.
      if (pid <= 0) return;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } d;
  const std::string portText = std::to_string(port), shellPath = work + "/shell";
  d.pid = ::fork();
  // The child must not fall through into the test. If execl fails, _exit ends it without running
  // destructors, which would delete the directory the parent still needs.
  if (d.pid == 0) {
    ::execl(busybox.c_str(), busybox.c_str(), "telnetd", "-F", "-b", "127.0.0.1", "-p", portText.c_str(), "-l",
            shellPath.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(d.pid, 0);
  ASSERT_TRUE(base::testing::Eventually([&] { return tnListening(port); }, 30000ms));

  // Created only once the port answers, because a failed connect is final for a CLI.
  CLI cli("127.0.0.1:" + std::to_string(port), "ops", "pw");
  auto out = cli.Run("show onu all");
  ASSERT_TRUE(out) << out.error().Text() << "\n" << cli.transcript();
  const auto rows = ParseONUInfos(*out);
  // The script pauses after rows 20 and 40 but not after 60, so two keys are needed. An unanswered
  // pager would leave the listing at 20 rows.
  ASSERT_EQ(rows.size(), 60u) << *out;
  EXPECT_EQ(rows.front().ID, "0/1/1");
  EXPECT_EQ(rows.back().ID, "0/1/60");
  EXPECT_EQ(rows.back().SN, "SN0060");
  EXPECT_EQ(out->find("--More--"), std::string::npos);
  // The session goes on after the listing.
  auto again = cli.Run("show nothing");
  ASSERT_TRUE(again) << again.error().Text();
}

}  // namespace
}  // namespace rodiravo::nusp::fiberolt
