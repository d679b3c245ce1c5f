// The host backend's full collection against a pass that only reads the
// same files and runs the same commands: how much the collection itself
// adds. Run as root, it measures inside a network namespace of its own
// with veths and addresses (the program re-runs itself there).
#include <ifaddrs.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "internal/base/command.hpp"
#include "internal/base/env.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/host_backend.hpp"
#include "internal/nusp/platforms/firewall_counters.hpp"
#include "internal/nusp/platforms/host_files.hpp"
#include <nlohmann/json.hpp>

namespace {

using namespace rodiravo;
using namespace rodiravo::nusp::platforms;

constexpr const char* kInNamespace = "RODIRAVO_BENCH_PLATFORMS_NS";
const std::string kState = "/tmp/rodiravo-bench-platforms-state.json";

// Real commands except the host-wide time service.
base::Result<base::CommandOutput> runner(const base::Context& ctx, const std::string& program,
                                         const std::vector<std::string>& args, const base::CommandOptions& o) {
  if (program == "timedatectl" || program == "hostnamectl") {
    return base::Unexpected(base::Error::WithCauses("exec: not here", {base::ErrExecNotFound}));
  }
  return defaultCommandRunner(ctx, program, args, o);
}

void BM_HostCollect(benchmark::State& state) {
  Options o;
  o.StatePath = kState;
  o.CommandRunner = runner;
  auto b = newHostBackend("linux", o);
  for (auto _ : state) {
    auto m = b->Collect(base::Background(), {});
    benchmark::DoNotOptimize(m);
  }
}

// The same sources, read and run, without building the message.
void BM_HostReadsOnly(benchmark::State& state) {
  const std::vector<std::string> files = {
      "/proc/sys/kernel/hostname", "/proc/meminfo", "/proc/uptime", "/etc/os-release",
      "/proc/sys/net/ipv4/tcp_congestion_control", "/proc/sys/net/ipv6/conf/all/disable_ipv6", "/etc/timezone",
      "/etc/machine-id", "/sys/devices/virtual/dmi/id/product_serial", "/sys/devices/virtual/dmi/id/product_name",
      "/sys/devices/virtual/dmi/id/sys_vendor", "/sys/devices/virtual/dmi/id/product_version", "/etc/onu-release",
      kState};
  static constexpr const char* kCounters[] = {"rx_bytes",  "tx_bytes",  "rx_packets", "tx_packets",
                                              "rx_errors", "tx_errors", "rx_dropped", "tx_dropped"};
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& f : files) n += readTextFile(f).size();
    // os-release is read once per key, as the readers do.
    for (int i = 0; i < 6; ++i) n += parseAssignmentText(readTextFile("/etc/os-release")).size();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) ::freeifaddrs(list);
    if (::getifaddrs(&list) == 0) ::freeifaddrs(list);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/sys/class/net", ec)) {
      n += readTextFile(e.path().string() + "/address").size();
      for (const char* c : kCounters) n += readTextFile(e.path().string() + "/statistics/" + c).size();
    }
    for (const auto& args : {std::vector<std::string>{"-r"}, std::vector<std::string>{"-m"}}) {
      auto r = runner(base::Background(), "uname", args, {});
      if (r) n += r->stdout_text.size();
    }
    benchmark::DoNotOptimize(n);
  }
}

BENCHMARK(BM_HostCollect)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_HostReadsOnly)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Re-runs this program inside a fresh namespace with two veth pairs; the
// namespace is removed afterwards. -1: not possible here.
int runInNamespace(int argc, char** argv) {
  if (::geteuid() != 0 || !base::Getenv(kInNamespace).empty()) return -1;
  std::string ns = "rdvbench" + std::to_string(::getpid());
  auto ip = [&](std::vector<std::string> args) {
    return static_cast<bool>(base::RunCommand(base::Background(), "ip", args, {std::chrono::seconds(30)}));
  };
  if (!ip({"netns", "add", ns})) return -1;
  ip({"-n", ns, "link", "set", "lo", "up"});
  ip({"-n", ns, "link", "add", "eth9", "type", "veth", "peer", "name", "vb"});
  ip({"-n", ns, "link", "add", "va", "type", "veth", "peer", "name", "vc"});
  ip({"-n", ns, "addr", "add", "10.77.0.1/24", "dev", "eth9"});
  ip({"-n", ns, "addr", "add", "2001:db8:77::1/64", "dev", "eth9", "nodad"});
  ip({"-n", ns, "addr", "add", "10.78.0.1/24", "dev", "va"});
  for (const char* l : {"eth9", "vb", "va", "vc"}) ip({"-n", ns, "link", "set", l, "up"});
  std::vector<std::string> args = {"netns", "exec", ns, std::filesystem::read_symlink("/proc/self/exe").string()};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto env = base::Environ();
  env.push_back(std::string(kInNamespace) + "=1");
  base::CommandOptions o;
  o.env = env;
  o.output_cap = 1 << 20;
  auto r = base::RunCommand(base::Background(), "ip", args, o);
  ip({"netns", "del", ns});
  std::error_code ec;
  std::filesystem::remove(kState, ec);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    return 1;
  }
  std::fwrite(r->stdout_text.data(), 1, r->stdout_text.size(), stdout);
  std::fwrite(r->stderr_text.data(), 1, r->stderr_text.size(), stderr);
  return 0;
}

}  // namespace


