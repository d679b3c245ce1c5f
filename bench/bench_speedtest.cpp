// The speed test's download figure against a stand-in server in a
// namespace whose egress towards us is shaped to 40 Mbit/s with tc tbf:
// "ratio speedtest_download_vs_shaped" is measured over shaped (goal 0.85
// to 1.02). Needs root for the namespace; without it nothing is printed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <sched.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "internal/agent/speedtest_client.hpp"
#include "internal/base/command.hpp"
#include "internal/base/env.hpp"
#include "internal/base/format.hpp"
#include "internal/base/netns_testing.hpp"

namespace {

using namespace rodiravo;
using namespace std::chrono_literals;
// Runs the agent's download test over a veth pair against an HTTP server in another network
// namespace, whose end of the link is rate limited. Shaped builds namespace, link, shaper and
// server thread in that order; a failed step leaves ok false and the benchmark skips. The result
// goes through g_ratio to main, which prints it after the runs.
constexpr double kShapedBitsPerSecond = 40e6;

struct Shaped {
  base::testing::NetnsFixture nets;
  std::string ns, a, b, theirs;
  httplib::Server srv;
  std::thread th;
  int port = 0;
  bool ok = false;
  static bool run(const std::string& p, const std::vector<std::string>& args) {
    return static_cast<bool>(base::RunCommand(base::Background(), p, args, {.timeout = 20s}));
  }
  Shaped() {
    if (::geteuid() != 0) return;
    // By convention these variables name a proxy, which could lead the request away from the
    // shaped link.
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) base::Unsetenv(v);
    int pid = ::getpid();
    auto made = nets.Add("sb");
    if (!made) return;
    ns = *made;
    // The pid keeps the names of parallel runs apart, and they stay within the 15 characters Linux
    // allows for an interface.
    a = "vba" + std::to_string(pid);
    b = "vbb" + std::to_string(pid);
    // The third octet runs from 0 to 249: pid 1234 gives 10.214.234., with .1 at our end and .2 at
    // the server's.
    std::string net = base::Sprintf("10.214.%d.", pid % 250);
    theirs = net + "2";
    // One step: the root namespace's end never stands without the other.
    ok = run("ip", {"link", "add", a, "type", "veth", "peer", "name", b, "netns", ns}) &&
         run("ip", {"addr", "add", net + "1/24", "dev", a}) &&
         run("ip", {"link", "set", a, "up"}) &&
         run("ip", {"netns", "exec", ns, "ip", "addr", "add", theirs + "/24", "dev", b}) &&
         run("ip", {"netns", "exec", ns, "ip", "link", "set", b, "up"}) &&
         run("ip", {"netns", "exec", ns, "tc", "qdisc", "add", "dev", b, "root", "tbf", "rate", "40mbit", "burst",
                    "64kb", "latency", "100ms"});
    if (!ok) return;
    srv.Get("/speedtest/random4000x4000.jpg", [](const httplib::Request&, httplib::Response& res) {
      static const std::string piece(64 * 1024, 'r');
      // One body is 1 GiB, about 215 s at 40 Mbit/s, so a 6 s test cannot reach its end.
      res.set_content_provider(size_t(1) << 30, "image/jpeg", [](size_t, size_t len, httplib::DataSink& sink) {
        return sink.write(piece.data(), std::min(len, piece.size()));
      });
    });
    // Carries the bound port, or -1, out of the server thread; the constructor waits for it before
    // setting ok.
    std::promise<int> bound;
    auto f = bound.get_future();
    th = std::thread([this, &bound] {
      // A namespace is entered per thread, so the client's side stays in the root namespace.
      base::testing::InNetns in(ns);
      if (!in.ok()) {
        bound.set_value(-1);
        return;
      }
      int p = srv.bind_to_any_port(theirs);
      bound.set_value(p);
      if (p > 0) srv.listen_after_bind();
    });
    port = f.get();
    ok = port > 0;
  }
  ~Shaped() {
    // Ends listen_after_bind, without which the join would wait forever.
    srv.stop();
    if (th.joinable()) th.join();
    if (!ns.empty()) run("ip", {"link", "del", a});
  }
};

double g_ratio = 0;

void BM_SpeedTestDownloadShaped(benchmark::State& state) {
  static Shaped shaped;
  if (!shaped.ok) {
    state.SkipWithError("needs root for a shaped namespace");
    return;
  }
  agent::speedTestClientOptions o;
  base::HttpClientOptions ho;
  ho.timeout = 60s;
  o.HTTP = std::make_shared<base::HttpClient>(ho);
  o.TestDuration = 6s;
  agent::speedTestClient c(o);
  agent::speedTestServer s;
  // The URL names upload.php, while the server answers only for the image in the same folder.
  s.URL = base::Sprintf("http://%s:%d/speedtest/upload.php", shaped.theirs, shaped.port);
  double sum = 0;
  int n = 0;
  for (auto _ : state) {
    if (auto err = c.DownloadTest(base::Background(), s)) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    sum += s.DLSpeed * 8;
    ++n;
  }
  // The divisor must agree with the "40mbit" given to tc. A DLSpeed of 4.75e6 bytes per second is
  // 38e6 bits per second, a ratio of 0.95.
  g_ratio = sum / n / kShapedBitsPerSecond;
  state.counters["bits_per_second"] = sum / n;
}

BENCHMARK(BM_SpeedTestDownloadShaped)->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (g_ratio > 0) std::printf("ratio speedtest_download_vs_shaped %.3f\n", g_ratio);
  return 0;
}
