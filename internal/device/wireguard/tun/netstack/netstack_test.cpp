/*
 * Exercises one user-space stack from both ends: the application side through Net and its
 * connections, the engine side through the device's Read and Write with packets built and parsed
 * by testpkt. In the StackTest cases a reader thread queues what the stack emits, Next takes
 * packets from that queue and Send injects answers, so a test plays the remote peer step by step.
 * The plain NetStack cases own their stack and call Read themselves when they need packets.
 * Creation is refused while another stack is open, so each case has to close its own before the
 * next begins; the fixture does that in TearDown.
 */
#include "internal/device/wireguard/tun/netstack/netstack.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/channel.hpp"
#include "internal/base/threads_testing.hpp"
#include "internal/device/wireguard/tun/netstack/packets_test.hpp"

namespace rodiravo::wg::tun::netstack {
namespace {

using namespace std::chrono_literals;
using namespace testpkt;

// The view borrows the string's storage. Made from a literal, the string is a temporary that dies
// with the full expression, so use the result inside the call and don't keep it.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The engine side of one stack: a reader thread collects what the stack
// sends; Send hands packets to the stack.
class StackTest : public ::testing::Test {
 protected:
  // The defaults give the stack one address of each family, matching kFamilies, so a test can run
  // the same steps over IPv4 and IPv6. The reader starts last because its loop uses tun_.
  void Open(std::vector<Addr> dns = {}, std::vector<Addr> local = {A("10.0.0.2"), A("fd00::2")}) {
    auto r = CreateNetTUN(local, dns, 1420);
    ASSERT_TRUE(r) << r.error().Text();
    tun_ = r->device;
    net_ = r->net;
    reader_ = std::thread([this] {
      for (;;) {
        // A fresh buffer for each packet, since the last one was moved into the channel. 70000
        // bytes hold the largest IPv4 packet, 65535 bytes, behind the 16-byte offset.
        std::vector<uint8_t> b(70000);
        std::span<uint8_t> bufs[1] = {b};
        int sizes[1] = {0};
        auto n = tun_->Read(bufs, sizes, 16);
        if (!n) return;
        // Read puts the packet at offset 16 and reports its size without the offset. A 60-byte
        // packet sits at 16 to 75; dropping the front and cutting to 60 leaves exactly the packet,
        // which Parse needs for its length checks.
        b.erase(b.begin(), b.begin() + 16);
        b.resize(static_cast<size_t>(sizes[0]));
        got_.TrySend(std::move(b));
      }
    });
  }
  void TearDown() override {
    // Close has to come before the join: the reader leaves its loop only when Read fails.
    if (tun_) (void)tun_->Close();
    if (reader_.joinable()) reader_.join();
  }

  // The next packet the stack sent, leaving out its own neighbour and
  // multicast chatter; !ok on time-out.
  Parsed Next(std::chrono::milliseconds wait = 5000ms) {
    // The deadline is set once, outside the loop, so skipped packets don't extend the wait.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), wait);
    for (;;) {
      auto p = got_.Recv(ctx);
      if (!p) {
        cancel();
        return Parsed{};
      }
      Parsed r = Parse(*p);
      // ICMPv6 types 133 (router solicitation), 135 (neighbour solicitation) and 143 (multicast
      // listener report) come at times no test controls. Only packets that parsed well are
      // skipped; a damaged one falls through and fails the test below.
      if (r.ok && r.proto == 58 && !r.l4.empty() && (r.l4[0] == 133 || r.l4[0] == 143 || r.l4[0] == 135)) continue;
      cancel();
      EXPECT_TRUE(r.ok) << r.why;
      return r;
    }
  }

  void Send(std::vector<uint8_t> pkt) {
    // The filler's top nibble is 14, no IP version, so a Write that ignored the offset of 8 would
    // not find a valid packet.
    std::vector<uint8_t> framed(8, 0xee);  // room in front, as the engine leaves it
    framed.insert(framed.end(), pkt.begin(), pkt.end());
    std::span<uint8_t> bufs[1] = {framed};
    auto r = tun_->Write(bufs, 8);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, 1);
  }

