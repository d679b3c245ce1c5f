// Probe in network namespaces of the test's own: replies from loopback,
// losses on a link nobody answers on, target selection and a cancelled
// context; real hosts answering, ignoring and misbehaving on a bridge; the
// datagram socket without CAP_NET_RAW, and no socket at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "internal/base/eventually_testing.hpp"
#include "internal/base/netns_testing.hpp"
#include "internal/wifiprobe/wifiprobe.hpp"
#include "tools/testhub/netns.hpp"

namespace rodiravo::wifiprobe {
namespace {

using namespace std::chrono_literals;
using base::netip::Addr;

Addr ip(const char* s) { return *base::netip::ParseAddr(s); }

class ProbeNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = nets_.Add("probe");
    if (made) name_ = *made;
    const std::string n = name_;
    ok_ = made && run("ip -n " + n + " link add v0 type veth peer name v1") && run("ip -n " + n + " link set v1 up") &&
          run("ip -n " + n + " addr add 10.77.0.1/24 dev v0") &&
          run("ip -n " + n + " link set v0 up");
    if (!ok_) GTEST_SKIP() << "cannot make a network namespace here";
  }
  void TearDown() override { nets_.Remove(); }
  static bool run(const std::string& c) { return std::system((c + " >/dev/null 2>&1").c_str()) == 0; }
  // Runs fn on a thread inside the namespace (the probe's receiver inherits it).
  template <class F>
  void inside(F fn) {
    base::testing::OnThreadInNetns(name_, fn);
  }
  std::string name_;
  bool ok_ = false;
  base::testing::NetnsFixture nets_;
};

TEST_F(ProbeNetns, RepliesLossesSelectionAndCancel) {
  inside([&] {
    const std::vector<Addr> targets = {ip("127.0.0.1"), ip("10.77.0.2"),       ip("0.0.0.0"),
                                       ip("224.0.0.1"), ip("::ffff:127.0.0.1"), ip("2001:db8::1")};
    Options o;
    o.Count = 3;
    o.Interval = 20ms;
    o.Timeout = 300ms;
    auto r = Probe(base::Background(), targets, o);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->size(), 2u) << "IPv4 unicast only, once each";
    const Result& lo = r->at(ip("127.0.0.1"));
    EXPECT_EQ(lo.Sent, 3);
    EXPECT_EQ(lo.Received, 3);
    EXPECT_EQ(lo.Lost(), 0);
    EXPECT_GT(lo.Min.count(), 0);
    EXPECT_LE(lo.Min, lo.Avg);
    EXPECT_LE(lo.Avg, lo.Max);
    const Result& gone = r->at(ip("10.77.0.2"));
    EXPECT_EQ(gone.Sent, 3);
    EXPECT_EQ(gone.Received, 0);
    EXPECT_EQ(gone.Lost(), 3);
    EXPECT_EQ(gone.Avg.count(), 0);

    // A cancelled context: one round, no further wait, no error.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();
    o.Timeout = 30s;
    const auto t0 = std::chrono::steady_clock::now();
    r = Probe(ctx, targets, o);
    ASSERT_TRUE(r);
    EXPECT_LE(r->at(ip("10.77.0.2")).Sent, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);

    auto none = Probe(base::Background(), std::vector<Addr>{ip("0.0.0.0")}, o);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  });
}

// Drops CAP_NET_RAW from the calling thread (threads it starts inherit that).
bool dropNetRaw() {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[2]{};
  if (::syscall(SYS_capget, &h, d) != 0) return false;
  d[0].effective &= ~(1u << CAP_NET_RAW);
  d[0].permitted &= ~(1u << CAP_NET_RAW);
  return ::syscall(SYS_capset, &h, d) == 0;
}

uint16_t icmpChecksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += uint32_t(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

// A host that answers echo requests itself on a raw socket (its kernel is
// told to ignore them): even sequence numbers get the right reply twice,
// odd ones only replies the prober must not count.
class misbehavingHost {
 public:
  misbehavingHost(std::string ns, std::string alias) : ns_(std::move(ns)), alias_(std::move(alias)) {
    t_ = std::thread([this] { run(); });
  }
  ~misbehavingHost() {
    stop_ = true;
    t_.join();
  }
  int requests() const { return requests_; }
  bool ready() const { return ready_; }

 private:
  void run() {
    base::testing::InNetns in(ns_);
    if (!in.ok()) return;
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    // Replies from another address of this host.
    const int other = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, alias_.c_str(), &a.sin_addr);
    if (fd < 0 || other < 0 || ::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    ready_ = true;
    uint8_t buf[1500];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 20) continue;
      const size_t hl = size_t(buf[0] & 0x0f) * 4;
      if (size_t(n) < hl + 24 || buf[hl] != 8) continue;  // echo requests with the prober's 16 bytes only
      ++requests_;
      std::vector<uint8_t> req(buf + hl, buf + n);
      auto send = [&](int s, std::vector<uint8_t> m) {
        m[2] = m[3] = 0;
        const uint16_t c = icmpChecksum(m.data(), m.size());
        m[2] = uint8_t(c >> 8), m[3] = uint8_t(c);
        (void)::sendto(s, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
      };
      std::vector<uint8_t> reply = req;
      reply[0] = 0;
      if ((req[7] & 1) == 0) {
        send(fd, reply);
        send(fd, reply);
        continue;
      }
      auto token = reply, ident = reply, seq = reply, echo = req, unreach = reply;
      token[23] ^= 0xff;
      ident[5] ^= 0xff;
      seq[7] ^= 0x02;  // a number this host was never sent
      send(fd, token);
      send(fd, ident);
      send(fd, seq);
      send(fd, echo);  // a request coming back is no reply
      send(fd, std::vector<uint8_t>(reply.begin(), reply.begin() + 12));  // short
      unreach.insert(unreach.begin(), {3, 1, 0, 0, 0, 0, 0, 0});          // an error carrying the echo
      send(fd, unreach);
      send(other, reply);  // the right reply from the wrong address
    }
    ::close(fd);
    ::close(other);
  }
  std::string ns_, alias_;
  std::atomic<bool> stop_{false}, ready_{false};
  std::atomic<int> requests_{0};
  std::thread t_;
};

class ProbeHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace th = tools::testhub;
    if (auto why = th::MissingPrivileges(); !why.empty()) GTEST_SKIP() << why;
    auto t = th::Topology::Create(3);
    ASSERT_TRUE(t) << t.error().Text();
    topo_ = std::move(*t);
    // Member 0 answers, member 1 is silent, member 2 misbehaves.
    for (int i : {1, 2}) {
      ASSERT_TRUE(sh(topo_->MemberNamespace(i), "echo 1 > /proc/sys/net/ipv4/icmp_echo_ignore_all"));
    }
    ASSERT_TRUE(topo_->Exec(topo_->MemberNamespace(2), {"ip", "addr", "add", "198.18.0.9/24", "dev", "eth0"}));
  }
  bool sh(const std::string& ns, const std::string& cmd) {
    auto r = topo_->Exec(ns, {"sh", "-c", cmd});
    if (!r) ADD_FAILURE() << cmd << ": " << r.error().Text();
    return static_cast<bool>(r);
  }
  // Runs fn on a thread inside the prober's namespace.
  template <class F>
  void inProber(F fn, bool withoutNetRaw = false) {
    std::thread t([&] {
      base::testing::InNetns in(topo_->HubNamespace());
      ASSERT_TRUE(in.ok());
      if (withoutNetRaw) {
        ASSERT_TRUE(dropNetRaw());
      }
      fn();
    });
    t.join();
  }
  static Addr member(int i) { return ip(tools::testhub::Topology::MemberUnderlay(i).c_str()); }
  std::unique_ptr<tools::testhub::Topology> topo_;
};

// Generous waits: replies on a bridge take microseconds, but the machine may be busy.
Options patient() {
  Options o;
  o.Count = 4;
  o.Interval = 50ms;
  o.Timeout = 5s;
  return o;
}

TEST_F(ProbeHosts, AnsweringSilentAndMisbehavingHosts) {
  misbehavingHost odd(topo_->MemberNamespace(2), "198.18.0.9");
  ASSERT_TRUE(base::testing::Eventually([&] { return odd.ready(); }));
  inProber([&] {
    const std::vector<Addr> targets = {member(0), member(1), member(2)};
    auto r = Probe(base::Background(), targets, patient());
    ASSERT_TRUE(r) << r.error().Text();
    // The raw socket hands over the IPv4 header too: these only count once it is stripped.
    const Result& up = r->at(member(0));
    EXPECT_EQ(std::tuple(up.Sent, up.Received), std::tuple(4, 4));
    EXPECT_GT(up.Min.count(), 0);
    const Result& silent = r->at(member(1));
    EXPECT_EQ(std::tuple(silent.Sent, silent.Received, silent.Lost()), std::tuple(4, 0, 4));
    // Two of the four requests had even numbers; each got its reply twice.
    const Result& bad = r->at(member(2));
    EXPECT_EQ(std::tuple(bad.Sent, bad.Received, bad.Lost()), std::tuple(4, 2, 2));
  });
  EXPECT_EQ(odd.requests(), 4);
}

TEST_F(ProbeHosts, DatagramSocketWithoutNetRawAndNoSocketAtAll) {
  // A new namespace refuses datagram ICMP to every group ("1 0"), even to root.
  inProber(
      [&] {
        const std::vector<Addr> targets = {member(0)};
        auto r = Probe(base::Background(), targets, patient());
        ASSERT_FALSE(r);
        EXPECT_TRUE(base::Is(r.error(), ErrNoICMPSocket));
        EXPECT_EQ(r.error().Text(), "wifiprobe: no ICMP socket available");
      },
      true);
  ASSERT_TRUE(sh(topo_->HubNamespace(), "echo 0 2147483647 > /proc/sys/net/ipv4/ping_group_range"));
  inProber(
      [&] {
        const std::vector<Addr> targets = {member(0), member(1)};
        auto r = Probe(base::Background(), targets, patient());
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ(std::tuple(r->at(member(0)).Sent, r->at(member(0)).Received), std::tuple(4, 4));
        EXPECT_EQ(std::tuple(r->at(member(1)).Sent, r->at(member(1)).Received), std::tuple(4, 0));
      },
      true);
}

TEST(ProbeSummary, AveragesAndJitterInArrivalOrder) {
  const auto r = summarise(4, {10ms, 30ms, 20ms});
  EXPECT_EQ(r.Received, 3);
  EXPECT_EQ(r.Lost(), 1);
  EXPECT_EQ(r.Min, 10ms);
  EXPECT_EQ(r.Max, 30ms);
  EXPECT_EQ(r.Avg, 20ms);
  EXPECT_EQ(r.Jitter, 15ms);
  EXPECT_EQ(summarise(2, {}).Lost(), 2);
}

}  // namespace
}  // namespace rodiravo::wifiprobe
