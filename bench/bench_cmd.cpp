// The daemon's start against a bare engine's, in one run: the time from
// starting the process to the test hub's first handshake with it, for a bare
// test-hub member (testhub member) and for `rodiravo connect` with a
// configuration as a claim makes it, each in its own namespace of the same
// hub. The member's resolver (in the hub's namespace) answers every name,
// as a machine's would, so the daemon's DNS bootstrap finds its name. Needs
// root and python3; skips without them. BM_IdleDaemon leaves one `connect`
// idle with its hub peer for a few seconds after the first handshake and
// reports its resident memory (rss_MB, of it anonymous: anon_MB) and its
// thread count. Prints after the table:
//   ratio daemon_start_vs_engine <bare engine / connect>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_paths.hpp"
#include "bench/ratio_reporter.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/strings.hpp"
#include "internal/config/config.hpp"
#include "internal/device/wireguard/device/noise_types.hpp"
#include "tools/testhub/control.hpp"
#include "tools/testhub/netns.hpp"
#include "tools/testhub/overlay.hpp"

namespace th = rodiravo::tools::testhub;
namespace base = rodiravo::base;
namespace wgd = rodiravo::wg::device;

namespace {

using namespace std::chrono_literals;

using rodiravo::bench::BesideUs;

struct Setup {
  std::string skip;
  std::string dir, program, daemon;
  std::unique_ptr<th::Topology> net;
  std::unique_ptr<th::NodeClient> hub;
  th::ChildProcess resolver;

