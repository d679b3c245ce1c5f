#include "internal/device/exit_guard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/device/wireguard/device/pair_testing.hpp"

namespace rodiravo::device {
namespace {

using namespace std::chrono_literals;
namespace netip = base::netip;
using wg::device::testing::Eventually;

netip::Prefix P(std::string_view s) { return *netip::ParsePrefix(s); }

constexpr int kOff = 16;

// A packet of len bytes at offset kOff of its buffer.
std::vector<uint8_t> pkt(std::string_view src, std::string_view dst, size_t len = 0) {
  auto s = *netip::ParseAddr(src), d = *netip::ParseAddr(dst);
  std::vector<uint8_t> b;
  if (s.Is4()) {
    b.assign(kOff + (len ? len : 28), 0);
    b[kOff] = 0x45;
    if (b.size() >= kOff + 20) {  // a cut-short packet keeps zeros
      auto s4 = s.As4(), d4 = d.As4();
      std::copy(s4.begin(), s4.end(), b.begin() + kOff + 12);
      std::copy(d4.begin(), d4.end(), b.begin() + kOff + 16);
    }
  } else {
    b.assign(kOff + (len ? len : 48), 0);
    b[kOff] = 0x60;
    if (b.size() >= kOff + 40) {
      std::copy(s.As16().begin(), s.As16().end(), b.begin() + kOff + 8);
      std::copy(d.As16().begin(), d.As16().end(), b.begin() + kOff + 24);
    }
  }
  return b;
}

// The packet alone, as forwardable sees it.
std::vector<uint8_t> bare(std::string_view src, std::string_view dst) {
  auto b = pkt(src, dst);
  return std::vector<uint8_t>(b.begin() + kOff, b.end());
}

class RecordingTUN : public wg::tun::Device {
 public:
  int BatchSize() override { return 1; }
  base::Error Close() override { return {}; }
  base::Channel<int>& Events() override { return events_; }
  base::Result<int> MTU() override { return 1420; }
  base::Result<std::string> Name() override { return std::string("rec0"); }
  base::Result<int> Read(std::span<std::span<uint8_t>>, std::span<int>, int) override { return 0; }
  base::Result<int> Write(std::span<std::span<uint8_t>> bufs, int offset) override {
    std::lock_guard l(mu);
    ++writes;
    lastList = bufs.data();
    for (auto& b : bufs) written.emplace_back(b.begin() + offset, b.end());
    if (fail) return fail;
    return static_cast<int>(bufs.size());
  }
  std::mutex mu;
  int writes = 0;
  const std::span<uint8_t>* lastList = nullptr;
  std::vector<std::vector<uint8_t>> written;
  base::Error fail;

 private:
  base::Channel<int> events_{0};
};

class RecordingForwarder : public packetForwarder {
 public:
  void inject(std::span<const uint8_t> p) override {
    std::lock_guard l(mu);
    got.emplace_back(p.begin(), p.end());
  }
  void close() override {}
  size_t count() {
    std::lock_guard l(mu);
    return got.size();
  }
  std::mutex mu;
  std::vector<std::vector<uint8_t>> got;
};

struct Fixture {
  base::FakeClock clock;
  std::shared_ptr<exitGuard> g = std::make_shared<exitGuard>(&clock);
  RecordingTUN tun;
  std::shared_ptr<RecordingForwarder> ux = std::make_shared<RecordingForwarder>();
  std::shared_ptr<RecordingForwarder> lan = std::make_shared<RecordingForwarder>();
  std::mutex mu;
  std::vector<std::string> announced;

