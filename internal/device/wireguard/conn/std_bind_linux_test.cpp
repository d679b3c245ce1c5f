// The standard bind on Linux sockets: the port held for both families as
// a plain socket sees it, and the segmentation-offload fallback.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/device/wireguard/conn/bind_testing.hpp"
#include "internal/device/wireguard/conn/std_bind.hpp"

namespace rodiravo::wg::conn {
namespace {

using namespace std::chrono_literals;

using conn::testing::Received;
using conn::testing::receiveN;
using conn::testing::receiveOne;
using conn::testing::sendOne;

TEST(StdNetBind, OpensBothFamiliesOnOnePortAndRefusesSecondOpen) {
  StdNetBind b;
  auto r = b.Open(0);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_NE(r->port, 0);
  ASSERT_EQ(r->fns.size(), 2u);
  EXPECT_EQ(r->fns[0].name, "v4");
  EXPECT_EQ(r->fns[1].name, "v6");
  EXPECT_EQ(b.BatchSize(), kStdBatchSize);

  auto again = b.Open(0);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrBindAlreadyOpen()));
  EXPECT_EQ(again.error().Text(), "bind is already open");

  // The port really is held for both families.
  for (int fam : {AF_INET, AF_INET6}) {
    int fd = socket(fam, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    int on = 1;
    if (fam == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_storage ss{};
    socklen_t sl;
    if (fam == AF_INET) {
      auto& sa = reinterpret_cast<sockaddr_in&>(ss);
      sa.sin_family = AF_INET;
      sa.sin_port = htons(r->port);
      sl = sizeof sa;
    } else {
      auto& sa = reinterpret_cast<sockaddr_in6&>(ss);
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(r->port);
      sl = sizeof sa;
    }
    EXPECT_NE(bind(fd, reinterpret_cast<sockaddr*>(&ss), sl), 0) << "family " << fam;
    close(fd);
  }

  EXPECT_FALSE(b.Close());
  EXPECT_FALSE(b.Close());  // closing a closed bind does nothing
  // Reopen on the same port after close.
  auto re = b.Open(r->port);
  ASSERT_TRUE(re) << re.error().Text();
  EXPECT_EQ(re->port, r->port);
}

TEST(StdNetBind, OpenFailsWholeWhenIPv6PortTaken) {
  // Hold an IPv6 port; the IPv4 side of that port is free.
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  int on = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t sl = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
  const uint16_t port = ntohs(sa.sin6_port);

  StdNetBind b;
  auto r = b.Open(port);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("listen udp6"), std::string::npos) << r.error().Text();
  EXPECT_NE(r.error().Text().find("address already in use"), std::string::npos) << r.error().Text();
  // The IPv4 socket was closed again: a plain IPv4 socket can take the port.
  int fd4 = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in s4{};
  s4.sin_family = AF_INET;
  s4.sin_port = htons(port);
  EXPECT_EQ(bind(fd4, reinterpret_cast<sockaddr*>(&s4), sizeof s4), 0);
  close(fd4);
  close(fd);
  // And the bind is still closed, so it can be opened elsewhere.
  EXPECT_TRUE(b.Open(0));
}

bool kernelHasUDPGSO() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int v = 0;
  socklen_t l = sizeof v;
  const bool ok = getsockopt(fd, SOL_UDP, UDP_SEGMENT, &v, &l) == 0;
  close(fd);
  return ok;
}

// A socket that refuses segmentation (checksums switched off, which UDP GSO
// needs) makes the first batched send report the switch-off with the retry's
// outcome; the datagrams all arrive and later sends go plain without a report.
TEST(StdNetBind, RefusedGSOFallsBackAndReports) {
  if (!kernelHasUDPGSO()) GTEST_SKIP() << "kernel without UDP GSO";
  StdNetBind b;
  auto r = b.Open(0);
  ASSERT_TRUE(r);
  ASSERT_FALSE(b.ControlSockets([](int fd, int family) -> base::Error {
    const int on = 1;
    const int rc = family == AF_INET ? setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on)
                                     : (setsockopt(fd, SOL_UDP, UDP_NO_CHECK6_TX, &on, sizeof on) |
                                        setsockopt(fd, SOL_UDP, UDP_NO_CHECK6_RX, &on, sizeof on));
    return rc == 0 ? base::Error{} : base::Error::New("setsockopt");
  }));
  std::vector<std::vector<uint8_t>> data = {std::vector<uint8_t>(500, 1), std::vector<uint8_t>(500, 2),
                                            std::vector<uint8_t>(400, 3), std::vector<uint8_t>(64, 4)};
  std::vector<std::span<const uint8_t>> views(data.begin(), data.end());
  struct Case {
    std::string host, laddr;
    size_t fn;
  };
  const std::string port = std::to_string(r->port);
  for (const Case& c : {Case{"127.0.0.1", "0.0.0.0:" + port, 0}, Case{"[::1]", "[::]:" + port, 1}}) {
    SCOPED_TRACE(c.host);
    auto ep = b.ParseEndpoint(c.host + ":" + port);
    ASSERT_TRUE(ep);
    const base::Error err = b.Send(views, *ep);
    EXPECT_EQ(err.Text(), "disabled UDP GSO on " + c.laddr + ", NIC(s) may not support checksum offload");
    const auto* gso = base::As<ErrUDPGSODisabled>(err);
    ASSERT_NE(gso, nullptr);
    EXPECT_EQ(gso->onLaddr, c.laddr);
    EXPECT_FALSE(gso->RetryErr);
    EXPECT_FALSE(b.Send(views, *ep)) << "offload stays off: no second report";
    auto got = receiveN(r->fns[c.fn], 2 * data.size(), 128);
    ASSERT_EQ(got.size(), 2 * data.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].data, data[i % data.size()]) << i;
  }
}

}  // namespace
}  // namespace rodiravo::wg::conn
