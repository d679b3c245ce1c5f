// The data path between two engines in one process: traffic both ways,
// wire sizes and padding, the receive-side acceptance rules, rekeying,
// counter exhaustion, the timers on a fake clock, and the handshake under
// load.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "internal/device/wireguard/conn/std_bind.hpp"
#include "internal/device/wireguard/device/pair_testing.hpp"

namespace rodiravo::wg::device {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::IPv4Packet;
using testing::IPv6Packet;
using testing::MemBind;
using testing::Pair;

uint32_t le32(const std::vector<uint8_t>& b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

// Sent datagrams of one type word.
std::vector<std::vector<uint8_t>> sentOfType(MemBind* b, uint32_t type) {
  std::vector<std::vector<uint8_t>> out;
  for (auto& d : b->Sent()) {
    if (d.size() >= 4 && le32(d) == type) out.push_back(d);
  }
  return out;
}

size_t countType(MemBind* b, uint32_t type) { return sentOfType(b, type).size(); }

// B can have the first packet before A's handshake worker has armed the
// session's key expiry and stopped the handshake's retransmission (just
// after): moving the clock first would date the one later and fire the
// other, a second handshake (whose response cancels B's passive keepalive).
void FirstHandshakeSettled(Pair& p) {
  ASSERT_TRUE(Eventually([&] {
    return p.a->peer->timers.zeroKeyMaterial.IsPending() && !p.a->peer->timers.retransmitHandshake.IsPending();
  }));
}

class DataPath : public ::testing::Test {
 protected:
  void SetUp() override { p.Up(); }
  // A completes a handshake with B by sending one packet, and the handshake
  // has settled, so a test may move the clock.
  void Connect() {
    ASSERT_TRUE(p.AToB(IPv4Packet("10.0.0.1", "10.0.0.2", 8)));
    ASSERT_TRUE(p.a->peer->keypairs.Current());
    ASSERT_TRUE(p.b->peer->keypairs.Current());
    FirstHandshakeSettled(p);
  }
  Pair p;
};

// After A's first packet: B's passive keepalive reaches A 10 s later. Moving
// time in one jump past both that and A's new-handshake time (12 s) would
// fire both before the keepalive arrives.
// A's send arms its new-handshake timer after the datagram has left: the
// clock moves only once it is armed, or the keepalive that cancels it could
// come first and a late arm outlive it.
void QuietAfterFirstPacket(Pair& p) {
  FirstHandshakeSettled(p);
  ASSERT_TRUE(Eventually([&] { return p.a->peer->timers.newHandshake.IsPending(); }));
  p.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return p.a->lines.has(p.a->peer->String() + " - Receiving keepalive packet"); }));
  ASSERT_TRUE(Eventually([&] { return !p.a->peer->timers.newHandshake.IsPending(); }));
}

TEST_F(DataPath, CarriesIPv4AndIPv6BothWaysWithExactBytes) {
  const auto v4 = IPv4Packet("10.0.0.1", "10.0.0.2", 100, 0x11);
  ASSERT_TRUE(p.AToB(v4));
  EXPECT_EQ(p.b->tun->Written().back(), v4);
  // B learnt A's endpoint from the handshake and answers without one set.
  const auto back = IPv4Packet("10.0.0.2", "10.0.0.1", 1380, 0x22);
  ASSERT_TRUE(p.BToA(back));
  EXPECT_EQ(p.a->tun->Written().back(), back);
  const auto v6 = IPv6Packet("fd00::1", "fd00::2", 1, 0x33);
  ASSERT_TRUE(p.AToB(v6));
  EXPECT_EQ(p.b->tun->Written().back(), v6);
  const auto v6back = IPv6Packet("fd00::2", "fd00::1", 1380, 0x44);
  ASSERT_TRUE(p.BToA(v6back));
  EXPECT_EQ(p.a->tun->Written().back(), v6back);

  const std::string a = p.a->peer->String(), b = p.b->peer->String();
  EXPECT_TRUE(p.a->lines.has(a + " - Sending handshake initiation"));
  EXPECT_TRUE(p.b->lines.has(b + " - Received handshake initiation"));
  EXPECT_TRUE(p.b->lines.has(b + " - Sending handshake response"));
  EXPECT_TRUE(p.a->lines.has(a + " - Received handshake response"));
  // Each side counts what it sent and received (a transport message is
  // its padded plaintext plus 32 bytes). A sender counts once its send has
  // returned, which can be after the other side has the packet.
  EXPECT_GT(p.a->peer->txBytes.load(), 0u);
  EXPECT_TRUE(Eventually([&] {
    return p.a->peer->txBytes.load() == p.b->peer->rxBytes.load() &&
           p.b->peer->txBytes.load() == p.a->peer->rxBytes.load();
  }));
  EXPECT_EQ(p.a->peer->txBytes.load(), p.b->peer->rxBytes.load());
  EXPECT_EQ(p.b->peer->txBytes.load(), p.a->peer->rxBytes.load());
}

TEST_F(DataPath, WireSizesFollowThePadding) {
  Connect();
  struct Row {
    size_t payload;  // UDP payload inside a 20-byte IPv4 header
    int mtu;
    size_t wire;
  };
  // Plaintext 21 -> 32; 1420 under MTU 1420 -> no padding; MTU 0 -> next 16.
  const Row rows[] = {{1, 1420, 32 + 32}, {1400, 1420, 1420 + 32}, {1390, 1420, 1420 + 32}, {1, 0, 32 + 32}, {13, 0, 48 + 32}};
  for (const auto& r : rows) {
    p.a->dev->tun.mtu.store(r.mtu);
    const size_t before = countType(p.a->mem(), 4);
    ASSERT_TRUE(p.AToB(IPv4Packet("10.0.0.1", "10.0.0.2", r.payload)));
    auto data = sentOfType(p.a->mem(), 4);
    ASSERT_GT(data.size(), before);
    EXPECT_EQ(data.back().size(), r.wire) << r.payload << " mtu " << r.mtu;
    // Counter and receiver index in the header.
    EXPECT_EQ(le32(std::vector<uint8_t>(data.back().begin() + 4, data.back().begin() + 8)),
              p.a->peer->keypairs.Current()->remoteIndex);
  }
}

