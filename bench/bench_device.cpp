// The tunnel device manager against a bare engine, in one run: iperf3 TCP
// to the hub's overlay address from a member whose tunnel the manager runs
// (testhub manager) and from a member that is a bare engine node (testhub
// member), both in namespaces of the same test hub. Needs root and iperf3;
// skips without them. Prints after the table:
//   ratio manager_tunnel_vs_bare_engine <manager / bare engine>
// and the time from Start to the first ping reply through the tunnel.
// RODIRAVO_BENCH_IPERF_SECONDS sets the length of each iperf3 run (default 5).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "bench/bench_paths.hpp"
#include "bench/ratio_reporter.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/json.hpp"
#include "internal/config/config.hpp"
#include "internal/device/wireguard/device/noise_types.hpp"
#include "tools/testhub/control.hpp"
#include "tools/testhub/netns.hpp"
#include "tools/testhub/overlay.hpp"

namespace th = rodiravo::tools::testhub;
namespace base = rodiravo::base;

namespace {

using namespace std::chrono_literals;

using rodiravo::bench::BesideUs;

// The hub, the bare member and the managed member, each a process in its own namespace. build
// brings them up in order and returns an empty text, or the reason to skip; what a failed build
// leaves behind is cleaned up by the destructor.
struct Setup {
  std::string skip;
  std::string dir;
  std::unique_ptr<th::Topology> net;
  std::unique_ptr<th::NodeClient> hub, bare, manager;
  th::ChildProcess server;
  // Stays at -1 until a ping is answered, and main prints the figure only when it is not negative.
  double startToPingMs = -1;

