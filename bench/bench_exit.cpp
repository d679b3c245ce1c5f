// The user-space exit forwarder against kernel NAT, in one run: iperf3 TCP
// from a client namespace to an internet namespace (198.51.100.0/24)
// through an exit namespace. The client's packets come out of a TUN and a
// small harness hands them on: to the forwarder, or into a second TUN in
// the exit namespace, where the kernel forwards and masquerades them onto
// the same veth. Both paths pay the same harness, so the ratio is the
// forwarder against the kernel. Needs root, ip, nft, iperf3; skips without.
// Prints: ratio exit_userspace_vs_kernel_nat <forwarder / kernel throughput>.
//
// Also the exit guard on the tunnel's write path: batches of packets from
// known users written onto a real TUN (in a namespace of its own) through
// the guard (tenant list, LAN forwarder set, sharing on) against the same
// TUN written directly, batch by batch in turn (medians); a counting
// allocator checks that such batches allocate nothing. Prints: ratio
// exit_guard_vs_tun_write <guard / direct packets per second> and the
// allocations per guarded batch.
// RODIRAVO_BENCH_IPERF_SECONDS sets the length of each run (default 5).
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/ratio_reporter.hpp"
#include "internal/base/command.hpp"
#include "internal/base/netns_testing.hpp"
#include "internal/base/strings.hpp"
#include "internal/device/exit/userspace_exit.hpp"
#include "internal/device/exit_guard.hpp"
#include "internal/exitnode/nat.hpp"

// Counts every allocation of the process while armed.
std::atomic<bool> gCounting{false};
std::atomic<uint64_t> gAllocs{0};

