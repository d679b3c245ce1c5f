// WireGuard engine core: AEAD libraries compared, full handshakes against
// the X25519 work they need, the allowed-IPs trie against a linear
// longest-prefix scan, and the data path of two engines in one process
// against the bare seal and open of the same packets on one core.
#include <benchmark/benchmark.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "internal/device/wireguard/crypto/crypto.hpp"
#include "internal/device/wireguard/device/allowedips.hpp"
#include "internal/device/wireguard/device/device.hpp"
#include "internal/device/wireguard/device/membind.hpp"
#include "internal/device/wireguard/tun/offload.hpp"

// Every allocation of the process is counted, so the data-path benchmark
// can show how many it makes per packet once warm. (gcc's mismatch warning
// does not see that these operators pair malloc with free.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
std::atomic<uint64_t> gAllocs{0};

void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(size_t n, std::align_val_t a) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  void* p = nullptr;
  if (posix_memalign(&p, std::max(sizeof(void*), static_cast<size_t>(a)), n ? n : 1) == 0) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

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

// ---- Data path -------------------------------------------------------------
// Two engines in one process: packets read from A's TUN are sealed, cross an
// in-memory bind and are opened and written to B's TUN. The source TUN hands
// out packets against credits, so at most kInFlight are under way; the bind
// and TUN move batches of 1 (as the Windows transports do), 32, or 128
// (as the Linux bind and TUN do). A packet
// the engine drops (a full staged queue before the handshake) is written
// off after a pause instead of waited for. Compared with one core sealing
// and opening the same packets back to back.

constexpr int64_t kInFlight = 2048;
constexpr auto kLostAfter = std::chrono::milliseconds(200);

class BenchEndpoint : public conn::Endpoint {
 public:
  explicit BenchEndpoint(int id) : id_(id) {}
  void ClearSrc() override {}
  std::string SrcToString() const override { return ""; }
  std::string DstToString() const override { return "bench:" + std::to_string(id_); }
  std::vector<uint8_t> DstToBytes() const override { return {static_cast<uint8_t>(id_)}; }
  rodiravo::base::netip::Addr DstIP() const override { return *rodiravo::base::netip::ParseAddr("192.0.2.1"); }
  rodiravo::base::netip::Addr SrcIP() const override { return {}; }
  int id_;
};

// A bind whose datagrams land in its partner's ring of fixed slots.
class BenchBind : public conn::Bind {
 public:
  BenchBind(int id, int batch)
      : self_(std::make_shared<BenchEndpoint>(id)), slots_(kSlots), sizes_(kSlots), batch_(batch) {}
  void SetPartner(BenchBind* p) { partner_ = p; }
  int BatchSize() override { return batch_; }
  rodiravo::base::Error Close() override {
    std::lock_guard l(mu_);
    open_ = false;
    cv_.notify_all();
    return {};
  }
  rodiravo::base::Result<conn::OpenResult> Open(uint16_t) override {
    std::lock_guard l(mu_);
    open_ = true;
    ++gen_;
    conn::ReceiveFunc fn;
    fn.name = "bench";
    fn.fn = [this, gen = gen_](std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                               std::span<conn::EndpointPtr> eps) -> rodiravo::base::Result<int> {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return !open_ || gen_ != gen || count_ > 0; });
      if (!open_ || gen_ != gen) return conn::ErrNetClosed();
      int n = 0;
      while (count_ > 0 && n < static_cast<int>(bufs.size())) {
        const size_t len = sizes_[head_];
        std::memcpy(bufs[n].data(), slots_[head_].data(), len);
        sizes[n] = static_cast<int>(len);
        eps[n] = partner_->self_;
        head_ = (head_ + 1) % kSlots;
        --count_;
        ++n;
      }
      return n;
    };
    return conn::OpenResult{{fn}, static_cast<uint16_t>(51820 + self_->id_)};
  }
  rodiravo::base::Result<conn::EndpointPtr> ParseEndpoint(std::string_view) override {
    return conn::EndpointPtr(partner_->self_);
  }
  rodiravo::base::Error Send(std::span<const std::span<const uint8_t>> bufs, const conn::EndpointPtr&) override {
    partner_->deliver(bufs);
    return {};
  }
  rodiravo::base::Error SetMark(uint32_t) override { return {}; }

 private:
  static constexpr size_t kSlots = 4096;
  void deliver(std::span<const std::span<const uint8_t>> bufs) {
    std::lock_guard l(mu_);
    for (auto b : bufs) {
      if (count_ == kSlots) return;  // full: lost, as on UDP
      const size_t tail = (head_ + count_) % kSlots;
      std::memcpy(slots_[tail].data(), b.data(), b.size());
      sizes_[tail] = b.size();
      ++count_;
    }
    cv_.notify_one();
  }
  std::shared_ptr<BenchEndpoint> self_;
  BenchBind* partner_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::array<uint8_t, 2048>> slots_;
  std::vector<size_t> sizes_;
  size_t head_ = 0, count_ = 0;
  uint64_t gen_ = 0;
  bool open_ = false;
  int batch_;
};

