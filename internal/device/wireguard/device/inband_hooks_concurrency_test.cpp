/*
 * Feeds plaintext and datagrams straight into a device built on an in-memory bind and tunnel with
 * a fake clock, so no handshake or socket is needed to reach the in-band code. The envelope tests
 * call the frame and consume functions alone; the reassembly tests call consumeNUSPPayload and
 * compare the pending assemblies and the bytes charged to a peer after each step. The hook tests
 * go one level up, through the receive calls, where TUN-control and NUSP messages cross to the
 * hook pool: results are read after WaitHookTasks, which is what makes the hooks' writes visible
 * to the test. The last tests cover the outbound side, where a peer must be running before size
 * limits are even reached.
 */
#include "internal/device/wireguard/device/inband.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <stdexcept>

#include "internal/base/format.hpp"
#include "internal/device/wireguard/device/device.hpp"
#include "internal/device/wireguard/device/membind.hpp"
#include "internal/device/wireguard/device/pair_testing.hpp"
#include "internal/nusp/control_fragment.hpp"
#include "internal/nusp/lz4.hpp"
#include "internal/nusp/transport_errors.hpp"

namespace rodiravo::wg::device {
namespace {

using namespace std::chrono_literals;
using testing::MemBind;
using testing::MemEndpoint;
using testing::MemNet;
using testing::MemTUN;

using testing::Lines;

using testing::KeyOf;
using base::testing::Eventually;

// The device is handed pointers to net and clock and a logger from lines, so these three are
// declared before dev and must outlive it.
struct HooksFixture {
  Lines lines;
  MemNet net;
  base::FakeClock clock;
  std::shared_ptr<Device> dev;
  HooksFixture() {
    dev = NewDevice(std::make_shared<MemTUN>(), std::make_shared<MemBind>(&net, *base::netip::ParseAddr("192.0.2.1")),
                    lines.logger(), &clock);
    NoisePrivateKey sk;
    sk.b.fill(0x01);
    sk.clamp();
    (void)dev->SetPrivateKey(sk);
  }
  // Lets go of the device before any other member is destroyed, so its shutdown can still log and
  // use the net and clock.
  ~HooksFixture() { dev.reset(); }
  // The fill byte stands for the key: different bytes give different peers, and a test that needs
  // the key itself calls KeyOf with the same byte.
  PeerPtr peer(uint8_t fill) { return *dev->NewPeer(KeyOf(fill)); }
};

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0) {
  // i * 31 alone repeats every 256 bytes; i / 253 shifts each later stretch, so data joined at the
  // wrong offset shows up. Byte 0 is 0 and byte 256 is 1 (256 * 31 is 0 modulo 256, plus 256 /
  // 253), where the plain product would give 0 again.
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed + i / 253);
  return b;
}

// ---- Envelopes -------------------------------------------------------------

std::vector<uint8_t> envelope(std::string_view magic, uint16_t length, size_t bodyLen, size_t zeros) {
  // length goes into the header as given while bodyLen sets how many bytes really follow, so a row
  // can announce more than it carries: length 10 with bodyLen 9 points one byte past the data.
  // Length 1201 (0x04B1) is written low byte first, as B1 04. The zeros stand for the encryption's
  // padding.
  std::vector<uint8_t> b(magic.begin(), magic.end());
  b.push_back(0x01);
  b.push_back(static_cast<uint8_t>(length));
  b.push_back(static_cast<uint8_t>(length >> 8));
  auto body = pattern(bodyLen, 7);
  b.insert(b.end(), body.begin(), body.end());
  b.insert(b.end(), zeros, 0);
  return b;
}

// The rows pin the order of the checks as well as their texts. The six header bytes must be there
// before the magic and version are looked at, then the length is held against 1200 and against the
// data, then the padding. The last row has 16 trailing bytes of which one is not zero and must
// report excess padding, so the amount is judged before the content.
TEST(ControlEnvelope, ConsumeChecksInOrder) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    const char* tunErr;  // nullptr: accepted
    const char* p2pErr;
  };
  auto withTail = [](std::vector<uint8_t> b, uint8_t tail) {
    b.push_back(tail);
    return b;
  };
  // Overwrites the three magic letters and leaves the version byte, length, payload and padding
  // alone, so both channels see the same envelope otherwise.
  auto swapMagic = [](std::vector<uint8_t> b, std::string_view m) {
    std::copy(m.begin(), m.end(), b.begin());
    return b;
  };
  // Each row is written for the TUN magic; the P2P run swaps "NRV" for "NPC".
  const Case cases[] = {
      {"empty", {}, "payload is missing its length header", "payload is missing its length header"},
      {"five bytes", {'N', 'R', 'V', 1, 0}, "payload is missing its length header",
       "payload is missing its length header"},
      {"wrong version", {'N', 'R', 'V', 2, 0, 0}, "unsupported TUN control envelope",
       "unsupported P2P control envelope"},
      {"empty payload", envelope("NRV", 0, 0, 0), nullptr, nullptr},
      {"1200 bytes", envelope("NRV", 1200, 1200, 0), nullptr, nullptr},
      {"length 1201 with 1201 bytes", envelope("NRV", 1201, 1201, 0), "invalid payload length 1201",
       "invalid payload length 1201"},
      {"length past the data", envelope("NRV", 10, 9, 0), "invalid payload length 10",
       "invalid payload length 10"},
      {"15 zero bytes", envelope("NRV", 5, 5, 15), nullptr, nullptr},
      {"16 zero bytes", envelope("NRV", 5, 5, 16), "excess TUN control padding", "excess P2P control padding"},
      {"non-zero padding", withTail(envelope("NRV", 5, 5, 3), 9), "invalid TUN control padding",
       "invalid P2P control padding"},
      {"non-zero after 15", withTail(envelope("NRV", 5, 5, 15), 9), "excess TUN control padding",
       "excess P2P control padding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tun = consumeTUNControlPayload(c.data);
    // The empty row has no magic to overwrite, and copying three bytes into it would write past
    // its end. p2pData is a named local because the accepted result is a view into it and is
    // compared further down.
    auto p2pData = c.data.size() >= 3 ? swapMagic(c.data, "NPC") : c.data;
    auto p2p = consumeP2PControlPayload(p2pData);
    if (c.tunErr == nullptr) {
      ASSERT_TRUE(tun) << tun.error().Text();
      ASSERT_TRUE(p2p) << p2p.error().Text();
      // Accepted rows have at least six bytes, so the header can be read here. The length is
      // little-endian: B0 04 gives 0xB0 + 0x04 * 256 = 176 + 1024 = 1200. Comparing with it shows
      // that trailing padding is not counted as payload.
      const size_t len = size_t{c.data[4]} | size_t{c.data[5]} << 8;
      EXPECT_EQ(tun->size(), len);
      EXPECT_EQ(tun->data(), c.data.data() + 6);  // a view, not a copy
      EXPECT_TRUE(std::equal(p2p->begin(), p2p->end(), p2pData.begin() + 6));
    } else {
      ASSERT_FALSE(tun);
      EXPECT_EQ(tun.error().Text(), c.tunErr);
      ASSERT_FALSE(p2p);
      EXPECT_EQ(p2p.error().Text(), c.p2pErr);
    }
  }
  // Each channel refuses the other's magic.
  auto nrv = envelope("NRV", 3, 3, 0), npc = envelope("NPC", 3, 3, 0);
  EXPECT_EQ(consumeTUNControlPayload(npc).error().Text(), "unsupported TUN control envelope");
  EXPECT_EQ(consumeP2PControlPayload(nrv).error().Text(), "unsupported P2P control envelope");
}

