/*
 * Tests both decoders with byte strings built in place. The small helpers encode TLVs and join
 * them, so a case can state its payload and leave the header to the helper, or spell out a broken
 * header by hand. For each protocol, one test checks a full message field by field and another
 * checks that damaged input is refused; a further LLDP test covers the text forms of IDs.
 */
#include "internal/linkdiscovery/decode.hpp"

#include <gtest/gtest.h>

namespace rodiravo::linkdiscovery {
namespace {

// Encodes an LLDP TLV: 7 bits of type, then 9 of length. Type 2 with 257 bytes gives 0x05 0x01,
// the length's ninth bit sharing the first byte. A value over 511 bytes would spill into the type
// bits.
base::Bytes tlv(int type, base::Bytes v) {
  base::Bytes out{static_cast<uint8_t>(type << 1 | v.size() >> 8), static_cast<uint8_t>(v.size())};
  out.insert(out.end(), v.begin(), v.end());
  return out;
}
base::Bytes cat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
base::Bytes str(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// Subtype 4, a MAC address, followed by its six bytes.
const base::Bytes kChassisMAC = tlv(1, {4, 0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc});
// Braces list bytes, so {5} is one subtype byte; parentheses, as in base::Bytes(15, 0), give a
// count and a value.
const base::Bytes kPortName = tlv(2, cat({{5}, str("swp7")}));
const base::Bytes kTTL120 = tlv(3, {0, 120});
const base::Bytes kEnd = tlv(0, {});

// Beyond the field values, this covers what must be passed over: the capabilities TLV of type 7,
// and the two bytes after the end TLV. Read as a header, 0xde 0xad would claim type 111 with 173
// bytes and fail the frame, so success shows that decoding stopped at the end TLV.
TEST(LLDPDecode, FullFrame) {
  base::Bytes frame = cat({{0x01, 0x80, 0xc2, 0, 0, 0x0e, 0x02, 0, 0, 0, 0, 0x09, 0x88, 0xcc},
                           kChassisMAC, kPortName, kTTL120, tlv(4, str("uplink")), tlv(5, str("sw1")),
                           tlv(6, str("Switch OS")), tlv(7, {0, 4, 0, 4}),
                           // IPv4 management address, ifIndex numbering, no OID.
                           tlv(8, {5, 1, 192, 0, 2, 7, 2, 0, 0, 0, 3, 0}),
                           tlv(8, cat({{17, 2}, base::Bytes(15, 0), {1, 2, 0, 0, 0, 0, 0}})),
                           tlv(127, {0x00, 0x12, 0x0f, 0x01, 0x03, 0x6c, 0x00, 0x00, 0x10}),
                           tlv(127, {0x00, 0x12, 0xbb, 0x01, 0x00, 0x33, 0x00}), kEnd, {0xde, 0xad}});
  auto n = DecodeLLDPFrame(frame);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(macText(n->SourceMAC), "02:00:00:00:00:09");
  EXPECT_EQ(n->ChassisIDSubtype, 4);
  EXPECT_EQ(n->ChassisID, "00:11:22:aa:bb:cc");
  EXPECT_EQ(n->PortIDSubtype, 5);
  EXPECT_EQ(n->PortID, "swp7");
  EXPECT_EQ(n->TTL, std::chrono::seconds(120));
  EXPECT_EQ(n->PortDescription, "uplink");
  EXPECT_EQ(n->SystemName, "sw1");
  EXPECT_EQ(n->SystemDescription, "Switch OS");
  ASSERT_EQ(n->ManagementAddresses.size(), 2u);
  EXPECT_EQ(ipText(n->ManagementAddresses[0]), "192.0.2.7");
  // Address length 17 is the family byte plus 16 address bytes: fifteen zeros and a 1.
  EXPECT_EQ(ipText(n->ManagementAddresses[1]), "::1");
  ASSERT_EQ(n->Organizations.size(), 2u);
  // The first three bytes become the OUI text and the fourth the subtype; only the remaining five
  // are data. This OUI is not the LLDP-MED one, so the flag stays false.
  EXPECT_EQ(n->Organizations[0], (OrganizationTLV{"00120f", 1, {0x03, 0x6c, 0x00, 0x00, 0x10}, false}));
  EXPECT_EQ(n->Organizations[1].OUI, "0012bb");
  EXPECT_TRUE(n->Organizations[1].LLDPMED);
}

// The same subtype number means different things in the two positions, so the cases put MAC and
// address forms in both the chassis and the port ID. Address IDs carry a family byte first: 1, 10,
// 0, 0, 1 is IPv4 10.0.0.1.
TEST(LLDPDecode, IDForms) {
  struct Case {
    base::Bytes chassis, port;
    std::string chassisText, portText;
  };
  const Case cases[] = {
      {tlv(1, {5, 1, 10, 0, 0, 1}), tlv(2, {3, 2, 0, 0, 0, 0, 1}), "10.0.0.1", "02:00:00:00:00:01"},
      {tlv(1, cat({{7}, str("local")})), tlv(2, {4, 1, 10, 9, 9, 9}), "local", "10.9.9.9"},
      // A MAC subtype with a wrong length stays raw bytes.
      {tlv(1, {4, 'a', 'b'}), tlv(2, cat({{7}, str("p1")})), "ab", "p1"},
  };
  for (const auto& c : cases) {
    auto n = DecodeLLDPDU(cat({c.chassis, c.port, kTTL120, kEnd}));
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(n->ChassisID, c.chassisText);
    EXPECT_EQ(n->PortID, c.portText);
  }
}

// Each case should be faulty in one way only, because the loop checks just that decoding fails and
// not with which message. The good TLVs placed before a fault bring the decoder as far as the
// check being tested.
TEST(LLDPDecode, RefusesBadInput) {
  // Hand-written headers make the broken ones: 0x06 0x02 announces a TTL of two bytes but one
  // follows, and a lone 0x08 is half a header. In the address cases, length 30 needs 37 bytes and
  // OID length 9 needs 21, while the TLV has 12.
  const std::pair<const char*, base::Bytes> cases[] = {
      {"short frame", {0x01, 0x80, 0xc2, 0, 0}},
      {"wrong ethertype", cat({base::Bytes(12, 0), {0x08, 0x00}, kChassisMAC, kPortName, kTTL120})},
      {"empty", {}},
      {"TLV past the end", cat({kChassisMAC, kPortName, {0x06, 0x02, 0}})},
      {"half a TLV header", cat({kChassisMAC, kPortName, kTTL120, {0x08}})},
      {"out of order", cat({kPortName, kChassisMAC, kTTL120})},
      {"no TTL", cat({kChassisMAC, kPortName, kEnd})},
      {"TTL of 3 bytes", cat({kChassisMAC, kPortName, tlv(3, {0, 0, 1})})},
      {"empty chassis ID", cat({tlv(1, {4}), kPortName, kTTL120})},
      {"oversized port ID", cat({kChassisMAC, tlv(2, cat({{7}, base::Bytes(256, 'x')})), kTTL120})},
      {"oversized description", cat({kChassisMAC, kPortName, kTTL120, tlv(4, base::Bytes(256, 'x'))})},
      {"short organisation TLV", cat({kChassisMAC, kPortName, kTTL120, tlv(127, {0, 0x12, 0x0f})})},
      {"management address length past TLV", cat({kChassisMAC, kPortName, kTTL120,
                                                  tlv(8, {30, 1, 192, 0, 2, 7, 2, 0, 0, 0, 3, 0})})},
      {"management OID past TLV", cat({kChassisMAC, kPortName, kTTL120,
                                       tlv(8, {5, 1, 192, 0, 2, 7, 2, 0, 0, 0, 3, 9})})},
      {"end TLV with a length", cat({kChassisMAC, kPortName, kTTL120, tlv(0, {1})})},
  };
  for (const auto& [name, in] : cases) {
    // The two cases about the Ethernet header go through the frame decoder, the rest straight to
    // the PDU. Converting to std::string compares the text of the names rather than their
    // pointers.
    auto n = name == std::string("short frame") || name == std::string("wrong ethertype") ? DecodeLLDPFrame(in)
                                                                                             : DecodeLLDPDU(in);
    EXPECT_FALSE(n) << name;
  }
  // One byte over the cap, which the decoder tests before it reads a TLV.
  EXPECT_FALSE(DecodeLLDPDU(base::Bytes(kMaxFrame + 1, 0)));
}

// The MNDP counterpart of tlv: type and length are two big-endian bytes each, so type 5 with one
// byte starts 0, 5, 0, 1.
base::Bytes mtlv(int type, base::Bytes v) {
  base::Bytes out{static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(v.size() >> 8),
                  static_cast<uint8_t>(v.size())};
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

// Types 10, 14 and 99 have no field in the record; they sit between known ones to show that
// skipping a TLV leaves the reader at the next header.
TEST(MNDPDecode, Announcement) {
  auto in = cat({{0, 0, 0, 7}, mtlv(1, {0x4c, 0x5e, 0x0c, 1, 2, 3}), mtlv(5, str("gw-office")),
                 mtlv(7, str("7.12 (stable)")), mtlv(8, str("MikroTik")), mtlv(10, {0x10, 0, 0, 0}),
                 mtlv(11, str("ABCD-1234")), mtlv(12, str("RB750Gr3")), mtlv(14, {1}),
                 mtlv(15, cat({{0xfe, 0x80}, base::Bytes(13, 0), {1}})), mtlv(16, str("ether2")),
                 mtlv(17, {192, 168, 88, 1}), mtlv(99, str("future"))});
  auto n = DecodeMNDP(in);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(macText(n->MAC), "4c:5e:0c:01:02:03");
  EXPECT_EQ(n->Identity, "gw-office");
  EXPECT_EQ(n->Version, "7.12 (stable)");
  EXPECT_EQ(n->Platform, "MikroTik");
  EXPECT_EQ(n->SoftwareID, "ABCD-1234");
  EXPECT_EQ(n->Board, "RB750Gr3");
  EXPECT_EQ(n->RemoteInterface, "ether2");
  ASSERT_EQ(n->IPv4.size(), 1u);
  EXPECT_EQ(ipText(n->IPv4[0]), "192.168.88.1");
  ASSERT_EQ(n->IPv6.size(), 1u);
  EXPECT_EQ(ipText(n->IPv6[0]), "fe80::1");
}

// Most faults follow a valid four-byte header. Four bytes alone are a discovery request, refused
// because no TLV follows. In the half-header case a good identity comes first, so an error there
// also shows that no partial record is returned.
TEST(MNDPDecode, RefusesBadInput) {
  const std::pair<const char*, base::Bytes> cases[] = {
      {"short header", {0, 0, 0}},
      {"discovery request", {0, 0, 0, 0}},
      {"TLV past the end", cat({{0, 0, 0, 1}, {0, 5, 0, 9, 'a'}})},
      {"half a TLV header", cat({{0, 0, 0, 1}, mtlv(5, str("x")), {0, 1}})},
      {"MAC of 5 bytes", cat({{0, 0, 0, 1}, mtlv(1, {1, 2, 3, 4, 5})})},
      {"IPv4 of 16 bytes", cat({{0, 0, 0, 1}, mtlv(17, base::Bytes(16, 1))})},
      {"IPv6 of 4 bytes", cat({{0, 0, 0, 1}, mtlv(15, {1, 2, 3, 4})})},
      {"oversized identity", cat({{0, 0, 0, 1}, mtlv(5, base::Bytes(256, 'x'))})},
      {"oversized datagram", base::Bytes(kMaxMNDP + 1, 0)},
  };
  for (const auto& [name, in] : cases) EXPECT_FALSE(DecodeMNDP(in)) << name;
}

}  // namespace
}  // namespace rodiravo::linkdiscovery