  Fixture() {
    g->setTenant({P("100.64.0.2/24")}, {"10.8.0.0/16", "0.0.0.0/0", "bogus"});
    g->setNewUser([this](const netip::Addr& a) {
      std::lock_guard l(mu);
      announced.push_back(a.String());
    });
  }
  ~Fixture() {
    // Announcements still running write into this fixture.
    g->setNewUser(nullptr);
    g->waitAnnouncements();
  }
  size_t announcements() {
    std::lock_guard l(mu);
    return announced.size();
  }
  int64_t now() { return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count(); }
  // Where one packet went: "tun", "ux", "lan" or "dropped".
  std::string route(std::vector<uint8_t> b) {
    const size_t t = tun.written.size(), u = ux->count(), l = lan->count();
    std::span<uint8_t> one[1] = {b};
    auto r = g->write(tun, one, kOff);
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_EQ(*r, 1);
    }
    if (tun.written.size() > t) return "tun";
    if (ux->count() > u) return "ux";
    if (lan->count() > l) return "lan";
    return "dropped";
  }
};

TEST(ExitGuard, PacketClasses) {
  struct Case {
    const char* name;
    bool sharing, forwarder, lanSet;
    std::vector<uint8_t> packet;
    const char* want;
    uint64_t refused;
  };
  const std::vector<Case> cases = {
      {"off: internet refused", false, false, false, pkt("100.64.0.5", "8.8.8.8"), "dropped", 1},
      {"off: private passes", false, false, false, pkt("100.64.0.5", "10.0.0.5"), "tun", 0},
      {"off: shared range passes", false, false, false, pkt("100.64.0.5", "100.64.3.4"), "tun", 0},
      {"off: tenant prefix passes", false, false, false, pkt("100.64.0.5", "100.64.0.9"), "tun", 0},
      {"off: IPv6 internet refused", false, false, false, pkt("fd00::5", "2001:4860::8888"), "dropped", 1},
      {"off: 19-byte IPv4 unclassified", false, false, false, pkt("100.64.0.5", "8.8.8.8", 19), "tun", 0},
      {"off: 39-byte IPv6 unclassified", false, false, false, pkt("fd00::5", "2001:4860::8888", 39), "tun", 0},
      {"on, kernel NAT: internet to the TUN", true, false, false, pkt("100.64.0.5", "8.8.8.8"), "tun", 0},
      {"on, forwarder: internet to it", true, true, false, pkt("100.64.0.5", "8.8.8.8"), "ux", 0},
      {"on, forwarder: tenant to the TUN", true, true, false, pkt("100.64.0.5", "100.64.0.9"), "tun", 0},
      {"off, forwarder: refused", false, true, false, pkt("100.64.0.5", "8.8.8.8"), "dropped", 1},
      {"off, LAN: to the LAN forwarder", false, false, true, pkt("100.64.0.5", "192.168.50.7"), "lan", 0},
      {"LAN: source outside the overlay", false, false, true, pkt("172.16.0.5", "192.168.50.7"), "tun", 0},
      {"LAN: other private subnet", false, false, true, pkt("100.64.0.5", "192.168.51.7"), "tun", 0},
      // While sharing, users reach the internet only: not the exit's LAN, nor the host itself.
      {"on: private LAN refused", true, false, false, pkt("100.64.0.5", "192.168.77.2"), "dropped", 0},
      {"on, forwarder: private LAN refused", true, true, false, pkt("100.64.0.5", "192.168.77.2"), "dropped", 0},
      {"on: 10/8 refused", true, false, false, pkt("100.64.0.5", "10.0.0.5"), "dropped", 0},
      {"on: 172.16/12 refused", true, false, false, pkt("100.64.0.5", "172.31.255.1"), "dropped", 0},
      {"on: loopback refused", true, false, false, pkt("100.64.0.5", "127.0.0.1"), "dropped", 0},
      {"on: link-local refused", true, false, false, pkt("100.64.0.5", "169.254.1.1"), "dropped", 0},
      {"on: shared range refused", true, false, false, pkt("100.64.0.5", "100.127.0.1"), "dropped", 0},
      {"on: IPv6 unique-local refused", true, false, false, pkt("fd00::5", "fd12::1"), "dropped", 0},
      {"on: IPv6 link-local refused", true, false, false, pkt("fd00::5", "fe80::1"), "dropped", 0},
      {"on: IPv6 loopback refused", true, false, false, pkt("fd00::5", "::1"), "dropped", 0},
      // The host's own networks, public ones too, with their broadcasts.
      {"on: the host's public address refused", true, false, false, pkt("100.64.0.5", "81.7.0.1"), "dropped", 0},
      {"on: a host on its public LAN refused", true, false, false, pkt("100.64.0.5", "81.7.0.9"), "dropped", 0},
      {"on: that LAN's broadcast refused", true, false, false, pkt("100.64.0.5", "81.7.0.255"), "dropped", 0},
      {"on, forwarder: the host's public LAN refused", true, true, false, pkt("100.64.0.5", "81.7.0.9"), "dropped",
       0},
      {"on: the far end of its point-to-point link refused", true, true, false, pkt("100.64.0.5", "81.9.9.9"),
       "dropped", 0},
      {"on: the host's IPv6 LAN refused", true, false, false, pkt("fd00::5", "2a00:1450:77::9"), "dropped", 0},
      {"on, forwarder: the host's IPv6 LAN refused", true, true, false, pkt("fd00::5", "2a00:1450:77::9"), "dropped",
       0},
      {"on: another public address passes", true, false, false, pkt("100.64.0.5", "81.7.1.1"), "tun", 0},
      {"on, forwarder: another IPv6 network to it", true, true, false, pkt("fd00::5", "2a00:1450:78::1"), "ux", 0},
      // Ranges that are not the internet's, whatever the host's networks.
      {"on: benchmarking range refused", true, false, false, pkt("100.64.0.5", "198.19.50.2"), "dropped", 0},
      {"on, forwarder: TEST-NET refused", true, true, false, pkt("100.64.0.5", "203.0.113.9"), "dropped", 0},
      {"on, forwarder: NAT64 of a private address refused", true, true, false, pkt("fd00::5", "64:ff9b::c0a8:102"),
       "dropped", 0},
      {"on, forwarder: 6to4 of a private address refused", true, true, false, pkt("fd00::5", "2002:a00:1::1"),
       "dropped", 0},
      {"on, forwarder: site-local refused", true, true, false, pkt("fd00::5", "fec0::1"), "dropped", 0},
      {"off: a benchmarking address is no internet traffic", false, false, false, pkt("100.64.0.5", "198.19.50.2"),
       "tun", 0},
      {"on: the tenant stays reachable", true, false, false, pkt("100.64.0.5", "100.64.0.9"), "tun", 0},
      {"on: a tenant private range stays reachable", true, false, false, pkt("100.64.0.5", "10.8.3.4"), "tun", 0},
      {"on, LAN shared: to the LAN forwarder", true, false, true, pkt("100.64.0.5", "192.168.50.7"), "lan", 0},
      {"on, forwarder, LAN shared: to the LAN forwarder", true, true, true, pkt("100.64.0.5", "192.168.50.7"), "lan",
       0},
      {"on, LAN shared: other private subnet refused", true, false, true, pkt("100.64.0.5", "192.168.51.7"),
       "dropped", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.g->setSharing(c.sharing);
    if (c.forwarder) f.g->swapExit(f.ux);
    if (c.lanSet) f.g->setLAN(f.lan, {P("192.168.50.0/24")}, {P("100.64.0.0/24")});
    // The shared LAN is one of the host's networks too.
    f.g->setOwn({P("81.7.0.0/24"), P("81.9.9.9/32"), P("2a00:1450:77::/64"), P("192.168.50.0/24")});
    EXPECT_EQ(f.route(c.packet), c.want);
    EXPECT_EQ(f.g->dropped(), c.refused);
  }
}

TEST(ExitGuard, TenantIgnoresDefaultRouteAndBadTexts) {
  Fixture f;
  EXPECT_EQ(f.g->tenant(), (exitGuard::PrefixList{P("100.64.0.0/24"), P("10.8.0.0/16")}));
}

TEST(ExitGuard, BatchKeepsTheCallersListUntilAPacketIsTakenOut) {
  Fixture f;
  auto a = pkt("100.64.0.5", "100.64.0.9"), b = pkt("100.64.0.5", "10.1.1.1"), x = pkt("100.64.0.5", "8.8.8.8");
  std::vector<std::span<uint8_t>> all = {a, b};
  ASSERT_EQ(*f.g->write(f.tun, all, kOff), 2);
  EXPECT_EQ(f.tun.writes, 1);
  EXPECT_EQ(f.tun.lastList, all.data());

  std::vector<std::span<uint8_t>> first = {x, a, b};
  ASSERT_EQ(*f.g->write(f.tun, first, kOff), 3);  // dropped packets count as written
  EXPECT_EQ(f.tun.writes, 2);
  EXPECT_NE(f.tun.lastList, first.data());
  ASSERT_EQ(f.tun.written.size(), 4u);
  EXPECT_EQ(f.tun.written[2], std::vector<uint8_t>(a.begin() + kOff, a.end()));
  EXPECT_EQ(f.tun.written[3], std::vector<uint8_t>(b.begin() + kOff, b.end()));

  // Nothing left: no inner write. A short buffer holds no packet and passes.
  std::vector<std::span<uint8_t>> none = {x};
  ASSERT_EQ(*f.g->write(f.tun, none, kOff), 1);
  EXPECT_EQ(f.tun.writes, 2);
  std::vector<uint8_t> shortBuf(kOff, 0);
  std::vector<std::span<uint8_t>> empty = {shortBuf};
  ASSERT_EQ(*f.g->write(f.tun, empty, kOff), 1);
  EXPECT_EQ(f.tun.writes, 3);

  f.tun.fail = base::Error::New("tun gone");
  auto r = f.g->write(f.tun, all, kOff);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "tun gone");
}

// The forward probe's answers leave a read batch; the packets kept move up
// with the checksums the read left pending for them, each its own.
TEST(ExitGuard, ProbeAnswersLeaveTheReadWithTheirPendingChecksums) {
  Fixture f;
  auto probe = std::make_shared<forwardProbe>();
  probe->src = *netip::ParseAddr("100.64.0.2");
  probe->dst = *netip::ParseAddr("1.1.1.1");
  probe->sport = 40000;
  probe->dport = 443;
  f.g->setProbe(probe);
  const auto tcp = [](std::string_view src, std::string_view dst, uint16_t sport, uint16_t dport, uint8_t mark) {
    auto b = pkt(src, dst, 60);
    b[kOff + 9] = 6;
    b[kOff + 20] = static_cast<uint8_t>(sport >> 8);
    b[kOff + 21] = static_cast<uint8_t>(sport);
    b[kOff + 22] = static_cast<uint8_t>(dport >> 8);
    b[kOff + 23] = static_cast<uint8_t>(dport);
    b[kOff + 33] = 0x12;  // SYN ACK
    b[kOff + 59] = mark;
    return b;
  };
  auto keep1 = tcp("100.64.0.2", "9.9.9.9", 1000, 80, 1), answer = tcp("1.1.1.1", "100.64.0.2", 443, 40000, 2),
       keep2 = tcp("100.64.0.2", "8.8.4.4", 1001, 80, 3);
  std::vector<std::span<uint8_t>> bufs = {keep1, answer, keep2};
  std::vector<int> sizes = {60, 60, 60};
  std::vector<wg::tun::PendingChecksum> pending = {{20, 16}, {20, 17}, {20, 18}};
  ASSERT_EQ(f.g->takeProbeAnswers(bufs, sizes, kOff, 3, pending), 2);
  EXPECT_EQ(probe->answers.load(), 1);
  EXPECT_EQ(probe->flags.load(), 0x12);
  EXPECT_EQ(bufs[0][kOff + 59], 1);
  EXPECT_EQ(bufs[1][kOff + 59], 3);
  EXPECT_EQ(pending[0].offset, 16);
  EXPECT_EQ(pending[1].offset, 18);
}

TEST(ExitGuard, RefusalLineAtMostEvery30Seconds) {
  Fixture f;
  base::LogCapture log;
  auto x = bare("100.64.0.5", "8.8.8.8");
  auto lines = [&] {
    auto m = log.Messages();
    return std::count_if(m.begin(), m.end(), [](const std::string& s) {
      return s == "[EXIT] Refused internet-bound traffic from peer 100.64.0.5 to 8.8.8.8: exit-node is off on this device";
    });
  };
  const int64_t t = f.now();
  EXPECT_FALSE(f.g->forwardable(x, t));
  EXPECT_EQ(lines(), 1);
  for (int64_t d : {0, 10, 29}) EXPECT_FALSE(f.g->forwardable(x, t + d));
  EXPECT_EQ(lines(), 1);
  EXPECT_FALSE(f.g->forwardable(x, t + 30));
  EXPECT_EQ(lines(), 2);
  EXPECT_EQ(f.g->dropped(), 5u);
}

TEST(ExitGuard, UsersAnnouncedWhenNewAndAfter600Seconds) {
  Fixture f;
  f.g->setSharing(true);
  auto x = bare("100.64.0.5", "8.8.8.8");
  const int64_t t = f.now();
  EXPECT_TRUE(f.g->forwardable(x, t));
  EXPECT_TRUE(f.g->forwardable(x, t));  // same second: once
  ASSERT_TRUE(Eventually([&] { return f.announcements() == 1; }));
  EXPECT_TRUE(f.g->forwardable(x, t + 600));
  f.g->waitAnnouncements();
  EXPECT_EQ(f.announcements(), 1u);
  EXPECT_TRUE(f.g->forwardable(x, t + 1201));
  ASSERT_TRUE(Eventually([&] { return f.announcements() == 2; }));

  auto users = f.g->recentUsers(600s);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users.begin()->second, t + 1201);
  f.g->resetUsers();
  EXPECT_TRUE(f.g->recentUsers(600s).empty());
  EXPECT_TRUE(f.g->forwardable(x, t + 1202));
  ASSERT_TRUE(Eventually([&] { return f.announcements() == 3; }));
  EXPECT_EQ(f.g->dropped(), 0u);
}

