// The command library on Linux: the holder of the control connection by its
// user, the claim link's QR codes read back by zbarimg, a FIFO as the
// configuration.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cmd/rodiravo/client.hpp"
#include "cmd/rodiravo/cmd_fixtures_test.hpp"
#include "cmd/rodiravo/commands.hpp"
#include "cmd/rodiravo/daemon.hpp"
#include "cmd/rodiravo/qr_testing.hpp"
#include "internal/agent/api_caller.hpp"
#include "internal/base/netns_testing.hpp"

namespace rodiravo::cli {
namespace {

using namespace std::chrono_literals;
using base::testing::HeldPort;
using testing::TempDir;

// A connected client socket to 127.0.0.1:port and its own port; -1 when refused.
std::pair<int, int> cpDial(const std::string& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof sa;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &l) != 0) {
    ::close(fd);
    return {-1, 0};
  }
  return {fd, ntohs(sa.sin_port)};
}

// The check of the connection itself: its server end held by root or by
// this user, whoever listens, whether or not the holder has taken it yet.
TEST(ControlConnectionTest, OnlyRootOrThisUserMayHoldIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  auto refused = [](const std::string& port) {
    return "the control API port " + port + " is held by uid 65534 (nobody), not by root or by this user; "
           "nothing was sent to it";
  };
  const struct {
    uid_t uid;
    HeldPort::Kind kind;
    bool accepts;
    bool refuse;
  } cases[] = {
      {0, HeldPort::V4Loopback, true, false},
      {65534, HeldPort::V4Loopback, true, true},
      {65534, HeldPort::V4Loopback, false, true},  // never taken from the queue
      {65534, HeldPort::V6Wildcard, true, true},   // takes IPv4 connections too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.uid << " " << c.kind << " " << c.accepts);
    HeldPort held({.uid = c.uid, .kind = c.kind, .accepts = c.accepts});
    ASSERT_TRUE(held.ok());
    const std::string port = std::to_string(held.Port());
    auto [fd, local] = cpDial(port);
    ASSERT_GE(fd, 0);
    base::Error e = CheckControlConnection(base::HttpConnection{"127.0.0.1", local, "127.0.0.1", held.Port()}, 2s);
    if (c.refuse) {
      EXPECT_EQ(e.Text(), refused(port));
      EXPECT_TRUE(base::Is(e, agent::ErrForeignDaemon()));
    } else {
      EXPECT_FALSE(e) << e.Text();
    }
    ::close(fd);
  }
  // Another user's IPv6-only listener never sees the client's connection.
  HeldPort v6({.kind = HeldPort::V6Only, .accepts = true});
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(cpDial(std::to_string(v6.Port())).first, -1);
  // A connection that is not an IPv4 one is not checked as one.
  EXPECT_TRUE(CheckControlConnection(base::HttpConnection{"::1", 1, "::1", 2}, 2s));
}

TEST(QRTest, ClaimLinkReadBackByZbar) {
  TempDir t;
  const std::string link = "https://console.example/#desktop?claim_public_key=abc%2Bdef%3D&norvale_server=https%3A%2F%2Fconsole.example";
  auto plain = claimQR(link, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(testing::ReadQR(*plain, false, t.Path()), link);
  auto inv = claimQR(link, true);
  ASSERT_TRUE(inv);
  EXPECT_EQ(testing::ReadQR(*inv, true, t.Path()), link);
  // Quiet zone of one module: the first line is all light.
  std::string first = plain->substr(0, plain->find('\n'));
  EXPECT_EQ(first.find("█"), std::string::npos);
}

TEST(LauncherTest, FifoConfigIsPresentAndNeverOpened) {
  TempDir t;
  // Present (the load refuses it); opening it here would block the start.
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(configPresent(t / "fifo"));
}

}  // namespace
}  // namespace rodiravo::cli
