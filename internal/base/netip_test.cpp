/*
 * Feeds literal text to the address, prefix and address-with-port parsers, then checks the printed
 * form, the classification, the ordering or the exact refusal text that comes back. Cases that
 * differ only in their strings sit in local tables walked by one loop, and the remaining checks
 * call a method directly on a parsed value. A result is asserted to hold a value or an error
 * before the loops read it. The tests share the process-wide zone table, which earlier tests have
 * already added to, so zone counts are compared with a reading taken beforehand.
 */
#include "internal/base/netip.hpp"

#include <gtest/gtest.h>

#include <type_traits>
#include <unordered_set>

namespace rodiravo::base::netip {
namespace {

static_assert(std::is_trivially_copyable_v<Addr>);
// Sixteen address bytes plus one 32-bit word, split into an 8-bit family and a 24-bit zone index,
// make 20. Holding the zone as a string member would break this limit and the one above.
static_assert(sizeof(Addr) <= 20);

TEST(AddrTest, ParseAndStringMatchGo) {
  const struct {
    const char* in;
    const char* want;
    // Expected BitLen(), which also pins the family: an IPv4-mapped address has to stay 128 bits
    // wide and not turn into a 32-bit one.
    int bits;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4", 32},
      {"0.0.0.0", "0.0.0.0", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"2001:DB8::1", "2001:db8::1", 128},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 128},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},      // first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128},   // a single zero group stays
      {"fe80::1%eth0", "fe80::1%eth0", 128},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 128},               // IPv4-mapped
      {"::ffff:0102:0304", "::ffff:1.2.3.4", 128},
      {"::1.2.3.4", "::102:304", 128},                          // ::/96 prints as hex
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", 128},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 128},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128},
      {"::ffff:1.2.3.4%eth0", "::ffff:1.2.3.4%eth0", 128},
  };
  for (const auto& c : cases) {
    Result<Addr> a = ParseAddr(c.in);
    ASSERT_TRUE(a.has_value()) << c.in << ": " << a.error().Text();
    EXPECT_EQ(a->String(), c.want) << c.in;
    EXPECT_EQ(a->BitLen(), c.bits);
    // Parsing the printed form must give an equal value. Equality includes the zone index, so
    // "eth0" has to be interned to the same index both times.
    Result<Addr> again = ParseAddr(a->String());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *a);
  }
  EXPECT_EQ(Addr().String(), "invalid IP");
}

