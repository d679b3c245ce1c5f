// The Linux TUN device against the kernel, inside a network namespace this
// test makes and removes. Needs root and /dev/net/tun; skips without them.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "internal/base/command.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/netns_testing.hpp"
#include "internal/base/sockaddr.hpp"
#include "internal/device/wireguard/tun/native.hpp"
#include "internal/device/wireguard/tun/offload.hpp"

namespace rodiravo::wg::tun {
namespace {

using namespace std::chrono_literals;

base::Result<base::CommandOutput> ip(const std::vector<std::string>& args) {
  base::CommandOptions o;
  o.timeout = 10s;
  o.merge_stderr = true;
  return base::RunCommand(base::Background(), "ip", args, o);
}

uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// An IPv4 UDP packet (no UDP checksum).
std::vector<uint8_t> udp4(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, uint16_t sport, uint16_t dport,
                          const std::string& payload) {
  const size_t total = 20 + 8 + payload.size();
  std::vector<uint8_t> p(total, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  const uint16_t c = checksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  p[20] = static_cast<uint8_t>(sport >> 8);
  p[21] = static_cast<uint8_t>(sport);
  p[22] = static_cast<uint8_t>(dport >> 8);
  p[23] = static_cast<uint8_t>(dport);
  p[24] = static_cast<uint8_t>((8 + payload.size()) >> 8);
  p[25] = static_cast<uint8_t>(8 + payload.size());
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

class NativeTunSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    auto ns = nets_.Add("tun");
    ASSERT_TRUE(ns) << ns.error().Text();
    ns_ = *ns;
    // Only this thread moves; the devices are created from it.
    in_ = std::make_unique<base::testing::InNetns>(ns_);
    ASSERT_TRUE(in_->ok());
  }
  void TearDown() override {
    in_.reset();
    nets_.Remove();
  }
  std::string link(const std::string& name) {
    auto r = ip({"-n", ns_, "-o", "link", "show", "dev", name});
    return r ? r->stdout_text : "";
  }

  std::string ns_;
  base::testing::NetnsFixture nets_;
  std::unique_ptr<base::testing::InNetns> in_;
};

TEST_F(NativeTunSystem, CreatesNamedLinkUpWithMTU) {
  auto t = LinuxTun::Create("rdvtest0", 1380);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(*(*t)->Name(), "rdvtest0");
  EXPECT_EQ(*(*t)->MTU(), 1380);
  EXPECT_EQ((*t)->BatchSize(), (*t)->Offloads() ? kOffloadBatchSize : 1);
  const std::string l = link("rdvtest0");
  EXPECT_NE(l.find("mtu 1380"), std::string::npos) << l;
  EXPECT_NE(l.find(",UP"), std::string::npos) << l;

  // A second device with no MTU asked for gets the default.
  auto d = CreateTUNWithRequestedGUID("rdvtest1", std::nullopt, 0);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(*(*d)->MTU(), 1420);
  EXPECT_NE(link("rdvtest1").find("mtu 1420"), std::string::npos);

  // The name is held: a second device of the same name is refused.
  EXPECT_FALSE(LinuxTun::Create("rdvtest0", 1380));
  auto bad = LinuxTun::Create("a-name-that-is-far-too-long", 1380);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("Error creating interface: ", 0), 0u) << bad.error().Text();

  // Without offloads asked for: the plain device, one packet per call.
  auto plain = LinuxTun::Create("rdvtest2", 1380, false);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_FALSE((*plain)->Offloads());
  EXPECT_EQ((*plain)->BatchSize(), 1);

