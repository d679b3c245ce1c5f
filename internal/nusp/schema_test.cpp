/*
 * Pins the observable behaviour of the schema package: path normalising and coding, index lookups,
 * row-list merging, table parsing, assembled totals, JSON output and version ordering. Tests that
 * need the whole schema read the one instance from GetSchema(), which is built on first use and
 * not changed here, so they need no start-up step and can run in any order. Others parse the
 * embedded tr181 table again to see the import before overrides, or build small rows by hand. Many
 * expectations are exact counts, so adding or removing a table row means updating the totals, the
 * per-model counts and the facet counts together.
 */
#include <gtest/gtest.h>

#include <set>

#include "internal/nusp/schema.hpp"
#include "internal/nusp/schema_data.hpp"
#include "internal/nusp/schema_tables.hpp"

namespace rodiravo::nusp {
namespace {

// Gives the raw import text, so a test can compare the import itself with the schema assembled
// from it. A name that matches no table yields an empty view.
std::string_view tr181Table() {
  for (const auto& t : EmbeddedTables()) {
    if (t.name == "tr181") return t.data;
  }
  return {};
}

// Code 0 is kept for blank input: empty and all-space paths give it, while a lone "." does not.
// The last two cases share one code because spaces are trimmed, case is folded and the instance
// number 7 becomes {i} before coding. The literal values pin the coding itself, so a change to it
// shows up here even if it stays consistent with itself.
TEST(PathCode, KnownCodes) {
  EXPECT_EQ(EncodePathCode(""), 0u);
  EXPECT_EQ(EncodePathCode("   "), 0u);
  EXPECT_NE(EncodePathCode("."), 0u);
  EXPECT_EQ(EncodePathCode("Device."), 0xaa5f2f68e9a79f07ULL);
  EXPECT_EQ(EncodePathCode("Device.DeviceInfo.Manufacturer"), 0xb9455d661866417cULL);
  EXPECT_EQ(EncodePathCode("Device.IP.Interface.{i}."), 0xa833e273560dbb30ULL);
  EXPECT_EQ(EncodePathCode(" device.ip.interface.7. "), 0xa833e273560dbb30ULL);
}

// Only a segment made up entirely of digits becomes {i}, so "03" is replaced but "+3" is not.
// Empty segments survive, and nothing is trimmed: in " Device.3 " the last segment is "3 " with
// its space, so it stays. Trimming and lower-casing belong to the two normalize functions checked
// below.
TEST(PathForms, Canonical) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Device.IP.Interface.03.Enable", "Device.IP.Interface.{i}.Enable"},
      {"Device.IP.Interface.+3.Enable", "Device.IP.Interface.+3.Enable"},
      {"", ""},
      {"Device..3.", "Device..{i}."},
      {" Device.3 ", " Device.3 "},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalParamPath(c.in), c.out) << c.in;
  EXPECT_EQ(normalizeDeviceLookupPath("  Device.X  "), "device.x");
  EXPECT_EQ(normalizeCanonicalDeviceLookupPath("Device.X.4.Y"), "device.x.{i}.y");
}

