#include "internal/device/exit/userspace_exit.hpp"
#include "internal/device/exit/windows_echoer.hpp"
#include "internal/device/wireguard/tun/netstack/netstack.hpp"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/clock.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/base/interfaces.hpp"
#include "internal/base/socket_testing.hpp"

namespace rodiravo::device::exit {
namespace {

using namespace std::chrono_literals;

uint32_t sum16(const uint8_t* p, size_t n) {
  uint32_t acc = 0;
  for (size_t i = 0; i + 1 < n; i += 2) acc += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) acc += static_cast<uint32_t>(p[n - 1] << 8);
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return acc;
}

// An IPv4 echo request from 100.64.0.2 to dst with `data` bytes of payload;
// `options` adds that many bytes of IP options.
std::vector<uint8_t> echoRequest(std::array<uint8_t, 4> dst, size_t data, size_t options = 0) {
  size_t ihl = 20 + options;
  std::vector<uint8_t> p(ihl + 8 + data, 0);
  p[0] = static_cast<uint8_t>(0x40 | (ihl / 4));
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[4] = 0x12, p[5] = 0x34;  // identification
  p[8] = 63;
  p[9] = 1;
  p[12] = 100, p[13] = 64, p[14] = 0, p[15] = 2;
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  p[ihl] = 8;
  p[ihl + 4] = 0xbe, p[ihl + 5] = 0xef;  // identifier
  p[ihl + 6] = 0x00, p[ihl + 7] = 0x07;  // sequence
  for (size_t i = 0; i < data; ++i) p[ihl + 8 + i] = static_cast<uint8_t>(i * 7);
  return p;
}

TEST(EchoPackets, ReplyMirrorsTheRequest) {
  for (size_t data : {0u, 1u, 56u, 57u, 1472u}) {
    for (size_t options : {0u, 8u}) {
      auto req = echoRequest({198, 51, 100, 10}, data, options);
      auto t = icmpv4EchoTarget(req);
      ASSERT_TRUE(t.valid);
      EXPECT_EQ(t.dst.String(), "198.51.100.10");
      EXPECT_EQ(t.data.size(), data);
      auto r = icmpv4EchoReply(req);
      ASSERT_EQ(r.size(), 28 + data);
      EXPECT_EQ(r[0], 0x45);
      EXPECT_EQ(r[2] << 8 | r[3], static_cast<int>(28 + data));
      EXPECT_EQ(r[4] | r[5] | r[6] | r[7], 0);  // identification, flags, offset
      EXPECT_EQ(r[8], 64);
      EXPECT_EQ(sum16(r.data(), 20), 0xffffu);  // header checksum
      EXPECT_TRUE(std::equal(r.begin() + 12, r.begin() + 16, req.begin() + 16));
      EXPECT_TRUE(std::equal(r.begin() + 16, r.begin() + 20, req.begin() + 12));
      EXPECT_EQ(r[20], 0);
      EXPECT_EQ(r[21], 0);
      EXPECT_EQ(sum16(r.data() + 20, 8 + data), 0xffffu);  // ICMP checksum, odd lengths too
      EXPECT_TRUE(std::equal(r.begin() + 24, r.end(), req.begin() + static_cast<long>(20 + options + 4)));
    }
  }
  struct Bad {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
  } bad[] = {
      {"fragment offset", [](auto& p) { p[7] = 1; }},
      {"more fragments", [](auto& p) { p[6] = 0x20; }},
      {"not echo", [](auto& p) { p[20] = 0; }},
      {"not icmp", [](auto& p) { p[9] = 17; }},
      {"total below header", [](auto& p) { p[2] = 0, p[3] = 27; }},
      {"total beyond packet", [](auto& p) { p[2] = 0x7f; }},
      {"header length 16", [](auto& p) { p[0] = 0x44; }},
      {"short", [](auto& p) { p.resize(27); }},
  };
  for (const auto& b : bad) {
    auto req = echoRequest({8, 8, 8, 8}, 10);
    b.edit(req);
    EXPECT_FALSE(icmpv4EchoTarget(req).valid) << b.name;
    EXPECT_TRUE(icmpv4EchoReply(req).empty()) << b.name;
  }
}

// Holds every echo until released; counts them.
struct HeldEchoer : icmpEchoer {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int started = 0;
  std::vector<size_t> sizes;
  bool echo(const base::netip::Addr&, std::span<const uint8_t> data, std::chrono::milliseconds) override {
    std::unique_lock lk(mu);
    ++started;
    sizes.push_back(data.size());
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return true;
  }
};

struct Sent {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> pkts;
  SendFunc fn() {
    return [this](std::span<const uint8_t> p) {
      std::lock_guard lk(mu);
      pkts.emplace_back(p.begin(), p.end());
      cv.notify_all();
      return true;
    };
  }
  bool waitFor(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return pkts.size() >= n; });
  }
  // The first packet sent that matches, waiting for it; empty after 30 s.
  std::vector<uint8_t> waitMatch(const std::function<bool(const std::vector<uint8_t>&)>& match) {
    std::unique_lock lk(mu);
    std::vector<uint8_t> found;
    cv.wait_for(lk, 30s, [&] {
      for (const auto& p : pkts) {
        if (match(p)) {
          found = p;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

TEST(WindowsEchoer, CallsAndResults) {
  struct Call {
    uint32_t dst = 0;
    bool nullData = false;
    uint16_t size = 0;
    uint32_t replySize = 0, timeout = 0;
  };
  struct Case {
    const char* name;
    const char* dst;
    size_t data;
    IcmpAPI::Handle handle;
    uint32_t replies, status;
    bool want;
    bool called;
  } cases[] = {
      {"answered", "198.51.100.10", 56, 7, 1, 0, true, true},
      {"empty data", "198.51.100.10", 0, 7, 1, 0, true, true},
      {"1472 bytes", "198.51.100.10", 1472, 7, 1, 0, true, true},
      {"1473 bytes", "198.51.100.10", 1473, 7, 1, 0, false, false},
      {"IPv6", "2001:db8::1", 8, 7, 1, 0, false, false},
      {"no handle", "198.51.100.10", 8, 0, 1, 0, false, false},
      {"invalid handle", "198.51.100.10", 8, -1, 1, 0, false, false},
      {"no reply", "198.51.100.10", 8, 7, 0, 0, false, true},
      {"unreachable", "198.51.100.10", 8, 7, 1, 11003, false, true},
  };
  for (const auto& c : cases) {
    Call call;
    bool called = false;
    int closed = 0;
    IcmpAPI api;
    api.createFile = [&] { return c.handle; };
    api.sendEcho = [&](IcmpAPI::Handle, uint32_t dst, const void* data, uint16_t size, void* reply, uint32_t replySize,
                       uint32_t timeout) {
      called = true;
      call = {dst, data == nullptr, size, replySize, timeout};
      std::memcpy(static_cast<uint8_t*>(reply) + 4, &c.status, 4);
      return c.replies;
    };
    api.closeHandle = [&](IcmpAPI::Handle h) {
      EXPECT_EQ(h, c.handle);
      ++closed;
    };
    windowsEchoer e(api);
    std::vector<uint8_t> data(c.data, 0x5a);
    EXPECT_EQ(e.echo(*base::netip::ParseAddr(c.dst), data, 3000ms), c.want) << c.name;
    EXPECT_EQ(called, c.called) << c.name;
    if (called) {
      EXPECT_EQ(closed, 1) << c.name;
      const uint8_t* d = reinterpret_cast<const uint8_t*>(&call.dst);
      EXPECT_EQ(d[0], 198);
      EXPECT_EQ(d[3], 10);
      EXPECT_EQ(call.nullData, c.data == 0) << c.name;
      EXPECT_EQ(call.size, c.data);
      EXPECT_EQ(call.replySize, c.data + 72);
      EXPECT_EQ(call.timeout, 3000u);
    }
  }
}

TEST(Forwarder, EchoesAreBoundedAndAnswered) {
  Sent sent;
  auto ux = newUserspaceExit(0, sent.fn());
  ASSERT_TRUE(ux) << ux.error().Text();
  EXPECT_EQ((*ux)->mtu(), 1420);
  auto held = std::make_unique<HeldEchoer>();
  HeldEchoer* h = held.get();
  (*ux)->setEchoerForTest(std::move(held));
  (*ux)->setOwnForTest([](const base::netip::Addr&) { return false; });
  for (int i = 0; i < 65; ++i) (*ux)->inject(echoRequest({198, 51, 100, 10}, 8));
  {
    std::unique_lock lk(h->mu);
    ASSERT_TRUE(h->cv.wait_for(lk, 10s, [&] { return h->started == 64; }));
  }
  // An IPv6 echo request never reaches the echoer.
  std::vector<uint8_t> v6(48, 0);
  v6[0] = 0x60, v6[6] = 58, v6[40] = 128;
  (*ux)->inject(v6);
  {
    std::lock_guard lk(h->mu);
    h->release = true;
    h->cv.notify_all();
  }
  ASSERT_TRUE(sent.waitFor(64));
  // The 65th was dropped while 64 ran; now there is room again.
  (*ux)->inject(echoRequest({198, 51, 100, 10}, 1472));
  ASSERT_TRUE(sent.waitFor(65));
  {
    std::lock_guard lk(h->mu);
    EXPECT_EQ(h->started, 65);
    EXPECT_EQ(h->sizes.back(), 1472u);
  }
  {
    std::lock_guard lk(sent.mu);
    for (const auto& p : sent.pkts) {
      ASSERT_GE(p.size(), 28u);
      EXPECT_EQ(p[20], 0);  // echo replies only
    }
  }
  (*ux)->close();
  (*ux)->inject(echoRequest({198, 51, 100, 10}, 8));  // after close: nothing
  std::lock_guard lk(h->mu);
  EXPECT_EQ(h->started, 65);
}

TEST(Forwarder, OwnAddressSYNIsReset) {
  Sent sent;
  auto ux = newUserspaceExit(1280, sent.fn());
  ASSERT_TRUE(ux);
  (*ux)->setOwnForTest([](const base::netip::Addr& a) { return a.String() == "192.0.2.1"; });
  // SYN 100.64.0.2:40000 -> 192.0.2.1:22 (and the same to loopback).
  for (std::array<uint8_t, 4> dst : {std::array<uint8_t, 4>{192, 0, 2, 1}, std::array<uint8_t, 4>{127, 0, 0, 1}}) {
    std::vector<uint8_t> p(40, 0);
    p[0] = 0x45, p[3] = 40, p[8] = 64, p[9] = 6;
    p[12] = 100, p[13] = 64, p[15] = 2;
    std::copy(dst.begin(), dst.end(), p.begin() + 16);
    p[20] = 0x9c, p[21] = 0x40, p[23] = 22;
    p[24] = 0, p[25] = 0, p[26] = 0x10, p[27] = 0;  // seq 4096
    p[32] = 0x50, p[33] = 0x02;
    (*ux)->inject(p);
  }
  ASSERT_TRUE(sent.waitFor(2));
  std::lock_guard lk(sent.mu);
  for (const auto& r : sent.pkts) {
    ASSERT_EQ(r.size(), 40u);
    EXPECT_EQ(r[9], 6);
    EXPECT_EQ(r[16], 100);  // back to the peer
    EXPECT_EQ(r[33], 0x14);  // RST, ACK
    EXPECT_EQ(r[28] << 24 | r[29] << 16 | r[30] << 8 | r[31], 4097);
    EXPECT_EQ(r[22] << 8 | r[23], 40000);
    EXPECT_EQ(sum16(r.data(), 20), 0xffffu);
    // TCP checksum over the pseudo header and the segment.
    std::vector<uint8_t> ps(r.begin() + 12, r.begin() + 20);
    ps.insert(ps.end(), {0, 6, 0, 20});
    ps.insert(ps.end(), r.begin() + 20, r.end());
    EXPECT_EQ(sum16(ps.data(), ps.size()), 0xffffu);
  }
}

// An exit forwarder and a LAN forwarder at once, beside the process's lwIP
// stack: separate stacks, each answers for itself, closing one leaves the
// other working.
TEST(Forwarder, TwoBesideTheNetstack) {
  std::array<base::netip::Addr, 1> local{*base::netip::ParseAddr("10.9.0.1")};
  auto ns = wg::tun::netstack::CreateNetTUN(local, {}, 1420);
  ASSERT_TRUE(ns) << ns.error().Text();
  Sent exitSent, lanSent;
  auto ex = newUserspaceExit(1420, exitSent.fn());
  auto lan = newUserspaceExit(1420, lanSent.fn());
  ASSERT_TRUE(ex && lan);
  for (auto* f : {ex->get(), lan->get()}) {
    f->setOwnForTest([](const base::netip::Addr&) { return true; });
    f->setEchoerForTest(std::make_unique<HeldEchoer>());
  }
  std::vector<uint8_t> syn(40, 0);
  syn[0] = 0x45, syn[3] = 40, syn[8] = 64, syn[9] = 6, syn[12] = 100, syn[13] = 64, syn[15] = 2;
  syn[16] = 192, syn[18] = 2, syn[19] = 1, syn[21] = 9, syn[23] = 22, syn[32] = 0x50, syn[33] = 0x02;
  (*ex)->inject(syn);
  ASSERT_TRUE(exitSent.waitFor(1));
  (*ex)->close();
  (*lan)->inject(syn);
  ASSERT_TRUE(lanSent.waitFor(1));
  {
    std::lock_guard lk(exitSent.mu);
    EXPECT_EQ(exitSent.pkts.size(), 1u);
  }
  (*lan)->close();
  ns->device->Close();
}

// --- flows through the exit to servers of the test on loopback -----------

constexpr uint8_t kPeer[4] = {100, 64, 0, 2};
constexpr uint8_t kLoopback[4] = {127, 0, 0, 1};

uint16_t port16(const std::vector<uint8_t>& p, size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); }
uint32_t seq32(const std::vector<uint8_t>& p, size_t at) {
  return static_cast<uint32_t>(p[at]) << 24 | static_cast<uint32_t>(p[at + 1]) << 16 |
         static_cast<uint32_t>(p[at + 2]) << 8 | p[at + 3];
}

// The folded sum over the pseudo header and the TCP or UDP segment of an
// IPv4 packet (20-byte header): ffff when its checksum field is right.
uint32_t upperSum(const std::vector<uint8_t>& p) {
  std::vector<uint8_t> ps(p.begin() + 12, p.begin() + 20);
  const size_t n = p.size() - 20;
  ps.insert(ps.end(), {0, p[9], static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  ps.insert(ps.end(), p.begin() + 20, p.end());
  return sum16(ps.data(), ps.size());
}
bool upperChecksumOK(const std::vector<uint8_t>& p) { return upperSum(p) == 0xffff; }

// An IPv4 packet from the peer 100.64.0.2 to dst (127.0.0.1) with a TCP or
// UDP header and payload, checksums filled in.
std::vector<uint8_t> peerPacket(uint8_t proto, uint16_t sport, uint16_t dport, const std::string& payload,
                                uint32_t seq = 0, uint32_t ack = 0, uint8_t flags = 0,
                                std::array<uint8_t, 4> dst = {127, 0, 0, 1}) {
  const size_t l4 = proto == 6 ? 20 : 8;
  std::vector<uint8_t> p(20 + l4 + payload.size(), 0);
  p[0] = 0x45, p[2] = static_cast<uint8_t>(p.size() >> 8), p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64, p[9] = proto;
  std::copy(kPeer, kPeer + 4, p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  const uint16_t ip = static_cast<uint16_t>(~sum16(p.data(), 20));
  p[10] = static_cast<uint8_t>(ip >> 8), p[11] = static_cast<uint8_t>(ip);
  uint8_t* t = &p[20];
  t[0] = static_cast<uint8_t>(sport >> 8), t[1] = static_cast<uint8_t>(sport);
  t[2] = static_cast<uint8_t>(dport >> 8), t[3] = static_cast<uint8_t>(dport);
  size_t sumAt = 6;
  if (proto == 6) {
    for (int i = 0; i < 4; ++i) {
      t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
      t[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
    }
    t[12] = 0x50, t[13] = flags, t[14] = 0xff, t[15] = 0xff;  // window 65535
    sumAt = 16;
  } else {
    t[4] = static_cast<uint8_t>((l4 + payload.size()) >> 8), t[5] = static_cast<uint8_t>(l4 + payload.size());
  }
  std::copy(payload.begin(), payload.end(), p.begin() + static_cast<std::ptrdiff_t>(20 + l4));
  const uint16_t sum = static_cast<uint16_t>(~upperSum(p));
  t[sumAt] = static_cast<uint8_t>(sum >> 8), t[sumAt + 1] = static_cast<uint8_t>(sum);
  return p;
}

// A TCP segment from the stack to the peer's port, the first matching flags.
auto segmentTo(uint16_t peerPort, uint8_t flags) {
  return [=](const std::vector<uint8_t>& p) {
    return p.size() >= 40 && p[9] == 6 && port16(p, 22) == peerPort && (p[33] & flags) == flags;
  };
}

// Waits until s is readable; false after 30 s.
bool readable(base::PollSocket s) {
  pollfd p{s, POLLIN, 0};
  return base::PollSockets(&p, 1, 30000) == 1;
}

// Without a stand-in the host's own addresses come from its interface
// list: a SYN to one of them is reset at once, never dialled, though a
// listener of the test on every address would take the connection.
TEST(Forwarder, InterfaceAddressSYNIsReset) {
  auto list = base::ListInterfaces();
  ASSERT_TRUE(list) << list.error().Text();
  std::optional<base::netip::Addr> own;
  for (const auto& i : *list) {
    for (const auto& e : i.addrs) {
      if (e.prefix.Addr().Is4() && !e.prefix.Addr().IsLoopback()) own = e.prefix.Addr();
    }
  }
  if (!own) GTEST_SKIP() << "the host has no IPv4 address besides loopback";
  ASSERT_FALSE(base::StartSockets());
  base::OwnedSocket listener(base::OpenSocket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  socklen_t len = sizeof any;
  ASSERT_EQ(::bind(listener.s, reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << base::SocketErrorText();
  ASSERT_EQ(::getsockname(listener.s, reinterpret_cast<sockaddr*>(&any), &len), 0);
  ASSERT_EQ(::listen(listener.s, 4), 0);
  Sent sent;
  auto ux = newUserspaceExit(1420, sent.fn());
  ASSERT_TRUE(ux) << ux.error().Text();
  const auto b = own->As4();
  (*ux)->inject(peerPacket(6, 40100, ntohs(any.sin_port), "", 1, 0, 0x02, b));
  // The refusal is sent from inject itself.
  std::lock_guard lk(sent.mu);
  ASSERT_EQ(sent.pkts.size(), 1u) << own->String() << " was not refused";
  EXPECT_TRUE(segmentTo(40100, 0x14)(sent.pkts[0]));
  EXPECT_TRUE(std::equal(sent.pkts[0].begin() + 12, sent.pkts[0].begin() + 16, b.begin()));
}

// A peer's UDP exchange and TCP connection through the exit to servers of
// the test on loopback, a refused connection, then the forwarder's close:
// the host sockets go, the server sees its connection end, later packets
// are ignored. The flow clock stands still, so no limit ends anything here.
TEST(ForwarderFlows, UDPAndTCPToALoopbackServerThenClose) {
  Sent sent;
  base::FakeClock clock;
  userspaceExitLimits lim;
  lim.clock = &clock;
  auto ux = newUserspaceExit(1420, sent.fn(), lim);
  ASSERT_TRUE(ux) << ux.error().Text();
  (*ux)->setOwnForTest([](const base::netip::Addr&) { return false; });
  (*ux)->openLoopbackForTest();

  uint16_t uport = 0;
  base::OwnedSocket udp(base::testing::BindLoopbackUDP(uport));
  ASSERT_TRUE(udp.ok()) << base::SocketErrorText();
  (*ux)->inject(peerPacket(17, 5000, uport, "ping"));
  ASSERT_TRUE(readable(udp.s));
  char buf[64];
  sockaddr_storage from{};
  socklen_t fl = sizeof from;
  auto n = ::recvfrom(udp.s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  ASSERT_EQ(std::string(buf, static_cast<size_t>(n > 0 ? n : 0)), "ping");
  EXPECT_EQ((*ux)->udpFlowCount(), 1u);
  ASSERT_EQ(::sendto(udp.s, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), fl), 4);
  auto reply = sent.waitMatch([](const auto& p) { return p.size() >= 28 && p[9] == 17; });
  ASSERT_EQ(reply.size(), 32u);
  EXPECT_TRUE(std::equal(reply.begin() + 12, reply.begin() + 16, kLoopback));
  EXPECT_TRUE(std::equal(reply.begin() + 16, reply.begin() + 20, kPeer));
  EXPECT_EQ(port16(reply, 20), uport);
  EXPECT_EQ(port16(reply, 22), 5000);
  EXPECT_EQ(std::string(reply.begin() + 28, reply.end()), "pong");
  EXPECT_EQ(sum16(reply.data(), 20), 0xffffu);
  EXPECT_TRUE(upperChecksumOK(reply));

  uint16_t tport = 0;
  base::OwnedSocket listener(base::testing::ListenLoopbackTCP(4, tport));
  ASSERT_TRUE(listener.ok()) << base::SocketErrorText();
  (*ux)->inject(peerPacket(6, 40001, tport, "", 1000, 0, 0x02));
  // Answered once the host's own connect has finished.
  auto synAck = sent.waitMatch(segmentTo(40001, 0x12));
  ASSERT_FALSE(synAck.empty()) << "no SYN-ACK";
  EXPECT_EQ(seq32(synAck, 28), 1001u);
  EXPECT_TRUE(upperChecksumOK(synAck));
  const uint32_t serverSeq = seq32(synAck, 24);
  (*ux)->inject(peerPacket(6, 40001, tport, "hello", 1001, serverSeq + 1, 0x18));
  ASSERT_TRUE(readable(listener.s));
  sockaddr_storage peerAddr{};
  base::OwnedSocket conn(base::AcceptSocket(listener.s, peerAddr));
  ASSERT_TRUE(conn.ok()) << base::SocketErrorText();
  ASSERT_TRUE(readable(conn.s));
  n = ::recv(conn.s, buf, sizeof buf, 0);
  ASSERT_EQ(std::string(buf, static_cast<size_t>(n > 0 ? n : 0)), "hello");
  ASSERT_EQ(::send(conn.s, "world", 5, 0), 5);
  auto data = sent.waitMatch([](const auto& p) {
    return segmentTo(40001, 0x10)(p) && p.size() > 40 && std::string(p.begin() + 40, p.end()) == "world";
  });
  ASSERT_FALSE(data.empty()) << "the server's bytes did not reach the peer";
  EXPECT_EQ(seq32(data, 28), 1006u);  // the peer's five bytes acknowledged
  EXPECT_TRUE(upperChecksumOK(data));

  // The host's refusal (a failed connect the poll reports) becomes a reset.
  (*ux)->inject(peerPacket(6, 40003, base::testing::RefusingLoopbackPort(), "", 7000, 0, 0x02));
  auto refused = sent.waitMatch(segmentTo(40003, 0x04));
  ASSERT_FALSE(refused.empty()) << "no reset for a refused connection";
  EXPECT_EQ(seq32(refused, 28), 7001u);

  (*ux)->close();
  EXPECT_EQ((*ux)->udpFlowCount(), 0u);
  // The host side of the TCP connection closed with the stack.
  ASSERT_TRUE(readable(conn.s));
  EXPECT_LE(::recv(conn.s, buf, sizeof buf, 0), 0);
  size_t before;
  {
    std::lock_guard lk(sent.mu);
    before = sent.pkts.size();
  }
  (*ux)->inject(peerPacket(17, 5001, uport, "late"));
  (*ux)->inject(peerPacket(6, 40002, tport, "", 1, 0, 0x02));
  (*ux)->close();  // again: nothing more to do
  EXPECT_EQ((*ux)->udpFlowCount(), 0u);
  pollfd p{udp.s, POLLIN, 0};
  EXPECT_EQ(base::PollSockets(&p, 1, 0), 0) << "a datagram after close";
  std::lock_guard lk(sent.mu);
  EXPECT_EQ(sent.pkts.size(), before);
}

// Flow bounds (fake clock): UDP flows to loopback ports fill their slots
// and free them after their idle limits (15 s towards port 53, 120 s
// otherwise), on a new flow's arrival and on the stack's own rounds; TCP
// attempts towards a listener whose queue is full wait for a dial that
// never finishes and are reset after the dial limit.
TEST(ForwarderLimits, UDPFlowsAndTCPAttemptsOnLoopback) {
  base::FakeClock clock;
  Sent sent;
  userspaceExitLimits lim;
  lim.udpFlows = 3;
  lim.tcpAttempts = 2;
  lim.clock = &clock;
  auto r = newUserspaceExit(1420, sent.fn(), lim);
  ASSERT_TRUE(r) << r.error().Text();
  auto& ux = *r;
  ux->setOwnForTest([](const base::netip::Addr&) { return false; });
  ux->openLoopbackForTest();
  // Port 53 flows are told apart by the port alone: nothing need listen there.
  uint16_t other = 0;
  base::OwnedSocket sink(base::testing::BindLoopbackUDP(other));
  ASSERT_TRUE(sink.ok());
  auto udp = [&](uint16_t sport, uint16_t dport) { ux->inject(peerPacket(17, sport, dport, "x")); };
  udp(1000, 53);
  udp(1001, 53);
  udp(1002, other);
  udp(1003, other);
  udp(1000, 53);
  EXPECT_EQ(ux->udpFlowDrops(), 1u);
  EXPECT_EQ(ux->udpFlowCount(), 3u);
  clock.Advance(14s);
  udp(1002, other);  // keeps its flow busy
  clock.Advance(2s);
  // The DNS flows are idle past 15 s: the stack's rounds close them.
  EXPECT_TRUE(base::testing::Eventually([&] { return ux->udpFlowCount() == 1; }));
  udp(1004, other);
  udp(1005, other);
  udp(1006, other);
  EXPECT_EQ(ux->udpFlowDrops(), 2u);
  clock.Advance(121s);
  EXPECT_TRUE(base::testing::Eventually([&] { return ux->udpFlowCount() == 0; }));
  udp(1007, other);
  EXPECT_EQ(ux->udpFlowDrops(), 2u);
  EXPECT_EQ(ux->udpFlowCount(), 1u);

  // A listener with a backlog of none holds one connection not accepted;
  // SYNs after it are dropped, so the exit's dials stay pending.
  uint16_t tport = 0;
  base::OwnedSocket listener(base::testing::ListenLoopbackTCP(0, tport));
  ASSERT_TRUE(listener.ok());
  base::OwnedSocket filler(base::OpenSocket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(tport);
  ASSERT_EQ(::connect(filler.s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << base::SocketErrorText();
  ASSERT_TRUE(readable(listener.s)) << "the filler never reached the listener's queue";
  for (uint16_t sport : {2000, 2001, 2002}) ux->inject(peerPacket(6, sport, tport, "", 1, 0, 0x02));
  auto resets = [&] {
    std::lock_guard lk(sent.mu);
    std::set<int> ports;
    for (const auto& p : sent.pkts) {
      if (p.size() >= 40 && p[9] == 6 && (p[33] & 0x04)) ports.insert(port16(p, 22));
      if (p.size() >= 40 && p[9] == 6 && (p[33] & 0x12) == 0x12) ports.insert(-port16(p, 22));
    }
    return ports;
  };
  clock.Advance(11s);
  EXPECT_TRUE(base::testing::Eventually([&] { return resets().size() >= 2; }));
  EXPECT_EQ(resets(), (std::set<int>{2000, 2001})) << "the third attempt waits; none is answered by the host";
  // Their slots are free again: the third's retransmission is taken, and reset in its turn.
  ux->inject(peerPacket(6, 2002, tport, "", 1, 0, 0x02));
  clock.Advance(11s);
  EXPECT_TRUE(base::testing::Eventually([&] { return resets().size() >= 3; }));
  EXPECT_EQ(resets(), (std::set<int>{2000, 2001, 2002}));
  ux->close();
}

}  // namespace
}  // namespace rodiravo::device::exit