  // Starts a node process and hands it to a NodeClient for control. The role only names the log
  // file, which the client is also given.
  base::Result<std::unique_ptr<th::NodeClient>> spawn(const std::string& ns, std::vector<std::string> argv,
                                                      const std::string& role) {
    auto child = net->Spawn(ns, argv, dir + "/" + role + ".log");
    if (!child) return base::Unexpected(child.error());
    return th::NodeClient::Start(std::move(*child), dir + "/" + role + ".log");
  }
  std::string build() {
    if (auto why = th::MissingPrivileges(); !why.empty()) return why;
    if (!base::LookPath("iperf3")) return "no iperf3";
    const std::string program = th::TesthubProgram(BesideUs("../tools/testhub/testhub"));
    if (access(program.c_str(), X_OK) != 0) return "testhub program not found at " + program;
    char d[] = "/tmp/rdvbench-XXXXXX";
    if (!mkdtemp(d)) return "no temp folder";
    dir = d;
    auto t = th::Topology::Create(2);
    if (!t) return t.error().Text();
    net = std::move(*t);
    // The hub comes first because both members need its public key for their configuration.
    auto h = spawn(net->HubNamespace(), {program, "hub", "--address", "100.64.0.1/24", "--port", "51820"}, "hub");
    if (!h) return h.error().Text();
    hub = std::move(*h);
    auto b = spawn(net->MemberNamespace(0), {program, "member", "--address", "100.64.0.2/24"}, "bare");
    if (!b) return b.error().Text();
    bare = std::move(*b);
    // Each side has to know the other: the member sends the whole overlay range to the hub, while
    // the hub accepts just the one address from this member.
    const std::string hubPeer = "peer " + hub->PublicKey().Hex() + " allowed=100.64.0.0/24 endpoint=" +
                                th::Topology::HubUnderlay() + ":51820 keepalive=20";
    if (auto r = bare->Call(hubPeer); !r) return r.error().Text();
    if (auto r = hub->Call("peer " + bare->PublicKey().Hex() + " allowed=100.64.0.2/32"); !r) return r.error().Text();

    // The key pair is made here so that the manager's configuration gets the private half and the
    // hub can be told the public half.
    auto key = rodiravo::wg::device::newPrivateKey();
    rodiravo::config::Config c;
    c.DeviceID = "bench";
    c.PrivateKey = base::Base64Encode(key->b);
    c.Server.Endpoint = th::Topology::HubUnderlay();
    c.Server.Port = 51820;
    c.Server.PublicKey = base::Base64Encode(hub->PublicKey().b);
    c.Server.AllowedIPs = std::vector<std::string>{"100.64.0.0/24"};
    c.Interface.Addresses = std::vector<base::netip::Prefix>{*base::netip::ParsePrefix("100.64.0.3/24")};
    c.Interface.MTU = 1420;
    c.Interface.TUNName = "rdv0";
    c.DisablePortMapping = true;
    if (auto e = c.SaveToFile(dir + "/manager.json")) return e.Text();
    auto m = spawn(net->MemberNamespace(1), {program, "manager", "--config", dir + "/manager.json"}, "manager");
    if (!m) return m.error().Text();
    manager = std::move(*m);
    // The hub has to know this key before the manager starts, since a handshake from an unknown
    // peer gets no answer. Doing it ahead of t0 also keeps it out of the measured time.
    if (auto r = hub->Call("peer " + key->PublicKey().Hex() + " allowed=100.64.0.3/32"); !r) return r.error().Text();

    // Start to the first ping reply through the manager's tunnel.
    const auto t0 = std::chrono::steady_clock::now();
    if (auto r = manager->Call("start", 30s); !r) return r.error().Text();
    // Each ping waits up to one second for its reply, so a lost one can add about that much to the
    // figure. After 100 failures the build gives up.
    for (int i = 0; i < 100; ++i) {
      if (net->Exec(net->MemberNamespace(1), {"ping", "-c", "1", "-W", "1", th::Topology::HubOverlay()})) {
        startToPingMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        break;
      }
    }
    if (startToPingMs < 0) return "no ping reply through the manager's tunnel";
    (void)net->Exec(net->MemberNamespace(0), {"ping", "-c", "2", "-i", "0.2", "-W", "3", th::Topology::HubOverlay()});
    auto srv = net->Spawn(net->HubNamespace(), {"iperf3", "-s", "-p", "5201"});
    if (!srv) return srv.error().Text();
    server = std::move(*srv);
    // Gives the iperf3 server time to begin listening; BM_TCP retries as well, should this be too
    // short.
    std::this_thread::sleep_for(300ms);
    return "";
  }
  // The processes are stopped before net is released, because they run inside its namespaces.
  ~Setup() {
    server.Stop(std::chrono::milliseconds(0));
    manager.reset();
    bare.reset();
    hub.reset();
    net.reset();
    if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
  }
};

// Built on the first call and shared by both benchmarks. A failed build is remembered in skip and
// not tried again.
Setup& setup() {
  static Setup* s = [] {
    auto* st = new Setup;
    st->skip = st->build();
    return st;
  }();
  return *s;
}

// Unset, non-numeric, zero and negative values all give 5; "10" gives 10.
int iperfSeconds() {
  const char* v = std::getenv("RODIRAVO_BENCH_IPERF_SECONDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 5;
}

void BM_TCP(benchmark::State& state, int member) {
  auto& s = setup();
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    for (auto _ : state) {
    }
    return;
  }
  double bps = 0;
  for (auto _ : state) {
    // Starts out as an error so that the retry loop is entered; the first successful run ends it.
    base::Result<base::CommandOutput> out = base::Unexpected(base::Error::New("not run"));
    for (int tries = 0; tries < 20 && !out; ++tries) {
      // The time limit leaves a minute beyond the test itself, 65 seconds with the default length.
      out = s.net->Exec(s.net->MemberNamespace(member),
                        {"iperf3", "-c", th::Topology::HubOverlay(), "-p", "5201", "-t", std::to_string(iperfSeconds()),
                         "-J"},
                        std::chrono::seconds(iperfSeconds() + 60));
      if (!out) std::this_thread::sleep_for(300ms);
    }
    if (!out) {
      state.SkipWithError(out.error().Text().c_str());
      break;
    }
    // With exceptions off, malformed output yields a discarded value. iperf3 can also report a
    // failure as valid JSON with an "error" member, so both are checked.
    auto j = nlohmann::json::parse(out->stdout_text, nullptr, false);
    if (j.is_discarded() || j.contains("error")) {
      state.SkipWithError("iperf3 failed");
      break;
    }
    // The receiver's figure counts what came through the tunnel, not what the sender had handed to
    // its socket.
    bps = j["end"]["sum_received"]["bits_per_second"].get<double>();
    // Time per gigabit: the ratio of times is the ratio of throughputs.
    state.SetIterationTime(bps > 0 ? 1e9 / bps : 1e9);
  }
  // At 2e9 bit/s the iteration time is 0.5 s and this counter shows 2000.
  state.counters["Mbit_s"] = bps / 1e6;
}

// The last argument is the index of the member namespace: 0 holds the bare engine, 1 the manager.
BENCHMARK_CAPTURE(BM_TCP, bare_engine, 0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TCP, manager, 1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  rodiravo::bench::RunWithRatios(
      {{"manager_tunnel_vs_bare_engine", "BM_TCP/bare_engine/iterations:1/manual_time",
        "BM_TCP/manager/iterations:1/manual_time"}},
      [] {
        if (setup().startToPingMs >= 0) std::printf("start_to_first_ping_reply_ms %.0f\n", setup().startToPingMs);
      });
  benchmark::Shutdown();
  // setup() keeps its object behind a plain pointer, so this delete is what runs the destructor
  // and removes the processes, namespaces and folder.
  delete &setup();
  return 0;
}
