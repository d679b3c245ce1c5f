// The hub link over TLS on TCP against plain UDP, in one run on loopback:
// a member's bind sends 1420-byte datagrams to a hub's bind, which echoes
// them back. Over UDP both sides are standard binds; over TCP the member is
// the fallback bind (switched to TCP) and the hub the test hub's TLS bind.
// BM_*RoundTrip times one datagram there and back; BM_*Window keeps 32 in
// flight (throughput). Prints after the table:
//   ratio tcp_fallback_vs_udp <UDP time / TCP time for the window, higher is better>
// (the round trips are in the table).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench/ratio_reporter.hpp"
#include "internal/base/clock.hpp"
#include "internal/device/wireguard/conn/std_bind.hpp"
#include "internal/device/wireguard/conn/tcp_bind.hpp"
#include "internal/device/wireguard/conn/tls_test_authority.hpp"
#include "tools/testhub/tls_hub_server.hpp"

namespace {

using namespace rodiravo;
using namespace rodiravo::wg;
using namespace std::chrono_literals;

constexpr size_t kPacket = 1420;
constexpr int kWindow = 32;

// Echoes every datagram of fn back to its sender until the bind closes. Like
// an engine's receive task it offers the bind's batch of buffers, and what
// one call returns for one sender goes back in one send.
std::jthread echo(conn::Bind& b, conn::ReceiveFunc fn) {
  return std::jthread([&b, fn] {
    const size_t batch = static_cast<size_t>(std::max(1, b.BatchSize()));
    std::vector<std::vector<uint8_t>> bufs(batch, std::vector<uint8_t>(2048));
    std::vector<std::span<uint8_t>> views(bufs.begin(), bufs.end());
    std::vector<int> sizes(batch);
    std::vector<conn::EndpointPtr> eps(batch);
    std::vector<std::span<const uint8_t>> out;
    for (;;) {
      auto n = fn.fn(views, sizes, eps);
      if (!n) return;
      for (int i = 0; i < *n;) {
        out.clear();
        int j = i;
        for (; j < *n && eps[j] == eps[i]; ++j) out.emplace_back(bufs[j].data(), static_cast<size_t>(sizes[j]));
        (void)b.Send(out, eps[i]);
        i = j;
      }
    }
  });
}

// A member and a hub that echo; Run sends `window` datagrams, then reads as many.
struct pair {
  std::shared_ptr<conn::Bind> member, hub;
  conn::EndpointPtr hubEP;
  conn::ReceiveFunc memberRx;
  std::jthread echoer;
  std::string err;

