// Hub, coordinator and two members as engines in one process on in-memory
// binds, on the real clock: the members register, learn each other, punch,
// prove a handshake and move each other's /32 to the direct peer.
#include "tools/testhub/coordinator.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/format.hpp"
#include "internal/device/wireguard/device/membind.hpp"
#include "internal/device/wireguard/device/p2p_client.hpp"
#include "internal/device/wireguard/device/pair_testing.hpp"

namespace rodiravo::tools::testhub {
namespace {

namespace wgd = wg::device;
namespace netip = base::netip;
using namespace std::chrono_literals;
using wgd::testing::Engine;
using wgd::testing::Eventually;
using wgd::testing::MemBind;
using wgd::testing::MemNet;

struct World {
  MemNet net;
  std::unique_ptr<Engine> hub, a, b;
  std::shared_ptr<Coordinator> coord;

  World() {
    hub = std::make_unique<Engine>(std::make_shared<MemBind>(&net, *netip::ParseAddr("192.0.2.1")), nullptr);
    a = std::make_unique<Engine>(std::make_shared<MemBind>(&net, *netip::ParseAddr("192.0.2.2")), nullptr);
    b = std::make_unique<Engine>(std::make_shared<MemBind>(&net, *netip::ParseAddr("192.0.2.3")), nullptr);
    EXPECT_FALSE(hub->dev->IpcSet(base::Sprintf("listen_port=51820\npublic_key=%s\nallowed_ip=10.0.0.2/32\n"
                                                "public_key=%s\nallowed_ip=10.0.0.3/32\n",
                                                a->dev->PublicKey().Hex(), b->dev->PublicKey().Hex())));
    for (auto* m : {a.get(), b.get()}) {
      EXPECT_FALSE(m->dev->IpcSet(base::Sprintf("listen_port=51820\npublic_key=%s\nendpoint=192.0.2.1:51820\n"
                                                "allowed_ip=10.0.0.0/24\npersistent_keepalive_interval=1\n",
                                                hub->dev->PublicKey().Hex())));
    }
    EXPECT_FALSE(hub->dev->Up());
    coord = std::make_shared<Coordinator>(*hub->dev);
    hub->dev->installP2PClient(coord);
    for (auto [m, ip] : {std::pair{a.get(), "192.0.2.2"}, std::pair{b.get(), "192.0.2.3"}}) {
      EXPECT_FALSE(m->dev->Up());
      const auto self = *netip::ParseAddr(ip);
      wgd::P2PClientOptions o;
      o.interfaces = [self] { return std::vector<wgd::p2pLocalInterface>{{"eth0", true, false, {self}}}; };
      o.routeSource = [self](bool v6) { return v6 ? netip::Addr() : self; };
      m->dev->installP2PClient(wgd::NewP2PClient(*m->dev, hub->dev->PublicKey(), o));
    }
  }
  ~World() {
    for (auto* e : {a.get(), b.get(), hub.get()}) e->dev->Close();
  }
  static wgd::P2PClientImpl& client(Engine& e) { return *dynamic_cast<wgd::P2PClientImpl*>(e.dev->P2P()); }
  static bool established(Engine& e, const wgd::NoisePublicKey& other) { return client(e).HasDirectPath(other); }
};

TEST(CoordinatorEndToEnd, MembersFindDirectPathAndCarryTrafficOverIt) {
  World w;
  ASSERT_TRUE(Eventually([&] { return w.coord->Members().size() == 2; }, 20000ms)) << "both registered";
  ASSERT_TRUE(Eventually(
      [&] {
        // Traffic to the other member starts the attempt; it flows through the hub until the path is proven.
        w.a->tun->Inject(wgd::testing::IPv4Packet("10.0.0.2", "10.0.0.3", 32));
        return World::established(*w.a, w.b->dev->PublicKey()) && World::established(*w.b, w.a->dev->PublicKey());
      },
      60000ms));
  EXPECT_EQ(w.a->dev->allowedips.Lookup(*netip::ParseAddr("10.0.0.3")), w.a->dev->LookupPeer(w.b->dev->PublicKey()).get());
  EXPECT_EQ(w.b->dev->allowedips.Lookup(*netip::ParseAddr("10.0.0.2")), w.b->dev->LookupPeer(w.a->dev->PublicKey()).get());
  // A marker packet of its own: packets of the loop above may still be on
  // their way through the hub.
  const auto marker = wgd::testing::IPv4Packet("10.0.0.2", "10.0.0.3", 48, 0x5a);
  auto count = [&marker](const std::vector<std::vector<uint8_t>>& got) {
    return std::count(got.begin(), got.end(), marker);
  };
  const auto hubBefore = count(w.hub->tun->Written());
  const auto bBefore = count(w.b->tun->Written());
  w.a->tun->Inject(marker);
  ASSERT_TRUE(Eventually([&] { return count(w.b->tun->Written()) > bBefore; }));
  EXPECT_EQ(count(w.hub->tun->Written()), hubBefore) << "the packet went member to member";
  const auto direct = w.a->dev->LookupPeer(w.b->dev->PublicKey());
  ASSERT_TRUE(direct);
  {
    std::lock_guard l(direct->endpoint.mu);
    EXPECT_EQ(direct->endpoint.val->DstToString(), "192.0.2.3:51820");
  }
  const auto rows = w.coord->Members();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].find(" 10.0.0."), std::string::npos) << rows[0];
}

TEST(CoordinatorEndToEnd, RestartRenumbersMembers) {
  World w;
  ASSERT_TRUE(Eventually([&] { return World::client(*w.a).myID() != 0 && World::client(*w.b).myID() != 0; }, 20000ms));
  const uint32_t before = World::client(*w.a).myID();
  w.coord->Restart();
  // A member registers again within 60 s; a new registration is forced here
  // through the mapped-address path, as the port mapper would.
  World::client(*w.a).SetExtraCandidates({});
  ASSERT_TRUE(Eventually([&] { return World::client(*w.a).myID() > 100; }, 20000ms));
  EXPECT_NE(World::client(*w.a).myID(), before);
  // The line follows the new number.
  EXPECT_TRUE(Eventually([&] { return w.a->lines.countPrefix("[P2P] Coordinator renumbered this device") >= 1; }));
}

}  // namespace
}  // namespace rodiravo::tools::testhub