  std::shared_ptr<Device> tun_;
  std::shared_ptr<Net> net_;
  std::thread reader_;
  // Filled by the reader thread and emptied by Next on the test thread; the other members are set
  // in Open before the reader starts.
  base::Channel<std::vector<uint8_t>> got_{8192};
};

// The two ends as the tests see them: local belongs to the stack, peer is the address the test
// answers for.
struct Family {
  const char* name;
  const char* local;
  const char* peer;
};
const Family kFamilies[] = {{"ipv4", "10.0.0.2", "10.0.0.1"}, {"ipv6", "fd00::2", "fd00::1"}};

TEST_F(StackTest, DeviceFaceAndOneStackPerProcess) {
  Open();
  // Creation has already queued the up event by the time it returns, and just that one, so polling
  // without a wait is enough.
  auto ev = tun_->Events().TryRecv();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(*ev, EventUp);
  EXPECT_FALSE(tun_->Events().TryRecv().has_value());
  EXPECT_EQ(*tun_->MTU(), 1420);
  EXPECT_EQ(*tun_->Name(), "netstack");
  EXPECT_EQ(tun_->BatchSize(), 1);

  // An address the first stack doesn't have: the refusal is about a second stack in the process,
  // not about a clash of addresses.
  Addr one[] = {A("10.9.9.9")};
  auto second = CreateNetTUN(one, {}, 1280);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrStackInUse));
}

TEST(NetStack, CreationErrors) {
  // The error names the second address, so the first was already accepted when creation failed and
  // has to be undone for the next attempt to work.
  Addr two4[] = {A("10.0.0.2"), A("10.0.0.3")};
  auto r = CreateNetTUN(two4, {}, 1420);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "AddProtocolAddress(10.0.0.3): one IPv4 address per interface");
  // The failed attempt left nothing behind.
  Addr one[] = {A("10.0.0.2")};
  auto ok = CreateNetTUN(one, {}, 1420);
  ASSERT_TRUE(ok) << ok.error().Text();
  // An Error tests true when it holds a failure, so EXPECT_FALSE on a Close means it succeeded.
  EXPECT_FALSE(ok->device->Close());
}

TEST(NetStack, CloseEndsReadsEventsAndConnections) {
  Addr local[] = {A("10.0.0.2")};
  auto r = CreateNetTUN(local, {}, 1420);
  ASSERT_TRUE(r);
  auto dev = r->device;
  auto udp = r->net->DialUDPAddrPort(AddrPort(), AddrPort(A("10.0.0.1"), 53));
  ASSERT_TRUE(udp);
  // Each error is written by one thread and read only after that thread is joined.
  base::Error readErr, udpErr;
  std::thread t1([&] {
    std::vector<uint8_t> b(2000);
    std::span<uint8_t> bufs[1] = {b};
    int sizes[1];
    // Drain until the close: the stack may have sent something already.
    for (;;) {
      auto n = dev->Read(bufs, sizes, 0);
      if (!n) {
        readErr = n.error();
        return;
      }
    }
  });
  std::thread t2([&] {
    std::vector<uint8_t> b(100);
    udpErr = (*udp)->Read(b).error();
  });
  // Gives both threads time to block, so that Close has to wake waiting readers and not just
  // refuse later ones.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(dev->Close());
  t1.join();
  t2.join();
  EXPECT_EQ(readErr.Text(), "file already closed");
  EXPECT_TRUE(base::Is(udpErr, ErrConnClosed)) << udpErr.Text();
  (void)dev->Events().TryRecv();
  EXPECT_TRUE(dev->Events().Closed());
  EXPECT_FALSE(dev->Close());  // twice is fine
  // Use after the close: the device answers ErrClosed and the connection ErrConnClosed, while
  // closing the connection after its stack still succeeds.
  std::vector<uint8_t> pkt = IP(A("10.0.0.1"), A("10.0.0.2"), 1, Echo(false, false, 1, 1, "x"));
  std::span<uint8_t> bufs[1] = {pkt};
  EXPECT_TRUE(base::Is(dev->Write(bufs, 0).error(), ErrClosed));
  EXPECT_TRUE(base::Is((*udp)->Write(Bytes("late")).error(), ErrConnClosed));
  EXPECT_FALSE((*udp)->Close());
}

