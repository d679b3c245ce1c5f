// The gpsd client against Debian's gpsd, fed an NMEA log by gpsfake, in a
// network namespace of the test's own; gpspipe -w reads the same daemon.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "internal/base/debian_testing.hpp"
#include "internal/base/command.hpp"
#include "internal/base/env.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/base/files.hpp"
#include "internal/base/json.hpp"
#include "internal/base/netns_testing.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/testdata_testing.hpp"
#include "internal/nusp/platforms/host/gps.hpp"
#include "tools/testhub/process.hpp"

namespace rodiravo::nusp::platforms {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::Eventually;

base::Result<base::CommandOutput> runCmd(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds limit = 60s) {
  base::CommandOptions o;
  o.timeout = limit;
  return base::RunCommand(base::Background(), argv.front(), {argv.begin() + 1, argv.end()}, o);
}


class GPSDNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    auto ns = nets_.Add("gps");
    ASSERT_TRUE(ns) << ns.error().Text();
    ns_ = *ns;
    auto work = nets_.TempDir("gps");
    ASSERT_TRUE(work) << work.error().Text();
    work_ = *work;
  }
  void TearDown() override {
    gpsfake_.Stop(5000ms);
    nets_.Remove();
  }
  // gpsd fed the log by gpsfake, one sentence every cycle seconds (the log
  // has six a fix). 0: started; 1: gpsd cannot be had here; 2: failed.
  int startGpsfake(const std::string& cycle) {
    const std::string cache = "/tmp/rodiravo-test-gpsd";
    const std::string root = cache + "/root";
    if (base::testing::UnpackedDebianProgram(cache, "gpsd gpsd-clients python3-gps libgps28", "usr/bin/gpsfake").empty()) {
      if (base::Getenv("CI") != "true") return 1;
      ADD_FAILURE() << "gpsd could not be fetched";
      return 2;
    }
    const std::string libs = "LD_LIBRARY_PATH=" + root + "/usr/lib/x86_64-linux-gnu";
    auto c = tools::testhub::ChildProcess::Start(
        {"ip", "netns", "exec", ns_, "env", "PYTHONPATH=" + root + "/usr/lib/python3/dist-packages", libs,
         "GPSD_HOME=" + root + "/usr/sbin", "/usr/bin/python3", root + "/usr/bin/gpsfake", "-n", "-q", "-P", "2947",
         "-c", cycle, rodiravo::testing::Testdata("gnss.nmea")},
        work_ + "/gpsfake.log");
    if (!c) {
      ADD_FAILURE() << c.error().Text();
      return 2;
    }
    gpsfake_ = std::move(*c);
    return 0;
  }
  // Waits for gpsfake's gpsd to serve its first report. gpsfake hands gpsd
  // its device over gpsd's control socket once the socket's file exists
  // and gives up silently when that connect fails (gpsd binds before it
  // listens): on a loaded machine a run then served nothing at all. Such a
  // run is started again, at most three times.
  bool firstReport(const std::string& cycle, const std::function<bool()>& served) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) {
        gpsfake_.Stop(5000ms);
        if (startGpsfake(cycle) != 0) return false;
      }
      if (Eventually(served, 60000ms)) return true;
    }
    return false;
  }
  std::string ns_, work_;
  base::testing::NetnsFixture nets_;
  tools::testhub::ChildProcess gpsfake_;
};

TEST_F(GPSDNamespace, ReadingMatchesGpspipe) {
  const std::string root = "/tmp/rodiravo-test-gpsd/root";
  const std::string libs = "LD_LIBRARY_PATH=" + root + "/usr/lib/x86_64-linux-gnu";
  if (int r = startGpsfake("0.1")) {
    if (r == 1) GTEST_SKIP() << "gpsd cannot be fetched";
    return;
  }
  // gpspipe's view of the same daemon: the last TPV and SKY of a run.
  nlohmann::json tpv, sky;
  ASSERT_TRUE(firstReport("0.1", [&] {
    // Bounded per try: a gpspipe that came before gpsd had its device waits
    // for reports that never reach it.
    auto r = runCmd({"ip", "netns", "exec", ns_, "env", libs, root + "/usr/bin/gpspipe", "-w", "-n", "12"}, 15s);
    if (!r) return false;
    for (const auto& line : base::Split(r->stdout_text, "\n")) {
      auto j = base::ParseJSON(line);
      if (!j || !j->is_object()) continue;
      if ((*j)["class"] == "TPV" && j->contains("lat")) tpv = *j;
      if ((*j)["class"] == "SKY" && j->contains("satellites")) sky = *j;
    }
    return !tpv.is_null() && !sky.is_null();
  })) << base::ReadFile(work_ + "/gpsfake.log").value_or("");
  int64_t used = 0;
  for (const auto& s : sky["satellites"]) used += s.value("used", false) ? 1 : 0;

  // A window of several cycles: more than one SKY report comes in.
  gpsdOptions o;
  o.window = 3000ms;
  gpsReading g;
  base::testing::OnThreadInNetns(ns_, [&] { g = gpsFromGPSD(o); });
  ASSERT_NE(g, nullptr);
  EXPECT_DOUBLE_EQ(g->lat, tpv["lat"].get<double>());
  EXPECT_DOUBLE_EQ(g->lon, tpv["lon"].get<double>());
  EXPECT_DOUBLE_EQ(g->alt, tpv["alt"].get<double>());
  EXPECT_DOUBLE_EQ(g->speed, tpv["speed"].get<double>() * 3.6);
  EXPECT_EQ(g->fix, tpv["mode"] == 3 ? "3D" : "2D");
  EXPECT_EQ(g->status, "Fix3D");
  EXPECT_EQ(g->satellites, used);  // one SKY report's count, however many came
  EXPECT_EQ(used, 8);
  EXPECT_EQ(base::FormatRFC3339Nano(g->timestamp), "2026-03-01T12:35:19Z");
  EXPECT_EQ(g->protocol, "gpsd");
}

// A 1 Hz receiver: every read with the default window has a position.
TEST_F(GPSDNamespace, EveryReadOfA1HzReceiverHasAFix) {
  if (int r = startGpsfake("0.1667")) {
    if (r == 1) GTEST_SKIP() << "gpsd cannot be fetched";
    return;
  }
  gpsReading first;
  ASSERT_TRUE(firstReport("0.1667", [&] {
    base::testing::OnThreadInNetns(ns_, [&] { first = gpsFromGPSD({.window = 3000ms}); });
    return first != nullptr;
  })) << base::ReadFile(work_ + "/gpsfake.log").value_or("");
  int fixes = 0;
  base::testing::OnThreadInNetns(ns_, [&] {
    for (int i = 0; i < 30; i++) fixes += gpsFromGPSD() != nullptr;
  });
  EXPECT_EQ(fixes, 30);
}

TEST_F(GPSDNamespace, SilentListenerFallsBackToFiles) {
  const std::string file = work_ + "/gps_info.txt";
  ASSERT_FALSE(base::WriteFile(file, std::string_view("latitude=-33.8688, longitude=151.2093, altitude=58\n"), 0644));
  gpsReading g;
  base::testing::OnThreadInNetns(ns_, [&] {
    // Accepts (the backlog completes the handshake) and never speaks.
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(2947);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l, 4), 0);
    g = collectGPSInfoFrom({}, {work_ + "/missing", file});
    ::close(l);
  });
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->modemPath, file);
  EXPECT_EQ(g->protocol, "file");
  EXPECT_DOUBLE_EQ(g->lat, -33.8688);
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