TEST(ControlEnvelope, FrameLimitAndRoundTrip) {
  auto payload = pattern(1200);
  auto tun = frameTUNControlPayload(payload);
  ASSERT_TRUE(tun);
  // Six header bytes and the largest payload: 6 + 1200 = 1206. Framing adds no padding of its own,
  // which the nine-byte P2P frame below shows as well.
  ASSERT_EQ(tun->size(), 1206u);
  EXPECT_EQ(std::vector<uint8_t>(tun->begin(), tun->begin() + 6), (std::vector<uint8_t>{'N', 'R', 'V', 1, 0xB0, 0x04}));
  auto back = consumeTUNControlPayload(*tun);
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::equal(back->begin(), back->end(), payload.begin(), payload.end()));

  auto p2p = frameP2PControlPayload(bytesOf("abc"));
  ASSERT_TRUE(p2p);
  EXPECT_EQ(*p2p, (std::vector<uint8_t>{'N', 'P', 'C', 1, 3, 0, 'a', 'b', 'c'}));

  // One byte over the limit. The framer refuses it with the size in the text, so nothing is cut to
  // fit.
  auto big = pattern(1201);
  EXPECT_EQ(frameTUNControlPayload(big).error().Text(), "TUN control payload too large: 1201");
  EXPECT_EQ(frameP2PControlPayload(big).error().Text(), "P2P control payload too large: 1201");
}

// ---- NUSP reassembly -------------------------------------------------------

std::vector<uint8_t> fragment(uint64_t id, uint32_t index, uint32_t count, std::span<const uint8_t> data,
                              uint32_t raw = 0, bool compressed = false) {
  // raw and compressed come last in this helper so plain fragments can leave them out, while the
  // encoder takes them before the data. A failed encode is reported with EXPECT because ASSERT can
  // be used only in functions that return void.
  auto f = nusp::EncodeUSPControlFragment(id, index, count, raw, compressed, data);
  EXPECT_TRUE(f) << f.error().Text();
  return *f;
}

// What the peer is charged, with 0 for a peer that has no entry. It takes the state's mutex, which
// is not recursive, so a test must not call this or pending while it holds that lock itself.
int64_t held(Device& d, const PeerPtr& p) {
  std::lock_guard l(d.nuspFragments.mu);
  auto it = d.nuspFragments.bytesByPeer.find(p);
  return it == d.nuspFragments.bytesByPeer.end() ? 0 : it->second;
}
size_t pending(Device& d) {
  std::lock_guard l(d.nuspFragments.mu);
  return d.nuspFragments.pending.size();
}