  std::string build() {
    if (auto why = th::MissingPrivileges(); !why.empty()) return why;
    program = th::TesthubProgram(BesideUs("../tools/testhub/testhub"));
    daemon = BesideUs("../cmd/rodiravo/rodiravo");
    if (access(program.c_str(), X_OK) != 0) return "testhub program not found at " + program;
    if (access(daemon.c_str(), X_OK) != 0) return "rodiravo program not found at " + daemon;
    char d[] = "/tmp/rdvcmdb-XXXXXX";
    if (!mkdtemp(d)) return "no temp folder";
    dir = d;
    auto t = th::Topology::Create(2);
    if (!t) return t.error().Text();
    net = std::move(*t);
    // The daemon's own resolver file, so its DNS bootstrap leaves the machine's alone.
    const std::string etc = "/etc/netns/" + net->MemberNamespace(1);
    std::filesystem::create_directories(etc);
    std::ofstream(etc + "/resolv.conf") << "nameserver 198.18.0.1\n";
    auto dns = net->Spawn(net->HubNamespace(), {"python3", RODIRAVO_SOURCE_DIR "/scripts/test-resolver.py", th::Topology::HubUnderlay()}, dir + "/dns.log");
    if (!dns) return dns.error().Text();
    resolver = std::move(*dns);
    bool answering = false;
    for (int i = 0; i < 200 && !answering; ++i) {
      answering = static_cast<bool>(net->Exec(net->MemberNamespace(1), {"getent", "hosts", "one.one.one.one"}));
      if (!answering) std::this_thread::sleep_for(50ms);
    }
    if (!answering) return "the test resolver does not answer";
    auto child = net->Spawn(net->HubNamespace(), {program, "hub", "--address", "100.64.0.1/24", "--port", "51820"},
                            dir + "/hub.log");
    if (!child) return child.error().Text();
    auto h = th::NodeClient::Start(std::move(*child), dir + "/hub.log");
    if (!h) return h.error().Text();
    hub = std::move(*h);
    return "";
  }
  // True once the hub has a handshake with the peer of this key.
  bool handshaken(const std::string& keyHex) {
    auto r = hub->Call("state");
    if (!r) return false;
    bool ours = false;
    for (const std::string& l : r->lines) {
      if (base::HasPrefix(l, "public_key=")) ours = l == "public_key=" + keyHex;
      if (ours && base::HasPrefix(l, "last_handshake_time_sec=") && l != "last_handshake_time_sec=0") return true;
    }
    return false;
  }
  ~Setup() {
    resolver.Stop(std::chrono::milliseconds(0));
    hub.reset();
    if (net) std::filesystem::remove_all("/etc/netns/" + net->MemberNamespace(1));
    net.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

Setup& setup() {
  static Setup* s = [] {
    auto* st = new Setup;
    st->skip = st->build();
    return st;
  }();
  return *s;
}

// Polls the hub every 5 ms until it has a handshake with keyHex; seconds, or -1.
double waitHandshake(Setup& s, const std::string& keyHex, std::chrono::steady_clock::time_point t0) {
  while (std::chrono::steady_clock::now() - t0 < 60s) {
    if (s.handshaken(keyHex)) return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

// Starts `rodiravo connect` in member namespace 1 with a fresh key the hub
// knows; its key in *keyHex, the moment of its start in *t0.
base::Result<th::ChildProcess> startDaemon(Setup& s, int run, std::string* keyHex,
                                           std::chrono::steady_clock::time_point* t0) {
  const std::string addr = "100.64.0.3";
  auto priv = wgd::newPrivateKey();
  *keyHex = priv->PublicKey().Hex();
  (void)s.hub->Call("peer " + *keyHex + " allowed=" + addr + "/32");
  const std::string home = s.dir + "/d" + std::to_string(run);
  for (const char* sub : {"/state", "/cfg", "/tmp"}) std::filesystem::create_directories(home + sub);
  rodiravo::config::Config c;
  c.PrivateKey = base::Base64Encode(priv->b);
  c.Server.Endpoint = th::Topology::HubUnderlay();
  c.Server.Port = 51820;
  c.Server.PublicKey = base::Base64Encode(s.hub->PublicKey().b);
  c.Server.AllowedIPs = std::vector<std::string>{"100.64.0.0/24"};
  c.Server.PersistentKeepalive = 5;
  c.Interface.Addresses = std::vector<base::netip::Prefix>{*base::netip::ParsePrefix(addr + "/24")};
  c.Interface.MTU = 1380;
  if (auto e = c.SaveToFile(home + "/cfg/config.conf")) return base::Unexpected(e);
  *t0 = std::chrono::steady_clock::now();
  std::vector<std::string> argv = {"env", "TMPDIR=" + home + "/tmp", "NORVALE_STATE_DIR=" + home + "/state",
                                   "NORVALE_CONFIG_DIR=" + home + "/cfg"};
  // A profiler to run the daemon under (RODIRAVO_BENCH_DAEMON_WRAP, words
  // split at blanks); the figures are then the profiler's.
  if (const char* w = std::getenv("RODIRAVO_BENCH_DAEMON_WRAP")) {
    for (auto& word : base::Fields(w)) argv.push_back(std::move(word));
  }
  for (const char* a : {s.daemon.c_str(), "connect", "--tray=false", "--no-auto-update"}) argv.emplace_back(a);
  return s.net->Spawn(s.net->MemberNamespace(1), argv, home + "/daemon.log");
}

void BM_FirstHandshake(benchmark::State& state, bool daemon) {
  auto& s = setup();
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    for (auto _ : state) {
    }
    return;
  }
  int run = 0;
  for (auto _ : state) {
    const std::string addr = daemon ? "100.64.0.3" : "100.64.0.2";
    const std::string ns = s.net->MemberNamespace(daemon ? 1 : 0);
    double secs = -1;
    if (!daemon) {
      const auto t0 = std::chrono::steady_clock::now();
      auto child = s.net->Spawn(ns, {s.program, "member", "--address", addr + "/24"}, s.dir + "/member.log");
      if (!child) {
        state.SkipWithError(child.error().Text().c_str());
        break;
      }
      auto m = th::NodeClient::Start(std::move(*child), s.dir + "/member.log");
      if (!m) {
        state.SkipWithError(m.error().Text().c_str());
        break;
      }
      const std::string key = (*m)->PublicKey().Hex();
      (void)s.hub->Call("peer " + key + " allowed=" + addr + "/32");
      (void)(*m)->Call("peer " + s.hub->PublicKey().Hex() + " allowed=100.64.0.0/24 endpoint=" +
                       th::Topology::HubUnderlay() + ":51820 keepalive=5");
      secs = waitHandshake(s, key, t0);
      (*m)->Stop();
    } else {
      std::string key;
      std::chrono::steady_clock::time_point t0;
      auto child = startDaemon(s, run++, &key, &t0);
      if (!child) {
        state.SkipWithError(child.error().Text().c_str());
        break;
      }
      secs = waitHandshake(s, key, t0);
      child->Signal(SIGTERM);
      child->Stop(30s);
    }
    if (secs < 0) {
      state.SkipWithError("no handshake at the hub within 60 s");
      break;
    }
    state.SetIterationTime(secs);
  }
}

// A field of /proc/<pid>/status in kB ("VmRSS:", "RssAnon:"), or the thread
// count for "Threads:"; -1 when missing.
long procStatus(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (base::HasPrefix(line, field)) return std::atol(line.c_str() + field.size());
  }
  return -1;
}

void BM_IdleDaemon(benchmark::State& state) {
  auto& s = setup();
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    for (auto _ : state) {
    }
    return;
  }
  long rss = -1, anon = -1, threads = -1;
  for (auto _ : state) {
    std::string key;
    std::chrono::steady_clock::time_point t0;
    auto child = startDaemon(s, 100, &key, &t0);
    if (!child) {
      state.SkipWithError(child.error().Text().c_str());
      break;
    }
    const double secs = waitHandshake(s, key, t0);
    if (secs >= 0) {
      // Settled: the start's work done, the peer idle between keepalives
      // (RODIRAVO_BENCH_IDLE_SECONDS, default 5).
      const char* v = std::getenv("RODIRAVO_BENCH_IDLE_SECONDS");
      std::this_thread::sleep_for(std::chrono::seconds(v && std::atoi(v) > 0 ? std::atoi(v) : 5));
      rss = procStatus(child->Pid(), "VmRSS:");
      anon = procStatus(child->Pid(), "RssAnon:");
      threads = procStatus(child->Pid(), "Threads:");
    }
    child->Signal(SIGTERM);
    child->Stop(30s);
    if (secs < 0 || rss < 0) {
      state.SkipWithError(secs < 0 ? "no handshake at the hub within 60 s" : "no /proc status for the daemon");
      break;
    }
    state.SetIterationTime(secs);
  }
  state.counters["rss_MB"] = static_cast<double>(rss) / 1024;
  state.counters["anon_MB"] = static_cast<double>(anon) / 1024;
  state.counters["threads"] = static_cast<double>(threads);
}

BENCHMARK_CAPTURE(BM_FirstHandshake, bare_engine, false)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FirstHandshake, connect, true)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleDaemon)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  rodiravo::bench::RunWithRatios({{"daemon_start_vs_engine", "BM_FirstHandshake/bare_engine/iterations:5/manual_time",
                                   "BM_FirstHandshake/connect/iterations:5/manual_time"}});
  benchmark::Shutdown();
  delete &setup();
  return 0;
}