  EXPECT_FALSE((*t)->Close());
  EXPECT_FALSE((*t)->Close());
  EXPECT_EQ(link("rdvtest0"), "");  // gone with the device
  EXPECT_TRUE((*t)->Events().Closed());
}

TEST_F(NativeTunSystem, WritesReachTheHostAndHostPacketsAreRead) {
  auto t = LinuxTun::Create("rdvtest0", 1420);
  ASSERT_TRUE(t) << t.error().Text();
  auto r = ip({"-n", ns_, "addr", "add", "10.77.0.1/24", "dev", "rdvtest0"});
  ASSERT_TRUE(r) << r.error().Text();

  // Written packet: a UDP datagram from the far side to a socket of the host.
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(40000);
  inet_pton(AF_INET, "10.77.0.1", &sa.sin_addr);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  timeval tv{5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  constexpr int kOffset = 16;
  auto pkt = udp4({10, 77, 0, 2}, {10, 77, 0, 1}, 5555, 40000, "from the tunnel");
  std::vector<uint8_t> framed(kOffset, 0xee);
  framed.insert(framed.end(), pkt.begin(), pkt.end());
  std::span<uint8_t> out[1] = {framed};
  auto w = (*t)->Write(out, kOffset);
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(*w, 1);
  char got[64] = {};
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  const ssize_t n = recvfrom(s, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  ASSERT_EQ(n, 15) << "errno " << errno;
  EXPECT_EQ(std::string(got, 15), "from the tunnel");
  EXPECT_EQ(ntohs(from.sin_port), 5555);

  // Host packet: the kernel routes a datagram for the TUN's subnet into it.
  sockaddr_in far{};
  far.sin_family = AF_INET;
  far.sin_port = htons(6000);
  inet_pton(AF_INET, "10.77.0.2", &far.sin_addr);
  ASSERT_EQ(sendto(s, "to the tunnel", 13, 0, reinterpret_cast<sockaddr*>(&far), sizeof far), 13);
  close(s);
  std::vector<uint8_t> buf(2048);
  int sizes[1] = {0};
  std::span<uint8_t> in[1] = {buf};
  // Other packets (router solicitations and the like) may come first.
  for (int tries = 0; tries < 20; ++tries) {
    auto rr = (*t)->Read(in, sizes, kOffset);
    ASSERT_TRUE(rr) << rr.error().Text();
    ASSERT_EQ(*rr, 1);
    const uint8_t* ipk = buf.data() + kOffset;
    if (sizes[0] >= 28 && (ipk[0] >> 4) == 4 && ipk[9] == 17) {
      EXPECT_EQ(sizes[0], 28 + 13);
      EXPECT_EQ(std::vector<uint8_t>(ipk + 16, ipk + 20), (std::vector<uint8_t>{10, 77, 0, 2}));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(ipk + 28), 13), "to the tunnel");
      EXPECT_EQ(buf[kOffset - 1], 0);  // nothing written in front of the offset
      return;
    }
  }
  FAIL() << "no UDP packet read from the TUN";
}

// Packets already queued in the TUN come back in one read, in order, as
// far as the buffers go; the next read takes the rest.
TEST_F(NativeTunSystem, QueuedPacketsComeInOneRead) {
  auto t = LinuxTun::Create("rdvtest0", 1420);
  ASSERT_TRUE(t) << t.error().Text();
  if (!(*t)->Offloads()) GTEST_SKIP() << "kernel without TUN offloads";
  ASSERT_TRUE(ip({"-n", ns_, "addr", "add", "10.77.0.1/24", "dev", "rdvtest0"}));
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_storage far{};
  const socklen_t farLen = base::ToSockaddr(*base::netip::ParseAddrPort("10.77.0.2:6001"), far);
  constexpr int kSent = 6, kRoom = 4;
  for (int i = 0; i < kSent; ++i) {
    const char b = static_cast<char>('a' + i);
    ASSERT_EQ(sendto(s, &b, 1, 0, reinterpret_cast<sockaddr*>(&far), farLen), 1);
  }
  close(s);
  // Each datagram is in the TUN's queue once sendto returns. Other packets
  // (router solicitations and the like) may be among them.
  std::vector<std::vector<uint8_t>> store(kRoom, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> in(store.begin(), store.end());
  std::vector<int> sizes(kRoom);
  std::string got;
  std::vector<int> perRead;
  while (got.size() < kSent && perRead.size() < 10) {
    auto n = (*t)->Read(in, sizes, 16);
    ASSERT_TRUE(n) << n.error().Text();
    perRead.push_back(*n);
    for (int i = 0; i < *n; ++i) {
      const uint8_t* p = store[static_cast<size_t>(i)].data() + 16;
      if (sizes[static_cast<size_t>(i)] == 29 && (p[0] >> 4) == 4 && p[9] == 17 && p[22] == 6001 >> 8 &&
          p[23] == (6001 & 0xff)) {
        got.push_back(static_cast<char>(p[28]));
      }
    }
  }
  EXPECT_EQ(got, "abcdef");
  EXPECT_EQ(perRead.front(), kRoom) << "the first read fills every buffer";
}

TEST_F(NativeTunSystem, CloseWakesBlockedReader) {
  auto t = LinuxTun::Create("rdvtest0", 1420);
  ASSERT_TRUE(t) << t.error().Text();
  auto dev = *t;
  auto reader = std::async(std::launch::async, [dev] {
    std::vector<uint8_t> buf(2048);
    int sizes[1];
    std::span<uint8_t> in[1] = {buf};
    for (;;) {
      auto r = dev->Read(in, sizes, 0);
      if (!r) return r.error();
    }
  });
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(dev->Close());
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  auto err = reader.get();
  EXPECT_TRUE(base::Is(err, ErrFileClosed()));
  EXPECT_EQ(err.Text(), "file already closed");
  std::vector<uint8_t> pkt(40, 0x45);
  std::span<uint8_t> out[1] = {pkt};
  auto w = dev->Write(out, 0);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "file already closed");
}

// A TCP packet from 10.79.1.2 (fd79:1::2) to 10.79.2.2 (fd79:2::2), with
// correct checksums, or as the kernel's super-segments carry it: the TCP
// checksum holding the pseudo-header's sum only.
std::vector<uint8_t> tcpPacket(bool v4, size_t payload, uint8_t flags, bool partial) {
  const size_t ipLen = v4 ? 20 : 40, tcpLen = 32;
  std::vector<uint8_t> p(ipLen + tcpLen + payload, 0);
  auto put16 = [&](size_t at, uint32_t v) {
    p[at] = static_cast<uint8_t>(v >> 8);
    p[at + 1] = static_cast<uint8_t>(v);
  };
  if (v4) {
    p[0] = 0x45;
    put16(2, static_cast<uint32_t>(p.size()));
    put16(4, 0x4242);
    p[6] = 0x40;
    p[8] = 64;
    p[9] = 6;
    const uint8_t a[8] = {10, 79, 1, 2, 10, 79, 2, 2};
    std::copy(a, a + 8, p.begin() + 12);
    const uint16_t c = checksum(p.data(), 20);
    put16(10, c);
  } else {
    p[0] = 0x60;
    put16(4, static_cast<uint32_t>(p.size() - 40));
    p[6] = 6;
    p[7] = 64;
    const uint8_t s6[16] = {0xfd, 0x79, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const uint8_t d6[16] = {0xfd, 0x79, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    std::copy(s6, s6 + 16, p.begin() + 8);
    std::copy(d6, d6 + 16, p.begin() + 24);
  }
  const size_t t = ipLen;
  put16(t, 40100);
  put16(t + 2, 5201);
  put16(t + 4, 0x1234);
  put16(t + 6, 0x5678);
  put16(t + 8, 0x0bad);
  put16(t + 10, 0xcafe);
  p[t + 12] = static_cast<uint8_t>((tcpLen / 4) << 4);
  p[t + 13] = flags;
  put16(t + 14, 1000);
  const uint8_t opts[12] = {1, 1, 8, 10, 0, 1, 2, 3, 0, 4, 5, 6};
  std::copy(opts, opts + 12, p.begin() + static_cast<long>(t + 20));
  for (size_t k = 0; k < payload; ++k) p[t + tcpLen + k] = static_cast<uint8_t>(k * 13 + 7);
  // Pseudo-header: addresses, protocol, TCP length.
  std::vector<uint8_t> ph(v4 ? p.begin() + 12 : p.begin() + 8, v4 ? p.begin() + 20 : p.begin() + 40);
  const size_t segLen = p.size() - t;
  for (uint8_t b : {uint8_t{0}, uint8_t{6}, static_cast<uint8_t>(segLen >> 8), static_cast<uint8_t>(segLen)}) ph.push_back(b);
  const uint16_t pseudo = static_cast<uint16_t>(~checksum(ph.data(), ph.size()));
  if (partial) {
    put16(t + 16, pseudo);
  } else {
    std::vector<uint8_t> all = ph;
    all.insert(all.end(), p.begin() + static_cast<long>(t), p.end());
    put16(t + 16, checksum(all.data(), all.size()));
  }
  return p;
}

// Runs fn on a thread of its own inside the namespace at nsPath.
template <class F>
auto inNamespace(const std::string& nsPath, F fn) {
  return std::async(std::launch::async, [nsPath, fn] {
    const int fd = open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) std::abort();
    close(fd);
    return fn();
  });
}

uint64_t rxPackets(const std::string& ns, const std::string& dev) {
  auto r = ip({"-n", ns, "-s", "-o", "link", "show", "dev", dev});
  if (!r) return 0;
  // "... RX: bytes packets ... \    123 45 ..." on one line.
  const auto& t = r->stdout_text;
  const auto at = t.find("RX:");
  if (at == std::string::npos) return 0;
  const auto nl = t.find("\\", at);
  if (nl == std::string::npos) return 0;
  unsigned long long bytes = 0, packets = 0;
  if (sscanf(t.c_str() + nl + 1, "%llu %llu", &bytes, &packets) != 2) return 0;
  return packets;
}

// Whether an IPv4 or IPv6 TCP packet's checksum holds, summed the plain way
// (RFC 1071, byte pairs); true for anything else.
bool tcpChecksumHolds(std::span<const uint8_t> p) {
  const bool v4 = p.size() >= 20 && p[0] >> 4 == 4 && p[9] == 6;
  const bool v6 = p.size() >= 40 && p[0] >> 4 == 6 && p[6] == 6;
  if (!v4 && !v6) return true;
  const size_t ipLen = v4 ? 20 : 40;
  uint64_t s = 6 + (p.size() - ipLen);
  const auto add = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; i += 2) s += static_cast<uint64_t>(p[i] << 8 | (i + 1 < to ? p[i + 1] : 0));
  };
  if (v4) add(12, 20);
  else add(8, 40);
  add(ipLen, p.size());
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return s == 0xffff;
}

