// Member to member over a direct path against the same through the hub, in
// one run: two manager members behind two nftables NAT routers (A keeps
// source ports, B rewrites them into 40000-40031), iperf3 TCP from A to B.
// First both members are pinned to the relay by the hub's action 12; then
// the pins are cleared and the pair finds its direct path. Needs root,
// nft and iperf3; skips without them. Prints after the table:
//   ratio p2p_direct_vs_relay <direct / relay>
//   time to direct path (port-preserving + port-rewriting): <s>
// RODIRAVO_BENCH_IPERF_SECONDS sets the length of each iperf3 run (default 5).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bench/bench_paths.hpp"
#include "internal/base/command.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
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

// Builds a small network of namespaces once, then measures TCP throughput between two tunnel
// members in two states of that same network. setup() creates the shared Setup on first use, and
// its build() starts the hub, the two members and an iperf3 server; a non-empty skip text makes
// both benchmarks report an error instead of running. The relay benchmark has to run before the
// direct one, because the direct one removes the pins that build() installed. Figures travel
// through the results() map to main, which prints them and then destroys the Setup, so setup()
// must not be used after that.
int iperfSeconds() {
  const char* v = std::getenv("RODIRAVO_BENCH_IPERF_SECONDS");
  // atoi gives 0 for text without a leading number, so an unset variable, "abc", "0" and "-3" all
  // end up as 5 seconds.
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 5;
}

// Runs in the namespace of the benchmark process itself, unlike net->Exec, which enters a named
// one. argv must not be empty, since at(0) throws.
base::Result<base::CommandOutput> host(const std::vector<std::string>& argv) {
  base::CommandOptions o;
  o.timeout = 10s;
  o.merge_stderr = true;
  return base::RunCommand(base::Background(), argv.at(0), {argv.begin() + 1, argv.end()}, o);
}

// Owns the processes, namespaces and scratch directory of the run. build() may stop half way, so
// the destructor has to cope with a null hub and an empty members list.
struct Setup {
  std::string skip;
  std::string dir, program;
  std::unique_ptr<th::Topology> net;
  // Namespace names of the members, by member index: lans[0] runs the iperf3 client and lans[1]
  // the server.
  std::vector<std::string> lans;
  std::unique_ptr<th::NodeClient> hub;
  std::vector<std::unique_ptr<th::NodeClient>> members;
  wgd::NoisePrivateKey keys[2] = {*wgd::newPrivateKey(), *wgd::newPrivateKey()};
  th::ChildProcess server;

