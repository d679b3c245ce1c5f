/*
 * Exercises the peer-to-peer client against one in-memory engine under a fake clock. Coordinator
 * traffic is built as messages and handed straight to HandleMessage, while everything the client
 * sends out (control messages, punch datagrams, host routes) lands in vectors that the tests
 * compare. Two tests call Start; in the others no worker runs, so queued jobs stay in their queues
 * until the test counts them or takes one out and runs its handler itself. Handlers that wait on
 * the clock run on a second thread while the test thread advances the fake time in small steps.
 * The tables pin exact limits, so a changed timeout or port count in the client shows up as a
 * failing row.
 */
#include "internal/device/wireguard/device/p2p_client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "internal/device/wireguard/crypto/crypto.hpp"
#include "internal/device/wireguard/device/device.hpp"
#include "internal/device/wireguard/device/inband.hpp"
#include "internal/device/wireguard/device/membind.hpp"
#include "internal/device/wireguard/device/pair_testing.hpp"

namespace rodiravo::wg::device {
namespace {

namespace netip = base::netip;
using namespace std::chrono_literals;
using testing::Engine;
using testing::MemBind;
using testing::MemNet;

// The parse result is dereferenced unchecked here and in IP, so pass well-formed literals only.
UDPAddr AP(const char* s) { return *netip::ParseAddrPort(s); }
netip::Addr IP(const char* s) { return *netip::ParseAddr(s); }

// A remote device with a fresh random key pair. The public key is computed from sk in the
// initialiser list, so sk has to stay declared before pk.
struct Member {
  NoisePrivateKey sk;
  NoisePublicKey pk;
  Member() : sk(*newPrivateKey()), pk(sk.PublicKey()) {}
};

// One engine with a hub peer that owns 10.0.0.0/24, and its client with
// every outside effect captured.
struct P2PFixture {
  // The engine keeps pointers to clock and net, so both are declared ahead of it and outlive it.
  base::FakeClock clock;
  MemNet net;
  std::unique_ptr<Engine> eng;
  Member hub;
  std::shared_ptr<P2PClientImpl> c;
  // Guards sent, udp and routes. The capturing callbacks run on whatever thread drives the client,
  // which is a second thread in the promotion and punch schedule tests, so reads that can overlap
  // them need the lock too.
  std::mutex mu;
  std::vector<P2PMessage> sent;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> udp;
  std::vector<netip::Addr> routes;
  // Read through the captured this at the time of the call, so a test may replace the list after
  // construction and the next registration sees the new one.
  std::vector<p2pLocalInterface> ifaces = {{"eth0", true, false, {IP("192.168.1.5")}}};

