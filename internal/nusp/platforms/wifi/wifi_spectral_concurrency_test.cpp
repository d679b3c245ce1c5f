// The spectral scheduler with injected discovery and capture, a fake clock
// and captures held open by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "internal/base/eventually_testing.hpp"
#include "internal/nusp/platforms/wifi/wifi_spectral.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;

// A gate the captures wait at until the test opens it (or the run's context ends).
struct gate {
  // The mutex guards open and waiting, which the run's task and the test thread share. Once
  // opened, the gate stays open for later captures.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  // Polls every 5 ms because cancelling the context doesn't notify cv; without the timeout a
  // cancelled run would sleep until release().
  void pass(const base::Context& ctx) {
    std::unique_lock l(mu);
    ++waiting;
    cv.notify_all();
    while (!open && !ctx.IsDone()) cv.wait_for(l, 5ms);
    --waiting;
  }
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  // Tells the test that a capture is inside the gate, so the run is certainly in progress.
  bool held() {
    std::lock_guard l(mu);
    return waiting > 0;
  }
};

qcaspectral::Radio qca(std::string name, bool spectral = true, std::string probeError = "") {
  qcaspectral::Radio r;
  r.Interface = std::move(name);
  // The last byte is the name's final character, so wifi0 and wifi1 get different addresses. The
  // name must not be empty.
  r.MAC = {0x02, 0, 0, 0, 0, uint8_t(r.Interface.back())};
  r.Caps.Spectral = spectral;
  r.ProbeError = std::move(probeError);
  return r;
}

// Must outlive the coordinator, since the callbacks from deps() hold this; the tests declare the
// fixture first so that it is destroyed last.
struct fixture {
  base::FakeClock clock{base::Clock::WallTime(1700000000s)};
  gate g;
  // Atomic because it is incremented on the run's task and read by the test.
  std::atomic<int> discoveries{0};
  std::vector<std::string> netdevs{"wifi0"};
  std::function<base::Result<std::vector<qcaspectral::Radio>>()> discovery = [] {
    return std::vector<qcaspectral::Radio>{qca("wifi0")};
  };
  std::function<base::Result<qcaspectral::Result>(const qcaspectral::Radio&, const qcaspectral::CaptureOptions&)>
      result = [](const qcaspectral::Radio& r, const qcaspectral::CaptureOptions&) {
        qcaspectral::Result res;
        qcaspectral::Sample s;
        s.MAC = r.MAC;
        s.Bins = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3});
        res.Samples = {s};
        return base::Result<qcaspectral::Result>(res);
      };
  // The callbacks read netdevs, discovery and result at call time, so a test can swap them between
  // runs, after wait().
  spectralDeps deps() {
    spectralDeps d;
    d.discover = [this](const std::string&) {
      ++discoveries;
      return discovery();
    };
    d.capture = [this](const base::Context& ctx, const qcaspectral::Radio& r, const qcaspectral::CaptureOptions& o) {
      g.pass(ctx);
      return result(r, o);
    };
    d.radioNetdevs = [this](const std::string&) { return base::Result<std::vector<std::string>>(netdevs); };
    return d;
  }
};

// With an empty netdev list the snapshot reports no radio before any discovery, and a request is
// refused with the cause appended to the sentinel text. The zero discovery count shows that no run
// was started.
TEST(SpectralScheduler, NoRadioDevice) {
  fixture f;
  f.netdevs.clear();
  spectralCoordinator c(true, true, f.deps(), f.clock);
  auto v = c.snapshotAndTrigger("/sys/class/net");
  EXPECT_TRUE(v.Supported && v.NoRadio && !v.CanCapture);
  EXPECT_EQ(spectralRootStatus(v), "Unsupported");
  auto r = c.request("", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "spectral capture is not available on this device: no QCA radio netdev (wifiN) found");
  EXPECT_EQ(f.discoveries, 0);
}

