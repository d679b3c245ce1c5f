// The standard bind through its own calls, on either platform's sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "internal/device/wireguard/conn/bind_testing.hpp"
#include "internal/device/wireguard/conn/std_bind.hpp"

namespace rodiravo::wg::conn {
namespace {

using namespace std::chrono_literals;

using conn::testing::Received;
using conn::testing::receiveN;
using conn::testing::receiveOne;
using conn::testing::sendOne;

// The two binds take ports the system picks. fn indexes the functions in the order Open returns
// them: 0 for IPv4, 1 for IPv6.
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
    // Both datagrams go out in one call, and each receiveOne below must hand back exactly one of
    // them, unmerged and in order.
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
    // data.size() already counts the new entry, so the first datagram starts at 31 and the second
    // at 62, rising by one modulo 256. Neighbours of equal size therefore differ, and a swap or a
    // wrong split shows in the comparison.
    for (size_t k = 0; k < len; ++k) data.back()[k] = static_cast<uint8_t>(data.size() * 31 + k);
  }
  for (int i = 0; i < 80; ++i) data.push_back(std::vector<uint8_t>(1200, static_cast<uint8_t>(i)));
  std::vector<std::span<const uint8_t>> views(data.begin(), data.end());
  struct Case {
    std::string host;
    size_t fn;
    size_t room;
  };
  // The 14 sizes and the 80 equal datagrams make 94. A room of 128 holds them all at once, while 3
  // and 5 need at least 32 and 19 calls, so order has to survive across calls too.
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
      // Compares the pointers, not the addresses in them: all datagrams of one case come from a's
      // single socket of that family, so one object must serve them all.
      EXPECT_EQ(got[i].ep, got[0].ep) << "a steady source reuses its endpoint";
    }
  }
}

// The text names only the local address. The retry's own error does not appear in it and has to be
// found with base::Is.
TEST(ErrUDPGSODisabled, UnwrapsToTheRetryError) {
  const base::Error retry = base::Error::New("write udp4 1.2.3.4:5: sendto: no route to host");
  const base::Error err = NewErrUDPGSODisabled("0.0.0.0:51820", retry);
  EXPECT_EQ(err.Text(), "disabled UDP GSO on 0.0.0.0:51820, NIC(s) may not support checksum offload");
  EXPECT_TRUE(base::Is(err, retry));
}

// A zero-length datagram still counts as one received: n is 1, the size is 0 and the endpoint is
// null. Callers must therefore check the endpoint before they use it.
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

// An endpoint that is not a StdNetEndpoint, for the refusal in SendErrors. Send has to reject it
// by its type, so what the methods return does not matter.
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
  // A null pointer gets the same answer as a foreign type instead of being dereferenced.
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
  // bytes holds the address in network order, then the zone's text if there is one, then the port
  // with its low byte first: 51820 is 0xca6c and gives 6c ca. A mapped IPv4 address keeps its 16
  // bytes and its mapped text. Refused are a host name, a missing port, IPv6 without brackets, a
  // port above 65535 and an empty string.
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
  // Gives both threads time to block in the receive. One that starts late still has to report
  // ErrNetClosed, so the expected result is the same either way.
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
  // Calls the function from the first Open while the bind holds new sockets: a receive function
  // belongs to the sockets of its own opening.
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

// Names that contain IPv4 or IPv6 shorten to v4 or v6; from the others the last part remains once
// a closure suffix such as .func1 is gone. In x.func no digits follow func, so it counts as the
// name itself. An empty name falls back to the address in hex.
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
