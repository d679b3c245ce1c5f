/*
 * Checks the coordinator message codec and its three payload kinds: candidates, peer lists and
 * peer names. The tests mostly build bytes with the encoders, then shorten or patch them by index
 * before decoding, so the expected offsets and sizes pin the wire layout as well as the round
 * trip. Where size matters, the payload is wrapped in a P2PMessage and passed to
 * frameP2PControlPayload to find the largest count that still fits. Name tests apply payloads to a
 * table and look at what remains in it.
 */
#include <gtest/gtest.h>

#include "internal/device/wireguard/device/inband.hpp"
#include "internal/device/wireguard/device/p2p_message.hpp"

namespace rodiravo::wg::device {
namespace {

namespace netip = base::netip;

// Dereferences the parse result unchecked, so the literal must be a valid address and port.
netip::AddrPort AP(const char* s) { return *netip::ParseAddrPort(s); }
NoisePublicKey Key(uint8_t fill) {
  NoisePublicKey k;
  k.b.fill(fill);
  return k;
}

// Uses an IPv4 local and an IPv6 observed address, so both branches of p2pWireIP are covered.
TEST(P2PMessage, EncodeDecodeRoundTripAndLayout) {
  P2PMessage m;
  m.Subtype = P2PSubtypePunchRelay;
  m.PublicKey = Key(7).b;
  m.LocalIP = p2pWireIP(*netip::ParseAddr("192.168.1.5"));
  m.LocalPort = 0x1234;
  m.ObservedIP = p2pWireIP(*netip::ParseAddr("2001:db8::1"));
  m.ObservedPort = 51820;
  m.TargetID = 0x01020304;
  m.Nonce = {1, 2, 3, 4, 5, 6, 7, 8};
  m.Payload = {9, 9, 9};
  const auto b = Encode(m);
  // 84 header bytes plus 3 of payload.
  ASSERT_EQ(b.size(), 87u);
  EXPECT_EQ(b[0], 5);
  EXPECT_EQ((std::vector<uint8_t>(b.begin() + 1, b.begin() + 4)), (std::vector<uint8_t>{0, 0, 0}));
  // The local address starts at 36, so its mapped marker sits at 46 and 47 and the IPv4 bytes
  // begin at 48.
  EXPECT_EQ(b[46], 0xff);
  EXPECT_EQ(b[47], 0xff);
  EXPECT_EQ(b[48], 192);
  EXPECT_EQ(b[52], 0x12);
  EXPECT_EQ(b[53], 0x34);
  // The target ID fills 72 to 75 high byte first, and the nonce follows directly at 76.
  EXPECT_EQ(b[72], 1);
  EXPECT_EQ(b[75], 4);
  EXPECT_EQ(b[76], 1);
  auto d = DecodeP2PMessage(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Subtype, m.Subtype);
  EXPECT_EQ(d->PublicKey, m.PublicKey);
  EXPECT_EQ(d->LocalIP, m.LocalIP);
  EXPECT_EQ(d->LocalPort, m.LocalPort);
  EXPECT_EQ(d->ObservedIP, m.ObservedIP);
  EXPECT_EQ(d->ObservedPort, m.ObservedPort);
  EXPECT_EQ(d->TargetID, m.TargetID);
  EXPECT_EQ(d->Nonce, m.Nonce);
  EXPECT_EQ(d->Payload, m.Payload);
  // One byte short of the header is refused, while exactly 84 bytes decode with an empty payload.
  EXPECT_FALSE(DecodeP2PMessage(std::span(b).first(83)));
  auto h = DecodeP2PMessage(std::span(b).first(84));
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->Payload.empty());
}

TEST(P2PCandidatePayload, EncodeRules) {
  struct Case {
    const char* name;
    std::vector<netip::AddrPort> in;
    int count;  // -1: empty result
  };
  // Each row exercises one skip or merge rule of the encoder. Count is the number of entries
  // expected to survive.
  const std::vector<Case> cases = {
      {"empty list", {}, -1},
      {"all port 0", {AP("10.0.0.1:0"), AP("[2001:db8::1]:0")}, -1},
      {"4-byte and mapped forms are one", {AP("192.0.2.1:51820"), AP("[::ffff:192.0.2.1]:51820")}, 1},
      {"zone dropped before dedup", {AP("[fe80::1%eth0]:5"), AP("[fe80::1]:5")}, 1},
      {"invalid address skipped", {netip::AddrPort(), AP("10.0.0.1:1")}, 1},
      {"ports differ", {AP("10.0.0.1:1"), AP("10.0.0.1:2")}, 2},
  };
  for (const auto& c : cases) {
    const auto b = EncodeP2PCandidatePayload(c.in);
    if (c.count < 0) {
      EXPECT_TRUE(b.empty()) << c.name;
      continue;
    }
    // Five bytes of magic and count, then 18 per entry, so one survivor gives 23 bytes.
    ASSERT_EQ(b.size(), 5u + 18u * static_cast<size_t>(c.count)) << c.name;
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "NPC1") << c.name;
    EXPECT_EQ(b[4], c.count) << c.name;
  }
  // A mapped IPv4 is written mapped and read back as 4 bytes.
  const auto b = EncodeP2PCandidatePayload(std::vector{AP("[::ffff:192.0.2.1]:51820")});
  const auto back = DecodeP2PCandidatePayload(b, 0);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_TRUE(back[0].Addr().Is4());
  EXPECT_EQ(back[0].String(), "192.0.2.1:51820");
}

