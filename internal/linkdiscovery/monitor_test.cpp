/*
 * Checks how a Monitor stores, expires, sorts and caps LLDP and MNDP neighbours, without any
 * network traffic. The tests act as the listener: they mark a protocol as started, record built
 * neighbours, then read both tables and their ready flags through Snapshot. Time is passed in as
 * an argument, so hours can go by without waiting. Snapshot also drops what has expired by the
 * time it is given, so calls on one monitor go forward in time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/eventually_testing.hpp"
#include "internal/linkdiscovery/linkdiscovery.hpp"

namespace rodiravo::linkdiscovery {
namespace {

using namespace std::chrono_literals;

// Any fixed time but zero would serve: a zero TimePoint as start time has a meaning of its own in
// the readiness tests.
const TimePoint T0 = TimePoint(std::chrono::seconds(1'800'000'000));

// The nested vectors are filled so that the deep-copy test has something to overwrite at each
// level.
LLDPNeighbor lldp(std::string iface, std::string chassis, std::string port, Duration ttl, TimePoint at) {
  LLDPNeighbor n;
  n.LocalInterface = std::move(iface);
  n.ChassisIDSubtype = 4;
  n.ChassisID = std::move(chassis);
  n.PortIDSubtype = 5;
  n.PortID = std::move(port);
  n.TTL = ttl;
  n.LastUpdate = at;
  n.SourceMAC = {2, 0, 0, 0, 0, 1};
  n.ManagementAddresses = {{192, 0, 2, 1}};
  n.Organizations = {{"00120f", 1, {1, 2, 3}, false}};
  return n;
}

MNDPNeighbor mndp(base::Bytes mac, TimePoint at) {
  MNDPNeighbor n;
  n.LocalInterface = "eth0";
  n.MAC = std::move(mac);
  n.SourceAddress = {192, 0, 2, 9};
  n.IPv4 = {{192, 0, 2, 9}};
  n.LastUpdate = at;
  return n;
}

TEST(Monitor, NoListenerStaysEmptyAndNotReady) {
  auto m = NewMonitor();
  for (int i = 0; i < 3; ++i) m->Start();
  auto s = m->Snapshot(T0 + 1000s);
  EXPECT_TRUE(s.lldp.empty());
  EXPECT_TRUE(s.mndp.empty());
  EXPECT_FALSE(s.lldpReady);
  EXPECT_FALSE(s.mndpReady);
}

TEST(Monitor, Readiness) {
  auto m = NewMonitor();
  m->MarkLLDPStarted(T0);
  EXPECT_FALSE(m->Snapshot(T0 + 34999ms).lldpReady);
  EXPECT_TRUE(m->Snapshot(T0 + 35s).lldpReady);
  EXPECT_FALSE(m->Snapshot(T0 + 35s).mndpReady);

  // Each protocol has its own start: 35 s after LLDP began, MNDP was still not ready.
  m->MarkMNDPStarted(T0);
  EXPECT_FALSE(m->Snapshot(T0 + 74999ms).mndpReady);
  EXPECT_TRUE(m->Snapshot(T0 + 75s).mndpReady);

  // A zero start time: ready only while an entry is held.
  auto z = NewMonitor();
  z->MarkMNDPStarted(TimePoint{});
  EXPECT_FALSE(z->Snapshot(T0 + 100000s).mndpReady);
  z->RecordMNDP(mndp({2, 0, 0, 0, 0, 7}, T0));
  EXPECT_TRUE(z->Snapshot(T0).mndpReady);
  // Expiring in this call still counts for the flag.
  auto s = z->Snapshot(T0 + 181s);
  EXPECT_TRUE(s.mndpReady);
  EXPECT_TRUE(s.mndp.empty());
  // The call before dropped the entry, so nothing is held and the zero start never makes the view
  // ready by elapsed time.
  EXPECT_FALSE(z->Snapshot(T0 + 182s).mndpReady);
}

TEST(Monitor, ExpiryEdges) {
  auto m = NewMonitor();
  m->MarkLLDPStarted(TimePoint{});
  m->RecordLLDP(lldp("eth0", "zero", "1", 0s, T0));
  m->RecordLLDP(lldp("eth0", "live", "1", 120s, T0));
  m->RecordMNDP(mndp({2, 0, 0, 0, 0, 1}, T0));
  auto s = m->Snapshot(T0 + 119999ms);
  EXPECT_TRUE(s.lldpReady);  // counted before the TTL-0 entry went
  ASSERT_EQ(s.lldp.size(), 1u);
  EXPECT_EQ(s.lldp[0].ChassisID, "live");
  // The two limits differ at the edge: an LLDP entry is gone exactly at LastUpdate + TTL, while an
  // MNDP entry is still listed at 180 s and goes 1 ns later.
  EXPECT_TRUE(m->Snapshot(T0 + 120s).lldp.empty());

  EXPECT_EQ(m->Snapshot(T0 + 180s).mndp.size(), 1u);
  EXPECT_TRUE(m->Snapshot(T0 + 180s + 1ns).mndp.empty());
}

TEST(Monitor, SortingReplacementAndDeepCopies) {
  auto m = NewMonitor();
  m->RecordLLDP(lldp("eth1", "a", "1", 60s, T0));
  m->RecordLLDP(lldp("eth0", "b", "2", 60s, T0));
  m->RecordLLDP(lldp("eth0", "b", "10", 60s, T0));
  m->RecordLLDP(lldp("eth0", "a", "9", 60s, T0));
  // A fresh frame of the same neighbour replaces its entry.
  auto again = lldp("eth0", "a", "9", 90s, T0 + 5s);
  m->RecordLLDP(again);
  m->RecordMNDP(mndp({0x0a, 0, 0, 0, 0, 1}, T0));
  m->RecordMNDP(mndp({0x02, 0, 0, 0, 0, 1}, T0));
  m->RecordMNDP(mndp({}, T0));

  auto s = m->Snapshot(T0 + 10s);
  std::vector<std::string> order;
  for (const auto& n : s.lldp) order.push_back(n.LocalInterface + "/" + n.ChassisID + "/" + n.PortID);
  // Ordered by interface, chassis, then port, all compared as text, which puts port "10" before
  // "2".
  EXPECT_EQ(order, (std::vector<std::string>{"eth0/a/9", "eth0/b/10", "eth0/b/2", "eth1/a/1"}));
  EXPECT_EQ(s.lldp[0].TTL, 90s);
  ASSERT_EQ(s.mndp.size(), 3u);
  EXPECT_TRUE(s.mndp[0].MAC.empty());
  EXPECT_EQ(macText(s.mndp[1].MAC), "02:00:00:00:00:01");

  // Writing into the snapshot, down to its nested vectors, must not reach the monitor's own
  // entries.
  s.lldp[0].SourceMAC[0] = 0xff;
  s.lldp[0].ManagementAddresses[0][0] = 0xff;
  s.lldp[0].Organizations[0].Data[0] = 0xff;
  s.mndp[1].IPv4[0][0] = 0xff;
  s.mndp[1].MAC[5] = 0xff;
  auto t = m->Snapshot(T0 + 10s);
  EXPECT_EQ(t.lldp[0], again);
  EXPECT_EQ(macText(t.mndp[1].MAC), "02:00:00:00:00:01");
  EXPECT_EQ(t.mndp[1].IPv4[0][0], 192);
}

TEST(Monitor, CapReplacesTheOldest) {
  auto m = NewMonitor();
  for (size_t i = 0; i < kMaxNeighbors; ++i) {
    m->RecordLLDP(lldp("eth0", "c" + std::to_string(i), "1", 3600s, T0 + std::chrono::seconds(i)));
    // Two bytes carry i, so MACs stay distinct past 255: 300 gives 1 and 44.
    base::Bytes mac{2, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    m->RecordMNDP(mndp(mac, T0 + std::chrono::seconds(i)));
  }
  m->RecordLLDP(lldp("eth0", "new", "1", 3600s, T0 + 1024s));
  m->RecordMNDP(mndp({4, 0, 0, 0, 0, 0}, T0 + 1024s));
  auto s = m->Snapshot(T0 + 1024s);
  ASSERT_EQ(s.lldp.size(), kMaxNeighbors);
  // Those older than 180 s have aged out; the newest is in.
  ASSERT_EQ(s.mndp.size(), 181u);
  EXPECT_EQ(macText(s.mndp.back().MAC), "04:00:00:00:00:00");
  bool oldest = false, fresh = false;
  for (const auto& n : s.lldp) {
    oldest |= n.ChassisID == "c0";
    fresh |= n.ChassisID == "new";
  }
  EXPECT_FALSE(oldest);
  EXPECT_TRUE(fresh);
}

TEST(Monitor, ConcurrentStartRecordAndSnapshot) {
  // Declared before the monitor, so it outlives the listener that counts in it.
  std::atomic<int> launched{0};
  auto m = NewMonitor([&](const base::Context& ctx, Monitor& mon) {
    launched++;
    mon.MarkLLDPStarted(T0);
    for (int i = 0; !ctx.IsDone(); ++i) {
      mon.RecordLLDP(lldp("eth0", "c" + std::to_string(i % 50), "1", 60s, T0));
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  std::vector<std::jthread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        m->Start();
        auto s = m->Snapshot(T0 + 1s);
        for (const auto& n : s.lldp) ASSERT_EQ(n.PortID, "1");
      }
    });
  }
  // Joins the four threads, so none still uses m when it is reset below.
  ts.clear();
  // The listener runs on a task of its own: it may not have begun yet.
  EXPECT_TRUE(base::testing::Eventually([&] { return launched.load() > 0; }));
  m.reset();  // stops and joins the listener
  EXPECT_EQ(launched.load(), 1);
}

}  // namespace
}  // namespace rodiravo::linkdiscovery
