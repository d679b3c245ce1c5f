/*
 * Pins the exact text, JSON and stored forms of nusp values, and the behaviour of the messages and
 * path registries that use them. Tables pair an input with its expected output, and a loop below
 * each table checks the rows. Addresses are built by small byte helpers, while blobs of a wrong
 * length enter through a helper that goes round the typed constructors. The message test that
 * expects field ids installs a process-wide registry first and holds it for the whole test; the
 * registry tests build local tables and leave the process-wide one alone.
 */
#include "internal/nusp/values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "internal/nusp/registry.hpp"

namespace rodiravo::nusp {
namespace {

using B = std::vector<uint8_t>;

// Installs a small registry for one test and puts the empty one back.
class RegistryScope {
 public:
  // The registry is shared by the whole process, so the object has to outlive every step that
  // depends on its ids. The destructor also runs when an ASSERT leaves the test early, so the next
  // test starts with the empty registry.
  explicit RegistryScope(std::vector<std::string> paths) { SetProcessRegistry(BuildRegistry(std::move(paths))); }
  ~RegistryScope() { SetProcessRegistry(BuildRegistry({})); }
};

// Puts a tag and a blob together directly, so a table can hold pairs the typed constructors would
// not give, such as a three-byte kIP4 or a tag of 99.
Value raw(TypeTag tag, std::string blob) { return Value::FromParts(tag, 0, 0, std::move(blob)); }

TEST(ValueToString, Table) {
  B mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value{}, ""},
      {Bool(false), "false"},
      {Bool(true), "true"},
      {Uint(0), "0"},
      {Uint(UINT64_MAX), "18446744073709551615"},
      {Int(-42), "-42"},
      {Int(INT64_MIN), "-9223372036854775808"},
      {Float(0.1), "0.1"},
      {Float(100), "100"},
      {Float(-0.5), "-0.5"},
      {Float(1e21), "1000000000000000000000"},
      {Float(1e-7), "0.0000001"},
      {Float(std::nan("")), "NaN"},
      {Float(std::numeric_limits<double>::infinity()), "+Inf"},
      {Float(-std::numeric_limits<double>::infinity()), "-Inf"},
      {String("a b"), "a b"},
      {Bytes(B{0x00, 0xAB, 0x0F}), "00ab0f"},
      {Bytes(B{}), ""},
      {Time(Instant{}), "1970-01-01T00:00:00Z"},
      {Time(Instant(std::chrono::nanoseconds(1700000000999999999LL))), "2023-11-14T22:13:20Z"},
      {Time(Instant(std::chrono::nanoseconds(-1))), "1969-12-31T23:59:59Z"},
      {Time(Instant(std::chrono::seconds(951782400))), "2000-02-29T00:00:00Z"},
      {IP4(B{192, 0, 2, 1}), "192.0.2.1"},
      {IP6(B{1, 2, 3, 4}), "1.2.3.4"},
      {IP6(mapped), "1.2.3.4"},
      {raw(TypeTag::kIP4, "abc"), ""},
      {raw(TypeTag::kIP6, std::string(15, '\0')), ""},
      {IP4Prefix(B{203, 0, 113, 0}, B{255, 255, 255, 0}), "203.0.113.0/24"},
      {IP6Prefix(B{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                 B{255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0}),
       "2001:db8::/64"},
      {raw(TypeTag::kIP4Prefix, "abcd"), ""},
      {raw(TypeTag::kIP6Prefix, std::string(16, '\0')), ""},
      {MAC(B{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}), "00:1a:2b:3c:4d:5e"},
      {raw(TypeTag::kMAC, ""), ""},
      {raw(TypeTag::kMAC, "\x01\x02"), "01:02"},
      {List({Uint(1), String("a"), List({Int(2), Int(3)})}), "1,a,2,3"},
      {List({}), ""},
      {raw(static_cast<TypeTag>(99), "xyz"), "xyz"},
  };
  // The tag goes into the failure message because several rows expect the same empty text.
  for (const auto& c : cases) {
    EXPECT_EQ(ValueToString(c.v), c.want) << "tag " << int(c.v.Tag);
  }
}

// Writes each group high byte first, so 0x2001 becomes 0x20, 0x01. The number of groups is not
// checked here; eight are needed for a 16-byte address.
B v6(std::initializer_list<uint16_t> groups) {
  B b;
  for (uint16_t g : groups) {
    b.push_back(static_cast<uint8_t>(g >> 8));
    b.push_back(static_cast<uint8_t>(g));
  }
  return b;
}

TEST(ValueToString, IPv6Forms) {
  struct Case {
    B addr;
    std::string want;
  } cases[] = {
      {v6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0}), "2001:db8::"},
      {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},  // first run wins a tie
      {v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {v6({1, 0, 0, 2, 0, 0, 0, 3}), "1:0:0:2::3"},                      // longest run wins
      {v6({0xfe80, 0, 0, 0, 0xabcd, 0x12, 0, 0}), "fe80::abcd:12:0:0"},
      {v6({0, 0, 0, 0, 0, 0, 1, 2}), "::1:2"},          // glibc writes ::0.1.0.2
      {v6({0, 0, 0, 0, 0, 0xffff, 0, 0}), "0.0.0.0"},  // mapped
      {v6({0, 0, 0, 0, 0, 0xfffe, 0x102, 0x304}), "::fffe:102:304"},
      {v6({0x2001, 0xDB8, 0xABCD, 0xEF01, 0x2345, 0x6789, 0xAAAA, 0xFFFF}),
       "2001:db8:abcd:ef01:2345:6789:aaaa:ffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValueToString(IP6(c.addr)), c.want);
}

TEST(Constructors, AddressForms) {
  // Sixteen bytes without the ::ffff: prefix have no IPv4 form, so IP4 must answer with a null
  // value rather than cut the address down. Lengths that fit neither family give null too.
  B notMapped = v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(IP4(notMapped).Tag, TypeTag::kNull);
  EXPECT_EQ(IP4(B{1, 2, 3}).Tag, TypeTag::kNull);
  EXPECT_EQ(IP6(B{1, 2, 3, 4, 5}).Tag, TypeTag::kNull);
  Value m = IP6(B{10, 0, 0, 1});
  ASSERT_EQ(m.AsString().size(), 16u);
  EXPECT_EQ(m.AsIP6()->at(10), 0xff);
  // The way back: a mapped address given to IP4 shrinks to its last four bytes, after which AsIP6
  // has nothing to return.
  Value four = IP4(v6({0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001}));
  EXPECT_EQ(ValueToString(four), "10.0.0.1");
  EXPECT_EQ(four.AsIP4(), (std::array<uint8_t, 4>{10, 0, 0, 1}));
  EXPECT_FALSE(four.AsIP6());

  struct Prefix {
    B addr, mask;
    bool six;
    std::string want;
  } prefixes[] = {
      {{10, 1, 0, 0}, {255, 255, 0, 255}, false, "10.1.0.0/0"},  // not canonical
      {{10, 1, 0, 0}, {255, 255, 0xF0, 0}, false, "10.1.0.0/20"},
      {{10, 1, 0, 0}, {255, 0xE8, 0, 0}, false, "10.1.0.0/0"},  // ones not first
      {{10, 0, 0, 0}, {}, false, "10.0.0.0/0"},
      {{1, 2, 3}, {255, 255, 255, 0}, false, "0.0.0.0/24"},
      {{10, 0, 0, 0}, B(12, 0xff), false, "10.0.0.0/96"},
      // a 16-byte mask with an IPv4 network counts its first 96 bits too
      {{10, 0, 0, 0}, B{255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0}, true,
       "10.0.0.0/120"},
      {{1, 2, 3}, {255}, true, "::/8"},
  };
  for (const auto& p : prefixes) {
    Value v = p.six ? IP6Prefix(p.addr, p.mask) : IP4Prefix(p.addr, p.mask);
    // A stored prefix is the address plus one length byte: 16 + 1 for IPv6 and 4 + 1 for IPv4,
    // even when the address given was malformed.
    EXPECT_EQ(v.AsString().size(), p.six ? 17u : 5u);
    EXPECT_EQ(ValueToString(v), p.want);
  }

  // MAC always stores six bytes: longer input is cut after the sixth and shorter input is filled
  // up with zeros.
  EXPECT_EQ(ValueToString(MAC(B{1, 2, 3, 4, 5, 6, 7, 8})), "01:02:03:04:05:06");
  EXPECT_EQ(ValueToString(MAC(B{1, 2, 3, 4})), "01:02:03:04:00:00");
  EXPECT_EQ(ValueToString(MAC(B{})), "00:00:00:00:00:00");
}

// An accessor that does not fit the tag gives the zero value of its type and no error. Int and
// Uint are the exception: each reads the other's 64 bits unchanged, so UINT64_MAX comes back as
// -1.
TEST(Accessors, DoNotConvert) {
  EXPECT_EQ(Uint(5).AsString(), "");
  EXPECT_EQ(Uint(5).AsFloat(), 0);
  EXPECT_FALSE(Uint(1).AsBool());
  EXPECT_FALSE(String("true").AsBool());
  EXPECT_TRUE(Bool(true).AsBool());
  EXPECT_EQ(Uint(UINT64_MAX).AsInt(), -1);
  EXPECT_EQ(Int(-1).AsUint(), UINT64_MAX);
  EXPECT_EQ(String("x").AsTime(), Instant{});
  EXPECT_TRUE(Uint(3).AsList().empty());
  // For an address, AsString hands out the stored bytes and not the dotted text; that is the job
  // of ValueToString.
  EXPECT_EQ(IP4(B{1, 2, 3, 4}).AsString(), std::string("\x01\x02\x03\x04"));
}

TEST(MarshalJSON, Forms) {
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value{}, R"({"tag":0,"value":null})"},
      {Bool(true), R"({"tag":2,"value":true})"},
      {Uint(7), R"({"tag":3,"value":7})"},
      {Int(-7), R"({"tag":4,"value":-7})"},
      {Float(0.5), R"({"tag":5,"value":0.5})"},
      {Float(1e21), R"({"tag":5,"value":1e+21})"},
      {Float(1e-7), R"({"tag":5,"value":1e-7})"},
      {String("x"), R"({"tag":6,"value":"x"})"},
      {String("<a\"\n\x01>"), R"({"tag":6,"value":"\u003ca\"\n\u0001\u003e"})"},
      {String("\xff"), R"({"tag":6,"value":"\ufffd"})"},
      {String("é"), "{\"tag\":6,\"value\":\"é\"}"},
      {Time(Instant{}), R"({"tag":8,"value":"1970-01-01T00:00:00Z"})"},
      {List({Uint(1), String("a")}), R"({"tag":14,"value":[{"tag":3,"value":1},{"tag":6,"value":"a"}]})"},
  };
  for (const auto& c : cases) {
    auto got = c.v.MarshalJSON();
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(*got, c.want);
  }
  // JSON has no NaN or infinity, so there is no result at all. One such element inside a list
  // makes the whole list fail.
  EXPECT_FALSE(Float(std::nan("")).MarshalJSON());
  EXPECT_FALSE(List({Float(std::numeric_limits<double>::infinity())}).MarshalJSON());
}