TEST(Index, Selectors) {
  const Device& d = GetSchema().Index;
  // A selector splits a concrete path into the code of its {i} form and the instance numbers from
  // left to right, here 3 and then 1.
  auto sel = d.SelectorForPath("Device.IP.Interface.3.IPv4Address.1.IPAddress");
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->Code, EncodePathCode("Device.IP.Interface.{i}.IPv4Address.{i}.IPAddress"));
  EXPECT_EQ(sel->Instances, (std::vector<uint64_t>{3, 1}));
  EXPECT_EQ(d.SelectorForPath("device.ip.interface.3.ipv4address.1.ipaddress"), sel);

  // A path whose placeholders are all {i} gives an empty instance list. Once at least one real
  // number is present, each remaining {i} is recorded as 0 to keep the positions aligned, hence
  // {0, 2} below.
  auto schemaSel = d.SelectorForPath("Device.IP.Interface.{i}.Enable");
  ASSERT_TRUE(schemaSel);
  EXPECT_TRUE(schemaSel->Instances.empty());
  auto mixed = d.SelectorForPath("Device.IP.Interface.{i}.IPv4Address.2.");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->Instances, (std::vector<uint64_t>{0, 2}));

  // Instance 0 is refused because 0 stands for {i} in a selector. The second path holds 2^64, one
  // more than uint64_t can carry, and must fail rather than wrap to 0. The largest value that
  // fits, 2^64 - 1, is accepted further down.
  for (const char* bad : {"Device.IP.Interface.0.Enable", "Device.IP.Interface.18446744073709551616.Enable",
                          "Device.IP.Interface.x.Enable", "Device.Nothing.Here", ""}) {
    EXPECT_FALSE(d.SelectorForPath(bad)) << bad;
  }
  // Leading zeros are accepted on input but not kept: "03" is stored as 3, so the path rebuilt
  // from the selector reads Interface.3.
  auto lead = d.SelectorForPath("Device.IP.Interface.03.Enable");
  ASSERT_TRUE(lead);
  EXPECT_EQ(lead->Instances, (std::vector<uint64_t>{3}));
  EXPECT_EQ(d.PathForSelector(lead->Code, lead->Instances), "Device.IP.Interface.3.Enable");
  EXPECT_TRUE(d.SelectorForPath("Device.IP.Interface.18446744073709551615.Enable"));

  uint64_t enable = EncodePathCode("Device.IP.Interface.{i}.Enable");
  EXPECT_EQ(d.PathForSelector(enable, {}), "Device.IP.Interface.{i}.Enable");
  // The instance list must be empty or hold one entry per placeholder. Enable has one {i}, so {7}
  // fills it, {0} leaves it as {i} and {1, 2} is rejected. Manufacturer has no placeholder, so
  // even a single instance is refused.
  std::vector<uint64_t> seven{7}, two{1, 2}, four{4}, zero{0};
  EXPECT_EQ(d.PathForSelector(enable, seven), "Device.IP.Interface.7.Enable");
  EXPECT_EQ(d.PathForSelector(enable, zero), "Device.IP.Interface.{i}.Enable");
  EXPECT_FALSE(d.PathForSelector(enable, two));
  EXPECT_FALSE(d.PathForSelector(EncodePathCode("Device.DeviceInfo.Manufacturer"), four));
  EXPECT_FALSE(d.PathForSelector(0, {}));
  EXPECT_FALSE(d.PathForSelector(12345, {}));
}

TEST(Index, Lookups) {
  const Device& d = GetSchema().Index;
  // A path that matches a row without replacing instance numbers comes back exactly as given,
  // spaces and case included. Only a path that needs 5 turned into {i} comes back as the schema's
  // own spelling, which also drops the leading space.
  EXPECT_EQ(d.CanonicalPath("  Device.DeviceInfo.Manufacturer "), "  Device.DeviceInfo.Manufacturer ");
  EXPECT_EQ(d.CanonicalPath("device.deviceinfo.manufacturer"), "device.deviceinfo.manufacturer");
  EXPECT_EQ(d.CanonicalPath(" Device.IP.Interface.5.Enable"), "Device.IP.Interface.{i}.Enable");
  EXPECT_FALSE(d.CanonicalPath("Device.IP.Nope"));
  EXPECT_FALSE(d.CanonicalPath("   "));
  EXPECT_EQ(d.PathCode("DEVICE.DEVICEINFO.MANUFACTURER"), 0xb9455d661866417cULL);
  EXPECT_EQ(d.PathCode("Device.IP.Interface.9."), 0xa833e273560dbb30ULL);
  EXPECT_FALSE(d.PathCode("Device.Unknown."));
  EXPECT_EQ(d.Root, "device.");

  auto paths = d.Paths();
  // Objects and parameters are listed together, 920 + 7705 = 8625 paths. "Device." sorts first
  // because it is a prefix of the others.
  ASSERT_EQ(paths.size(), 920u + 7705u);
  EXPECT_EQ(paths.front(), "Device.");
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  // Every path has its own lookup key and code.
  std::set<uint64_t> codes;
  for (const auto& p : paths) codes.insert(*d.PathCode(p));
  EXPECT_EQ(codes.size(), paths.size());
}

// Lookups on a default-constructed index must report nothing found rather than fail. NewDevice
// sets Root even when it is given no rows.
TEST(Index, EmptyIndexFindsNothing) {
  Device d;
  EXPECT_TRUE(d.Paths().empty());
  EXPECT_FALSE(d.PathCode("Device."));
  EXPECT_FALSE(d.CanonicalPath("Device."));
  EXPECT_FALSE(d.SelectorForPath("Device."));
  EXPECT_FALSE(d.PathForSelector(1, {}));
  Device built = NewDevice({}, {}, {});
  EXPECT_EQ(built.Root, "device.");
}