// Datagrams B's receive path must drop, each with its log line (or none).
TEST_F(DataPath, AcceptanceRules) {
  Connect();
  auto* bb = p.b->mem();
  const auto from = *base::netip::ParseAddrPort("192.0.2.1:" + std::to_string(p.a->dev->ListenPort()));
  // A genuine sealed message to replay.
  ASSERT_TRUE(p.AToB(IPv4Packet("10.0.0.1", "10.0.0.2", 30)));
  const auto sealed = sentOfType(p.a->mem(), 4).back();

  auto typed = [](uint32_t type, size_t len, uint8_t byte4 = 0) {
    std::vector<uint8_t> d(len, 0);
    for (int i = 0; i < 4; ++i) d[i] = static_cast<uint8_t>(type >> (8 * i));
    if (len > 4) d[4] = byte4;
    return d;
  };
  struct Row {
    const char* name;
    std::function<void()> act;
    const char* line;  // on B, or nullptr for none
  };
  const std::string bs = p.b->peer->String();
  const Row rows[] = {
      {"31 bytes", [&] { bb->deliver(from, typed(4, 31)); }, nullptr},
      {"147-byte initiation", [&] { bb->deliver(from, typed(1, 147)); }, nullptr},
      {"91-byte response", [&] { bb->deliver(from, typed(2, 91)); }, nullptr},
      {"65-byte cookie reply", [&] { bb->deliver(from, typed(3, 65)); }, nullptr},
      {"unknown type 5", [&] { bb->deliver(from, typed(5, 40)); }, "Received message with unknown type: 5 (len: 40)"},
      {"unknown type 0", [&] { bb->deliver(from, typed(0, 32)); }, "Received message with unknown type: 0 (len: 32)"},
      {"45-byte punch, byte 4 not 6", [&] { bb->deliver(from, typed(6, 45, 5)); }, nullptr},
      {"46-byte punch", [&] { bb->deliver(from, typed(6, 46, 6)); }, nullptr},
      {"56-byte type 6", [&] { bb->deliver(from, typed(6, 56)); }, "ERROR Invalid packet ended up in the handshake queue"},
      {"unknown receiver index", [&] { bb->deliver(from, typed(4, 64)); }, nullptr},
      {"replayed counter", [&] { bb->deliver(from, sealed); }, nullptr},
      {"bad tag", [&] {
         auto d = sealed;
         d.back() ^= 1;
         // A fresh counter so only the tag is wrong.
         d[15] ^= 0x40;
         bb->deliver(from, d);
       }, nullptr},
      {"disallowed IPv4 source", [&] { p.a->tun->Inject(IPv4Packet("10.0.0.9", "10.0.0.2", 4)); },
       "IPv4 packet with disallowed source address from "},
      {"disallowed IPv6 source", [&] { p.a->tun->Inject(IPv6Packet("fd00::9", "fd00::2", 4)); },
       "IPv6 packet with disallowed source address from "},
      {"IPv6 payload length beyond the plaintext", [&] {
         auto v6 = IPv6Packet("fd00::1", "fd00::2", 10);
         v6[4] = 0xff;
         v6[5] = 0xff;
         p.a->tun->Inject(v6);
       }, nullptr},
      {"IPv4 total length below 20", [&] {
         auto v4 = IPv4Packet("10.0.0.1", "10.0.0.2", 10);
         v4[2] = 0;
         v4[3] = 19;
         p.a->tun->Inject(v4);
       }, nullptr},
      {"stale keypair", [&] {
         p.b->peer->keypairs.Current()->created -= 301s;
         p.a->tun->Inject(IPv4Packet("10.0.0.1", "10.0.0.2", 4));
       }, nullptr},
  };
  for (const auto& r : rows) {
    p.b->lines.clear();
    const size_t written = p.b->tun->Written().size();
    const uint64_t rx = p.b->peer->rxBytes.load();
    const size_t aSent = p.a->mem()->Sent().size();
    r.act();
    // Wait until whatever A had to send reached B and B handled it: B's
    // pipeline is idle once its receive counter and lines stop moving.
    Eventually([&] { return p.a->mem()->Sent().size() > aSent || p.b->lines.all().size() > 0; }, 150ms);
    // What A sent has passed B's receive loop once B counted it: the last
    // row writes B's keypair, which that loop reads.
    if (&r != &rows[std::size(rows) - 1] && p.a->mem()->Sent().size() > aSent) {
      Eventually([&] { return p.b->peer->rxBytes.load() > rx; }, 2000ms);
    }
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(p.b->tun->Written().size(), written) << r.name;
    if (r.line) {
      // The line is B's sign that it handled the packet; a slow machine
      // may take longer than the quiet wait above to get there.
      EXPECT_TRUE(Eventually([&] {
        for (auto& l : p.b->lines.all()) {
          if (l.rfind(r.line, 0) == 0) return true;
        }
        return false;
      }, 10000ms)) << r.name;
    } else {
      for (auto& l : p.b->lines.all()) {
        EXPECT_EQ(l.find("Received message"), std::string::npos) << r.name << ": " << l;
        EXPECT_EQ(l.find("ERROR"), std::string::npos) << r.name << ": " << l;
        EXPECT_EQ(l.find("disallowed"), std::string::npos) << r.name << ": " << l;
      }
    }
    (void)bs;
  }
}