void* operator new(std::size_t n) {
  if (gCounting.load(std::memory_order_relaxed)) gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace rodiravo;
using namespace std::chrono_literals;

int iperfSeconds() {
  const char* v = std::getenv("RODIRAVO_BENCH_IPERF_SECONDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 5;
}

using base::testing::InNetns;

// The shared shell helper with a longer default limit for set-up scripts.
std::string sh(const std::string& script, std::chrono::seconds limit = 60s) { return base::testing::Sh(script, limit); }

int openTun(const char* name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies packets from one fd to a sink until stopped.
void pump(std::stop_token st, int from, const std::function<void(std::span<const uint8_t>)>& to) {
  std::vector<uint8_t> buf(65536);
  while (!st.stop_requested()) {
    pollfd p{from, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n > 0) to(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
  }
}

struct Setup {
  std::string skip;
  base::testing::NetnsFixture nets;
  std::string id, cl, ex, in;
  int clientTun = -1, exitTun = -1;
  std::atomic<bool> userspace{true};
  std::unique_ptr<device::exit::userspaceExit> ux;
  std::jthread fromClient, fromExit;

  Setup() {
    if (::geteuid() != 0) {
      skip = "needs root";
      return;
    }
    for (const char* p : {"ip", "nft", "iperf3"}) {
      if (!base::LookPath(p)) {
        skip = std::string("no ") + p;
        return;
      }
    }
    id = std::to_string(::getpid());
    for (auto [ns, role] : {std::pair{&cl, "bxc"}, {&ex, "bxe"}, {&in, "bxi"}}) {
      auto made = nets.Add(role);
      if (!made) {
        skip = "setup: " + made.error().Text();
        return;
      }
      *ns = *made;
    }
    std::string out = sh(
        "set -e\n"
        "ip link add bxe" + id + " netns " + ex + " type veth peer name bxi" + id + " netns " + in + "\n"
        "ip -n " + ex + " addr add 198.51.100.1/24 dev bxe" + id + "\nip -n " + ex + " link set bxe" + id + " up\n"
        "ip -n " + in + " addr add 198.51.100.10/24 dev bxi" + id + "\nip -n " + in + " link set bxi" + id + " up\n"
        "ip netns exec " + in + " iperf3 -s -D -p 5201 -B 198.51.100.10\n"
        "echo ready\n");
    if (out.find("ready") == std::string::npos) {
      skip = "setup: " + out;
      return;
    }
    {
      InNetns n(cl);
      clientTun = n.ok() ? openTun("bxc0") : -1;
    }
    {
      InNetns n(ex);
      exitTun = n.ok() ? openTun("bxk0") : -1;
    }
    if (clientTun < 0 || exitTun < 0) {
      skip = "no TUN";
      return;
    }
    out = sh("set -e\nip -n " + cl + " addr add 100.64.0.2/32 dev bxc0\nip -n " + cl + " link set bxc0 mtu 1420 up\n"
             "ip -n " + cl + " route add 198.51.100.0/24 dev bxc0\n"
             "ip -n " + ex + " addr add 100.64.0.1/32 dev bxk0\nip -n " + ex + " link set bxk0 mtu 1420 up\n"
             "ip -n " + ex + " route add 100.64.0.0/10 dev bxk0\necho ok\n");
    if (out.find("ok") == std::string::npos) {
      skip = "setup: " + out;
      return;
    }
    InNetns n(ex);
    auto st = exitnode::EnableNAT(exitnode::SystemHost(),
                                  {"nft", "exit", "bxk0", "bxe" + id, {*base::netip::ParsePrefix("100.64.0.0/10")}, {}});
    if (!st) {
      skip = "nat: " + st.error().Text();
      return;
    }
    int ct = clientTun, et = exitTun;
    auto r = device::exit::newUserspaceExit(1420, [ct](std::span<const uint8_t> p) {
      return ::write(ct, p.data(), p.size()) == static_cast<ssize_t>(p.size());
    });
    if (!r) {
      skip = r.error().Text();
      return;
    }
    ux = std::move(*r);
    fromClient = std::jthread([this, ct, et](std::stop_token s) {
      pump(s, ct, [this, et](std::span<const uint8_t> p) {
        if (userspace.load()) {
          ux->inject(p);
        } else {
          (void)!::write(et, p.data(), p.size());
        }
      });
    });
    fromExit = std::jthread([ct, et](std::stop_token s) {
      pump(s, et, [ct](std::span<const uint8_t> p) { (void)!::write(ct, p.data(), p.size()); });
    });
  }

  ~Setup() {
    fromClient = {};
    fromExit = {};
    if (ux) ux->close();
    if (clientTun >= 0) ::close(clientTun);
    if (exitTun >= 0) ::close(exitTun);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// Bits per second received by the internet side.
base::Result<double> iperf() {
  auto& s = setup();
  std::string out;
  for (int tries = 0; tries < 20; ++tries) {
    out = sh("ip netns exec " + s.cl + " iperf3 -c 198.51.100.10 -p 5201 -t " + std::to_string(iperfSeconds()) + " -J",
             std::chrono::seconds(iperfSeconds() + 60));
    if (!base::HasPrefix(out, "FAILED")) break;
    std::this_thread::sleep_for(300ms);
  }
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || j.contains("error")) return base::Error::New("iperf3: " + out);
  return j["end"]["sum_received"]["bits_per_second"].get<double>();
}

void BM_ExitTCP(benchmark::State& state, bool userspace) {
  auto& s = setup();
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    for (auto _ : state) {
    }
    return;
  }
  s.userspace = userspace;
  double bps = 0;
  for (auto _ : state) {
    auto r = iperf();
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    bps = *r;
    // The time to move one gigabit: the reporter's ratio of times is the
    // ratio of throughputs.
    state.SetIterationTime(1e9 / bps);
  }
  state.counters["Mbit_s"] = bps / 1e6;
}

BENCHMARK_CAPTURE(BM_ExitTCP, kernel_nat, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExitTCP, userspace, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The TUN the engine would write to: one write per packet.
class fdTUN : public wg::tun::Device {
 public:
  explicit fdTUN(int fd) : fd_(fd) {}
  int BatchSize() override { return 1; }
  base::Error Close() override { return {}; }
  base::Channel<int>& Events() override { return events_; }
  base::Result<int> MTU() override { return 1420; }
  base::Result<std::string> Name() override { return std::string("bxg0"); }
  base::Result<int> Read(std::span<std::span<uint8_t>>, std::span<int>, int) override { return 0; }
  base::Result<int> Write(std::span<std::span<uint8_t>> bufs, int offset) override {
    for (auto& b : bufs) (void)!::write(fd_, b.data() + offset, b.size() - static_cast<size_t>(offset));
    return static_cast<int>(bufs.size());
  }

 private:
  int fd_;
  base::Channel<int> events_{1};
};

class nullForwarder : public device::packetForwarder {
 public:
  void inject(std::span<const uint8_t>) override {}
  void close() override {}
};

struct GuardSetup {
  base::testing::NetnsFixture nets;
  std::string skip, ns;
  int fd = -1;
  GuardSetup() {
    if (::geteuid() != 0) {
      skip = "needs root";
      return;
    }
    auto made = nets.Add("bxg");
    if (!made) {
      skip = "setup: " + made.error().Text();
      return;
    }
    ns = *made;
    {
      InNetns n(ns);
      fd = n.ok() ? openTun("bxg0") : -1;
    }
    if (fd < 0) {
      skip = "no TUN";
      return;
    }
    std::string out = sh("set -e\nip -n " + ns + " addr add 100.64.0.2/24 dev bxg0\nip -n " + ns + " link set bxg0 up\necho ok\n");
    if (out.find("ok") == std::string::npos) skip = "setup: " + out;
  }
  ~GuardSetup() {
    if (fd >= 0) ::close(fd);
  }
};

GuardSetup& guardSetup() {
  static GuardSetup s;
  return s;
}

constexpr int kBatch = 64;
constexpr int kOffset = 16;

// A batch of UDP packets from 8 users to an internet address, at offset 16.
std::vector<std::vector<uint8_t>> guardBatch() {
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < kBatch; ++i) {
    std::vector<uint8_t> b(kOffset + 60, 0);
    uint8_t* ip = b.data() + kOffset;
    ip[0] = 0x45;
    ip[3] = 60;
    ip[8] = 64;
    ip[9] = 17;
    const uint8_t src[4] = {100, 64, 0, static_cast<uint8_t>(10 + i % 8)}, dst[4] = {198, 51, 100, 10};
    std::memcpy(ip + 12, src, 4);
    std::memcpy(ip + 16, dst, 4);
    out.push_back(std::move(b));
  }
  return out;
}

uint64_t gGuardAllocsPerBatch = UINT64_MAX;

// Direct and guarded writes of the same batches onto the same TUN, taken
// in turn (their order swapped every round) so that both see the same
// machine: on a shared machine the load moves within seconds, and two runs
// one after the other measured 0.77 to 1.2 for the same code.
struct WritePair {
  std::string skip;
  double directNs = 0, guardNs = 0;  // per batch
};

const WritePair& writePair() {
  static const WritePair p = [] {
    WritePair out;
    auto& s = guardSetup();
    if (!s.skip.empty()) {
      out.skip = s.skip;
      return out;
    }
    fdTUN tun(s.fd);
    base::FakeClock clock;
    device::exitGuard guard(&clock);
    guard.setTenant({*base::netip::ParsePrefix("100.64.0.2/24")}, {"100.64.0.0/10", "10.77.0.0/16"});
    guard.setLAN(std::make_shared<nullForwarder>(), {*base::netip::ParsePrefix("192.168.50.0/24")},
                 {*base::netip::ParsePrefix("100.64.0.0/10")});
    guard.setSharing(true);
    auto store = guardBatch();
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    (void)guard.write(tun, bufs, kOffset);  // the users are known from here on
    // One batch at a time, each side's median: a preemption lands in one
    // batch's time and would tilt a sum.
    std::vector<int64_t> direct, guarded;
    uint64_t allocs = 0;
    auto timed = [&](bool g) {
      const auto t0 = std::chrono::steady_clock::now();
      if (g) {
        const uint64_t before = gAllocs.load();
        gCounting = true;
        (void)guard.write(tun, bufs, kOffset);
        gCounting = false;
        allocs += gAllocs.load() - before;
      } else {
        (void)tun.Write(bufs, kOffset);
      }
      return (std::chrono::steady_clock::now() - t0).count();
    };
    const auto end = std::chrono::steady_clock::now() + 4s;
    for (int round = 0; std::chrono::steady_clock::now() < end; ++round) {
      if (round % 2) {
        guarded.push_back(timed(true));
        direct.push_back(timed(false));
      } else {
        direct.push_back(timed(false));
        guarded.push_back(timed(true));
      }
    }
    guard.waitAnnouncements();
    auto median = [](std::vector<int64_t>& v) {
      std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
      return static_cast<double>(v[v.size() / 2]);
    };
    out.directNs = median(direct);
    out.guardNs = median(guarded);
    gGuardAllocsPerBatch = allocs / guarded.size();
    return out;
  }();
  return p;
}

void BM_TUNWrite(benchmark::State& state, bool guarded) {
  const WritePair& p = writePair();
  if (!p.skip.empty()) {
    state.SkipWithError(p.skip.c_str());
    for (auto _ : state) {
    }
    return;
  }
  for (auto _ : state) state.SetIterationTime((guarded ? p.guardNs : p.directNs) * 1e-9);
  state.SetItemsProcessed(kBatch);
  if (guarded) state.counters["allocs_per_batch"] = static_cast<double>(gGuardAllocsPerBatch);
}

// The guard's own cost per batch, onto a TUN that discards (no system call).
void BM_GuardOnly(benchmark::State& state) {
  class discard : public fdTUN {
   public:
    discard() : fdTUN(-1) {}
    base::Result<int> Write(std::span<std::span<uint8_t>> bufs, int) override { return static_cast<int>(bufs.size()); }
  } tun;
  base::FakeClock clock;
  device::exitGuard guard(&clock);
  guard.setTenant({*base::netip::ParsePrefix("100.64.0.2/24")}, {"100.64.0.0/10", "10.77.0.0/16"});
  guard.setLAN(std::make_shared<nullForwarder>(), {*base::netip::ParsePrefix("192.168.50.0/24")},
               {*base::netip::ParsePrefix("100.64.0.0/10")});
  guard.setSharing(true);
  auto store = guardBatch();
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  (void)guard.write(tun, bufs, kOffset);
  for (auto _ : state) benchmark::DoNotOptimize(guard.write(tun, bufs, kOffset));
  guard.waitAnnouncements();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}

BENCHMARK(BM_GuardOnly);
BENCHMARK_CAPTURE(BM_TUNWrite, direct, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TUNWrite, guard, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  rodiravo::bench::RunWithRatios(
      {{"exit_userspace_vs_kernel_nat", "BM_ExitTCP/kernel_nat/iterations:1/manual_time",
        "BM_ExitTCP/userspace/iterations:1/manual_time"},
       {"exit_guard_vs_tun_write", "BM_TUNWrite/direct/iterations:1/manual_time",
        "BM_TUNWrite/guard/iterations:1/manual_time"}},
      [] {
        if (gGuardAllocsPerBatch != UINT64_MAX) std::printf("exit_guard allocations per batch %llu\n",
                                                            static_cast<unsigned long long>(gGuardAllocsPerBatch));
      });
  benchmark::Shutdown();
  return 0;
}
