// WireGuard engine core: AEAD libraries compared, full handshakes against
// the X25519 work they need, and the allowed-IPs trie against a linear
// longest-prefix scan.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "internal/device/wireguard/crypto/crypto.hpp"
#include "internal/device/wireguard/device/allowedips.hpp"
#include "internal/device/wireguard/device/device.hpp"
#include "internal/device/wireguard/device/membind.hpp"

namespace {

using namespace rodiravo::wg;

// ---- AEAD ------------------------------------------------------------------

std::array<uint8_t, 32> kKey{1, 2, 3};

template <bool Sodium>
void BM_Seal(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> buf(n + 16, 0x33);
  uint64_t counter = 0;
  for (auto _ : state) {
    auto nonce = crypto::CounterNonce(counter++);
    if constexpr (Sodium) {
      crypto::ChaChaPolySeal(buf.data(), kKey, nonce, std::span<const uint8_t>(buf.data(), n), {});
    } else {
      crypto::ChaChaPolySealOpenSSL(buf.data(), kKey, nonce, std::span<const uint8_t>(buf.data(), n), {});
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

template <bool Sodium>
void BM_Open(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> plain(n, 0x33), sealed(n + 16), out(n);
  auto nonce = crypto::CounterNonce(5);
  crypto::ChaChaPolySeal(sealed.data(), kKey, nonce, plain, {});
  for (auto _ : state) {
    bool ok = Sodium ? crypto::ChaChaPolyOpen(out.data(), kKey, nonce, sealed, {})
                     : crypto::ChaChaPolyOpenOpenSSL(out.data(), kKey, nonce, sealed, {});
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

BENCHMARK(BM_Seal<true>)->Name("BM_SealSodium")->Arg(64)->Arg(512)->Arg(1420);
BENCHMARK(BM_Seal<false>)->Name("BM_SealOpenSSL")->Arg(64)->Arg(512)->Arg(1420);
BENCHMARK(BM_Open<true>)->Name("BM_OpenSodium")->Arg(64)->Arg(512)->Arg(1420);
BENCHMARK(BM_Open<false>)->Name("BM_OpenOpenSSL")->Arg(64)->Arg(512)->Arg(1420);

// ---- Handshake -------------------------------------------------------------

struct Pair {
  device::testing::MemNet net;
  std::shared_ptr<device::Device> a, b;
  device::PeerPtr pa, pb;
  Pair() {
    auto mk = [&](const char* ip) {
      auto d = device::NewDevice(std::make_shared<device::testing::MemTUN>(),
                                 std::make_shared<device::testing::MemBind>(&net, *rodiravo::base::netip::ParseAddr(ip)),
                                 device::Logger{}, nullptr);
      (void)d->SetPrivateKey(*device::newPrivateKey());
      return d;
    };
    a = mk("192.0.2.1");
    b = mk("192.0.2.2");
    pa = *a->NewPeer(b->PublicKey());
    pb = *b->NewPeer(a->PublicKey());
    (void)a->Up();
    (void)b->Up();
  }
  ~Pair() {
    a->Close();
    b->Close();
  }
};

// One full handshake: initiation, its consumption, response, both sessions.
void BM_Handshake(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    auto init = p.a->CreateMessageInitiation(p.pa);
    // Each initiation must be newer and outside the flood window.
    {
      std::unique_lock l(p.pb->handshake.mutex);
      p.pb->handshake.lastTimestamp = {};
      p.pb->handshake.lastInitiationConsumption = {};
    }
    if (p.b->ConsumeMessageInitiation(*init) != p.pb) state.SkipWithError("initiation refused");
    auto resp = p.b->CreateMessageResponse(p.pb);
    (void)p.pb->BeginSymmetricSession();
    if (p.a->ConsumeMessageResponse(*resp) != p.pa) state.SkipWithError("response refused");
    (void)p.pa->BeginSymmetricSession();
  }
  state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Handshake);

// The X25519 work of one handshake: two key generations and six products.
void BM_HandshakeX25519Work(benchmark::State& state) {
  std::array<uint8_t, 32> s{}, pub{}, out{};
  crypto::RandomBytes(s);
  crypto::X25519Base(pub, s);
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) crypto::X25519Base(out, s);
    for (int i = 0; i < 6; ++i) benchmark::DoNotOptimize(crypto::X25519(out, s, pub));
  }
}
BENCHMARK(BM_HandshakeX25519Work);

// ---- Trie ------------------------------------------------------------------

struct FakePeer {
  explicit FakePeer(int i) : id(i) {}
  int id;
  device::TrieEntryList<FakePeer> trieEntries;
};

struct Table {
  std::vector<FakePeer> peers;
  device::BasicAllowedIPs<FakePeer> trie;
  struct Row {
    uint32_t net, mask;
    FakePeer* p;
    int bits;
  };
  std::vector<Row> rows;
  std::vector<std::array<uint8_t, 4>> probes;
  explicit Table(size_t n) {
    std::mt19937 rng(42);
    for (int i = 0; i < 64; ++i) peers.emplace_back(i);
    for (size_t i = 0; i < n; ++i) {
      const int bits = 8 + static_cast<int>(rng() % 25);
      const uint32_t addr = rng();
      const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
      FakePeer* p = &peers[rng() % peers.size()];
      std::array<uint8_t, 4> b{uint8_t(addr >> 24), uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr)};
      (void)trie.Insert(rodiravo::base::netip::PrefixFrom(rodiravo::base::netip::AddrFrom4(b), bits), p);
      rows.push_back({addr & mask, mask, p, bits});
    }
    for (int i = 0; i < 1024; ++i) {
      const uint32_t a = (i % 2) ? rows[rng() % rows.size()].net | (rng() & 0xff) : rng();
      probes.push_back({uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)});
    }
  }
  FakePeer* brute(const std::array<uint8_t, 4>& ip) const {
    const uint32_t a = (uint32_t(ip[0]) << 24) | (ip[1] << 16) | (ip[2] << 8) | ip[3];
    FakePeer* best = nullptr;
    int bestBits = -1;
    for (const auto& r : rows) {
      if ((a & r.mask) == r.net && r.bits > bestBits) {
        best = r.p;
        bestBits = r.bits;
      }
    }
    return best;
  }
};

Table& table(size_t n) {
  static std::map<size_t, std::unique_ptr<Table>> tables;
  auto& t = tables[n];
  if (!t) t = std::make_unique<Table>(n);
  return *t;
}

void BM_TrieLookup(benchmark::State& state) {
  Table& t = table(static_cast<size_t>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    const auto& ip = t.probes[i++ & 1023];
    benchmark::DoNotOptimize(t.trie.Lookup(std::span<const uint8_t>(ip.data(), 4)));
  }
}
void BM_BruteLookup(benchmark::State& state) {
  Table& t = table(static_cast<size_t>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(t.brute(t.probes[i++ & 1023]));
}
BENCHMARK(BM_TrieLookup)->Arg(10)->Arg(1000)->Arg(65536);
BENCHMARK(BM_BruteLookup)->Arg(10)->Arg(1000)->Arg(65536);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* n : {"64", "512", "1420"}) {
      ratio(std::string("aead_seal_sodium_vs_openssl_") + n, std::string("BM_SealOpenSSL/") + n,
            std::string("BM_SealSodium/") + n);
      ratio(std::string("aead_open_sodium_vs_openssl_") + n, std::string("BM_OpenOpenSSL/") + n,
            std::string("BM_OpenSodium/") + n);
    }
    ratio("handshake_vs_x25519", "BM_HandshakeX25519Work", "BM_Handshake");
    for (const char* n : {"10", "1000", "65536"}) {
      ratio(std::string("trie_lookup_vs_brute_") + n, std::string("BM_BruteLookup/") + n,
            std::string("BM_TrieLookup/") + n);
    }
  }

 private:
  // Reference time over ours: above 1 means ours is faster.
  void ratio(const std::string& name, const std::string& ref, const std::string& ours) {
    double r = ns_[ref], o = ns_[ours];
    if (r > 0 && o > 0) std::printf("ratio %s %.3f\n", name.c_str(), r / o);
  }
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  return 0;
}