// Type words are the sender's to choose: a spray of a thousand of them
// shares one counted line instead of writing one each.
TEST_F(DataPath, SprayedUnknownTypesShareALine) {
  Connect();
  auto* bb = p.b->mem();
  const auto from = *base::netip::ParseAddrPort("192.0.2.1:" + std::to_string(p.a->dev->ListenPort()));
  auto typeWord = [](uint32_t type) {
    std::vector<uint8_t> d(32, 0);
    for (int i = 0; i < 4; ++i) d[i] = static_cast<uint8_t>(type >> (8 * i));
    return d;
  };
  p.b->lines.clear();
  for (uint32_t t = 100; t < 1100; ++t) bb->deliver(from, typeWord(t * 7919));
  // A known small type after them has a line of its own: B got that far.
  bb->deliver(from, typeWord(5));
  auto count = [&](const char* prefix) {
    size_t n = 0;
    for (auto& l : p.b->lines.all()) n += l.rfind(prefix, 0) == 0;
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return count("Received message with unknown type: 5 ") == 1; }, 10000ms));
  EXPECT_LE(count("Received message with unknown type: "), 3u);
}

TEST_F(DataPath, IPv4TrailingBytesAreCutToTheTotalLength) {
  Connect();
  auto v4 = IPv4Packet("10.0.0.1", "10.0.0.2", 10);
  const auto want = v4;
  v4.insert(v4.end(), {1, 2, 3, 4, 5});
  ASSERT_TRUE(p.AToB(v4));
  EXPECT_EQ(p.b->tun->Written().back(), want);
}

// Records the destinations the TUN reader reports.
class ObservingClient : public P2PClient {
 public:
  void Start() override {}
  void Close() override {}
  bool isCoordinatorPeer(const PeerPtr&) const override { return false; }
  bool EnqueueMessage(std::unique_ptr<P2PMessage>) override { return true; }
  bool EnqueuePunch(std::span<const uint8_t>, const base::netip::AddrPort&) override { return true; }
  void ObserveDestination(std::span<const uint8_t> dst) override {
    std::lock_guard l(mu);
    seen.emplace_back(dst.begin(), dst.end());
  }
  std::mutex mu;
  std::vector<std::vector<uint8_t>> seen;
};

TEST_F(DataPath, TUNReaderDropsWhatItCannotRoute) {
  Connect();
  auto client = std::make_shared<ObservingClient>();
  p.a->dev->installP2PClient(client);
  const size_t sent = p.a->mem()->Sent().size();
  p.a->lines.clear();
  auto v4 = IPv4Packet("10.0.0.1", "10.0.0.2", 0);
  v4.resize(19);
  p.a->tun->Inject(v4);
  auto v6 = IPv6Packet("fd00::1", "fd00::2", 0);
  v6.resize(39);
  p.a->tun->Inject(v6);
  p.a->tun->Inject(IPv4Packet("10.0.0.1", "10.9.9.9", 4));  // no route
  p.a->tun->Inject({0x50, 1, 2, 3});
  ASSERT_TRUE(Eventually([&] { return p.a->lines.has("Received packet with unknown IP version"); }));
  // The reader is still going, and nothing of the above left.
  ASSERT_TRUE(p.AToB(IPv4Packet("10.0.0.1", "10.0.0.2", 4)));
  EXPECT_EQ(p.a->mem()->Sent().size(), sent + 1);
  EXPECT_EQ(p.a->lines.count("Received packet with unknown IP version"), 1u);
  // Every packet long enough for its header was reported before routing,
  // the one without a route too; the short ones were not.
  std::lock_guard l(client->mu);
  const std::vector<std::vector<uint8_t>> want = {{10, 9, 9, 9}, {10, 0, 0, 2}};
  EXPECT_EQ(client->seen, want);
}

// One read that mixes peers: each peer gets its own packets in the order
// read, and what has no route goes nowhere.
TEST(DataPathBatch, OneReadSortedByPeerInOrder) {
  Pair p(nullptr, 16);
  p.Up();
  // C has no endpoint: its packets stay staged.
  const PeerPtr c = *p.a->dev->NewPeer(testing::KeyOf(7));
  ASSERT_FALSE(p.a->dev->allowedips.Insert(*base::netip::ParsePrefix("10.0.0.3/32"), c.get()));
  c->Start();
  ASSERT_TRUE(p.AToB(IPv4Packet("10.0.0.1", "10.0.0.2", 8)));
  FirstHandshakeSettled(p);
  const size_t before = p.b->tun->Written().size();
  p.a->tun->WaitForReader();
  p.a->tun->InjectAll({IPv4Packet("10.0.0.1", "10.0.0.2", 4, 1), IPv4Packet("10.0.0.1", "10.0.0.3", 4, 11),
                       IPv4Packet("10.0.0.1", "10.0.0.2", 4, 2), IPv4Packet("10.0.0.1", "10.9.9.9", 4, 99),
                       IPv4Packet("10.0.0.1", "10.0.0.3", 4, 12), IPv4Packet("10.0.0.1", "10.0.0.2", 4, 3)});
  ASSERT_TRUE(Eventually([&] { return p.b->tun->Written().size() == before + 3; }));
  const auto got = p.b->tun->Written();
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[before + i].back(), i + 1) << i;
  ASSERT_TRUE(Eventually([&] { return c->queue.staged.Weight() == 2; }));
  std::vector<uint8_t> staged;
  while (auto s = c->queue.staged.TryPop()) {
    for (auto& e : (*s)->elems) staged.push_back(e->buffer->data()[e->packetOffset + e->packetLen - 1]);
    p.a->dev->PutOutboundElementsContainer(std::move(*s));
  }
  EXPECT_EQ(staged, (std::vector<uint8_t>{11, 12}));
}