// Each cycle leaves a TCP connect waiting, a UDP and a ping socket open and
// closes the stack under them; the process ends where it started.
TEST(NetStack, ThousandCyclesLeaveNoThreadsBehind) {
  // Taken before the first stack exists; the final count has to come back to exactly this number.
  const int before = base::testing::ProcessThreads();
  ASSERT_GT(before, 0);
  for (int i = 0; i < 1000; i++) {
    Addr local[] = {A("10.0.0.2"), A("fd00::2")};
    auto r = CreateNetTUN(local, {}, 1420);
    ASSERT_TRUE(r) << i << ": " << r.error().Text();
    auto dev = r->device;
    auto net = r->net;
    auto udp = net->DialUDPAddrPort(AddrPort(), AddrPort(A("fd00::1"), 9));
    ASSERT_TRUE(udp);
    ASSERT_TRUE((*udp)->Write(Bytes("cycle")));
    auto ping = net->DialPingAddr(Addr(), A("10.0.0.1"));
    ASSERT_TRUE(ping);
    base::Error dialErr;
    std::thread dialer([&] {
      auto c = net->DialContextTCPAddrPort(base::Background(), AddrPort(A("10.0.0.1"), 80));
      dialErr = c ? base::Error() : c.error();
    });
    // Wait for the SYN so the connect is really pending.
    std::vector<uint8_t> b(2000);
    std::span<uint8_t> bufs[1] = {b};
    int sizes[1];
    for (;;) {
      ASSERT_TRUE(dev->Read(bufs, sizes, 0));
      // Parse compares the length in the header with the vector's size, so the buffer is cut to
      // the packet and then grown back. Shrinking keeps the storage, so the span in bufs stays
      // valid for the next Read.
      b.resize(static_cast<size_t>(sizes[0]));
      Parsed p = Parse(b);
      b.resize(2000);
      // The UDP datagram, the stack's own ICMPv6 or a packet of another kind may come first, hence
      // the loop.
      if (p.ok && p.proto == 6 && (p.flags & SYN)) break;
    }
    // The dial runs under a context without a deadline, so the join below relies on Close to fail
    // the pending connect.
    ASSERT_FALSE(dev->Close());
    dialer.join();
    ASSERT_TRUE(dialErr) << i;
    (void)(*udp)->Close();
  }
  // The last stack's threads may still be on the count a moment after their join.
  EXPECT_EQ(base::testing::ProcessThreadsWhen([&](int n) { return n == before; }), before);
}

TEST_F(StackTest, WriteRefusesOtherVersionsAfterEarlierPackets) {
  Open();
  std::vector<uint8_t> ping = IP(A("10.0.0.1"), A("10.0.0.2"), 1, Echo(false, false, 7, 1, "abc"));
  // The first nibble is 5, neither 4 nor 6. The empty buffer ahead of the ping must not end the
  // batch either, or the ping would get no answer.
  std::vector<uint8_t> bad = {0x50, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> empty;
  std::span<uint8_t> bufs[3] = {empty, ping, bad};
  auto r = tun_->Write(bufs, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "address family not supported by protocol");
  // The packet before the refused one was handed to the stack.
  Parsed reply = Next();
  ASSERT_TRUE(reply.ok);
  // ICMP type 0 is an echo reply.
  EXPECT_EQ(reply.l4[0], 0);
}

TEST_F(StackTest, AnswersEchoRequests) {
  Open();
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    // The families differ in protocol number (1 or 58) and in echo types: request 8 and reply 0
    // for ICMPv4, 128 and 129 for ICMPv6.
    bool v6 = A(f.local).Is6();
    Send(IP(A(f.peer), A(f.local), v6 ? 58 : 1, Echo(v6, false, 0x1234, 9, "payload")));
    Parsed p = Next();
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.src, A(f.local));
    EXPECT_EQ(p.dst, A(f.peer));
    EXPECT_EQ(p.l4[0], v6 ? 129 : 0);
    // Identifier and sequence number must come back unchanged, as the sender pairs replies with
    // requests by them.
    EXPECT_EQ(Get16(p.l4, 4), 0x1234);
    EXPECT_EQ(Get16(p.l4, 6), 9);
    EXPECT_EQ(std::string(p.l4.begin() + 8, p.l4.end()), "payload");
  }
}