// Source side hands out copies of one packet against credits; sink side
// counts what it is given.
class BenchTUN : public tun::Device {
 public:
  BenchTUN(std::vector<uint8_t> packet, int batch) : packet_(std::move(packet)), batch_(batch) {}
  int BatchSize() override { return batch_; }
  rodiravo::base::Error Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
    events_.Close();
    return {};
  }
  rodiravo::base::Channel<int>& Events() override { return events_; }
  rodiravo::base::Result<int> MTU() override { return 1420; }
  rodiravo::base::Result<std::string> Name() override { return std::string("bench"); }
  rodiravo::base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || credits_ > 0; });
    if (closed_) return rodiravo::base::Error::New("file already closed");
    const int n = static_cast<int>(std::min<int64_t>(credits_, static_cast<int64_t>(bufs.size())));
    credits_ -= n;
    l.unlock();
    for (int i = 0; i < n; ++i) {
      std::memcpy(bufs[i].data() + offset, packet_.data(), packet_.size());
      sizes[i] = static_cast<int>(packet_.size());
    }
    return n;
  }
  rodiravo::base::Result<int> Write(std::span<std::span<uint8_t>> bufs, int) override {
    std::lock_guard l(mu_);
    delivered_ += static_cast<int64_t>(bufs.size());
    cv_.notify_all();
    return static_cast<int>(bufs.size());
  }
  void Grant(int64_t n) {
    std::lock_guard l(mu_);
    credits_ += n;
    cv_.notify_all();
  }
  // Waits until at most `limit` granted packets are still on the way to
  // sink. When nothing arrives for a while the rest were dropped on the
  // way: returns how many to write off.
  int64_t WaitBelow(BenchTUN& sink, int64_t granted, int64_t limit) {
    std::unique_lock l(sink.mu_);
    for (;;) {
      if (granted - sink.delivered_ <= limit) return 0;
      const int64_t seen = sink.delivered_;
      if (!sink.cv_.wait_for(l, kLostAfter, [&] { return granted - sink.delivered_ <= limit || sink.delivered_ != seen; })) {
        return granted - sink.delivered_ - limit;
      }
    }
  }

 private:
  std::vector<uint8_t> packet_;
  std::mutex mu_;
  std::condition_variable cv_;
  rodiravo::base::Channel<int> events_{4};
  int64_t credits_ = 0;
  int64_t delivered_ = 0;
  bool closed_ = false;
  int batch_;
};

std::vector<uint8_t> benchPacket(size_t size) {
  std::vector<uint8_t> p(size, 0x5a);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  const uint8_t src[] = {10, 0, 0, 1}, dst[] = {10, 0, 0, 2};
  std::memcpy(p.data() + 12, src, 4);
  std::memcpy(p.data() + 16, dst, 4);
  return p;
}

struct EnginePair {
  std::shared_ptr<BenchTUN> tunA, tunB;
  std::shared_ptr<BenchBind> bindA, bindB;
  std::shared_ptr<device::Device> a, b;
  int64_t granted = 0;
  int64_t lost = 0;

