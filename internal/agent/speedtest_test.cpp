/*
 * Checks the agent's speed-test code from schedule to published parameters: the first delay, the
 * saved state, the conversion of server figures, the telemetry backend and the server list, with
 * one check of the self-updater at the end. Managers get their path, clock and run function from
 * the test, so no network or real waiting is involved. The path and clock are set before load() or
 * measure(), because both work from them. The clock lambdas capture a local time by reference, so
 * moving that variable moves the manager's time. State files live in a Scratch directory that goes
 * away with the test.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/agent/speedtest.hpp"
#include "internal/agent/speedtest_client.hpp"
#include "internal/base/files.hpp"
#include "internal/base/timefmt.hpp"

namespace rodiravo::agent {
namespace {

using namespace std::chrono_literals;
constexpr const char* kObj = "Device.NUSP_NetworkTelemetry.SpeedTest.";

// The parse result is dereferenced unchecked, so pass only literals that are valid RFC 3339.
base::TimePoint at(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

// A private directory for one test. Its name joins the process id and the object's own address, so
// test processes running side by side, and two Scratch objects alive in one process, do not share
// files. The destructor removes the whole tree, including subdirectories the code under test has
// made.
struct Scratch {
  std::string dir = (std::filesystem::temp_directory_path() / ("speedtest-" + std::to_string(::getpid()) + "-" +
                                                              std::to_string(reinterpret_cast<uintptr_t>(this))))
                        .string();
  Scratch() { std::filesystem::create_directories(dir); }
  ~Scratch() { std::filesystem::remove_all(dir); }
  std::string file(const char* n) const { return dir + "/" + n; }
};

// The observation time is left to the caller: a real time stands for a finished measurement, and
// kZeroTime shows whether measure() fills in the time itself.
networkSpeedResult sample(base::TimePoint t) {
  networkSpeedResult r;
  r.DownloadBPS = 100000000;
  r.UploadBPS = 20000000;
  r.LatencyMS = 18;
  r.JitterMS = 2;
  r.ServerID = "42";
  r.ServerName = "Town";
  r.ServerSponsor = "ISP";
  r.Source = publicSpeedTestSource;
  r.ObservedAt = t;
  return r;
}

// The delay is a fixed function of the id, so a device gets the same one after each restart.
// Surrounding white space must not change it, and an empty id still gets a delay. The loop checks
// the bounds, 5 to 60 minutes inclusive, for ids whose exact value does not matter.
TEST(SpeedSchedule, FirstAttemptDelayFromTheDeviceID) {
  EXPECT_EQ(networkSpeedInitialDelay("abc"), 24min);
  EXPECT_EQ(networkSpeedInitialDelay("  abc \n"), 24min);
  EXPECT_EQ(networkSpeedInitialDelay(""), 42min);
  for (const char* id : {"x", "device-1", "0123456789abcdef"}) {
    auto d = networkSpeedInitialDelay(id);
    EXPECT_GE(d, 5min);
    EXPECT_LE(d, 60min);
  }
}

// Each case loads one file at a fixed noon and compares status, next attempt and due(). Two forms
// are accepted: the versioned object with attempt times, and a bare result. A file that is
// missing, malformed or without usable rates leaves the manager as if new: Scheduled, no next
// time, and due at once.
TEST(SpeedState, LoadsBothFileFormsAndTheirEdges) {
  const auto now = at("2026-03-02T12:00:00Z");
  // Observed 30 hours before now. Where no next attempt is stored, it is derived as the
  // observation plus 24 hours: 06:00 on 1 March gives 06:00 on 2 March, six hours before noon, so
  // the manager is due.
  const std::string good = R"({"download_bps":100,"upload_bps":50,"latency_ms":3,"jitter_ms":1,"server_id":"7",)"
                           R"("server_name":"N","server_sponsor":"S","source":"speedtest.net","observed_at":"2026-03-01T06:00:00Z"})";
  struct Case {
    const char* name;
    std::string file;
    bool result;
    const char* next;  // "" zero
    bool due;
    const char* status;
  };
  const Case cases[] = {
      {"missing", "", false, "", true, "Scheduled"},
      {"not json", "{{{", false, "", true, "Scheduled"},
      {"v1 next 3 h ahead",
       R"({"version":1,"result":)" + good + R"(,"last_attempt_at":"2026-03-01T06:00:00Z","next_attempt_at":"2026-03-02T15:00:00Z"})",
       true, "2026-03-02T15:00:00Z", false, "Ready"},
      {"v1 30 h old, zero next",
       R"({"version":1,"result":)" + good + R"(,"last_attempt_at":"0001-01-01T00:00:00Z","next_attempt_at":"0001-01-01T00:00:00Z"})",
       true, "2026-03-02T06:00:00Z", true, "Ready"},
      {"v1 failed, no result",
       R"({"version":1,"result":{"download_bps":0},"last_attempt_at":"2026-03-02T10:00:00Z","next_attempt_at":"2026-03-02T16:00:00Z","last_attempt_failed":true})",
       false, "2026-03-02T16:00:00Z", false, "RetryScheduled"},
      {"bare result", good, true, "2026-03-02T06:00:00Z", true, "Ready"},
      {"bare zero rate", R"({"download_bps":0,"upload_bps":50,"observed_at":"2026-03-01T06:00:00Z"})", false, "", true,
       "Scheduled"},
      {"bare wrong type", R"({"download_bps":"fast","upload_bps":50,"observed_at":"2026-03-01T06:00:00Z"})", false, "",
       true, "Scheduled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    networkSpeedManager m;
    m.path = s.file("network-speed.json");
    m.now = [&] { return now; };
    // An empty text means no file is written at all, which is how the "missing" case differs from
    // a file with bad content.
    if (!c.file.empty()) {
      // WriteFile returns an error object that is true on failure, hence ASSERT_FALSE for success.
      ASSERT_FALSE(base::WriteFile(m.path, c.file, 0600));
    }
    m.load();
    auto t = m.telemetry();
    EXPECT_EQ(t.Valid, c.result);
    EXPECT_EQ(t.Status, c.status);
    EXPECT_EQ(t.NextTryAt, *c.next ? at(c.next) : base::kZeroTime);
    EXPECT_EQ(m.due(), c.due);
    if (c.result) {
      EXPECT_EQ(t.Result.ServerName, "N");
    }
  }
}

// One manager is taken through success, a skipped call, failure, restart, an unwritable path and a
// blank path. The steps depend on each other: each sets the clock relative to the next attempt
// left by the step before.
TEST(SpeedState, AttemptsWriteTheFileAndFailuresKeepTheResult) {
  Scratch s;
  auto now = at("2026-03-02T10:00:00Z");
  networkSpeedManager m;
  // The state subdirectory does not exist yet, so this also checks that saving creates the missing
  // parent.
  m.path = s.file("state/network-speed.json");
  m.now = [&] { return now; };
  base::Result<networkSpeedResult> next = sample(base::kZeroTime);
  // The lambda reads next by reference, so assigning to next later changes what the following run
  // returns.
  m.run = [&](const base::Context&) { return next; };
  ASSERT_FALSE(m.measure(base::Background()));
  // The exact text fixes the field order and two rules: a zero ObservedAt is replaced by the
  // attempt time, and last_attempt_failed is left out when false.
  EXPECT_EQ(*base::ReadFile(m.path),
            R"({"version":1,"result":{"download_bps":100000000,"upload_bps":20000000,"latency_ms":18,"jitter_ms":2,)"
            R"("server_id":"42","server_name":"Town","server_sponsor":"ISP","source":"speedtest.net",)"
            R"("observed_at":"2026-03-02T10:00:00Z"},"last_attempt_at":"2026-03-02T10:00:00Z",)"
            R"("next_attempt_at":"2026-03-03T10:00:00Z"})");
  // Not due again for 24 h: no second run.
  next = base::Error::New("must not run");
  // 09:00 on 3 March is one hour before the next attempt, so measure() returns no error without
  // calling run, whose error would otherwise show up here.
  now += 23h;
  EXPECT_FALSE(m.measure(base::Background()));
  EXPECT_EQ(m.telemetry().Status, "Ready");

  // A failure at 10:00 the next day: retry at 16:00, previous values served.
  now = at("2026-03-03T10:00:00Z");
  next = base::Error::New("discover speedtest.net servers: boom");
  EXPECT_EQ(m.measure(base::Background()).Text(), "discover speedtest.net servers: boom");
  auto t = m.telemetry();
  EXPECT_EQ(t.Status, "RetryScheduled");
  EXPECT_EQ(t.NextTryAt, at("2026-03-03T16:00:00Z"));
  EXPECT_EQ(t.Result.DownloadBPS, 100000000u);
  EXPECT_NE(base::ReadFile(m.path)->find(R"("last_attempt_failed":true)"), std::string::npos);

  // The state survives a restart.
  networkSpeedManager again;
  again.path = m.path;
  again.now = m.now;
  again.load();
  EXPECT_EQ(again.telemetry().Status, "RetryScheduled");
  EXPECT_EQ(again.telemetry().NextTryAt, at("2026-03-03T16:00:00Z"));
  EXPECT_EQ(again.snapshot().first.ServerID, "42");

  // A state file that cannot be written: both errors.
  m.path = "/dev/null/network-speed.json";
  // Exactly the stored retry time; a next attempt equal to now counts as due.
  now = at("2026-03-03T16:00:00Z");
  auto err = m.measure(base::Background());
  EXPECT_EQ(err.Text().rfind("discover speedtest.net servers: boom\npersist speed-test retry state: "
                             "create data model cache directory: ", 0),
            0u)
      << err.Text();
  // A blank path: attempts run, nothing is written.
  m.path = "  ";
  // The failure at 16:00 set the retry for 22:00, and six hours on is that very moment.
  now += 6h;
  next = sample(base::kZeroTime);
  EXPECT_FALSE(m.measure(base::Background()));
  EXPECT_EQ(m.telemetry().Status, "Ready");
}

// Rates arrive in bytes per second and are multiplied by 8 before the fraction is cut: 1250000.9 *
// 8 = 10000007.2 gives 10000007, whereas cutting first would give 10000000. Latency 18.9 is cut to
// 18, a negative jitter becomes 0, and the id and name are trimmed.
TEST(SpeedState, ServerFiguresBecomeTheResult) {
  speedTestServer s;
  s.ID = " 9 ";
  s.Name = "Town ";
  s.DLSpeed = 12500000;
  s.ULSpeed = 1250000.9;
  s.LatencyMS = 18.9;
  s.JitterMS = -3;
  auto r = speedResultFromServer(s);
  EXPECT_EQ(r.DownloadBPS, 100000000u);
  EXPECT_EQ(r.UploadBPS, 10000007u);
  EXPECT_EQ(r.LatencyMS, 18u);
  EXPECT_EQ(r.JitterMS, 0u);
  EXPECT_EQ(r.ServerID, "9");
  EXPECT_EQ(r.ServerName, "Town");
}

// An inner backend with a known answer. It expects an empty path list, because the wrapper asks it
// for everything and filters afterwards. The stale Status must be replaced by the wrapper, and the
// path ending in X shares the telemetry prefix except for the dot, so a filter on bare text would
// wrongly let it through.
class innerBackend : public nusp::DataBackend {
 public:
  base::Error fail;
  base::Result<nusp::Message> Collect(const base::Context&, nusp::PathList paths) override {
    EXPECT_TRUE(paths.empty());
    if (fail) return fail;
    nusp::Message m;
    m.DeviceID = "dev";
    m.SetString("Device.DeviceInfo.Manufacturer", "Acme");
    m.SetString(std::string(kObj) + "Status", "stale");
    m.SetString("Device.NUSP_NetworkTelemetryX", "other");
    return m;
  }
  base::Error Delete(const base::Context&, nusp::PathList) override { return nusp::ErrPathUnsupported; }
  base::Error Set(const base::Context&, std::string_view path, const nusp::Value&) override {
    return nusp::PathNotFound(path);
  }
};

TEST(SpeedBackend, CollectFiltersSortsAndPassesWrites) {
  auto inner = std::make_shared<innerBackend>();
  auto speed = std::make_shared<networkSpeedManager>();
  speed->path = "";
  speed->scheduleInitialAttempt(at("2026-03-02T10:24:00Z"));
  auto b = newNetworkTelemetryBackend(inner, speed);
  // The same path twice, once padded: paths are trimmed, and a repeated one does not repeat
  // fields.
  std::vector<std::string> want = {" Device.NUSP_NetworkTelemetry. ", "Device.NUSP_NetworkTelemetry."};
  auto r = b->Collect(base::Background(), want);
  ASSERT_TRUE(r);
  std::vector<std::string> paths;
  for (const auto& f : r->Fields()) paths.push_back(f.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{std::string(kObj) + "IntervalSeconds", std::string(kObj) + "NextRunAt",
                                             std::string(kObj) + "Status"}));
  EXPECT_EQ(r->DeviceID, "dev");
  EXPECT_EQ(r->Get(std::string(kObj) + "Status")->AsString(), "Scheduled");
  EXPECT_EQ(r->Get(std::string(kObj) + "IntervalSeconds")->AsUint(), 86400u);

  // Everything: the inner message in its order, the stale value replaced in place.
  r = b->Collect(base::Background(), {});
  ASSERT_TRUE(r);
  // Three inner fields plus IntervalSeconds and NextRunAt, which are appended; Status takes over
  // the slot of the stale value at index 1.
  ASSERT_EQ(r->Fields().size(), 5u);
  EXPECT_EQ(r->Fields()[1].Path, std::string(kObj) + "Status");
  EXPECT_EQ(r->Fields()[1].Val.AsString(), "Scheduled");
  EXPECT_EQ(r->Fields()[3].Path, std::string(kObj) + "IntervalSeconds");

  // A valid result adds the nine result parameters.
  auto withResult = std::make_shared<networkSpeedManager>();
  Scratch s;
  withResult->path = s.file("n.json");
  base::WriteFile(withResult->path, encodeNetworkSpeedCache(1, sample(at("2026-03-02T09:00:00Z")), base::kZeroTime,
                                                            base::kZeroTime, false), 0600);
  withResult->load();
  r = newNetworkTelemetryBackend(inner, withResult)->Collect(base::Background(), want);
  ASSERT_TRUE(r);
  // Nine result parameters plus Status, IntervalSeconds and NextRunAt. The stored next attempt is
  // zero, so it is derived from the observation time.
  EXPECT_EQ(r->Fields().size(), 12u);  // no LastAttemptAt
  EXPECT_EQ(r->Get(std::string(kObj) + "DownloadBps")->AsUint(), 100000000u);
  EXPECT_EQ(r->Get(std::string(kObj) + "ObservedAt")->AsTime(), at("2026-03-02T09:00:00Z"));

  // No manager: Unavailable.
  r = newNetworkTelemetryBackend(inner, nullptr)->Collect(base::Background(), want);
  EXPECT_EQ(r->Get(std::string(kObj) + "Status")->AsString(), "Unavailable");

  // Writes go to the inner backend even for a path the wrapper itself publishes, so the error is
  // the inner one.
  auto err = b->Set(base::Background(), std::string(kObj) + "Status", nusp::String("Ready"));
  EXPECT_EQ(err.Text(), "nusp: path not found: Device.NUSP_NetworkTelemetry.SpeedTest.Status");
  inner->fail = base::Error::New("inner down");
  EXPECT_EQ(b->Collect(base::Background(), want).error().Text(), "inner down");
  // The wrapper offers DataAdder although innerBackend has no Add; the call must then report an
  // unsupported path.
  auto* adder = dynamic_cast<nusp::DataAdder*>(b.get());
  ASSERT_NE(adder, nullptr);
  EXPECT_TRUE(base::Is(adder->Add(base::Background(), "Device.X.", nullptr).error(), nusp::ErrPathUnsupported));
}

// Of the five entries two stay: the ftp URL, the bare number and the entry whose url is a number
// are skipped without failing the list. A numeric id is accepted and becomes text. A top level
// that is not an array, or nesting that is too deep, fails the whole parse.
TEST(SpeedServers, ListParsing) {
  auto r = parseSpeedTestServers(R"([{"url":"http://a:8080/speedtest/upload.php","name":"A","sponsor":"S","id":"1",
    "distance":12.5},{"url":"ftp://x","id":"2"},{"id":3,"url":"https://b/upload.php"},7,{"url":5}])");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Name, "A");
  EXPECT_EQ((*r)[0].Distance, 12.5);
  EXPECT_EQ((*r)[1].ID, "3");
  EXPECT_FALSE(parseSpeedTestServers("{}"));
  EXPECT_FALSE(parseSpeedTestServers("[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]"));
  speedTestClient c({});
  std::vector<speedTestServer> list(3);
  list[0].ID = "far", list[0].Distance = 90;
  list[1].ID = "near", list[1].Distance = 2;
  // No distance is set here, and such an entry must not rank ahead of a known distance of 2.
  list[2].ID = "unknown";
  auto chosen = c.FindServer(list, {});
  EXPECT_EQ((*chosen)[0].ID, "near");
  // A requested id outweighs distance, so the server at 90 comes first.
  EXPECT_EQ((*c.FindServer(list, {"far"}))[0].ID, "far");
  EXPECT_FALSE(c.FindServer({}, {}));
}

}  // namespace
}  // namespace rodiravo::agent

#include "internal/agent/self_update.hpp"

namespace rodiravo::agent {
namespace {

// A leading v and the build suffix after + do not count in the comparison, so v1.0.86+abc already
// equals 1.0.86 and the answer is false, meaning no update. A target that is not three numbers is
// an error.
TEST(SelfUpdater, ForwardsToTheManager) {
  auto u = NewSelfUpdater("v1.0.86+abc");
  auto r = u->CheckAndUpdate(base::Background(), "1.0.86");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(u->CheckAndUpdate(base::Background(), "x").error().Text(),
            "parse target version: version \"x\" is not major.minor.patch");
}

}  // namespace
}  // namespace rodiravo::agent