// Two namespaces joined only by two offload TUNs and a forwarder that reads
// a batch from one and writes it to the other, as the engine's data path
// does. A bulk TCP stream each way of IPv4 and IPv6 arrives whole while the
// kernel hands over super-segments (reads of many packets) and takes back
// glued ones (fewer packets counted on the receiving device than were
// written); ping and UDP cross the same batches. One way the forwarder
// reads with the TCP checksums left to it and finishes them itself, as the
// engine's workers do: every TCP packet read holds a right checksum.
TEST_F(NativeTunSystem, OffloadTunsCarryTCPUDPAndICMPBetweenNamespaces) {
  auto a = LinuxTun::Create("rdvoffa", 1420);
  ASSERT_TRUE(a) << a.error().Text();
  if (!(*a)->Offloads()) GTEST_SKIP() << "kernel without TUN offloads";
  auto madeB = nets_.Add("tunb");
  ASSERT_TRUE(madeB) << madeB.error().Text();
  const std::string nsB = *madeB;
  const std::string pathB = "/run/netns/" + nsB;
  auto b = inNamespace(pathB, [] { return LinuxTun::Create("rdvoffb", 1420); }).get();
  ASSERT_TRUE(b) << b.error().Text();
  for (const auto& [ns, dev, v4, v6] :
       {std::tuple{ns_, "rdvoffa", "10.78.0.1/24", "fd78::1/64"}, std::tuple{nsB, "rdvoffb", "10.78.0.2/24", "fd78::2/64"}}) {
    ASSERT_TRUE(ip({"-n", ns, "addr", "add", v4, "dev", dev}));
    ASSERT_TRUE(ip({"-n", ns, "addr", "add", v6, "dev", dev, "nodad"}));
  }

  struct Stats {
    std::atomic<uint64_t> reads{0}, multi{0}, packets{0}, deferred{0}, badSums{0};
  };
  Stats statAB, statBA;
  auto forward = [](std::shared_ptr<LinuxTun> from, std::shared_ptr<LinuxTun> to, Stats* st, bool defer) {
    return std::async(std::launch::async, [from, to, st, defer] {
      constexpr size_t kRoom = 2016;
      std::vector<std::vector<uint8_t>> store(kOffloadBatchSize, std::vector<uint8_t>(kRoom));
      std::vector<std::span<uint8_t>> in(store.begin(), store.end()), out;
      std::vector<int> sizes(kOffloadBatchSize);
      std::vector<PendingChecksum> pending(kOffloadBatchSize);
      for (;;) {
        auto n = defer ? from->ReadDeferred(in, sizes, pending, 16) : from->Read(in, sizes, 16);
        if (!n) return;
        st->reads++;
        if (*n > 1) st->multi++;
        st->packets += static_cast<uint64_t>(*n);
        out.clear();
        for (size_t i = 0; i < static_cast<size_t>(*n); ++i) {
          const std::span<uint8_t> pkt(store[i].data() + 16, static_cast<size_t>(sizes[i]));
          if (defer && pending[i].start != 0) {
            st->deferred++;
            if (!FinishChecksum(pkt, pending[i])) st->badSums++;
          }
          if (!tcpChecksumHolds(pkt)) st->badSums++;
        }
        for (int i = 0; i < *n; ++i) out.emplace_back(store[static_cast<size_t>(i)].data(), 16 + sizes[static_cast<size_t>(i)]);
        if (!out.empty() && !to->Write(out, 16)) return;
      }
    });
  };
  auto fab = forward(*a, *b, &statAB, true);
  auto fba = forward(*b, *a, &statBA, false);

  // A UDP datagram and pings cross while the streams run.
  auto udpSink = inNamespace(pathB, [] {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(7001);
    inet_pton(AF_INET, "10.78.0.2", &sa.sin_addr);
    timeval tv{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      char buf[64];
      const ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n > 0) got.assign(buf, static_cast<size_t>(n));
    }
    close(s);
    return got;
  });

  for (const auto& [family, server, port] :
       {std::tuple{AF_INET, "10.78.0.2", 7000}, std::tuple{AF_INET6, "fd78::2", 7002}}) {
    SCOPED_TRACE(server);
    sockaddr_storage ss{};
    socklen_t sl;
    if (family == AF_INET) {
      auto& sa = reinterpret_cast<sockaddr_in&>(ss);
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, server, &sa.sin_addr);
      sl = sizeof sa;
    } else {
      auto& sa = reinterpret_cast<sockaddr_in6&>(ss);
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, server, &sa.sin6_addr);
      sl = sizeof sa;
    }
    std::promise<void> listening;
    auto ready = listening.get_future();
    // The server echoes every byte back: bulk data both ways.
    // clang 14 cannot capture a structured binding.
    auto srv = inNamespace(pathB, [fam = family, ss, sl, &listening] {
      const int l = socket(fam, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      uint64_t total = 0;
      if (bind(l, reinterpret_cast<const sockaddr*>(&ss), sl) == 0 && listen(l, 1) == 0) {
        listening.set_value();
        const int c = accept(l, nullptr, nullptr);
        std::vector<char> buf(1 << 16);
        for (;;) {
          const ssize_t n = read(c, buf.data(), buf.size());
          if (n <= 0) break;
          if (write(c, buf.data(), static_cast<size_t>(n)) != n) break;
          total += static_cast<uint64_t>(n);
        }
        close(c);
      } else {
        listening.set_value();
      }
      close(l);
      return total;
    });
    ASSERT_EQ(ready.wait_for(10s), std::future_status::ready);
    const int c = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(c, reinterpret_cast<const sockaddr*>(&ss), sl), 0) << "errno " << errno;
    constexpr size_t kBytes = 8 << 20;
    std::vector<uint8_t> sent(kBytes);
    for (size_t i = 0; i < kBytes; ++i) sent[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    auto reader = std::async(std::launch::async, [c] {
      std::vector<uint8_t> got;
      std::vector<uint8_t> buf(1 << 16);
      for (;;) {
        const ssize_t n = read(c, buf.data(), buf.size());
        if (n <= 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + n);
      }
      return got;
    });
    size_t off = 0;
    while (off < kBytes) {
      const ssize_t n = write(c, sent.data() + off, kBytes - off);
      ASSERT_GT(n, 0) << "errno " << errno;
      off += static_cast<size_t>(n);
    }
    shutdown(c, SHUT_WR);
    ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
    const auto echoed = reader.get();
    close(c);
    EXPECT_EQ(srv.get(), kBytes);
    EXPECT_TRUE(echoed == sent) << "echoed " << echoed.size() << " bytes";
  }

  const int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7001);
  inet_pton(AF_INET, "10.78.0.2", &to.sin_addr);
  EXPECT_EQ(sendto(u, "udp across", 10, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 10);
  close(u);
  EXPECT_EQ(udpSink.get(), "udp across");
  base::CommandOptions po;
  po.timeout = 20s;
  for (const char* dst : {"10.78.0.2", "fd78::2"}) {
    auto pg = base::RunCommand(base::Background(), "ip",
                               {"netns", "exec", ns_, "ping", "-c", "2", "-i", "0.2", "-W", "5", "-s", "3000", dst}, po);
    ASSERT_TRUE(pg) << pg.error().Text();
    EXPECT_EQ(pg->exit_code, 0) << dst << ": " << pg->stdout_text;
  }

  // The kernel cut nothing itself: reads carried super-segments, and the
  // receiving devices counted fewer packets than the forwarder wrote.
  EXPECT_GT(statAB.multi.load() + statBA.multi.load(), 0u);
  const uint64_t rxB = rxPackets(nsB, "rdvoffb"), rxA = rxPackets(ns_, "rdvoffa");
  EXPECT_GT(rxB, 0u);
  EXPECT_LT(rxB, statAB.packets.load());
  EXPECT_LT(rxA, statBA.packets.load());
  EXPECT_GT(statAB.deferred.load(), 0u);
  EXPECT_EQ(statAB.badSums.load(), 0u);
  EXPECT_EQ(statBA.badSums.load(), 0u);

  (void)(*a)->Close();
  (void)(*b)->Close();
  fab.get();
  fba.get();
}