// consumeNUSPPayload has three outcomes that the tests below tell apart: an error, a success
// without a value (a fragment was stored and more are awaited), and a success with the whole
// message. Datagrams that are not fragments, even an empty one, come back unchanged. 22 bytes is
// one short of the fragment header, which takes 1200 - 1177 = 23 bytes.
TEST(NUSPReassembly, WholeDatagramsAndMalformedFragments) {
  HooksFixture f;
  auto p = f.peer(2);
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    const char* err;  // nullptr: returned whole
  } cases[] = {
      {"empty", {}, nullptr},
      {"not a fragment", bytesOf("NU\x01\x02 hello"), nullptr},
      {"22 bytes", std::vector<uint8_t>(22, 'T'), "nusp: malformed transport payload: control fragment payload too short"},
      {"version 2", [] {
         // Starts from a valid one-fragment message and changes the version byte alone, so no
         // other check can be the one that refuses it.
         auto b = fragment(1, 0, 1, bytesOf("x"));
         b[1] = 2;
         return b;
       }(),
       "nusp: unsupported transport payload: control fragment version 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.dev->consumeNUSPPayload(p, c.in);
    if (c.err == nullptr) {
      ASSERT_TRUE(r) << r.error().Text();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ(**r, c.in);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  // None of the rows, refused or returned whole, may leave an assembly behind.
  EXPECT_EQ(pending(*f.dev), 0u);
}

TEST(NUSPReassembly, OutOfOrderJoinRepeatsAndCompletion) {
  HooksFixture f;
  auto p = f.peer(2);
  const auto payload = pattern(5000);
  // Fragments as the sender cuts them: 1177 data bytes each at size 1200.
  auto dgs = nusp::FragmentUSPControlPayload(payload, 7, 1200);
  ASSERT_TRUE(dgs);
  ASSERT_EQ(dgs->size(), 5u);
  // Index 2 is held back. 5000 bytes make four pieces of 1177 (4708) and a last one of 292, so the
  // short last piece arrives before its neighbours and the join has to go by index, not by
  // arrival.
  std::vector<size_t> order = {3, 0, 4, 1};
  for (size_t i : order) {
    auto r = f.dev->consumeNUSPPayload(p, (*dgs)[i]);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(r->has_value());
  }
  const int64_t before = held(*f.dev, p);
  // All five slots are charged as soon as the first fragment announces the count, though four have
  // arrived: 48 * 5 = 240, plus 3 * 1177 = 3531, plus 292, makes 4063.
  EXPECT_EQ(before, int64_t{48 * 5 + 3 * 1177 + (5000 - 4 * 1177)});
  // A repeated index changes nothing but the time.
  auto again = f.dev->consumeNUSPPayload(p, (*dgs)[0]);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(held(*f.dev, p), before);

  auto last = f.dev->consumeNUSPPayload(p, (*dgs)[2]);
  ASSERT_TRUE(last) << last.error().Text();
  ASSERT_TRUE(last->has_value());
  EXPECT_EQ(**last, payload);
  EXPECT_EQ(pending(*f.dev), 0u);
  EXPECT_EQ(held(*f.dev, p), 0);
  {
    // held reports 0 both for a missing entry and for one that stands at zero, so the map itself
    // is checked. A leftover entry would keep the peer object alive, since its key is a shared
    // pointer. The inner scope ends the lock before pending takes it again.
    std::lock_guard l(f.dev->nuspFragments.mu);
    EXPECT_TRUE(f.dev->nuspFragments.bytesByPeer.empty());
  }
  // A late copy of a finished message starts a new assembly.
  auto late = f.dev->consumeNUSPPayload(p, (*dgs)[1]);
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->has_value());
  EXPECT_EQ(pending(*f.dev), 1u);
}

// A packet's buffer goes back to its pool once consumed, and a decoded
// fragment only views it: the assembly must hold bytes of its own.
TEST(NUSPReassembly, FragmentsArriveInOneReusedBuffer) {
  HooksFixture f;
  auto p = f.peer(2);
  const auto payload = pattern(5000);
  auto dgs = nusp::FragmentUSPControlPayload(payload, 9, 1200);
  ASSERT_TRUE(dgs);
  std::vector<uint8_t> buf;
  // The largest fragment is 1200 bytes, so the assignments in the loop never reallocate and every
  // fragment really arrives at the same address.
  buf.reserve(1200);
  for (size_t i = 0; i < dgs->size(); ++i) {
    buf.assign((*dgs)[i].begin(), (*dgs)[i].end());
    auto r = f.dev->consumeNUSPPayload(p, buf);
    // Overwrites the buffer before the result is looked at. An assembly that kept views would join
    // 0xEE bytes, and a joined result that still pointed into the last packet would fail the
    // comparison below.
    buf.assign(buf.capacity(), 0xEE);
    ASSERT_TRUE(r) << r.error().Text();
    if (i + 1 < dgs->size()) {
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ(**r, payload);
    }
  }
}

TEST(NUSPReassembly, SplitPointOfOneFragment) {
  // 1177 data bytes and the 23-byte header fill a 1200-byte datagram exactly. One byte more needs
  // a second fragment that carries just that byte: 23 + 1 = 24.
  for (size_t n : {size_t{1177}, size_t{1178}}) {
    auto dgs = nusp::FragmentUSPControlPayload(pattern(n), 1, 1200);
    ASSERT_TRUE(dgs);
    EXPECT_EQ(dgs->size(), n == 1177 ? 1u : 2u) << n;
    EXPECT_EQ((*dgs)[0].size(), 1200u);
    if (n == 1178) {
      EXPECT_EQ((*dgs)[1].size(), 24u);
    }
  }
}

TEST(NUSPReassembly, CompressedMessageIsExpandedWhateverItsPadding) {
  std::vector<uint8_t> raw(4000);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>("Device.IP.Interface."[i % 20]);
  nusp::lz4State lz;
  auto block = lz.compress(raw);
  ASSERT_TRUE(block);
  const size_t half = block->size() / 2;
  std::span<const uint8_t> b(*block);
  // The last fragment arrives with the sender's 0 to 15 bytes of padding.
  for (size_t pad = 0; pad <= 15; ++pad) {
    SCOPED_TRACE(pad);
    HooksFixture f;
    auto p = f.peer(2);
    std::vector<uint8_t> tail(b.begin() + static_cast<std::ptrdiff_t>(half), b.end());
    // The zeros end up in the last fragment's data, so the joined input is up to 15 bytes longer
    // than the compressed block. It must still expand to exactly the 4000 bytes the fragments
    // announce.
    tail.insert(tail.end(), pad, 0);
    // The padded tail goes first, so the join happens on the arrival of index 0 and the padding
    // has to end up last by its index.
    ASSERT_TRUE(f.dev->consumeNUSPPayload(p, fragment(9, 1, 2, tail, 4000, true)));
    auto r = f.dev->consumeNUSPPayload(p, fragment(9, 0, 2, b.subspan(0, half), 4000, true));
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, raw);
  }
  // A damaged block still fails, with the decoder's own error.
  HooksFixture f;
  auto p = f.peer(2);
  // Three bytes of the block are lost and four zeros added, which makes the input one byte longer
  // than the intact block. Its length therefore looks like a padded block, and the failure has to
  // come from the decoding.
  std::vector<uint8_t> cut(b.begin(), b.end() - 3);
  cut.insert(cut.end(), 4, 0);
  auto r = f.dev->consumeNUSPPayload(p, fragment(9, 0, 1, cut, 4000, true));
  EXPECT_FALSE(r);
}

TEST(NUSPReassembly, CountMismatchDiscardsTheAssembly) {
  HooksFixture f;
  auto p = f.peer(2);
  ASSERT_TRUE(f.dev->consumeNUSPPayload(p, fragment(5, 0, 3, bytesOf("abc"))));
  // The first fragment announced three slots and this one four. The message cannot be trusted to
  // fit either count, so the stored part goes too and its charge of 48 * 3 + 3 = 147 bytes returns
  // to the peer.
  auto r = f.dev->consumeNUSPPayload(p, fragment(5, 1, 4, bytesOf("def")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "nusp: malformed transport payload: mismatched control fragment count");
  EXPECT_TRUE(base::Is(r.error(), nusp::ErrMalformedTransportPayload));
  EXPECT_EQ(pending(*f.dev), 0u);
  EXPECT_EQ(held(*f.dev, p), 0);
}

TEST(NUSPReassembly, PerPeerBudget) {
  HooksFixture f;
  auto p = f.peer(2), other = f.peer(3);
  const std::string budgetErr = "nusp: malformed transport payload: peer fragment buffer exceeds 33554432 bytes";
  // 65,536 announced slots cost 3,145,728 bytes; the eleventh such message
  // would pass 32 MiB.
  for (uint64_t id = 1; id <= 10; ++id) {
    auto r = f.dev->consumeNUSPPayload(p, fragment(id, 0, 65536, bytesOf("x")));
    ASSERT_TRUE(r) << id << ": " << r.error().Text();
  }
  // Each message is charged 65536 * 48 + 1 = 3,145,729 bytes although one data byte arrived, so
  // ten of them hold 31,457,290. That leaves 2,097,142 bytes, less than the slots of an eleventh.
  // The charge is what keeps tiny fragments with huge counts from taking unbounded memory.
  EXPECT_EQ(held(*f.dev, p), 10 * (3145728 + 1));
  auto eleventh = f.dev->consumeNUSPPayload(p, fragment(11, 0, 65536, bytesOf("x")));
  ASSERT_FALSE(eleventh);
  EXPECT_EQ(eleventh.error().Text(), budgetErr);
  EXPECT_TRUE(base::Is(eleventh.error(), nusp::ErrMalformedTransportPayload));
  // The refused message left no assembly; the ten earlier ones are untouched.
  EXPECT_EQ(pending(*f.dev), 10u);
  // Another peer has a budget of its own.
  ASSERT_TRUE(f.dev->consumeNUSPPayload(other, fragment(11, 0, 65536, bytesOf("x"))));

  // Data that would pass the budget discards its assembly (and only it).
  const int64_t room = 33554432 - held(*f.dev, p);
  ASSERT_TRUE(f.dev->consumeNUSPPayload(p, fragment(12, 0, 2, bytesOf("y"))));
  // Message 12 already holds 2 * 48 + 1 = 97 bytes. Another room - 96 would bring the peer to the
  // budget plus one byte. This is also the fragment that would complete the message, so the budget
  // is checked before the join.
  auto tooBig = f.dev->consumeNUSPPayload(p, fragment(12, 1, 2, pattern(static_cast<size_t>(room - 96))));
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().Text(), budgetErr);
  EXPECT_EQ(held(*f.dev, p), 10 * (3145728 + 1));
  // Ten assemblies of p and the one of the other peer; message 12 is gone together with its 97
  // bytes.
  EXPECT_EQ(pending(*f.dev), 11u);
  // Exactly at the budget is still accepted.
  ASSERT_TRUE(f.dev->consumeNUSPPayload(p, fragment(13, 0, 3, bytesOf("y"))));
  // Three slots and one byte are charged already (144 + 1), so room - 145 more lands exactly on
  // 33,554,432. The third slot stays empty on purpose: a completed message would give its charge
  // back before it could be read.
  auto fits = f.dev->consumeNUSPPayload(p, fragment(13, 1, 3, pattern(static_cast<size_t>(room - 144 - 1))));
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ(held(*f.dev, p), 33554432);
}