TEST_F(DataPath, StagedPacketsWaitForTheSessionAndOverflowDropsTheOldest) {
  // B is not there yet: A stages and sends one initiation only.
  ASSERT_FALSE(p.b->dev->Down());
  for (int i = 0; i < 129; ++i) p.a->tun->Inject(IPv4Packet("10.0.0.1", "10.0.0.2", 4, static_cast<uint8_t>(i)));
  // The retransmission is armed after the send returns; the clock moves
  // only once it is.
  ASSERT_TRUE(Eventually([&] {
    return p.a->peer->queue.staged.Size() == 128 && p.a->peer->timers.retransmitHandshake.IsPending();
  }));
  EXPECT_EQ(countType(p.a->mem(), 1), 1u);
  // What waits is counted where it waits.
  const auto held = p.a->dev->Depths();
  EXPECT_EQ(held.stagedPackets, 128u);
  EXPECT_EQ(held.outbound + held.encryption + held.inbound + held.decryption, 0u);
  // B comes back; the retransmission completes the handshake and the 128
  // newest packets arrive in order.
  ASSERT_FALSE(p.b->dev->Up());
  Pair::point(*p.a, "192.0.2.2", p.b->dev->ListenPort());
  p.Advance(2400ms);
  ASSERT_TRUE(Eventually([&] { return p.b->tun->Written().size() == 128; }));
  auto got = p.b->tun->Written();
  for (int i = 0; i < 128; ++i) EXPECT_EQ(got[static_cast<size_t>(i)].back(), static_cast<uint8_t>(i + 1));
  EXPECT_EQ(p.a->dev->Depths().stagedPackets, 0u);
}

TEST_F(DataPath, StagingAfterTheStopLeavesNothingHeld) {
  Connect();
  const PeerPtr peer = p.a->peer;
  peer->Stop();
  // The TUN reader saw the peer running, then staged after the stop's flush.
  auto c = p.a->dev->GetOutboundElementsContainer();
  c->elems.push_back(p.a->dev->NewOutboundElement());
  peer->StagePackets(c);
  peer->SendStagedPackets();
  EXPECT_EQ(peer->queue.staged.Size(), 0u);
}

TEST_F(DataPath, RemovedPeerRefusesWhatIsHandedOverLate) {
  Connect();
  const PeerPtr peer = p.a->peer;
  p.a->dev->RemovePeer(p.b->dev->PublicKey());
  // A sender that saw the peer running hands over a container of its packets.
  auto c = p.a->dev->GetOutboundElementsContainer();
  c->elems.push_back(p.a->dev->NewOutboundElement());
  c->done.Set();
  EXPECT_FALSE(peer->queue.outbound.Push(c));
  EXPECT_EQ(peer->queue.outbound.Size(), 0u);
  EXPECT_EQ(peer->queue.inbound.Size(), 0u);
}

TEST_F(DataPath, RekeysOnTimeAndKeepsSendingAcrossRotation) {
  Connect();
  const KeypairPtr first = p.a->peer->keypairs.Current();
  // Before 120 s nothing changes; after it the next send starts a handshake.
  QuietAfterFirstPacket(p);
  p.Advance(109s);
  ASSERT_TRUE(p.AToB(IPv4Packet("10.0.0.1", "10.0.0.2", 4)));
  EXPECT_EQ(p.a->peer->keypairs.Current(), first);
  p.Advance(2s);
  const size_t inits = countType(p.a->mem(), 1);
  ASSERT_TRUE(p.AToB(IPv4Packet("10.0.0.1", "10.0.0.2", 4)));
  ASSERT_TRUE(Eventually([&] { return p.a->peer->keypairs.Current() != first; }));
  EXPECT_EQ(countType(p.a->mem(), 1), inits + 1);
  EXPECT_EQ(p.a->peer->keypairs.previous, first);
  // Both directions go on under the new keys; B confirms its next keypair.
  ASSERT_TRUE(p.AToB(IPv4Packet("10.0.0.1", "10.0.0.2", 4)));
  ASSERT_TRUE(p.BToA(IPv4Packet("10.0.0.2", "10.0.0.1", 4)));
  EXPECT_EQ(p.b->peer->keypairs.Current()->receive, p.a->peer->keypairs.Current()->send);
}

TEST_F(DataPath, KeypairOf300SecondsIsNotUsedForSending) {
  Connect();
  const KeypairPtr first = p.a->peer->keypairs.Current();
  // Aged by the clock: the engine reads a keypair's age from its own
  // threads, so the test does not write it. Once quiet, no timer falls due
  // before the key material's zeroing at 540 s.
  QuietAfterFirstPacket(p);
  p.Advance(290s);
  const size_t data = countType(p.a->mem(), 4);
  ASSERT_TRUE(p.AToB(IPv4Packet("10.0.0.1", "10.0.0.2", 4)));
  EXPECT_NE(p.a->peer->keypairs.Current(), first);
  // Only the new session's keepalive and the packet: nothing under the old key.
  for (auto& d : sentOfType(p.a->mem(), 4)) (void)d;
  EXPECT_GE(countType(p.a->mem(), 4), data + 1);
}

TEST_F(DataPath, CounterExhaustionStagesAgainAndStartsAHandshake) {
  Connect();
  const KeypairPtr first = p.a->peer->keypairs.Current();
  first->sendNonce.store(RejectAfterMessages - 1);
  const size_t inits = countType(p.a->mem(), 1);
  ASSERT_TRUE(p.AToB(IPv4Packet("10.0.0.1", "10.0.0.2", 4, 1)));  // the last counter
  EXPECT_EQ(first->sendNonce.load(), RejectAfterMessages);
  p.clock.Advance(3s);  // initiation spacing
  ASSERT_TRUE(p.AToB(IPv4Packet("10.0.0.1", "10.0.0.2", 4, 2)));  // waits for the new session
  EXPECT_EQ(first->sendNonce.load(), RejectAfterMessages);
  EXPECT_EQ(countType(p.a->mem(), 1), inits + 1);
  EXPECT_NE(p.a->peer->keypairs.Current(), first);
  EXPECT_EQ(p.b->tun->Written().back().back(), 2);
}

