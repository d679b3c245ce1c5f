/*
 * Checks the DNS cache, the set path and the once-only re-apply against a fake DNS control. Each
 * test builds a fakeDNS, which points the package's reader, setter and clock at its own members,
 * and drives a real Linux backend through Collect and Set. Those hooks, the cache and the guard
 * are shared by the process, so only one fakeDNS may be alive at a time.
 */
#include "internal/base/testdata_testing.hpp"
#include "internal/nusp/platforms/host/host_dns.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/base/clock.hpp"
#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/common/host_files.hpp"

namespace rodiravo::nusp::platforms {
namespace {

const std::vector<std::string> kDNSPaths = {"Device.NUSP_DNS."};

namespace dns = platform::dns;
using testing::recordingRunner;
using testing::tempDir;

// The DNS control replaced by fakes for one test; the package state restored after.
struct fakeDNS {
  base::FakeClock clock;
  dns::ControlState live;
  // Collections on several threads read through the fake at once.
  std::atomic<int> reads{0};
  std::vector<std::vector<std::string>> sets;
  base::Error setErr;
  tempDir d;
  recordingRunner rec;
  // Declared last, so this reference to the backend is dropped before the runner and the directory
  // it was built on.
  std::shared_ptr<hostBackend> b;

  fakeDNS() {
    dnsReadControl = [this](const base::Context&) {
      ++reads;
      return live;
    };
    // The list is recorded before the result is given, so a failing set shows up in sets as well.
    dnsSetServers = [this](const base::Context&, const std::vector<std::string>& s) {
      sets.push_back(s);
      return setErr;
    };
    dnsControlClock = &clock;
    // A cache filled or a guard used up by an earlier test would hide this test's reads and sets.
    invalidateDNSControl();
    resetDNSReapplyGuard();
    Options o;
    o.StatePath = d.file("state.json");
    o.CommandRunner = rec.runner();
    b = newHostBackend(kKindLinux, o);
  }
  // Runs before the members are destroyed. The hooks capture this and the clock pointer names a
  // member, so both have to be turned back first.
  ~fakeDNS() {
    dnsReadControl = dns::ReadControl;
    dnsSetServers = dns::SetServers;
    dnsControlClock = &base::SystemClock();
    invalidateDNSControl();
  }
  // A failed collection gives an empty map, which then fails the field checks of the caller.
  std::map<std::string, std::string> collect() {
    auto m = b->Collect(base::Background(), kDNSPaths);
    return m ? testing::fieldMap(*m) : std::map<std::string, std::string>{};
  }
};

TEST(HostDNS, CacheAndFields) {
  fakeDNS f;
  // An empty method has to read as "unsupported", and the error of 300 characters has to be cut to
  // 256.
  f.live = {true, "", true, {"9.9.9.9"}, {"9.9.9.9", "1.1.1.1"}, std::string(300, 'r')};
  auto got = f.collect();
  EXPECT_EQ(got["Device.NUSP_DNS.Supported"], "true");
  EXPECT_EQ(got["Device.NUSP_DNS.Method"], "unsupported");
  EXPECT_EQ(got["Device.NUSP_DNS.Mode"], "Manual");
  EXPECT_EQ(got["Device.NUSP_DNS.LastError"], std::string(256, 'r'));
  Message m;
  appendDNSControlFields(m, false, "resolv.conf", false, {}, {"a", "b"}, "");
  ASSERT_EQ(m.Fields().size(), 6u);
  EXPECT_EQ(m.Fields()[2].Val.AsString(), "Automatic");
  EXPECT_EQ(m.Fields()[4].Val.AsList().size(), 2u);

  f.clock.Advance(std::chrono::seconds(10));
  f.collect();
  // Nothing is stored yet, so the re-apply ends before its own read and the count shows the
  // cache's reads alone.
  EXPECT_EQ(f.reads.load(), 1) << "two collections 10 s apart read once";
  ASSERT_FALSE(f.b->Set(base::Background(), "Device.NUSP_DNS.Servers", String("8.8.8.8")));
  f.collect();
  EXPECT_EQ(f.reads.load(), 2) << "a set makes the next collection read afresh";
  // Exactly the cache's lifetime: an age of 60 s is not less than 60 s, so the third read follows.
  f.clock.Advance(std::chrono::seconds(60));
  f.collect();
  EXPECT_EQ(f.reads.load(), 3);
}

TEST(HostDNS, SetParsesValidatesAndStores) {
  struct row {
    Value value;
    std::vector<std::string> set;
    std::string err;
  };
  const std::vector<row> rows = {
      {String("8.8.8.8, 1.1.1.1"), {"8.8.8.8", "1.1.1.1"}, ""},
      {String("8.8.8.8,8.8.8.8"), {"8.8.8.8"}, ""},
      {List({String("2001:db8::53"), String("1.1.1.1")}), {"2001:db8::53", "1.1.1.1"}, ""},
      {String(""), {}, ""},
      {String("1.1.1.1,1.0.0.1,8.8.8.8,8.8.4.4,9.9.9.9"), {}, "at most 4 DNS servers are supported"},
      {String("0.0.0.0"), {}, "\"0.0.0.0\" is not a valid DNS server address"},
      {String("224.0.0.1"), {}, "\"224.0.0.1\" is not a valid DNS server address"},
      {String("-1.1.1.1"), {}, "\"-1.1.1.1\" is not a valid DNS server address"},
  };
  for (const auto& r : rows) {
    fakeDNS f;
    ASSERT_FALSE(f.b->state().updateState([](hostState& s) { s.DNSServers = {"4.4.4.4"}; }));
    base::Error err = f.b->Set(base::Background(), "Device.NUSP_DNS.Servers", r.value);
    EXPECT_EQ(err ? err.Text() : "", r.err) << ValueToString(r.value);
    const auto stored = f.b->state().readState().first.DNSServers;
    if (r.err.empty()) {
      ASSERT_EQ(f.sets.size(), 1u);
      EXPECT_EQ(f.sets[0], r.set);
      EXPECT_EQ(stored, r.set);
    } else {
      EXPECT_TRUE(f.sets.empty()) << "a refused list changes nothing";
      EXPECT_EQ(stored, (std::vector<std::string>{"4.4.4.4"}));
    }
  }
  fakeDNS f;
  // Here the list is valid but the control fails: its error comes back unchanged and the state
  // stays empty.
  f.setErr = base::Error::New("resolv.conf is read-only");
  EXPECT_EQ(f.b->Set(base::Background(), "Device.NUSP_DNS.Servers", String("1.1.1.1")).Text(), "resolv.conf is read-only");
  EXPECT_TRUE(f.b->state().readState().first.DNSServers.empty());
}

TEST(HostDNS, ReapplyOncePerProcess) {
  struct row {
    const char* name;
    std::vector<std::string> stored;
    dns::ControlState live;
    std::vector<std::vector<std::string>> sets;
  };
  const std::vector<row> rows = {
      {"same servers", {"1.1.1.1"}, {true, "resolv.conf", true, {"1.1.1.1"}, {}, ""}, {}},
      {"other servers", {"1.1.1.1"}, {true, "resolv.conf", true, {"9.9.9.9"}, {}, ""}, {{"1.1.1.1"}}},
      {"automatic", {"1.1.1.1"}, {true, "resolvconf", false, {"1.1.1.1"}, {}, ""}, {{"1.1.1.1"}}},
      {"other method", {"1.1.1.1"}, {true, "windows-dnsclient", false, {}, {}, ""}, {}},
      {"nothing stored", {}, {true, "resolv.conf", false, {}, {}, ""}, {}},
  };
  // Only "other servers" and "automatic" lead to a set. The second has equal servers but is not
  // manual. "Other method" stops at the method check, and "nothing stored" before the control is
  // read.
  for (const auto& r : rows) {
    fakeDNS f;
    ASSERT_FALSE(f.b->state().updateState([&](hostState& s) { s.DNSServers = r.stored; }));
    f.live = r.live;
    f.collect();
    f.collect();
    EXPECT_EQ(f.sets, r.sets) << r.name;
    tempDir d2;
    Options o;
    o.StatePath = d2.file("s.json");
    o.CommandRunner = f.rec.runner();
    auto other = newHostBackend(kKindLinux, o);
    ASSERT_FALSE(other->state().updateState([](hostState& s) { s.DNSServers = {"7.7.7.7"}; }));
    (void)other->Collect(base::Background(), kDNSPaths);
    EXPECT_EQ(f.sets, r.sets) << r.name << ": once per process, not per backend";
  }
}

}  // namespace
}  // namespace rodiravo::nusp::platforms

namespace rodiravo::nusp::platforms {
namespace {

TEST(HostDNSConcurrency, CollectionsShareOneReadAndOneReapply) {
  fakeDNS f;
  ASSERT_FALSE(f.b->state().updateState([](hostState& s) { s.DNSServers = {"1.1.1.1"}; }));
  // Not manual and under a method the re-apply accepts, so one set is due whichever thread gets
  // there first.
  f.live = {true, "resolv.conf", false, {}, {"192.0.2.53"}, ""};
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto got = f.collect();
      std::lock_guard lock(mu);
      EXPECT_EQ(got["Device.NUSP_DNS.EffectiveServers"], "192.0.2.53");
    });
  }
  for (auto& t : threads) t.join();
  // The list needs no lock: the guard lets one thread set, and it is read after the joins.
  EXPECT_EQ(f.sets, (std::vector<std::vector<std::string>>{{"1.1.1.1"}}));
  // The re-apply reads once; the collections share the cached state, read
  // again at most once after the re-apply drops it.
  EXPECT_LE(f.reads.load(), 3);
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
