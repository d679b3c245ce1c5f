// Random datagrams of every type word and length into the receive path of
// an engine that holds a live session: no crash, nothing written to its
// TUN, its keys and handshake untouched. After each datagram the session's
// own keepalive follows it; once that is counted, the datagram (which went
// the same way) has been handled.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "internal/device/wireguard/device/device.hpp"
#include "internal/device/wireguard/device/membind.hpp"

namespace {

using namespace rodiravo::wg::device;
using rodiravo::base::netip::ParseAddr;

struct Engine {
  std::shared_ptr<testing::MemTUN> tun = std::make_shared<testing::MemTUN>();
  std::shared_ptr<testing::MemBind> bind;
  std::shared_ptr<Device> dev;
  PeerPtr peer;
};

struct World {
  // Frozen time: no rekey, keepalive or key erasure ever fires, so any
  // change of state would be the fuzzed datagram's doing.
  rodiravo::base::FakeClock clock;
  testing::MemNet net;
  Engine a, b;

  World() {
    a.bind = std::make_shared<testing::MemBind>(&net, *ParseAddr("192.0.2.1"));
    b.bind = std::make_shared<testing::MemBind>(&net, *ParseAddr("192.0.2.2"));
    a.dev = NewDevice(a.tun, a.bind, Logger{}, &clock);
    b.dev = NewDevice(b.tun, b.bind, Logger{}, &clock);
    (void)a.dev->SetPrivateKey(*newPrivateKey());
    (void)b.dev->SetPrivateKey(*newPrivateKey());
    a.peer = *a.dev->NewPeer(b.dev->PublicKey());
    b.peer = *b.dev->NewPeer(a.dev->PublicKey());
    (void)a.dev->allowedips.Insert(*rodiravo::base::netip::ParsePrefix("10.0.0.2/32"), a.peer.get());
    (void)b.dev->allowedips.Insert(*rodiravo::base::netip::ParsePrefix("10.0.0.1/32"), b.peer.get());
    (void)a.dev->Up();
    (void)b.dev->Up();
    a.peer->SetEndpointFromPacket(*a.bind->ParseEndpoint("192.0.2.2:" + std::to_string(b.dev->ListenPort())));
    // One data packet makes the session; B confirms its keypair with it.
    std::vector<uint8_t> p(20, 0);
    p[0] = 0x45;
    p[3] = 20;
    const uint8_t src[] = {10, 0, 0, 1}, dst[] = {10, 0, 0, 2};
    std::memcpy(p.data() + 12, src, 4);
    std::memcpy(p.data() + 16, dst, 4);
    a.tun->Inject(p);
    for (int i = 0; i < 5000 && b.tun->Written().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (b.tun->Written().empty() || !b.peer->keypairs.Current()) std::abort();
  }
  static World& Get() {
    static World* w = new World;  // lives for the process
    return *w;
  }
};

uint32_t le32(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > MaxMessageSize + 1) return 0;
  World& w = World::Get();
  // Byte 0 picks a type word and whether the datagram names B's live
  // receiver index; the rest is the datagram after the type word.
  static const uint32_t types[] = {1, 2, 3, 4, 6, 7, 8, 9, 0, 5, 10, 0xffffffff};
  std::vector<uint8_t> d(data + 1, data + size);
  const uint8_t sel = data[0];
  if (sel & 0x80) {
    if (d.size() < 4) d.resize(4);
    const uint32_t t = types[(sel & 0x7f) % (sizeof types / sizeof types[0])];
    for (int i = 0; i < 4; ++i) d[static_cast<size_t>(i)] = static_cast<uint8_t>(t >> (8 * i));
    if ((sel & 0x40) && d.size() >= 8) {
      const uint32_t idx = w.b.peer->keypairs.Current()->localIndex;
      for (int i = 0; i < 4; ++i) d[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(idx >> (8 * i));
    }
  }

  const KeypairPtr current = w.b.peer->keypairs.Current();
  const size_t written = w.b.tun->Written().size();
  const size_t indices = w.b.dev->indexTable.Size();
  const uint64_t rx = w.b.peer->rxBytes.load();
  const auto from = *rodiravo::base::netip::ParseAddrPort("192.0.2.1:" + std::to_string(w.a.dev->ListenPort()));
  w.b.bind->deliver(from, d);
  // The marker: A's keepalive, 32 bytes counted by B once handled.
  w.a.peer->SendKeepalive();
  for (int i = 0; i < 5000 && w.b.peer->rxBytes.load() < rx + MessageKeepaliveSize; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  if (w.b.peer->rxBytes.load() < rx + MessageKeepaliveSize) std::abort();
  // Handshake datagrams go to other workers; give them a moment too.
  if (d.size() >= 4 && le32(d.data()) <= 3) std::this_thread::sleep_for(std::chrono::microseconds(200));
  if (w.b.tun->Written().size() != written) std::abort();
  if (w.b.peer->keypairs.Current() != current) std::abort();
  if (w.b.dev->indexTable.Size() != indices) std::abort();
  return 0;
}
