// A hostile member over the real engine: member a runs the agent runtime,
// the hub is its controller, member b a tenant member that reaches a
// directly and floods it (junk on the port, junk and unauthorized requests
// through the tunnel, LZ4 bombs). a's log stays short, its memory flat, and
// the controller is answered throughout; a burst from the controller
// itself is counted to the last dropped request. Needs root.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <thread>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "tools/testhub/agent_overlay_testing.hpp"
#include "tools/testhub/overlay.hpp"

namespace rodiravo::tools::testhub {
namespace {

using namespace std::chrono_literals;

class HostileMember : public AgentOverlayTest<HostileMember> {
 protected:
  static void SetUpTestSuite() {
    StartAgentOverlay("/tmp/rdvhostile-XXXXXX", [] { return "state=" + dir_; });
  }
  static std::string aKey() { return ov_->Member(0).PublicKey().Hex(); }
  // Member a's log (its engine and its runtime write to standard error).
  static std::vector<std::string> logLines() {
    auto text = base::ReadFile(ov_->LogDir() + "/member-a.log");
    if (!text) return {};
    std::vector<std::string> out;
    std::istringstream in(*text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // A Get from the controller; true when it is answered without error.
  static bool controllerGet(uint64_t id) {
    auto r = ov_->Hub().Call("nusp-request " + aKey() + " method=Get id=" + std::to_string(id) +
                                 " paths=Device.DeviceInfo.Manufacturer wait=10000",
                             15s);
    if (!r) return false;
    for (const auto& l : r->lines) {
      if (base::HasPrefix(l, "error ")) return false;
    }
    return true;
  }
  // Round trips of pings from the hub to a through the tunnel: (avg, max) in ms.
  static std::pair<double, double> pingRTT(int count) {
    auto r = ov_->Net().Exec(ov_->Net().HubNamespace(), {"ping", "-q", "-c", std::to_string(count), "-i", "0.05",
                                                         "-W", "2", Topology::MemberOverlay(0)});
    if (!r) return {-1, -1};
    double mn = 0, avg = -1, mx = -1, mdev = 0;
    const auto at = r->stdout_text.find("= ");
    if (at != std::string::npos) {
      std::sscanf(r->stdout_text.c_str() + at + 2, "%lf/%lf/%lf/%lf", &mn, &avg, &mx, &mdev);
    }
    return {avg, mx};
  }
};

TEST_F(HostileMember, FloodsWriteFewLinesAndTheControllerIsStillServed) {
  ASSERT_TRUE(WaitFor([] { return controllerGet(1); }, 30s));
  const size_t linesBefore = logLines().size();
  NodeClient& b = ov_->Member(1);

  // The controller keeps asking while b floods.
  std::atomic<bool> flooding{true};
  std::atomic<int> served{0}, asked{0};
  std::thread controller([&] {
    for (uint64_t id = 100; flooding.load() || asked.load() < 5; ++id) {
      asked++;
      if (controllerGet(id)) served++;
    }
  });
  auto udp = b.Call("udp-flood " + Topology::MemberUnderlay(0) + ":" + aPort_ + " count=10000", 120s);
  ASSERT_TRUE(udp) << udp.error().Text();
  auto junk = b.Call("nusp-flood " + aKey() + " kind=garbage count=10000", 120s);
  ASSERT_TRUE(junk) << junk.error().Text();
  auto asks = b.Call("nusp-flood " + aKey() + " kind=requests count=5000 first-id=1000000 wait=10000", 120s);
  ASSERT_TRUE(asks) << asks.error().Text();
  flooding = false;
  controller.join();
  EXPECT_EQ(served.load(), asked.load());
  // What b's share of a's hook pool took in is answered "unauthorized",
  // each at most once; the rest is dropped there and counted in the log.
  // (Answers may also be lost on b's side of a burst: b's own queues.)
  const uint64_t refused = stat("unauthorizedRequests");
  EXPECT_LE(refused, 5000u);
  ASSERT_EQ(asks->lines.size(), 2u);
  EXPECT_EQ(asks->lines[0], "unauthorized=" + asks->value);
  EXPECT_EQ(asks->lines[1], "answered-twice=0");
  EXPECT_GT(std::stoull(asks->value), 0u);
  EXPECT_LE(std::stoull(asks->value), refused);

  // The limiter's held counts come out once the burst is over.
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& l : logLines()) {
          if (l.find("[USP] Rejected request") != std::string::npos && l.find("suppressed)") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      30s));
  const auto after = logLines();
  const size_t written = after.size() - linesBefore;
  std::cout << "[ figures ] 20000 junk datagrams + 5000 unauthorized requests: " << written << " log lines\n";
  for (size_t i = linesBefore; i < after.size() && i < linesBefore + 100; ++i) std::cout << "    " << after[i] << "\n";
  EXPECT_LT(written, 100u) << base::Join(std::vector<std::string>(after.begin() + linesBefore, after.end()), "\n");
}

TEST_F(HostileMember, BombsAreNeverExpandedAndMemoryStaysFlat) {
  ASSERT_TRUE(WaitFor([] { return controllerGet(2); }, 30s));
  const uint64_t rssBefore = stat("rssKiB");
  const uint64_t refusedBefore = stat("unauthorizedRequests");
  const auto idle = pingRTT(10);
  NodeClient& b = ov_->Member(1);
  std::pair<double, double> loaded{-1, -1};
  std::thread pinger([&] { loaded = pingRTT(40); });
  auto bombs = b.Call("nusp-flood " + aKey() + " kind=bombs count=400 first-id=7", 300s);
  pinger.join();
  ASSERT_TRUE(bombs) << bombs.error().Text();
  // Each bomb is refused at its first fragment and answered at most once
  // (b's share of the hook pool may drop a few answers in the rush); wait
  // until a is done with them.
  uint64_t last = ~0ull;
  auto changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor(
      [&] {
        const uint64_t now = stat("unauthorizedRequests");
        if (now != last) {
          last = now;
          changed = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - changed > 1s;
      },
      60s));
  const uint64_t refused = last - refusedBefore;
  EXPECT_GT(refused, 0u);
  EXPECT_LE(refused, 400u);
  EXPECT_TRUE(controllerGet(3));
  const uint64_t rssAfter = stat("rssKiB");
  std::cout << "[ figures ] 400 bombs (" << bombs->value << " fragments each, " << base::Join(bombs->lines, " ")
            << "): " << refused << " answered unauthorized; rss " << rssBefore << " -> " << rssAfter << " KiB; ping avg/max idle " << idle.first << "/"
            << idle.second << " ms, under the bombs " << loaded.first << "/" << loaded.second << " ms\n";
  EXPECT_LT(static_cast<int64_t>(rssAfter) - static_cast<int64_t>(rssBefore), 10 * 1024);
}

// The sum of a drop line's counts: "... Dropped <n> ...".
uint64_t hostileDropCount(const std::vector<std::string>& lines, const std::string& marker) {
  uint64_t sum = 0;
  for (const auto& l : lines) {
    const auto at = l.find(marker);
    if (at == std::string::npos) continue;
    const auto d = l.rfind("Dropped ", at);
    if (d == std::string::npos) continue;
    sum += std::stoull(l.substr(d + 8));
  }
  return sum;
}

TEST_F(HostileMember, ControllerBurstCountsEveryDroppedRequest) {
  ASSERT_TRUE(WaitFor([] { return controllerGet(4); }, 30s));
  // A request is counted as run once its answer is out: let the last one settle.
  ASSERT_TRUE(WaitFor([&] { return stat("requestsRun") + stat("droppedRequests") == stat("requestsReceived"); }, 30s));
  const uint64_t received0 = stat("requestsReceived"), run0 = stat("requestsRun"), dropped0 = stat("droppedRequests");
  const size_t linesBefore = logLines().size();
  auto burst = ov_->Hub().Call("nusp-flood " + aKey() + " kind=requests count=2000 first-id=2000000 wait=5000", 60s);
  ASSERT_TRUE(burst) << burst.error().Text();
  ASSERT_TRUE(WaitFor([&] { return stat("requestsReceived") - received0 == 2000; }, 30s))
      << stat("requestsReceived") - received0;
  ASSERT_TRUE(WaitFor([&] { return stat("requestsRun") + stat("droppedRequests") == stat("requestsReceived"); }, 30s));
  const uint64_t run = stat("requestsRun") - run0, dropped = stat("droppedRequests") - dropped0;
  EXPECT_EQ(run + dropped, 2000u);
  // Answers came for what ran (a dropped request gets none).
  EXPECT_GE(std::stoull(burst->value), run > 0 ? 1u : 0u);
  // The log counts every drop once the held counts are written.
  auto logged = [&] {
    const auto all = logLines();
    const std::vector<std::string> since(all.begin() + static_cast<std::ptrdiff_t>(linesBefore), all.end());
    return hostileDropCount(since, "NUSP message(s): handler queue full") +
           hostileDropCount(since, "request(s): request pool full");
  };
  EXPECT_TRUE(WaitFor([&] { return logged() == dropped; }, 30s)) << logged() << " logged, " << dropped << " dropped";
  std::cout << "[ figures ] burst of 2000 controller requests: run " << run << ", dropped " << dropped
            << ", answered " << burst->value << ", drops in the log " << logged() << "\n";
  const auto all = logLines();
  for (size_t i = linesBefore; i < all.size(); ++i) {
    if (all[i].find("Dropped") != std::string::npos) std::cout << "    " << all[i] << "\n";
  }
}

}  // namespace
}  // namespace rodiravo::tools::testhub