  // With withHubKey false the engine still has the hub as a peer; the client is merely not told
  // which key is the coordinator's. That separates "hub peer exists" from "hub peer is trusted as
  // coordinator".
  explicit P2PFixture(bool withHubKey = true) {
    eng = std::make_unique<Engine>(std::make_shared<MemBind>(&net, IP("192.0.2.1")), &clock);
    // IpcSet returns an error that tests true on failure, so EXPECT_FALSE means the configuration
    // was accepted. The same convention holds for the sharedSecret checks below.
    EXPECT_FALSE(eng->dev->IpcSet(base::Sprintf("listen_port=51820\npublic_key=%s\nendpoint=198.18.0.1:51820\n"
                                                "allowed_ip=10.0.0.0/24\n",
                                                hub.pk.Hex())));
    eng->dev->SetListenPort(51820);
    eng->dev->addPeerRouteHandler = [this](const netip::Addr& a) {
      std::lock_guard l(mu);
      routes.push_back(a);
    };
    P2PClientOptions o;
    // Messages are decoded as they are captured, so the tests compare fields and the encoder is
    // exercised on the way.
    o.sendControl = [this](const PeerPtr&, const std::vector<uint8_t>& b) {
      std::lock_guard l(mu);
      sent.push_back(*DecodeP2PMessage(b));
    };
    o.sendUDP = [this](const conn::EndpointPtr& ep, std::span<const uint8_t> b) {
      std::lock_guard l(mu);
      udp.emplace_back(ep->DstToString(), std::vector<uint8_t>(b.begin(), b.end()));
    };
    o.interfaces = [this] { return ifaces; };
    // The IPv4 route source equals the address of eth0, which is why a plain registration carries
    // a single candidate and not two. The empty address for IPv6 means there is no IPv6 default
    // route.
    o.routeSource = [](bool v6) { return v6 ? netip::Addr() : IP("192.168.1.5"); };
    c = std::make_shared<P2PClientImpl>(*eng->dev, withHubKey ? std::optional(hub.pk) : std::nullopt, o);
  }
  // The client goes first because it refers to the engine's device, then the engine. Both must be
  // gone before the members are destroyed: those die in reverse order, so the vectors and the
  // mutex used by the callbacks would otherwise disappear while the client still exists.
  ~P2PFixture() {
    c.reset();
    eng.reset();
  }
  // Subtypes in sending order. The tests compare them with bare numbers, where 1 is a registration
  // and 3 the request for the member list.
  std::vector<uint8_t> subtypes() {
    std::lock_guard l(mu);
    std::vector<uint8_t> out;
    for (auto& m : sent) out.push_back(m.Subtype);
    return out;
  }
  // Empties the control messages and the datagrams but leaves the recorded routes, so a route
  // count covers the whole test.
  void clearSent() {
    std::lock_guard l(mu);
    sent.clear();
    udp.clear();
  }
  // Plays the coordinator's answer to a registration. TargetID carries this device's own id, so
  // calling it again with another id is how a test simulates renumbering.
  void ack(uint32_t id, const char* observed = "198.51.100.7:51820") {
    P2PMessage m;
    m.Subtype = P2PSubtypeRegisterAck;
    m.TargetID = id;
    const auto o = AP(observed);
    m.ObservedIP = p2pWireIP(o.Addr());
    m.ObservedPort = o.Port();
    c->HandleMessage(m);
  }
  // One row of the coordinator's member table. The defaults describe a capable member whose
  // observed port 40000 differs from its local port 51820, meaning its NAT looks port-rewriting.
  static PeerListEntry entry(uint32_t id, const NoisePublicKey& k, std::array<uint8_t, 4> ip,
                             const char* observed = "203.0.113.9:40000", uint8_t capable = 1) {
    PeerListEntry e;
    e.ID = id;
    e.PublicKey = k;
    e.LocalAddr = AP("192.168.7.2:51820");
    e.ObservedAddr = AP(observed);
    e.P2PCapable = capable;
    e.AssignedIP = ip;
    return e;
  }
  // Passes the entries through the wire encoding, so the client decodes them as it would decode a
  // real list.
  void list(std::vector<PeerListEntry> entries) {
    P2PMessage m;
    m.Subtype = P2PSubtypePeerList;
    m.Payload = EncodeP2PPeerList(entries);
    c->HandleMessage(m);
  }
  // Returns a copy taken now, so call it again after every step that may change the member. An
  // unknown id records a test failure and yields a default member instead of stopping the test;
  // use has when absence is a valid outcome.
  DiscoveredPeer member(uint32_t id) {
    for (auto& p : c->GetDiscoveredPeers()) {
      if (p.ID == id) return p;
    }
    ADD_FAILURE() << "no member " << id;
    return {};
  }
  bool has(uint32_t id) {
    for (auto& p : c->GetDiscoveredPeers()) {
      if (p.ID == id) return true;
    }
    return false;
  }
  // A punch relay whose nonce is one byte repeated, so punchFrom with the same byte yields the
  // matching punch. The payload is the member's overlay address; four zero bytes mean that the
  // address is not given.
  P2PMessage relay(uint32_t id, const NoisePublicKey& k, uint8_t nonce, std::array<uint8_t, 4> ip = {10, 0, 0, 7},
                   const char* observed = "203.0.113.9:40000") {
    P2PMessage m;
    m.Subtype = P2PSubtypePunchRelay;
    m.TargetID = id;
    m.PublicKey = k.b;
    const auto l = AP("192.168.7.2:51820"), o = AP(observed);
    m.LocalIP = p2pWireIP(l.Addr());
    m.LocalPort = l.Port();
    m.ObservedIP = p2pWireIP(o.Addr());
    m.ObservedPort = o.Port();
    m.Nonce.fill(nonce);
    m.Payload.assign(ip.begin(), ip.end());
    return m;
  }
  // The body the member would send for this nonce.
  std::vector<uint8_t> punchFrom(const Member& m, uint8_t nonce) {
    // The secret is derived from the member's private key and the engine's public key. The client
    // reaches the same value from its own private key and the member's public key, which is what
    // lets it check the MAC.
    std::array<uint8_t, 32> k;
    EXPECT_FALSE(m.sk.sharedSecret(eng->dev->PublicKey(), k));
    // Layout: one type byte, the nonce in bytes 1 to 8, the MAC in bytes 9 to 40, so 1 + 8 + 32 =
    // 41.
    std::vector<uint8_t> body(41);
    body[0] = 6;
    std::fill(body.begin() + 1, body.begin() + 9, nonce);
    // The MAC covers the 8 nonce bytes alone; the type byte is outside it.
    crypto::Blake2sMac(std::span(body).subspan(9, 32), k, {std::span<const uint8_t>(body).subspan(1, 8)});
    return body;
  }
  bool lines(const std::string& s) { return eng->lines.has(s); }
};

// ---- Registration and coordinator trust ----------------------------------------

TEST(P2PClientRegistration, TicksAckAndReregister) {
  P2PFixture f;
  // No time passes between the two ticks. While no acknowledgement has come, the 60 s interval
  // does not hold a registration back.
  f.c->maintenanceTick();
  f.c->maintenanceTick();
  EXPECT_EQ(f.subtypes(), (std::vector<uint8_t>{1, 1})) << "unregistered: registers every tick, no list request";
  {
    std::lock_guard l(f.mu);
    EXPECT_EQ(f.sent[0].PublicKey, f.eng->dev->PublicKey().b);
    EXPECT_EQ(f.sent[0].LocalPort, 51820);
    EXPECT_EQ(p2pAddrFromWire(f.sent[0].LocalIP), IP("192.168.1.5"));
    EXPECT_EQ(DecodeP2PCandidatePayload(f.sent[0].Payload, 0).size(), 1u);
  }
  f.clearSent();
  // The acknowledgement itself triggers the list request; the client does not wait for the next
  // tick.
  f.ack(5);
  EXPECT_TRUE(f.lines("[P2P] Registered with server. My ID: 5 observed=198.51.100.7:51820"));
  EXPECT_EQ(f.subtypes(), (std::vector<uint8_t>{3}));
  // A repeated acknowledgement with the same id is no renumbering and must not be logged as one.
  f.ack(5);
  EXPECT_EQ(f.eng->lines.countPrefix("[P2P] Coordinator renumbered"), 0u);
  f.ack(9);
  EXPECT_TRUE(f.lines("[P2P] Coordinator renumbered this device 5 -> 9 (coordinator restart)"));
  f.clearSent();
  // New extra candidates mark the registration as stale, so the next tick registers although no
  // time has passed. The mark is used up by that tick: the following one sends the list request
  // alone.
  f.c->SetExtraCandidates({AP("198.51.100.7:51820")});
  f.c->maintenanceTick();
  EXPECT_EQ(f.subtypes(), (std::vector<uint8_t>{1, 3})) << "reregister set: registers once";
  {
    std::lock_guard l(f.mu);
    const auto cands = DecodeP2PCandidatePayload(f.sent[0].Payload, 0);
    ASSERT_EQ(cands.size(), 2u);
    EXPECT_EQ(cands[1], AP("198.51.100.7:51820")) << "the mapped address comes after the local ones";
  }
  f.clearSent();
  f.c->maintenanceTick();
  EXPECT_EQ(f.subtypes(), (std::vector<uint8_t>{3}));
  // The clock has stood still since the last registration, so exactly 60 s have gone by. The
  // interval is inclusive: at 60 s a registration is already due.
  f.clock.Advance(60s);
  f.clearSent();
  f.c->maintenanceTick();
  EXPECT_EQ(f.subtypes(), (std::vector<uint8_t>{1, 3})) << "60 s after the last registration";
}

TEST(P2PClientRegistration, WithoutHubKeySendsNothingAndTrustsNoPeer) {
  P2PFixture f(false);
  f.c->registerNow();
  f.c->maintenanceTick();
  EXPECT_TRUE(f.subtypes().empty());
  // The engine knows this peer, yet without a configured coordinator key no peer counts as the
  // coordinator. The second fixture shows the opposite with the key given, and that a null peer is
  // refused.
  EXPECT_FALSE(f.c->isCoordinatorPeer(f.eng->dev->LookupPeer(f.hub.pk)));
  P2PFixture g;
  EXPECT_TRUE(g.c->isCoordinatorPeer(g.eng->dev->LookupPeer(g.hub.pk)));
  EXPECT_FALSE(g.c->isCoordinatorPeer(nullptr));
}

TEST(P2PClientRegistration, LongCandidateListKeepsPrimaryAndExtras) {
  P2PFixture f;
  f.ifaces.clear();
  // Adds up to 72 candidates: 70 numbered interfaces, the one holding the route source and one
  // extra address. That is more than a registration carries.
  for (int i = 0; i < 70; ++i) {
    f.ifaces.push_back({"eth" + std::to_string(i), true, false,
                        {netip::AddrFrom4({10, 1, static_cast<uint8_t>(i), 1})}});
  }
  // Added last on purpose: the route source has to be moved to the front, not merely kept in
  // interface order.
  f.ifaces.push_back({"lan", true, false, {IP("192.168.1.5")}});
  f.c->SetExtraCandidates({AP("198.51.100.7:40000")});
  // Registers twice so that the log check at the end can tell a notice given once from one
  // repeated on every registration.
  f.c->registerNow();
  f.c->registerNow();
  std::lock_guard l(f.mu);
  ASSERT_EQ(f.sent.size(), 2u);
  const auto cands = DecodeP2PCandidatePayload(f.sent[0].Payload, 0);
  // The cut comes out of the middle: the route source, 59 of the 70 interface addresses and the
  // extra address make 61. Cutting at the end would lose the extra one.
  ASSERT_EQ(cands.size(), 61u);
  EXPECT_EQ(cands.front(), AP("192.168.1.5:51820")) << "route source first";
  EXPECT_EQ(cands[1], AP("10.1.0.1:51820"));
  EXPECT_EQ(cands.back(), AP("198.51.100.7:40000")) << "extra candidate kept";
  EXPECT_TRUE(frameP2PControlPayload(Encode(f.sent[0])));
  EXPECT_EQ(f.eng->lines.countPrefix("[P2P] Registration carries 61 of 72 candidates"), 1u) << "said once";
}

// ---- Member table ------------------------------------------------------------------

TEST(P2PClientMembers, PeerListMergeRules) {
  P2PFixture f;
  Member a, b, x;
  // Three reasons for being in or out of the destination index: a capable member, a capability
  // byte other than 1, and the coordinator's own key. All three still count as discovered.
  f.list({P2PFixture::entry(1, a.pk, {10, 0, 0, 7}), P2PFixture::entry(2, b.pk, {10, 0, 0, 8}, "203.0.113.9:40000", 2),
          P2PFixture::entry(3, f.hub.pk, {10, 0, 0, 1})});
  auto idx = f.c->destinations();
  EXPECT_TRUE(idx->byIP.contains(0x0a000007));
  EXPECT_FALSE(idx->byIP.contains(0x0a000008)) << "capability byte 2";
  EXPECT_FALSE(idx->byIP.contains(0x0a000001)) << "the coordinator";
  EXPECT_TRUE(f.lines("[P2P] Discovered 3 peers"));

  // Trying member with id 1: an entry carrying another key for id 1 is skipped.
  ASSERT_TRUE(f.c->tryP2PByID(1));
  f.list({P2PFixture::entry(1, x.pk, {10, 0, 0, 9})});
  EXPECT_EQ(f.member(1).PublicKey, a.pk);
  EXPECT_EQ(f.member(1).State, P2PState::Trying);

  // Renumbering: key b moves from 2 to 20 with its gate.
  auto gate = f.c->gateOf(2);
  f.list({P2PFixture::entry(20, b.pk, {10, 0, 0, 8})});
  EXPECT_FALSE(f.has(2));
  // The very same gate object moves to the new id. A fresh gate would forget the pause already
  // imposed on attempts to this member.
  EXPECT_EQ(f.c->gateOf(20), gate);
  EXPECT_TRUE(f.lines("[P2P] Peer 2 renumbered to 20 by the coordinator"));
  f.ack(4);
  f.clearSent();
  f.c->maintenanceTick();
  EXPECT_EQ(f.subtypes().front(), P2PSubtypeRegister) << "renumbering asks for a new registration";
}

TEST(P2PClientMembers, FailedMemberAtNewAddressStartsAfresh) {
  struct Case {
    const char* before;
    const char* after;
    bool reset;
  };
  const std::vector<Case> cases = {
      {"203.0.113.9:40000", "203.0.113.9:40001", true},
      {"203.0.113.9:40000", "203.0.113.10:40000", true},
      {"203.0.113.9:40000", "203.0.113.9:40000", false},
      {"203.0.113.9:0", "203.0.113.9:40001", false},
      {"0.0.0.0:40000", "203.0.113.9:40001", false},
  };
  for (const auto& tc : cases) {
    P2PFixture f;
    Member a;
    f.list({P2PFixture::entry(1, a.pk, {10, 0, 0, 7}, tc.before)});
    ASSERT_TRUE(f.c->tryP2PByID(1));
    // 31 s is past the time a member may stay in Trying, so the tick turns the attempt into a
    // failure and PunchAttempts becomes 1.
    f.clock.Advance(31s);
    f.ack(4);
    f.c->maintenanceTick();
    ASSERT_EQ(f.member(1).State, P2PState::Failed);
    f.list({P2PFixture::entry(1, a.pk, {10, 0, 0, 7}, tc.after)});
    EXPECT_EQ(f.member(1).State, tc.reset ? P2PState::Discovered : P2PState::Failed) << tc.after;
    EXPECT_EQ(f.member(1).PunchAttempts, tc.reset ? 0 : 1) << tc.after;
    // A reset also queues an attempt at once, since the earlier failure says nothing about the new
    // address. Without a reset the queue stays empty.
    EXPECT_EQ(f.c->attemptsQueued(), tc.reset ? 1u : 0u) << tc.after;
  }
}

TEST(P2PClientMembers, ForgettingAfter600s) {
  P2PFixture f;
  Member a, b;
  f.list({P2PFixture::entry(1, a.pk, {10, 0, 0, 7}), P2PFixture::entry(2, b.pk, {10, 0, 0, 8})});
  ASSERT_TRUE(f.c->tryP2PByID(2));
  f.ack(4);
  // One second past the limit. Together with the second fixture this pins the comparison as
  // strict: at 600 s a member stays, at 601 s it goes unless it is being tried.
  f.clock.Advance(601s);
  f.c->maintenanceTick();
  EXPECT_FALSE(f.has(1));
  EXPECT_TRUE(f.has(2)) << "trying members are never forgotten";
  P2PFixture g;
  g.list({P2PFixture::entry(1, a.pk, {10, 0, 0, 7})});
  g.ack(4);
  g.clock.Advance(600s);
  g.c->maintenanceTick();
  EXPECT_TRUE(g.has(1)) << "exactly 600 s";
}

TEST(P2PClientMembers, NamesAndCopies) {
  P2PFixture f;
  EXPECT_TRUE(f.c->GetDiscoveredPeers().empty());
  Member a;
  P2PMessage m;
  m.Subtype = P2PSubtypePeerNames;
  m.Payload = EncodeP2PPeerNames(std::vector<PeerNameEntry>{{a.pk, "laptop"}});
  f.c->HandleMessage(m);
  EXPECT_EQ(f.c->PeerName(a.pk), "laptop");
  // A blank name clears the stored one, so PeerName returns an empty string and not the older
  // "laptop".
  m.Payload = EncodeP2PPeerNames(std::vector<PeerNameEntry>{{a.pk, " "}});
  f.c->HandleMessage(m);
  EXPECT_EQ(f.c->PeerName(a.pk), "");
  f.list({P2PFixture::entry(1, a.pk, {10, 0, 0, 7})});
  auto copy = f.c->GetDiscoveredPeers();
  // Changes the returned copy only; the next read must still show the address from the table.
  copy[0].AssignedIP = IP("10.9.9.9");
  EXPECT_EQ(f.member(1).AssignedIP, IP("10.0.0.7"));
}

// ---- Attempts ------------------------------------------------------------------------

TEST(P2PClientAttempts, DataPathGateQueuesOnePerTwoSeconds) {
  P2PFixture f;
  Member a;
  f.list({P2PFixture::entry(1, a.pk, {10, 0, 0, 7})});
  const uint8_t dst[] = {10, 0, 0, 7};
  f.c->ObserveDestination(dst);
  // Same instant as the call before, so the gate is closed and nothing is queued. Exactly 2 s
  // later it is open again, and the first entry is still in the queue because no worker runs.
  f.c->ObserveDestination(dst);
  EXPECT_EQ(f.c->attemptsQueued(), 1u);
  f.clock.Advance(2s);
  f.c->ObserveDestination(dst);
  EXPECT_EQ(f.c->attemptsQueued(), 2u);
  // Succeeds although the gate was closed a moment ago: the gate limits the data path, not a
  // direct call. The member is now Trying and leaves the index, so even an expired gate queues
  // nothing.
  ASSERT_TRUE(f.c->tryP2PByID(1));
  f.clock.Advance(3s);
  f.c->ObserveDestination(dst);
  EXPECT_EQ(f.c->attemptsQueued(), 2u) << "a trying member left the index";
  const uint8_t hub[] = {10, 0, 0, 1};
  f.c->ObserveDestination(hub);
  const uint8_t v6[16] = {0xfd};
  f.c->ObserveDestination(v6);
  EXPECT_EQ(f.c->attemptsQueued(), 2u);
}

TEST(P2PClientAttempts, FullQueueCountsAndReopensGate) {
  P2PFixture f;
  std::vector<PeerListEntry> es;
  std::vector<Member> ms(14);
  for (uint32_t i = 0; i < 14; ++i) es.push_back(P2PFixture::entry(i + 1, ms[i].pk, {10, 0, 1, static_cast<uint8_t>(i)}));
  f.list(es);
  // Fills the queue to its capacity of 256. Id 99 is not listed, which queueing does not check;
  // only the space matters here.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(f.c->queueP2PAttempt(99));
  const uint8_t dst[] = {10, 0, 1, 3};
  // Both calls reach the full queue and are counted. Had the first refusal left the gate closed,
  // the second call would have stopped there and the count would be 1.
  f.c->ObserveDestination(dst);
  f.c->ObserveDestination(dst);
  EXPECT_EQ(f.c->droppedAttempts(), 2u) << "the gate reopened after the refused queueing";
  f.ack(4);
  // The tick reports the number of lost attempts and sets the counter back to zero, so each report
  // covers the losses since the previous one.
  f.c->maintenanceTick();
  EXPECT_TRUE(f.lines("[P2P] Coalesced 2 direct-path attempts while the queue was full"));
  EXPECT_EQ(f.c->droppedAttempts(), 0u);
}

TEST(P2PClientAttempts, BackOffTable) {
  struct Case {
    int failures;
    std::chrono::seconds age;
    bool sends;
    std::chrono::seconds gate;  // after LastUsed, when refused
  };
  // The wait doubles from 10 s per failure and stops at 40 s: 10, 20, 40, and still 40 after the
  // fifth. The limit is inclusive, as 9 s is refused and 10 s is allowed.
  const std::vector<Case> cases = {
      {1, 9s, false, 10s}, {1, 10s, true, 0s},  {2, 15s, false, 20s},
      {2, 20s, true, 0s},  {3, 39s, false, 40s}, {5, 39s, false, 40s}, {5, 40s, true, 0s},
  };
  for (const auto& tc : cases) {
    P2PFixture f;
    Member a;
    f.list({P2PFixture::entry(1, a.pk, {10, 0, 0, 7})});
    f.ack(4);
    for (int i = 0; i < tc.failures; ++i) {
      // 60 s is beyond the longest back-off, so every retry in this loop is allowed. Five rounds
      // of 60 + 31 s make 455 s, which keeps the member below the 600 s after which it would be
      // forgotten.
      f.clock.Advance(60s);
      ASSERT_TRUE(f.c->tryP2PByID(1));
      f.clock.Advance(31s);
      f.c->maintenanceTick();
      ASSERT_EQ(f.member(1).State, P2PState::Failed);
    }
    // LastUsed holds the moment of the failure, and the back-off is measured from there.
    const Time failedAt = f.member(1).LastUsed;
    f.clock.Advance(tc.age);
    f.clearSent();
    EXPECT_EQ(f.c->tryP2PByID(1), tc.sends) << tc.failures << " " << tc.age.count();
    if (tc.sends) {
      EXPECT_EQ(f.subtypes(), (std::vector<uint8_t>{P2PSubtypePunchRequest}));
    } else {
      EXPECT_TRUE(f.subtypes().empty());
      // A refused attempt also moves the data-path gate to the end of the back-off. With one
      // failure and 9 s gone, it reads failure time + 10 s, so packets to this member queue no
      // attempts that would be refused again.
      EXPECT_EQ(f.c->gateOf(1)->load(),
                std::chrono::duration_cast<std::chrono::nanoseconds>((failedAt + tc.gate).time_since_epoch()).count());
    }
  }
}

TEST(P2PClientAttempts, RefusalsSendNothing) {
  P2PFixture f;
  Member a, b, c;
  f.list({P2PFixture::entry(1, a.pk, {10, 0, 0, 7}), P2PFixture::entry(2, b.pk, {10, 0, 0, 8}, "203.0.113.9:1", 0),
          P2PFixture::entry(3, c.pk, {10, 0, 0, 9}), P2PFixture::entry(4, f.hub.pk, {10, 0, 0, 1})});
  EXPECT_FALSE(f.c->tryP2PByID(77)) << "unlisted";
  EXPECT_FALSE(f.c->tryP2PByID(2)) << "not capable";
  EXPECT_FALSE(f.c->tryP2PByID(4)) << "coordinator";
  AddrKeySet pinned = {*denyKeyForIP(IP("10.0.0.7"))};
  // The result lists addresses whose direct path was taken down. Member 1 has none yet, so pinning
  // it returns nothing but still blocks attempts.
  EXPECT_TRUE(f.c->ApplyRelayOnly(pinned).empty());
  EXPECT_FALSE(f.c->tryP2PByID(1)) << "relay-pinned";
  f.eng->dev->SetReceiverACLDenySet({{10, 0, 0, 9}}, f.hub.pk);
  EXPECT_FALSE(f.c->tryP2PByID(3)) << "denied";
  EXPECT_TRUE(f.subtypes().empty());
  // Each call replaces the whole pinned set, so an empty set lifts the pin. The refusals above
  // left no back-off behind, because the attempt that follows goes out at once.
  EXPECT_TRUE(f.c->ApplyRelayOnly({}).empty());
  EXPECT_TRUE(f.c->tryP2PByID(1)) << "pin cleared";
  EXPECT_TRUE(f.c->TearDownDeniedDirectPeers({}).empty());
}

// ---- NAT classes, spray, targets ------------------------------------------------------

TEST(P2PNat, ClassifyTable) {
  struct Case {
    const char* observed;
    std::vector<const char*> cands;
    const char* local;
    natClass want;
  };
  // Equal observed and local ports mean preserving, different ones rewriting, and an observed
  // address equal to the local one public. A public candidate that differs from the observed
  // address means a port mapping; one that repeats it does not. With no local address the port of
  // a candidate is used instead, and without either the class stays unknown, as it does for a
  // private or IPv6 observed address.
  const std::vector<Case> cases = {
      {"198.51.100.7:40000", {}, "192.168.1.5:40000", natClass::portPreserving},
      {"198.51.100.7:40000", {}, "192.168.1.5:51820", natClass::portRewriting},
      {"203.0.113.9:51820", {}, "203.0.113.9:51820", natClass::public_},
      {"192.168.1.5:40000", {"203.0.113.20:51820"}, "192.168.1.5:40000", natClass::unknown},
      {"198.51.100.7:40000", {"203.0.113.20:51820"}, "192.168.1.5:51820", natClass::portMapped},
      {"198.51.100.7:40000", {"198.51.100.7:40000"}, "192.168.1.5:51820", natClass::portRewriting},
      {"198.51.100.7:40000", {"192.168.1.5:40000"}, "0.0.0.0:0", natClass::portPreserving},
      {"198.51.100.7:40000", {}, "0.0.0.0:0", natClass::unknown},
      {"198.18.0.2:40000", {}, "10.1.0.2:51820", natClass::portRewriting},
      {"[2001:db8::1]:40000", {}, "192.168.1.5:40000", natClass::unknown},
  };
  for (const auto& tc : cases) {
    std::vector<UDPAddr> cands;
    for (auto s : tc.cands) cands.push_back(AP(s));
    EXPECT_EQ(classifyNAT(AP(tc.observed), cands, AP(tc.local)), tc.want) << tc.observed << " " << tc.local;
  }
  EXPECT_EQ(String(natClass::portMapped), "port-mapped");
  // A value outside the enum must still give a printable name.
  EXPECT_EQ(String(static_cast<natClass>(9)), "unknown");
}

TEST(P2PNat, SprayPortsTable) {
  struct Case {
    uint16_t o;
    int count, budget;
    size_t n;
    uint16_t lo, hi;
  };
  // The budget caps the ports below the observed one and the rest go above. For 40000 with 128 and
  // 32 that is 32 below and 96 above: 39968 to 40096. At 1030 only 1024 to 1029 are left below, so
  // 122 go above, up to 1152. At 65500 there is room for 35 above and the budget allows 128 below,
  // so 163 come back instead of 256.
  const std::vector<Case> cases = {
      {40000, 128, 32, 128, 39968, 40096},
      {40000, 256, 128, 256, 39872, 40128},
      {1030, 128, 32, 128, 1024, 1152},
      {65500, 256, 128, 163, 65372, 65535},
  };
  for (const auto& tc : cases) {
    const auto s = sprayPorts(UDPAddr(IP("198.51.100.7"), tc.o), tc.count, tc.budget, {});
    ASSERT_EQ(s.size(), tc.n) << tc.o;
    uint16_t lo = 65535, hi = 0;
    for (auto& a : s) {
      lo = std::min(lo, a.Port());
      hi = std::max(hi, a.Port());
      EXPECT_NE(a.Port(), tc.o);
    }
    EXPECT_EQ(lo, tc.lo) << tc.o;
    EXPECT_EQ(hi, tc.hi) << tc.o;
  }
  // Ports come out by distance, the higher one first: +1, -1, +2, -2. As 40001 is already a
  // target, the list starts with 39999 and then 40002.
  const auto s = sprayPorts(AP("198.51.100.7:40000"), 128, 32, {AP("198.51.100.7:40001")});
  EXPECT_EQ(s[0].Port(), 39999) << "a target port is taken";
  EXPECT_EQ(s[1].Port(), 40002);
}

TEST(P2PNat, TargetsAndPrediction) {
  P2PSession s;
  s.AssignedIP = IP("10.0.0.7");
  // Six candidates shrink to two: the overlay address, the unspecified address and port 0 are
  // dropped, and the mapped IPv4 form is the same as the first entry. The observed address is a
  // duplicate as well, so the local address makes the third target.
  s.CandidateAddrs = {AP("198.51.100.7:40000"), AP("[2001:db8::7]:51820"), AP("10.0.0.7:51820"),
                      AP("[::ffff:198.51.100.7]:40000"), AP("0.0.0.0:5"), AP("192.168.7.2:0")};
  s.ObservedAddr = AP("198.51.100.7:40000");
  s.LocalAddr = AP("192.168.7.2:51820");
  const auto t = buildPunchTargets(&s, false);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], AP("[2001:db8::7]:51820")) << "IPv6 first";
  EXPECT_EQ(t[1], AP("198.51.100.7:40000"));
  EXPECT_EQ(t[2], AP("192.168.7.2:51820"));

