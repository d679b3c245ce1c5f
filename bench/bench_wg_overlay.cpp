// The overlay against the bare link under it, in one run: iperf3 TCP from
// member a to the hub through the tunnel (our engines on TUN devices) and
// over the veth/bridge underlay of the same namespaces, with 1 and 4
// streams, and the ping round trip both ways. Needs root (namespaces, TUN)
// and iperf3; skips without them. Prints after the table:
//   ratio overlay_tcp_vs_veth <1-stream overlay / veth>
//   ratio overlay_tcp_vs_veth_4streams <...>
//   ratio overlay_ping_vs_veth <veth rtt / overlay rtt>
// then, for 1 and 4 streams, the engines' CPU seconds per GB carried, the
// inner TCP's round trip and the depths of the engines' queues on the
// stream's way (sampled every 20 ms), and the latency the tunnel adds.
// BM_Wake measures what one thread waking another on an idle CPU costs on
// this machine: a ping through the tunnel wakes four engine threads that a
// ping over the veth does not, so that cost is the floor of what the tunnel
// adds. RODIRAVO_BENCH_IPERF_SECONDS sets the length of each iperf3 run
// (default 5).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_paths.hpp"
#include "internal/base/command.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "tools/testhub/overlay.hpp"

namespace th = rodiravo::tools::testhub;
namespace base = rodiravo::base;

namespace {

using namespace std::chrono_literals;

struct Setup {
  std::string skip;  // why nothing runs
  std::unique_ptr<th::Overlay> overlay;
  th::ChildProcess server;
};

using rodiravo::bench::BesideUs;

Setup& setup() {
  static Setup s = [] {
    Setup st;
    st.skip = th::MissingPrivileges();
    if (st.skip.empty() && !base::LookPath("iperf3")) st.skip = "no iperf3";
    if (!st.skip.empty()) return st;
    th::OverlayOptions o;
    o.members = 1;
    o.logLevel = 1;
    o.program = th::TesthubProgram(BesideUs("../tools/testhub/testhub"));
    if (access(o.program.c_str(), X_OK) != 0) {
      st.skip = "testhub program not found at " + o.program + " (build the testhub target)";
      return st;
    }
    auto ov = th::Overlay::Start(o);
    if (!ov) {
      st.skip = ov.error().Text();
      return st;
    }
    st.overlay = std::move(*ov);
    // One server in the hub's namespace answers on both of its addresses.
    auto srv = st.overlay->Net().Spawn(st.overlay->Net().HubNamespace(), {"iperf3", "-s", "-p", "5201"});
    if (!srv) {
      st.skip = srv.error().Text();
      return st;
    }
    st.server = std::move(*srv);
    // The first handshake and a listening server before anything is timed.
    (void)st.overlay->Net().Exec(st.overlay->Net().MemberNamespace(0),
                                 {"ping", "-c", "3", "-i", "0.2", "-W", "3", th::Topology::HubOverlay()});
    std::this_thread::sleep_for(300ms);
    return st;
  }();
  return s;
}

int iperfSeconds() {
  const char* v = std::getenv("RODIRAVO_BENCH_IPERF_SECONDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 5;
}

std::map<std::string, double>& results() {
  static std::map<std::string, double> r;
  return r;
}

// The whole machine's CPU time from /proc/stat, and the part of it the
// hypervisor gave to others (steal): on a shared host the second grows
// with the CPUs a run keeps busy, and throughput falls with it.
struct CPUTimes {
  double total = 0, steal = 0;
};

CPUTimes cpuTimes() {
  CPUTimes t;
  FILE* f = std::fopen("/proc/stat", "r");
  if (!f) return t;
  // cpu user nice system idle iowait irq softirq steal ...
  unsigned long long v[8] = {};
  if (std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                  &v[7]) == 8) {
    for (auto x : v) t.total += static_cast<double>(x);
    t.steal = static_cast<double>(v[7]);
  }
  std::fclose(f);
  return t;
}

// CPU seconds the engines' processes (the hub and the member) have used,
// in their own threads and in the kernel on their behalf.
double engineCPUSeconds() {
  auto& s = setup();
  double ticks = 0;
  for (pid_t pid : {s.overlay->Hub().Pid(), s.overlay->Member(0).Pid()}) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) continue;
    char line[1024];
    const bool ok = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    // The command name in parentheses may hold blanks: fields count from its end.
    const char* end = ok ? std::strrchr(line, ')') : nullptr;
    unsigned long long utime = 0, stime = 0;
    if (end && std::sscanf(end + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) == 2) {
      ticks += static_cast<double>(utime + stime);
    }
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Samples both engines' queue depths ("queues" on their control lines)
// every 20 ms while a run lasts: where the data waits inside the engines.
class QueueSampler {
 public:
  QueueSampler() : thread_([this] { run(); }) {}
  ~QueueSampler() { Stop(); }
  void Stop() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // "member outbound" and the like: mean and largest depth seen.
  struct Depth {
    double sum = 0, max = 0;
    int n = 0;
    double Mean() const { return n ? sum / n : 0; }
  };
  const std::map<std::string, Depth>& Depths() const { return depths_; }