// Our cut of a super-segment, glued again by the offload TUN's write, is
// forwarded by the kernel to a TUN without offloads, where the kernel cuts
// it itself: its segments are byte for byte ours (the forward lowers the
// TTL, so ours are cut from the super-segment with the TTL lowered too).
TEST_F(NativeTunSystem, KernelCutsOurGluedSegmentsExactlyAsWeCutThem) {
  auto a = LinuxTun::Create("rdvglua", 1420);
  ASSERT_TRUE(a) << a.error().Text();
  if (!(*a)->Offloads()) GTEST_SKIP() << "kernel without TUN offloads";
  auto b = LinuxTun::Create("rdvglub", 1420, false);
  ASSERT_TRUE(b) << b.error().Text();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-n", ns_, "addr", "add", "10.79.1.1/24", "dev", "rdvglua"},
           {"-n", ns_, "addr", "add", "10.79.2.1/24", "dev", "rdvglub"},
           {"-n", ns_, "addr", "add", "fd79:1::1/64", "dev", "rdvglua", "nodad"},
           {"-n", ns_, "addr", "add", "fd79:2::1/64", "dev", "rdvglub", "nodad"},
       }) {
    auto r = ip(args);
    ASSERT_TRUE(r) << r.error().Text();
  }
  base::CommandOptions so;
  so.timeout = 10s;
  for (const char* knob : {"net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1"}) {
    auto r = base::RunCommand(base::Background(), "ip", {"netns", "exec", ns_, "sysctl", "-qw", knob}, so);
    ASSERT_TRUE(r) << r.error().Text();
  }
  auto dev = *b;
  for (bool v4 : {true, false}) {
    SCOPED_TRACE(v4 ? "IPv4" : "IPv6");
    constexpr size_t kMSS = 1000;
    const auto super = tcpPacket(v4, 4 * kMSS + 300, 0x18 /* ACK PSH */, true);
    VirtioNetHdr h;
    h.flags = VirtioNetHdr::kNeedsCsum;
    h.gsoType = v4 ? VirtioNetHdr::kGSOTCPv4 : VirtioNetHdr::kGSOTCPv6;
    h.gsoSize = kMSS;
    h.csumStart = v4 ? 20 : 40;
    h.csumOffset = 16;
    TCPSegmenter cut;
    ASSERT_TRUE(cut.Parse(h, super));
    ASSERT_EQ(cut.Count(), 5u);
    std::vector<std::vector<uint8_t>> framed;
    for (size_t k = 0; k < cut.Count(); ++k) {
      std::vector<uint8_t> f(16 + 2000);
      f.resize(16 + cut.Write(k, std::span<uint8_t>(f).subspan(16)));
      framed.push_back(std::move(f));
    }
    // What should come out: the same cut of the forwarded super-segment.
    auto forwarded = super;
    forwarded[v4 ? 8 : 7]--;
    TCPSegmenter want;
    ASSERT_TRUE(want.Parse(h, forwarded));

    auto reader = std::async(std::launch::async, [dev, v4] {
      std::vector<std::vector<uint8_t>> got;
      std::vector<uint8_t> buf(2048);
      int sizes[1];
      std::span<uint8_t> in[1] = {buf};
      while (got.size() < 5) {
        auto n = dev->Read(in, sizes, 0);
        if (!n) break;
        const uint8_t* p = buf.data();
        const bool tcp = v4 ? (p[0] >> 4 == 4 && p[9] == 6) : (p[0] >> 4 == 6 && p[6] == 6);
        if (*n == 1 && tcp) got.emplace_back(p, p + sizes[0]);
      }
      return got;
    });
    std::vector<std::span<uint8_t>> out(framed.begin(), framed.end());
    const uint64_t rx0 = rxPackets(ns_, "rdvglua");
    auto w = (*a)->Write(out, 16);
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_EQ(rxPackets(ns_, "rdvglua"), rx0 + 1) << "five segments, one glued write";
    if (reader.wait_for(10s) != std::future_status::ready) {
      (void)dev->Close();
      reader.wait();
      FAIL() << "the kernel forwarded nothing";
    }
    const auto got = reader.get();
    ASSERT_EQ(got.size(), 5u);
    for (size_t k = 0; k < got.size(); ++k) {
      std::vector<uint8_t> w2(2000);
      w2.resize(want.Write(k, w2));
      EXPECT_EQ(got[k], w2) << "segment " << k;
    }
  }
}

}  // namespace
}  // namespace rodiravo::wg::tun