  P2PSession one;
  one.ObservedAddr = AP("198.51.100.7:40000");
  const auto p = buildPunchTargets(&one, true);
  // Prediction adds ports at distances 1, 2, 3, 5, 8 and 13 on both sides, the higher one first.
  // With the observed port itself that is 1 + 12 = 13 targets.
  const std::vector<uint16_t> want = {40000, 40001, 39999, 40002, 39998, 40003, 39997,
                                      40005, 39995, 40008, 39992, 40013, 39987};
  ASSERT_EQ(p.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(p[i].Port(), want[i]) << i;
  EXPECT_TRUE(buildPunchTargets(nullptr, true).empty());
}

TEST(P2PNat, PlanTable) {
  struct Case {
    natClass own;
    const char* observed;
    int attempts;
    size_t spray;
    bool predict;
  };
  // Observed port 40000 against local 51820 makes the member port-rewriting, so a side with a
  // stable source sprays: 128 ports at first, 256 on the second attempt. After four attempts, or
  // behind a port mapping, the plan uses predicted ports instead. In the last row the ports agree
  // and neither is needed.
  const std::vector<Case> cases = {
      {natClass::portPreserving, "198.51.100.7:40000", 0, 128, false},
      {natClass::public_, "198.51.100.7:40000", 1, 256, false},
      {natClass::public_, "198.51.100.7:40000", 4, 0, true},
      {natClass::portMapped, "198.51.100.7:40000", 0, 0, true},
      {natClass::portPreserving, "198.51.100.7:51820", 0, 0, false},
  };
  for (const auto& tc : cases) {
    P2PSession s;
    s.ObservedAddr = AP(tc.observed);
    s.LocalAddr = AP("192.168.7.2:51820");
    const auto plan = planPunch(s, tc.own, tc.attempts);
    EXPECT_EQ(plan.spray.size(), tc.spray) << String(tc.own) << " " << tc.attempts;
    EXPECT_EQ(plan.sweeps, tc.spray ? 2 : 0);
    // Observed and local address make two targets, so more than two means that predicted ports
    // were added.
    EXPECT_EQ(plan.targets.size() > 2, tc.predict) << String(tc.own) << " " << tc.attempts;
  }
}

TEST(P2PNat, SpraySlicesOneSessionAtATime) {
  std::atomic<bool> flag{false};
  const Time t0{};
  // 128 ports in slices of 32 take four steps per sweep. Both sprays share one flag, and whichever
  // starts a sweep first keeps the other at zero until its sweep ends.
  punchSpray a{128, 2, 0, t0 + 1500ms, false, &flag};
  punchSpray b{128, 2, 0, t0 + 1500ms, false, &flag};
  EXPECT_EQ(a.step(t0, false), (std::pair{0, 0})) << "not before 1.5 s";
  EXPECT_EQ(a.step(t0 + 1500ms, false), (std::pair{0, 32}));
  EXPECT_EQ(b.step(t0 + 1500ms, false), (std::pair{0, 0})) << "another session sprays";
  EXPECT_EQ(a.step(t0 + 1600ms, false), (std::pair{32, 64}));
  EXPECT_EQ(a.step(t0 + 1700ms, false), (std::pair{64, 96}));
  EXPECT_EQ(a.step(t0 + 1800ms, false), (std::pair{96, 128}));
  EXPECT_FALSE(flag.load());
  EXPECT_EQ(b.step(t0 + 1900ms, false), (std::pair{0, 32})) << "free after the sweep";
  // The second sweep counts from the end of the first: 1800 ms + 6000 ms = 7800 ms. step takes the
  // time as an argument, so the calls here need not be in time order.
  EXPECT_EQ(a.step(t0 + 7799ms, false), (std::pair{0, 0})) << "second sweep 6 s later, and b holds the flag";
  // b stops after one slice of its sweep. It has to give the flag back then, or no other session
  // could spray again.
  EXPECT_EQ(b.step(t0 + 2000ms, true), (std::pair{0, 0})) << "promoting stops the spray";
  EXPECT_FALSE(flag.load());
  EXPECT_EQ(a.step(t0 + 7800ms, false), (std::pair{0, 32}));
  EXPECT_EQ(punchDelayAfterPass(0), 45ms);
  EXPECT_EQ(punchDelayAfterPass(5), 130ms);
  EXPECT_EQ(punchDelayAfterPass(9), 108ms);
  EXPECT_EQ(punchDelayAfterPass(25), 225ms);
  EXPECT_EQ(punchDelayAfterPass(26), 254ms);
  // The first 25 passes are packed into about 2.5 s; a change to any early delay shows up in this
  // sum.
  std::chrono::milliseconds sum{0};
  for (int i = 0; i <= 24; ++i) sum += punchDelayAfterPass(i);
  EXPECT_EQ(sum, 2455ms);
}

// ---- Punch relays and punches -------------------------------------------------------

TEST(P2PClientPunch, RelayRefusalsTable) {
  P2PFixture f;
  Member a, other;
  f.c->HandleMessage(f.relay(1, f.hub.pk, 1));
  EXPECT_TRUE(f.lines("ERROR [P2P] Refusing punch relay that targets the coordinator key"));
  // The member was never listed: the relay itself created the entry, and the refusal left it
  // Failed.
  EXPECT_EQ(f.member(1).State, P2PState::Failed);

  // The address is pinned before the relay arrives, so the refusal has to happen on the receiving
  // side as well and not just in tryP2PByID. No punch job may be queued for it.
  f.c->ApplyRelayOnly({*denyKeyForIP(IP("10.0.0.8"))});
  f.c->HandleMessage(f.relay(2, a.pk, 2, {10, 0, 0, 8}));
  EXPECT_TRUE(f.lines("[P2P] Refusing inbound punch relay for relay-pinned/denied target 2"));
  EXPECT_EQ(f.member(2).State, P2PState::Failed);
  EXPECT_EQ(f.c->punchesQueued(), 0u);

  Member b;
  f.list({P2PFixture::entry(3, b.pk, {10, 0, 0, 9})});
  f.c->HandleMessage(f.relay(3, other.pk, 3, {10, 0, 0, 9}));
  EXPECT_TRUE(f.lines("ERROR [P2P] Punch relay key mismatch for target 3"));
  // The key from the member list wins. A relay naming another key for the same id must not
  // overwrite it.
  EXPECT_EQ(f.member(3).PublicKey, b.pk);

  f.c->HandleMessage(f.relay(4, NoisePublicKey{}, 4, {10, 0, 0, 10}));
  EXPECT_TRUE(f.lines("[P2P] Punch relay missing public key for target 4"));
}

TEST(P2PClientPunch, RelaySessionJoinAndReplace) {
  P2PFixture f;
  Member a;
  f.c->HandleMessage(f.relay(1, a.pk, 0x11));
  auto s1 = f.c->sessionOf(1);
  ASSERT_TRUE(s1);
  EXPECT_EQ(f.member(1).State, P2PState::Trying);
  EXPECT_EQ(f.member(1).AssignedIP, IP("10.0.0.7"));
  auto job = f.c->takePunchJob();
  ASSERT_TRUE(job);
  // The outer packet is the 41-byte punch body behind a 4-byte prefix.
  EXPECT_EQ(job->packet.size(), 45u);
  EXPECT_EQ(job->targets.size(), 2u + 12u) << "observed, local and predicted ports (own class unknown)";
  // A relay that arrives less than 2 s into a session joins it: its nonce becomes the alternative
  // one and the running session object stays.
  f.clock.Advance(1s);
  f.c->HandleMessage(f.relay(1, a.pk, 0x22));
  EXPECT_TRUE(f.lines("[P2P] Punch relay for target 1 joined the running attempt"));
  EXPECT_EQ(f.c->sessionOf(1), s1);
  EXPECT_TRUE(s1->hasAltNonce);
  f.c->HandleMessage(f.relay(1, a.pk, 0x33, {0, 0, 0, 0}));
  EXPECT_EQ(s1->altNonce[0], 0x33) << "a third nonce replaces the second";
  // Punches with the first or the current alternative nonce verify; the replaced one does not.
  f.c->HandlePunch(f.punchFrom(a, 0x22), AP("203.0.113.9:40000"));
  EXPECT_FALSE(s1->Promoting);
  f.clock.Advance(1s);
  // Now 2 s after the session began, which is enough for a new relay to replace it. The old
  // session's done signal must fire, so that work still waiting on it ends.
  f.c->HandleMessage(f.relay(1, a.pk, 0x44, {0, 0, 0, 0}));
  auto s2 = f.c->sessionOf(1);
  EXPECT_NE(s2, s1) << "2 s later a relay replaces the session";
  EXPECT_TRUE(s1->done.IsDone());
  EXPECT_EQ(f.member(1).AssignedIP, IP("10.0.0.7")) << "0.0.0.0 keeps the address";
}

TEST(P2PClientPunch, PunchMACAndNonceChecks) {
  P2PFixture f;
  Member a, stranger;
  f.c->HandleMessage(f.relay(1, a.pk, 0x11));
  auto s = f.c->sessionOf(1);
  auto bad = f.punchFrom(a, 0x11);
  // Byte 20 lies inside the MAC. The cases below then change one thing at a time: the right nonce
  // under a stranger's key, a correct MAC over a nonce of no session, and a body one byte too
  // short.
  bad[20] ^= 1;
  f.c->HandlePunch(bad, AP("203.0.113.9:40000"));
  f.c->HandlePunch(f.punchFrom(stranger, 0x11), AP("203.0.113.9:40000"));
  f.c->HandlePunch(f.punchFrom(a, 0x99), AP("203.0.113.9:40000"));
  const auto good = f.punchFrom(a, 0x11);
  f.c->HandlePunch(std::span(good).first(40), AP("203.0.113.9:40000"));
  EXPECT_FALSE(s->Promoting);
  // A rejected punch must leave no trace: no engine peer and no echoed datagram.
  EXPECT_FALSE(f.eng->dev->LookupPeer(a.pk));
  EXPECT_TRUE(f.udp.empty());
  // Our own packet verifies at the member: both derive the same key.
  auto job = f.c->takePunchJob();
  ASSERT_TRUE(job);
  std::array<uint8_t, 32> k;
  ASSERT_FALSE(a.sk.sharedSecret(f.eng->dev->PublicKey(), k));
  std::array<uint8_t, 32> mac;
  // Offsets move by the 4-byte prefix: the nonce starts at 4 + 1 = 5 and the MAC at 4 + 9 = 13.
  crypto::Blake2sMac(mac, k, {std::span<const uint8_t>(job->packet).subspan(5, 8)});
  EXPECT_TRUE(std::equal(mac.begin(), mac.end(), job->packet.begin() + 13));
}

// The whole direct path on one side: punch, direct peer, handshake,
// activation with host route, dead-path teardown back to the hub.
TEST(P2PClientPunch, PromotionAndFallback) {
  P2PFixture f;
  Member a;
  f.ack(4);
  f.c->HandleMessage(f.relay(1, a.pk, 0x11));
  (void)f.c->takePunchJob();
  // The source port differs from the 40000 the coordinator announced. The client must use the
  // address the punch really came from, and logs the difference.
  const auto from = AP("203.0.113.9:40007");
  f.c->HandlePunch(f.punchFrom(a, 0x11), from);
  f.c->HandlePunch(f.punchFrom(a, 0x11), from);
  EXPECT_EQ(f.udp.size(), 1u) << "echoed at most once per 100 ms";
  EXPECT_TRUE(f.lines("[P2P] Peer 1 maps per destination: the coordinator saw port 40000, its punch came from 40007"));
  auto direct = f.eng->dev->LookupPeer(a.pk);
  ASSERT_TRUE(direct);
  // The direct peer exists already, but the member's address still routes to the hub. Traffic
  // moves once a handshake has proven the path.
  EXPECT_EQ(f.eng->dev->allowedips.Lookup(IP("10.0.0.7")), f.eng->dev->LookupPeer(f.hub.pk).get())
      << "no allowed IP yet";
  auto job = f.c->takePromotion();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->relayPeer, f.eng->dev->LookupPeer(f.hub.pk));
  // A handshake before the punch does not count; one after it does.
  direct->lastHandshakeNano = f.c->unixNano() - 1;
  std::atomic<bool> done{false};
  std::thread t([&] {
    f.c->validateAndPromote(*job);
    done = true;
  });
  // 40 steps of 50 ms pass 2 s of fake time, well short of the promotion timeout. The short real
  // sleep lets the other thread run and see the new time.
  for (int i = 0; i < 40 && !done; ++i) {
    f.clock.Advance(50ms);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_FALSE(done);
  direct->lastHandshakeNano = f.c->unixNano();
  while (!done) {
    f.clock.Advance(50ms);
    std::this_thread::sleep_for(2ms);
  }
  t.join();
  EXPECT_EQ(f.member(1).State, P2PState::Established);
  EXPECT_TRUE(f.c->HasDirectPath(a.pk));
  EXPECT_EQ(f.eng->dev->allowedips.Lookup(IP("10.0.0.7")), direct.get());
  {
    std::lock_guard l(f.mu);
    // Activation installs one host route for the member, which is what steers its address to the
    // tunnel interface.
    ASSERT_EQ(f.routes.size(), 1u);
    EXPECT_EQ(f.routes[0], IP("10.0.0.7"));
  }
  EXPECT_EQ(f.eng->lines.countPrefix("[P2P] Direct path established with peer 1 at 203.0.113.9:40007 in "), 1u);
  // A relay within 5 s of the promotion is dropped without a word.
  f.c->HandleMessage(f.relay(1, a.pk, 0x55));
  EXPECT_EQ(f.member(1).State, P2PState::Established);
  // A verified punch while established is not echoed.
  f.clearSent();
  direct->lastHandshakeNano = f.c->unixNano();
  // One second is far beyond the 100 ms echo limit, so the silence that follows comes from the
  // established state and not from the limit.
  f.clock.Advance(1s);
  f.c->HandlePunch(f.punchFrom(a, 0x11), from);
  EXPECT_TRUE(f.udp.empty());
  // 240 s after the handshake the path stays; at 241 s it goes back to the hub.
  f.clock.Advance(239s);
  f.c->maintenanceTick();
  EXPECT_EQ(f.member(1).State, P2PState::Established);
  f.clock.Advance(1500ms);
  f.c->maintenanceTick();
  EXPECT_EQ(f.member(1).State, P2PState::Failed);
  EXPECT_FALSE(f.eng->dev->LookupPeer(a.pk));
  EXPECT_EQ(f.eng->dev->allowedips.Lookup(IP("10.0.0.7")), f.eng->dev->LookupPeer(f.hub.pk).get());
  EXPECT_FALSE(f.c->HasDirectPath(a.pk));
}

// Brings member 1 (key a.pk, 10.0.0.7) onto an established direct path.
PeerPtr deadPathEstablish(P2PFixture& f, const Member& a) {
  f.ack(4);
  f.c->HandleMessage(f.relay(1, a.pk, 0x11));
  (void)f.c->takePunchJob();
  f.c->HandlePunch(f.punchFrom(a, 0x11), AP("203.0.113.9:40007"));
  auto direct = f.eng->dev->LookupPeer(a.pk);
  auto job = f.c->takePromotion();
  if (!direct || !job) return nullptr;
  // Stamped at the same fake instant as the punch: a handshake at exactly the start time counts,
  // so the promotion can finish at once.
  direct->lastHandshakeNano = f.c->unixNano();
  std::atomic<bool> done{false};
  std::thread t([&] {
    f.c->validateAndPromote(*job);
    done = true;
  });
  while (!done) {
    f.clock.Advance(50ms);
    std::this_thread::sleep_for(1ms);
  }
  t.join();
  // Starts the quiet period now. The cases that follow measure how long the direct peer has been
  // silent from this stamp.
  direct->lastReceivedNano = f.c->unixNano();
  return direct;
}

// A dead direct path goes back to the relay as soon as the engine says its
// data and a new handshake went unanswered, or as soon as the member's
// traffic comes over the relay while the direct peer has been quiet for the
// engine's keepalive and rekey timeouts; then the Part's back-off applies.
TEST(P2PClientPunch, DeadDirectPathFallsBackAtOnce) {
  struct Case {
    const char* name;
    bool unanswered;        // else a relayed packet from the member
    bool fromHub;           // the note concerns the hub's own key or comes from it
    std::chrono::milliseconds quiet;
    bool fallsBack;
  };
  // For relayed traffic the limit lies between 11 s and 12 s of silence. A relayed source is
  // believed only from the hub, so a member peer cannot push another member off its path, even
  // after 60 s.
  const Case cases[] = {
      {"unanswered data and handshake", true, false, 0ms, true},
      {"unanswered hub peer is no member", true, true, 0ms, false},
      {"relayed while the direct peer still talks", false, true, 11s, false},
      {"relayed after the direct peer went quiet", false, true, 12s, true},
      {"relayed claim from a member peer", false, false, 60s, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    P2PFixture f;
    Member a;
    auto direct = deadPathEstablish(f, a);
    ASSERT_TRUE(direct);
    ASSERT_EQ(f.member(1).State, P2PState::Established);
    f.clock.Advance(tc.quiet);
    const auto hubPeer = f.eng->dev->LookupPeer(f.hub.pk);
    const std::array<uint8_t, 4> src{10, 0, 0, 7};
    if (tc.unanswered) {
      f.c->NoteUnansweredPath(tc.fromHub ? *hubPeer : *direct);
    } else {
      f.c->NoteRelayedSource(tc.fromHub ? *hubPeer : *direct, src);
    }
    // Read before Start, while no worker can empty the queue, so the count tells whether the note
    // was accepted at all.
    const bool queued = f.c->controlQueued() == 1;
    if (tc.fallsBack) {
      ASSERT_TRUE(queued);
      f.c->Start();  // the control worker handles the note
      // The state turns before the direct peer is gone: wait for both.
      ASSERT_TRUE(base::testing::Eventually(
          [&] { return f.member(1).State == P2PState::Failed && !f.eng->dev->LookupPeer(a.pk); }));
      EXPECT_EQ(f.eng->dev->allowedips.Lookup(IP("10.0.0.7")), hubPeer.get());
      // A dead path counts as a failed attempt, so the first back-off of 10 s applies.
      EXPECT_EQ(f.member(1).PunchAttempts, 1);
      // The Part's back-off counts from the fallback: the next punch request 10 s on.
      EXPECT_EQ(f.member(1).LastUsed, f.clock.Now());
    } else {
      // Notes the engine may not act on never reach the worker; one it
      // may is judged there, as the worker would.
      if (queued) f.c->handleDeadPath(std::nullopt, IP("10.0.0.7"));
      // Of the cases that keep the path, the relayed note from the hub alone gets into the queue.
      // It is then turned down by the handler, because the direct peer spoke 11 s ago.
      EXPECT_EQ(queued, !tc.unanswered && tc.fromHub);
      EXPECT_EQ(f.member(1).State, P2PState::Established);
      EXPECT_EQ(f.eng->dev->allowedips.Lookup(IP("10.0.0.7")), direct.get());
    }
    f.c->Close();
  }
}

TEST(P2PClientPunch, PromotionTimeoutKeepsRelay) {
  P2PFixture f;
  Member a;
  f.c->HandleMessage(f.relay(1, a.pk, 0x11));
  f.c->HandlePunch(f.punchFrom(a, 0x11), AP("203.0.113.9:40000"));
  auto job = f.c->takePromotion();
  ASSERT_TRUE(job);
  std::atomic<bool> done{false};
  std::thread t([&] {
    f.c->validateAndPromote(*job);
    done = true;
  });
  while (!done) {
    // No handshake is ever stamped here, so the steps carry the fake time past the promotion
    // timeout and the job ends by itself.
    f.clock.Advance(250ms);
    std::this_thread::sleep_for(1ms);
  }
  t.join();
  EXPECT_EQ(f.member(1).State, P2PState::Failed);
  EXPECT_EQ(f.member(1).PunchAttempts, 1);
  EXPECT_FALSE(f.eng->dev->LookupPeer(a.pk));
  EXPECT_TRUE(f.lines("[P2P] Direct path validation failed for peer 1; relay remains active: direct handshake timeout"));
  // Both keys are random, so the expected side is worked out here. The comparison lets one of the
  // two devices initiate and the other wait, and the log line has to appear in one case and be
  // absent in the other.
  const bool lower = std::memcmp(f.eng->dev->PublicKey().b.data(), a.pk.b.data(), 32) < 0;
  EXPECT_EQ(f.lines("[P2P] No handshake from peer 1 yet; initiating"), !lower) << "the higher key initiates after 3 s";
}

TEST(P2PClientPunch, ScheduleTimesOutAfter18s) {
  P2PFixture f;
  Member a;
  f.c->HandleMessage(f.relay(1, a.pk, 0x11));
  auto job = f.c->takePunchJob();
  ASSERT_TRUE(job);
  std::atomic<bool> done{false};
  std::thread t([&] {
    f.c->holePunch(*job);
    done = true;
  });
  while (!done) {
    f.clock.Advance(40ms);
    std::this_thread::sleep_for(1ms);
  }
  t.join();
  EXPECT_EQ(f.member(1).State, P2PState::Failed);
  // 14 targets are the observed and the local address plus 12 predicted ports. The announced retry
  // matches the back-off after a first failure.
  EXPECT_EQ(f.eng->lines.countPrefix("[P2P] Punch timeout for peer 1 after 14 targets — retry in ~10s"), 1u);
  std::lock_guard l(f.mu);
  // No punch comes back, so the schedule runs to its end. More than 60 rounds over 14 targets
  // means over 840 datagrams.
  EXPECT_GT(f.udp.size(), 14u * 60);
}

TEST(P2PClientPunch, DeniedTeardownGivesAddressBack) {
  P2PFixture f;
  Member a;
  f.c->HandleMessage(f.relay(1, a.pk, 0x11));
  f.c->HandlePunch(f.punchFrom(a, 0x11), AP("203.0.113.9:40000"));
  ASSERT_TRUE(f.eng->dev->LookupPeer(a.pk));
  // Gives the direct peer the member's address by hand, as activation would, without running a
  // handshake. The teardown then has a route to hand back to the hub.
  ASSERT_FALSE(f.eng->dev->IpcSet(base::Sprintf("public_key=%s\nallowed_ip=10.0.0.7/32\n", a.pk.Hex())));
  const auto gone = f.c->TearDownDeniedDirectPeers({*denyKeyForIP(IP("10.0.0.7"))});
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0], IP("10.0.0.7"));
  EXPECT_FALSE(f.eng->dev->LookupPeer(a.pk));
  EXPECT_EQ(f.eng->dev->allowedips.Lookup(IP("10.0.0.7")), f.eng->dev->LookupPeer(f.hub.pk).get());
  EXPECT_EQ(f.member(1).State, P2PState::Failed);
  // Denying an address that has no direct path takes nothing down and returns an empty list.
  EXPECT_TRUE(f.c->TearDownDeniedDirectPeers({*denyKeyForIP(IP("10.0.0.8"))}).empty());
}