// Announcements run on the guard's one task: a slow callback never holds
// up the packet path, a thousand new users start no thread each, and what
// does not fit in the queue is left out rather than piled up.
TEST(ExitGuard, AnnouncementsRunOnOneTaskOffThePacketPath) {
  base::FakeClock clock;
  exitGuard g(&clock);
  g.setTenant({P("100.64.0.2/24")}, {});
  g.setSharing(true);
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  g.setNewUser([&](const netip::Addr&) {
    {
      std::lock_guard l(mu);
      threads.insert(std::this_thread::get_id());
    }
    while (!release.load()) std::this_thread::sleep_for(1ms);
    calls.fetch_add(1);
  });
  const int64_t t = 1000;
  for (int i = 0; i < 1000; ++i) {
    const std::string src = base::Sprintf("100.64.%d.%d", 1 + i / 250, 1 + i % 250);
    EXPECT_TRUE(g.forwardable(bare(src, "8.8.8.8"), t));  // returns while the first callback blocks
  }
  release = true;
  g.waitAnnouncements();
  EXPECT_GE(calls.load(), 1);
  EXPECT_LE(calls.load(), static_cast<int>(exitGuard::kAnnounceQueue) + 1);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  g.setNewUser(nullptr);
}

TEST(ExitGuard, RecentUsersHonoursTheWindow) {
  Fixture f;
  f.g->setSharing(true);
  const int64_t t = f.now();
  EXPECT_TRUE(f.g->forwardable(bare("100.64.0.5", "8.8.8.8"), t - 601));
  EXPECT_TRUE(f.g->forwardable(bare("100.64.0.6", "8.8.8.8"), t - 600));
  auto users = f.g->recentUsers(600s);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users.begin()->first.String(), "100.64.0.6");
}