 private:
  void run() {
    auto& s = setup();
    std::unique_lock l(mu_);
    while (!cv_.wait_for(l, 20ms, [&] { return stop_; })) {
      l.unlock();
      for (const auto& [who, node] : {std::pair<std::string, th::NodeClient*>{"member", &s.overlay->Member(0)},
                                      {"hub", &s.overlay->Hub()}}) {
        auto r = node->Call("queues", 2s);
        if (!r) continue;
        for (const auto& kv : base::Fields(r->value)) {
          const auto eq = kv.find('=');
          if (eq == std::string::npos) continue;
          Depth& d = depths_[who + " " + kv.substr(0, eq)];
          const double v = std::atof(kv.c_str() + eq + 1);
          d.sum += v;
          d.max = std::max(d.max, v);
          ++d.n;
        }
      }
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::map<std::string, Depth> depths_;
  std::thread thread_;
};

std::vector<std::string>& queueLines() {
  static std::vector<std::string> v;
  return v;
}

struct IperfResult {
  double bps = 0;
  double retransmits = 0;  // the sender's TCP retransmissions: loss in the path
  double rttUs = 0;        // the senders' mean smoothed round trip: queueing in the path
};

// Bits per second received by the hub, or an error text.
base::Result<IperfResult> iperf(const std::string& dst, int streams) {
  auto& s = setup();
  base::Result<base::CommandOutput> out = base::Unexpected(base::Error::New("not run"));
  for (int tries = 0; tries < 20; ++tries) {  // the server may still be starting, or finishing the last test
    out = s.overlay->Net().Exec(s.overlay->Net().MemberNamespace(0),
                                {"iperf3", "-c", dst, "-p", "5201", "-t", std::to_string(iperfSeconds()), "-P",
                                 std::to_string(streams), "-J"},
                                std::chrono::seconds(iperfSeconds() + 60));
    if (out) break;
    std::this_thread::sleep_for(300ms);
  }
  if (!out) return base::Unexpected(out.error());
  auto j = nlohmann::json::parse(out->stdout_text, nullptr, false);
  if (j.is_discarded() || j.contains("error")) return base::Unexpected(base::Error::New("iperf3: " + out->stdout_text));
  IperfResult r;
  r.bps = j["end"]["sum_received"]["bits_per_second"].get<double>();
  r.retransmits = j["end"]["sum_sent"].value("retransmits", 0.0);
  double rtt = 0;
  int n = 0;
  for (const auto& st : j["end"].value("streams", nlohmann::json::array())) {
    if (st.contains("sender") && st["sender"].contains("mean_rtt")) {
      rtt += st["sender"]["mean_rtt"].get<double>();
      ++n;
    }
  }
  if (n > 0) r.rttUs = rtt / n;
  return r;
}

void BM_TCP(benchmark::State& state, bool overlay) {
  auto& s = setup();
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    for (auto _ : state) {
    }
    return;
  }
  const int streams = static_cast<int>(state.range(0));
  const std::string dst = overlay ? th::Topology::HubOverlay() : th::Topology::HubUnderlay();
  double bps = 0, retransmits = 0, rttUs = 0, steal = 0, cpuPerGB = 0;
  for (auto _ : state) {
    const CPUTimes before = cpuTimes();
    const double engineBefore = engineCPUSeconds();
    std::optional<QueueSampler> sampler;
    if (overlay) sampler.emplace();
    auto r = iperf(dst, streams);
    const double engineUsed = engineCPUSeconds() - engineBefore;
    if (sampler) {
      sampler->Stop();
      // The queues a stream's data passes on its way, sender to receiver.
      std::string line = std::to_string(streams) + (streams == 1 ? " stream" : " streams") + ", queue depths (mean/max):";
      for (const char* q : {"member staged", "member encryption", "member outbound", "hub decryption", "hub inbound"}) {
        const auto it = sampler->Depths().find(q);
        if (it == sampler->Depths().end()) continue;
        line += base::Sprintf(" %s %.1f/%.0f", q, it->second.Mean(), it->second.max);
        std::string name = q;
        std::replace(name.begin(), name.end(), ' ', '_');
        state.counters[name] = it->second.Mean();
      }
      queueLines().push_back(line);
    }
    const CPUTimes after = cpuTimes();
    if (after.total > before.total) steal = 100 * (after.steal - before.steal) / (after.total - before.total);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    bps = r->bps;
    retransmits = r->retransmits;
    rttUs = r->rttUs;
    // Over the veth the engines idle: only the tunnel's run is worth a figure.
    const double gb = bps * iperfSeconds() / 8 / 1e9;
    if (overlay && gb > 0) cpuPerGB = engineUsed / gb;
    state.SetIterationTime(iperfSeconds());
  }
  state.counters["Mbit_s"] = bps / 1e6;
  state.counters["retransmits"] = retransmits;
  state.counters["tcp_rtt_us"] = rttUs;
  state.counters["steal_pct"] = steal;
  const std::string key = std::string(overlay ? "overlay" : "veth") + std::to_string(streams);
  results()[key] = bps;
  if (overlay) {
    state.counters["engine_cpu_s_per_GB"] = cpuPerGB;
    results()[key + "_cpu"] = cpuPerGB;
    results()[key + "_rtt"] = rttUs;
  }
}

// Average ping round trip in microseconds; the fastest one in *best.
base::Result<double> pingRTT(const std::string& dst, double* best) {
  auto& s = setup();
  auto out = s.overlay->Net().Exec(s.overlay->Net().MemberNamespace(0),
                                   {"ping", "-q", "-c", "200", "-i", "0.005", "-W", "2", dst}, 60s);
  if (!out) return base::Unexpected(out.error());
  // "rtt min/avg/max/mdev = 0.031/0.045/0.093/0.010 ms"
  const auto at = out->stdout_text.find("= ");
  if (at == std::string::npos) return base::Unexpected(base::Error::New("ping: " + out->stdout_text));
  auto parts = base::Split(out->stdout_text.substr(at + 2), "/");
  if (parts.size() < 2) return base::Unexpected(base::Error::New("ping: " + out->stdout_text));
  *best = std::atof(parts[0].c_str()) * 1000;
  return std::atof(parts[1].c_str()) * 1000;
}

void BM_Ping(benchmark::State& state, bool overlay) {
  auto& s = setup();
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    for (auto _ : state) {
    }
    return;
  }
  double us = 0, best = 0;
  for (auto _ : state) {
    auto r = pingRTT(overlay ? th::Topology::HubOverlay() : th::Topology::HubUnderlay(), &best);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    us = *r;
    state.SetIterationTime(us * 200 / 1e6);
  }
  state.counters["rtt_us"] = us;
  state.counters["rtt_min_us"] = best;
  results()[overlay ? "ping_overlay" : "ping_veth"] = us;
}

// Two threads on two CPUs bounce a byte through pipes at the ping's pace,
// so both CPUs are idle when each wake-up comes, as on the ping's path.
void BM_Wake(benchmark::State& state) {
  cpu_set_t allowed;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c) {
      if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    }
  }
  int there[2] = {-1, -1}, back[2] = {-1, -1};
  const auto closeAll = [&] {
    for (int fd : {there[0], there[1], back[0], back[1]}) {
      if (fd >= 0) close(fd);
    }
  };
  if (cpus.size() < 2 || pipe(there) != 0 || pipe(back) != 0) {
    closeAll();
    state.SkipWithError("needs two CPUs and two pipes");
    for (auto _ : state) {
    }
    return;
  }
  const auto pin = [](int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  };
  constexpr int kRounds = 200;
  std::thread echo([&] {
    pin(cpus[1]);
    char c;
    while (read(there[0], &c, 1) == 1 && write(back[1], &c, 1) == 1) {
    }
  });
  double mean = 0, best = 0;
  for (auto _ : state) {
    std::thread([&] {
      pin(cpus[0]);
      std::vector<double> us;
      char c = 1;
      for (int i = 0; i < kRounds; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (write(there[1], &c, 1) != 1 || read(back[0], &c, 1) != 1) break;
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        std::this_thread::sleep_for(5ms);
      }
      if (us.empty()) return;
      double sum = 0;
      for (double v : us) sum += v;
      mean = sum / static_cast<double>(us.size());
      best = *std::min_element(us.begin(), us.end());
    }).join();
    state.SetIterationTime(mean * kRounds / 1e6);
  }
  close(there[1]);  // the echo thread reads end of file
  there[1] = -1;
  echo.join();
  closeAll();
  state.counters["two_wakeups_us"] = mean;
  state.counters["two_wakeups_min_us"] = best;
  results()["wake"] = mean;
}

