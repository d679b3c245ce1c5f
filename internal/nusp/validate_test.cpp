/*
 * Checks field and message validation, first against the process schema and then against small
 * made-up indexes, and afterwards the sample values that fill schema rows. Table cases pair a path
 * and a value with the exact refusal text, and an empty text means the value is accepted. The
 * process registry is global to the binary, so tests that check fields against the process schema
 * install it first, while the synthetic ones pass an index and registry of their own. An index
 * refers into its rows, so each row vector is built whole and left in place while its index is in
 * use. The last test joins both halves: filled messages must validate, encode and decode back to
 * equal fields.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "internal/nusp/record.hpp"
#include "internal/nusp/sample.hpp"
#include "internal/nusp/schema_tables.hpp"
#include "internal/nusp/validate.hpp"

namespace rodiravo::nusp {
namespace {

// Reduces an error to the text the tables compare: empty for no error, else the Reason without its
// path. An error of another kind gets a prefix, so it cannot pass for an expected refusal and its
// own text still shows in the failure.
std::string reason(const base::Error& e) {
  if (!e) return "";
  const ValidationError* v = base::As<ValidationError>(e);
  return v != nullptr ? v->Reason : "not a validation error: " + e.Text();
}

// Other tests in this binary may install registries of their own.
void useSchemaRegistry() {
  // The schema has to be initialised before GetSchema() is asked for its registry.
  InitSchema();
  SetProcessRegistry(GetSchema().ParamRegistry);
}

// Installs the schema registry on every call, so a case does not depend on which test ran before
// it. The default id 0 stands for a path carried inline, which is the form an instance path must
// have.
base::Error check(const std::string& path, Value v, uint16_t id = 0) {
  useSchemaRegistry();
  return ValidateFieldFast(Field(id, path, std::move(v)));
}

// Makes a row for a synthetic index. Access and SinceVersion are the same for every row, so rows
// differ only in path, type, limits and description, the parts the tests vary.
Param row(std::string path, std::string type, Limits l = {}, std::string desc = "") {
  Param p;
  p.Path = std::move(path);
  p.Type = std::move(type);
  p.Access = "readWrite";
  p.SinceVersion = "1.0";
  p.Description = std::move(desc);
  p.Limits = std::move(l);
  return p;
}

// An empty path selects the message-level wording, and a non-empty one is named in the text. Tag
// 99 has no name of its own, so it takes the numbered form.
TEST(Validate, ErrorTexts) {
  EXPECT_EQ(NewValidationError("", "x").Text(), "nusp: invalid message: x");
  EXPECT_EQ(NewValidationError("Device.A", "y").Text(), "nusp: invalid Device.A: y");
  EXPECT_EQ(ValidateMessageFast(nullptr).Text(), "nusp: nil message");
  EXPECT_TRUE(base::Is(ValidateMessageFast(nullptr), ErrNilMessage));
  EXPECT_EQ(tagName(TypeTag::kIP6Prefix), "ip6-prefix");
  EXPECT_EQ(tagName(static_cast<TypeTag>(99)), "tag-99");
}

// Runs rows of the real schema through the process-wide check. A path with an instance number,
// such as Interface.2, is matched to its {i} row but must carry id 0. The {i} spelling may carry
// either 0 or exactly the registry's id. Matching is case-sensitive and does not trim, so a
// lowercased path or one with a leading space is unknown.
TEST(Validate, SchemaRows) {
  useSchemaRegistry();
  // The id is asked from the registry, not written as a number, so the cases hold when ids change.
  // It must not be 0, because id 0 is accepted anyway and the matching-id case would then prove
  // nothing.
  uint16_t enableID = ProcessRegistry().IDFor("Device.IP.Interface.{i}.Enable");
  ASSERT_NE(enableID, 0);
  // Bounds are inclusive: 64 characters pass a maximum of 64 and 65 do not. In the mixed string
  // each stray 0xC3 byte counts as one, so 32 + 16 + 17 gives 65. Length is tested before the
  // pattern: 16 digits are refused for length, while 14 digits get as far as the pattern. Null is
  // accepted for the boolean and the list row alike. Base64 text may contain line breaks, and an
  // AllowedIPs list may hold an empty item.
  struct Case {
    std::string path;
    Value v;
    uint16_t id;
    std::string want;
  } cases[] = {
      {"Device.IP.Interface.2.Enable", Bool(true), 0, ""},
      {"Device.IP.Interface.2.Enable", Bool(true), 5, "instance paths must be encoded inline (field id must be 0)"},
      {"Device.IP.Interface.{i}.Enable", Bool(true), enableID, ""},
      {"Device.IP.Interface.{i}.Enable", Bool(true), uint16_t(enableID + 1),
       fmt::format("field id {} does not match registry id {}", enableID + 1, enableID)},
      {"device.deviceinfo.manufacturer", String("x"), 0, "unknown parameter path"},
      {" Device.DeviceInfo.Manufacturer", String("x"), 0, "unknown parameter path"},
      {"Device.IP.Interface.{i}.Enable", Uint(1), 0, "tag uint does not match parameter type boolean"},
      {"Device.IP.Interface.{i}.Enable", Bool(false), 0, ""},
      {"Device.IP.Interface.{i}.Enable", Value{}, 0, ""},
      {"Device.IP.Interface.{i}.LowerLayers", Value{}, 0, ""},
      {"Device.IP.Interface.{i}.LowerLayers", String("a"), 0, "tag string does not match parameter type list"},
      {"Device.IP.Interface.{i}.Alias", Uint(3), 0, "tag uint does not match parameter type Alias"},
      {"Device.IP.Interface.{i}.MaxMTUSize", Uint(63), 0, "value 63 is below minimum 64"},
      {"Device.IP.Interface.{i}.MaxMTUSize", Uint(65536), 0, "value 65536 is above maximum 65535"},
      {"Device.NUSP_GNSS.Receiver.{i}.Latitude", Float(90.5), 0, "value 90.500000 is above maximum 90.000000"},
      {"Device.NUSP_GNSS.Receiver.{i}.Latitude", Float(std::nan("")), 0, "decimal value must be finite"},
      {"Device.NUSP_GNSS.Receiver.{i}.Latitude", Float(-90.0), 0, ""},
      {"Device.DeviceInfo.FriendlyName", String(std::string(64, 'x')), 0, ""},
      {"Device.DeviceInfo.FriendlyName", String(std::string(65, 'x')), 0, "length 65 is above maximum 64"},
      {"Device.DeviceInfo.FriendlyName", String(std::string(32, 'x') + std::string(16, '\xc3') + std::string(17, 'y')), 0,
       "length 65 is above maximum 64"},
      {"Device.WireGuard.Peer.{i}.PublicKey", String("not base64!"), 0, "value is not valid base64"},
      {"Device.WireGuard.Peer.{i}.PresharedKey", String(""), 0, ""},
      {"Device.WireGuard.Peer.{i}.PresharedKey", String("AAAA\r\nAA=="), 0, ""},
      {"Device.WireGuard.Peer.{i}.AllowedIPs", List({String("10.0.0.1")}), 0, "list item 0 is not a valid CIDR"},
      {"Device.WireGuard.Peer.{i}.AllowedIPs", List({String("10.0.0.0/8"), String(""), String("::/0")}), 0, ""},
      {"Device.WireGuard.Peer.{i}.AllowedIPs", List({Uint(1)}), 0, "list item 0 must be a string"},
      {"Device.WireGuard.Peer.{i}.AllowedIPs", List({Value{}}), 0, "list item 0 has unsupported tag null"},
      {"Device.WireGuard.Peer.{i}.EndpointPort", Int(-1), 0, ""},
      {"Device.WireGuard.Peer.{i}.EndpointPort", Int(-2), 0, "value -2 is below minimum -1"},
      {"Device.NUSP.TransferWindowSize", Uint(1025), 0, "value 1025 is above maximum 1024"},
      {"Device.NUSP.Status", String("Bad"), 0, "value \"Bad\" is not in the allowed enum set"},
      {"Device.NUSP_CellularControl.Interface.{i}.IMEIOverride", String("12345678901234"), 0,
       "value \"12345678901234\" does not match \"^[0-9]{15}$\""},
      {"Device.NUSP_CellularControl.Interface.{i}.IMEIOverride", String("1234567890123456"), 0,
       "length 16 is above maximum 15"},
      {"Device.NUSP_CellularControl.Interface.{i}.SIMSlot", Uint(0), 0, "value 0 is below minimum 1"},
      {"Device.NUSP_OSUsers.Platform", String(""), 0, ""},
      {"Device.NUSP_DNS.Servers", List({String("8.8.8.8"), String("1.1.1.1")}), 0, ""},
      {"Device.NUSP_DNS.Servers", List({String(std::string(257, 'a'))}), 0, "list length 257 is above maximum 256"},
      {"Device.NUSP_NetworkTelemetry.SpeedTest.IntervalSeconds", Uint(3599), 0, "value 3599 is below minimum 3600"},
      {"Device.NUSP_WiFiTelemetry.Station.{i}.TxNSS", Uint(0), 0, "value 0 is below minimum 1"},
      {"Device.NUSP_WiFiTelemetry.Uplink.{i}.RxMCS", Int(76), 0, ""},
      {"Device.NUSP_WiFiTelemetry.Radio.{i}.LatencyAverage", Uint(5), 0, ""},
      {"Device.NUSP_SpectralTelemetry.Radio.{i}.SampleBlock", Bytes(std::string(133657, 'a')), 0,
       "raw length 133657 is above maximum 133656"},
      {"Device.NUSP_NorvaleMesh.NetworkID", String("0123456789abcdeX"), 0,
       "value \"0123456789abcdeX\" does not match \"^([0-9a-fA-F]{16})?$\""},
      {"Device.NUSP_NorvaleMesh.NetworkID", String(""), 0, ""},
      {"Device.NUSP_CellularControl.Interface.{i}.SMS.PhoneNumber", String("+15550100"), 0, ""},
      {"Device.NUSP_TrafficTelemetry.Interface.{i}.History", Bytes(std::string(4097, 'a')), 0,
       "raw length 4097 is above maximum 4096"},
      {"Device.NUSP_CellularTelemetry.Interface.{i}.IPv4Address", Bytes(std::string(4, 'a')), 0,
       "tag bytes does not match parameter type IPv4Address"},
  };
  // The loop uses EXPECT and prints the path, so one failing row does not hide the rows after it.
  for (const auto& c : cases) {
    EXPECT_EQ(reason(check(c.path, c.v, c.id)), c.want) << c.path;
  }
}

// The index finds rows by their exact spelling only, a repeated path at its
// later row, and nothing in an empty index.
TEST(Validate, IndexLookups) {
  // The two limits differ only so that the repeated Device.X rows are distinct rows with the same
  // spelling.
  Limits a, b;
  a.MaxLength = 1;
  b.MaxLength = 2;
  // Positions 0 and 2 share a path. The index therefore counts 2 distinct paths out of 3 rows, and
  // Device.X must report index 2, the later row.
  std::vector<Param> rows{row("Device.X", "string", a), row("Device.Y", "unsignedInt"), row("Device.X", "string", b)};
  auto index = buildSafeParamIndex(rows);
  EXPECT_EQ(index.size(), 2u);
  ASSERT_NE(index.find("Device.X"), nullptr);
  EXPECT_EQ(index.find("Device.X")->index, 2u);
  // Compares addresses, not contents: the record refers to the caller's row and holds no copy.
  // Growing or moving the vector after the build would break that reference.
  EXPECT_EQ(&index.find("Device.X")->param, &rows[2]);
  ASSERT_NE(index.find("Device.Y"), nullptr);
  EXPECT_EQ(index.find("Device.Y")->expectedTag, TypeTag::kUint);
  // Near misses: other case, a trailing space, a bare prefix, the empty path and a sibling name.
  // None may be folded, trimmed or matched in part.
  for (std::string_view miss : {"device.x", "Device.X ", "Device.", "", "Device.Z"}) {
    EXPECT_EQ(index.find(miss), nullptr) << miss;
  }
  // With no rows there is nothing to probe, and the lookup must still end with null.
  EXPECT_EQ(buildSafeParamIndex({}).find("Device.X"), nullptr);
}

// Covers rules that need limits chosen for the purpose: unanchored patterns, joined list length,
// malformed address payloads and an unsigned row without an upper bound. Message-level checks
// follow on the same index.
TEST(Validate, SyntheticRows) {
  Limits pat;
  // The pattern has no anchors, so a match anywhere in the value is enough: xx00AABBxx passes
  // because it contains 00AABB.
  pat.Pattern = "(?:[0-9A-F]{6})";
  Limits lst;
  // For a list the maximum applies to the items joined with commas. Items of 4 and 5 characters
  // make 4 + 1 + 5 = 10 and pass; 4 and 6 make 11 and are refused.
  lst.MaxLength = 10;
  Limits ip;
  std::vector<Param> rows{row("Device.P", "string", pat), row("Device.L", "list", lst),
                          row("Device.A4", "IPv4Address"), row("Device.P4", "IPv4Prefix"),
                          row("Device.M", "MACAddress"), row("Device.U", "someType")};
  auto index = buildSafeParamIndex(rows);
  // Only two of the six paths are registered, yet the other rows validate as well: a field given
  // without an id does not need its path in the registry.
  auto reg = BuildRegistry({"Device.P", "Device.L"});
  auto f = [&](std::string path, Value v) { return reason(validateField(index, *reg, Field(path, std::move(v)))); };
  EXPECT_EQ(f("Device.P", String("xx00AABBxx")), "");
  EXPECT_EQ(f("Device.L", List({String("abcd"), String("efghi")})), "");
  EXPECT_EQ(f("Device.L", List({String("abcd"), String("efghij")})), "list length 11 is above maximum 10");
  // The two strings alone would join to 4 + 1 + 8 = 13, above the maximum of 10. The list is still
  // accepted, since the joined length is not applied once an item is not a string.
  EXPECT_EQ(f("Device.L", List({String("abcd"), String("efghijkl"), Uint(7)})), "");
  // The first four bytes are an IPv4 address. With the fifth they form a prefix payload whose
  // length, 33, is one more than the 32 bits of an IPv4 address.
  uint8_t a[5] = {1, 2, 3, 4, 33};
  EXPECT_EQ(f("Device.A4", IP4(ByteView(a, 4))), "");
  // FromParts takes the payload bytes as given, which lets a malformed prefix reach the validator.
  EXPECT_EQ(f("Device.P4", Value::FromParts(TypeTag::kIP4Prefix, 0, 0, std::string(reinterpret_cast<char*>(a), 5))),
            "invalid IPv4 prefix value");
  EXPECT_EQ(f("Device.M", Value::FromParts(TypeTag::kMAC, 0, 0, "abc")), "invalid MAC value length");
  // A row whose type name is not a known one accepts a plain string.
  EXPECT_EQ(f("Device.U", String("free")), "");
  // An unsigned row with Max -1 admits every value.
  Limits mtu;
  // The minimum is still enforced beside the open maximum: 575 is refused.
  mtu.Min = 576;
  mtu.Max = -1;
  const std::vector<Param> mtuRows{row("Device.Routing.Router.{i}.IPv4Forwarding.{i}.MTU", "unsignedInt", mtu)};
  auto mtuIndex = buildSafeParamIndex(mtuRows);
  auto g = [&](Value v) {
    // Both instance numbers, 1 and 2, have to turn back into {i} for this path to find its row.
    return reason(validateField(mtuIndex, *reg, Field("Device.Routing.Router.1.IPv4Forwarding.2.MTU", std::move(v))));
  };
  EXPECT_EQ(g(Uint(575)), "value 575 is below minimum 576");
  // Read as a signed 64-bit number this value would be -1 and fall below 576, so its acceptance
  // shows that the comparison is unsigned.
  EXPECT_EQ(g(Uint(UINT64_MAX)), "");

  Message m;
  m.MutableFields().emplace_back("Device.P", String("ABCDEF"));
  // Differs from the first field only in case, so it is refused as unknown and not as a duplicate.
  m.MutableFields().emplace_back("device.p", String("ABCDEF"));
  EXPECT_EQ(reason(validateMessage(index, *reg, &m)), "unknown parameter path");
  // Both fields are valid on their own, so the repetition is the only ground for refusal. The
  // error names the repeated path.
  Message dup;
  dup.MutableFields().emplace_back("Device.P", String("ABCDEF"));
  dup.MutableFields().emplace_back("Device.P", String("ABCDEF"));
  auto err = validateMessage(index, *reg, &dup);
  EXPECT_EQ(reason(err), "duplicate field path");
  EXPECT_EQ(err.Text(), "nusp: invalid Device.P: duplicate field path");
  // A message without fields is valid. Once a field with an empty path is added there is no path
  // to name, so the refusal is message-level and gives the field's position instead.
  Message empty;
  EXPECT_FALSE(validateMessage(index, *reg, &empty));
  empty.MutableFields().emplace_back("", String("x"));
  EXPECT_EQ(validateMessage(index, *reg, &empty).Text(), "nusp: invalid message: field[0] has empty path");
}

// Refusal texts of the rules the schema rows above do not reach.
TEST(Validate, RefusalTexts) {
  // A minimum of 3 refuses the two characters of "ab".
  Limits minLen;
  minLen.MinLength = 3;
  Limits bin;
  // These bounds count raw bytes, and the same limits serve the hexBinary and the base64 row: 3
  // bytes are too few, 9 too many, and 4 pass.
  bin.MinLength = 4;
  bin.MaxLength = 8;
  Limits items;
  // Item count and joined length are separate rules, and the count is tested first: the single
  // item "abcdef" is long enough but refused as 1 item. "a,b" has 3 characters, below the 5
  // required, while "ab,cd" has exactly 5.
  items.MinItems = 2;
  items.MaxItems = 3;
  items.MinLength = 5;
  Limits en;
  en.Enums = {"a", "b"};
  Limits dec;
  // Integer bounds on a decimal row are printed as integers, "minimum 1", although the value
  // itself prints with six decimals.
  dec.Min = 1;
  dec.Max = 2;
  Limits decF;
  // A fractional bound is kept in its own field and printed with six decimals, so the refusal
  // reads 0.250000.
  decF.MinF = 0.25;
  // Two list rows get item rules without any limits. Device.R is treated as a list of path
  // references because of its description, and Device.Prefixes as a list of CIDRs because of its
  // path.
  std::vector<Param> rows{
      row("Device.S", "string", minLen),
      row("Device.H", "hexBinary", bin),
      row("Device.B", "base64", bin),
      row("Device.A4", "IPv4Address"),
      row("Device.A6", "IPv6Address"),
      row("Device.P6", "IPv6Prefix"),
      row("Device.L", "list", items),
      row("Device.E", "list", en),
      row("Device.R", "list", {}, "Comma-separated list of PathRef values."),
      row("Device.Prefixes", "list"),
      row("Device.D", "decimal", dec),
      row("Device.DF", "decimal", decF),
  };
  auto index = buildSafeParamIndex(rows);
  auto reg = BuildRegistry({});
  // Builds a payload of n zero bytes and puts last in the final one, where a prefix keeps its
  // length. For an IPv6 prefix that is 16 address bytes plus one: 128 passes, 129 is too long, and
  // 16 bytes in total lack the length byte.
  auto raw = [](TypeTag t, size_t n, uint8_t last = 0) {
    std::string b(n, '\0');
    // back() on an empty string is undefined, so a zero-length payload skips this step.
    if (n > 0) b.back() = static_cast<char>(last);
    return Value::FromParts(t, 0, 0, std::move(b));
  };
  // Enum rules apply to each list item, so "c" is refused even after a valid "a". An empty item is
  // refused in a path reference list, unlike in the AllowedIPs list of the schema rows.
  struct Case {
    std::string path;
    Value v;
    std::string want;
  } cases[] = {
      {"Device.S", String("ab"), "length 2 is below minimum 3"},
      {"Device.S", Value::FromParts(static_cast<TypeTag>(15), 0, 0, {}), "tag tag-15 does not match parameter type string"},
      {"Device.H", Bytes(std::string("abc")), "raw length 3 is below minimum 4"},
      {"Device.H", Bytes(std::string(9, 'x')), "raw length 9 is above maximum 8"},
      {"Device.B", Bytes(std::string(4, 'x')), ""},
      {"Device.A4", raw(TypeTag::kIP4, 3), "invalid IPv4 value length"},
      {"Device.A6", raw(TypeTag::kIP6, 4), "invalid IPv6 value length"},
      {"Device.P6", raw(TypeTag::kIP6Prefix, 17, 128), ""},
      {"Device.P6", raw(TypeTag::kIP6Prefix, 17, 129), "invalid IPv6 prefix value"},
      {"Device.P6", raw(TypeTag::kIP6Prefix, 16), "invalid IPv6 prefix value"},
      {"Device.L", List({String("abcdef")}), "list has 1 items, below minimum 2"},
      {"Device.L", List({String("a"), String("b"), String("c"), String("d")}), "list has 4 items, above maximum 3"},
      {"Device.L", List({String("a"), String("b")}), "list length 3 is below minimum 5"},
      {"Device.L", List({String("ab"), String("cd")}), ""},
      {"Device.E", List({String("a"), String("c")}), "value \"c\" is not in the allowed enum set"},
      {"Device.E", List({Uint(1)}), "list item 0 must be a string"},
      {"Device.R", List({String("Device.IP.Interface.1."), String("")}), "list item 1 must not be empty"},
      {"Device.R", List({Uint(1)}), "list item 0 must be a string"},
      {"Device.Prefixes", List({String("2001:db8::/129")}), "list item 0 is not a valid CIDR"},
      {"Device.Prefixes", List({List({})}), "list item 0 has unsupported tag list"},
      {"Device.D", Float(0.5), "value 0.500000 is below minimum 1"},
      {"Device.D", Float(2.5), "value 2.500000 is above maximum 2"},
      {"Device.DF", Float(0.125), "value 0.125000 is below minimum 0.250000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason(validateField(index, *reg, Field(c.path, c.v))), c.want) << c.path << " " << ValueToString(c.v);
  }
  EXPECT_EQ(ValidateMessageFast(nullptr).Text(), "nusp: nil message");
  EXPECT_TRUE(base::Is(ValidateMessageFast(nullptr), ErrNilMessage));
}

// The encoder makes no check of its own, so a field with an unregistered id can be written to the
// record. The decoder then drops that field and returns the rest as a valid message.
TEST(Validate, DecodeMessageSkipsUnknownIDs) {
  useSchemaRegistry();
  Message m;
  m.DeviceID = "dev";
  // Placed before the good field, so the decoder has to step over its value correctly to reach
  // Manufacturer.
  m.MutableFields().emplace_back(uint16_t(60000), "Device.Bogus", String("x"));
  m.MutableFields().emplace_back("Device.DeviceInfo.Manufacturer", String("ACME"));
  auto bytes = encodeMessageValidated(m, false);
  auto back = DecodeMessage(bytes);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->Fields().size(), 1u);
  EXPECT_EQ(back->Fields()[0].Path, "Device.DeviceInfo.Manufacturer");
  // Bytes that do not form a record must give an error, not an empty message.
  std::vector<uint8_t> junk{'X', 'Y', 1, 0, 0, 0, 0, 0};
  EXPECT_FALSE(DecodeMessage(junk));
}

TEST(Sample, Helpers) {
  // Letters are lowercased and each dot or brace becomes an x, so ".{i}." turns into "xxixx".
  EXPECT_EQ(safeSanitizeSeed("Device.IP.Interface.{i}.Name"), "devicexipxinterfacexxixxname");
  // The seed is repeated and cut to the wanted length. An empty seed cannot be repeated, so "nusp"
  // is used in its place.
  EXPECT_EQ(safeFitString("abc", 7), "abcabca");
  EXPECT_EQ(safeFitString("", 6), "nuspnu");
  EXPECT_EQ(safeFitString("x", 0), "");
  // Index 1 starts the reading at the second seed character and wraps round: b, a, b. The XOR
  // masks are 1, 32 and 63, rising by 31 for each byte.
  auto pb = safePatternBytes("ab", 1, 3);
  ASSERT_EQ(pb.size(), 3u);
  EXPECT_EQ(pb[0], uint8_t('b' ^ 1));
  EXPECT_EQ(pb[1], uint8_t('a' ^ 32));
  EXPECT_EQ(pb[2], uint8_t('b' ^ 63));
  EXPECT_EQ(ParseFillProfile(""), FillProfile::kRealistic);
  EXPECT_EQ(ParseFillProfile("Realistic"), FillProfile::kRealistic);
  // Names are compared untrimmed, so the leading space makes this one unknown, and an unknown name
  // falls back to the realistic profile.
  EXPECT_EQ(ParseFillProfile(" max-compressible"), FillProfile::kRealistic);
  EXPECT_EQ(ParseFillProfile("max-compressible"), FillProfile::kMaxCompressible);
}

// Realistic values vary with row position and path, while max-compressible ones repeat a single
// fill. Both must respect the row's limits.
TEST(Sample, Profiles) {
  InitSchema();
  Limits alias;
  alias.MaxLength = 64;
  Param a = row("Device.X.{i}.Alias", "Alias", alias);
  std::string ra = safeRealisticValue(3, a).AsString();
  EXPECT_EQ(ra.size(), 64u);
  EXPECT_TRUE(ra.starts_with("alias-devicexxx"));
  EXPECT_EQ(safeMaxCompressibleValue(a).AsString(), std::string(64, 'A'));

  Param plain = row("Device.X.Name", "string");
  // A string row without a maximum is filled to 96 characters.
  EXPECT_EQ(safeRealisticValue(1, plain).AsString(), safeFitString("devicexxxname", 96));
  EXPECT_EQ(safeMaxCompressibleValue(plain).AsString(), std::string(96, 'A'));
  Param other = row("Device.Y.Name", "string");
  EXPECT_NE(safeRealisticValue(1, plain).AsString(), safeRealisticValue(2, other).AsString());
  EXPECT_EQ(safeMaxCompressibleValue(plain).AsString(), safeMaxCompressibleValue(other).AsString());

  Limits hex;
  hex.Pattern = "(?:[0-9A-F]{6})";
  hex.MaxLength = 6;
  // The pattern decides here: text seeded from the path would not match six uppercase hex digits.
  EXPECT_EQ(safeRealisticValue(0, row("Device.X.OUI", "string", hex)).AsString(), "ABCDEF");

  Limits um;
  um.Max = -1;
  // A maximum of -1 means no upper bound, so the sample is the largest unsigned value.
  EXPECT_EQ(safeRealisticValue(0, row("Device.X.U", "unsignedInt", um)).AsUint(), UINT64_MAX);

  // The path alone selects CIDR items, and without an item limit four are produced.
  Param allowed = row("Device.X.AllowedIPs", "list");
  auto items = safeRealisticValue(0, allowed).AsList();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[1].AsString(), "::/0");
  EXPECT_EQ(items[3].AsString(), "192.168.0.0/16");
  // The value is kept in a local so that its list stays alive for the whole loop.
  const Value maxAllowed = safeMaxCompressibleValue(allowed);
  for (const auto& it : maxAllowed.AsList()) EXPECT_EQ(it.AsString(), "0.0.0.0/0");

  Limits li;
  // The maximum of 20 covers the joined list: two commas leave 18 characters, 6 for each of the 3
  // items.
  li.MaxItems = 3;
  li.MaxLength = 20;
  auto l3 = safeRealisticValue(5, row("Device.X.Things", "list", li)).AsList();
  ASSERT_EQ(l3.size(), 3u);
  EXPECT_EQ(l3[0].AsString().size(), 6u);

  // The dateTime sample is the last instant 64-bit nanoseconds hold.
  EXPECT_EQ(safeRealisticValue(7, row("Device.X.T", "dateTime")).AsTime(), MaxSampleTime());
  EXPECT_EQ(safeMaxCompressibleValue(row("Device.X.T", "dateTime")).AsTime(), MaxSampleTime());

  const auto& params = GetSchema().Params;
  size_t rdm = 0;
  while (params[rdm].Path != "Device.RootDataModelVersion") ++rdm;
  // This row has a fixed sample that both profiles share, so neither seeded text nor a repeated
  // fill may replace it.
  EXPECT_EQ(safeFilledValueForParam(rdm, FillProfile::kRealistic, params[rdm]).AsString(), "2.20");
  EXPECT_EQ(safeFilledValueForParam(rdm, FillProfile::kMaxCompressible, params[rdm]).AsString(), "2.20");
}

// Covers the choices that depend on how a path is spelled: the target of a reference, URL text,
// binary length and address form.
TEST(Sample, PathReferencesURLsBinaryLengthsAddresses) {
  struct Ref {
    std::string path, want;
  } refs[] = {
      {"Device.NUSP_MeshTelemetry.Protocol.{i}.StandardMultiAPReference", "Device.WiFi.MultiAP.APDevice.1."},
      {"Device.NUSP_MeshTelemetry.Protocol.{i}.PrimaryObject", "Device.NUSP_MeshTelemetry.BATMANAdv.1."},
      {"Device.NUSP_MeshTelemetry.Node.{i}.ProtocolReference", "Device.NUSP_MeshTelemetry.Protocol.1."},
      {"Device.NUSP_MeshTelemetry.IEEE80211s.RadioReference", "Device.WiFi.Radio.1."},
      {"Device.NUSP_MeshTelemetry.Link.{i}.Interface", "Device.IP.Interface.1."},
      {"Device.NUSP_MeshTelemetry.Route.{i}.NextHop", "Device.NUSP_MeshTelemetry.Node.1."},
      {"Device.NUSP_MeshTelemetry.Node.{i}.ParentNode", "Device.NUSP_MeshTelemetry.Node.1."},
      {"Device.NUSP_MeshTelemetry.Node.{i}.PeerReference", "Device.WireGuard.Peer.1."},
      {"Device.WireGuard.Tunnel.{i}.Interface", "Device.WireGuard.Peer.1."},
      {"Device.ManagementServer.ManageableDevice.{i}.Host", "Device.ManagementServer.ManageableDevice.1."},
      {"Device.LocalAgent.ControllerTrust.Role.{i}.Ref", "Device.NUSP.ControllerTrust.Role.1."},
      {"Device.NUSP.Certificate.{i}.Ref", "Device.NUSP.Certificate.1."},
      {"Device.LocalAgent.Certificate.{i}.Ref", "Device.NUSP.Certificate.1."},
      {"Device.Hosts.Host.{i}.Layer1Interface", "Device.IP.Interface.1."},
  };
  // Every result names instance 1 and ends with a dot. The last segment does not decide alone:
  // Interface gives an IP interface under a mesh link but a WireGuard peer under a WireGuard
  // tunnel.
  for (const auto& r : refs) EXPECT_EQ(safeSamplePathRef(r.path), r.want) << r.path;

  // URLs: the seed as first host label and as the path.
  const std::string seed = safeSanitizeSeed("Device.X.DownloadURL");
  const std::string url = safeSampleURL("Device.X.DownloadURL");
  EXPECT_TRUE(url.starts_with("https://" + seed + ".")) << url;
  EXPECT_TRUE(url.ends_with("/" + seed)) << url;
  const Param urlRow = row("Device.X.DownloadURL", "string");
  // A URL row without a maximum is fitted to 256 characters, not the 96 of a plain string.
  EXPECT_EQ(safeRealisticValue(0, urlRow).AsString(), safeFitString(url, 256));
  const std::string maxURL = safeMaxCompressibleValue(urlRow).AsString();
  EXPECT_EQ(maxURL.size(), 256u);
  EXPECT_TRUE(maxURL.starts_with("https://aaaaaaaa.")) << maxURL;
  // Only a case-sensitive "URL" ending makes a URL.
  EXPECT_FALSE(safeRealisticValue(0, row("Device.X.DownloadUrl", "string")).AsString().starts_with("https://"));

  Limits max20;
  // An explicit maximum sets the binary length. Without one the name decides: 32 for the key rows,
  // 1024 for Instruction, 256 for Value and 128 otherwise.
  max20.MaxLength = 20;
  struct Bin {
    Param r;
    int64_t want;
  } bins[] = {
      {row("Device.X.Blob", "hexBinary", max20), 20},
      {row("Device.X.PrivateKey", "base64"), 32},
      {row("Device.X.Peer.PublicKey", "hexBinary"), 32},
      {row("Device.X.PresharedKey", "base64"), 32},
      {row("Device.X.Instruction", "base64"), 1024},
      {row("Device.X.Value", "hexBinary"), 256},
      {row("Device.X.Blob", "base64"), 128},
  };
  for (const auto& b : bins) {
    EXPECT_EQ(safeMaxBinaryLengthForParam(b.r), b.want) << b.r.Path;
    const Value real = safeRealisticValue(4, b.r);
    EXPECT_EQ(real.Tag, TypeTag::kBytes);
    // The pattern is seeded with the path as written, not its sanitised form, so a change to
    // safeSanitizeSeed leaves these bytes alone.
    const auto want = safePatternBytes(b.r.Path, 4, b.want);
    EXPECT_EQ(real.AsString(), std::string(want.begin(), want.end())) << b.r.Path;
    // The fill byte depends on the row type. The length counts raw bytes for both types, with no
    // text encoding added.
    const char fill = b.r.Type == "base64" ? 'A' : 'B';
    EXPECT_EQ(safeMaxCompressibleValue(b.r).AsString(), std::string(static_cast<size_t>(b.want), fill)) << b.r.Path;
  }

  // Address formulas by position, and the max-compressible forms.
  struct Addr {
    std::string type;
    size_t i;
    std::string real, max;
  } addrs[] = {
      {"IPv4Address", 0, "255.255.255.1", "255.255.255.255"},
      {"IPv4Address", 252, "255.255.255.253", "255.255.255.255"},
      {"IPv4Address", 253, "255.255.255.1", "255.255.255.255"},
      {"IPv6Address", 0, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"IPv6Address", 65533, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"IPv6Address", 65534, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"IPv4Prefix", 300, "203.45.60.0/24", "255.255.255.0/24"},
      {"IPv6Prefix", 70000, "2001:db8:1171:bfdb::/64", "ffff:ffff:ffff:ffff::/64"},
      {"MACAddress", 0x123456, "02:12:34:56:aa:bb", "aa:aa:aa:aa:aa:aa"},
  };
  for (const auto& a : addrs) {
    const Param r = row("Device.X.Addr", a.type);
    EXPECT_EQ(ValueToString(safeRealisticValue(a.i, r)), a.real) << a.type << " " << a.i;
    EXPECT_EQ(ValueToString(safeMaxCompressibleValue(r)), a.max) << a.type;
  }
}

// Ties samples, validation and both encoders together: a new schema row whose sample breaks its
// own limits fails here.
TEST(Sample, FilledMessagesValidateAndRoundTrip) {
  useSchemaRegistry();
  // A fixed time, because the two builds below must give equal values.
  Instant t = Instant(std::chrono::seconds(1700000000));
  for (const char* profile : {"realistic", "max-compressible"}) {
    auto m = BuildFilledMessage(profile, "device-1", t);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->Fields().size(), GetSchema().Params.size());
    EXPECT_FALSE(ValidateMessageFast(&*m));
    auto again = BuildFilledMessage(profile, "device-1", t);
    ASSERT_TRUE(again);
    // ASSERT stops the test before the loop indexes two lists of different length.
    ASSERT_EQ(again->Fields().size(), m->Fields().size());
    for (size_t i = 0; i < m->Fields().size(); ++i) ASSERT_EQ(again->Fields()[i].Val, m->Fields()[i].Val);
    // Null passes validation, so a row without a real sample would go unnoticed. Nulls must
    // therefore stay below a twentieth of the fields.
    size_t nulls = 0;
    for (const auto& f : m->Fields()) nulls += f.Val.Tag == TypeTag::kNull;
    EXPECT_LT(nulls, m->Fields().size() / 20) << profile;
    for (bool compress : {false, true}) {
      auto bytes = encodeMessageValidated(*m, compress);
      auto back = DecodeMessage(bytes);
      ASSERT_TRUE(back) << back.error().Text();
      // Equal counts show that the decoder skipped no field as unknown, and they make the index
      // loop valid. Order must survive too, since fields are compared by position.
      ASSERT_EQ(back->Fields().size(), m->Fields().size());
      EXPECT_EQ(back->DeviceID, "device-1");
      for (size_t i = 0; i < m->Fields().size(); ++i) {
        ASSERT_EQ(back->Fields()[i].Path, m->Fields()[i].Path);
        ASSERT_EQ(back->Fields()[i].Val, m->Fields()[i].Val) << m->Fields()[i].Path;
      }
    }
  }
}

}  // namespace
}  // namespace rodiravo::nusp