TEST_F(StackTest, UDPBothWays) {
  Open();
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    auto c = net_->DialUDPAddrPort(AddrPort(A(f.local), 5000), AddrPort(A(f.peer), 7000));
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ((*c)->LocalAddr().String(), AddrPort(A(f.local), 5000).String());
    ASSERT_TRUE((*c)->Write(Bytes("hello")));
    Parsed p = Next();
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.proto, 17);
    EXPECT_EQ(p.src, A(f.local));
    EXPECT_EQ(p.sport, 5000);
    EXPECT_EQ(p.dport, 7000);
    EXPECT_EQ(p.data, "hello");

    // The ports are swapped, since this datagram travels from the peer to the socket.
    Send(IP(A(f.peer), A(f.local), 17, UDP(7000, 5000, "world")));
    std::vector<uint8_t> b(3);  // shorter than the datagram: cut
    auto r = (*c)->ReadFrom(b);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->first, 3u);
    EXPECT_EQ(std::string(b.begin(), b.end()), "wor");
    EXPECT_EQ(r->second, AddrPort(A(f.peer), 7000));

    // A datagram with a broken checksum never reaches the socket.
    auto bad = IP(A(f.peer), A(f.local), 17, UDP(7000, 5000, "bad"));
    // Flips a payload byte after IP() has computed the checksums. The IPv4 header checksum covers
    // only the header and stays right, so it is the UDP checksum that has to catch the damage.
    bad.back() ^= 0xff;
    Send(bad);
    (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 200ms);
    // The time-out shows two things: the damaged datagram was dropped, and the "ld" cut from
    // "world" was not kept for a later read.
    auto none = (*c)->Read(b);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Text(), "i/o timeout");
  }
}

