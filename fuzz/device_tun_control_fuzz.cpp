// TUN-control payloads into the manager's dispatch, from the hub or from
// another engine peer, and the receiver-ACL frame decoder. The first input
// byte picks the sender (bit 0); the rest is the payload. A payload of
// action 12 that does not decode must leave the deny set in force as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/base/clock.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/log.hpp"
#include "internal/device/device.hpp"
#include "internal/device/wireguard/device/membind.hpp"

namespace {

namespace wgd = rodiravo::wg::device;
namespace dev = rodiravo::device;
namespace base = rodiravo::base;

struct World {
  wgd::testing::MemNet net;
  base::FakeClock clock;
  std::unique_ptr<dev::Device> mgr;
  wgd::PeerPtr hub, other;
  World() {
    base::SetLogSink([](std::string_view) {});
    auto cfg = std::make_shared<rodiravo::config::Config>();
    wgd::NoisePrivateKey sk, hubKey, otherKey;
    sk.b.fill(0x11);
    hubKey.b.fill(0x22);
    otherKey.b.fill(0x33);
    cfg->PrivateKey = base::Base64Encode(sk.b);
    cfg->Server.Endpoint = "192.0.2.1";
    cfg->Server.Port = 51820;
    cfg->Server.PublicKey = base::Base64Encode(hubKey.PublicKey().b);
    cfg->Interface.Addresses = std::vector<base::netip::Prefix>{*base::netip::ParsePrefix("10.0.0.2/24")};
    // No router port mapping: it would look for routers on the host's network,
    // and its task would still run when the process exits (the world lives on).
    cfg->DisablePortMapping = true;
    dev::Options o;
    o.createTUN = [](const std::string&, int mtu) -> base::Result<std::shared_ptr<rodiravo::wg::tun::Device>> {
      return std::shared_ptr<rodiravo::wg::tun::Device>(std::make_shared<wgd::testing::MemTUN>(mtu));
    };
    o.newBind = [this] {
      return std::shared_ptr<rodiravo::wg::conn::Bind>(
          std::make_shared<wgd::testing::MemBind>(&net, *base::netip::ParseAddr("192.0.2.2")));
    };
    o.createNetstack = [](std::span<const base::netip::Addr>, int) -> base::Result<rodiravo::wg::tun::netstack::NetTUN> {
      return base::Error::New("none");
    };
    o.hubLinkMTU = [](const std::string&, int64_t) { return std::pair<int, bool>{0, false}; };
    o.netctl = rodiravo::netctl::NewLinuxController(
        [](const base::Context&, const std::string&, const std::vector<std::string>&,
           const base::CommandOptions&) -> base::Result<base::CommandOutput> { return base::CommandOutput{}; });
    // The hub link stays on the in-memory network: no TCP dial, no clock to reach the switch.
    o.fallback.clock = &clock;
    o.fallback.dialer = [](const base::Context&, const std::string&, const std::string&)
        -> base::Result<rodiravo::wg::conn::StreamPtr> { return base::Error::New("no TCP"); };
    o.clock = &clock;
    // No exit engine: it would keep a state file in the state directory.
    o.exitEngine = [](dev::Device&) { return std::shared_ptr<dev::ExitEngine>(); };
    mgr = std::make_unique<dev::Device>(cfg, o);
    if (mgr->Start()) std::abort();
    auto engine = mgr->engine();
    if (engine->IpcSet("public_key=" + otherKey.PublicKey().Hex() + "\nallowed_ip=10.0.0.9/32\n")) std::abort();
    hub = engine->LookupPeer(hubKey.PublicKey());
    other = engine->LookupPeer(otherKey.PublicKey());
    if (!hub || !other) std::abort();
  }
  bool denied(const uint8_t (&ip)[4]) { return mgr->engine()->receiverACLDrop(other.get(), ip); }
  static World& Get() {
    static World* w = new World;  // lives for the process
    return *w;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  World& w = World::Get();
  const std::span<const uint8_t> payload(data + 1, size - 1);
  auto frame = dev::decodeReceiverACLFrame(payload);
  if (frame) {
    for (const auto& e : frame->set.deny) {
      if (e.size() != 4 && e.size() != 16) std::abort();
    }
  }
  static const uint8_t probes[2][4] = {{10, 0, 0, 5}, {10, 0, 0, 9}};
  const bool before[2] = {w.denied(probes[0]), w.denied(probes[1])};
  w.mgr->handleTUNControl(data[0] & 1 ? w.other : w.hub, payload);
  if (!payload.empty() && payload[0] == dev::kReceiverACLAction && !frame) {
    if (w.denied(probes[0]) != before[0] || w.denied(probes[1]) != before[1]) std::abort();
  }
  return 0;
}
