// Probe in a network namespace of the test's own: replies from loopback,
// losses on a link nobody answers on, target selection and a cancelled context.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "internal/wifiprobe/wifiprobe.hpp"

namespace rodiravo::wifiprobe {
namespace {

using namespace std::chrono_literals;
using base::netip::Addr;

Addr ip(const char* s) { return *base::netip::ParseAddr(s); }

class ProbeNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "rdv-probe-" + std::to_string(::getpid());
    const std::string n = name_;
    ok_ = run("ip netns add " + n) && run("ip -n " + n + " link set lo up") &&
          run("ip -n " + n + " link add v0 type veth peer name v1") && run("ip -n " + n + " link set v1 up") &&
          run("ip -n " + n + " addr add 10.77.0.1/24 dev v0") &&
          run("ip -n " + n + " link set v0 up");
    if (!ok_) GTEST_SKIP() << "cannot make a network namespace here";
  }
  void TearDown() override { run("ip netns del " + name_); }
  static bool run(const std::string& c) { return std::system((c + " >/dev/null 2>&1").c_str()) == 0; }
  // Runs fn on a thread inside the namespace (the probe's receiver inherits it).
  template <class F>
  void inside(F fn) {
    std::thread t([&] {
      const int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      fn();
    });
    t.join();
  }
  std::string name_;
  bool ok_ = false;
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
