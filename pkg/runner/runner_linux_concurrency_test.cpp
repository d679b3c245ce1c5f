// Linux's service facility: systemd's notify socket (the test's own) and
// the journal in place of a log file.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "internal/base/env.hpp"
#include "internal/base/files.hpp"
#include "pkg/runner/runner.hpp"

namespace rodiravo::pkg::runner {
namespace {

class notifyDir {
 public:
  notifyDir() { path = base::MakeTempDir("rodiravo-runner-").value(); }
  ~notifyDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

TEST(ServiceLogTest, TheJournalTakesTheLog) { EXPECT_EQ(ServiceLogPath(), ""); }

TEST(NotifyTest, ReadyAndStoppingOnTheTestsSocket) {
  notifyDir t;
  const std::string path = t.path + "/notify";
  // The socket is bound before the hook runs and its datagrams queue in order, so both messages
  // can be read after the hook has returned.
  int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  base::Setenv("NOTIFY_SOCKET", path);
  auto recv = [&] {
    char buf[64];
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    // A timeout becomes a text of its own, so a missing message is plain to see in the failed
    // comparison.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("<none>");
  };
  std::atomic<bool> ran{false};
  RunServiceHook([&](const base::Context& ctx) {
    EXPECT_FALSE(ctx.IsDone());  // never cancelled on Linux
    MarkServiceReady();
    // The second call must send nothing: an extra READY=1 would turn up in place of STOPPING=1 in
    // the reads below.
    MarkServiceReady();
    ran = true;
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(recv(), "READY=1");
  EXPECT_EQ(recv(), "STOPPING=1");  // once, after the daemon function
  // Silence is expected now, so the read waits 200 ms instead of 10 s.
  tv = {0, 200000};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(recv(), "<none>");
  base::Unsetenv("NOTIFY_SOCKET");
  ::close(s);
}

}  // namespace
}  // namespace rodiravo::pkg::runner
