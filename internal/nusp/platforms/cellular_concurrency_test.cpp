// The cellular monitor: its states over scripted passes, single flight, and
// reads that never wait for the modem.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/eventually_testing.hpp"
#include "internal/nusp/platforms/cellular/cellular.hpp"
#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/host/host_backend.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_fixture_test.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using base::testing::Eventually;
using modem::Info;

// Each Discover takes the next scripted answer (the last one repeats); GetInfo
// answers a record with IMEI = path. When gated, GetInfo waits for open().
class scriptedController : public modem::Controller {
 public:
  // Lives outside the controller because the monitor owns the controllers it makes, while the test
  // must still steer the answers and read the counts, even after the monitor is gone. mu guards
  // the script, the last answer, the gate and blocked; the two counters are atomic so that tests
  // can read them without the lock.
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<base::Result<std::vector<std::string>>> script;
    base::Result<std::vector<std::string>> last = std::vector<std::string>{};
    bool gated = false;
    // Calls of GetInfo now held at the gate. A test that polls until this is 1 knows that a pass
    // is past Discover and cannot end before open().
    int blocked = 0;
    std::atomic<int> discovers{0};
    std::atomic<int> closes{0};
    // Only calls that reach the gate later are held, so there is nobody to wake here.
    void close() {
      std::lock_guard l(mu);
      gated = true;
    }
    void open() {
      std::lock_guard l(mu);
      gated = false;
      cv.notify_all();
    }
  };
  explicit scriptedController(std::shared_ptr<shared> s) : s_(std::move(s)) {}
  base::Error Close() override {
    ++s_->closes;
    return {};
  }
  base::Error Connect(const std::string&, const std::string&) override { return {}; }
  base::Error Disconnect(const std::string&) override { return {}; }
  base::Result<std::vector<std::string>> Discover() override {
    // Counted on entry, so a higher count says that a pass has begun, not that it has ended.
    ++s_->discovers;
    std::lock_guard l(s_->mu);
    if (!s_->script.empty()) {
      // Kept in last before the pop, so an emptied script goes on giving this answer, errors
      // included.
      s_->last = s_->script.front();
      s_->script.pop_front();
    }
    return s_->last;
  }
  base::Result<std::optional<Info>> GetInfo(const std::string& p) override {
    std::unique_lock l(s_->mu);
    ++s_->blocked;
    // The wait gives up mu while it blocks; otherwise open() and the tests' polls of blocked could
    // never take the lock. With the gate open it returns at once, and no other thread sees blocked
    // raised.
    s_->cv.wait(l, [&] { return !s_->gated; });
    --s_->blocked;
    Info i;
    i.IMEI = p;
    return std::optional<Info>(i);
  }
  base::Result<modem::SignalQuality> GetSignal(const std::string&) override { return modem::SignalQuality{}; }

 private:
  std::shared_ptr<shared> s_;
};

// Used as the discovered path as well; GetInfo echoes the path as the IMEI, so a test can tell
// that the record came from this discovery.
const std::string kIMEI = "490154203237518";

cellularMonitor::Options options(const std::shared_ptr<scriptedController::shared>& s, base::Clock* clock) {
  cellularMonitor::Options o;
  // Captures the shared state by value, so each controller made here uses the same script and
  // counters and keeps them alive.
  o.newController = [s] { return std::make_unique<scriptedController>(s); };
  o.clock = clock;
  return o;
}