// Firewall dumps of 4 MiB, as a large router's ruleset would print them.
const std::string& iptablesDump() {
  static const std::string d = [] {
    std::string s = "*filter\n:INPUT ACCEPT [0:0]\n";
    for (int i = 0; s.size() < (4u << 20) - 256; ++i) {
      s += "[" + std::to_string(i * 7) + ":" + std::to_string(i * 911) + "] -A INPUT -i eth" + std::to_string(i % 8) +
           " -p tcp -m tcp --dport " + std::to_string(1000 + i % 5000) + " -m comment --comment \"!fw3: rule " +
           std::to_string(i) + "\" -j ACCEPT\n";
    }
    return s + "COMMIT\n";
  }();
  return d;
}

const std::string& nftDump() {
  static const std::string d = [] {
    std::string s = "{\"nftables\":[{\"metainfo\":{\"version\":\"1.0.6\"}}";
    for (int i = 0; s.size() < (4u << 20) - 512; ++i) {
      s += ",{\"rule\":{\"family\":\"inet\",\"table\":\"fw4\",\"chain\":\"input\",\"handle\":" + std::to_string(i) +
           ",\"comment\":\"!fw4: rule " + std::to_string(i) +
           "\",\"expr\":[{\"match\":{\"op\":\"==\",\"left\":{\"payload\":{\"protocol\":\"tcp\",\"field\":\"dport\"}},"
           "\"right\":" + std::to_string(1000 + i % 5000) + "}},{\"counter\":{\"packets\":" + std::to_string(i * 7) +
           ",\"bytes\":" + std::to_string(i * 911) + "}},{\"accept\":null}]}}";
    }
    return s + "]}";
  }();
  return d;
}

void BM_FirewallIPTablesParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parseIPTablesSaveCounters(iptablesDump()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(iptablesDump().size()));
}
BENCHMARK(BM_FirewallIPTablesParse)->MinTime(1);

// The reference: only splitting the same bytes into trimmed lines.
void BM_FirewallLineSplit(benchmark::State& state) {
  for (auto _ : state) {
    std::string_view d = iptablesDump();
    size_t n = 0;
    while (!d.empty()) {
      size_t nl = d.find('\n');
      n += base::TrimSpace(d.substr(0, nl)).size();
      d = nl == std::string_view::npos ? std::string_view() : d.substr(nl + 1);
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(iptablesDump().size()));
}
BENCHMARK(BM_FirewallLineSplit)->MinTime(1);

void BM_FirewallNFTParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parseNFTJSONCounters(nftDump()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(nftDump().size()));
}
BENCHMARK(BM_FirewallNFTParse)->MinTime(1);

// The reference: a bare JSON parse of the same bytes.
void BM_FirewallBareJSON(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(nftDump()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(nftDump().size()));
}
BENCHMARK(BM_FirewallBareJSON)->MinTime(1);

int main(int argc, char** argv) {
  if (int rc = runInNamespace(argc, argv); rc >= 0) return rc;
  benchmark::Initialize(&argc, argv);
  rodiravo::bench::RunWithRatios(
      {{"host_collect_vs_reads", "BM_HostReadsOnly/min_time:2.000", "BM_HostCollect/min_time:2.000"},
       {"fw_counters_iptables", "BM_FirewallLineSplit/min_time:1.000", "BM_FirewallIPTablesParse/min_time:1.000"},
       {"fw_counters_nft", "BM_FirewallBareJSON/min_time:1.000", "BM_FirewallNFTParse/min_time:1.000"}});
  benchmark::Shutdown();
  return 0;
}
