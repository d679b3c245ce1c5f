// Our own message types between two real engines over the in-memory bind:
// sealed, sent, opened, reassembled and handed to the hooks; injection and
// the deny set on the data path.
#include <gtest/gtest.h>

#include "internal/device/wireguard/device/device.hpp"
#include "internal/device/wireguard/device/pair_testing.hpp"
#include "internal/nusp/control_fragment.hpp"
#include "internal/nusp/lz4.hpp"

namespace rodiravo::wg::device {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::IPv4Packet;
using testing::Pair;

struct Received {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> v;
  std::function<void(const PeerPtr&, std::span<const uint8_t>)> hook(const PeerPtr& want) {
    return [this, want](const PeerPtr& from, std::span<const uint8_t> b) {
      if (from != want) return;
      std::lock_guard l(mu);
      v.emplace_back(b.begin(), b.end());
    };
  }
  size_t size() {
    std::lock_guard l(mu);
    return v.size();
  }
  std::vector<uint8_t> at(size_t i) {
    std::lock_guard l(mu);
    return v.at(i);
  }
};

class CoordinatorOnly : public P2PClient {
 public:
  explicit CoordinatorOnly(NoisePublicKey k) : coordinator_(k) {}
  void Start() override {}
  void Close() override {}
  bool isCoordinatorPeer(const PeerPtr& p) const override {
    return p && !coordinator_.IsZero() && p->handshake.remoteStatic.Equals(coordinator_);
  }
  bool EnqueueMessage(std::unique_ptr<P2PMessage> m) override {
    std::lock_guard l(mu);
    subtypes.push_back(m->Subtype);
    return true;
  }
  bool EnqueuePunch(std::span<const uint8_t>, const base::netip::AddrPort&) override { return true; }
  void ObserveDestination(std::span<const uint8_t>) override {}
  size_t count() {
    std::lock_guard l(mu);
    return subtypes.size();
  }
  std::mutex mu;
  std::vector<uint8_t> subtypes;

 private:
  NoisePublicKey coordinator_;
};

// bytes followed by zeros up to n.
std::vector<uint8_t> paddedTo(std::vector<uint8_t> b, size_t n) {
  b.resize(n, 0);
  return b;
}

std::vector<uint8_t> pairPattern(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + i / 256);
  return b;
}