TEST(P2PCandidatePayload, CountLimitsAndEnvelope) {
  std::vector<netip::AddrPort> many;
  for (int i = 0; i < 300; ++i) {
    // Spreads the index over the last two octets, so 256 becomes 10.0.1.0. All 300 pairs are
    // distinct and no port is 0, so only the count limit can drop any.
    many.emplace_back(netip::AddrFrom4({10, 0, static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i % 256)}),
                      static_cast<uint16_t>(1000 + i));
  }
  const auto b255 = EncodeP2PCandidatePayload(many);
  ASSERT_EQ(b255[4], 255);
  const auto dec = DecodeP2PCandidatePayload(b255, 0);
  ASSERT_EQ(dec.size(), 255u);
  EXPECT_EQ(dec.front(), many.front());
  // Input order is kept and the cut falls at the end, so index 254 is the last one written.
  EXPECT_EQ(dec.back(), many[254]);
  // 255 candidates do not fit the envelope; 61 do, 62 do not.
  P2PMessage reg;
  reg.Subtype = P2PSubtypeRegister;
  reg.Payload = b255;
  EXPECT_FALSE(frameP2PControlPayload(Encode(reg)));
  reg.Payload = EncodeP2PCandidatePayload(std::span(many).first(61));
  const auto e61 = Encode(reg);
  // 84 + 5 + 18 * 61 = 1187. One more candidate makes 1205, which the framing refuses.
  EXPECT_EQ(e61.size(), 1187u);
  EXPECT_TRUE(frameP2PControlPayload(e61));
  reg.Payload = EncodeP2PCandidatePayload(std::span(many).first(62));
  EXPECT_FALSE(frameP2PControlPayload(Encode(reg)));
  // No candidates: the register message is the bare header.
  reg.Payload = EncodeP2PCandidatePayload(std::vector{AP("10.0.0.1:0")});
  EXPECT_EQ(Encode(reg).size(), 84u);
}

TEST(P2PCandidatePayload, DecodeRefusals) {
  auto two = EncodeP2PCandidatePayload(std::vector{AP("10.0.0.1:1"), AP("10.0.0.2:2")});
  // Four leading bytes stand ahead of the list, so only offset 4 lines up with the magic.
  std::vector<uint8_t> withPrefix = {0, 0, 0, 0};
  withPrefix.insert(withPrefix.end(), two.begin(), two.end());
  EXPECT_EQ(DecodeP2PCandidatePayload(withPrefix, 4).size(), 2u);
  EXPECT_TRUE(DecodeP2PCandidatePayload(withPrefix, 0).empty()) << "wrong magic";
  EXPECT_TRUE(DecodeP2PCandidatePayload(withPrefix, -1).empty());
  // An offset past the end fails the size check before any byte is read.
  EXPECT_TRUE(DecodeP2PCandidatePayload(withPrefix, 1000).empty());
  auto cut = two;
  cut[4] = 3;  // says 3, holds 2
  EXPECT_TRUE(DecodeP2PCandidatePayload(cut, 0).empty());
  auto portZero = two;
  // Bytes 16 and 17 of the first entry hold its port. Zeroing them drops that entry alone, and the
  // second still decodes.
  portZero[5 + 16] = portZero[5 + 17] = 0;
  ASSERT_EQ(DecodeP2PCandidatePayload(portZero, 0).size(), 1u);
  auto trailing = two;
  trailing.push_back(0xee);
  // Surplus bytes after the counted entries do not spoil the list.
  EXPECT_EQ(DecodeP2PCandidatePayload(trailing, 0).size(), 2u);
}