TEST(CellularMonitor, StubReportsAbsentAndCountsEmptyPasses) {
  base::FakeClock clock;
  cellularMonitor::Options o;  // newModemController: the stub
  o.clock = &clock;
  cellularMonitor m(o);
  m.start();
  ASSERT_TRUE(Eventually([&] { return m.snapshotWithState().state == "Absent"; }));
  // The later checks are relative to this snapshot, so they do not depend on how many passes have
  // run by now.
  const auto first = m.snapshotWithState();
  EXPECT_TRUE(first.entries.empty());
  EXPECT_EQ(first.lastSeen, base::kZeroTime);
  EXPECT_NE(first.lastDiscovery, base::kZeroTime);
  // The fake clock stands still by itself; without this step the later discovery would carry the
  // same time as the first and the EXPECT_GT below would fail.
  clock.Advance(std::chrono::seconds(1));
  m.refresh();
  m.refresh();
  const auto later = m.snapshotWithState();
  EXPECT_EQ(later.consecutiveEmpties, first.consecutiveEmpties + 2);
  EXPECT_GT(later.lastDiscovery, first.lastDiscovery);
  // An empty pass moves lastDiscovery but never lastSeen, which needs a modem.
  EXPECT_EQ(later.lastSeen, base::kZeroTime);
}

TEST(CellularMonitor, FirstReadIsUnknownAndDoesNotWait) {
  base::FakeClock clock;
  auto s = std::make_shared<scriptedController::shared>();
  // Closed before the monitor exists, so the first pass cannot finish ahead of the checks on the
  // first read.
  s->gated = true;
  s->last = std::vector<std::string>{kIMEI};
  cellularMonitor m(options(s, &clock));
  const auto snap = m.snapshotWithState();  // starts the monitor; its pass blocks in GetInfo
  EXPECT_EQ(snap.state, "Unknown");
  EXPECT_TRUE(snap.entries.empty());
  EXPECT_EQ(snap.lastDiscovery, base::kZeroTime);
  EXPECT_EQ(snap.lastSeen, base::kZeroTime);
  // Wait until the pass is held in GetInfo. Its Discover has been counted by then, so the count
  // taken next is stable.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(s->mu);
    return s->blocked == 1;
  }));
  // While the pass runs: reads and a second pass return at once.
  const int discovers = s->discovers;
  EXPECT_EQ(m.snapshotWithState().state, "Unknown");
  EXPECT_TRUE(m.refresh().empty());
  // An unchanged count shows that the refresh was turned away and did not queue a discovery of its
  // own.
  EXPECT_EQ(s->discovers, discovers);
  s->open();
  ASSERT_TRUE(Eventually([&] { return m.snapshotWithState().state == "Present"; }));
  const auto after = m.snapshotWithState();
  ASSERT_EQ(after.entries.size(), 1u);
  EXPECT_EQ(after.entries[0].info->IMEI, kIMEI);
  // The record is stamped with the time of the pass that found it.
  EXPECT_EQ(after.entries[0].info->CollectedAt, after.lastSeen);
  // A pass asked for while one runs returns the entries known so far.
  s->close();
  // Needs its own thread: this refresh runs the pass itself and stays at the gate until open().
  std::thread t([&] { m.refresh(); });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(s->mu);
    return s->blocked == 1;
  }));
  // Returns the entry of the earlier pass while the new one is still held.
  auto known = m.refresh();
  ASSERT_EQ(known.size(), 1u);
  // Must come before the join, which would otherwise wait for a pass that cannot leave the gate.
  s->open();
  t.join();
}