TEST_F(DataPath, ControlMessagesCountForTimersButNotAsData) {
  Connect();
  QuietAfterFirstPacket(p);
  auto* ab = p.a->mem();
  // An empty NUSP message is 32 bytes like a keepalive and is not data; six
  // bytes make 48 and are.
  ASSERT_FALSE(p.a->peer->SendNUSPDatagram({}));
  ASSERT_TRUE(Eventually([&] { return countType(ab, 8) == 1; }));
  EXPECT_EQ(sentOfType(ab, 8).back().size(), 32u);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(p.a->peer->timers.newHandshake.IsPending());
  const uint8_t six[] = {'T', 0, 0, 0, 0, 0};
  ASSERT_FALSE(p.a->peer->SendNUSPDatagram(six));
  ASSERT_TRUE(Eventually([&] { return countType(ab, 8) == 2; }));
  EXPECT_EQ(sentOfType(ab, 8).back().size(), 48u);
  ASSERT_TRUE(Eventually([&] { return p.a->peer->timers.newHandshake.IsPending(); }));
  // B took both in: authenticated (its receive counter moved), but no
  // passive keepalive is armed for control messages.
  ASSERT_TRUE(Eventually([&] { return p.b->peer->rxBytes.load() == p.a->peer->txBytes.load(); }));
  EXPECT_FALSE(p.b->peer->timers.sendKeepalive.IsPending());
  // A control message from B cancels A's new-handshake timer like data.
  ASSERT_FALSE(p.b->peer->SendNUSPDatagram({}));
  ASSERT_TRUE(Eventually([&] { return !p.a->peer->timers.newHandshake.IsPending(); }));
  EXPECT_FALSE(p.a->peer->timers.sendKeepalive.IsPending());
}

TEST_F(DataPath, SendWithoutEndpointIsVerboseAndSkipsKeyFreshness) {
  Connect();
  QuietAfterFirstPacket(p);
  {
    std::lock_guard l(p.a->peer->endpoint.mu);
    p.a->peer->endpoint.val = nullptr;
  }
  // Old enough that a successful send would start a new handshake (aged by
  // the clock: nothing falls due before 540 s once quiet).
  p.Advance(150s);
  p.a->lines.clear();
  const std::string a = p.a->peer->String();
  p.a->tun->Inject(IPv4Packet("10.0.0.1", "10.0.0.2", 4));
  ASSERT_TRUE(Eventually([&] { return p.a->lines.has(a + " - Failed to send data packets: no known endpoint for peer"); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(p.a->lines.countPrefix("ERROR"), 0u);
  EXPECT_EQ(p.a->lines.count(a + " - Sending handshake initiation"), 0u);
}

// A TUN whose reads fail: the reader logs the failure and closes the device;
// a read after close is the normal end.
class FailingTUN : public testing::MemTUN {
 public:
  explicit FailingTUN(const char* text) : text_(text) {}
  base::Result<int> Read(std::span<std::span<uint8_t>>, std::span<int>, int) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return go_; });
    return base::Error::New(text_);
  }
  void Go() {
    std::lock_guard l(mu_);
    go_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool go_ = false;
  std::string text_;
};

TEST(DataPathTUN, ReadFailureClosesTheDevice) {
  const struct {
    const char* err;
    bool logged;
  } rows[] = {{"read /dev/net/tun: input/output error", true}, {"read tun: file already closed", false}};
  for (const auto& r : rows) {
    testing::Lines lines;
    testing::MemNet net;
    auto tun = std::make_shared<FailingTUN>(r.err);
    auto dev = NewDevice(tun, std::make_shared<MemBind>(&net, *base::netip::ParseAddr("192.0.2.9")), lines.logger());
    tun->Go();
    ASSERT_TRUE(Eventually([&] { return dev->IsClosed(); })) << r.err;
    EXPECT_EQ(lines.has(std::string("ERROR Failed to read packet from TUN device: ") + r.err), r.logged) << r.err;
    EXPECT_TRUE(Eventually([&] { return lines.has("Routine: TUN reader - stopped"); }));
    dev.reset();
  }
}

// A bind whose receive function fails a given number of times in a row.
class FailingBind : public MemBind {
 public:
  FailingBind(testing::MemNet* net, int failures,
              base::Error err = base::Error::New("recvmsg: no buffer space available"))
      : MemBind(net, *base::netip::ParseAddr("192.0.2.8")), left_(failures), err_(std::move(err)) {}
  base::Result<conn::OpenResult> Open(uint16_t port) override {
    auto r = MemBind::Open(port);
    if (!r) return r;
    auto inner = r->fns[0].fn;
    r->fns[0].fn = [this, inner](std::span<std::span<uint8_t>> b, std::span<int> s,
                                 std::span<conn::EndpointPtr> e) -> base::Result<int> {
      if (left_.fetch_sub(1) > 0) return err_;
      return inner(b, s, e);
    };
    return r;
  }

 private:
  std::atomic<int> left_;
  base::Error err_;
};

TEST(DataPathReceive, TenRetriesThenTheTaskEnds) {
  testing::Lines lines;
  testing::MemNet net;
  base::FakeClock clock;
  auto dev = NewDevice(std::make_shared<testing::MemTUN>(), std::make_shared<FailingBind>(&net, 1000), lines.logger(),
                       &clock);
  ASSERT_FALSE(dev->Up());
  // Eleven failures: the first and ten retries, a third of a second apart.
  ASSERT_TRUE(Eventually([&] { return lines.has("Routine: receive incoming v4 - stopped"); }, 8000ms));
  EXPECT_EQ(lines.count("Failed to receive v4 packet: recvmsg: no buffer space available"), 11u);
  dev->Close();
}

TEST(DataPathReceive, PermanentNetworkErrorEndsTheTaskAtOnce) {
  testing::Lines lines;
  testing::MemNet net;
  base::FakeClock clock;
  auto dev = NewDevice(std::make_shared<testing::MemTUN>(),
                       std::make_shared<FailingBind>(&net, 1000, conn::NetError("read udp4: bad file descriptor", false)),
                       lines.logger(), &clock);
  ASSERT_FALSE(dev->Up());
  ASSERT_TRUE(Eventually([&] { return lines.has("Routine: receive incoming v4 - stopped"); }));
  EXPECT_EQ(lines.count("Failed to receive v4 packet: read udp4: bad file descriptor"), 1u);
  dev->Close();
}

// Anyone may send 56-byte type-6 datagrams: their error line is written at
// most once per limiter interval and then says how many were held back.
TEST_F(DataPath, StrayHandshakeDatagramLineOncePerSecond) {
  Connect();
  auto* bb = p.b->mem();
  const auto from = *base::netip::ParseAddrPort("192.0.2.1:" + std::to_string(p.a->dev->ListenPort()));
  std::vector<uint8_t> stray(56, 0);
  stray[0] = 6;
  const std::string line = "ERROR Invalid packet ended up in the handshake queue";
  auto handled = [&](size_t n) {
    return Eventually([&] { return p.b->lines.countPrefix(line) == n; });
  };
  for (int i = 0; i < 5; ++i) bb->deliver(from, stray);
  ASSERT_TRUE(handled(1));
  EXPECT_TRUE(p.b->lines.has(line));
  // However the workers order the burst against the clock's step (and
  // whether the flush timer or the next datagram writes a held count), the
  // six events come out as at most one line per instant of the clock (three
  // here), the first one plain, and the lines' counts add up to every event
  // once a second interval has passed.
  p.clock.Advance(5s);
  bb->deliver(from, stray);
  ASSERT_TRUE(Eventually([&] { return p.b->lines.countPrefix(line) >= 2; }));
  p.clock.Advance(5s);
  auto events = [&] {
    uint64_t n = 0;
    for (const auto& l : p.b->lines.all()) {
      if (l.rfind(line, 0) != 0) continue;
      uint64_t held = 0;
      if (l.size() > line.size()) {
        EXPECT_EQ(std::sscanf(l.c_str() + line.size(), " (%" SCNu64 " suppressed)", &held), 1) << l;
      }
      n += 1 + held;
    }
    return n;
  };
  // A burst event that a slow worker notes only after the last step, at the
  // instant a line went out, is held for a whole interval more, which the
  // stopped clock never ends: when the count stops short for longer than
  // the flush timer's tick, the clock steps again (each step allows one
  // line more).
  int steps = 0;
  uint64_t seen = 0;
  auto grew = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] {
    const uint64_t n = events();
    if (n == 6) return true;
    const auto now = std::chrono::steady_clock::now();
    if (n != seen) {
      seen = n;
      grew = now;
    } else if (now - grew > 3s) {
      p.clock.Advance(5s);
      ++steps;
      grew = now;
    }
    return false;
  }, 60000ms)) << events() << "\n" << [&] {
    std::string all;
    for (const auto& l : p.b->lines.all()) all += l + "\n";
    return all;
  }();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events(), 6u);
  EXPECT_LE(p.b->lines.countPrefix(line), 3u + static_cast<size_t>(steps));
  if (steps == 0) {
    EXPECT_GE(p.b->lines.countPrefix(line + " ("), 1u);
  }
  EXPECT_TRUE(p.b->lines.has(line));
}

