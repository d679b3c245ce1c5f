// Test-only: two engines that know each other, over the in-memory bind (or
// any bind), with helpers to build IP packets and wait for results. Each
// engine's log lines are kept for exact comparison.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/eventually_testing.hpp"
#include "internal/device/wireguard/device/device.hpp"
#include "internal/device/wireguard/device/membind.hpp"

namespace rodiravo::wg::device::testing {

using namespace std::chrono_literals;

using base::testing::Eventually;

// The public key of the private key filled with fill (clamped).
inline NoisePublicKey KeyOf(uint8_t fill) {
  NoisePrivateKey sk;
  sk.b.fill(fill);
  sk.clamp();
  return sk.PublicKey();
}

// An IPv4 packet (UDP, no checksums) of 20 + payload bytes.
inline std::vector<uint8_t> IPv4Packet(const char* src, const char* dst, size_t payload, uint8_t fill = 0xab) {
  std::vector<uint8_t> p(20 + payload, fill);
  const size_t total = p.size();
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;
  p[9] = 17;
  auto s = base::netip::ParseAddr(src)->As4();
  auto d = base::netip::ParseAddr(dst)->As4();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  return p;
}

// An IPv6 packet (UDP next header) of 40 + payload bytes.
inline std::vector<uint8_t> IPv6Packet(const char* src, const char* dst, size_t payload, uint8_t fill = 0xcd) {
  std::vector<uint8_t> p(40 + payload, fill);
  p[0] = 0x60;
  p[1] = p[2] = p[3] = 0;
  p[4] = static_cast<uint8_t>(payload >> 8);
  p[5] = static_cast<uint8_t>(payload);
  p[6] = 17;
  p[7] = 64;
  auto s = base::netip::ParseAddr(src)->As16();
  auto d = base::netip::ParseAddr(dst)->As16();
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  return p;
}

// In-memory bind whose sends to one host wait while stalled: as a stream
// link to a hub does when the hub stops reading (it says so: saysSo), or a
// datagram socket whose buffer is full (it does not).
class StallBind : public conn::Bind {
 public:
  StallBind(std::shared_ptr<MemBind> in, std::string host, bool saysSo = true)
      : in_(std::move(in)), host_(std::move(host) + ":"), saysSo_(saysSo) {}
  int BatchSize() override { return in_->BatchSize(); }
  base::Error Close() override {
    Stall(false);
    return in_->Close();
  }
  base::Result<conn::OpenResult> Open(uint16_t port) override { return in_->Open(port); }
  base::Result<conn::EndpointPtr> ParseEndpoint(std::string_view s) override { return in_->ParseEndpoint(s); }
  base::Error SetMark(uint32_t m) override { return in_->SetMark(m); }
  bool SendMayStall(const conn::EndpointPtr& ep) override { return saysSo_ && stalls(ep); }
  base::Error Send(std::span<const std::span<const uint8_t>> bufs, const conn::EndpointPtr& ep) override {
    if (stalls(ep)) {
      std::unique_lock l(mu_);
      ++waiting_;
      cv_.wait(l, [&] { return !stall_; });
      --waiting_;
    }
    return in_->Send(bufs, ep);
  }
  void Stall(bool on) {
    std::lock_guard l(mu_);
    stall_ = on;
    cv_.notify_all();
  }
  int Waiting() {
    std::lock_guard l(mu_);
    return waiting_;
  }
  MemBind* mem() { return in_.get(); }

 private:
  bool stalls(const conn::EndpointPtr& ep) const { return ep && ep->DstToString().starts_with(host_); }
  std::shared_ptr<MemBind> in_;
  const std::string host_;
  const bool saysSo_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stall_ = false;
  int waiting_ = 0;
};

// Binds for a Pair on net: A's (kept in stallA) stalls its sends to B.
inline std::function<std::shared_ptr<conn::Bind>()> StallingA(MemNet& net, std::shared_ptr<StallBind>& stallA,
                                                               bool saysSo = true) {
  auto made = std::make_shared<int>(0);
  return [&net, &stallA, saysSo, made]() -> std::shared_ptr<conn::Bind> {
    if ((*made)++ == 0) {
      stallA = std::make_shared<StallBind>(std::make_shared<MemBind>(&net, *base::netip::ParseAddr("192.0.2.1")),
                                           "192.0.2.2", saysSo);
      return stallA;
    }
    return std::make_shared<MemBind>(&net, *base::netip::ParseAddr("192.0.2.2"));
  };
}

struct Lines {
  std::mutex mu;
  std::vector<std::string> v;
  Logger logger() {
    Logger l;
    l.verbose = [this](const std::string& s) { add(s); };
    l.error = [this](const std::string& s) { add("ERROR " + s); };
    return l;
  }
  void add(const std::string& s) {
    std::lock_guard g(mu);
    v.push_back(s);
  }
  bool has(const std::string& s) {
    std::lock_guard g(mu);
    return std::find(v.begin(), v.end(), s) != v.end();
  }
  size_t count(const std::string& s) {
    std::lock_guard g(mu);
    return static_cast<size_t>(std::count(v.begin(), v.end(), s));
  }
  size_t countPrefix(const std::string& prefix) {
    std::lock_guard g(mu);
    size_t n = 0;
    for (auto& x : v) n += x.rfind(prefix, 0) == 0;
    return n;
  }
  std::vector<std::string> all() {
    std::lock_guard g(mu);
    return v;
  }
  void clear() {
    std::lock_guard g(mu);
    v.clear();
  }
};

struct Engine {
  Lines lines;  // outlives the device: its tasks log until joined
  std::shared_ptr<MemTUN> tun;
  std::shared_ptr<conn::Bind> bind;
  std::shared_ptr<Device> dev;
  PeerPtr peer;  // its view of the other engine