// Floats print the shortest digits that read back as the same number, in
// plain notation in the text form and, in JSON, up to 1e21.
TEST(ValuesTest, FloatShortestDigits) {
  auto zeros = [](size_t n) { return std::string(n, '0'); };
  // Several rows sit on rounding edges. 9007199254740993 is 2^53 + 1, which a double cannot hold,
  // so the literal itself is already ...992. The largest double prints 17 digits and 292 zeros,
  // 309 digits in all, and negative zero keeps its sign.
  struct Case {
    double f;
    std::string text, json;
  } cases[] = {
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {1e23, "1" + zeros(23), "1e+23"},
      {1.2345678901234568e20, "123456789012345680000", "123456789012345680000"},
      {123456789.12345679, "123456789.12345679", "123456789.12345679"},
      {9007199254740993.0, "9007199254740992", "9007199254740992"},
      {1.7976931348623157e308, "17976931348623157" + zeros(292), "1.7976931348623157e+308"},
      {5e-324, "0." + zeros(323) + "5", "5e-324"},
      {-2.2250738585072014e-308, "-0." + zeros(307) + "22250738585072014", "-2.2250738585072014e-308"},
      {-0.0, "-0", "-0"},
      {1e17, "1" + zeros(17), "1" + zeros(17)},
      {9.999999999999999e20, "9999999999999999" + zeros(5), "9999999999999999" + zeros(5)},
      {1e21, "1" + zeros(21), "1e+21"},
      {1e-6, "0.000001", "0.000001"},
      {9.9e-7, "0.00000099", "9.9e-7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValueToString(Float(c.f)), c.text) << c.f;
    EXPECT_EQ(*Float(c.f).MarshalJSON(), R"({"tag":5,"value":)" + c.json + "}") << c.f;
  }
  // Every power of ten is a 1 and zeros in the text form; in JSON up to 1e20.
  for (int k = -7; k <= 300; ++k) {
    // Parsing the text gives the double nearest to the power of ten, where repeated multiplication
    // by ten would gather rounding errors.
    const double f = std::strtod(("1e" + std::to_string(k)).c_str(), nullptr);
    // For k = 3 this is 1000; for k = -7 it is "0.", six zeros and a 1.
    const std::string want = k >= 0 ? "1" + zeros(static_cast<size_t>(k)) : "0." + zeros(static_cast<size_t>(-k - 1)) + "1";
    EXPECT_EQ(ValueToString(Float(f)), want) << k;
    EXPECT_EQ(std::strtod(want.c_str(), nullptr), f) << k;
    // Within 1e-6 to 1e20 both forms agree; outside it JSON changes to an exponent, as the rows
    // for 9.9e-7 and 1e21 show.
    if (k >= -6 && k <= 20) {
      EXPECT_EQ(*Float(f).MarshalJSON(), R"({"tag":5,"value":)" + want + "}") << k;
    }
  }
  // JSON's plain range ends below 1e21; every step reads back exactly.
  for (double f = 1e17; f < 1e21; f *= 1.37) {
    auto json = Float(f).MarshalJSON();
    ASSERT_TRUE(json);
    // The text before the number, {"tag":5,"value":, is 17 characters long, and the closing brace
    // makes 18 to take off the length.
    std::string num = json->substr(17, json->size() - 18);
    EXPECT_EQ(num.find_first_not_of("0123456789."), std::string::npos) << num;
    EXPECT_EQ(std::strtod(num.c_str(), nullptr), f) << num;
    EXPECT_EQ(num, ValueToString(Float(f)));
  }
}

// The match is exact and case sensitive, and a name that is not known falls back to kString:
// "boolean" gives kFalse, but "Boolean" gives kString.
TEST(TagForParamType, Table) {
  struct Case {
    std::string_view type;
    TypeTag want;
  } cases[] = {
      {"boolean", TypeTag::kFalse},      {"int", TypeTag::kInt},           {"long", TypeTag::kInt},
      {"unsignedInt", TypeTag::kUint},   {"unsignedLong", TypeTag::kUint}, {"StatsCounter", TypeTag::kUint},
      {"decimal", TypeTag::kFloat},      {"base64", TypeTag::kBytes},      {"hexBinary", TypeTag::kBytes},
      {"dateTime", TypeTag::kTime},      {"IPv4Address", TypeTag::kIP4},   {"IPv6Address", TypeTag::kIP6},
      {"IPv4Prefix", TypeTag::kIP4Prefix}, {"IPv6Prefix", TypeTag::kIP6Prefix},
      {"MACAddress", TypeTag::kMAC},     {"list", TypeTag::kList},         {"string", TypeTag::kString},
      {"Alias", TypeTag::kString},       {"Boolean", TypeTag::kString},
  };
  for (const auto& c : cases) EXPECT_EQ(TagForParamType(c.type), c.want) << c.type;
  EXPECT_EQ(TypeTagName(TypeTag::kIP6Prefix), "ip6-prefix");
  EXPECT_EQ(TypeTagName(static_cast<TypeTag>(15)), "unknown");
}

// Ids follow the sorted order of the registered paths, so HostName is 1 and Time.Enable is 2. The
// scope must come before the fields are set, or there would be no ids to find.
TEST(Message, SetByPath) {
  RegistryScope reg({"Device.DeviceInfo.HostName", "Device.Time.Enable"});
  Message m = NewMessage();
  m.SetString("Device.DeviceInfo.HostName", "a");
  m.SetUint("Device.IP.Interface.1.MTU", 1500);
  m.SetBool("Device.Time.Enable", true);
  // Setting a path again replaces the value in its old place, so there are three fields and not
  // four, in the order of their first Set.
  m.SetString("Device.DeviceInfo.HostName", "b");
  ASSERT_EQ(m.Fields().size(), 3u);
  EXPECT_EQ(m.Fields()[0].Path, "Device.DeviceInfo.HostName");
  EXPECT_EQ(m.Fields()[0].ID(), 1);
  EXPECT_EQ(m.Fields()[0].Val, String("b"));
  EXPECT_EQ(m.Fields()[1].ID(), 0);  // instance paths are never registered
  EXPECT_EQ(m.Fields()[2].ID(), 2);
  EXPECT_FALSE(m.Get("device.deviceinfo.hostname"));  // byte for byte
  EXPECT_FALSE(m.Get("Device.Missing"));
  EXPECT_EQ(m.Get("Device.IP.Interface.1.MTU")->AsUint(), 1500u);

  // A replaced value keeps the field's id even after ids were cleared.
  m.ResetAllFieldIDs();
  // The registry still lists this path under id 1, but replacing a value does not look the id up
  // again, so it stays 0.
  m.SetString("Device.DeviceInfo.HostName", "c");
  EXPECT_EQ(m.Fields()[0].ID(), 0);
  for (const Field& f : m.Fields()) EXPECT_EQ(f.ID(), 0);
}

TEST(Message, FirstMatchWithDuplicatesAndDirectEdits) {
  Message m;
  auto& fs = m.MutableFields();
  fs.emplace_back("P", Uint(1));
  fs.emplace_back("Q", Uint(2));
  fs.emplace_back("P", Uint(3));  // a duplicate, as a decoder may produce
  // With a path present twice, Set and Get both act on the first; the later P keeps its 3.
  m.Set("P", Uint(9));
  EXPECT_EQ(m.Fields()[0].Val, Uint(9));
  EXPECT_EQ(m.Fields()[2].Val, Uint(3));
  EXPECT_EQ(m.Get("P")->AsUint(), 9u);

  // Edits through MutableFields after the index was built are seen.
  m.MutableFields().insert(m.MutableFields().begin(), Field("Q", Uint(7)));
  // The list was Q=7, P=9, Q=2, P=3, and this renames P=9 to R. The first Q is now at 0 and the
  // first P at 3, so positions remembered from before the edits (P at 0, Q at 1) would change the
  // wrong fields.
  m.MutableFields()[1].Path = "R";
  m.Set("Q", Uint(8));
  m.Set("P", Uint(10));
  ASSERT_EQ(m.Fields().size(), 4u);
  EXPECT_EQ(m.Fields()[0].Val, Uint(8));
  EXPECT_EQ(m.Fields()[1].Path, "R");
  EXPECT_EQ(m.Fields()[2].Val, Uint(2));
  EXPECT_EQ(m.Fields()[3].Val, Uint(10));

  // Copies keep fields; both sides go on independently.
  Message c = m;
  c.Set("Z", Uint(1));
  m.Set("P", Uint(11));
  EXPECT_EQ(c.Fields().size(), 5u);
  EXPECT_EQ(m.Fields().size(), 4u);
  EXPECT_EQ(c.Get("P")->AsUint(), 10u);

  // A moved-from message is empty and can be built again.
  Message moved = std::move(c);
  EXPECT_EQ(moved.Fields().size(), 5u);
  // P was the fourth field before the move. A position kept from then would point past the end of
  // the emptied list, so this Set has to append.
  c.Set("P", Uint(1));
  ASSERT_EQ(c.Fields().size(), 1u);
  EXPECT_EQ(c.Get("P")->AsUint(), 1u);
  moved.Set("P", Uint(12));
  EXPECT_EQ(moved.Fields().size(), 5u);
  EXPECT_EQ(moved.Get("P")->AsUint(), 12u);
}

TEST(Message, ManyFieldsKeepOrderAndFirstMatch) {
  Message m;
  constexpr int kN = 50000;
  // Searching the list from the start for each new path would take about 1.25 billion comparisons
  // in this loop alone, so the test is practical just as long as Set finds paths quickly.
  for (int i = 0; i < kN; ++i) m.SetInt("Device.X." + std::to_string(i) + ".V", i);
  for (int i = 0; i < kN; i += 7) m.SetInt("Device.X." + std::to_string(i) + ".V", -i);
  ASSERT_EQ(m.Fields().size(), static_cast<size_t>(kN));
  for (int i = 0; i < kN; ++i) {
    const Field& f = m.Fields()[i];
    ASSERT_EQ(f.Path, "Device.X." + std::to_string(i) + ".V");
    // Every seventh value was overwritten in place: field 7 holds -7 and field 8 still holds 8.
    ASSERT_EQ(f.Val.AsInt(), i % 7 == 0 ? -i : i);
  }
  EXPECT_EQ(m.Get("Device.X.49999.V")->AsInt(), 49999);
}

// An id is the path's position in byte order, counted from 1; 0 means not registered. The expected
// fingerprints are fixed numbers, so a change in how they are computed shows up here.
TEST(Registry, SortedIdsAndFingerprint) {
  auto r = BuildRegistry({"Device.Z", "Device.\xC3\xA9", "Device.A", "Device.AB"});
  EXPECT_EQ(r->IDFor("Device.A"), 1);
  EXPECT_EQ(r->IDFor("Device.AB"), 2);  // shorter first on a common prefix
  EXPECT_EQ(r->IDFor("Device.Z"), 3);
  // 0xC3 sorts after 'Z' as an unsigned byte; compared as signed char it would be negative and
  // come first.
  EXPECT_EQ(r->IDFor("Device.\xC3\xA9"), 4);  // bytes compare unsigned
  EXPECT_EQ(r->IDFor("device.a"), 0);
  EXPECT_EQ(r->Fingerprint(), 0x40bd);
  EXPECT_EQ(r->PathForID(4), "Device.\xC3\xA9");
  EXPECT_FALSE(r->PathForID(0));
  EXPECT_FALSE(r->PathForID(5));
  EXPECT_EQ(BuildRegistry({})->Fingerprint(), 0x9dc5);
  EXPECT_EQ(BuildRegistry({"A", "Device.Time.Enable", "Device.DeviceInfo.HostName"})->Fingerprint(), 0xf8cf);
  EXPECT_EQ(BuildRegistry({})->IDFor("Device.A"), 0);
  // Repeats are not merged: the sorted list is A, B, B with ids 1, 2, 3, and the lookup gives 3.
  EXPECT_EQ(BuildRegistry({"Device.B", "Device.A", "Device.B"})->IDFor("Device.B"), 3);  // the last of a repeat
}

// Past 65,535 paths the sorted rest stay unregistered; every id is found.
TEST(Registry, FullTable) {
  std::vector<std::string> paths;
  // Starting at 100000 keeps all numbers six digits long, so byte order equals numeric order and
  // path i gets id i + 1.
  for (int i = 0; i < 70000; ++i) paths.push_back("Device.P" + std::to_string(100000 + i));
  auto r = BuildRegistry(paths);
  ASSERT_EQ(r->Size(), 65535u);
  // The counter is 32 bits wide because a uint16_t could never pass 65535 and the loop would not
  // end.
  for (uint32_t id = 1; id <= 65535; ++id) ASSERT_EQ(r->IDFor(*r->PathForID(uint16_t(id))), id);
  EXPECT_EQ(r->IDFor("Device.P165534"), 65535);
  EXPECT_EQ(r->IDFor("Device.P165535"), 0);
  EXPECT_EQ(r->IDFor("Device.P169999"), 0);
}

}  // namespace
}  // namespace rodiravo::nusp