  // Returns the first error and leaves what was already created to the destructor; setup() turns
  // the error's text into the skip reason.
  base::Error build() {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char d[] = "/tmp/rdvp2pb-XXXXXX";
    if (!mkdtemp(d)) return base::Error::New("mkdtemp");
    dir = d;
    auto t = th::Topology::Create(2);
    if (!t) return t.error();
    net = std::move(*t);
    for (int i = 0; i < 2; ++i) {
      auto made = net->AddNamespace(base::Sprintf("p2pb-m%d", i));
      if (!made) return made.error();
      const std::string m = *made;
      const std::string r = net->MemberNamespace(i);
      const std::string lan = base::Sprintf("10.%d.0", i + 1);
      lans.push_back(m);
      // Router 1's rule matches UDP only and picks the outside port from 32 values, so its
      // member's port 51900 is not the one seen outside. The input policy discards packets
      // addressed to the router itself, such as a peer's packet arriving before a mapping exists;
      // forwarded traffic does not pass the input hook.
      std::vector<std::vector<std::string>> steps = {
          {"ip", "addr", "add", lan + ".1/24", "dev", "lan0"},
          {"ip", "link", "set", "lan0", "up"},
          {"sysctl", "-qw", "net.ipv4.ip_forward=1"},
          {"nft", "add", "table", "ip", "nat"},
          {"nft", "add", "chain", "ip", "nat", "post", "{ type nat hook postrouting priority 100 ; }"},
          i == 0 ? std::vector<std::string>{"nft", "add", "rule", "ip", "nat", "post", "oifname", "eth0", "masquerade"}
                 : std::vector<std::string>{"nft",  "add",  "rule",  "ip",    "nat", "post", "oifname", "eth0", "meta",
                                            "l4proto", "udp", "snat", "to", "198.18.0.3:40000-40031"},
          {"nft", "add", "table", "ip", "filter"},
          {"nft", "add", "chain", "ip", "filter", "input", "{ type filter hook input priority 0 ; policy drop ; }"},
      };
      // The veth pair joins router and member, and must exist before the steps run, because they
      // configure lan0.
      if (auto x = host({"ip", "link", "add", "lan0", "netns", r, "type", "veth", "peer", "name", "eth0", "netns", m});
          !x) {
        return x.error();
      }
      for (const auto& s : steps) {
        if (auto x = net->Exec(r, s); !x) return x.error();
      }
      // The route comes last: the kernel refuses a gateway it cannot reach, so eth0 needs its
      // address and must be up first.
      for (const auto& s : std::vector<std::vector<std::string>>{{"ip", "link", "set", "lo", "up"},
                                                                 {"ip", "addr", "add", lan + ".2/24", "dev", "eth0"},
                                                                 {"ip", "link", "set", "eth0", "up"},
                                                                 {"ip", "route", "add", "default", "via", lan + ".1"}}) {
        if (auto x = net->Exec(m, s); !x) return x.error();
      }
    }
    // The hub starts before the members because each member's config needs the hub's public key.
    auto child = net->Spawn(net->HubNamespace(),
                            {program, "hub", "--name", "hub", "--address", "100.64.0.1/24", "--port", "51820"},
                            dir + "/hub.log");
    if (!child) return child.error();
    auto c = th::NodeClient::Start(std::move(*child), dir + "/hub.log");
    if (!c) return c.error();
    hub = std::move(*c);
    for (int i = 0; i < 2; ++i) {
      rodiravo::config::Config cfg;
      cfg.DeviceID = base::Sprintf("member-%d", i);
      cfg.PrivateKey = base::Base64Encode(keys[i].b);
      cfg.Server.Endpoint = th::Topology::HubUnderlay();
      cfg.Server.Port = 51820;
      cfg.Server.PublicKey = base::Base64Encode(hub->PublicKey().b);
      cfg.Server.AllowedIPs = std::vector<std::string>{"100.64.0.0/24"};
      cfg.Interface.Addresses =
          std::vector<base::netip::Prefix>{*base::netip::ParsePrefix(base::Sprintf("100.64.0.%d/24", 2 + i))};
      cfg.Interface.MTU = 1420;
      cfg.Interface.TUNName = "rdv0";
      // Both members can use the same port and TUN name, as each lives in its own namespace.
      cfg.Interface.ListenPort = 51900;
      cfg.DisablePortMapping = true;
      const std::string path = base::Sprintf("%s/member%d.json", dir, i);
      if (auto e = cfg.SaveToFile(path)) return e;
      const std::string log = base::Sprintf("%s/member%d.log", dir, i);
      auto mc = net->Spawn(lans[static_cast<size_t>(i)], {program, "manager", "--config", path}, log);
      if (!mc) return mc.error();
      auto m = th::NodeClient::Start(std::move(*mc), log);
      if (!m) return m.error();
      members.push_back(std::move(*m));
      if (auto r = hub->Call(base::Sprintf("peer %s allowed=100.64.0.%d/32", keys[i].PublicKey().Hex(), 2 + i)); !r) {
        return r.error();
      }
      // Pinned to the relay from the start: one chunk naming the other member.
      if (auto r = members.back()->Call("start", 30s); !r) return r.error();
      if (auto r = hub->Call(base::Sprintf("send-tun-control %s 0c010301000001000464400%03d", keys[i].PublicKey().Hex(),
                                           i == 0 ? 3 : 2));
          !r) {
        return r.error();
      }
    }
    auto srv = net->Spawn(lans[1], {"iperf3", "-s", "-p", "5201"});
    if (!srv) return srv.error();
    server = std::move(*srv);
    return {};
  }
  // True only if every reply arrived: ping(2) looks for "2 received", so one lost packet makes it
  // false.
  bool ping(int count) {
    auto r = net->Exec(lans[0], {"ping", "-c", std::to_string(count), "-i", "0.2", "-W", "2", "100.64.0.3"}, 30s);
    return r && r->stdout_text.find(std::to_string(count) + " received") != std::string::npos;
  }
  // Asks member 0 only, and finds member 1's entry by its hex key. Lines that are not JSON parse
  // to a discarded value, because exceptions are off, and are passed over.
  bool established() {
    auto r = members[0]->Call("peers");
    if (!r) return false;
    for (const auto& l : r->lines) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_object() && j.value("public_key", "") == keys[1].PublicKey().Hex()) {
        return j.value("p2p_state", "") == "established";
      }
    }
    return false;
  }
  // Processes stop before the namespaces they run in are released, and the directory with their
  // configs and logs goes last.
  ~Setup() {
    server.Stop(std::chrono::milliseconds(0));
    for (auto& m : members) m->Stop();
    if (hub) hub->Stop();
    net.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

Setup& setup() {
  static Setup* s = [] {
    auto* st = new Setup;
    st->skip = th::MissingPrivileges();
    if (st->skip.empty() && !base::LookPath("iperf3")) st->skip = "no iperf3";
    if (st->skip.empty() && !base::LookPath("nft")) st->skip = "no nft";
    if (!st->skip.empty()) return st;
    st->program = th::TesthubProgram(BesideUs("../tools/testhub/testhub"));
    if (access(st->program.c_str(), X_OK) != 0) {
      st->skip = "testhub program not found at " + st->program + " (build the testhub target)";
      return st;
    }
    if (auto e = st->build()) st->skip = e.Text();
    // Gives the tunnel up to ten tries to carry traffic before the first measurement, stopping at
    // the first full success.
    for (int i = 0; i < 10 && st->skip.empty() && !st->ping(2); ++i) {
    }
    return st;
  }();
  return *s;
}

std::map<std::string, double>& results() {
  static std::map<std::string, double> r;
  return r;
}

// Nothing waits for the iperf3 server to listen, so a failed client run is repeated, up to 20
// times with 300 ms between.
base::Result<double> iperf() {
  auto& s = setup();
  base::Result<base::CommandOutput> out = base::Unexpected(base::Error::New("not run"));
  for (int tries = 0; tries < 20; ++tries) {
    out = s.net->Exec(s.lans[0], {"iperf3", "-c", "100.64.0.3", "-p", "5201", "-t", std::to_string(iperfSeconds()), "-J"},
                      std::chrono::seconds(iperfSeconds() + 60));
    if (out) break;
    std::this_thread::sleep_for(300ms);
  }
  if (!out) return base::Unexpected(out.error());
  auto j = nlohmann::json::parse(out->stdout_text, nullptr, false);
  if (j.is_discarded() || j.contains("error")) return base::Unexpected(base::Error::New("iperf3: " + out->stdout_text));
  // Takes the receiver's total, which counts what arrived and not what the sender merely handed to
  // its socket.
  return j["end"]["sum_received"]["bits_per_second"].get<double>();
}

void BM_MemberToMember(benchmark::State& state, bool direct) {
  auto& s = setup();
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    for (auto _ : state) {
    }
    return;
  }
  if (direct) {
    // Clear the pins (an empty set) and time the way to a working direct path.
    for (int i = 0; i < 2; ++i) {
      (void)s.hub->Call("send-tun-control " + s.keys[i].PublicKey().Hex() + " 0c0103020000");
    }
    // The clock starts once both clear commands have been sent. Each ping below sends traffic
    // between the members and also paces the polling.
    const auto t0 = std::chrono::steady_clock::now();
    const auto limit = t0 + 90s;
    while (!s.established() && std::chrono::steady_clock::now() < limit) (void)s.ping(1);
    // The loop ends on success or on the time limit, so the state is asked again to tell the two
    // apart.
    if (!s.established()) {
      state.SkipWithError("no direct path within 90 s");
      for (auto _ : state) {
      }
      return;
    }
    results()["time_to_direct"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  double bps = 0;
  for (auto _ : state) {
    auto r = iperf();
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    bps = *r;
    // Reports the nominal test length, which keeps iperf3's start-up and any retries out of the
    // time column.
    state.SetIterationTime(iperfSeconds());
  }
  state.counters["Mbit/s"] = bps / 1e6;
  // A failed relay run stores 0 here; main divides only when the relay figure is above 0.
  results()[direct ? "direct" : "relay"] = bps;
}

// Benchmarks run in the order they are registered, so relay has to stay above direct. One
// iteration is one complete iperf3 run.
BENCHMARK_CAPTURE(BM_MemberToMember, relay, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_MemberToMember, direct, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& r = results();
  // count() comes first because operator[] would insert a missing key with the value 0.
  if (r.count("direct") && r.count("relay") && r["relay"] > 0) {
    std::printf("ratio p2p_direct_vs_relay %.3f\n", r["direct"] / r["relay"]);
  }
  if (r.count("time_to_direct")) {
    std::printf("time to direct path (port-preserving + port-rewriting): %.1f s\n", r["time_to_direct"]);
  }
  delete &setup();
  return 0;
}