// Many tasks write while sharing, forwarders and lists change: no lock on
// the packet path, and a new user racing itself is announced once.
TEST(ExitGuard, ConcurrentWritersAndSetters) {
  Fixture f;
  f.g->setSharing(true);
  std::atomic<bool> stop{false};
  std::atomic<long> writes{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&, i] {
      RecordingTUN tun;
      auto a = pkt("100.64.0." + std::to_string(10 + i % 2), "8.8.8.8");
      auto b = pkt("100.64.0.5", "192.168.50.1");
      while (!stop.load()) {
        std::vector<std::span<uint8_t>> batch = {a, b};
        (void)f.g->write(tun, batch, kOff);
        // On one core the others run only once a writer gives way.
        if (++writes % 16 == 0) std::this_thread::yield();
      }
    });
  }
  // The setters start once the writers write and go on until they have
  // written their share beside them.
  EXPECT_TRUE(Eventually([&] { return writes > 0; }));
  const long before = writes.load();
  for (int i = 0; i < 200 || writes.load() - before < 800; ++i) {
    f.g->swapExit(i % 2 ? f.ux : nullptr);
    f.g->setLAN(i % 3 ? f.lan : nullptr, {P("192.168.50.0/24")}, {P("100.64.0.0/24")});
    f.g->setTenant({P("100.64.0.2/24")}, {});
    if (i % 50 == 0) f.g->resetUsers();
    if (i % 8 == 7) std::this_thread::yield();
  }
  EXPECT_TRUE(Eventually([&] { return f.announcements() >= 2; }));  // both users, once the writers ran
  stop = true;
  for (auto& t : writers) t.join();
  f.g->waitAnnouncements();
  EXPECT_GE(f.announcements(), 2u);
}

}  // namespace
}  // namespace rodiravo::device