// The engine side plays the TCP peer by hand: connect, data both ways, an
// out-of-order segment answered with a selective acknowledgement, close.
TEST_F(StackTest, TCPConnectDataSackAndClose) {
  Open();
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    const Addr me = A(f.peer), it = A(f.local);
    // A placeholder until the dialer thread assigns the outcome; read it only after the join.
    base::Result<std::unique_ptr<Conn>> conn = base::Error::New("not yet");
    std::thread dialer([&] { conn = net_->DialContextTCPAddrPort(base::Background(), AddrPort(me, 8080)); });
    Parsed syn = Next();
    ASSERT_TRUE(syn.ok);
    ASSERT_EQ(syn.proto, 6);
    EXPECT_EQ(syn.flags & (SYN | ACK), SYN);
    EXPECT_TRUE(TcpOption(syn, 4).has_value()) << "SYN without SACK-permitted";
    const uint16_t port = syn.sport;
    // A SYN uses up one sequence number on each side. Ours is 1000, so our data starts at 1001,
    // and the stack's SYN is acknowledged with syn.seq + 1.
    uint32_t mySeq = 1000;
    std::vector<uint8_t> opts = {2, 4, 0x05, 0x00, 4, 2};  // MSS 1280, SACK permitted
    Send(IP(me, it, 6, TCP(8080, port, mySeq, syn.seq + 1, SYN | ACK, 65535, opts, "")));
    mySeq++;
    Parsed ack = Next();
    ASSERT_TRUE(ack.ok);
    EXPECT_EQ(ack.flags & (SYN | ACK), ACK);
    EXPECT_EQ(ack.ack, mySeq);
    dialer.join();
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_EQ((*conn)->RemoteAddr().String(), AddrPort(me, 8080).String());
    uint32_t itSeq = syn.seq + 1;

    ASSERT_TRUE((*conn)->Write(Bytes("ping")));
    Parsed data = Next();
    ASSERT_TRUE(data.ok);
    EXPECT_EQ(data.data, "ping");
    EXPECT_EQ(data.seq, itSeq);
    itSeq += 4;

    // "pong" then, skipping 4 bytes, "late": the second segment arrives out of order.
    Send(IP(me, it, 6, TCP(8080, port, mySeq, itSeq, ACK | PSH, 65535, {}, "pong")));
    // With mySeq at 1001, "pong" covers 1001 to 1004, the hole is 1005 to 1008 and "late" covers
    // 1009 to 1012.
    Send(IP(me, it, 6, TCP(8080, port, mySeq + 8, itSeq, ACK | PSH, 65535, {}, "late")));
    std::optional<std::vector<uint8_t>> sack;
    // The plain acknowledgement of "pong" may come first, so a few packets are looked through for
    // option 5, the SACK blocks.
    for (int i = 0; i < 4 && !sack; i++) {
      Parsed a = Next();
      ASSERT_TRUE(a.ok);
      sack = TcpOption(a, 5);
    }
    ASSERT_TRUE(sack.has_value()) << "no selective acknowledgement";
    // One block: kind, length and two 32-bit edges make 10 bytes. The right edge is the number
    // after the last byte held, so "late" is reported as 1009 to 1013.
    ASSERT_EQ(sack->size(), 10u);
    EXPECT_EQ(Get32(*sack, 2), mySeq + 8);
    EXPECT_EQ(Get32(*sack, 6), mySeq + 12);
    std::vector<uint8_t> b(64);
    // Only "pong" can be read here; "late" has to wait behind the hole.
    auto n = (*conn)->Read(b);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(b.begin(), b.begin() + static_cast<long>(*n)), "pong");
    // The gap filled: the rest arrives in order.
    Send(IP(me, it, 6, TCP(8080, port, mySeq + 4, itSeq, ACK | PSH, 65535, {}, "gap!")));
    std::string rest;
    // TCP keeps no message borders, so the 8 bytes may come in one read or several.
    while (rest.size() < 8) {
      auto m = (*conn)->Read(b);
      ASSERT_TRUE(m) << m.error().Text();
      rest.append(b.begin(), b.begin() + static_cast<long>(*m));
    }
    EXPECT_EQ(rest, "gap!late");
    // "pong", "gap!" and "late" are 4 bytes each, so the FIN goes out with sequence number 1013.
    mySeq += 12;

    // Our FIN: the connection reads end of stream, then closes with a FIN.
    Send(IP(me, it, 6, TCP(8080, port, mySeq, itSeq, ACK | FIN, 65535, {}, "")));
    auto eof = (*conn)->Read(b);
    ASSERT_FALSE(eof);
    EXPECT_EQ(eof.error().Text(), "EOF");
    EXPECT_FALSE((*conn)->Close());
    bool sawFin = false;
    // Acknowledgements may precede the FIN, so up to four packets are searched.
    for (int i = 0; i < 4 && !sawFin; i++) {
      Parsed p = Next();
      ASSERT_TRUE(p.ok);
      sawFin = (p.flags & FIN) != 0;
    }
    EXPECT_TRUE(sawFin);
  }
}

TEST_F(StackTest, TCPRefusedAndCanceled) {
  Open();
  base::Result<std::unique_ptr<Conn>> conn = base::Error::New("not yet");
  std::thread dialer([&] { conn = net_->DialContextTCPAddrPort(base::Background(), AddrPort(A("10.0.0.1"), 81)); });
  Parsed syn = Next();
  ASSERT_TRUE(syn.ok);
  // A reset during the handshake counts only if it acknowledges the SYN, hence syn.seq + 1; with
  // another number TCP ignores it and the dial would go on waiting.
  Send(IP(A("10.0.0.1"), A("10.0.0.2"), 6, TCP(81, syn.sport, 0, syn.seq + 1, RST | ACK, 0, {}, "")));
  dialer.join();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "connection refused");

  auto [ctx, cancel] = base::WithTimeout(base::Background(), 100ms);
  // Nobody answers this SYN, so the context's deadline is what ends the dial.
  auto late = net_->DialContextTCPAddrPort(ctx, AddrPort(A("10.0.0.1"), 82));
  cancel();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "i/o timeout");
}

