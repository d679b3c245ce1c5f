// The speed-test client against a stand-in server in a namespace of its
// own, behind a veth shaped with tc tbf (40 Mbit/s towards us, 10 back).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sched.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "internal/agent/speedtest.hpp"
#include "internal/agent/speedtest_client.hpp"
#include "internal/base/command.hpp"
#include "internal/base/env.hpp"
#include "internal/base/format.hpp"
#include "internal/base/netns_testing.hpp"

namespace rodiravo::agent {
namespace {

using namespace std::chrono_literals;

// A failed command is a fatal gtest failure: during SetUp it keeps the test body from running,
// while TearDown still runs.
void sh(const std::string& prog, const std::vector<std::string>& args) {
  auto r = base::RunCommand(base::Background(), prog, args, {.timeout = 20s});
  ASSERT_TRUE(r) << r.error().Text();
}

class ShapedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
    // With a proxy set, requests could leave through it instead of the shaped link.
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) base::Unsetenv(v);
    int pid = ::getpid();
    auto made = nets.Add("st");
    ASSERT_TRUE(made) << made.error().Text();
    ns = *made;
    a = "vsa" + std::to_string(pid);
    b = "vsb" + std::to_string(pid);
    std::string net = base::Sprintf("10.213.%d.", pid % 250);
    ours = net + "1";
    theirs = net + "2";
    // One step: the root namespace's end never stands without the other.
    sh("ip", {"link", "add", a, "type", "veth", "peer", "name", b, "netns", ns});
    sh("ip", {"addr", "add", ours + "/24", "dev", a});
    sh("ip", {"link", "set", a, "up"});
    sh("ip", {"netns", "exec", ns, "ip", "addr", "add", theirs + "/24", "dev", b});
    sh("ip", {"netns", "exec", ns, "ip", "link", "set", b, "up"});
    // Towards us: the server's egress; back: ours.
    sh("ip", {"netns", "exec", ns, "tc", "qdisc", "add", "dev", b, "root", "tbf", "rate", "40mbit", "burst", "64kb",
              "latency", "100ms"});
    sh("tc", {"qdisc", "add", "dev", a, "root", "tbf", "rate", "10mbit", "burst", "32kb", "latency", "100ms"});
    // Comes last, since the server binds to theirs, which must already be on the interface.
    startServer();
  }
  // Also runs after a skip or a half-finished SetUp, hence the checks. The server is stopped
  // before the join because listen_after_bind blocks its thread until then. Deleting our end of
  // the veth pair removes the peer as well.
  void TearDown() override {
    if (srv) srv->stop();
    if (thread.joinable()) thread.join();
    if (!ns.empty()) (void)base::RunCommand(base::Background(), "ip", {"link", "del", a}, {.timeout = 20s});
    nets.Remove();
  }
  void startServer() {
    srv = std::make_unique<httplib::Server>();
    // The handler reads failing and port when a request arrives, so a test may set failing after
    // SetUp, and port is known by the time a client asks.
    srv->Get("/servers", [this](const httplib::Request&, httplib::Response& res) {
      if (failing) {
        res.status = 500;
        return;
      }
      // The blanks around the name let the test see that they are trimmed. The URL names the
      // upload endpoint; the client derives the other two paths from it.
      res.set_content(base::Sprintf(R"([{"url":"http://%s:%d/speedtest/upload.php","name":" Stand-in ",)"
                                    R"("sponsor":"Test ISP","id":"4711","distance":3}])",
                                    theirs, port),
                      "application/json");
    });
    srv->Get("/speedtest/latency.txt", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("test=test\n", "text/plain");
    });
    srv->Get("/speedtest/random4000x4000.jpg", [](const httplib::Request&, httplib::Response& res) {
      static const std::string piece(64 * 1024, 'r');
      // 256 MiB takes over 50 s at 40 Mbit/s, so a 6 s test ends before a single download does and
      // the link stays busy.
      res.set_content_provider(size_t(256) << 20, "image/jpeg", [](size_t, size_t len, httplib::DataSink& sink) {
        return sink.write(piece.data(), std::min(len, piece.size()));
      });
    });
    // httplib has read the whole body before this handler runs, so a 200 reply means the upload
    // really crossed the link, as the client's counting by completed requests assumes.
    srv->Post("/speedtest/upload.php", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("size=" + std::to_string(req.body.size()), "text/plain");
    });
    std::promise<int> bound;
    auto f = bound.get_future();
    thread = std::thread([this, &bound] {
      // Only this thread enters the namespace; the sockets it makes stay there.
      base::testing::InNetns in(ns);
      if (!in.ok()) {
        // A value must be set on this path too, or f.get() below would wait forever.
        bound.set_value(-1);
        return;
      }
      int p = srv->bind_to_any_port(theirs);
      bound.set_value(p);
      if (p > 0) srv->listen_after_bind();
    });
    // Blocks until the thread has bound its socket, so connections are accepted from here on and
    // bound outlives its use in the thread.
    port = f.get();
    ASSERT_GT(port, 0);
  }
  speedTestClient client() {
    base::HttpClientOptions ho;
    ho.timeout = 60s;
    ho.user_agent = "rodiravo-network-capacity/1";
    speedTestClientOptions o;
    o.HTTP = std::make_shared<base::HttpClient>(ho);
    o.ServersURL = base::Sprintf("http://%s:%d/servers", theirs, port);
    // Downloads warm up for 1.2 s and are measured for 4.8 s; uploads use the whole 6 s.
    o.TestDuration = 6s;
    o.PingCount = 5;
    return speedTestClient(o);
  }

  std::string ns, a, b, ours, theirs;
  base::testing::NetnsFixture nets;
  bool failing = false;
  int port = 0;
  std::unique_ptr<httplib::Server> srv;
  std::thread thread;
};

