// The GNSS cache's refresh task, and the gpsd client against loopback
// servers of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "internal/base/eventually_testing.hpp"
#include "internal/base/socket_testing.hpp"
#include "internal/nusp/platforms/host/gps.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;

// The refresh callback blocks on cv until release is set, so the test decides when the first
// refresh ends and can count the refreshes started while it hangs.
TEST(GNSSCache, RefreshSpacingAndOneAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> runs{0};
  auto now = std::make_shared<std::atomic<int64_t>>(0);  // seconds on a fake steady clock
  gnssCache cache(
      [&]() -> gpsReading {
        runs++;
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        auto g = std::make_shared<gpsInfo>();
        g->lat = 1;
        g->lon = 2;
        g->status = "Fix2D";
        return g;
      },
      [now] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now->load())); });
  // The first collections write nothing and start one refresh between them.
  std::vector<std::jthread> ts;
  std::atomic<int> some{0};
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { some += cache.take() != nullptr; });
  // Clearing the vector joins the threads, so some is final before it is checked. No reading can
  // exist yet, since the one refresh is still waiting for release.
  ts.clear();
  EXPECT_EQ(some.load(), 0);
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  {
    // release changes under mu so that the refresh cannot test it, miss the notify and then sleep
    // on.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return cache.take() != nullptr; }));
  EXPECT_EQ(runs.load(), 1);
  // The refresh began at second 0. At 9 the cache must serve the stored reading without a new run;
  // at 10, set below, the next take starts the second run, which passes straight through because
  // release stays true.
  now->store(9);
  Message m;
  collectGPSFrom(cache, m);
  EXPECT_EQ(m.Get("Device.NUSP_GNSS.Receiver.1.Status")->AsBytes().size(), 5u);
  EXPECT_EQ(runs.load(), 1);
  now->store(10);
  (void)cache.take();
  ASSERT_TRUE(Eventually([&] { return runs.load() == 2; }));
}

TEST(GNSSCache, LostFixClearsTheReading) {
  std::atomic<bool> fix{true};
  std::atomic<int> refreshes{0};
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  gnssCache cache(
      [&]() -> gpsReading {
        ++refreshes;
        if (!fix) return nullptr;
        auto g = std::make_shared<gpsInfo>();
        g->lat = 1;
        return g;
      },
      [now] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now->load())); });
  (void)cache.take();
  // The clock stands at 0 while this polls, so no further refresh comes due and the count below
  // reaches 2 only through the next one.
  ASSERT_TRUE(Eventually([&] { return cache.take() != nullptr; }));
  // A refresh that finds nothing keeps a fix younger than the limit...
  fix = false;
  // The fix dates from second 0, so it is 20 seconds old here and 30 at the last step.
  now->store(20);
  (void)cache.take();
  ASSERT_TRUE(Eventually([&] { return refreshes.load() == 2; }));
  EXPECT_NE(cache.take(), nullptr);
  // ...and drops it once it is that old.
  now->store(30);
  (void)cache.take();
  ASSERT_TRUE(Eventually([&] { return cache.take() == nullptr; }));
}

// A loopback listener on a free port; serve runs per accepted connection.
class loopbackServer {
 public:
  explicit loopbackServer(std::function<void(base::PollSocket)> serve) : serve_(std::move(serve)) {
    fd_ = base::testing::ListenLoopbackTCP(4, port_);
    EXPECT_NE(fd_, base::kNoSocket);
    // Without serve there is no accept thread: a client still connects through the listen backlog
    // but never gets a greeting.
    if (serve_) {
      t_ = std::jthread([this] {
        const base::PollSocket c = ::accept(fd_, nullptr, nullptr);
        if (c != base::kNoSocket) {
          serve_(c);
          base::CloseSocket(c);
        }
      });
    }
  }
  ~loopbackServer() {
    ::shutdown(fd_, base::kShutdownBoth);
    // The thread may still sit in accept when no client came. It has to be woken before the
    // assignment to t_ joins it, and fd_ is closed only after that join, as the thread uses it.
    if (serve_) base::testing::WakeLoopbackAccept(port_);
    t_ = {};
    base::CloseSocket(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  std::function<void(base::PollSocket)> serve_;
  base::PollSocket fd_ = base::kNoSocket;
  uint16_t port_ = 0;
  std::jthread t_;
};

void sendText(base::PollSocket fd, const std::string& s) {
  (void)::send(fd, s.data(), static_cast<int>(s.size()), base::kSendNoSignal);
}

// Reads byte by byte so that nothing past the newline is consumed. A close or error also ends the
// line, which lets a server wait here until its client is gone.
std::string readLine(base::PollSocket fd) {
  std::string s;
  char c;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') s.push_back(c);
  return s;
}

TEST(GPSDClient, WatchesAndReadsOneWindow) {
  std::string watch;
  loopbackServer srv([&](base::PollSocket c) {
    sendText(c, R"({"class":"VERSION","release":"3.22","proto_major":3,"proto_minor":14})" "\n");
    watch = readLine(c);
    std::string tooLong(kMaxGPSDLine + 10, 'x');  // dropped whole
    tooLong += '\n';
    sendText(c, tooLong);
    sendText(c, R"({"class":"TPV","mode":3,"lat":48.1,"lon":11.5,"alt":520.5,"speed":2.5,"time":"2026-03-01T12:00:00.000Z"})" "\n");
    sendText(c, R"({"class":"SKY","satellites":[{"PRN":5,"used":true},{"PRN":7,"used":true}]})" "\n");
    sendText(c, R"({"class":"SKY","satellites":[{"PRN":5,"used":true},{"PRN":7,"used":true}]})" "\n");
    (void)readLine(c);  // until the client closes
  });
  gpsdOptions o;
  o.port = srv.port();
  auto g = gpsFromGPSD(o);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(watch, R"(?WATCH={"enable":true,"json":true})");
  EXPECT_DOUBLE_EQ(g->lat, 48.1);
  EXPECT_DOUBLE_EQ(g->alt, 520.5);
  // 2.5 m/s times 3.6 gives 9 km/h.
  EXPECT_DOUBLE_EQ(g->speed, 9);
  EXPECT_EQ(g->satellites, 2);
  EXPECT_EQ(g->status, "Fix3D");
  EXPECT_EQ(g->protocol, "gpsd");
}

TEST(GPSDClient, NoPositionOrSilentPeerGivesNone) {
  loopbackServer noPos([](base::PollSocket c) {
    sendText(c, R"({"class":"VERSION"})" "\n");
    (void)readLine(c);
    sendText(c, R"({"class":"TPV","mode":1})" "\n");
    (void)readLine(c);
  });
  gpsdOptions o;
  o.port = noPos.port();
  EXPECT_EQ(gpsFromGPSD(o), nullptr);

  // Accepts and never greets: the connect bound ends the attempt.
  std::atomic<bool> done{false};
  loopbackServer silent([&](base::PollSocket) {
    while (!done) std::this_thread::sleep_for(10ms);
  });
  o.port = silent.port();
  o.connectLimit = 300ms;
  EXPECT_EQ(gpsFromGPSD(o), nullptr);
  // Must come before silent is destroyed: its destructor joins the thread that loops until done is
  // set.
  done = true;

  // Nothing accepts here, yet the connect succeeds through the backlog, so the 300 ms limit still
  // set in o ends the attempt.
  loopbackServer closed(nullptr);
  o.port = closed.port();
  EXPECT_EQ(gpsFromGPSD(o), nullptr);
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