TEST(P2PPeerList, AcceptanceTable) {
  PeerListEntry e;
  e.ID = 7;
  e.PublicKey = Key(3);
  e.LocalAddr = AP("192.168.1.5:51820");
  e.ObservedAddr = AP("198.51.100.7:40000");
  e.NATType = 4;
  e.P2PCapable = 1;
  e.AssignedIP = {10, 0, 0, 7};
  const std::vector<PeerListEntry> two = {e, e};
  const auto b = EncodeP2PPeerList(two);
  // A 4-byte count plus two 78-byte entries.
  ASSERT_EQ(b.size(), 160u);
  auto ok = DecodeP2PPeerList(b);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].ID, 7u);
  EXPECT_EQ((*ok)[0].PublicKey, Key(3));
  EXPECT_EQ((*ok)[0].LocalAddr, e.LocalAddr);
  EXPECT_TRUE((*ok)[0].ObservedAddr.Addr().Is4());
  EXPECT_EQ((*ok)[0].ObservedAddr, e.ObservedAddr);
  EXPECT_EQ((*ok)[0].NATType, 4);
  EXPECT_EQ((*ok)[0].AssignedIP, e.AssignedIP);
  // One byte missing from the second entry refuses the whole list, including the intact first one.
  EXPECT_FALSE(DecodeP2PPeerList(std::span(b).first(159)));
  EXPECT_FALSE(DecodeP2PPeerList(std::span(b).first(3)));
  const std::vector<uint8_t> empty = {0, 0, 0, 0};
  auto none = DecodeP2PPeerList(empty);
  // A count of 0 is a valid list, so the optional is set but holds no entries.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Holds all 4097 entries in full, so the refusal below comes from the count limit and not from a
  // short buffer.
  std::vector<uint8_t> big(4 + 78 * 4097, 0);
  big[2] = 0x10;
  big[3] = 0x01;  // 4097
  EXPECT_FALSE(DecodeP2PPeerList(big));
  big[3] = 0x00;  // 4096 fits
  // The same buffer now has 78 bytes to spare, which the decoder accepts.
  auto max = DecodeP2PPeerList(big);
  ASSERT_TRUE(max);
  EXPECT_EQ(max->size(), 4096u);
  // 14 entries fit one message, 15 do not.
  P2PMessage m;
  m.Subtype = P2PSubtypePeerList;
  m.Payload = EncodeP2PPeerList(std::vector<PeerListEntry>(14, e));
  // 84 + 4 + 14 * 78 = 1180. A fifteenth entry brings it to 1258.
  EXPECT_EQ(Encode(m).size(), 1180u);
  m.Payload = EncodeP2PPeerList(std::vector<PeerListEntry>(15, e));
  EXPECT_FALSE(frameP2PControlPayload(Encode(m)));
}

TEST(P2PPeerNames, ApplyTable) {
  P2PNameTable names;
  // Present beforehand, so the blank name below has something to remove.
  names[Key(2)] = "old";
  const std::vector<PeerNameEntry> entries = {
      {Key(1), "  alpha\t"},
      {Key(2), "   "},       // blanks remove
      {Key(0), "ignored"},     // all-zero key
      {Key(3), "b\xff" "eta"},  // invalid byte dropped
  };
  applyP2PPeerNames(EncodeP2PPeerNames(entries), names);
  // Checked before the lookups with [], which would themselves insert a missing key and change the
  // size.
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(names[Key(1)], "alpha");
  EXPECT_EQ(names[Key(3)], "beta");
  EXPECT_FALSE(names.contains(Key(2)));
  EXPECT_FALSE(names.contains(Key(0)));

  // A last entry cut short: the earlier ones apply.
  P2PNameTable cut;
  auto b = EncodeP2PPeerNames(std::vector<PeerNameEntry>{{Key(4), "four"}, {Key(5), "five"}});
  // The length byte still says 4 while only three characters of the last name remain.
  b.pop_back();
  applyP2PPeerNames(b, cut);
  EXPECT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[Key(4)], "four");
  // Under 2 bytes: nothing.
  applyP2PPeerNames(std::vector<uint8_t>{1}, cut);
  EXPECT_EQ(cut.size(), 1u);
  // Count larger than the entries present: stops at the end.
  auto more = EncodeP2PPeerNames(std::vector<PeerNameEntry>{{Key(6), "six"}});
  // Overwrites the low byte of the count, which now claims nine entries where one exists.
  more[1] = 9;
  applyP2PPeerNames(more, cut);
  EXPECT_EQ(cut[Key(6)], "six");
}

TEST(P2PPeerNames, TableCap) {
  P2PNameTable names;
  // Starts at 1 so that no key is all zero, and fills the table directly, bypassing the limit that
  // applyP2PPeerNames applies.
  for (uint32_t i = 1; i <= 4097; ++i) {
    NoisePublicKey k;
    std::memcpy(k.b.data(), &i, 4);
    names[k] = "n";
  }
  applyP2PPeerNames(EncodeP2PPeerNames(std::vector<PeerNameEntry>{{Key(9), "late"}}), names);
  // The table is already over MaxPeerNames, so the pass stops before reading its first entry.
  // Key(9) repeats 9 in every byte and matches none of the counter keys.
  EXPECT_FALSE(names.contains(Key(9)));
}

}  // namespace
}  // namespace rodiravo::wg::device