BENCHMARK_CAPTURE(BM_TCP, veth, false)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_TCP, overlay, true)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Ping, veth, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ping, overlay, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wake)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& r = results();
  auto ratio = [&](const char* name, const std::string& num, const std::string& den) {
    if (r.count(num) && r.count(den) && r[den] > 0) std::printf("ratio %s %.3f\n", name, r[num] / r[den]);
  };
  ratio("overlay_tcp_vs_veth", "overlay1", "veth1");
  ratio("overlay_tcp_vs_veth_4streams", "overlay4", "veth4");
  ratio("overlay_ping_vs_veth", "ping_veth", "ping_overlay");
  for (const char* n : {"1", "4"}) {
    const std::string k = std::string("overlay") + n;
    if (r.count(k + "_cpu")) {
      std::printf("%s stream%s: the engines use %.2f CPU-s per GB; the inner TCP's round trip %.0f us\n", n,
                  n[0] == '1' ? "" : "s", r[k + "_cpu"], r[k + "_rtt"]);
    }
  }
  for (const auto& l : queueLines()) std::printf("%s\n", l.c_str());
  if (r.count("ping_overlay") && r.count("ping_veth")) {
    std::printf("overlay adds %.0f us to the ping round trip (%.0f us through the tunnel, %.0f us over the veth)\n",
                r["ping_overlay"] - r["ping_veth"], r["ping_overlay"], r["ping_veth"]);
  }
  if (r.count("wake")) {
    std::printf("two wake-ups of a thread on an idle CPU take %.0f us here: the four the tunnel adds to a ping, %.0f us\n",
                r["wake"], 2 * r["wake"]);
  }
  auto& s = setup();
  s.server.Stop(std::chrono::milliseconds(0));
  s.overlay.reset();
  return 0;
}
