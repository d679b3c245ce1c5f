// The host backend's full collection against a pass that only reads the
// same files and runs the same commands: how much the collection itself
// adds. The Wi-Fi telemetry writer against appending the same fields
// without looking their paths up. Run as root, it measures inside a network namespace of its own
// with veths and addresses (the program re-runs itself there).
#include <ifaddrs.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "internal/base/command.hpp"
#include "internal/base/env.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/host_backend.hpp"
#include "internal/nusp/platforms/firewall_counters.hpp"
#include "internal/nusp/platforms/host_files.hpp"
#include "internal/nusp/platforms/host_firewall.hpp"
#include "internal/nusp/platforms/message_paths.hpp"
#include "internal/nusp/platforms/openwrt_wifi_stations.hpp"
#include "internal/nusp/platforms/wifi_telemetry_metrics.hpp"
#include "internal/nusp/platforms/wifi_telemetry_writer.hpp"
#include <nlohmann/json.hpp>

namespace {

using namespace rodiravo;
using namespace rodiravo::nusp::platforms;

// Set to 1 for the child that runs inside the namespace. runInNamespace returns -1 when it finds
// it, so the child measures instead of starting another child.
constexpr const char* kInNamespace = "RODIRAVO_BENCH_PLATFORMS_NS";
// A network namespace does not separate the file system, so parent and child see the same file;
// the parent removes it after the child has ended.
const std::string kState = "/tmp/rodiravo-bench-platforms-state.json";

// Real commands except the host-wide time service.
base::Result<base::CommandOutput> runner(const base::Context& ctx, const std::string& program,
                                         const std::vector<std::string>& args, const base::CommandOptions& o) {
  // Answers as if the two programs were not installed. Other commands, uname among them, really
  // run.
  if (program == "timedatectl" || program == "hostnamectl") {
    return base::Unexpected(base::Error::WithCauses("exec: not here", {base::ErrExecNotFound}));
  }
  return defaultCommandRunner(ctx, program, args, o);
}

void BM_HostCollect(benchmark::State& state) {
  Options o;
  o.StatePath = kState;
  o.CommandRunner = runner;
  // The backend is created once, so the loop times repeated collections and not its construction.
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
    // The sizes are summed and handed to DoNotOptimize so that the reads count as used.
    size_t n = 0;
    for (const auto& f : files) n += readTextFile(f).size();
    // os-release is read once per key, as the readers do.
    for (int i = 0; i < 6; ++i) n += parseAssignmentText(readTextFile("/etc/os-release")).size();
    ifaddrs* list = nullptr;
    // The list is freed only after success, since a failed getifaddrs leaves it undefined.
    if (::getifaddrs(&list) == 0) ::freeifaddrs(list);
    if (::getifaddrs(&list) == 0) ::freeifaddrs(list);
    std::error_code ec;
    // With the error code a missing directory gives an empty loop instead of an exception. Each
    // interface costs nine reads, its address and eight counters, so the five that runInNamespace
    // sets up cost 45.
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

// The minimum time becomes part of the benchmark's name, as "/min_time:2.000". The ratio list in
// main spells it out, so both places must change together.
BENCHMARK(BM_HostCollect)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_HostReadsOnly)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Re-runs this program inside a fresh namespace with two veth pairs; the
// namespace is removed afterwards. -1: not possible here.
int runInNamespace(int argc, char** argv) {
  // The caller goes on to measure in place on -1 and exits with any other value. Creating a
  // namespace needs root, and the marker variable stops the child from nesting further.
  if (::geteuid() != 0 || !base::Getenv(kInNamespace).empty()) return -1;
  // The process id in the name keeps two runs at the same time apart.
  std::string ns = "rdvbench" + std::to_string(::getpid());
  auto ip = [&](std::vector<std::string> args) {
    return static_cast<bool>(base::RunCommand(base::Background(), "ip", args, {std::chrono::seconds(30)}));
  };
  if (!ip({"netns", "add", ns})) return -1;
  // From here on the results of ip are ignored: a link or address that cannot be added leaves a
  // smaller set of interfaces but does not stop the run.
  ip({"-n", ns, "link", "set", "lo", "up"});
  ip({"-n", ns, "link", "add", "eth9", "type", "veth", "peer", "name", "vb"});
  ip({"-n", ns, "link", "add", "va", "type", "veth", "peer", "name", "vc"});
  ip({"-n", ns, "addr", "add", "10.77.0.1/24", "dev", "eth9"});
  // nodad skips duplicate address detection, so the address is usable at once and not tentative
  // when the first collection runs.
  ip({"-n", ns, "addr", "add", "2001:db8:77::1/64", "dev", "eth9", "nodad"});
  ip({"-n", ns, "addr", "add", "10.78.0.1/24", "dev", "va"});
  // A veth has carrier only when its peer is up as well, so both ends of each pair are raised.
  for (const char* l : {"eth9", "vb", "va", "vc"}) ip({"-n", ns, "link", "set", l, "up"});
  // The link is resolved here because /proc/self/exe, passed on as it is, would name the ip
  // program in the process that opens it.
  std::vector<std::string> args = {"netns", "exec", ns, std::filesystem::read_symlink("/proc/self/exe").string()};
  // Passes the benchmark flags on, so a filter given to the parent takes effect in the child.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // The child gets a copy of this environment with the marker added.
  auto env = base::Environ();
  env.push_back(std::string(kInNamespace) + "=1");
  base::CommandOptions o;
  o.env = env;
  // The child's output is collected, up to 1 MiB, and printed after it ends, so nothing appears
  // while it runs.
  o.output_cap = 1 << 20;
  auto r = base::RunCommand(base::Background(), "ip", args, o);
  // The namespace and the state file are removed before the result is looked at, so a failed child
  // leaves neither behind.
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
    // The 256 bytes held back leave room for the last rule and COMMIT, so the dump ends just under
    // 4 MiB. Rule 10 starts with "[70:9110]", its packets and bytes, and has eth2 and port 1010.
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
    // The metainfo element comes first, so each rule can begin with a comma and no special case is
    // needed for the first one.
    std::string s = "{\"nftables\":[{\"metainfo\":{\"version\":\"1.0.6\"}}";
    // A rule is longer here than in the iptables dump, hence 512 bytes held back. The counters
    // follow the same formulas: rule 10 has 70 packets and 9110 bytes.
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
  // Bytes are reported so that the rate can be compared with BM_FirewallLineSplit, which goes over
  // the same dump.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(iptablesDump().size()));
}
BENCHMARK(BM_FirewallIPTablesParse)->MinTime(1);

// The reference: only splitting the same bytes into trimmed lines.
void BM_FirewallLineSplit(benchmark::State& state) {
  for (auto _ : state) {
    std::string_view d = iptablesDump();
    size_t n = 0;
    while (!d.empty()) {
      // Without a further newline, substr(0, npos) takes the rest and d becomes empty, which ends
      // the loop. A final newline leaves d empty too, so no extra blank line is counted.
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

// The rule models of 200,000 rules: the memory a read holds at its peak,
// above what was resident before it (the listing itself included there),
// from the kernel's high-water mark reset before each read.
constexpr int kModelRules = 200000;

const std::string& iptablesRules() {
  static const std::string d = [] {
    std::string s = "# Generated by iptables-save v1.8.9\n*filter\n:INPUT ACCEPT [0:0]\n:FORWARD DROP [0:0]\n";
    for (int i = 0; i < kModelRules; ++i) {
      s += base::Sprintf("-A %s -s 10.%d.%d.0/24 -i eth%d -p tcp -m multiport --dports %d,%d -m comment --comment "
                         "\"rule %d\" -j %s\n",
                         i % 3 ? "INPUT" : "FORWARD", i / 256 % 256, i % 256, i % 8, 1000 + i % 5000, 443, i,
                         i % 2 ? "ACCEPT" : "DROP");
    }
    return s + "COMMIT\n";
  }();
  return d;
}

const std::string& nftRules() {
  static const std::string d = [] {
    std::string s = "{\"nftables\":[{\"metainfo\":{\"version\":\"1.0.6\",\"json_schema_version\":1}}";
    // Chains, networks and ports vary as in iptablesRules. Rule 600 is in "forward" with handle
    // 604, 4,200 packets and 546,600 bytes. The largest byte count, 199,999 * 911, is about 182
    // million and still fits the int that %d takes.
    for (int i = 0; i < kModelRules; ++i) {
      s += base::Sprintf(
          ",{\"rule\":{\"family\":\"inet\",\"table\":\"fw4\",\"chain\":\"%s\",\"handle\":%d,"
          "\"comment\":\"rule %d\",\"expr\":[{\"match\":{\"op\":\"==\",\"left\":{\"payload\":{\"protocol\":"
          "\"ip\",\"field\":\"saddr\"}},\"right\":{\"prefix\":{\"addr\":\"10.%d.%d.0\",\"len\":24}}}},"
          "{\"match\":{\"op\":\"==\",\"left\":{\"payload\":{\"protocol\":\"tcp\",\"field\":\"dport\"}},"
          "\"right\":{\"set\":[%d,443]}}},{\"counter\":{\"packets\":%d,\"bytes\":%d}},{\"%s\":null}]}}",
          i % 3 ? "input" : "forward", i + 4, i, i / 256 % 256, i % 256, 1000 + i % 5000, i * 7, i * 911,
          i % 2 ? "accept" : "drop");
    }
    return s + "]}";
  }();
  return d;
}

// The field is passed with its colon, as in "VmRSS:". atoll skips the blanks after it and stops at
// the unit, so "VmRSS:    2048 kB" gives 2048. A field that is not found gives 0.
int64_t statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (base::HasPrefix(line, field)) return std::atoll(line.c_str() + std::strlen(field));
  }
  return 0;
}

// Runs read() and sets the counters: the peak above the start (MiB) and
// that peak over the listing's size.
template <class F>
void peakCounters(benchmark::State& state, const std::string& listing, F read) {
  int64_t peak = 0;
  // The order matters. malloc_trim first returns freed heap to the kernel, so leftovers of the
  // last read are not already resident and hidden from the next. Writing 5 to clear_refs then
  // lowers the high-water mark to the present size; its block closes the stream, so the write is
  // done before the baseline is read.
  for (auto _ : state) {
    ::malloc_trim(0);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const int64_t before = statusKiB("VmRSS:");
    benchmark::DoNotOptimize(read());
    // The parsed model is gone when read() returns, so the current size would miss it; the
    // high-water mark keeps the peak. The largest of the iterations is reported.
    peak = std::max(peak, statusKiB("VmHWM:") - before);
  }
  state.counters["listing_MiB"] = double(listing.size()) / (1 << 20);
  // peak is in KiB, so it is divided by 1024 for MiB and multiplied by 1024 to compare with the
  // listing's bytes. A peak of 61,440 KiB over a 30 MiB listing gives 60 MiB and a ratio of 2.
  state.counters["peak_MiB"] = double(peak) / 1024;
  state.counters["peak_per_listing"] = double(peak) * 1024 / double(listing.size());
}

void BM_FirewallModelIPTablesPeak(benchmark::State& state) {
  // Fetched before peakCounters starts, so the listing is built and resident before the baseline
  // is taken.
  const std::string& l = iptablesRules();
  peakCounters(state, l, [&] {
    auto chains = parseIPTablesSave(l);
    // The result depends on the parsed chains and rules, so the parse cannot be dropped. chains[0]
    // relies on the listing declaring at least one chain.
    return chains.size() + chains[0].rules.size();
  });
}
// The result is the peak counter, not a time, so three reads are enough. The peak benchmarks have
// no reference and are not in main's ratio list.
BENCHMARK(BM_FirewallModelIPTablesPeak)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FirewallModelNFTPeak(benchmark::State& state) {
  const std::string& l = nftRules();
  peakCounters(state, l, [&] {
    auto chains = parseNFTRuleset(l);
    size_t n = 0;
    for (const auto& c : *chains) n += c.rules.size();
    return n;
  });
}
BENCHMARK(BM_FirewallModelNFTPeak)->Unit(benchmark::kMillisecond)->Iterations(3);

// The traffic counters of the same rules.
void BM_FirewallCountersNFTPeak(benchmark::State& state) {
  const std::string& l = nftRules();
  // Uses the nftRules listing again, so its peak can be set beside that of the full rule model.
  peakCounters(state, l, [&] { return parseNFTJSONCounters(l).size(); });
}
BENCHMARK(BM_FirewallCountersNFTPeak)->Unit(benchmark::kMillisecond)->Iterations(3);

// A collection already holding 20,000 fields, the Wi-Fi rows among them.
const nusp::Message& collectedMessage() {
  static const nusp::Message m = [] {
    nusp::Message m;
    // Each radio r gets one SSID row whose LowerLayers points back to it. The names count from 0
    // while the rows count from 1: row 1 holds wifi0 and wlan0, the names fullSnapshot uses.
    for (int r = 1; r <= 16; ++r) {
      appendField(m, base::Sprintf("Device.WiFi.Radio.%d.Name", r), nusp::String(base::Sprintf("wifi%d", r - 1)));
      appendField(m, base::Sprintf("Device.WiFi.SSID.%d.Name", r), nusp::String(base::Sprintf("wlan%d", r - 1)));
      appendField(m, base::Sprintf("Device.WiFi.SSID.%d.SSID", r), nusp::String("lab"));
      appendField(m, base::Sprintf("Device.WiFi.SSID.%d.LowerLayers", r),
                  nusp::String(base::Sprintf("Device.WiFi.Radio.%d.", r)));
    }
    // Fills up to 20,000 fields, four per host. Field i = 5 is host 5 / 4 + 1 = 2 with 5 % 4 = 1,
    // so "Device.Hosts.Host.2.IPAddress". The 64 Wi-Fi fields come before these.
    for (int i = 0; m.Fields().size() < 20000; ++i) {
      const std::string p = base::Sprintf("Device.Hosts.Host.%d.", i / 4 + 1);
      appendField(m, p + (i % 4 == 0 ? "HostName" : i % 4 == 1 ? "IPAddress" : i % 4 == 2 ? "Active" : "LeaseTimeRemaining"),
                  nusp::Uint(uint64_t(i)));
    }
    return m;
  }();
  return m;
}

// 16 radios, 128 stations (8 a radio) and 16 uplinks, every row full, with
// 30 samples of history each.
const wifiTelemetrySnapshot& fullSnapshot() {
  static const wifiTelemetrySnapshot s = [] {
    wifiTelemetrySnapshot s;
    s.Supported = s.Sampled = true, s.LatencyMethod = "icmp";
    const auto t0 = base::Clock::WallTime{} + std::chrono::seconds(1767225600);
    // The history below has one sample a minute for minutes 0 to 29, so its newest sample carries
    // this same time.
    s.LastSample = t0 + std::chrono::minutes(29);
    const wifiLatency lat{true, std::chrono::microseconds(2100), std::chrono::microseconds(900),
                          std::chrono::microseconds(4800), std::chrono::microseconds(700), 4, 0};
    for (int r = 0; r < 16; ++r) {
      wifiTelemetryRadio x;
      // The radio and interface names are those in collectedMessage, so the snapshot describes
      // rows the collection already holds.
      x.Name = base::Sprintf("wifi%d", r), x.Driver = "mac80211", x.Interfaces = {base::Sprintf("wlan%d", r)};
      // Odd radios are on 5180 MHz with 80 MHz width, even ones on 2437 MHz with 20 MHz.
      x.Frequency = r % 2 ? 5180 : 2437, x.CenterFrequency = x.Frequency, x.ChannelWidth = r % 2 ? 80 : 20;
      x.Noise = -95, x.TxPower = 20, x.Utilization = 35, x.UtilKnown = true, x.DistanceSource = "none";
      x.StationCount = 8, x.Counters = {1u << 30, 1u << 31, 1 << 20, 1 << 21, 3, 4, 5, 6, true};
      x.Downlink = 54000, x.Uplink = 12000, x.ThroughputKnown = true, x.Latency = lat, x.CollectedAt = s.LastSample;
      s.Radios.push_back(x);
      wifiTelemetryUplink u;
      u.Interface = base::Sprintf("wlan%d", r), u.Radio = x.Name, u.Entry.MAC = {2, 0, 0, 0, 1, uint8_t(r)};
      u.Entry.Signal = -55, u.Entry.SignalKnown = true, u.Entry.Noise = -95, u.Entry.NoiseKnown = true;
      u.Entry.TxRate = 433300, u.Entry.TxRateKnown = true, u.Frequency = x.Frequency, u.Bandwidth = x.ChannelWidth;
      u.Counters = x.Counters, u.ThroughputKnown = true, u.Downlink = 1000, u.Uplink = 200, u.CollectedAt = s.LastSample;
      s.Uplinks.push_back(u);
    }
    for (int i = 0; i < 128; ++i) {
      wifiTelemetryStation st;
      auto& e = st.Entry;
      // The last byte is the station's number and tells the 128 addresses apart; i >> 8 stays 0
      // for this many. The history loop reads the same byte to vary the signal.
      e.MAC = {0xa4, 0x91, 0xb1, 0, uint8_t(i >> 8), uint8_t(i)};
      // i % 40 keeps the signal between -40 and -79, well inside int8_t.
      e.Signal = int8_t(-40 - i % 40), e.SignalKnown = true, e.Noise = -95, e.NoiseKnown = true;
      e.Source = "hostapd+nl80211", e.TxRate = 866700, e.TxRateKnown = true, e.RxRate = 650000, e.RxRateKnown = true;
      e.ExpectedThroughput = 500000, e.ExpectedThroughputKnown = true;
      e.TxBytes = 1ull << 32, e.RxBytes = 1ull << 30, e.TxBytesKnown = e.RxBytesKnown = true;
      e.TxRetries = 1234, e.TxRetriesKnown = true, e.ConnectedTime = 3600, e.ConnectedTimeKnown = true;
      e.Inactive = 20, e.InactiveKnown = true;
      e.TxRateInfo = {.PHY = "he", .MCS = 9, .MCSKnown = true, .NSS = 2, .BandwidthMHz = 80, .GuardIntervalNs = 800};
      e.RxRateInfo = e.TxRateInfo;
      e.ChainSignal = {-41, -43}, e.ChainSignalAvg = {-42, -44};
      e.TxDuration = 123456789, e.RxDuration = 23456789, e.TxDurationKnown = e.RxDurationKnown = true;
      // Eight stations in a row share a radio, which agrees with StationCount: station 20 is on
      // wlan2 and wifi2.
      st.Interface = base::Sprintf("wlan%d", i / 8), st.Radio = base::Sprintf("wifi%d", i / 8);
      st.IP = base::netip::AddrFrom4({192, 168, 1, uint8_t(i + 2)});
      st.Downlink = 30000, st.Uplink = 5000, st.ThroughputKnown = true;
      st.Airtime = {120, 30, true, true}, st.Distance = 12, st.Latency = lat, st.CollectedAt = s.LastSample;
      s.Stations.push_back(st);
    }
    for (int k = 0; k < 30; ++k) {
      const auto at = t0 + std::chrono::minutes(k);
      // Changes the rows themselves before sampling them, so afterwards each row holds the values
      // of its newest sample. Utilization ends at 30 + 29 % 7 = 31, not the 35 set above.
      for (auto& r : s.Radios) {
        r.Utilization = 30 + k % 7;
        s.RadioHistory[r.Name].push_back(radioHistorySample(at, r));
      }
      for (auto& st : s.Stations) {
        // Shifts the signal by 3 each minute within -40 to -79. For station 20 at minute 29, (87 +
        // 20) % 40 = 27 gives -67.
        st.Entry.Signal = int8_t(-40 - (k * 3 + st.Entry.MAC[5]) % 40);
        // Histories are stored under a key made from the station's address, so the addresses must
        // stay distinct or two stations would share one history.
        s.StationHist[wifiStationKey(st.Entry.MAC)].push_back(stationHistorySample(at, st));
      }
    }
    return s;
  }();
  return s;
}

// A fresh copy of the collection with its path index built, outside the timing.
nusp::Message freshCollection(benchmark::State& state) {
  state.PauseTiming();
  nusp::Message m = collectedMessage();
  // Setting the first field to its own value leaves the content as it was. Without this the first
  // path lookup in the timed part would pay for building the index.
  m.Set(m.Fields().front().Path, m.Fields().front().Val);
  state.ResumeTiming();
  return m;
}

void BM_WiFiTelemetryWrite(benchmark::State& state) {
  for (auto _ : state) {
    auto m = freshCollection(state);
    // The writer returns an error, so a true result means failure.
    if (appendWiFiTelemetrySnapshotFields(m, fullSnapshot())) state.SkipWithError("writer failed");
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_WiFiTelemetryWrite)->Unit(benchmark::kMicrosecond)->MinTime(1);

// The reference: the writer's fields appended as they are.
void BM_WiFiTelemetryAppendOnly(benchmark::State& state) {
  nusp::Message once = collectedMessage();
  (void)appendWiFiTelemetrySnapshotFields(once, fullSnapshot());
  // Takes what follows the original 20,000 fields, which relies on the writer adding its fields at
  // the end. A change it makes to an existing field is not part of this reference.
  const std::vector<nusp::Field> added(once.Fields().begin() + int64_t(collectedMessage().Fields().size()),
                                       once.Fields().end());
  for (auto _ : state) {
    auto m = freshCollection(state);
    auto& fields = m.MutableFields();
    // Appends straight to the field list, with no lookup by path. The copying of paths and values
    // remains, so the ratio to BM_WiFiTelemetryWrite shows what the writer adds to that.
    for (const auto& f : added) fields.push_back(f);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_WiFiTelemetryAppendOnly)->Unit(benchmark::kMicrosecond)->MinTime(1);

int main(int argc, char** argv) {
  // Must come before Initialize, which removes the flags it recognizes from argv; the child needs
  // them all. A result of 0 or 1 means the child was started and its outcome is the exit code.
  if (int rc = runInNamespace(argc, argv); rc >= 0) return rc;
  benchmark::Initialize(&argc, argv);
  // Rows are the ratio's name, the reference and the measured benchmark. The names carry the
  // minimum time with three decimals, as the library writes it, so a changed MinTime has to be
  // changed here too.
  rodiravo::bench::RunWithRatios(
      {{"host_collect_vs_reads", "BM_HostReadsOnly/min_time:2.000", "BM_HostCollect/min_time:2.000"},
       {"fw_counters_iptables", "BM_FirewallLineSplit/min_time:1.000", "BM_FirewallIPTablesParse/min_time:1.000"},
       {"fw_counters_nft", "BM_FirewallBareJSON/min_time:1.000", "BM_FirewallNFTParse/min_time:1.000"},
       {"wifi_telemetry_write", "BM_WiFiTelemetryAppendOnly/min_time:1.000", "BM_WiFiTelemetryWrite/min_time:1.000"}});
  benchmark::Shutdown();
  return 0;
}
