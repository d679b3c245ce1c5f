// TCP bytes per second through the user-space stack, against a plain memcpy
// of the same bytes. The peer is the kernel's TCP behind a TUN in a network
// namespace of this process (needs root; otherwise the TCP case is skipped).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "internal/device/wireguard/tun/netstack/netstack.hpp"

namespace {

using namespace rodiravo;
using namespace rodiravo::wg::tun::netstack;

// A chunk written to the stack's connection leaves as packets through dev, is pumped into the TUN,
// and reaches the kernel's TCP, where the sink thread adds it to sunk. The other pump carries the
// kernel's replies back. The benchmark watches sunk to learn when its chunk has arrived. TheRig
// builds all this once, and main tears it down after the runs.
constexpr size_t kChunk = 1 << 20;

// The kernel side: a TUN, a TCP sink that reads and discards, two pumps.
struct Rig {
  int tunFd = -1;
  int listenFd = -1;
  std::shared_ptr<wg::tun::Device> dev;
  std::shared_ptr<Net> net;
  std::unique_ptr<Conn> conn;
  std::thread out, in, sink;
  std::atomic<bool> stop{false};
  std::atomic<size_t> sunk{0};

  // Any step may fail and return false with the rig half built; the destructor copes, since it
  // tests each descriptor, pointer and thread before touching it.
  bool Up() {
    // unshare moves only the calling thread, so it comes before the TUN, the shell command and the
    // threads, which then all land in the new namespace.
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
    tunFd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tunFd < 0) return false;
    ifreq ifr{};
    // IFF_NO_PI leaves out the extra header before each packet, so the pumps can pass the bytes on
    // unchanged.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "nsbench0", IFNAMSIZ - 1);
    if (ioctl(tunFd, TUNSETIFF, &ifr) != 0) return false;
    if (std::system("ip link set nsbench0 mtu 1420 up && ip addr add 10.78.0.1/24 dev nsbench0") != 0) return false;
    listenFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9000);
    inet_pton(AF_INET, "10.78.0.1", &sa.sin_addr);
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listenFd, 1) != 0) return false;
    Addr local[] = {*base::netip::ParseAddr("10.78.0.2")};
    auto r = CreateNetTUN(local, {}, 1420);
    if (!r) return false;
    dev = r->device;
    net = r->net;
    out = std::thread([this] {
      std::vector<uint8_t> b(65536);
      std::span<uint8_t> bufs[1] = {b};
      int sizes[1];
      while (dev->Read(bufs, sizes, 0)) (void)!write(tunFd, b.data(), static_cast<size_t>(sizes[0]));
    });
    in = std::thread([this] {
      std::vector<uint8_t> b(65536);
      while (!stop) {
        pollfd p{tunFd, POLLIN, 0};
        // The 50 ms limit lets the loop see stop even when no packet arrives; a plain read could
        // block for good.
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = read(tunFd, b.data(), b.size());
        if (n <= 0) continue;
        std::span<uint8_t> bufs[1] = {std::span<uint8_t>(b.data(), static_cast<size_t>(n))};
        (void)dev->Write(bufs, 0);
      }
    });
    sink = std::thread([this] {
      int c = accept(listenFd, nullptr, nullptr);
      if (c < 0) return;
      std::vector<char> b(1 << 18);
      for (;;) {
        ssize_t n = read(c, b.data(), b.size());
        if (n <= 0) break;
        sunk += static_cast<size_t>(n);
      }
      close(c);
    });
    // The handshake itself crosses both pumps, so they must be running by now.
    auto c = net->Dial("tcp", "10.78.0.1:9000");
    if (!c) return false;
    conn = std::move(*c);
    return true;
  }

  ~Rig() {
    if (conn) (void)conn->Close();
    // Wakes a sink still blocked in accept, which would otherwise hold up its join. The
    // descriptors are closed only after the joins, so no thread is left using them.
    if (listenFd >= 0) shutdown(listenFd, SHUT_RDWR);
    if (dev) (void)dev->Close();
    stop = true;
    if (out.joinable()) out.join();
    if (in.joinable()) in.join();
    if (sink.joinable()) sink.join();
    if (listenFd >= 0) close(listenFd);
    if (tunFd >= 0) close(tunFd);
  }
};

Rig* TheRig() {
  // A failed setup is remembered as null and not tried again.
  static Rig* rig = [] {
    auto* r = new Rig;
    if (!r->Up()) {
      delete r;
      return static_cast<Rig*>(nullptr);
    }
    return r;
  }();
  return rig;
}

void BM_MemcpyChunk(benchmark::State& state) {
  std::vector<uint8_t> src(kChunk, 0x5a), dst(kChunk);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kChunk);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_MemcpyChunk);

// One iteration: a mebibyte written through the stack and taken in by the
// kernel's socket.
void BM_NetstackTCPChunk(benchmark::State& state) {
  Rig* rig = TheRig();
  if (rig == nullptr) {
    state.SkipWithError("needs root and /dev/net/tun");
    return;
  }
  std::vector<uint8_t> data(kChunk, 0xa5);
  for (auto _ : state) {
    // sunk is never reset: with 3145728 bytes already taken in, the target is 4194304.
    size_t target = rig->sunk + kChunk;
    if (!rig->conn->Write(data)) {
      state.SkipWithError("write failed");
      return;
    }
    while (rig->sunk < target) std::this_thread::yield();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
// Much of the work happens in other threads, so wall time is what counts; this also adds the
// "/real_time" that main has in the name.
BENCHMARK(BM_NetstackTCPChunk)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  rodiravo::bench::RunWithRatios({{"netstack_tcp_vs_memcpy", "BM_MemcpyChunk", "BM_NetstackTCPChunk/real_time", 5}});
  benchmark::Shutdown();
  // Deleting null is harmless after a failed setup, but the static pointer is not cleared, so this
  // has to be the last use of TheRig.
  delete TheRig();
  return 0;
}