TEST(NUSPReassembly, IdleAssembliesArePrunedAtTheNextArrival) {
  HooksFixture f;
  auto p = f.peer(2), other = f.peer(3);
  ASSERT_TRUE(f.dev->consumeNUSPPayload(p, fragment(1, 0, 2, bytesOf("a"))));
  ASSERT_TRUE(f.dev->consumeNUSPPayload(p, fragment(2, 0, 2, bytesOf("b"))));
  f.clock.Advance(20s);
  // A repeat keeps message 2 fresh.
  ASSERT_TRUE(f.dev->consumeNUSPPayload(p, fragment(2, 0, 2, bytesOf("b"))));
  f.clock.Advance(10s);
  // 30 s idle is not yet too long.
  ASSERT_TRUE(f.dev->consumeNUSPPayload(other, fragment(1, 0, 2, bytesOf("c"))));
  // Message 1 of p was last touched at 0 s and the clock stands at 30 s, so it survives next to
  // p's message 2, refreshed at 20 s, and the other peer's new one.
  EXPECT_EQ(pending(*f.dev), 3u);
  f.clock.Advance(1s);
  // Message 1 of p (31 s idle) goes when any peer's fragment arrives.
  ASSERT_TRUE(f.dev->consumeNUSPPayload(other, fragment(9, 0, 2, bytesOf("d"))));
  // At 31 s one assembly goes and the arriving one is added, so the count stays at 3. The charge
  // checked next shows which one went: p is left with two slots and one byte.
  EXPECT_EQ(pending(*f.dev), 3u);
  EXPECT_EQ(held(*f.dev, p), 96 + 1);
  // Its late second half starts a new assembly instead of completing it.
  auto r = f.dev->consumeNUSPPayload(p, fragment(1, 1, 2, bytesOf("z")));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  // A whole datagram prunes nothing.
  f.clock.Advance(60s);
  ASSERT_TRUE(f.dev->consumeNUSPPayload(p, bytesOf("whole")));
  // Messages 1 and 2 of p and 1 and 9 of the other peer are all past 30 s now, yet stay: pruning
  // is part of handling a fragment, and a whole datagram returns before it.
  EXPECT_EQ(pending(*f.dev), 4u);
}

TEST(NUSPReassembly, AssembliesBelongToThePeerObject) {
  HooksFixture f;
  auto p = f.peer(2);
  ASSERT_TRUE(f.dev->consumeNUSPPayload(p, fragment(1, 0, 2, bytesOf("a"))));
  // The same message id from another peer is a separate assembly. The test keeps no pointer to
  // this peer.
  ASSERT_TRUE(f.dev->consumeNUSPPayload(f.peer(3), fragment(1, 0, 2, bytesOf("c"))));
  f.dev->RemovePeer(KeyOf(2));
  // Dropped at the removal, budget and all; the other peer's stays.
  EXPECT_EQ(pending(*f.dev), 1u);
  {
    std::lock_guard l(f.dev->nuspFragments.mu);
    // p still holds the removed peer object, so its pointer remains a valid key to search for and
    // cannot be reused by the peer added below.
    EXPECT_FALSE(f.dev->nuspFragments.bytesByPeer.contains(p));
  }
  auto again = f.peer(2);
  // The same key, added again, does not complete the old message.
  auto r = f.dev->consumeNUSPPayload(again, fragment(1, 1, 2, bytesOf("b")));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  // The other peer's assembly and the new one. Matching by public key instead of by object would
  // have joined the two halves across the removal.
  EXPECT_EQ(pending(*f.dev), 2u);
}

// ---- Receiver deny set -----------------------------------------------------

