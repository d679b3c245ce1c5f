// The user-space exit forwarder against kernel NAT, in one run: iperf3 TCP
// from a client namespace to an internet namespace (198.51.100.0/24)
// through an exit namespace. The client's packets come out of a TUN and a
// small harness hands them on: to the forwarder, or into a second TUN in
// the exit namespace, where the kernel forwards and masquerades them onto
// the same veth. Both paths pay the same harness, so the ratio is the
// forwarder against the kernel. Needs root, ip, nft, iperf3; skips without.
// Prints: ratio exit_userspace_vs_kernel_nat <forwarder / kernel throughput>.
// RODIRAVO_BENCH_IPERF_SECONDS sets the length of each run (default 5).
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/ratio_reporter.hpp"
#include "internal/base/command.hpp"
#include "internal/base/strings.hpp"
#include "internal/device/exit/userspace_exit.hpp"
#include "internal/exitnode/nat.hpp"

namespace {

using namespace rodiravo;
using namespace std::chrono_literals;

int iperfSeconds() {
  const char* v = std::getenv("RODIRAVO_BENCH_IPERF_SECONDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 5;
}

std::string sh(const std::string& script, std::chrono::seconds limit = 60s) {
  base::CommandOptions o;
  o.timeout = limit;
  o.merge_stderr = true;
  auto r = base::RunCommand(base::Background(), "/bin/sh", {"-c", script}, o);
  if (!r) {
    const auto* co = base::As<base::CommandOutput>(r.error());
    return "FAILED: " + (co ? co->stdout_text : r.error().Text());
  }
  return r->stdout_text;
}

class InNetns {
 public:
  explicit InNetns(const std::string& name) {
    self_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = self_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~InNetns() {
    if (self_ >= 0) {
      (void)::setns(self_, CLONE_NEWNET);
      ::close(self_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int self_ = -1;
  bool ok_ = false;
};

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
    cl = "rdv-bxc-" + id;
    ex = "rdv-bxe-" + id;
    in = "rdv-bxi-" + id;
    std::string out = sh(
        "set -e\n"
        "for n in " + cl + " " + ex + " " + in + "; do ip netns add $n; ip -n $n link set lo up; done\n"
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
    if (!id.empty()) {
      sh("for n in " + cl + " " + ex + " " + in + "; do for p in $(ip netns pids $n 2>/dev/null); do kill $p; done; done\n"
         "sleep 0.2\nfor n in " + cl + " " + ex + " " + in + "; do ip netns del $n 2>/dev/null; done; true");
    }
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  rodiravo::bench::RunWithRatios(
      {{"exit_userspace_vs_kernel_nat", "BM_ExitTCP/kernel_nat/iterations:1/manual_time",
        "BM_ExitTCP/userspace/iterations:1/manual_time"}});
  benchmark::Shutdown();
  return 0;
}