TEST(InbandPair, ControlMessagesInjectionAndDenySet) {
  Pair p;
  Received nusp, tunControl;
  // A plays the hub: it sends, B's hooks receive.
  p.b->dev->nuspHandler = nusp.hook(p.b->peer);
  p.b->dev->tunControlHandler = tunControl.hook(p.b->peer);
  auto client = std::make_shared<CoordinatorOnly>(p.a->dev->PublicKey());
  p.b->dev->installP2PClient(client);
  auto aClient = std::make_shared<CoordinatorOnly>(NoisePublicKey{});  // A knows no coordinator
  p.a->dev->installP2PClient(aClient);
  p.Up("192.0.2.1", "192.0.2.2", true);
  ASSERT_TRUE(p.AToB(IPv4Packet("10.0.0.1", "10.0.0.2", 64)));
  const size_t tunBefore = p.b->tun->Written().size();

  // NUSP large enough for five fragments, joined once on the far side.
  const auto big = pairPattern(5000);
  ASSERT_FALSE(p.a->peer->SendNUSPFragmented(big, 1200));
  ASSERT_TRUE(Eventually([&] { return nusp.size() == 1; }));
  // The last fragment carries the encryption's padding: 5000 + 292 data
  // bytes + 23 header bytes pad to 320, so five zeros follow the payload.
  EXPECT_EQ(nusp.at(0), paddedTo(big, 5005));
  EXPECT_TRUE(p.a->lines.has(p.a->peer->String() + " - Sending 5 NUSP packet(s)"));
  EXPECT_TRUE(p.b->lines.has(p.b->peer->String() + " - Received NUSP packet: 5005 bytes, first4=000d1a27"));
  {
    std::lock_guard l(p.b->dev->nuspFragments.mu);
    EXPECT_TRUE(p.b->dev->nuspFragments.pending.empty());
  }
  // A whole datagram is handed on as it is.
  const std::vector<uint8_t> dg = {'N', 'U', 1, 2, 3};
  ASSERT_FALSE(p.a->peer->SendNUSPDatagram(dg));
  ASSERT_TRUE(Eventually([&] { return nusp.size() == 2; }));
  EXPECT_EQ(nusp.at(1), paddedTo(dg, 16));

  // A compressed message cut by the sender itself into 1200-byte datagrams,
  // as the agent runtime does, is expanded although its last datagram
  // arrives padded.
  static const char* words[] = {"Device.", "WiFi.", "Radio.", "1.", "Stats.", "Bytes", "Sent", "Received",
                                "IP.", "Interface.", "Enable", "Status", "Up", "Down", "Name", "Alias"};
  std::string text;
  uint32_t seed = 12345;
  while (text.size() < 20000) {
    seed = seed * 1103515245 + 12345;
    text += words[(seed >> 16) % 16];
  }
  const std::vector<uint8_t> raw(text.begin(), text.end());
  nusp::lz4State lz;
  auto block = lz.compress(raw);
  ASSERT_TRUE(block);
  const size_t per = 1200 - 23, count = (block->size() + per - 1) / per;
  ASSERT_GE(count, 2u);
  ASSERT_NE((block->size() - per * (count - 1) + 23) % 16, 0u) << "the test needs padding on the last datagram";
  for (size_t i = 0; i < count; ++i) {
    auto part = std::span<const uint8_t>(*block).subspan(i * per, std::min(per, block->size() - i * per));
    auto dgram = nusp::EncodeUSPControlFragment(77, static_cast<uint32_t>(i), static_cast<uint32_t>(count),
                                                static_cast<uint32_t>(raw.size()), true, part);
    ASSERT_TRUE(dgram);
    ASSERT_FALSE(p.a->peer->SendNUSPDatagram(*dgram));
  }
  ASSERT_TRUE(Eventually([&] { return nusp.size() == 3; }));
  EXPECT_EQ(nusp.at(2), raw);

  // TUN control, up to its 1200-byte limit.
  const auto ctl = pairPattern(1200);
  p.a->peer->SendTUNControl(ctl);
  ASSERT_TRUE(Eventually([&] { return tunControl.size() == 1; }));
  EXPECT_EQ(tunControl.at(0), ctl);
  EXPECT_TRUE(p.a->lines.has(p.a->peer->String() + " - Sending TUN control packet"));

  // Coordinator messages: B takes them from A (its coordinator); A takes
  // nothing from B.
  std::vector<uint8_t> msg(84, 0);
  msg[0] = 2;
  p.a->peer->SendP2PControl(msg);
  ASSERT_TRUE(Eventually([&] { return client->count() == 1; }));
  EXPECT_EQ(client->subtypes[0], 2);
  p.b->peer->SendP2PControl(msg);

  // None of it reached a TUN.
  EXPECT_EQ(p.b->tun->Written().size(), tunBefore);

  // An injected packet travels like one read from the TUN.
  const auto injected = IPv4Packet("10.0.0.2", "10.0.0.1", 100, 0x11);
  const size_t aBefore = p.a->tun->Written().size();
  ASSERT_TRUE(p.b->dev->InjectOutbound(injected));
  ASSERT_TRUE(Eventually([&] { return p.a->tun->Written().size() == aBefore + 1; }));
  EXPECT_EQ(p.a->tun->Written().back(), injected);
  EXPECT_FALSE(p.b->dev->InjectOutbound(IPv4Packet("10.0.0.2", "10.0.0.9", 100)));  // no route

  // Deny set on A. B as hub: its packets pass. B as a plain member: its
  // packet from the denied source is dropped, a later one from an allowed
  // source still arrives (the receiver keeps order, so the first was seen).
  Pair::allow(*p.a, "10.0.0.3/32");
  const std::vector<uint8_t> denied = {10, 0, 0, 2};
  p.a->dev->SetReceiverACLDenySet({denied}, p.b->dev->PublicKey());
  ASSERT_TRUE(p.BToA(IPv4Packet("10.0.0.2", "10.0.0.1", 20, 0x22)));
  p.a->dev->SetReceiverACLDenySet({denied}, NoisePublicKey{});
  const size_t mark = p.a->tun->Written().size();
  p.b->tun->Inject(IPv4Packet("10.0.0.2", "10.0.0.1", 20, 0x33));
  ASSERT_TRUE(p.BToA(IPv4Packet("10.0.0.3", "10.0.0.1", 20, 0x44)));
  auto written = p.a->tun->Written();
  ASSERT_EQ(written.size(), mark + 1);
  EXPECT_EQ(written.back()[12 + 3], 3) << "only the allowed source arrived";
  EXPECT_EQ(aClient->count(), 0u);
}

}  // namespace
}  // namespace rodiravo::wg::device