TEST_F(StackTest, PingConnection) {
  Open();
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    bool v6 = A(f.local).Is6();
    auto c = net_->DialPingAddr(Addr(), A(f.peer));
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ((*c)->RemoteAddr().network, v6 ? "ping6" : "ping4");
    EXPECT_EQ((*c)->RemoteAddr().String(), f.peer);
    // Echo leaves the checksum zero, and the request is written that way; Next would fail if it
    // went out unfilled.
    auto req = Echo(v6, false, 77, 1, "are you there");
    ASSERT_TRUE((*c)->Write(req));
    Parsed p = Next();
    ASSERT_TRUE(p.ok);  // checksum filled in by the connection or the stack
    EXPECT_EQ(p.proto, v6 ? 58 : 1);
    EXPECT_EQ(p.l4[0], v6 ? 128 : 8);
    EXPECT_EQ(p.dst, A(f.peer));
    Send(IP(A(f.peer), A(f.local), v6 ? 58 : 1, Echo(v6, true, 77, 1, "yes")));
    std::vector<uint8_t> b(100);
    auto r = (*c)->ReadFrom(b);
    ASSERT_TRUE(r) << r.error().Text();
    // A ping read returns the whole ICMP message: 8 header bytes and the 3 of "yes".
    EXPECT_EQ(r->first, 11u);
    EXPECT_EQ(b[0], v6 ? 129 : 0);
    EXPECT_EQ(r->second.String(), f.peer);

    // The target is deliberately of the other family: an IPv6 connection is given an IPv4 address
    // and the reverse.
    EXPECT_EQ((*c)->WriteTo(req, PingAddr{A(v6 ? "10.0.0.1" : "fd00::1")}).error().Text(),
              "ping write: mismatched protocols");
    EXPECT_EQ((*c)->SetWriteDeadline(std::chrono::steady_clock::now()).Text(), "not implemented");
    (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
    EXPECT_EQ((*c)->Read(b).error().Text(), "i/o timeout");
    (void)(*c)->SetReadDeadline(std::chrono::steady_clock::time_point::max());
    // The deadline was just lifted, so only Close can end this read. A ping connection then
    // reports a time-out, where a UDP one reports ErrConnClosed.
    base::Error waiting;
    std::thread t([&] { waiting = (*c)->Read(b).error(); });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE((*c)->Close());
    t.join();
    EXPECT_EQ(waiting.Text(), "i/o timeout");
  }
  EXPECT_EQ(net_->DialPingAddr(Addr(), Addr()).error().Text(), "ping dial: invalid address");
}

TEST(NetStack, UnreadSideDropsInsteadOfBlocking) {
  Addr local[] = {A("10.0.0.2")};
  auto r = CreateNetTUN(local, {}, 1420);
  ASSERT_TRUE(r);
  auto udp = r->net->DialUDPAddrPort(AddrPort(), AddrPort(A("10.0.0.1"), 9));
  ASSERT_TRUE(udp);
  // Nothing reads the device yet, still every write must succeed: a full queue loses packets
  // without an error to the sender.
  for (int i = 0; i < 3000; i++) {
    std::string msg = std::to_string(i);
    ASSERT_TRUE((*udp)->Write(Bytes(msg))) << i;
  }
  // The first 1024 waited; the rest were dropped.
  std::vector<uint8_t> b(2000);
  std::span<uint8_t> bufs[1] = {b};
  int sizes[1];
  int lastSeen = -1, count = 0;
  // Reads exactly as many packets as were kept, since one more Read would wait for traffic that
  // never comes.
  while (count < 1024) {
    ASSERT_TRUE(r->device->Read(bufs, sizes, 0));
    std::vector<uint8_t> pkt(b.begin(), b.begin() + sizes[0]);
    Parsed p = Parse(pkt);
    count++;
    if (p.ok && p.proto == 17) lastSeen = std::stoi(p.data);
  }
  // Messages count from 0, so with 1024 kept the last number is at most 1023. The lower bound
  // leaves room for queued packets that are not these datagrams.
  EXPECT_LT(lastSeen, 1024);
  EXPECT_GT(lastSeen, 900);
  EXPECT_FALSE(r->device->Close());
}

// want is the complete error text, not a part of it.
struct DialCase {
  const char* network;
  const char* address;
  const char* want;
};