// Feeds the monitor one scripted answer per step and checks the whole snapshot after each, so the
// table below is the full statement of how found, empty and failed passes change the state.
TEST(CellularMonitor, StateTable) {
  base::FakeClock clock;
  auto s = std::make_shared<scriptedController::shared>();
  using paths = std::vector<std::string>;
  const paths modemFound{kIMEI}, none{};
  const base::Error broken = base::Error::New("bus gone");
  cellularMonitor m(options(s, &clock));
  // No pass yet, a failed one: Unknown.
  s->script = {broken};
  // The monitor has not been started yet, so this pass runs alone and takes the scripted failure.
  m.refresh();
  EXPECT_EQ(m.snapshotWithState().state, "Unknown");
  // The read above started the monitor: let its first pass end (it repeats the failure).
  ASSERT_TRUE(Eventually([&] { return s->discovers >= 2; }));
  // A refresh during the background pass returns without discovering. The calls so far account for
  // two discoveries, so a third means that a refresh got through and the background pass is over.
  // Otherwise the first step could collide with it and leave its answer untaken.
  ASSERT_TRUE(Eventually([&] { return m.refresh().empty() && s->discovers >= 3; }));
  // The scripted answer, then what the snapshot must show after it; seenNow tells whether the step
  // moves lastSeen.
  struct step {
    base::Result<paths> discover;
    const char* state;
    size_t entries;
    int64_t empties;
    bool seenNow;
  };
  // A find resets the count to 0. The first two empty passes in a row keep the entry as Stale, the
  // third drops it as Absent. A failure leaves count and entries alone: after Stale with 1 the
  // count stays 1, and the next empty pass makes it 2. With no entries left, a failure turns
  // Absent into Unknown, the count still at 4.
  const step steps[] = {
      {modemFound, "Present", 1, 0, true},  {none, "Stale", 1, 1, false},       {none, "Stale", 1, 2, false},
      {modemFound, "Present", 1, 0, true},  {none, "Stale", 1, 1, false},       {broken, "Stale", 1, 1, false},
      {none, "Stale", 1, 2, false},         {none, "Absent", 0, 3, false},      {none, "Absent", 0, 4, false},
      {broken, "Unknown", 0, 4, false},
  };
  // Still the zero time, as no pass has found a modem yet; from here on the loop tracks the
  // expected value itself.
  base::TimePoint lastSeen = m.snapshotWithState().lastSeen;
  int n = 0;
  for (const auto& st : steps) {
    ++n;
    // One second per step gives each pass a time of its own, so a stamp left over from the step
    // before would show.
    clock.Advance(std::chrono::seconds(1));
    {
      // The monitor's own thread is running by now and may call Discover, so the script is
      // replaced under the lock.
      std::lock_guard l(s->mu);
      s->script = {st.discover};
    }
    m.refresh();
    const auto snap = m.snapshotWithState();
    const base::TimePoint now(clock.Now().time_since_epoch());
    EXPECT_EQ(snap.state, st.state) << "step " << n;
    EXPECT_EQ(snap.entries.size(), st.entries) << "step " << n;
    EXPECT_EQ(snap.consecutiveEmpties, st.empties) << "step " << n;
    // Holds for the failed steps too: lastDiscovery tells when a pass last ran, not when one last
    // succeeded.
    EXPECT_EQ(snap.lastDiscovery, now) << "step " << n;
    if (st.seenNow) lastSeen = now;
    EXPECT_EQ(snap.lastSeen, lastSeen) << "step " << n;
  }
}

TEST(CellularMonitor, OldDiscoveryStartsABackgroundPassAndTheDestructorJoins) {
  base::FakeClock clock;
  auto s = std::make_shared<scriptedController::shared>();
  s->last = std::vector<std::string>{kIMEI};
  {
    auto o = options(s, &clock);
    // Far longer than the 120 s this test advances, so an extra discovery can only come from a
    // read and not from the periodic pass.
    o.interval = std::chrono::hours(24);
    cellularMonitor m(o);
    m.start();
    ASSERT_TRUE(Eventually([&] { return m.snapshotWithState().state == "Present"; }));
    // Taken once the state is Present, when the first pass has delivered its result.
    const int before = s->discovers;
    clock.Advance(std::chrono::seconds(119));
    (void)m.snapshotWithState();
    EXPECT_EQ(s->discovers, before);  // younger than 120 s: no extra pass
    // 119 + 1 = 120 s: the limit itself already counts as old.
    clock.Advance(std::chrono::seconds(1));
    // Closed before the read, so the background pass cannot finish; a read that waited for it
    // would hang here.
    s->close();
    const auto snap = m.snapshotWithState();  // 120 s old: a background pass, not waited for
    // The earlier result stays visible while the new pass runs.
    EXPECT_EQ(snap.state, "Present");
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard l(s->mu);
      return s->blocked == 1;
    }));
    EXPECT_EQ(s->discovers, before + 1);
    // Opened before the scope ends: a destructor that joins the held pass would otherwise never
    // return. The scope itself is there so that the monitor is gone when the closes are counted.
    s->open();
  }
  // The monitor keeps its controller for its life and releases it at the end.
  EXPECT_EQ(s->closes, 1);
}

