#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "internal/device/wireguard/conn/bind_testing.hpp"
#include "internal/device/wireguard/conn/std_bind.hpp"

namespace rodiravo::wg::conn {
namespace {

using namespace std::chrono_literals;

using conn::testing::Received;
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

TEST(StdNetBind, SendAndReceiveOnLoopbackBothFamilies) {
  StdNetBind a, b;
  auto ra = a.Open(0);
  auto rb = b.Open(0);
  ASSERT_TRUE(ra && rb);
  struct Case {
    std::string host;
    size_t fn;
  };
  for (const Case& c : {Case{"127.0.0.1", 0}, Case{"[::1]", 1}}) {
    SCOPED_TRACE(c.host);
    auto ep = a.ParseEndpoint(c.host + ":" + std::to_string(rb->port));
    ASSERT_TRUE(ep) << ep.error().Text();
    std::vector<uint8_t> d1(1500, 0xab), d2 = {1, 2, 3};
    std::span<const uint8_t> two[2] = {d1, d2};
    ASSERT_FALSE(a.Send(two, *ep));
    auto g1 = receiveOne(rb->fns[c.fn]);
    ASSERT_TRUE(g1.n) << g1.n.error().Text();
    EXPECT_EQ(*g1.n, 1);
    EXPECT_EQ(g1.data, d1);
    auto g2 = receiveOne(rb->fns[c.fn]);
    EXPECT_EQ(g2.data, d2);
    ASSERT_TRUE(g2.ep);
    // The source is a's port on loopback; answering it reaches a.
    EXPECT_EQ(g2.ep->DstToString(), c.host + ":" + std::to_string(ra->port));
    EXPECT_TRUE(g2.ep->DstIP().IsLoopback());
    ASSERT_FALSE(sendOne(b, g2.ep, {9}));
    auto back = receiveOne(ra->fns[c.fn]);
    EXPECT_EQ(back.data, std::vector<uint8_t>{9});
  }
}

// Receives until `want` datagrams came, `room` buffers per call.
std::vector<Received> receiveN(const ReceiveFunc& f, size_t want, size_t room) {
  std::vector<Received> got;
  std::vector<std::vector<uint8_t>> store(room, std::vector<uint8_t>(2016));
  std::vector<std::span<uint8_t>> views(store.begin(), store.end());
  std::vector<int> sizes(room);
  std::vector<EndpointPtr> eps(room);
  while (got.size() < want) {
    auto n = f.fn(views, sizes, eps);
    if (!n) {
      got.push_back({n, {}, nullptr});
      break;
    }
    for (int i = 0; i < *n; ++i) {
      got.push_back({1, std::vector<uint8_t>(store[i].begin(), store[i].begin() + sizes[i]), eps[i]});
    }
  }
  return got;
}

bool kernelHasUDPGSO() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int v = 0;
  socklen_t l = sizeof v;
  const bool ok = getsockopt(fd, SOL_UDP, UDP_SEGMENT, &v, &l) == 0;
  close(fd);
  return ok;
}

// One batch of varied sizes: runs of equal sizes (coalesced on the way out
// and, on loopback, on the way in), a shorter tail, singles; handed out in
// order whatever the caller's batch, with one endpoint object per source.
TEST(StdNetBind, BatchOfMixedSizesArrivesInOrderBothFamilies) {
  StdNetBind a, b;
  auto ra = a.Open(0);
  auto rb = b.Open(0);
  ASSERT_TRUE(ra && rb);
  std::vector<std::vector<uint8_t>> data;
  for (size_t len : {1452, 1452, 1452, 700, 1452, 32, 32, 32, 32, 148, 92, 1452, 1452, 1}) {
    data.emplace_back(len);
    for (size_t k = 0; k < len; ++k) data.back()[k] = static_cast<uint8_t>(data.size() * 31 + k);
  }
  for (int i = 0; i < 80; ++i) data.push_back(std::vector<uint8_t>(1200, static_cast<uint8_t>(i)));
  std::vector<std::span<const uint8_t>> views(data.begin(), data.end());
  struct Case {
    std::string host;
    size_t fn;
    size_t room;
  };
  for (const Case& c : {Case{"127.0.0.1", 0, 128}, Case{"[::1]", 1, 128}, Case{"127.0.0.1", 0, 3}, Case{"[::1]", 1, 5}}) {
    SCOPED_TRACE(c.host + " room " + std::to_string(c.room));
    auto ep = a.ParseEndpoint(c.host + ":" + std::to_string(rb->port));
    ASSERT_TRUE(ep);
    ASSERT_FALSE(a.Send(views, *ep));
    auto got = receiveN(rb->fns[c.fn], data.size(), c.room);
    ASSERT_EQ(got.size(), data.size());
    for (size_t i = 0; i < data.size(); ++i) {
      ASSERT_TRUE(got[i].n) << got[i].n.error().Text();
      EXPECT_EQ(got[i].data, data[i]) << "datagram " << i;
      ASSERT_TRUE(got[i].ep);
      EXPECT_EQ(got[i].ep->DstToString(), c.host + ":" + std::to_string(ra->port));
      EXPECT_EQ(got[i].ep, got[0].ep) << "a steady source reuses its endpoint";
    }
  }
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

TEST(ErrUDPGSODisabled, UnwrapsToTheRetryError) {
  const base::Error retry = base::Error::New("write udp4 1.2.3.4:5: sendto: no route to host");
  const base::Error err = NewErrUDPGSODisabled("0.0.0.0:51820", retry);
  EXPECT_EQ(err.Text(), "disabled UDP GSO on 0.0.0.0:51820, NIC(s) may not support checksum offload");
  EXPECT_TRUE(base::Is(err, retry));
}

TEST(StdNetBind, EmptyDatagramHasNoEndpoint) {
  StdNetBind b;
  auto r = b.Open(0);
  ASSERT_TRUE(r);
  auto ep = b.ParseEndpoint("127.0.0.1:" + std::to_string(r->port));
  ASSERT_TRUE(ep);
  ASSERT_FALSE(sendOne(b, *ep, {}));
  auto g = receiveOne(r->fns[0]);
  ASSERT_TRUE(g.n);
  EXPECT_EQ(*g.n, 1);
  EXPECT_TRUE(g.data.empty());
  EXPECT_EQ(g.ep, nullptr);
}

class OtherEndpoint : public Endpoint {
 public:
  void ClearSrc() override {}
  std::string SrcToString() const override { return ""; }
  std::string DstToString() const override { return ""; }
  std::vector<uint8_t> DstToBytes() const override { return {}; }
  base::netip::Addr DstIP() const override { return {}; }
  base::netip::Addr SrcIP() const override { return {}; }
};

TEST(StdNetBind, SendErrors) {
  StdNetBind b;
  auto ep = b.ParseEndpoint("127.0.0.1:9");
  ASSERT_TRUE(ep);
  // Closed bind.
  EXPECT_EQ(sendOne(b, *ep, {1}).Text(), "address family not supported by protocol");
  ASSERT_TRUE(b.Open(0));
  EXPECT_EQ(sendOne(b, std::make_shared<OtherEndpoint>(), {1}).Text(),
            "endpoint type does not correspond with bind type");
  EXPECT_EQ(sendOne(b, nullptr, {1}).Text(), "endpoint type does not correspond with bind type");
  ASSERT_FALSE(b.Close());
  EXPECT_TRUE(base::Is(sendOne(b, *ep, {1}), ErrAddressFamily()));
}

TEST(StdNetEndpoint, ParseAndText) {
  StdNetBind b;
  struct Case {
    std::string in;
    std::string text;  // "" = refused
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820", {0xc0, 0x00, 0x02, 0x01, 0x6c, 0xca}},
      {"[2001:db8::1]:1",
       "[2001:db8::1]:1",
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0}},
      {"[fe80::1%eth0]:258",
       "[fe80::1%eth0]:258",
       {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 'e', 't', 'h', '0', 2, 1}},
      {"[::ffff:1.2.3.4]:7", "[::ffff:1.2.3.4]:7", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 7, 0}},
      {"example.com:80", "", {}},
      {"1.2.3.4", "", {}},
      {"::1:80", "", {}},
      {"1.2.3.4:65536", "", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ep = b.ParseEndpoint(c.in);
    if (c.text.empty()) {
      ASSERT_FALSE(ep);
      EXPECT_FALSE(ep.error().Text().empty());
      continue;
    }
    ASSERT_TRUE(ep) << ep.error().Text();
    EXPECT_EQ((*ep)->DstToString(), c.text);
    EXPECT_EQ((*ep)->DstToBytes(), c.bytes);
    EXPECT_EQ((*ep)->SrcToString(), "");
    EXPECT_FALSE((*ep)->SrcIP().IsValid());
    (*ep)->ClearSrc();
  }
}

TEST(StdNetBind, CloseUnblocksReceiversAndLaterCallsFail) {
  StdNetBind b;
  auto r = b.Open(0);
  ASSERT_TRUE(r);
  std::vector<std::future<Received>> waiting;
  for (const auto& f : r->fns) {
    waiting.push_back(std::async(std::launch::async, [f] { return receiveOne(f); }));
  }
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(b.Close());
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    auto g = w.get();
    ASSERT_FALSE(g.n);
    EXPECT_TRUE(base::Is(g.n.error(), ErrNetClosed()));
    EXPECT_EQ(g.ep, nullptr);
  }
  // Functions of an earlier opening stay closed after a reopen.
  ASSERT_TRUE(b.Open(0));
  auto g = receiveOne(r->fns[0]);
  ASSERT_FALSE(g.n);
  EXPECT_EQ(g.n.error().Text(), "use of closed network connection");
}

TEST(StdNetBind, SetMark) {
  StdNetBind b;
  EXPECT_FALSE(b.SetMark(7));  // closed: nothing to mark
  ASSERT_TRUE(b.Open(0));
  // Accepted with or without the privilege a routing mark would need.
  auto err = b.SetMark(7);
  EXPECT_FALSE(err) << err.Text();
}

TEST(PrettyName, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"example.org/conn.(*StdNetBind).receiveIPv4-fm", "v4"},
      {"example.org/conn.(*WinRingBind).receiveIPv6-fm", "v6"},
      {"example.org/conn.makeReceiveIPv4.func1", "v4"},
      {"cheese/taco.beansIPv6.func12.func21218-fm", "v6"},
      {"example.org/hublink.(*Bind).watchUDP.func1", "watchUDP"},
      {"example.org/hublink.(*Bind).Open.func3", "Open"},
      {"plain", "plain"},
      {"x.func", "func"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PrettyName(in), want) << in;
  EXPECT_EQ(PrettyName("", reinterpret_cast<const void*>(0x1234)), "0x1234");
}

}  // namespace
}  // namespace rodiravo::wg::conn
