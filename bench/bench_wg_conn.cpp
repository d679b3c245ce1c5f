// Engine transports: one datagram sent and received through the standard
// bind on loopback against the same work done with bare sendto/recvfrom,
// and the Registered I/O ring logic over its in-process fake.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "internal/device/wireguard/conn/std_bind.hpp"
#include "internal/device/wireguard/conn/win_ring_bind.hpp"
#include "internal/device/wireguard/conn/winrio/fake.hpp"

namespace {

using namespace rodiravo::wg;

// Both bind cases go through roundTrips, which opens a bind on a port of its choosing, sends one
// 1420-byte datagram to that same port and takes it in with a receive function Open handed back.
// The raw case does likewise with one socket addressed to itself. One thread does both halves in
// turn, so a single datagram is under way at a time.
constexpr size_t kPacket = 1420;

// The host is joined to the port as text, so an IPv6 address has to come in brackets.
void roundTrips(benchmark::State& state, conn::Bind& b, const std::string& host) {
  auto r = b.Open(0);
  if (!r) {
    state.SkipWithError(r.error().Text().c_str());
    return;
  }
  auto ep = b.ParseEndpoint(host + ":" + std::to_string(r->port));
  const std::vector<uint8_t> out(kPacket, 0x5a);
  std::span<const uint8_t> one[1] = {out};
  // Larger than the 1420 bytes sent, so a datagram fits whole.
  std::vector<uint8_t> in(2048);
  std::span<uint8_t> views[1] = {in};
  int sizes[1];
  conn::EndpointPtr eps[1];
  const auto& fn = r->fns[host[0] == '[' ? 1 : 0];
  for (auto _ : state) {
    if (auto err = b.Send(one, *ep)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    auto n = fn.fn(views, sizes, eps);
    if (!n) {
      state.SkipWithError(n.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(eps[0]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  (void)b.Close();
}

void BM_StdNetBindSendRecv(benchmark::State& state) {
  conn::StdNetBind b;
  roundTrips(state, b, "127.0.0.1");
}
BENCHMARK(BM_StdNetBindSendRecv);

// The same datagram through a bare blocking socket sending to itself.
void BM_RawSendRecv(benchmark::State& state) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one; getsockname then writes it into
  // sa, which serves as the destination below.
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t sl = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
  const std::vector<uint8_t> out(kPacket, 0x5a);
  std::vector<uint8_t> in(2048);
  for (auto _ : state) {
    sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    sockaddr_storage from;
    // recvfrom overwrites the length, so it is set afresh in each round.
    socklen_t fl = sizeof from;
    benchmark::DoNotOptimize(recvfrom(fd, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  close(fd);
}
BENCHMARK(BM_RawSendRecv);

void BM_WinRingBindFakeSendRecv(benchmark::State& state) {
  auto b = std::make_shared<conn::WinRingBind>(std::make_shared<conn::winrio::FakePlatform>());
  roundTrips(state, *b, "127.0.0.1");
}
BENCHMARK(BM_WinRingBindFakeSendRecv);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  rodiravo::bench::RunWithRatios({{"udp_bind_vs_raw", "BM_RawSendRecv", "BM_StdNetBindSendRecv"}});
  benchmark::Shutdown();
  return 0;
}