TEST_F(StackTest, DialErrors) {
  Open();
  // Between them the cases cover the network name, the port (65536 is one past the largest), a
  // literal of the wrong family, the host and port split, and a name that breaks the rules.
  const DialCase cases[] = {
      {"sctp", "10.0.0.1:1", "dial: unknown network sctp"},
      {"tcp", "10.0.0.1:http", "dial: port must be numeric"},
      {"tcp", "10.0.0.1:65536", "dial: port must be numeric"},
      {"tcp6", "10.0.0.1:80", "dial: no suitable address found"},
      {"udp4", "[fd00::1]:80", "dial: no suitable address found"},
      {"tcp", "10.0.0.1", "dial: address 10.0.0.1: missing port in address"},
      {"udp", "fd00::1:53", "dial: address fd00::1:53: too many colons in address"},
      {"udp", "a..b:53", "dial: lookup a..b: no such host"},
  };
  for (const DialCase& c : cases) {
    auto r = net_->Dial(c.network, c.address);
    ASSERT_FALSE(r) << c.network << " " << c.address;
    EXPECT_EQ(r.error().Text(), c.want);
    // Whatever step failed, the error must still unwrap to an OpError.
    EXPECT_NE(base::As<OpError>(r.error()), nullptr);
  }
  auto u = net_->Dial("udp", "[fd00::1]:53");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ((*u)->RemoteAddr().String(), "[fd00::1]:53");
  auto p = net_->Dial("ping4", "10.0.0.1");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ((*p)->RemoteAddr().network, "ping4");
}

TEST_F(StackTest, LookupLiteralsAndRefusedNames) {
  Open();
  auto ctx = base::Background();
  // The zone after the percent sign is dropped from the result.
  EXPECT_EQ(*net_->LookupContextHost(ctx, "fe80::1%eth0"), std::vector<std::string>{"fe80::1"});
  EXPECT_EQ(*net_->LookupContextHost(ctx, "10.0.0.1"), std::vector<std::string>{"10.0.0.1"});
  std::string long254(254, 'a');
  // Dots at 50, 101, 152 and 203 leave five labels of 50 characters, each within the limit of 63,
  // so only the total of 254 is too long.
  for (size_t i = 50; i < 254; i += 51) long254[i] = '.';
  std::string label64(64, 'b');
  for (std::string bad : {std::string(""), long254, label64 + ".com", std::string("a..b"), std::string("-a.b"),
                          std::string("a-.b"), std::string("123.456"), std::string("a b")}) {
    auto r = net_->LookupContextHost(ctx, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "lookup " + bad + ": no such host");
    const DNSError* d = base::As<DNSError>(r.error());
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->isNotFound);
  }
  // Without DNS servers a name is simply unknown.
  auto none = net_->LookupContextHost(ctx, "example.com");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::As<DNSError>(none.error())->isNotFound);
}

TEST(NetStack, DomainNameRules) {
  // The dots at 50, 101, 152 and 203 keep each label short, so the total alone decides: 253
  // passes, a closing dot is not counted, and one more letter fails.
  std::string max253(253, 'a');
  for (size_t i = 50; i < 253; i += 51) max253[i] = '.';
  const std::pair<std::string, bool> cases[] = {
      {"example.com", true},   {"example.com.", true}, {"_srv._tcp.x", true}, {"a-b.c", true},
      {max253, true},          {max253 + ".", true},   {max253 + "a", false}, {std::string(63, 'x'), true},
      {std::string(64, 'x'), false}, {"1.2.3", false}, {"a.-b", false},       {"a.b-", false},
      {".", false},            {"a..", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(IsDomainName(name), want) << name;
}

TEST(NetStack, PartialDeadlineShares) {
  const TimePoint now = std::chrono::steady_clock::now();
  // The share is the time left divided by the last argument, 30 s over 3 giving 10 s. A smaller
  // share is raised to 2 s but never past the deadline itself. Without a deadline the result is
  // the zero TimePoint, and a deadline already reached is a time-out.
  EXPECT_EQ(*PartialDeadline(now, std::nullopt, 3), TimePoint{});
  EXPECT_EQ(*PartialDeadline(now, now + 30s, 3), now + 10s);
  EXPECT_EQ(*PartialDeadline(now, now + 3s, 3), now + 2s);       // raised to 2 s
  EXPECT_EQ(*PartialDeadline(now, now + 1500ms, 3), now + 1500ms);  // all that is left
  EXPECT_EQ(PartialDeadline(now, now, 1).error().Text(), "i/o timeout");
}

}  // namespace
}  // namespace rodiravo::wg::tun::netstack