TEST(RowLists, PrefixAndUnique) {
  auto row = [](std::string path, std::string type) {
    Param p;
    p.Path = std::move(path);
    p.Type = std::move(type);
    return p;
  };
  std::vector<Param> l1{row("A", "string"), row("B", "string")};
  std::vector<Param> l2{row("B", "int"), row("C", "string")};
  // When a path repeats, the later row wins but takes the position of the earlier one: B stays at
  // index 1 and its type changes from string to int. This is what lets an override replace an
  // imported row without shifting the rows after it.
  auto u = concatUniqueParams({l1, l2});
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(u[0].Path, "A");
  EXPECT_EQ(u[1].Path, "B");
  EXPECT_EQ(u[1].Type, "int");
  EXPECT_EQ(u[2].Path, "C");

  // The prefix match is case-sensitive and includes the final dot. Of these three rows only the
  // first is dropped: WireGuardX differs at the dot and the last row differs in case.
  std::vector<Param> wg{row("Device.WireGuard.Tunnel.{i}.Enable", "boolean"), row("Device.WireGuardX.Enable", "boolean"),
                        row("device.wireguard.Enable", "boolean")};
  auto kept = paramsWithoutPrefix(wg, "Device.WireGuard.");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].Path, "Device.WireGuardX.Enable");
  // An empty prefix matches every row, so the result is empty rather than an unfiltered copy.
  EXPECT_TRUE(paramsWithoutPrefix(wg, "").empty());
  std::vector<Object> objs{{"Device.", false, "2.12", ""}};
  EXPECT_TRUE(objectsWithoutPrefix(objs, "").empty());
}

TEST(Assembly, CountsOrderAndOverrides) {
  const Schema& s = GetSchema();
  EXPECT_EQ(s.tr181ObjectCount, 822u);
  EXPECT_EQ(s.tr181ParamCount, 6722u);
  // With the 2.19.1 import; the 2.20.1 document (881 objects, 7,120
  // parameters, 6 and 46 of them under Device.WireGuard.) gives 973 and 8,057.
  EXPECT_EQ(s.Objects.size(), 920u);
  // 6722 imported parameters plus one appended by the overrides make 6723 for the device model,
  // and the extension models add 982, which gives 7705.
  EXPECT_EQ(s.Params.size(), 7705u);
  EXPECT_EQ(s.Objects.size(), s.tr181ObjectCount - 0 + 98);
  if (s.tr181ObjectCount == 881) {
    EXPECT_EQ(s.Objects.size(), 973u);
    EXPECT_EQ(s.Params.size(), 8057u);
  }
  EXPECT_EQ(s.deviceObjectCount, 822u);
  EXPECT_EQ(s.deviceParamCount, 6723u);

  // The totals equal the wireguard extension's own 5 objects and 30 parameters, so no row under
  // this prefix comes from the import.
  size_t wgObj = 0, wgPar = 0;
  for (const auto& o : s.Objects) wgObj += o.Path.starts_with("Device.WireGuard.");
  for (const auto& p : s.Params) wgPar += p.Path.starts_with("Device.WireGuard.");
  EXPECT_EQ(wgObj, 5u);
  EXPECT_EQ(wgPar, 30u);

  size_t friendly = 0;
  for (size_t i = 0; i < s.Params.size(); ++i) {
    if (s.Params[i].Path == "Device.DeviceInfo.FriendlyName") {
      ++friendly;
      EXPECT_EQ(s.Params[i].Limits.MaxLength, 64);
      EXPECT_EQ(s.Params[i].SinceVersion, "2.0");
      // In place of the imported row.
      auto tr = ParseModelTable(tr181Table());
      ASSERT_TRUE(tr);
      size_t imported = 0;
      while (tr->Params[imported].Path != "Device.DeviceInfo.FriendlyName") ++imported;
      // Import rows open the assembled list in their original order, so an equal index shows that
      // the override took over the slot instead of being appended.
      EXPECT_EQ(i, imported);
    }
  }
  EXPECT_EQ(friendly, 1u);
  // The single parameter that the device model has beyond the import sits at its end, just before
  // the first extension row.
  EXPECT_EQ(s.Params[s.deviceParamCount - 1].Path, "Device.Cellular.Interface.{i}.SINR");

  // No two rows share a lookup key; every row has a since-version.
  std::set<std::string> keys;
  // Objects and parameters go into the same key set, so an object and a parameter with the same
  // lookup key would fail too. Keys are lower-cased, so paths that differ only in case also count
  // as duplicates.
  for (const auto& o : s.Objects) {
    EXPECT_TRUE(keys.insert(normalizeDeviceLookupPath(o.Path)).second) << o.Path;
    EXPECT_FALSE(o.SinceVersion.empty());
  }
  for (const auto& p : s.Params) {
    EXPECT_TRUE(keys.insert(normalizeDeviceLookupPath(p.Path)).second) << p.Path;
    EXPECT_FALSE(p.SinceVersion.empty());
  }
}