TEST(ReceiverDenySet, HubExemptionAndAddressForms) {
  HooksFixture f;
  const auto hubKey = KeyOf(0x40);
  auto hub = *f.dev->NewPeer(hubKey);
  auto direct = f.peer(0x41);
  const std::vector<uint8_t> v4 = {10, 0, 0, 5}, other4 = {10, 0, 0, 6};
  std::vector<uint8_t> mapped(16, 0);
  // The IPv4-mapped form is ten zero bytes, two 0xff bytes and the four address bytes. At 16 bytes
  // it is a different key from the 4-byte form, which the rows below rely on.
  mapped[10] = mapped[11] = 0xff;
  std::copy(v4.begin(), v4.end(), mapped.begin() + 12);
  auto v6 = base::netip::ParseAddr("fd00::5")->As16();
  const std::vector<uint8_t> six(v6.begin(), v6.end());

  EXPECT_FALSE(f.dev->receiverACLDrop(direct.get(), v4)) << "no set: no filtering";

  struct Case {
    const char* name;
    NoisePublicKey setKey;
    const Peer* from;
    std::vector<uint8_t> src;
    bool drop;
  };
  // v4 is listed twice on purpose; the set holds it once and the repeat has no effect.
  f.dev->SetReceiverACLDenySet({v4, six, v4}, hubKey);
  // The exemption depends on the peer the packet came through, not on its source: the same denied
  // address passes from the hub and is dropped from the direct peer. Without a peer there is
  // nothing to exempt, so the address alone decides. A source of 3 bytes forms no key and so
  // matches nothing.
  const Case withHub[] = {
      {"denied v4 via hub", hubKey, hub.get(), v4, false},
      {"denied v4 via direct peer", hubKey, direct.get(), v4, true},
      {"denied v6 via direct peer", hubKey, direct.get(), six, true},
      {"denied v6 via hub", hubKey, hub.get(), six, false},
      {"other v4", hubKey, direct.get(), other4, false},
      {"IPv4-mapped form of a denied v4", hubKey, direct.get(), mapped, false},
      {"no peer given", hubKey, nullptr, v4, true},
      {"odd length", hubKey, direct.get(), {10, 0, 0}, false},
  };
  for (const auto& c : withHub) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.dev->receiverACLDrop(c.from, c.src), c.drop);
  }
  // With an all-zero hub key nobody is exempt.
  f.dev->SetReceiverACLDenySet({v4}, NoisePublicKey{});
  EXPECT_TRUE(f.dev->receiverACLDrop(hub.get(), v4));
  EXPECT_TRUE(f.dev->receiverACLDrop(direct.get(), v4));
  // An empty list removes the set.
  f.dev->SetReceiverACLDenySet({}, hubKey);
  // An empty list is published as no set at all, not as an empty one, so the check has nothing to
  // look up.
  EXPECT_EQ(f.dev->aclReceiverDeny.Load(), nullptr);
  EXPECT_FALSE(f.dev->receiverACLDrop(direct.get(), v4));
  // The deny list is matched byte for byte: a mapped entry denies only the
  // mapped source.
  f.dev->SetReceiverACLDenySet({mapped}, hubKey);
  EXPECT_TRUE(f.dev->receiverACLDrop(direct.get(), mapped));
  EXPECT_FALSE(f.dev->receiverACLDrop(direct.get(), v4));
}

// ---- Hooks and the peer-to-peer client -------------------------------------

class FakeP2P : public P2PClient {
 public:
  explicit FakeP2P(NoisePublicKey coordinator) : coordinator_(coordinator) {}
  void Start() override { started = true; }
  void Close() override { closed = true; }
  // A null peer is not the coordinator, and neither is anyone when the coordinator key is all
  // zero. Tests that pass a zero key get a client without a coordinator.
  bool isCoordinatorPeer(const PeerPtr& peer) const override {
    return peer && !coordinator_.IsZero() && peer->handshake.remoteStatic.Equals(coordinator_);
  }
  bool EnqueueMessage(std::unique_ptr<P2PMessage> msg) override {
    std::lock_guard l(mu);
    messages.push_back(std::move(msg));
    return true;
  }
  bool EnqueuePunch(std::span<const uint8_t> body, const base::netip::AddrPort& from) override {
    std::lock_guard l(mu);
    // The body is a view into the caller's datagram, so it is copied before the call returns.
    punches.emplace_back(std::vector<uint8_t>(body.begin(), body.end()), from);
    return true;
  }
  void ObserveDestination(std::span<const uint8_t>) override {}

  std::mutex mu;
  bool started = false, closed = false;
  std::vector<std::unique_ptr<P2PMessage>> messages;
  std::vector<std::pair<std::vector<uint8_t>, base::netip::AddrPort>> punches;

 private:
  NoisePublicKey coordinator_;
};

std::vector<uint8_t> p2pMessage(uint8_t subtype, size_t payloadLen) {
  // Header fields of more than one byte are big-endian here, unlike the envelope's length: 1f 90
  // is 0x1f * 256 + 0x90 = 7936 + 144 = 8080. Key bytes count up from 0 and payload bytes from
  // 0xA0, so a field read at a shifted offset gives a wrong value.
  std::vector<uint8_t> m(P2PMessageHeaderSize + payloadLen, 0);
  m[0] = subtype;
  for (size_t i = 0; i < 32; ++i) m[4 + i] = static_cast<uint8_t>(i);
  m[52] = 0x1f, m[53] = 0x90;                        // local port 8080
  m[72] = 0, m[73] = 1, m[74] = 2, m[75] = 3;        // target id
  for (size_t i = 0; i < payloadLen; ++i) m[P2PMessageHeaderSize + i] = static_cast<uint8_t>(0xA0 + i);
  return m;
}

TEST(InbandHooks, FaultsAreCaughtPerCallWithTheirLine) {
  HooksFixture f;
  auto p = f.peer(2);
  std::mutex mu;
  std::vector<std::string> seen;
  auto hook = [&](const char* which) {
    // which is copied because it is a parameter of the outer lambda and is gone once the hook has
    // been returned; mu and seen outlive the hook calls and are captured by reference. The lock is
    // needed since the TUN-control and NUSP hooks may run at the same time.
    return [&, which](const PeerPtr&, std::span<const uint8_t> b) {
      std::string s(b.begin(), b.end());
      if (s == "boom") throw std::runtime_error("boom in " + std::string(which));
      std::lock_guard l(mu);
      seen.push_back(std::string(which) + ":" + s);
    };
  };
  f.dev->tunControlHandler = hook("tun");
  f.dev->nuspHandler = hook("nusp");

  f.dev->receiveTUNControl(p, *frameTUNControlPayload(bytesOf("boom")));
  // Sent after the throwing message on the same channel: its delivery shows that a fault ends one
  // call and not the lane or its worker.
  f.dev->receiveTUNControl(p, *frameTUNControlPayload(bytesOf("ok")));
  f.dev->receiveNUSP(p, bytesOf("boom"));
  f.dev->receiveNUSP(p, bytesOf("ok"));
  f.dev->WaitHookTasks();

  EXPECT_TRUE(f.lines.has("ERROR recovered from panic in TUN control handler: boom in tun"));
  EXPECT_TRUE(f.lines.has("ERROR recovered from panic in NUSP handler: boom in nusp"));
  // The two channels run independently, so their order is not fixed and is sorted away.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"nusp:ok", "tun:ok"}));
  const std::string peer = p->String();
  // The line shows at most the first four bytes in hex: 62 6f 6f 6d is "boom", and the two-byte
  // message shows two.
  EXPECT_TRUE(f.lines.has(peer + " - Received NUSP packet: 4 bytes, first4=626f6f6d"));
  EXPECT_TRUE(f.lines.has(peer + " - Received NUSP packet: 2 bytes, first4=6f6b"));
}