// A fake clock whose wall time can be stepped, as an NTP correction does.
class cmSteppedClock : public base::Clock {
 public:
  // Only the wall time is shifted. Steady time and sleeps come straight from the inner clock, as
  // on a real system, where a correction of the date does not touch the monotonic clock.
  WallTime Now() override { return inner.Now() + step; }
  SteadyTime SteadyNow() override { return inner.SteadyNow(); }
  base::Error SleepFor(const base::Context& ctx, std::chrono::nanoseconds d) override { return inner.SleepFor(ctx, d); }
  base::FakeClock inner;
  std::chrono::nanoseconds step{0};
};

TEST(CellularMonitor, AWallClockStepBackDoesNotFreezeTheDiscovery) {
  cmSteppedClock clock;
  auto s = std::make_shared<scriptedController::shared>();
  s->last = std::vector<std::string>{kIMEI};
  auto o = options(s, &clock);
  // Keeps the periodic pass out of the way, so the one extra discovery must come from the read.
  o.interval = std::chrono::hours(48);
  cellularMonitor m(o);
  m.start();
  ASSERT_TRUE(Eventually([&] { return m.snapshotWithState().state == "Present"; }));
  const int before = s->discovers;
  // Wall time ends up 23 h 58 min before the last discovery (-24 h + 120 s), while steady time has
  // moved on by 120 s. An age taken from wall time would be negative and would not reach the limit
  // for another day.
  clock.step = -std::chrono::hours(24);
  clock.inner.Advance(std::chrono::seconds(120));
  (void)m.snapshotWithState();
  // Polled, because the read only starts the pass and does not wait for it.
  EXPECT_TRUE(Eventually([&] { return s->discovers == before + 1; }));
}

// Picks the cellular, SIM and GNSS rows out of a message and renders the values as text. The map
// sorts by path, and a path sent twice keeps its last value.
std::map<std::string, std::string> cellularFields(const Message& m) {
  std::map<std::string, std::string> out;
  for (const auto& f : m.Fields()) {
    // The third prefix has no closing dot, so that it covers both the telemetry and the control
    // family.
    for (const char* p : {"Device.Cellular.", "Device.TrustedElements.", "Device.NUSP_Cellular", "Device.NUSP_GNSS."}) {
      if (base::HasPrefix(f.Path, p)) out[f.Path] = ValueToString(f.Val);
    }
  }
  return out;
}

// A host backend kept off the machine it runs on: the listed inputs all point at one path in the
// test's folder, and commands go to a recorder.
std::shared_ptr<hostBackend> quietHost(const testing::tempDir& d, base::Clock* clock) {
  Options o;
  o.StatePath = d.file("state/usp.json");
  for (auto* p : {&o.HostnamePath, &o.UptimePath, &o.MemInfoPath, &o.IPv6DisablePath, &o.TCPImplementationPath,
                  &o.OSReleasePath, &o.SerialNumberPath, &o.MachineIDPath, &o.DeviceModelPath, &o.DeviceVendorPath,
                  &o.DeviceVersionPath, &o.BuildPropPath, &o.TimezonePath, &o.OLTReleasePath, &o.SysinfoPath,
                  &o.ONUReleasePath, &o.NetClassDir}) {
    *p = d.file("none");
  }
  // Static, so the recorder outlives the returned backend, which is given a runner made from it.
  static testing::recordingRunner runner;
  o.CommandRunner = runner.runner();
  o.Now = clock;
  return newHostBackend("linux", o);
}