// The import takes every limit from the parameter's own facets, never from
// the named data type it uses: DNSServer (type IPAddress, whose data type
// has a size of 45) keeps no length limit. The counts of rows per facet
// pin this over the whole import.
TEST(Assembly, ImportLimitsFromTheParameterItself) {
  // Parses the raw table instead of using the schema, because overrides carry limits of their own
  // and would blur what the import produced.
  auto tr = ParseModelTable(tr181Table());
  ASSERT_TRUE(tr);
  // The returned pointer refers to a row inside tr and is valid only while tr lives.
  auto find = [&](std::string_view path) -> const Param* {
    for (const Param& p : tr->Params) {
      if (p.Path == path) return &p;
    }
    return nullptr;
  };
  const Param* dns = find("Device.DNS.Client.Server.{i}.DNSServer");
  ASSERT_NE(dns, nullptr);
  EXPECT_EQ(dns->Type, "string");
  EXPECT_EQ(dns->Limits, Limits{});
  const Param* ip = find("Device.IP.Interface.{i}.IPv4Address.{i}.IPAddress");
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->Limits, Limits{});
  const Param* phys = find("Device.Hosts.Host.{i}.PhysAddress");
  ASSERT_NE(phys, nullptr);
  EXPECT_EQ(phys->Limits.MaxLength, 64);
  // Numeric bounds are optionals, since 0 is a real bound, so they are counted by presence.
  // Lengths and item counts use 0 for no limit and are counted when above zero.
  size_t min = 0, max = 0, minLen = 0, maxLen = 0, enums = 0, patterns = 0, minItems = 0, maxItems = 0, floats = 0;
  for (const Param& p : tr->Params) {
    min += p.Limits.Min.has_value();
    max += p.Limits.Max.has_value();
    minLen += p.Limits.MinLength > 0;
    maxLen += p.Limits.MaxLength > 0;
    enums += !p.Limits.Enums.empty();
    patterns += !p.Limits.Pattern.empty();
    minItems += p.Limits.MinItems > 0;
    maxItems += p.Limits.MaxItems > 0;
    floats += p.Limits.MinF.has_value() || p.Limits.MaxF.has_value();
  }
  // The 2.19.1 import; the 2.20.1 document gives 553, 589, 125, 874, 623,
  // 52, 9 and 35. Limits taken from named data types would add hundreds of
  // length limits (every IPAddress, IPPrefix, UUID and the like).
  EXPECT_EQ(min, 529u);
  EXPECT_EQ(max, 573u);
  EXPECT_EQ(minLen, 124u);
  EXPECT_EQ(maxLen, 853u);
  EXPECT_EQ(enums, 574u);
  EXPECT_EQ(patterns, 45u);
  EXPECT_EQ(minItems, 9u);
  EXPECT_EQ(maxItems, 35u);
  EXPECT_EQ(floats, 0u);
}