  EnginePair(size_t size, int batch)
      : tunA(std::make_shared<BenchTUN>(benchPacket(size), batch)),
        tunB(std::make_shared<BenchTUN>(benchPacket(size), batch)),
        bindA(std::make_shared<BenchBind>(1, batch)),
        bindB(std::make_shared<BenchBind>(2, batch)) {
    bindA->SetPartner(bindB.get());
    bindB->SetPartner(bindA.get());
    a = device::NewDevice(tunA, bindA, device::Logger{}, nullptr);
    b = device::NewDevice(tunB, bindB, device::Logger{}, nullptr);
    (void)a->SetPrivateKey(*device::newPrivateKey());
    (void)b->SetPrivateKey(*device::newPrivateKey());
    auto pa = *a->NewPeer(b->PublicKey());
    auto pb = *b->NewPeer(a->PublicKey());
    (void)a->allowedips.Insert(*rodiravo::base::netip::ParsePrefix("10.0.0.2/32"), pa.get());
    (void)b->allowedips.Insert(*rodiravo::base::netip::ParsePrefix("10.0.0.1/32"), pb.get());
    (void)a->Up();
    (void)b->Up();
    pa->SetEndpointFromPacket(*bindA->ParseEndpoint(""));
    // The handshake on one packet, then warm-up at full rate: pools,
    // queues and rings reach the size the measured run needs.
    Send(1);
    Drain();
    for (int i = 0; i < 64; ++i) {
      Send(kInFlight / 2);
      Throttle();
    }
    Drain();
  }
  ~EnginePair() {
    a->Close();
    b->Close();
  }
  void Send(int64_t n) {
    tunA->Grant(n);
    granted += n;
  }
  void Throttle() { writeOff(tunA->WaitBelow(*tunB, granted, kInFlight)); }
  void Drain() { writeOff(tunA->WaitBelow(*tunB, granted, 0)); }
  void writeOff(int64_t n) {
    granted -= n;
    lost += n;
  }
};

// Pairs are built once per packet size and core setting and kept for the
// benchmark's repeated runs (main drops them before it returns).
std::map<std::tuple<size_t, bool, int>, std::unique_ptr<EnginePair>> gPairs;

EnginePair& pairFor(size_t size, bool oneCore, int batch) {
  auto& p = gPairs[{size, oneCore, batch}];
  if (p) return *p;
  cpu_set_t saved;
  sched_getaffinity(0, sizeof saved, &saved);
  if (oneCore) {
    // Threads inherit the mask of the thread that starts them: the engines'
    // tasks all share this one processor.
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &saved)) {
        CPU_SET(c, &one);
        break;
      }
    }
    sched_setaffinity(0, sizeof one, &one);
  }
  p = std::make_unique<EnginePair>(size, batch);
  sched_setaffinity(0, sizeof saved, &saved);
  return *p;
}

// One iteration is one packet from A's TUN to B's TUN.
void BM_EnginePair(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int batch = static_cast<int>(state.range(2));
  EnginePair& p = pairFor(size, state.range(1) == 1, batch);
  {
    const uint64_t allocs0 = gAllocs.load();
    const int64_t lost0 = p.lost;
    int64_t n = 0;
    for (auto _ : state) {
      // Credits go out a batch at a time, so the TUN reader sees full
      // batches as from a busy TUN.
      if ((n++ % batch) == 0) {
        p.Send(batch);
        p.Throttle();
      }
    }
    p.Drain();
    state.counters["lost"] = static_cast<double>(p.lost - lost0);
    const uint64_t allocs = gAllocs.load() - allocs0;
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
    state.counters["pkts/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["Gbit/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(size) * 8e-9,
                                                  benchmark::Counter::kIsRate);
    state.counters["allocs/pkt"] = static_cast<double>(allocs) / static_cast<double>(std::max<int64_t>(n, 1));
  }
}
BENCHMARK(BM_EnginePair)
    ->ArgNames({"size", "onecore", "batch"})
    ->ArgsProduct({{64, 1420}, {1, 0}, {1, 32, 128}})
    ->UseRealTime()
    ->MinTime(1.0);