// A peer the sender check refuses gets nothing joined, expanded or kept:
// each message is reported once, at its first fragment, with the leading
// bytes that fragment alone expands to; the admitted peer's messages are
// joined as before.
TEST(InbandHooks, SenderCheckRefusesAtTheFirstFragment) {
  HooksFixture f;
  auto controller = f.peer(2);
  auto stranger = f.peer(3);
  std::mutex mu;
  std::vector<std::vector<uint8_t>> delivered;
  std::vector<std::pair<std::vector<uint8_t>, uint64_t>> refused;
  f.dev->nuspSenderAdmitted = [](const Peer& p) { return p.handshake.remoteStatic.Equals(KeyOf(2)); };
  f.dev->nuspHandler = [&](const PeerPtr&, std::span<const uint8_t> b) {
    std::lock_guard l(mu);
    delivered.emplace_back(b.begin(), b.end());
  };
  f.dev->nuspRefusedHandler = [&](const PeerPtr& p, std::span<const uint8_t> head, uint64_t size) {
    EXPECT_EQ(p, stranger);
    std::lock_guard l(mu);
    refused.emplace_back(std::vector<uint8_t>(head.begin(), head.end()), size);
  };
  // A request header (Get, id 0x1122334455667788) and a body that
  // compresses well, cut into three compressed fragments.
  std::vector<uint8_t> raw = {1, 1, 1, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  for (size_t i = 0; i < 60000; ++i) raw.push_back(static_cast<uint8_t>("Device.IP.Interface."[i % 20]));
  nusp::lz4State lz;
  auto block = lz.compress(raw);
  ASSERT_TRUE(block);
  // Rounded down, so the third fragment also takes the one or two bytes that may be left over.
  const size_t third = block->size() / 3;
  std::span<const uint8_t> b(*block);
  const auto rawSize = static_cast<uint32_t>(raw.size());
  const std::vector<std::vector<uint8_t>> frags = {
      fragment(7, 0, 3, b.subspan(0, third), rawSize, true),
      fragment(7, 1, 3, b.subspan(third, third), rawSize, true),
      fragment(7, 2, 3, b.subspan(2 * third), rawSize, true),
  };
  // Out of order, repeated, and a whole datagram twice.
  for (size_t i : {2, 1, 0, 0, 1, 2}) f.dev->receiveNUSP(stranger, frags[i]);
  f.dev->receiveNUSP(stranger, bytesOf("junk!"));
  f.dev->receiveNUSP(stranger, bytesOf("junk!"));
  // The same message from the controller is joined and expanded.
  for (size_t i : {2, 1, 0}) f.dev->receiveNUSP(controller, frags[i]);
  f.dev->WaitHookTasks();

  ASSERT_EQ(refused.size(), 2u);
  // Reports arrive from the pool in no fixed order. Sorting puts the header, which starts with
  // byte 1, before "junk!", which starts with 0x6a.
  std::sort(refused.begin(), refused.end());
  EXPECT_EQ(refused[0].first, std::vector<uint8_t>(raw.begin(), raw.begin() + 12));
  EXPECT_EQ(refused[0].second, raw.size());
  EXPECT_EQ(refused[1].first, bytesOf("junk!"));
  EXPECT_EQ(refused[1].second, 5u);
  // Every refused arrival counts, reported or not: six fragments and two whole datagrams make 8,
  // against two reports.
  EXPECT_EQ(stranger->hookDrops.nuspRefused.load(), 8u);
  EXPECT_EQ(held(*f.dev, stranger), 0);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], raw);
  {
    std::lock_guard l(f.dev->nuspFragments.mu);
    EXPECT_TRUE(f.dev->nuspFragments.pending.empty());
    EXPECT_TRUE(f.dev->nuspFragments.bytesByPeer.empty());
  }
  // A first fragment whose block ends before the header reports what it holds.
  refused.clear();
  auto shortBlock = lz.compress(std::vector<uint8_t>(raw.begin(), raw.begin() + 40));
  std::vector<uint8_t> cut;
  // Three bytes of an LZ4 block are a token and at most two literals, far from the 12 header
  // bytes.
  if (shortBlock) cut.assign(shortBlock->begin(), shortBlock->begin() + 3);
  if (cut.empty()) cut = {0x50, 1, 1, 1};  // four literals, block cut short
  f.dev->receiveNUSP(stranger, fragment(8, 0, 2, cut, 40, true));
  f.dev->WaitHookTasks();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_LT(refused[0].first.size(), 12u);
}