TEST_F(ShapedServer, RatesServedMatchTheShaping) {
  auto c = client();
  auto speed = std::make_shared<networkSpeedManager>();
  speed->path = "";
  speed->run = [&](const base::Context& ctx) { return runSpeedTestWith(ctx, c); };
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kSpeedTestDeadline);
  ASSERT_FALSE(speed->measure(ctx));
  cancel();
  // An inner backend that contributes nothing, so the values read below come from the speed-test
  // layer.
  class none : public nusp::DataBackend {
    base::Result<nusp::Message> Collect(const base::Context&, nusp::PathList) override { return nusp::Message(); }
    base::Error Delete(const base::Context&, nusp::PathList) override { return {}; }
    base::Error Set(const base::Context&, std::string_view, const nusp::Value&) override { return {}; }
  };
  auto msg = newNetworkTelemetryBackend(std::make_shared<none>(), speed)->Collect(base::Background(), {});
  ASSERT_TRUE(msg);
  const std::string obj = "Device.NUSP_NetworkTelemetry.SpeedTest.";
  uint64_t down = msg->Get(obj + "DownloadBps")->AsUint();
  uint64_t up = msg->Get(obj + "UploadBps")->AsUint();
  // The shaper's burst and the socket buffers count into a 6 s window, and a
  // busy machine serves less: the rates are checked for what the client's
  // arithmetic decides (bits, per second, which direction), not to the percent.
  EXPECT_GT(down, 40e6 * 0.5) << down;
  EXPECT_LT(down, 40e6 * 1.5) << down;
  EXPECT_GT(up, 10e6 * 0.5) << up;
  EXPECT_LT(up, 10e6 * 1.5) << up;
  // Fails if the two directions were swapped.
  EXPECT_GT(down, 2 * up);
  EXPECT_EQ(msg->Get(obj + "ServerName")->AsString(), "Stand-in");
  EXPECT_EQ(msg->Get(obj + "ServerID")->AsString(), "4711");
  EXPECT_EQ(msg->Get(obj + "Source")->AsString(), "speedtest.net");
  EXPECT_EQ(msg->Get(obj + "Status")->AsString(), "Ready");
  std::printf("measured down=%llu up=%llu bps latency=%llu ms\n", static_cast<unsigned long long>(down),
              static_cast<unsigned long long>(up), static_cast<unsigned long long>(msg->Get(obj + "LatencyMilliseconds")->AsUint()));
}

TEST_F(ShapedServer, FailingServerSchedulesARetry) {
  // Set before the first request, so the server list itself answers 500 and no transfer starts.
  failing = true;
  auto c = client();
  base::TimePoint now = *base::ParseRFC3339("2026-03-02T10:00:00Z");
  networkSpeedManager m;
  m.path = "";
  // A fixed clock makes the retry time exact: 10:00 plus the six hours of kSpeedTestRetry is
  // 16:00.
  m.now = [&] { return now; };
  m.run = [&](const base::Context& ctx) { return runSpeedTestWith(ctx, c); };
  auto err = m.measure(base::Background());
  // The text shows the wrapping: FetchServers names the status, and runSpeedTestWith puts the
  // discover step in front.
  EXPECT_EQ(err.Text(), "discover speedtest.net servers: server list: unexpected status 500");
  auto t = m.telemetry();
  EXPECT_EQ(t.Status, "RetryScheduled");
  EXPECT_EQ(base::FormatRFC3339(t.NextTryAt), "2026-03-02T16:00:00Z");
}

}  // namespace
}  // namespace rodiravo::agent