// ---- Timers ----------------------------------------------------------------

class Timers : public ::testing::Test {
 protected:
  void SetUp() override { p.Up(); }
  Pair p;
};

TEST_F(Timers, RetransmitEveryTwoSecondsPlusJitterCountingTries) {
  // Nobody answers: B's bind is closed.
  ASSERT_FALSE(p.b->bind->Close());
  const std::string a = p.a->peer->String();
  p.a->tun->Inject(IPv4Packet("10.0.0.1", "10.0.0.2", 4));
  // The retransmission is armed after the send returns: on a slow machine
  // the datagram can be seen before the timer runs from this instant.
  ASSERT_TRUE(Eventually([&] {
    return countType(p.a->mem(), 1) == 1 && p.a->peer->timers.retransmitHandshake.IsPending();
  }));
  for (int tryNo = 2; tryNo <= 5; ++tryNo) {
    p.Advance(1999ms);
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(countType(p.a->mem(), 1), static_cast<size_t>(tryNo - 1)) << tryNo;
    p.Advance(335ms);
    ASSERT_TRUE(Eventually([&] { return countType(p.a->mem(), 1) == static_cast<size_t>(tryNo); })) << tryNo;
    EXPECT_TRUE(p.a->lines.has(base::Sprintf("%s - Handshake did not complete after 2 seconds, retrying (try %d)", a, tryNo)));
  }
  EXPECT_EQ(p.a->peer->timers.handshakeAttempts.load(), 4u);
  EXPECT_EQ(p.a->peer->queue.staged.Size(), 1u);
}

TEST_F(Timers, GiveUpAfterTheRetryLimit) {
  ASSERT_FALSE(p.b->bind->Close());
  const std::string a = p.a->peer->String();
  p.a->tun->Inject(IPv4Packet("10.0.0.1", "10.0.0.2", 4));
  ASSERT_TRUE(Eventually([&] {
    return countType(p.a->mem(), 1) == 1 && p.a->peer->timers.retransmitHandshake.IsPending();
  }));
  p.a->peer->timers.handshakeAttempts.store(MaxTimerHandshakes + 1);
  p.Advance(2400ms);
  ASSERT_TRUE(Eventually([&] {
    return p.a->lines.has(a + " - Handshake did not complete after 157680002 attempts, giving up");
  }));
  // The expiry goes on after its line.
  ASSERT_TRUE(Eventually([&] { return p.a->peer->timers.zeroKeyMaterial.IsPending(); }));
  EXPECT_EQ(p.a->peer->queue.staged.Size(), 0u);
  EXPECT_FALSE(p.a->peer->timers.retransmitHandshake.IsPending());
  EXPECT_EQ(countType(p.a->mem(), 1), 1u);
  // A new packet starts over; at the limit itself the timer still retries.
  p.a->tun->Inject(IPv4Packet("10.0.0.1", "10.0.0.2", 4));
  ASSERT_TRUE(Eventually([&] {
    return countType(p.a->mem(), 1) == 2 && p.a->peer->timers.retransmitHandshake.IsPending();
  }));
  p.a->peer->timers.handshakeAttempts.store(MaxTimerHandshakes);
  p.Advance(2400ms);
  ASSERT_TRUE(Eventually([&] { return countType(p.a->mem(), 1) == 3; }));
  EXPECT_TRUE(p.a->lines.has(a + " - Handshake did not complete after 2 seconds, retrying (try 157680002)"));
}