  // Sends one datagram at a time; receives into a window of buffers, as the
  // engine offers them.
  bool run(int window) {
    static const std::vector<uint8_t> out(kPacket, 0x5a);
    std::span<const uint8_t> one[1] = {out};
    std::vector<std::vector<uint8_t>> in(static_cast<size_t>(window), std::vector<uint8_t>(2048));
    std::vector<std::span<uint8_t>> views(in.begin(), in.end());
    std::vector<int> sizes(in.size());
    std::vector<conn::EndpointPtr> eps(in.size());
    for (int i = 0; i < window; ++i) {
      if (auto e = member->Send(one, hubEP)) return err = e.Text(), false;
    }
    for (int got = 0; got < window;) {
      const auto left = static_cast<size_t>(window - got);
      auto n = memberRx.fn(std::span(views).first(left), std::span(sizes).first(left), std::span(eps).first(left));
      if (!n) return err = n.error().Text(), false;
      got += *n;
    }
    return true;
  }
  ~pair() {
    if (member) (void)member->Close();
    if (hub) (void)hub->Close();
  }
};

std::unique_ptr<pair> udpPair() {
  auto p = std::make_unique<pair>();
  p->hub = conn::NewStdNetBind();
  auto h = p->hub->Open(0);
  p->member = conn::NewStdNetBind();
  auto m = p->member->Open(0);
  if (!h || !m) return nullptr;
  p->hubEP = *p->member->ParseEndpoint("127.0.0.1:" + std::to_string(h->port));
  p->memberRx = m->fns[0];
  p->echoer = echo(*p->hub, h->fns[0]);
  return p;
}

struct tlsFiles {
  std::filesystem::path dir;
  std::unique_ptr<conn::testing::TestAuthority> ca;
  conn::testing::TestAuthority::Files hub;
  tlsFiles() {
    dir = std::filesystem::temp_directory_path() / ("rdv-bench-tcp-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ca = std::make_unique<conn::testing::TestAuthority>(dir.string(), "bench-ca");
    hub = ca->Issue("hub", {"hub.test"}, {});
  }
  ~tlsFiles() { std::filesystem::remove_all(dir); }
};

std::unique_ptr<pair> tcpPair(const tlsFiles& files, base::FakeClock& clock) {
  auto p = std::make_unique<pair>();
  tools::testhub::TLSHubOptions ho;
  ho.listen = *base::netip::ParseAddrPort("127.0.0.1:0");
  ho.certFile = files.hub.cert;
  ho.keyFile = files.hub.key;
  auto hub = std::make_shared<tools::testhub::TLSHubBind>(conn::NewStdNetBind(), ho);
  auto h = hub->Open(0);
  if (!h) return nullptr;
  p->hub = hub;
  const uint16_t port = hub->ListenAddr().Port();

  conn::FallbackOptions mo;
  mo.clock = &clock;
  auto tls = conn::NewTLSHubDialer(conn::TLSClientConfig{files.ca->CAFile(), conn::kLinkKeepAlive}, 5s);
  mo.dialer = [tls, port](const base::Context& ctx, const std::string&, const std::string& name) {
    return tls(ctx, "127.0.0.1:" + std::to_string(port), name);
  };
  auto member = conn::NewFallbackBind(conn::NewStdNetBind(), mo);
  // The hub's UDP address: nothing answers on the discard port.
  member->SetHub(*base::netip::ParseAddrPort("127.0.0.1:9"), "hub.test");
  auto m = member->Open(0);
  if (!m) return nullptr;
  p->member = member;
  p->hubEP = *member->ParseEndpoint("127.0.0.1:9");
  p->memberRx = m->fns.back();
  p->echoer = echo(*hub, h->fns.back());

  const std::vector<uint8_t> init = {1, 0, 0, 0};
  std::span<const uint8_t> one[1] = {init};
  (void)member->Send(one, p->hubEP);
  clock.Advance(17s);
  (void)member->Send(one, p->hubEP);  // switches and dials
  for (int i = 0; i < 500 && hub->Links() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);  // the member installs its link after the preface
  return hub->Links() == 1 ? std::move(p) : nullptr;
}

void loop(benchmark::State& state, pair* p, int window) {
  if (!p) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    if (!p->run(window)) {
      state.SkipWithError(p->err.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * window * static_cast<int64_t>(kPacket));
}

void BM_UDPRoundTrip(benchmark::State& state) {
  auto p = udpPair();
  loop(state, p.get(), 1);
}
BENCHMARK(BM_UDPRoundTrip)->UseRealTime();

void BM_TCPFallbackRoundTrip(benchmark::State& state) {
  tlsFiles files;
  base::FakeClock clock;
  auto p = tcpPair(files, clock);
  loop(state, p.get(), 1);
}
BENCHMARK(BM_TCPFallbackRoundTrip)->UseRealTime();

void BM_UDPWindow(benchmark::State& state) {
  auto p = udpPair();
  loop(state, p.get(), kWindow);
}
BENCHMARK(BM_UDPWindow)->UseRealTime();

void BM_TCPFallbackWindow(benchmark::State& state) {
  tlsFiles files;
  base::FakeClock clock;
  auto p = tcpPair(files, clock);
  loop(state, p.get(), kWindow);
}
BENCHMARK(BM_TCPFallbackWindow)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  rodiravo::bench::RunWithRatios({{"tcp_fallback_vs_udp", "BM_UDPWindow/real_time", "BM_TCPFallbackWindow/real_time"}});
  benchmark::Shutdown();
  return 0;
}
