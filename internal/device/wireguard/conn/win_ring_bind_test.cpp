/*
 * Runs WinRingBind against an in-memory FakePlatform, so socket clashes, failing calls and stuck
 * completions can be staged without Windows. Most tests open one or two binds on the same fake,
 * drive them with sendOne and receiveOne, then ask the fake what is still posted or alive. The
 * last test leaves the fake out and checks that NewWinRingBind falls back to the standard bind.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "internal/device/wireguard/conn/bind_testing.hpp"
#include "internal/device/wireguard/conn/std_bind.hpp"
#include "internal/device/wireguard/conn/win_ring_bind.hpp"
#include "internal/device/wireguard/conn/winrio/fake.hpp"

namespace rodiravo::wg::conn {
namespace {

using namespace std::chrono_literals;
using winrio::FakePlatform;

using conn::testing::Received;
using conn::testing::receiveOne;
using conn::testing::sendOne;

// Each test gets a new fixture and so a new fake. Binds made by NewBind in one test share that
// fake, which lets them reach each other and makes LiveObjects count the objects of all of them.
class WinRingBindTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakePlatform> p = std::make_shared<FakePlatform>();
  std::shared_ptr<WinRingBind> NewBind() { return std::make_shared<WinRingBind>(p); }
};

// A base::Error is true when set and a Result is true on success, so EXPECT_FALSE on Close or
// SetMark means that it worked.
TEST_F(WinRingBindTest, OpenCloseStates) {
  auto b = NewBind();
  EXPECT_FALSE(b->Close());  // closed: nothing to do
  auto r = b->Open(0);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->fns.size(), 2u);
  EXPECT_EQ(r->fns[0].name, "v4");
  EXPECT_EQ(r->fns[1].name, "v6");
  EXPECT_EQ(b->BatchSize(), 1);
  EXPECT_FALSE(b->SetMark(1));
  // One port for both families, every receive slot posted.
  EXPECT_EQ(p->PostedReceives(winrio::kAfInet, r->port), winrio::kPacketsPerRing);
  EXPECT_EQ(p->PostedReceives(winrio::kAfInet6, r->port), winrio::kPacketsPerRing);
  auto again = b->Open(0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "bind is already open");
  EXPECT_FALSE(b->Close());
  EXPECT_EQ(p->LiveObjects(), FakePlatform::Live{});
  EXPECT_FALSE(b->Close());
  // Asking for the same port again works only if Close released both sockets; the fake refuses a
  // port that is still bound in the same family.
  auto re = b->Open(r->port);
  ASSERT_TRUE(re) << re.error().Text();
  EXPECT_EQ(re->port, r->port);
}

TEST_F(WinRingBindTest, FailedOpenClosesEverything) {
  const uint16_t port = 5000;
  {
    // Only the IPv6 side is taken, so IPv4 could still bind port 5000. Open must fail all the same
    // and leave nothing of its own behind.
    const auto holder = p->Occupy(winrio::kAfInet6, port);
    auto b = NewBind();
    auto r = b->Open(port);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Only one usage of each socket address (protocol/network address/port) is normally permitted.");
    EXPECT_EQ(p->LiveObjects(), (FakePlatform::Live{1, 0, 0, 0, 0}));  // only the holder
    p->CloseSocket(holder);
  }
  // Each name is a key the fake looks up when that call is made. The number after "OpenSocket:" is
  // the address family, so either family's socket can be made to fail alone.
  for (const char* step : {"OpenSocket:2", "OpenSocket:23", "VirtualAlloc", "RegisterPointer", "CreateIoCompletionPort",
                           "CreateIOCPCompletionQueue", "CreateRequestQueue", "BindSocket", "SocketName", "ReceiveEx"}) {
    SCOPED_TRACE(step);
    auto b = NewBind();
    p->FailNext(step);
    auto r = b->Open(0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), std::string("injected failure of ") + step);
    EXPECT_EQ(p->LiveObjects(), FakePlatform::Live{});
    // Nothing closes this second opening by hand. The next round's LiveObjects check passes only
    // because destroying the bind releases it.
    EXPECT_TRUE(b->Open(0));  // fully closed: it opens again
  }
}

TEST_F(WinRingBindTest, SendsAndReceivesUpToSlotSize) {
  auto a = NewBind(), b = NewBind();
  auto ra = a->Open(0), rb = b->Open(0);
  ASSERT_TRUE(ra && rb);
  // The number is the index into fns: 0 reads IPv4, 1 reads IPv6.
  for (auto [host, fn] : {std::pair<std::string, size_t>{"127.0.0.1", 0}, {"[::1]", 1}}) {
    SCOPED_TRACE(host);
    auto ep = a->ParseEndpoint(host + ":" + std::to_string(rb->port));
    ASSERT_TRUE(ep) << ep.error().Text();
    // 2016 bytes is the longest payload a slot takes; 2017 is refused before it reaches the
    // receiver, so the next receive still gets the whole pattern.
    std::vector<uint8_t> whole(2016);
    for (size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<uint8_t>(i * 7);
    ASSERT_FALSE(sendOne(*a, *ep, whole));
    auto tooLong = sendOne(*a, *ep, std::vector<uint8_t>(2017));
    EXPECT_TRUE(base::Is(tooLong, ErrShortBuffer()));
    EXPECT_EQ(tooLong.Text(), "short buffer");
    auto g = receiveOne(rb->fns[fn]);
    ASSERT_TRUE(g.n) << g.n.error().Text();
    EXPECT_EQ(*g.n, 1);
    EXPECT_EQ(g.data, whole);
    ASSERT_TRUE(g.ep);
    // The fake reports every sender as loopback with its bound port, so the source prints as the
    // same host with a's port.
    EXPECT_EQ(g.ep->DstToString(), host + ":" + std::to_string(ra->port));
    ASSERT_FALSE(sendOne(*b, g.ep, {4, 2}));  // answer the source
    EXPECT_EQ(receiveOne(ra->fns[fn]).data, (std::vector<uint8_t>{4, 2}));
    // Slots are reposted: the ring stays full of receives.
    EXPECT_EQ(p->PostedReceives(fn == 0 ? winrio::kAfInet : winrio::kAfInet6, rb->port), winrio::kPacketsPerRing);
  }
  // A datagram too long for a slot is dropped; the next one is received.
  const std::vector<uint8_t> big(2017, 1), small = {5};
  // Deliver returns true here too, because the long datagram uses up a posted receive and
  // completes with an error status. A single receiveOne call must skip that completion and go on
  // to the small datagram.
  ASSERT_TRUE(p->Deliver(winrio::kAfInet, rb->port, big, 999));
  ASSERT_TRUE(p->Deliver(winrio::kAfInet, rb->port, small, 999));
  auto g = receiveOne(rb->fns[0]);
  ASSERT_TRUE(g.n);
  EXPECT_EQ(g.data, small);
}

TEST_F(WinRingBindTest, ManySendsReuseTheSendRing) {
  auto a = NewBind(), b = NewBind();
  auto ra = a->Open(0), rb = b->Open(0);
  ASSERT_TRUE(ra && rb);
  auto ep = a->ParseEndpoint("127.0.0.1:" + std::to_string(rb->port));
  ASSERT_TRUE(ep);
  // The ring has 1024 slots, so 5000 sends go round it more than four times and work only if
  // completed slots are reclaimed. Two bytes hold i in full, so a stale slot would show up as
  // wrong data.
  for (int i = 0; i < 5000; ++i) {
    ASSERT_FALSE(sendOne(*a, *ep, {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)})) << i;
    auto g = receiveOne(rb->fns[0]);
    ASSERT_TRUE(g.n);
    ASSERT_EQ(g.data, (std::vector<uint8_t>{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}));
  }
}

TEST_F(WinRingBindTest, Endpoints) {
  auto b = NewBind();
  struct Case {
    std::string in, text;  // text "" = the error below
    std::vector<uint8_t> bytes;
    std::string err;
  };
  // In the bytes the port follows the address, low byte first: 51820 is 0xca6c and gives 6c ca,
  // 258 is 0x0102 and gives 02 01. The zone %3 shows in the text but not in the bytes.
  const Case cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820", {0xc0, 0x00, 0x02, 0x01, 0x6c, 0xca}, ""},
      {"[2001:db8::1]:258", "[2001:db8::1]:258", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 1}, ""},
      {"[fe80::1%3]:51820", "[fe80::1%3]:51820", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x6c, 0xca}, ""},
      {"example.com:80", "", {}, "No such host is known."},
      {"1.2.3.4", "", {}, "address 1.2.3.4: missing port in address"},
      {"::1:80", "", {}, "address ::1:80: too many colons in address"},
      {"[::1:80", "", {}, "address [::1:80: missing ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ep = b->ParseEndpoint(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(ep);
      EXPECT_EQ(ep.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(ep) << ep.error().Text();
    EXPECT_EQ((*ep)->DstToString(), c.text);
    EXPECT_EQ((*ep)->DstToBytes(), c.bytes);
  }
  auto v4 = b->ParseEndpoint("192.0.2.1:51820");
  EXPECT_EQ((*v4)->DstIP().String(), "192.0.2.1");
  auto v6 = b->ParseEndpoint("[fe80::1%3]:1");
  EXPECT_EQ((*v6)->DstIP().String(), "fe80::1");  // no zone

  // A resolver answer of another family is refused.
  p->SetResolveAnswer(winrio::AddrInfo{5, std::vector<uint8_t>(16)});
  auto other = b->ParseEndpoint("1.2.3.4:5");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "Attempt to access invalid address.");
  // Without an answer set, the fake goes back to parsing the host and port itself.
  p->SetResolveAnswer(std::nullopt);

  // An endpoint of no known family: nothing is sent, and no error.
  WinRingEndpoint none(winrio::SockAddr{});
  EXPECT_EQ(none.DstToString(), "");
  EXPECT_TRUE(none.DstToBytes().empty());
  EXPECT_FALSE(none.DstIP().IsValid());
  ASSERT_TRUE(b->Open(0));
  EXPECT_FALSE(sendOne(*b, std::make_shared<WinRingEndpoint>(winrio::SockAddr{}), {1}));
  // An endpoint of the standard bind is another class, so Send refuses it with an error instead of
  // ignoring it.
  EXPECT_EQ(sendOne(*b, std::make_shared<StdNetEndpoint>(base::netip::AddrPort()), {1}).Text(),
            "endpoint type does not correspond with bind type");
}

TEST_F(WinRingBindTest, CloseWakesBlockedReceiversAndSenders) {
  auto b = NewBind();
  auto r = b->Open(0);
  ASSERT_TRUE(r);
  std::vector<std::future<Received>> rx;
  for (const auto& f : r->fns) rx.push_back(std::async(std::launch::async, [f] { return receiveOne(f); }));

  // With send completions held back, the 1025th send waits for the ring.
  p->HoldSendCompletions(true);
  auto ep = b->ParseEndpoint("127.0.0.1:9");
  ASSERT_TRUE(ep);
  // The fake accepts each of these sends but reports no completion, so every slot of the send ring
  // stays taken.
  for (uint32_t i = 0; i < winrio::kPacketsPerRing; ++i) ASSERT_FALSE(sendOne(*b, *ep, {1}));
  // The lambda holds b and ep by reference. Both are declared before tx, and the future of
  // std::async waits for its thread when destroyed, so they outlive the send.
  auto tx = std::async(std::launch::async, [&] { return sendOne(*b, *ep, {2}); });
  EXPECT_EQ(tx.wait_for(100ms), std::future_status::timeout);

  ASSERT_FALSE(b->Close());
  for (auto& w : rx) {
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    auto g = w.get();
    ASSERT_FALSE(g.n);
    EXPECT_EQ(g.n.error().Text(), "use of closed network connection");
    EXPECT_EQ(g.ep, nullptr);
  }
  ASSERT_EQ(tx.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(base::Is(tx.get(), ErrNetClosed()));
  EXPECT_EQ(p->LiveObjects(), FakePlatform::Live{});
  EXPECT_TRUE(base::Is(sendOne(*b, *ep, {1}), ErrNetClosed()));

  // Functions of the earlier opening stay closed after a reopen.
  p->HoldSendCompletions(false);
  ASSERT_TRUE(b->Open(0));
  // The bind is open again at this point, so an open flag alone could not tell the old function
  // from a new one.
  EXPECT_TRUE(base::Is(receiveOne(r->fns[0]).n.error(), ErrNetClosed()));
}

TEST_F(WinRingBindTest, CorruptQueueEndsTheReceiver) {
  auto b = NewBind();
  auto r = b->Open(0);
  ASSERT_TRUE(r);
  // No datagram is sent, so the receiver must look at the completion queue before it blocks, or
  // this test would hang.
  p->FailNext("DequeueCompletion");
  auto g = receiveOne(r->fns[0]);
  ASSERT_FALSE(g.n);
  EXPECT_EQ(g.n.error().Text(), "cq is corrupt");
}

TEST(NewWinRingBind, FallsBackToStandardBindWithoutRIO) {
  auto b = NewWinRingBind();
  ASSERT_NE(dynamic_cast<StdNetBind*>(b.get()), nullptr);
  auto r = b->Open(0);
  ASSERT_TRUE(r) << r.error().Text();
  // The bind sends to its own port, so one loopback datagram covers both sending and receiving.
  auto ep = b->ParseEndpoint("127.0.0.1:" + std::to_string(r->port));
  ASSERT_TRUE(ep);
  ASSERT_FALSE(sendOne(*b, *ep, {7}));
  EXPECT_EQ(receiveOne(r->fns[0]).data, std::vector<uint8_t>{7});
}

}  // namespace
}  // namespace rodiravo::wg::conn