// An admitted peer's whole payloads are held against its budget from their
// expansion until their hook call ends: with the hook stalled, the message
// that would pass it is refused before it is expanded, counted, and the
// budget is whole again once the calls end.
TEST(InbandHooks, PayloadBudgetPerPeerBeforeExpansion) {
  HooksFixture f;
  auto p = f.peer(2);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> calls{0};
  f.dev->nuspHandler = [&](const PeerPtr&, std::span<const uint8_t> b) {
    EXPECT_EQ(b.size(), nusp::kMaxControlMessageBytes);
    calls++;
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
  };
  std::vector<uint8_t> raw(nusp::kMaxControlMessageBytes, 0);
  raw[0] = 1;
  nusp::lz4State lz;
  auto block = lz.compress(raw);
  ASSERT_TRUE(block);
  // The data room of one datagram: 1200 - 23 = 1177 bytes. The count below is rounded up, so 1178
  // bytes would give (1178 + 1176) / 1177 = 2 fragments.
  const size_t chunk = MaxNUSPDatagramSize - nusp::kControlFragmentHeaderSize;
  const auto count = static_cast<uint32_t>((block->size() + chunk - 1) / chunk);
  // Sends one whole message as its fragments. The block of almost equal bytes is small, while each
  // fragment announces the full expanded size, which is what the budget has to go by.
  auto bomb = [&](uint64_t id) {
    for (uint32_t i = 0; i < count; ++i) {
      const size_t lo = i * chunk;
      f.dev->receiveNUSP(p, fragment(id, i, count, std::span<const uint8_t>(*block).subspan(lo, std::min(chunk, block->size() - lo)),
                                     nusp::kMaxControlMessageBytes, true));
    }
  };
  // 80 MiB over messages of 16 MiB gives 5: four held by stalled hook calls and one in the queue.
  // The loop sends one more, which must be refused. The queue takes 64 MiB, so five messages sent
  // without waiting could overflow it and be dropped for the wrong reason.
  const uint64_t fit = nuspPeerPayloadBudget / nusp::kMaxControlMessageBytes;
  for (uint64_t id = 1; id <= fit + 1; ++id) {
    bomb(id);
    // The running calls first: until a worker takes a message it waits in
    // the lane's queue, whose own bound would drop the later ones.
    if (id <= kHookRunningNUSP && !Eventually([&] { return calls.load() == static_cast<int>(id); })) {
      // A failed ASSERT would return from the test with hook calls still waiting on cv. Breaking
      // out instead lets the release below run.
      ADD_FAILURE() << "message " << id << " never reached the hook";
      break;
    }
  }
  EXPECT_EQ(p->hookDrops.nuspOverBudget.load(), 1u);
  // The lane's own drop counter stays at zero, which shows that the sixth message was refused by
  // the payload budget and not by a full queue.
  EXPECT_EQ(p->hookDrops.nusp.load(), 0u);
  EXPECT_EQ(p->nuspPayloadHeld.load(), fit * nusp::kMaxControlMessageBytes);
  {
    // Set under the mutex, so a hook cannot test the flag, miss the change and then sleep through
    // the notification.
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  f.dev->WaitHookTasks();
  EXPECT_EQ(calls.load(), static_cast<int>(fit));
  EXPECT_EQ(p->nuspPayloadHeld.load(), 0u);
  // release stays true, so this call ends at once. Its delivery shows that the ended calls gave
  // their share of the budget back.
  bomb(100);
  f.dev->WaitHookTasks();
  EXPECT_EQ(calls.load(), static_cast<int>(fit) + 1);
  EXPECT_EQ(p->hookDrops.nuspOverBudget.load(), 1u);
}

TEST(InbandHooks, MalformedMessagesAreDroppedWithTheirLine) {
  HooksFixture f;
  auto p = f.peer(2);
  int calls = 0;
  f.dev->tunControlHandler = [&](const PeerPtr&, std::span<const uint8_t>) { ++calls; };
  f.dev->nuspHandler = [&](const PeerPtr&, std::span<const uint8_t>) { ++calls; };
  // p is this client's coordinator, so its control message passes the sender check and is refused
  // for its envelope.
  auto client = std::make_shared<FakeP2P>(KeyOf(2));
  f.dev->installP2PClient(client);

  f.dev->receiveTUNControl(p, *frameP2PControlPayload(bytesOf("x")));
  f.dev->receiveNUSP(p, std::vector<uint8_t>(10, 'T'));
  f.dev->receiveP2PControl(p, bytesOf("NPC"));
  // A fragment alone reaches no hook and writes no line.
  f.dev->receiveNUSP(p, fragment(3, 0, 2, bytesOf("half")));
  f.dev->WaitHookTasks();

  const std::string peer = p->String();
  EXPECT_TRUE(f.lines.has(peer + " - Dropping malformed TUN control packet: unsupported TUN control envelope"));
  EXPECT_TRUE(f.lines.has(peer + " - Dropping malformed NUSP packet: nusp: malformed transport payload: "
                                 "control fragment payload too short"));
  EXPECT_TRUE(f.lines.has(peer + " - Dropping malformed P2P control packet: payload is missing its length header"));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(client->messages.empty());

  // Without hooks, messages are consumed and dropped quietly.
  f.dev->tunControlHandler = nullptr;
  f.dev->nuspHandler = nullptr;
  f.dev->receiveTUNControl(p, *frameTUNControlPayload(bytesOf("ok")));
  f.dev->receiveNUSP(p, bytesOf("ok"));
  f.dev->WaitHookTasks();
  EXPECT_EQ(calls, 0);
}

TEST(InbandHooks, PeerToPeerControlOnlyFromTheCoordinator) {
  HooksFixture f;
  auto hub = f.peer(0x40), member = f.peer(0x41);
  // No client yet: consumed and dropped.
  f.dev->receiveP2PControl(hub, *frameP2PControlPayload(p2pMessage(2, 0)));

  auto client = std::make_shared<FakeP2P>(KeyOf(0x40));
  f.dev->installP2PClient(client);
  EXPECT_TRUE(client->started);
  EXPECT_TRUE(f.lines.has("[P2P] Client subsystem started"));
  f.dev->installP2PClient(std::make_shared<FakeP2P>(KeyOf(0x40)));
  EXPECT_EQ(f.dev->P2P(), client.get()) << "installed once";

  // Subtype 5 from a peer that is not the coordinator: well formed, so only its sender keeps it
  // from the client.
  f.dev->receiveP2PControl(member, *frameP2PControlPayload(p2pMessage(5, 4)));
  f.dev->receiveP2PControl(hub, *frameP2PControlPayload(std::vector<uint8_t>(83, 0)));  // under the header
  f.dev->receiveP2PControl(hub, *frameP2PControlPayload(p2pMessage(2, 0)));
  f.dev->receiveP2PControl(hub, *frameP2PControlPayload(p2pMessage(5, 6)));

  // No wait is needed here: peer-to-peer messages are queued on the client within the receive call
  // and do not pass through the hook pool. Of the four sent after the install, the member's and
  // the one too short for the header are missing.
  ASSERT_EQ(client->messages.size(), 2u);
  const auto& a = *client->messages[0];
  EXPECT_EQ(a.Subtype, 2);
  EXPECT_TRUE(a.Payload.empty());
  const auto& b = *client->messages[1];
  EXPECT_EQ(b.Subtype, 5);
  EXPECT_EQ(b.LocalPort, 8080);
  EXPECT_EQ(b.TargetID, 0x00010203u);
  EXPECT_EQ(b.PublicKey[31], 31);
  EXPECT_EQ(b.Payload, (std::vector<uint8_t>{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
}

TEST(InbandHooks, PunchBodiesGoToTheClient) {
  HooksFixture f;
  std::vector<uint8_t> dg(PunchPacketSize, 0);
  dg[0] = 6;
  dg[4] = 6;
  // Each body byte after the first equals its offset, so a body cut at the wrong place would not
  // compare equal.
  for (size_t i = 5; i < dg.size(); ++i) dg[i] = static_cast<uint8_t>(i);
  auto from = std::make_shared<MemEndpoint>(*base::netip::ParseAddrPort("198.51.100.7:40000"));
  f.dev->receivePunch(dg, from);  // no client: dropped

  auto client = std::make_shared<FakeP2P>(NoisePublicKey{});
  f.dev->installP2PClient(client);
  f.dev->receivePunch(dg, from);
  // One byte short of a punch datagram. It is dropped, which is why one body is expected after two
  // calls with a client in place.
  f.dev->receivePunch(std::span<const uint8_t>(dg).first(44), from);
  ASSERT_EQ(client->punches.size(), 1u);
  EXPECT_EQ(client->punches[0].first, std::vector<uint8_t>(dg.begin() + 4, dg.end()));
  EXPECT_EQ(client->punches[0].second.String(), "198.51.100.7:40000");
}

TEST(InbandHooks, CloseEndsTheClientAndTakesNoNewOne) {
  HooksFixture f;
  auto first = std::make_shared<FakeP2P>(NoisePublicKey{});
  f.dev->installP2PClient(first);
  // The test's own pointer keeps the first client alive, so closed can be read after the device
  // has let go of it. A client installed later is neither kept nor started, since nothing would
  // close it any more.
  f.dev->Close();
  EXPECT_TRUE(first->closed);
  EXPECT_EQ(f.dev->P2P(), nullptr);
  auto client = std::make_shared<FakeP2P>(NoisePublicKey{});
  f.dev->installP2PClient(client);
  EXPECT_EQ(f.dev->P2P(), nullptr);
  EXPECT_FALSE(client->started);
}

// ---- Injection and the senders' refusals -----------------------------------

// Short lengths cut a full header.
std::vector<uint8_t> ipv4(size_t len, std::string_view src, std::string_view dst) {
  // Built with room for the full 20-byte header so the address writes stay in bounds, then cut to
  // len: a length of 19 loses the last destination byte. The total-length field carries the
  // requested length either way.
  std::vector<uint8_t> p(std::max<size_t>(len, 20), 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(len >> 8);
  p[3] = static_cast<uint8_t>(len);
  p[8] = 64;
  p[9] = 17;
  auto s = base::netip::ParseAddr(src)->As4(), d = base::netip::ParseAddr(dst)->As4();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  p.resize(len);
  return p;
}

std::vector<uint8_t> ipv6(size_t len, std::string_view dst) {
  // The same approach with the 40-byte IPv6 header. The length field counts only what follows the
  // header, so a 40-byte packet carries 0 there, and so does one cut to 39.
  std::vector<uint8_t> p(std::max<size_t>(len, 40), 0);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>((p.size() - 40) >> 8);
  p[5] = static_cast<uint8_t>(p.size() - 40);
  auto d = base::netip::ParseAddr(dst)->As16();
  std::copy(d.begin(), d.end(), p.begin() + 24);
  p.resize(len);
  return p;
}

TEST(InjectOutbound, Limits) {
  HooksFixture f;
  auto running = f.peer(2), stopped = f.peer(3);
  // Insert and Up return an error that tests false when there is none, so ASSERT_FALSE means they
  // succeeded.
  ASSERT_FALSE(f.dev->allowedips.Insert(*base::netip::ParsePrefix("10.9.0.0/16"), running.get()));
  ASSERT_FALSE(f.dev->allowedips.Insert(*base::netip::ParsePrefix("fd00::/64"), running.get()));
  ASSERT_FALSE(f.dev->allowedips.Insert(*base::netip::ParsePrefix("10.8.0.0/16"), stopped.get()));
  ASSERT_FALSE(f.dev->Up());
  // Must come after Up, which starts the peers. Its prefix stays routed, so its row is refused for
  // the stopped peer and not for a missing route.
  stopped->Stop();
  ASSERT_TRUE(running->isRunning.load());

  auto version5 = ipv4(40, "10.0.0.1", "10.9.0.1");
  // Changes the version nibble alone. Length and destination remain those of a packet that would
  // be accepted.
  version5[0] = 0x55;
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    bool ok;
  } cases[] = {
      {"empty", {}, false},
      {"1984-byte IPv4", ipv4(1984, "10.0.0.1", "10.9.0.1"), true},
      {"1985-byte IPv4", ipv4(1985, "10.0.0.1", "10.9.0.1"), false},
      {"19-byte IPv4", ipv4(19, "10.0.0.1", "10.9.0.1"), false},
      {"20-byte IPv4", ipv4(20, "10.0.0.1", "10.9.0.1"), true},
      {"39-byte IPv6", ipv6(39, "fd00::2"), false},
      {"40-byte IPv6", ipv6(40, "fd00::2"), true},
      {"version 5", version5, false},
      {"stopped peer", ipv4(60, "10.0.0.1", "10.8.0.1"), false},
      {"no peer", ipv4(60, "10.0.0.1", "10.7.0.1"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limits are tested on both sides: 1984 is the 2016-byte buffer less 32 bytes of header
    // and tag, and the minimum is a full IP header. No handshake has taken place, so true means
    // the packet was taken for sending, not that it left.
    EXPECT_EQ(f.dev->InjectOutbound(c.pkt), c.ok);
  }
}

TEST(InbandSend, RefusalsAndTheirLines) {
  HooksFixture f;
  auto p = f.peer(2);
  const std::string peer = p->String();
  // Not running.
  p->SendTUNControl(bytesOf("x"));
  p->SendP2PControl(bytesOf("x"));
  EXPECT_EQ(p->SendNUSPFragmented(bytesOf("x"), 1200).Text(), "peer not running");
  EXPECT_EQ(p->SendNUSPDatagram(bytesOf("x")).Text(), "peer not running");
  EXPECT_TRUE(f.lines.has(peer + " - SendTUNControl: Peer not running"));
  EXPECT_TRUE(f.lines.has(peer + " - SendNUSP: Peer not running"));
  EXPECT_TRUE(f.lines.has(peer + " - SendNUSPDatagram: Peer not running"));

  // From here on the peer runs, so the size checks are what refuses the messages.
  ASSERT_FALSE(f.dev->Up());
  ASSERT_TRUE(p->isRunning.load());
  const auto big = pattern(1201);
  p->SendTUNControl(big);
  p->SendP2PControl(big);
  EXPECT_EQ(p->SendNUSPDatagram(big).Text(), "nusp datagram too large: 1201");
  EXPECT_EQ(p->SendNUSPFragmented({}, 1200).Text(), "nusp: invalid message: control payload missing bytes");
  EXPECT_TRUE(f.lines.has("ERROR " + peer + " - TUN Control payload too large: 1201 (Max ~1200)"));
  EXPECT_TRUE(f.lines.has("ERROR " + peer + " - P2P control payload rejected: P2P control payload too large: 1201"));
  EXPECT_TRUE(f.lines.has("ERROR " + peer + " - NUSP datagram too large: 1201 (Max 1200)"));
  EXPECT_TRUE(f.lines.has("ERROR " + peer + " - Failed to fragment NUSP payload: nusp: invalid message: control payload missing bytes"));
  // A fragment over 1200 bytes is refused before anything is queued.
  EXPECT_EQ(p->SendNUSPFragmented(pattern(3000), 1500).Text(), "nusp payload too large: 1500");
  EXPECT_TRUE(f.lines.has("ERROR " + peer + " - NUSP payload too large: 1500 (Max 1200)"));
  EXPECT_EQ(p->queue.staged.Size(), 0u);
  EXPECT_FALSE(f.lines.has(peer + " - Sending TUN control packet"));
}

}  // namespace
}  // namespace rodiravo::wg::device