// Whole messages are compared, so the "(at ...)" tail also pins where parsing stopped: "1..2.3"
// fails at ".2.3", the second dot, where a digit was due. Changing the order of the parser's
// checks can change which message an input with several faults gets.
TEST(AddrTest, RefusalsMatchGo) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", R"(ParseAddr(""): unable to parse IP)"},
      {"x", R"(ParseAddr("x"): unable to parse IP)"},
      {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
      {"01.2.3.4", R"(ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"1.2.3.04", R"(ParseAddr("1.2.3.04"): IPv4 field has octet with leading zero)"},
      {"1.2.3.256", R"(ParseAddr("1.2.3.256"): IPv4 field has value >255)"},
      {"1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
      {"1..2.3", R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
      {"1.2.3.4%eth0", R"(ParseAddr("1.2.3.4%eth0"): unexpected character (at "%eth0"))"},
      {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {"1:2:3:4:5:6:7:8:9", R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
      {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
      {"12345::", R"(ParseAddr("12345::"): each colon-separated field must have at most 4 hex digits (at "12345::"))"},
      {"1:2", R"(ParseAddr("1:2"): address string too short)"},
      {"1:", R"(ParseAddr("1:"): colon must be followed by more characters (at ":"))"},
      {"1:2:3:4:5:6:7:8::", R"(ParseAddr("1:2:3:4:5:6:7:8::"): the :: must expand to at least one field of zeros)"},
      {"1:2:3:4::5:6:7:8", R"(ParseAddr("1:2:3:4::5:6:7:8"): the :: must expand to at least one field of zeros)"},
      {"1:2:3:1.2.3.4", R"(ParseAddr("1:2:3:1.2.3.4"): embedded IPv4 address must replace the final 2 fields of the address (at "1.2.3.4"))"},
      {"::ffff:01.2.3.4", R"(ParseAddr("::ffff:01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"::g", R"(ParseAddr("::g"): each colon-separated field must have at least one digit (at "g"))"},
  };
  for (const auto& c : cases) {
    Result<Addr> a = ParseAddr(c.in);
    // The streamed text is evaluated only when the assertion fails, that is when `a` does hold an
    // address, so String() is not called on an error.
    ASSERT_FALSE(a.has_value()) << c.in << " -> " << a->String();
    EXPECT_EQ(a.error().Text(), c.want);
  }
}

TEST(AddrTest, MappedZonesAndClasses) {
  const Addr mapped = ParseAddr("::ffff:10.0.0.1").value();
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_FALSE(mapped.Is4());
  EXPECT_EQ(mapped.Unmap().String(), "10.0.0.1");
  EXPECT_TRUE(mapped.Unmap().Is4());
  // Both hold the same sixteen bytes, since IPv4 is stored in its mapped form. Only the family
  // tells them apart, so equality has to compare it.
  EXPECT_NE(mapped, mapped.Unmap());
  EXPECT_TRUE(mapped.IsPrivate());
  EXPECT_EQ(mapped.As4(), (std::array<uint8_t, 4>{10, 0, 0, 1}));
  EXPECT_EQ(AddrFrom4({1, 2, 3, 4}).As16(), ParseAddr("::ffff:1.2.3.4")->As16());

  const Addr z = ParseAddr("fe80::1%wg0").value();
  EXPECT_EQ(z.Zone(), "wg0");
  EXPECT_NE(z, ParseAddr("fe80::1").value());
  EXPECT_EQ(z.WithZone(""), ParseAddr("fe80::1").value());
  // The zone request is ignored for IPv4, not reported as an error.
  EXPECT_EQ(AddrFrom4({1, 2, 3, 4}).WithZone("eth0").Zone(), "");
  EXPECT_TRUE(z.IsLinkLocalUnicast());

  EXPECT_TRUE(ParseAddr("127.0.0.5")->IsLoopback());
  EXPECT_TRUE(ParseAddr("::1")->IsLoopback());
  EXPECT_TRUE(ParseAddr("172.31.0.1")->IsPrivate());
  EXPECT_FALSE(ParseAddr("172.32.0.1")->IsPrivate());
  EXPECT_TRUE(ParseAddr("fd00::1")->IsPrivate());
  EXPECT_TRUE(ParseAddr("224.0.0.1")->IsMulticast());
  EXPECT_TRUE(ParseAddr("ff02::1")->IsLinkLocalMulticast());
  EXPECT_TRUE(ParseAddr("0.0.0.0")->IsUnspecified());
  EXPECT_TRUE(ParseAddr("::")->IsUnspecified());
  EXPECT_TRUE(ParseAddr("10.0.0.1")->IsGlobalUnicast());  // as Go: private is still global unicast
  EXPECT_FALSE(ParseAddr("255.255.255.255")->IsGlobalUnicast());
  EXPECT_FALSE(ParseAddr("169.254.1.1")->IsGlobalUnicast());
  // The zero Addr belongs to no class, so a test built from negations (not loopback, not multicast
  // and so on) must still check validity.
  EXPECT_FALSE(Addr().IsGlobalUnicast());
}

TEST(AddrTest, ZoneLimits) {
  const std::string atCap(kMaxZoneLen, 'z');
  // One byte over the limit, so together with atCap it pins the comparison as inclusive: 255 bytes
  // pass, 256 do not.
  const std::string overCap(kMaxZoneLen + 1, 'z');
  const struct {
    std::string in;
    std::string err;  // empty: accepted
  } cases[] = {
      {"fe80::1%" + atCap, ""},
      {"fe80::1%" + overCap, "ParseAddr(\"fe80::1%" + overCap + "\"): zone too long"},
      {"::%" + overCap, "ParseAddr(\"::%" + overCap + "\"): zone too long"},
      {"fe80::1%", "ParseAddr(\"fe80::1%\"): zone must be a non-empty string"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(a) << a.error().Text();
      EXPECT_EQ(a->String(), c.in);
    } else {
      ASSERT_FALSE(a) << c.in;
      EXPECT_EQ(a.error().Text(), c.err);
    }
  }

  // Refused input interns nothing: zoned prefixes, bad addresses, long zones.
  const size_t before = InternedZones();
  // Each round uses a new zone name. A repeated name would add at most one entry, while a parser
  // that interned before refusing would show here as steady growth.
  for (int i = 0; i < 1000; ++i) {
    const std::string zone = "refused" + std::to_string(i);
    EXPECT_FALSE(ParsePrefix("fe80::1%" + zone + "/64"));
    // The zone itself is acceptable here; the second "::" makes the address bad. The zone may
    // therefore be interned only after the address part has parsed.
    EXPECT_FALSE(ParseAddr("fe80::1::2%" + zone));
    EXPECT_FALSE(ParseAddr("fe80::1%" + overCap + zone));
  }
  EXPECT_EQ(InternedZones(), before);
  auto p = ParsePrefix("fe80::1%eth9/64");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "netip.ParsePrefix(\"fe80::1%eth9/64\"): IPv6 zones cannot be present in a prefix");

  // Past the old 65,535-zone table a new valid zone still parses.
  for (int i = 0; i < 70000; ++i) ASSERT_TRUE(ParseAddr("fe80::1%z" + std::to_string(i)));
  auto late = ParseAddr("fe80::1%eth0-late");
  ASSERT_TRUE(late) << late.error().Text();
  EXPECT_EQ(late->Zone(), "eth0-late");
  // Index values this high no longer fit in 16 bits. Two parses of the same name must still agree
  // on the index, or equal addresses would compare unequal.
  EXPECT_EQ(*ParseAddr("fe80::1%z69999"), *ParseAddr("fe80::1%z69999"));
}

TEST(AddrTest, OrderNextAndHash) {
  const Addr a4 = ParseAddr("1.2.3.4").value(), b4 = ParseAddr("1.2.3.5").value(), a6 = ParseAddr("::1").value();
  // Ordering starts with bit length, so the zero Addr with length 0 comes before every valid
  // address.
  EXPECT_LT(Addr(), a4);
  EXPECT_LT(a4, b4);
  EXPECT_LT(b4, a6);  // IPv4 sorts before IPv6
  // The address bytes are equal, which leaves the zone to decide.
  EXPECT_LT(ParseAddr("fe80::1%a").value(), ParseAddr("fe80::1%b").value());
  EXPECT_EQ(a4.Next(), b4);
  EXPECT_EQ(b4.Prev(), a4);
  // The last octet overflows from 255 to 0 and carries into the third, 3 to 4.
  EXPECT_EQ(ParseAddr("1.2.3.255")->Next().String(), "1.2.4.0");
  // The carry must stop at the four IPv4 bytes. Running on into the ffff mapping bytes stored
  // before them would give a wrong address instead of the zero Addr.
  EXPECT_FALSE(ParseAddr("255.255.255.255")->Next().IsValid());
  EXPECT_FALSE(ParseAddr("0.0.0.0")->Prev().IsValid());
  EXPECT_FALSE(ParseAddr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")->Next().IsValid());
  // Four entries with a4 listed twice, so three remain if equal addresses also hash equally.
  std::unordered_set<Addr> set = {a4, b4, a6, a4};
  EXPECT_EQ(set.size(), 3u);
}

TEST(PrefixTest, ParseMaskContain) {
  const Prefix p = ParsePrefix("10.1.2.3/8").value();
  EXPECT_EQ(p.String(), "10.1.2.3/8");  // host bits kept
  EXPECT_EQ(p.Masked().String(), "10.0.0.0/8");
  EXPECT_TRUE(p.Contains(ParseAddr("10.200.0.1").value()));
  EXPECT_FALSE(p.Contains(ParseAddr("11.0.0.1").value()));
  EXPECT_FALSE(p.Contains(ParseAddr("::ffff:10.0.0.1").value()));  // families differ
  EXPECT_EQ(ParsePrefix("2001:db8::ff/60")->Masked().String(), "2001:db8::/60");
  // A /60 ends inside a byte: the fourth group keeps its top 12 bits, so 0x12ff becomes 0x12f0.
  // Masking whole bytes only would miss this.
  EXPECT_EQ(ParsePrefix("2001:db8:abcd:12ff::/60")->Masked().String(), "2001:db8:abcd:12f0::/60");
  // Lengths on a mapped address count from the start of all 128 bits: 104 is the 96 mapping bits
  // plus 8, which keeps just the first IPv4 octet.
  EXPECT_EQ(ParsePrefix("::ffff:1.2.3.4/104")->Masked().String(), "::ffff:1.0.0.0/104");
  EXPECT_TRUE(ParsePrefix("0.0.0.0/0")->Contains(ParseAddr("8.8.8.8").value()));
  EXPECT_TRUE(ParsePrefix("1.2.3.4/32")->IsSingleIP());
  // Overlap is decided on the shorter of the two lengths: over 8 bits both are 10. In the next
  // check both lengths are 16, and the second octets 0 and 1 differ.
  EXPECT_TRUE(ParsePrefix("10.0.0.0/8")->Overlaps(ParsePrefix("10.1.0.0/16").value()));
  EXPECT_FALSE(ParsePrefix("10.0.0.0/16")->Overlaps(ParsePrefix("10.1.0.0/16").value()));
  EXPECT_FALSE(ParsePrefix("fe80::/10")->Contains(ParseAddr("fe80::1%eth0").value()));  // zoned never contained
  // AddrPrefix masks, unlike ParsePrefix. Of the third octet, 77 (01001101), a /20 keeps the top
  // four bits, giving 64.
  EXPECT_EQ(AddrPrefix(ParseAddr("192.168.77.9").value(), 20)->String(), "192.168.64.0/20");
  EXPECT_FALSE(PrefixFrom(ParseAddr("1.2.3.4").value(), 33).IsValid());
  EXPECT_EQ(Prefix().String(), "invalid Prefix");

  const struct {
    const char* in;
    const char* want;
  } bad[] = {
      {"10.0.0.0", R"(netip.ParsePrefix("10.0.0.0"): no '/')"},
      {"10.0.0.0/33", R"(netip.ParsePrefix("10.0.0.0/33"): prefix length out of range)"},
      {"10.0.0.0/08", R"(netip.ParsePrefix("10.0.0.0/08"): bad bits after slash: "08")"},
      {"10.0.0.0/+8", R"(netip.ParsePrefix("10.0.0.0/+8"): bad bits after slash: "+8")"},
      {"10.0.0.0/", R"(netip.ParsePrefix("10.0.0.0/"): bad bits after slash: "")"},
      {"::/129", R"(netip.ParsePrefix("::/129"): prefix length out of range)"},
      {"fe80::%eth0/64", R"(netip.ParsePrefix("fe80::%eth0/64"): IPv6 zones cannot be present in a prefix)"},
      {"010.0.0.0/8", R"(netip.ParsePrefix("010.0.0.0/8"): ParseAddr("010.0.0.0"): IPv4 field has octet with leading zero)"},
  };
  // The last case shows nesting: the inner ParseAddr message quotes just the part before the
  // slash, the outer one the whole input.
  for (const auto& c : bad) {
    Result<Prefix> r = ParsePrefix(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(AddrPortTest, ParseAndString) {
  EXPECT_EQ(ParseAddrPort("1.2.3.4:80")->String(), "1.2.3.4:80");
  EXPECT_EQ(ParseAddrPort("[::1]:51820")->String(), "[::1]:51820");
  // The zone sits inside the brackets and must survive the split into address and port.
  EXPECT_EQ(ParseAddrPort("[fe80::1%eth0]:80")->Addr().Zone(), "eth0");
  EXPECT_EQ(ParseAddrPort("[::ffff:1.2.3.4]:1")->String(), "[::ffff:1.2.3.4]:1");
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
  const struct {
    const char* in;
    const char* want;
  } bad[] = {
      {"1.2.3.4", "not an ip:port"},
      {":80", "no IP"},
      {"1.2.3.4:", "no port"},
      {"[::1:80", "missing ]"},
      {"1.2.3.4:65536", R"(invalid port "65536" parsing "1.2.3.4:65536")"},
      {"::1:80", R"(invalid ip:port "::1:80", IPv6 addresses must be surrounded by square brackets)"},
      {"[1.2.3.4]:80", R"(invalid ip:port "[1.2.3.4]:80", square brackets can only be used with IPv6 addresses)"},
  };
  // Ports end at 65535, so 65536 is refused, not wrapped to 0. "::1:80" is refused because without
  // brackets the last group and a port look alike.
  for (const auto& c : bad) {
    Result<AddrPort> r = ParseAddrPort(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace rodiravo::base::netip