// The reference: one core sealing and opening each packet, nothing else.
void BM_SealOpen(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> buf(n + 16, 0x33), out(n + 16);
  uint64_t counter = 0;
  for (auto _ : state) {
    crypto::TransportSeal(buf.data(), kKey, counter, std::span<const uint8_t>(buf.data(), n));
    bool ok = crypto::TransportOpen(out.data(), kKey, counter, std::span<const uint8_t>(buf.data(), n + 16));
    benchmark::DoNotOptimize(ok);
    ++counter;
  }
}
BENCHMARK(BM_SealOpen)->Arg(64)->Arg(1420);

// Cutting a TUN super-segment (64 KB of TCP, IPv4, MSS 1368) into the
// packets the engine seals, against only copying the same bytes: the rest
// is the checksums and headers each segment gets.
std::vector<uint8_t> superSegment(tun::VirtioNetHdr& h) {
  constexpr size_t kPayload = 65535 - 52;
  std::vector<uint8_t> p(52 + kPayload, 0);
  p[0] = 0x45;
  p[6] = 0x40;
  p[8] = 64;
  p[9] = 6;
  for (size_t i = 12; i < 20; ++i) p[i] = static_cast<uint8_t>(i);
  p[20 + 12] = 8 << 4;
  p[20 + 13] = 0x10;
  for (size_t i = 52; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7);
  h = tun::VirtioNetHdr{};
  h.flags = tun::VirtioNetHdr::kNeedsCsum;
  h.gsoType = tun::VirtioNetHdr::kGSOTCPv4;
  h.hdrLen = 52;
  h.gsoSize = 1368;
  h.csumStart = 20;
  h.csumOffset = 16;
  return p;
}

void BM_Segment(benchmark::State& state) {
  tun::VirtioNetHdr h;
  const auto super = superSegment(h);
  std::vector<uint8_t> out(2048);
  tun::TCPSegmenter seg;
  for (auto _ : state) {
    seg.Parse(h, super);
    for (size_t k = 0; k < seg.Count(); ++k) benchmark::DoNotOptimize(seg.Write(k, out));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * super.size()));
}
BENCHMARK(BM_Segment);

void BM_SegmentCopyOnly(benchmark::State& state) {
  tun::VirtioNetHdr h;
  const auto super = superSegment(h);
  std::vector<uint8_t> out(2048);
  for (auto _ : state) {
    for (size_t from = 52; from < super.size(); from += 1368) {
      std::memcpy(out.data(), super.data(), 52);
      std::memcpy(out.data() + 52, super.data() + from, std::min<size_t>(1368, super.size() - from));
      benchmark::DoNotOptimize(out.data());
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * super.size()));
}
BENCHMARK(BM_SegmentCopyOnly);

std::vector<rodiravo::bench::Ratio> ratios() {
  std::vector<rodiravo::bench::Ratio> r;
  auto add = [&](std::string name, std::string ref, std::string ours) {
    r.push_back({std::move(name), std::move(ref), std::move(ours)});
  };
  for (std::string n : {"64", "512", "1420"}) {
    add("aead_seal_sodium_vs_openssl_" + n, "BM_SealOpenSSL/" + n, "BM_SealSodium/" + n);
    add("aead_open_sodium_vs_openssl_" + n, "BM_OpenOpenSSL/" + n, "BM_OpenSodium/" + n);
  }
  add("tcp_segment_vs_copy", "BM_SegmentCopyOnly", "BM_Segment");
  add("handshake_vs_x25519", "BM_HandshakeX25519Work", "BM_Handshake");
  for (std::string n : {"64", "1420"}) {
    for (std::string b : {"1", "32", "128"}) {
      add("engine_pair_1core_" + n + "_b" + b, "BM_SealOpen/" + n,
          "BM_EnginePair/size:" + n + "/onecore:1/batch:" + b + "/min_time:1.000/real_time");
      add("engine_pair_allcores_" + n + "_b" + b, "BM_SealOpen/" + n,
          "BM_EnginePair/size:" + n + "/onecore:0/batch:" + b + "/min_time:1.000/real_time");
    }
  }
  for (std::string n : {"10", "1000", "65536"}) {
    add("trie_lookup_vs_brute_" + n, "BM_BruteLookup/" + n, "BM_TrieLookup/" + n);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  rodiravo::bench::RunWithRatios(ratios());
  gPairs.clear();
  benchmark::Shutdown();
  return 0;
}