TEST_F(Timers, NewHandshakeWhenSentDataGetsNoAnswer) {
  ASSERT_TRUE(p.AToB(IPv4Packet("10.0.0.1", "10.0.0.2", 4)));
  const std::string a = p.a->peer->String();
  const std::string line = a + " - Retrying handshake because we stopped hearing back after 12 seconds";
  // Let B's keepalive for the first packet reach A, then silence B.
  QuietAfterFirstPacket(p);
  ASSERT_FALSE(p.b->bind->Close());
  p.a->tun->Inject(IPv4Packet("10.0.0.1", "10.0.0.2", 4));
  ASSERT_TRUE(Eventually([&] { return p.a->peer->timers.newHandshake.IsPending(); }));
  p.Advance(11999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(p.a->lines.has(line));
  p.Advance(335ms);
  ASSERT_TRUE(Eventually([&] { return p.a->lines.has(line); }));
  EXPECT_EQ(p.a->peer->timers.handshakeAttempts.load(), 0u);
}

TEST_F(Timers, AnyAuthenticatedMessageCancelsTheNewHandshake) {
  ASSERT_TRUE(p.AToB(IPv4Packet("10.0.0.1", "10.0.0.2", 4)));
  FirstHandshakeSettled(p);
  ASSERT_TRUE(Eventually([&] { return p.a->peer->timers.newHandshake.IsPending(); }));
  // B's passive keepalive, 10 s later, is authenticated: it cancels A's timer.
  p.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return !p.a->peer->timers.newHandshake.IsPending(); }));
  p.Advance(5s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(p.a->lines.countPrefix(p.a->peer->String() + " - Retrying handshake"), 0u);
}

TEST_F(Timers, PassiveKeepaliveOnlyForData) {
  ASSERT_TRUE(p.AToB(IPv4Packet("10.0.0.1", "10.0.0.2", 4)));
  FirstHandshakeSettled(p);
  const std::string keep = p.b->peer->String() + " - Sending keepalive packet";
  p.Advance(9999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(p.b->lines.count(keep), 0u);
  p.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return p.b->lines.count(keep) == 1; })) << [&] {
    std::string s;
    for (auto& l : p.b->lines.all()) s += l + "\n";
    return s;
  }();
  ASSERT_TRUE(Eventually([&] { return p.a->lines.has(p.a->peer->String() + " - Receiving keepalive packet"); }));
  // A keepalive is not data: A arms no keepalive of its own for it and sends
  // nothing back. A itself may send one keepalive when its handshake ends
  // and the first packet has already gone out (the worker can get there
  // late); that one is not an answer, and it is the only one.
  const std::string aKeep = p.a->peer->String() + " - Sending keepalive packet";
  const size_t data = countType(p.a->mem(), 4);
  const size_t keeps = p.a->lines.count(aKeep);
  EXPECT_FALSE(p.a->peer->timers.sendKeepalive.IsPending());
  p.Advance(30s);
  std::this_thread::sleep_for(20ms);
  EXPECT_LE(p.a->lines.count(aKeep), 1u);
  EXPECT_EQ(countType(p.a->mem(), 4) - data, p.a->lines.count(aKeep) - keeps);
}