TEST(Assembly, ExtensionModels) {
  const Schema& s = GetSchema();
  struct Want {
    const char* id;
    int64_t objects, params;
  } want[] = {{"wireguard", 5, 30},
              {"nusp", 5, 23},
              {"nusp-cellular-telemetry", 4, 49},
              {"nusp-cellular-control", 2, 17},
              {"nusp-gnss", 2, 23},
              {"nusp-mesh-telemetry", 13, 158},
              {"nusp-storage", 2, 8},
              {"nusp-network-telemetry", 2, 13},
              {"nusp-spectral-telemetry", 2, 32},
              {"nusp-wifi-telemetry", 4, 125},
              {"nusp-traffic-telemetry", 4, 38},
              {"nusp-dns", 1, 6},
              {"nusp-exit-node", 2, 18},
              {"nusp-norvalemesh", 14, 142},
              {"nusp-olt", 16, 107},
              {"nusp-onu", 14, 105},
              {"nusp-neighbors", 3, 35},
              {"nusp-osusers", 3, 53}};
  // The device model comes first and the 18 extensions follow in the order of the table above,
  // which is why the loop compares want[i] with Models[i + 1].
  ASSERT_EQ(s.Models.size(), 19u);
  EXPECT_EQ(s.Models[0].ID, "device");
  EXPECT_EQ(s.Models[0].ObjectCount, 822);
  EXPECT_EQ(s.Models[0].ParamCount, 6723);
  EXPECT_EQ(s.Models[0].FirstVersion, "2.0");
  EXPECT_EQ(s.Models[0].LatestVersion, "2.20");
  EXPECT_EQ(s.Models[0].ModelVersion, "2.20.1");
  EXPECT_EQ(s.Models[0].Source, "BroadbandForum/usp-data-models tr-181-2-20-1-usp-full.xml");
  int64_t objects = 0, params = 0;
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& m = s.Models[i + 1];
    EXPECT_EQ(m.ID, want[i].id);
    EXPECT_EQ(m.ObjectCount, want[i].objects) << m.ID;
    EXPECT_EQ(m.ParamCount, want[i].params) << m.ID;
    std::string v = i == 0 ? "2.20" : "1.0";
    EXPECT_EQ(m.FirstVersion, v) << m.ID;
    EXPECT_EQ(m.LatestVersion, v) << m.ID;
    EXPECT_EQ(m.SourceURL, i == 0 ? std::string(StandardSourceURL()) : std::string(SystemSourceURL()));
    objects += m.ObjectCount;
    params += m.ParamCount;
  }
  // The extension sums close the totals: 822 + 98 = 920 objects and 6723 + 982 = 7705 parameters.
  EXPECT_EQ(objects, 98);
  EXPECT_EQ(params, 982);
  EXPECT_EQ(s.Index.Summary.ObjectCount, 920);
  EXPECT_EQ(s.Index.Summary.ParamCount, 7705);
  EXPECT_EQ(s.Index.Summary.ID, "runtime-device");

  // Multi-instance exactly where the path ends in "{i}." in the extensions.
  for (size_t i = s.deviceObjectCount; i < s.Objects.size(); ++i) {
    EXPECT_EQ(s.Objects[i].MultiInstance, s.Objects[i].Path.ends_with("{i}.")) << s.Objects[i].Path;
  }
  // A parameter can be indexed although its parent path has no object row, so code must not assume
  // that the parent of a known parameter can be found.
  EXPECT_FALSE(s.Index.ObjectIndexOf("Device.NUSP_CellularControl.Interface.{i}.SMS."));
  EXPECT_TRUE(s.Index.ParamIndexOf("Device.NUSP_CellularControl.Interface.{i}.SMS.PhoneNumber"));
}

TEST(Assembly, WiFiGenerators) {
  // The prefix is inserted as it stands between the model root and the leaf names, so it has to
  // end with a dot.
  auto lat = wifiLatencyParams("Radio.{i}.");
  ASSERT_EQ(lat.size(), 6u);
  EXPECT_EQ(lat[0].Path, "Device.NUSP_WiFiTelemetry.Radio.{i}.LatencyAverage");
  EXPECT_EQ(lat[5].Path, "Device.NUSP_WiFiTelemetry.Radio.{i}.LatencyLostCount");
  EXPECT_EQ(*lat[0].Limits.Min, 0);
  auto phy = wifiPHYParams("Uplink.{i}.");
  ASSERT_EQ(phy.size(), 18u);
  // Row order is part of the contract: the Tx group starts at 0, the Rx group at 8, and the rows
  // from 16 on belong to neither.
  EXPECT_EQ(phy[0].Path, "Device.NUSP_WiFiTelemetry.Uplink.{i}.TxPHY");
  EXPECT_EQ(phy[8].Path, "Device.NUSP_WiFiTelemetry.Uplink.{i}.RxPHY");
  EXPECT_EQ(phy[16].Path, "Device.NUSP_WiFiTelemetry.Uplink.{i}.SignalChains");
  EXPECT_EQ(phy[17].Limits.MaxLength, 64);
  EXPECT_EQ(*phy[2].Limits.Min, 1);  // TxNSS
  EXPECT_EQ(*phy[3].Limits.Max, 320);
}

