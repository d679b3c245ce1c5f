// Coordinator messages and punch datagrams fed to a fresh peer-to-peer
// client of one engine. The input is a list of records [selector][u16
// length][bytes]: selector bit 0 picks a message (decoded as the engine
// does) or a punch body, bit 1 runs a maintenance tick afterwards, bits 2-7
// move the clock (0..63 s). After every record the member table must agree
// with the published destination index.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/base/clock.hpp"
#include "internal/base/format.hpp"
#include "internal/device/wireguard/device/device.hpp"
#include "internal/device/wireguard/device/membind.hpp"
#include "internal/device/wireguard/device/p2p_client.hpp"

namespace {

using namespace rodiravo::wg::device;
namespace netip = rodiravo::base::netip;

struct World {
  testing::MemNet net;
  rodiravo::base::FakeClock clock;
  std::shared_ptr<Device> dev;
  NoisePublicKey hub;
  World() {
    dev = NewDevice(std::make_shared<testing::MemTUN>(),
                    std::make_shared<testing::MemBind>(&net, *netip::ParseAddr("192.0.2.1")), Logger{}, &clock);
    NoisePrivateKey sk;
    sk.b.fill(0x42);
    sk.clamp();
    (void)dev->SetPrivateKey(sk);
    NoisePrivateKey hk;
    hk.b.fill(0x21);
    hk.clamp();
    hub = hk.PublicKey();
    (void)dev->IpcSet(rodiravo::base::Sprintf("public_key=%s\nendpoint=198.18.0.1:51820\nallowed_ip=10.0.0.0/24\n",
                                              hub.Hex()));
  }
  static World& Get() {
    static World* w = new World;  // lives for the process
    return *w;
  }
};

void check(const P2PClientImpl& c, const NoisePublicKey& hub) {
  const auto idx = c.destinations();
  for (const auto& p : c.GetDiscoveredPeers()) {
    if (!p.AssignedIP.IsValid() || !p.AssignedIP.Is4()) continue;
    const auto b = p.AssignedIP.As4();
    const uint32_t key = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    auto it = idx->byIP.find(key);
    if (it == idx->byIP.end() || it->second.peerID != p.ID) continue;
    if (p.State == P2PState::Trying || p.State == P2PState::Established || !p.P2PCapable || p.PublicKey == hub) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = World::Get();
  P2PClientOptions o;
  o.sendControl = [](const PeerPtr&, const std::vector<uint8_t>&) {};
  o.sendUDP = [](const rodiravo::wg::conn::EndpointPtr&, std::span<const uint8_t>) {};
  o.interfaces = [] { return std::vector<p2pLocalInterface>{}; };
  o.routeSource = [](bool) { return netip::Addr(); };
  P2PClientImpl c(*w.dev, w.hub, o);
  std::span<const uint8_t> in(data, size);
  while (in.size() >= 3) {
    const uint8_t sel = in[0];
    const size_t len = std::min<size_t>(size_t{in[1]} << 8 | in[2], in.size() - 3);
    const auto rec = in.subspan(3, len);
    in = in.subspan(3 + len);
    w.clock.Advance(std::chrono::seconds(sel >> 2));
    if (sel & 1) {
      c.HandlePunch(rec, *netip::ParseAddrPort("203.0.113.9:40000"));
    } else if (auto m = DecodeP2PMessage(rec)) {
      c.HandleMessage(*m);
    }
    if (sel & 2) c.maintenanceTick();
    check(c, w.hub);
  }
  return 0;
}