  Engine(std::shared_ptr<conn::Bind> b, base::Clock* clock, int mtu = 1420, int tunBatch = 1)
      : tun(std::make_shared<MemTUN>(mtu, tunBatch)), bind(std::move(b)) {
    dev = NewDevice(tun, bind, lines.logger(), clock);
    EXPECT_FALSE(dev->SetPrivateKey(*newPrivateKey()));
  }
  ~Engine() {
    peer.reset();
    dev.reset();
  }
  MemBind* mem() {
    if (auto* s = dynamic_cast<StallBind*>(bind.get())) return s->mem();
    return dynamic_cast<MemBind*>(bind.get());
  }
};

// A and B: A owns 10.0.0.1 and fd00::1, B owns 10.0.0.2 and fd00::2.
struct Pair {
  base::FakeClock clock;
  MemNet net;
  std::unique_ptr<Engine> a, b;

  // makeBind gives each engine its bind; by default in-memory binds.
  // tunBatch: packets a TUN read may return at once.
  explicit Pair(std::function<std::shared_ptr<conn::Bind>()> makeBind = nullptr, int tunBatch = 1) {
    auto bindA = makeBind ? makeBind() : std::make_shared<MemBind>(&net, *base::netip::ParseAddr("192.0.2.1"));
    auto bindB = makeBind ? makeBind() : std::make_shared<MemBind>(&net, *base::netip::ParseAddr("192.0.2.2"));
    a = std::make_unique<Engine>(bindA, &clock, 1420, tunBatch);
    b = std::make_unique<Engine>(bindB, &clock, 1420, tunBatch);
    a->peer = *a->dev->NewPeer(b->dev->PublicKey());
    b->peer = *b->dev->NewPeer(a->dev->PublicKey());
    allow(*a, "10.0.0.2/32");
    allow(*a, "fd00::2/128");
    allow(*b, "10.0.0.1/32");
    allow(*b, "fd00::1/128");
  }
  ~Pair() {
    a.reset();
    b.reset();
  }
  static void allow(Engine& e, const char* prefix) {
    EXPECT_FALSE(e.dev->allowedips.Insert(*base::netip::ParsePrefix(prefix), e.peer.get()));
  }
  // Brings both up and points A at B (and B at A when both).
  void Up(const char* hostA = "192.0.2.1", const char* hostB = "192.0.2.2", bool both = false) {
    ASSERT_FALSE(a->dev->Up());
    ASSERT_FALSE(b->dev->Up());
    point(*a, hostB, b->dev->ListenPort());
    if (both) point(*b, hostA, a->dev->ListenPort());
  }
  static void point(Engine& e, const char* host, uint16_t port) {
    auto ep = e.bind->ParseEndpoint(std::string(host) + ":" + std::to_string(port));
    ASSERT_TRUE(ep);
    e.peer->SetEndpointFromPacket(*ep);
  }
  // Waits until both timer schedulers sleep toward their earliest
  // deadline, so an Advance is seen at the right moment.
  void Settle() {
    ASSERT_TRUE(Eventually([&] {
      return a->dev->timerScheduler()->Settled() && b->dev->timerScheduler()->Settled() && clock.Sleepers() >= 2;
    }));
  }
  void Advance(std::chrono::nanoseconds d) {
    Settle();
    clock.Advance(d);
  }
  // Sends one packet from A to B and waits until B's TUN has it and A's
  // TUN reader is back for the next: a lone packet is sent from the reader,
  // whose key-freshness check follows the send, so a clock moved before
  // that would date a handshake the test did not mean.
  bool AToB(const std::vector<uint8_t>& p) {
    const size_t before = b->tun->Written().size();
    a->tun->Inject(p);
    const bool got = Eventually([&] { return b->tun->Written().size() > before; });
    a->tun->WaitForReader();
    return got;
  }
  bool BToA(const std::vector<uint8_t>& p) {
    const size_t before = a->tun->Written().size();
    b->tun->Inject(p);
    const bool got = Eventually([&] { return a->tun->Written().size() > before; });
    b->tun->WaitForReader();
    return got;
  }
};

}  // namespace rodiravo::wg::device::testing