TEST(Assembly, TableParseErrors) {
  EXPECT_FALSE(ParseModelTable("object\tDevice.X\tsingle\t1.0\td\n"));
  // An access word outside the known set fails the whole parse instead of yielding a row with odd
  // access.
  EXPECT_FALSE(ParseModelTable("param\tDevice.X\tstring\tbogus\t1.0\t\t\t\t\t\t\t\t\t\t\t\n"));
  EXPECT_FALSE(ParseModelTable("param\tDevice.X\tint\treadOnly\t1.0\tx\t\t\t\t\t\t\t\t\t\t\n"));
  EXPECT_FALSE(ParseModelTable("what\n"));
  // In the enum field a bare "|" separates values, "\e" stands for an empty value and "\|" for a
  // literal bar, so the text gives "" and "a|b". The line starting with "#" is skipped.
  auto ok = ParseModelTable("# c\nparam\tDevice.X\tstring\treadOnly\t1.0\t\t\t\t\t\t\t\t\t\\e|a\\|b\t\t\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Params[0].Limits.Enums, (std::vector<std::string>{"", "a|b"}));
}

TEST(Rows, JSONForms) {
  Object o{"Device.X.{i}.", true, "2.12", ""};
  nlohmann::ordered_json j = o;
  EXPECT_EQ(j.dump(), R"({"path":"Device.X.{i}.","multi_instance":true,"since_version":"2.12"})");
  Param p;
  p.Path = "Device.X.{i}.Y";
  p.Type = "unsignedInt";
  p.Access = "readWrite";
  p.SinceVersion = "1.0";
  // A minimum of 0 is written because the optional is set, while a MaxLength of 0 means no limit
  // and is left out. The whole text is compared, so key order matters, and ordered_json keeps the
  // order of insertion.
  p.Limits.Min = 0;
  p.Limits.MaxLength = 0;
  p.Limits.Enums = {"a"};
  j = p;
  EXPECT_EQ(j.dump(),
            R"({"path":"Device.X.{i}.Y","type":"unsignedInt","access":"readWrite","since_version":"1.0","limits":{"Min":0,"Enums":["a"]}})");
}

TEST(Versions, Compare) {
  struct Case {
    const char* a;
    const char* b;
    // Parts compare as numbers, so 2.20 is above 2.3 because 20 > 3. Versions that are equal in
    // number can still differ: 2.20 sorts below 2.20.0, and 1.0 below 1.00. A leading "v" has no
    // effect.
    int want;
  } cases[] = {{"2.20", "2.3", 1},  {"2.20", "2.20.0", -1}, {"2.20.0", "2.20", 1}, {"v2.20", "2.20", 0},
               {"1.0", "1.00", -1}, {"1.a", "1.0", 1},      {"", "1", -1},         {"-1", "0", -1}};
  for (const auto& c : cases) EXPECT_EQ(compareModelVersion(c.a, c.b), c.want) << c.a << " " << c.b;
  EXPECT_EQ(normalizeModelVersion(" v2.20 "), "2.20");
  // At most one "v" and then one "V" are removed, in that order. "vV2" therefore loses both, while
  // "Vv2" loses only the "V" and keeps its "v".
  EXPECT_EQ(normalizeModelVersion("vV2"), "2");
  EXPECT_EQ(normalizeModelVersion("Vv2"), "v2");
  EXPECT_EQ(normalizeModelVersion("V"), "");
  EXPECT_EQ(normalizeModelVersion("v"), "");
  EXPECT_EQ(versionRange({}, {}), (std::pair<std::string, std::string>{"", ""}));
  // " v " normalises to an empty text and is left out of the range, so 2.3 is both first and
  // latest. Otherwise the empty text, which sorts below any number, would become the first
  // version.
  std::vector<Object> o{{"A.", false, " v ", ""}, {"B.", false, "2.3", ""}};
  EXPECT_EQ(versionRange(o, {}), (std::pair<std::string, std::string>{"2.3", "2.3"}));
}

}  // namespace
}  // namespace rodiravo::nusp