TEST(CellularCollect, HostWithoutModem) {
  testing::tempDir d;
  base::FakeClock clock;
  {
    // Before the first pass has ended.
    auto be = quietHost(d, &clock);
    auto s = std::make_shared<scriptedController::shared>();
    s->gated = true;
    s->last = std::vector<std::string>{kIMEI};
    // Replaces the backend's own monitor before the first collection, so the pass which that
    // collection starts is held at the gate.
    be->cellular = std::make_unique<cellularMonitor>(options(s, &clock));
    const auto before = cellularFields(be->collectAll(base::Background()));
    EXPECT_EQ(before.at("Device.NUSP_CellularTelemetry.DiscoveryState"), "Unknown");
    EXPECT_EQ(before.at("Device.NUSP_CellularTelemetry.ConsecutiveEmptyDiscoveries"), "0");
    // A time that is not known yet leaves its row out; it is not sent as a zero date.
    EXPECT_EQ(before.count("Device.NUSP_CellularTelemetry.LastDiscoveryTime"), 0u);
    EXPECT_EQ(before.count("Device.NUSP_CellularTelemetry.LastSeenTime"), 0u);
    // Lets the held pass end before the backend and its monitor are destroyed at the end of this
    // block.
    s->open();
  }
  // The stub, after the warm-up's passes.
  auto be = quietHost(d, &clock);
  ASSERT_FALSE(be->Warmup(base::Background()));
  // The warm-up leads to two empty passes. Both must be over before the collection, as the count
  // is one of the rows compared.
  ASSERT_TRUE(Eventually([&] { return be->cellular->snapshotWithState().consecutiveEmpties == 2; }));
  const auto got = cellularFields(be->collectAll(base::Background()));
  // The clock is never advanced in this test, so the present time is also that of the last
  // discovery.
  const std::string when = base::FormatRFC3339Nano(base::TimePoint(clock.Now().time_since_epoch()));
  const std::map<std::string, std::string> want = {
      {"Device.Cellular.InterfaceNumberOfEntries", "0"},
      {"Device.Cellular.AccessPointNumberOfEntries", "0"},
      {"Device.Cellular.RoamingEnabled", "false"},
      {"Device.TrustedElements.SIMNumberOfEntries", "0"},
      {"Device.NUSP_CellularTelemetry.InterfaceNumberOfEntries", "0"},
      {"Device.NUSP_CellularTelemetry.DiscoveryState", "Absent"},
      {"Device.NUSP_CellularTelemetry.ConsecutiveEmptyDiscoveries", "2"},
      {"Device.NUSP_CellularTelemetry.LastDiscoveryTime", when},
      {"Device.NUSP_CellularControl.InterfaceNumberOfEntries", "0"},
      {"Device.NUSP_GNSS.ReceiverNumberOfEntries", "0"},
  };
  // Comparing whole maps also proves absence: a LastSeenTime or RoamingStatus row would fail here.
  EXPECT_EQ(got, want);
  // The router's form: from the entries alone, timed at the reading.
  Message router;
  // No monitor takes part: an empty list alone gives Absent, and the time passed in comes out as
  // LastDiscoveryTime (1700000000 s is 2023-11-14T22:13:20Z).
  collectCellularSnapshot(router, {}, base::TimePoint(std::chrono::seconds(1700000000)));
  auto r = cellularFields(router);
  EXPECT_EQ(r.at("Device.NUSP_CellularTelemetry.DiscoveryState"), "Absent");
  EXPECT_EQ(r.at("Device.NUSP_CellularTelemetry.LastDiscoveryTime"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(r.count("Device.NUSP_CellularTelemetry.LastSeenTime"), 0u);
}

TEST(CellularCollect, RouterWithoutModem) {
  testing::openWrtFixture f;
  auto b = f.backend();
  ASSERT_FALSE(b->Warmup(base::Background()));
  // Waits until the monitor has counted 2, so that the 0 expected below shows that the router's
  // rows do not take the monitor's count.
  ASSERT_TRUE(Eventually([&] { return b->cellular->snapshotWithState().consecutiveEmpties == 2; }));
  auto all = b->Collect(base::Background(), {});
  ASSERT_TRUE(all);
  const auto got = cellularFields(*all);
  EXPECT_EQ(got.at("Device.NUSP_CellularTelemetry.DiscoveryState"), "Absent");
  EXPECT_EQ(got.at("Device.NUSP_CellularTelemetry.ConsecutiveEmptyDiscoveries"), "0");  // the router's form
  EXPECT_EQ(got.at("Device.NUSP_CellularTelemetry.LastDiscoveryTime"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(got.count("Device.NUSP_CellularTelemetry.LastSeenTime"), 0u);
  EXPECT_EQ(got.at("Device.Cellular.InterfaceNumberOfEntries"), "0");
  EXPECT_EQ(got.count("Device.Cellular.RoamingStatus"), 0u);
}

TEST(CellularCollect, NumberingSIMsAccessPointsAndStores) {
  Info plain;
  plain.IMEI = "490154203237518";
  plain.SMSStorageLocation = "ME";
  plain.SMSStorageCapacity = 30;
  // A full store, 30 of 30 used: the rows must show StorageAvailable false and 0 left. The other
  // records set no capacity and are still expected as available, with capacity 0.
  plain.SMSStorageUsed = 30;
  Info full;
  full.IMEI = "356938035643809";
  full.ICCID = "8944500102198304826";
  full.APN = "internet";
  full.Status = modem::RegistrationStatus::Roaming;
  full.SMSStorageLocation = "SM";
  Info counters;
  counters.RxBytes = 5;
  // Starts as a copy of full; its own IMEI makes it another modem, and without an ICCID it adds no
  // SIM row.
  Info v4 = full;
  v4.IMEI = "353456789012345";
  v4.ICCID.clear();
  v4.IPVersion = 4;
  v4.Status = modem::RegistrationStatus::Home;
  // Six entries, three interfaces: /dev/a, /dev/b and /dev/c become 1, 2 and 3. The second path
  // with the same record, the record with nothing but a counter and the entry without a record get
  // no number.
  const std::vector<cellularEntry> entries = {
      {"/dev/a", plain}, {"/dev/b", full}, {"/dev/b2", full}, {"wwan0", counters}, {"/dev/c", v4}, {"/dev/d", std::nullopt}};
  Message m;
  // Odd arguments on purpose: the state must come out trimmed to "Stale", the count of -4 as 0,
  // and the two zero times as no rows at all.
  collectCellularSnapshotWithState(m, entries, " Stale ", base::kZeroTime, base::kZeroTime, -4);
  auto f = cellularFields(m);
  // The SIM and control rows have their own writer tests; here only their numbering.
  EXPECT_EQ(f["Device.TrustedElements.SIM.1.IMSI"], "");
  // Indexing with [] adds a missing path to the map. That does not disturb the final comparison,
  // because the paths indexed here are all removed by the filter below.
  EXPECT_EQ(f["Device.TrustedElements.SIM.1.ICCID"], "8944500102198304826");
  EXPECT_EQ(f.count("Device.TrustedElements.SIM.2.Alias"), 0u);
  // The third number on /dev/c shows that the skipped entries before it left no gap.
  EXPECT_EQ(f["Device.NUSP_CellularControl.Interface.3.ModemPath"], "/dev/c");
  EXPECT_EQ(f.count("Device.NUSP_CellularControl.Interface.4.Alias"), 0u);
  // The interface and telemetry rows have theirs too: here only what the collection puts over them.
  std::erase_if(f, [](const auto& kv) {
    const std::string& k = kv.first;
    if (base::HasPrefix(k, "Device.NUSP_CellularTelemetry.Interface.")) return !base::HasSuffix(k, ".Presence");
    if (base::HasPrefix(k, "Device.Cellular.Interface.")) {
      // "Device.Cellular.Interface." is 26 characters long, so the search starts at the index and
      // finds the dot after it, however many digits it has: "Device.Cellular.Interface.12.Enable"
      // leaves "Enable".
      const std::string rest = k.substr(k.find('.', 26) + 1);
      // Has to come before the next line, which keeps whatever starts with "SMS.".
      if (rest == "SMS.StorageNumberOfEntries" || rest == "SMS.MessageNumberOfEntries") return true;
      return rest != "Enable" && rest != "Status" && rest != "SIMReferenceList" && !base::HasPrefix(rest, "SMS.");
    }
    return base::HasPrefix(k, "Device.TrustedElements.SIM.") ||
           base::HasPrefix(k, "Device.NUSP_CellularControl.Interface.");
  });
  // Access points are numbered apart from interfaces: AccessPoint.1 belongs to Interface.2, and
  // its alias ends in the interface's number. Under the Stale state each interface shows Enable
  // false and Status Unknown, although full was Roaming and v4 Home. IPVersion is 4 only where the
  // record says so, and -1 otherwise.
  const std::map<std::string, std::string> want = {
      {"Device.Cellular.InterfaceNumberOfEntries", "3"},
      {"Device.Cellular.AccessPointNumberOfEntries", "2"},
      {"Device.Cellular.RoamingEnabled", "true"},
      {"Device.Cellular.RoamingStatus", "Roaming"},
      {"Device.TrustedElements.SIMNumberOfEntries", "1"},
      {"Device.NUSP_CellularTelemetry.InterfaceNumberOfEntries", "3"},
      {"Device.NUSP_CellularTelemetry.DiscoveryState", "Stale"},
      {"Device.NUSP_CellularTelemetry.ConsecutiveEmptyDiscoveries", "0"},
      {"Device.NUSP_CellularControl.InterfaceNumberOfEntries", "3"},
      {"Device.NUSP_GNSS.ReceiverNumberOfEntries", "0"},
      {"Device.Cellular.Interface.1.Enable", "false"},
      {"Device.Cellular.Interface.1.Status", "Unknown"},
      {"Device.Cellular.Interface.1.SIMReferenceList", ""},
      {"Device.Cellular.Interface.1.SMS.Storage.1.Alias", "cpe-sms-storage-1"},
      {"Device.Cellular.Interface.1.SMS.Storage.1.Location", "ME"},
      {"Device.Cellular.Interface.1.SMS.Storage.1.Capacity", "30"},
      {"Device.Cellular.Interface.1.SMS.Storage.1.StorageAvailable", "false"},
      {"Device.Cellular.Interface.1.SMS.Storage.1.AvailableCapacity", "0"},
      {"Device.Cellular.Interface.1.SMS.Incoming.StorageRef", "Device.Cellular.Interface.1.SMS.Storage.1."},
      {"Device.Cellular.Interface.1.SMS.Incoming.CapacityLimit", "-1"},
      {"Device.Cellular.Interface.1.SMS.Outgoing.StorageRef", "Device.Cellular.Interface.1.SMS.Storage.1."},
      {"Device.Cellular.Interface.1.SMS.Outgoing.CapacityLimit", "-1"},
      {"Device.NUSP_CellularTelemetry.Interface.1.Presence", "Stale"},
      {"Device.Cellular.Interface.2.Enable", "false"},
      {"Device.Cellular.Interface.2.Status", "Unknown"},
      {"Device.Cellular.Interface.2.SIMReferenceList", "Device.TrustedElements.SIM.1."},
      {"Device.Cellular.Interface.2.SMS.Storage.1.Alias", "cpe-sms-storage-1"},
      {"Device.Cellular.Interface.2.SMS.Storage.1.Location", "SM"},
      {"Device.Cellular.Interface.2.SMS.Storage.1.Capacity", "0"},
      {"Device.Cellular.Interface.2.SMS.Storage.1.StorageAvailable", "true"},
      {"Device.Cellular.Interface.2.SMS.Storage.1.AvailableCapacity", "0"},
      {"Device.Cellular.Interface.2.SMS.Incoming.StorageRef", "Device.Cellular.Interface.2.SMS.Storage.1."},
      {"Device.Cellular.Interface.2.SMS.Incoming.CapacityLimit", "-1"},
      {"Device.Cellular.Interface.2.SMS.Outgoing.StorageRef", "Device.Cellular.Interface.2.SMS.Storage.1."},
      {"Device.Cellular.Interface.2.SMS.Outgoing.CapacityLimit", "-1"},
      {"Device.NUSP_CellularTelemetry.Interface.2.Presence", "Stale"},
      {"Device.Cellular.AccessPoint.1.Enable", "true"},
      {"Device.Cellular.AccessPoint.1.Alias", "cpe-cellular-apn-2"},
      {"Device.Cellular.AccessPoint.1.APN", "internet"},
      {"Device.Cellular.AccessPoint.1.Username", ""},
      {"Device.Cellular.AccessPoint.1.Password", ""},
      {"Device.Cellular.AccessPoint.1.Proxy", ""},
      {"Device.Cellular.AccessPoint.1.ProxyPort", "1"},
      {"Device.Cellular.AccessPoint.1.Interface", "Device.Cellular.Interface.2."},
      {"Device.Cellular.AccessPoint.1.IPVersion", "-1"},
      {"Device.Cellular.AccessPoint.1.Type", "default"},
      {"Device.Cellular.Interface.3.Enable", "false"},
      {"Device.Cellular.Interface.3.Status", "Unknown"},
      {"Device.Cellular.Interface.3.SIMReferenceList", ""},
      {"Device.Cellular.Interface.3.SMS.Storage.1.Alias", "cpe-sms-storage-1"},
      {"Device.Cellular.Interface.3.SMS.Storage.1.Location", "SM"},
      {"Device.Cellular.Interface.3.SMS.Storage.1.Capacity", "0"},
      {"Device.Cellular.Interface.3.SMS.Storage.1.StorageAvailable", "true"},
      {"Device.Cellular.Interface.3.SMS.Storage.1.AvailableCapacity", "0"},
      {"Device.Cellular.Interface.3.SMS.Incoming.StorageRef", "Device.Cellular.Interface.3.SMS.Storage.1."},
      {"Device.Cellular.Interface.3.SMS.Incoming.CapacityLimit", "-1"},
      {"Device.Cellular.Interface.3.SMS.Outgoing.StorageRef", "Device.Cellular.Interface.3.SMS.Storage.1."},
      {"Device.Cellular.Interface.3.SMS.Outgoing.CapacityLimit", "-1"},
      {"Device.NUSP_CellularTelemetry.Interface.3.Presence", "Stale"},
      {"Device.Cellular.AccessPoint.2.Enable", "true"},
      {"Device.Cellular.AccessPoint.2.Alias", "cpe-cellular-apn-3"},
      {"Device.Cellular.AccessPoint.2.APN", "internet"},
      {"Device.Cellular.AccessPoint.2.Username", ""},
      {"Device.Cellular.AccessPoint.2.Password", ""},
      {"Device.Cellular.AccessPoint.2.Proxy", ""},
      {"Device.Cellular.AccessPoint.2.ProxyPort", "1"},
      {"Device.Cellular.AccessPoint.2.Interface", "Device.Cellular.Interface.3."},
      {"Device.Cellular.AccessPoint.2.IPVersion", "4"},
      {"Device.Cellular.AccessPoint.2.Type", "default"},
  };
  EXPECT_EQ(f, want);
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