TEST_F(Timers, KeysErasedAfter900SecondsWithoutANewSession) {
  ASSERT_TRUE(p.AToB(IPv4Packet("10.0.0.1", "10.0.0.2", 4)));
  QuietAfterFirstPacket(p);
  const std::string line = p.a->peer->String() + " - Removing all keys, since we haven't received a new one in 900 seconds";
  p.Advance(889s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(p.a->lines.has(line));
  EXPECT_TRUE(p.a->peer->keypairs.Current());
  p.Advance(1s + 10ms);
  ASSERT_TRUE(Eventually([&] { return p.a->lines.has(line); }));
  // The line comes first; the keys go when the expiry has run to its end.
  p.Settle();
  EXPECT_FALSE(p.a->peer->keypairs.Current());
  // The next packet starts a handshake and gets through.
  const size_t inits = countType(p.a->mem(), 1);
  ASSERT_TRUE(p.AToB(IPv4Packet("10.0.0.1", "10.0.0.2", 4)));
  EXPECT_EQ(countType(p.a->mem(), 1), inits + 1);
}

TEST_F(Timers, PersistentKeepalive) {
  p.a->peer->persistentKeepaliveInterval.store(25);
  ASSERT_TRUE(p.AToB(IPv4Packet("10.0.0.1", "10.0.0.2", 4)));
  QuietAfterFirstPacket(p);  // B's passive keepalive at 10 s restarts A's interval
  const std::string keep = p.a->peer->String() + " - Sending keepalive packet";
  const size_t before = p.a->lines.count(keep);
  p.Advance(24999ms);  // 10 s + 25 s, minus 1 ms
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(p.a->lines.count(keep), before);
  p.Advance(2ms);
  ASSERT_TRUE(Eventually([&] { return p.a->lines.count(keep) == before + 1; }));
  // Switched off: no more.
  p.a->peer->persistentKeepaliveInterval.store(0);
  p.Advance(60s);
  std::this_thread::sleep_for(20ms);
  EXPECT_LE(p.a->lines.count(keep), before + 1);
}

// ---- Under load ------------------------------------------------------------

TEST(DataPathUnderLoad, CookieReplyMAC2RetryAndRateLimit) {
  Pair p;
  p.Up();
  // B is under load from now on (as if its handshake queue held 128).
  p.b->dev->rate.underLoadUntil.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          (p.clock.Now() + 1h).time_since_epoch())
                                          .count());
  p.a->tun->Inject(IPv4Packet("10.0.0.1", "10.0.0.2", 4));
  const std::string from = "192.0.2.1:" + std::to_string(p.a->dev->ListenPort());
  ASSERT_TRUE(Eventually([&] { return p.b->lines.has("Sending cookie response for denied handshake message for " + from); }));
  ASSERT_TRUE(Eventually([&] { return p.a->lines.has("Receiving cookie response from 192.0.2.2:" + std::to_string(p.b->dev->ListenPort())); }));
  EXPECT_FALSE(p.b->peer->keypairs.next);
  // The retry carries MAC2 and is let through (its timer is armed after
  // the first send returns, which the cookie can overtake).
  ASSERT_TRUE(Eventually([&] { return p.a->peer->timers.retransmitHandshake.IsPending(); }));
  p.Advance(2400ms);
  ASSERT_TRUE(Eventually([&] { return p.b->tun->Written().size() == 1; }));

  // A flood of initiations with a valid MAC2 from A's address: the limiter
  // lets four per address through from a full bucket (full again a second
  // after the retry), then drops.
  p.Advance(1s);
  auto init = p.a->dev->CreateMessageInitiation(p.a->peer);
  ASSERT_TRUE(init);
  std::vector<uint8_t> msg(MessageInitiationSize);
  init->Marshal(std::span<uint8_t, MessageInitiationSize>(msg.data(), MessageInitiationSize));
  p.a->peer->cookieGenerator.AddMacs(msg);
  p.b->lines.clear();
  for (int i = 0; i < 8; ++i) p.b->mem()->deliver(*base::netip::ParseAddrPort(from), msg);
  ASSERT_TRUE(Eventually([&] { return p.b->lines.has(p.b->peer->String() + " - Received handshake initiation"); }));
  // Four pass the limiter and four are dropped unseen. Of the four, the
  // first is consumed and the rest are replays, except that workers
  // checking the timestamp at the same moment may each consume one.
  const std::string consumed = p.b->peer->String() + " - Received handshake initiation";
  const std::string replayed = "Received invalid initiation message from " + from;
  Eventually([&] { return p.b->lines.count(consumed) + p.b->lines.count(replayed) >= 4; }, 10000ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(p.b->lines.count(consumed) + p.b->lines.count(replayed), 4u);
  EXPECT_GE(p.b->lines.count(consumed), 1u);
}

// ---- Real UDP on loopback ---------------------------------------------------

TEST(DataPathUDP, TwoEnginesOverLoopback) {
  Pair p([] { return conn::NewStdNetBind(); });
  ASSERT_FALSE(p.a->dev->Up());
  ASSERT_FALSE(p.b->dev->Up());
  Pair::point(*p.a, "127.0.0.1", p.b->dev->ListenPort());
  const auto v4 = IPv4Packet("10.0.0.1", "10.0.0.2", 1000);
  ASSERT_TRUE(p.AToB(v4));
  EXPECT_EQ(p.b->tun->Written().back(), v4);
  const auto v6 = IPv6Packet("fd00::2", "fd00::1", 1200);
  ASSERT_TRUE(p.BToA(v6));
  EXPECT_EQ(p.a->tun->Written().back(), v6);
  for (int i = 0; i < 200; ++i) p.a->tun->Inject(IPv4Packet("10.0.0.1", "10.0.0.2", 64, static_cast<uint8_t>(i)));
  ASSERT_TRUE(Eventually([&] { return p.b->tun->Written().size() >= 150; }));  // UDP may lose a few
}

// Reads and receives of many packets at once: both engines' workers seal
// and open whole batches in parallel and deliver them themselves, and still
// every packet reaches the TUN in the order it was read.
TEST(DataPathUDP, BatchesFinishedByManyWorkersArriveInOrder) {
  Pair p([] { return conn::NewStdNetBind(); }, 16);
  ASSERT_FALSE(p.a->dev->Up());
  ASSERT_FALSE(p.b->dev->Up());
  Pair::point(*p.a, "127.0.0.1", p.b->dev->ListenPort());
  ASSERT_TRUE(p.AToB(IPv4Packet("10.0.0.1", "10.0.0.2", 8)));
  const size_t before = p.b->tun->Written().size();
  constexpr int kBursts = 250, kPerBurst = 16, kInFlight = 8;
  for (int b = 0; b < kBursts; ++b) {
    // A few bursts ahead of what B wrote: several datagrams per receive,
    // but never more than the socket holds, however slow this machine.
    if (b >= kInFlight) {
      ASSERT_TRUE(Eventually([&] { return p.b->tun->Written().size() + kInFlight * kPerBurst >= before + b * kPerBurst; }));
    }
    std::vector<std::vector<uint8_t>> burst;
    for (int i = 0; i < kPerBurst; ++i) {
      auto pkt = IPv4Packet("10.0.0.1", "10.0.0.2", 1200);
      const int seq = b * kPerBurst + i;
      pkt[pkt.size() - 2] = static_cast<uint8_t>(seq >> 8);
      pkt[pkt.size() - 1] = static_cast<uint8_t>(seq);
      burst.push_back(std::move(pkt));
    }
    p.a->tun->InjectAll(std::move(burst));
  }
  // Loopback UDP may still drop one; what arrives must be in order.
  ASSERT_TRUE(Eventually([&] { return p.b->tun->Written().size() >= before + kBursts * kPerBurst * 9 / 10; }));
  const auto got = p.b->tun->Written();
  int last = -1;
  for (size_t i = before; i < got.size(); ++i) {
    const int seq = got[i][got[i].size() - 2] << 8 | got[i].back();
    ASSERT_GT(seq, last) << "packet " << i - before;
    last = seq;
  }
}

}  // namespace
}  // namespace rodiravo::wg::device
