// The sampler's own task against collections reading at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "internal/base/eventually_testing.hpp"
#include "internal/base/files.hpp"
#include "internal/nusp/platforms/host/firewall_counters.hpp"
#include "internal/nusp/platforms/host/traffic_telemetry.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;

TEST(TrafficSamplerTask, StartsOnFirstReadAndKeepsTheFirstDirectory) {
  base::FakeClock clock(base::Clock::WallTime(std::chrono::seconds(1700000000)));
  std::mutex mu;
  std::vector<std::string> roots;
  std::atomic<uint64_t> bytes{0};
  trafficTelemetryDeps d;
  d.listIfaces = [&](const std::string& root) {
    std::lock_guard l(mu);
    roots.push_back(root);
    return std::vector<std::string>{"eth0"};
  };
  d.counters = [&](const std::string&, const std::string&) {
    wifiIfaceCounters c;
    c.RxBytes = bytes.load();
    c.OK = true;
    return c;
  };
  d.operstate = [](const std::string&, const std::string&) { return std::string("Up"); };
  d.firewall = [](const base::Context&) { return std::pair{std::vector<firewallRuleCounter>{}, std::string("none")}; };
  auto c = std::make_unique<trafficTelemetryCoordinator>(60s, clock, d);

  EXPECT_FALSE(c->snapshotAndStart("/first").Sampled);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto s = c->snapshotAndStart("/second");
      for (const auto& [k, h] : s.IfaceHistory) EXPECT_LE(h.size(), 30u);
      std::this_thread::yield();  // on one core the task and the test run only once the reader gives way
    }
  });
  ASSERT_TRUE(Eventually([&] { return c->snapshotAndStart("/x").Sampled; }));
  ASSERT_TRUE(clock.BlockUntilSleepers(base::Background(), 1));
  bytes = 7500000;
  clock.Advance(60s);
  ASSERT_TRUE(Eventually([&] {
    auto s = c->snapshotAndStart("");
    return !s.Interfaces.empty() && s.Interfaces[0].RatesOK;
  }));
  EXPECT_EQ(c->snapshotAndStart("").Interfaces[0].RxRate, 1000u);
  stop = true;
  reader.join();
  c.reset();  // the task is cancelled and joined while it sleeps
  std::lock_guard l(mu);
  for (const auto& r : roots) EXPECT_EQ(r, "/first");
}

// An interface folder for the exiting child, removed as it exits (the
// death test runs the program again, so the child makes its own).
const std::string& exitingSysfs() {
  // Built before the handler below is registered, so it outlives it.
  static const std::string dir = [] {
    auto d = base::MakeTempDir("rodiravo-sampler-exit-");
    if (!d) std::_Exit(3);
    const std::string eth0 = *d + "/eth0";
    std::filesystem::create_directories(eth0 + "/statistics");
    for (const auto& [file, text] : std::map<std::string, std::string>{{"operstate", "up"},
                                                                       {"speed", "1000"},
                                                                       {"duplex", "full"},
                                                                       {"statistics/rx_bytes", "7500"},
                                                                       {"statistics/tx_bytes", "1200"},
                                                                       {"statistics/rx_packets", "5"},
                                                                       {"statistics/tx_packets", "1"}}) {
      std::ofstream(eth0 + "/" + file) << text << "\n";
    }
    return *d;
  }();
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  return dir;
}

// The host's readers, the firewall's too, whose parsers then also read the
// two dumps in turn (a host with no rules gives them nothing to parse).
trafficTelemetryDeps exitingDeps() {
  trafficTelemetryDeps d = defaultTrafficTelemetryDeps();
  auto pass = std::make_shared<std::atomic<int>>(0);
  d.firewall = [pass](const base::Context& ctx) {
    const int n = (*pass)++;
    if (n == 0) return readFirewallRuleCounters(ctx);
    return readFirewallRuleCounters(ctx, [n](const base::Context&, const std::string& name,
                                             const std::vector<std::string>&) -> base::Result<std::string> {
      if (name == "iptables-save") {
        return std::string(n % 2 ? "*filter\n[12:3456] -A INPUT -i lo -m comment --comment \"!fw3: lo\" -j ACCEPT\n"
                                   "COMMIT\n"
                                 : "");
      }
      return std::string(R"({"nftables":[{"rule":{"family":"inet","table":"fw4","chain":"input","handle":12,)"
                         R"("comment":"!fw4: Allow-Ping","expr":[{"counter":{"packets":9,"bytes":900}},)"
                         R"({"accept":null}]}}]})");
    });
  };
  return d;
}

// The process's sampler is never stopped: its task still samples while the
// program's statics are destroyed at exit, and must find what it reads
// (tables, patterns, the errors a cancel hands out) still there. It runs
// with the host's own readers (the firewall's commands too) on an
// interface folder of the test's.
TEST(TrafficSamplerTask, ExitWhileSamplingIsClean) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Left running, as the process's own sampler is.
        auto* c = new trafficTelemetryCoordinator(1ms, base::SystemClock(), exitingDeps());
        c->snapshotAndStart(exitingSysfs());
        std::this_thread::sleep_for(20ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