TEST(SpectralScheduler, RequestsJoinTheRunAndAreSpaced) {
  fixture f;
  spectralCoordinator c(true, true, f.deps(), f.clock);
  auto v = c.snapshotAndTrigger("");
  EXPECT_TRUE(v.CanCapture);
  EXPECT_EQ(spectralRootStatus(v), "Idle");

  // Guards called, because the callbacks run on the coordinator's task.
  std::mutex mu;
  std::vector<int> called;
  auto cb = [&](int n) {
    return [&, n] {
      std::lock_guard l(mu);
      called.push_back(n);
    };
  };
  auto first = c.request("", cb(1));
  ASSERT_TRUE(first && *first);
  // Waits until the capture is held at the gate; otherwise the second request could arrive after
  // the run had ended and would not join it.
  ASSERT_TRUE(Eventually([&] { return f.g.held(); }));
  EXPECT_EQ(spectralRootStatus(c.snapshotAndTrigger("")), "Capturing");
  auto second = c.request("", cb(2));
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "joins the run in progress";
  f.g.release();
  c.wait();
  // Both callbacks have run once wait() returns, in the order they were queued.
  EXPECT_EQ(called, (std::vector<int>{1, 2}));

  v = c.snapshotAndTrigger("");
  EXPECT_FALSE(v.Running);
  ASSERT_EQ(v.Radios.size(), 1u);
  EXPECT_EQ(v.Radios[0].Status, "Ready");
  // The fake clock hasn't moved since the request, so the times match exactly.
  EXPECT_EQ(v.LastCapture, f.clock.Now());
  EXPECT_EQ(spectralRootStatus(v), "Ready");

  // The run took no fake time, so 12 s after the request leaves 30 - 12 = 18 s to wait.
  f.clock.Advance(12s);
  auto early = c.request("", nullptr);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), "a spectral capture ran 12s ago; retry in 18s");
  EXPECT_EQ(c.snapshotAndTrigger("").Radios.size(), 1u) << "the last result stays";
  // Brings the total to exactly 30 s, the first moment a new request is accepted.
  f.clock.Advance(18s);
  auto again = c.request("", nullptr);
  ASSERT_TRUE(again && *again);
  c.wait();
  EXPECT_EQ(f.discoveries, 2) << "every request rediscovers";
}

// Two requested runs: the first has a failing discovery, the second has one radio for each outcome
// other than Ready.
TEST(SpectralScheduler, RadioStatusesAndDiscoveryError) {
  fixture f;
  // Opened up front, as these captures need not be held.
  f.g.release();
  f.discovery = [] {
    return base::Result<std::vector<qcaspectral::Radio>>(base::Unexpected(base::Error::New("probe partly failed")));
  };
  spectralCoordinator c(true, true, f.deps(), f.clock);
  ASSERT_TRUE(c.request("", nullptr));
  c.wait();
  auto v = c.snapshotAndTrigger("");
  EXPECT_EQ(v.DiscoveryError, "probe partly failed");
  EXPECT_TRUE(v.Radios.empty());
  EXPECT_EQ(spectralRootStatus(v), "Error");
  EXPECT_EQ(v.LastCapture, base::Clock::WallTime{}) << "no radio, no capture time";

  f.discovery = [] { return std::vector<qcaspectral::Radio>{qca("wifi0"), qca("wifi1", false, "no vendor cmd"), qca("wifi2")}; };
  // Filled on the run's task without a lock; the test reads it only after wait() has joined that
  // task.
  std::vector<std::vector<std::vector<uint8_t>>> known;
  f.result = [&](const qcaspectral::Radio& r, const qcaspectral::CaptureOptions& o) {
    known.push_back(o.KnownMACs);
    EXPECT_EQ(o.Window, 3s);
    EXPECT_EQ(o.MaxSamples, 512);
    if (r.Interface == "wifi0") return base::Result<qcaspectral::Result>(base::Unexpected(base::Error::New("busy")));
    return base::Result<qcaspectral::Result>(qcaspectral::Result{});
  };
  // Moves past the request spacing, or the second request would be refused.
  f.clock.Advance(30s);
  ASSERT_TRUE(c.request("", nullptr));
  c.wait();
  v = c.snapshotAndTrigger("");
  EXPECT_EQ(v.DiscoveryError, "") << "a clean discovery clears the old error";
  ASSERT_EQ(v.Radios.size(), 3u);
  EXPECT_EQ(v.Radios[0].Status, "Error");
  EXPECT_EQ(v.Radios[0].LastError, "busy");
  EXPECT_EQ(v.Radios[1].Status, "Unsupported");
  EXPECT_EQ(v.Radios[1].LastError, "no vendor cmd");
  EXPECT_EQ(v.Radios[1].Result.Layout, "unknown");
  EXPECT_EQ(v.Radios[2].Status, "NoSamples");
  // No radio is Ready, so the failed one decides the overall status over the one without samples.
  EXPECT_EQ(spectralRootStatus(v), "Error");
  ASSERT_EQ(known.size(), 2u) << "only spectral radios are captured";
  // The unsupported wifi1 isn't captured, yet its MAC is still passed to the other captures.
  EXPECT_EQ(known[0].size(), 3u);
}