// The owner of routes that follow direct paths hears of every promotion
// and every way back to the relay: a dead path, a denied or pinned member.
TEST(P2PClientPunch, DirectPathChangesAreReported) {
  struct Case {
    const char* name;
    std::function<void(P2PFixture&, const Member&)> back;
  };
  // Three ways back to the relay. Each has to end in the same state: member Failed, direct peer
  // gone and one more report.
  const Case cases[] = {
      {"dead path", [](P2PFixture& f, const Member& a) { f.c->handleDeadPath(a.pk, {}); }},
      {"denied", [](P2PFixture& f, const Member&) { (void)f.c->TearDownDeniedDirectPeers({*denyKeyForIP(IP("10.0.0.7"))}); }},
      {"pinned", [](P2PFixture& f, const Member&) { (void)f.c->ApplyRelayOnly({*denyKeyForIP(IP("10.0.0.7"))}); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    P2PFixture f;
    Member a;
    std::atomic<int> changes{0};
    f.c->SetDirectPathHandler([&] { changes.fetch_add(1); });
    ASSERT_TRUE(deadPathEstablish(f, a));
    ASSERT_EQ(f.member(1).State, P2PState::Established);
    EXPECT_EQ(changes.load(), 1) << "promoted";
    tc.back(f, a);
    EXPECT_EQ(f.member(1).State, P2PState::Failed);
    EXPECT_FALSE(f.eng->dev->LookupPeer(a.pk));
    EXPECT_EQ(changes.load(), 2) << "back on the relay";
    // Nothing left to tear down: no report.
    (void)f.c->TearDownDeniedDirectPeers({*denyKeyForIP(IP("10.0.0.8"))});
    EXPECT_EQ(changes.load(), 2);
  }
}

TEST(P2PClientQueues, EnqueueLimits) {
  P2PFixture f;
  // No worker empties the queue, so 256 of the 300 messages fit and 300 - 256 = 44 are dropped and
  // counted.
  for (int i = 0; i < 300; ++i) f.c->EnqueueMessage(std::make_unique<P2PMessage>());
  EXPECT_EQ(f.c->droppedControl(), 44u);
  EXPECT_FALSE(f.c->EnqueueMessage(nullptr));
  // One byte short of a punch body. Neither this nor the null message adds to the drop counter, as
  // the log line below still says 44.
  const std::vector<uint8_t> shortBody(40);
  EXPECT_FALSE(f.c->EnqueuePunch(shortBody, AP("203.0.113.9:1")));
  f.ack(4);
  f.c->maintenanceTick();
  EXPECT_TRUE(f.lines("[P2P] Dropped 44 control datagrams while the bounded queue was full"));
}

TEST(P2PClientQueues, StartAndCloseJoinWorkers) {
  P2PFixture f;
  f.c->Start();
  // Checked without waiting: Start sends the first registration before it returns.
  EXPECT_EQ(f.subtypes(), (std::vector<uint8_t>{1})) << "first registration on Start";
  Member a;
  auto m = std::make_unique<P2PMessage>(f.relay(1, a.pk, 0x11));
  EXPECT_TRUE(f.c->EnqueueMessage(std::move(m)));
  ASSERT_TRUE(testing::Eventually([&] { return f.c->sessionOf(1) != nullptr; }));
  f.c->Close();
  // After Close a message is refused because the client is shutting down, which is not a full
  // queue and so is no drop.
  EXPECT_FALSE(f.c->EnqueueMessage(std::make_unique<P2PMessage>()));
  EXPECT_EQ(f.c->droppedControl(), 0u) << "a closing client does not count";
}

TEST(P2PAddr, CandidateFilterTable) {
  const std::vector<p2pLocalInterface> ifs = {
      {"eth0", true, false, {IP("10.0.0.5"), IP("169.254.1.1"), IP("fe80::1")}},
      {"eth1", true, false, {IP("192.168.1.20"), IP("100.64.0.9"), IP("2001:db8::1"), IP("2001:db8::2"),
                             IP("fd00::1"), IP("2001:db8::3")}},
      {"WG0", true, false, {IP("172.16.0.1")}},
      {"Tailscale0", true, false, {IP("172.16.0.2")}},
      {"vEthernet (WSL)", true, false, {IP("172.20.0.1")}},
      {"norvale0", true, false, {IP("10.77.0.2")}},
      {"lo", true, true, {IP("127.0.0.1")}},
      {"down0", false, false, {IP("10.9.0.1")}},
  };
  const auto c = filterLocalCandidates(IP("192.168.1.20"), IP("2001:db8::3"), ifs, "norvale0", 51820);
  std::vector<std::string> got;
  for (auto& a : c) got.push_back(a.String());
  EXPECT_EQ(got, (std::vector<std::string>{"192.168.1.20:51820", "10.0.0.5:51820", "172.20.0.1:51820",
                                           "[2001:db8::3]:51820", "[2001:db8::1]:51820"}));
  EXPECT_EQ(normalizeUDPAddr(AP("[::ffff:192.0.2.1]:51820")), AP("192.0.2.1:51820"));
  // An invalid address passes through as invalid and is not turned into a usable one.
  EXPECT_FALSE(normalizeUDPAddr(UDPAddr()).IsValid());
}

}  // namespace
}  // namespace rodiravo::wg::device