// Discovery throws on the run's task. The run must still clear running_, call the waiter once and
// report the fault as the discovery error.
TEST(SpectralScheduler, FaultInRunIsContained) {
  fixture f;
  f.discovery = []() -> base::Result<std::vector<qcaspectral::Radio>> { throw std::runtime_error("boom"); };
  spectralCoordinator c(true, true, f.deps(), f.clock);
  std::atomic<int> done{0};
  ASSERT_TRUE(c.request("", [&] { ++done; }));
  c.wait();
  EXPECT_EQ(done, 1);
  auto v = c.snapshotAndTrigger("");
  EXPECT_FALSE(v.Running);
  EXPECT_EQ(v.DiscoveryError, "spectral capture panic: boom");
}

// In fake time, the first periodic run starts at 0 s and the next is due at 300 s, so 299 s starts
// nothing. That second run reuses the radios, as 300 s is well short of 30 minutes.
TEST(SpectralScheduler, PeriodicRunsAndRediscovery) {
  fixture f;
  f.g.release();
  spectralCoordinator c(true, false, f.deps(), f.clock);
  EXPECT_TRUE(c.snapshotAndTrigger("").Running) << "due at once";
  c.wait();
  EXPECT_FALSE(c.snapshotAndTrigger("").Running);
  f.clock.Advance(299s);
  EXPECT_FALSE(c.snapshotAndTrigger("").Running);
  f.clock.Advance(1s);
  EXPECT_TRUE(c.snapshotAndTrigger("").Running);
  c.wait();
  EXPECT_EQ(f.discoveries, 1) << "the radios of the last run are reused";
  // Made at the same fake time as the periodic run, which shows that only requests set the
  // spacing. It also rediscovers, which restarts the 30 minute age.
  auto ok = c.request("", nullptr);
  EXPECT_TRUE(ok && *ok) << "periodic runs do not space requests";
  c.wait();
  EXPECT_EQ(f.discoveries, 2);
  // Reaches the rediscovery age exactly, and the periodic interval has long passed, so the run
  // starts and discovers again.
  f.clock.Advance(30min);
  EXPECT_TRUE(c.snapshotAndTrigger("").Running);
  c.wait();
  EXPECT_EQ(f.discoveries, 3);
}

// The gate is never released here, so only the cancellation in the destructor can end the capture.
// The flag sits outside the inner scope because the callback sets it during that destruction.
TEST(SpectralScheduler, StopCancelsAndJoinsTheRun) {
  fixture f;
  std::atomic<bool> called{false};
  {
    spectralCoordinator c(true, true, f.deps(), f.clock);
    ASSERT_TRUE(c.request("", [&] { called = true; }));
    ASSERT_TRUE(Eventually([&] { return f.g.held(); }));
  }
  EXPECT_TRUE(called) << "the run ended on its cancelled context before the scheduler went";
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
