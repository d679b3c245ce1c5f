/*
 * Tests the generator in two ways. One test runs it over a full data-model document, compares the
 * text byte for byte with the table in the source tree and then pins the tallies it returned. The
 * other feeds it a small inline document whose parameters each exercise a mapping rule or two and
 * looks for the resulting rows as substrings, so it needs no outside file and a failure points at
 * the rule that changed.
 */
#include "tools/tr181import/tr181import.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace rodiravo::tools::tr181import {
namespace {

// Binary mode keeps line endings as they are, which the byte comparison needs. A file that cannot
// be opened reads as an empty string, so a missing table shows up as a mismatch.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream b;
  b << in.rdbuf();
  return b.str();
}

// The document lives beside the clone (../shared); RODIRAVO_TR181_XML
// names another copy. Without it the run is skipped.
std::filesystem::path documentPath() {
  if (const char* env = std::getenv("RODIRAVO_TR181_XML"); env != nullptr && *env != '\0') return env;
  return std::filesystem::path(RODIRAVO_SOURCE_DIR) / ".." / "shared" / "data" / "tr181" /
         "tr-181-2-19-1-usp-full.xml";
}

TEST(TR181Import, ReproducesCommittedTable) {
  auto doc = documentPath();
  // Holds for a path from the environment too: one that does not exist skips the test instead of
  // failing it.
  if (!std::filesystem::exists(doc)) GTEST_SKIP() << "no data-model document at " << doc;
  Counts c;
  auto table = GenerateTable(readFile(doc), &c);
  ASSERT_TRUE(table) << table.error().Text();
  std::string committed = readFile(std::filesystem::path(RODIRAVO_SOURCE_DIR) / "internal" / "nusp" / "schema" / "tr181.tsv");
  ASSERT_EQ(*table, committed) << "internal/nusp/schema/tr181.tsv is not the generator's output";

  // These numbers belong to one edition of the document. Each parameter is tallied once by
  // version, once by access and once by type, so each of those maps adds up to 6722, as 4602 +
  // 2120 does.
  EXPECT_EQ(c.objects, 822);
  EXPECT_EQ(c.params, 6722);
  const std::map<std::string, int64_t> objSince = {{"2.12", 480}, {"2.13", 39}, {"2.14", 23}, {"2.15", 69},
                                                   {"2.16", 58},  {"2.17", 67}, {"2.18", 11}, {"2.19", 75}};
  const std::map<std::string, int64_t> parSince = {{"2.12", 3878}, {"2.13", 276}, {"2.14", 168}, {"2.15", 543},
                                                   {"2.16", 455},  {"2.17", 578}, {"2.18", 153}, {"2.19", 671}};
  EXPECT_EQ(c.objectsBySince, objSince);
  EXPECT_EQ(c.paramsBySince, parSince);
  const std::map<std::string, int64_t> access = {{"readOnly", 4602}, {"readWrite", 2120}};
  EXPECT_EQ(c.byAccess, access);
  const std::map<std::string, int64_t> types = {
      {"unsignedInt", 1758}, {"string", 1338},    {"boolean", 1025},     {"StatsCounter", 899}, {"list", 415},
      {"Alias", 269},        {"int", 234},        {"PathRef", 228},      {"hexBinary", 137},    {"dateTime", 136},
      {"MACAddress", 106},   {"unsignedLong", 58}, {"base64", 45},       {"IPv4Address", 24},   {"IPv6Address", 21},
      {"IPv6Prefix", 10},    {"long", 10},        {"decimal", 7},        {"IPv4Prefix", 2}};
  EXPECT_EQ(c.byType, types);

  // The 2.20.1 model only adds rows: each count here is at most its count.
  const std::map<std::string, int64_t> limits2201 = {{"min", 553},   {"max", 589},     {"minLength", 125},
                                                     {"maxLength", 874}, {"enums", 623}, {"pattern", 52},
                                                     {"minItems", 9}, {"maxItems", 35}};
  for (const auto& [k, v] : c.byLimit) {
    // Checked first because at() throws on a key the map lacks.
    ASSERT_TRUE(limits2201.contains(k)) << k;
    EXPECT_LE(v, limits2201.at(k)) << k;
  }
}

TEST(TR181Import, MappingRules) {
  // The xml delimiter is needed: the text contains Reboot() followed by a quote, which would end a
  // plain raw string.
  const char* doc = R"xml(<?xml version="1.0"?>
<!--
  Licence line one.

  Licence line two.
-->
<dm:document file="x.xml">
  <dataType name="Alias"><string><size maxLength="64"/></string></dataType>
  <model name="Device:2.19">
    <object name="Device." access="readOnly" version="2.12">
      <parameter name="A" access="writeOnceReadOnly"><description>The value is base64-encoded.</description>
        <syntax><string><size minLength="0" maxLength="8"/><pattern value=""/><pattern value="[0-9]+"/></string></syntax></parameter>
      <command name="Reboot()"><input><parameter name="Cause"><syntax><string/></syntax></parameter></input></command>
      <event name="Boot!"><parameter name="Cause"><syntax><string/></syntax></parameter></event>
    </object>
    <object name="Device.X.{i}." access="readWrite" version="2.13">
      <parameter name="Alias" access="readWrite"><syntax><dataType ref="_AliasUSP"/></syntax></parameter>
      <parameter name="L" access="readWrite" version="2.15"><syntax><list maxItems="4"><size maxLength="256"/></list><string><size maxLength="9"/><enumeration value="a|b"/><enumeration value=""/></string></syntax></parameter>
      <parameter name="R"><syntax><int><range minInclusive="-1" maxInclusive="-1"/><range minInclusive="1" maxInclusive="10"/></int></syntax></parameter>
      <parameter name="U"><syntax><unsignedLong><range minInclusive="1" maxInclusive="18446744073709551615"/><range minInclusive="0"/></unsignedLong></syntax></parameter>
      <parameter name="P"><syntax><string><pathRef refType="strong"/></string></syntax></parameter>
      <parameter name="S"><syntax><dataType ref="StatsCounter64"/></syntax></parameter>
      <parameter name="Ip"><syntax><dataType ref="IPAddress"/></syntax></parameter>
    </object>
  </model>
</dm:document>)xml";
  Counts c;
  auto t = GenerateTable(doc, &c);
  ASSERT_TRUE(t) << t.error().Text();
  // The leading comment goes into the table's header with its indentation kept; its blank line
  // becomes a bare # with no trailing space.
  EXPECT_NE(t->find("#   Licence line one.\n#\n#   Licence line two.\n"), std::string::npos) << *t;
  EXPECT_NE(t->find("object\tDevice.\tsingle\t2.12\t\n"), std::string::npos);
  EXPECT_NE(t->find("object\tDevice.X.{i}.\tmulti\t2.13\t\n"), std::string::npos);
  // Several rules in one row: writeOnceReadOnly becomes readOnly, the missing version is taken
  // from the object (2.12), a minLength of 0 leaves its column empty, and the two patterns are
  // joined as alternatives, the empty one written as ^$. The last column comes from the wording of
  // the description.
  EXPECT_NE(t->find("param\tDevice.A\tstring\treadOnly\t2.12\t\t\t\t\t\t8\t\t\t\t^$|(?:[0-9]+)\tbase64-encoded\n"), std::string::npos) << *t;
  EXPECT_NE(t->find("param\tDevice.X.{i}.Alias\tAlias\treadWrite\t2.13\t"), std::string::npos);
  // The list's own maxLength of 256 is written, not the 9 of its items. Enumeration values are
  // joined with |, so the bar inside a|b is escaped as a\|b and the empty value is written as \e.
  EXPECT_NE(t->find("param\tDevice.X.{i}.L\tlist\treadWrite\t2.15\t\t\t\t\t\t256\t\t4\ta\\|b|\\e\t\t\n"), std::string::npos) << *t;
  // Two ranges merge into the span covering both: -1..-1 and 1..10 give -1..10, which takes in 0
  // as well.
  EXPECT_NE(t->find("param\tDevice.X.{i}.R\tint\treadOnly\t2.13\t-1\t10\t"), std::string::npos);
  // The second range has no upper end, so the maximum stays empty; the lower minimum, 0, is
  // written out, unlike a minLength of 0.
  EXPECT_NE(t->find("param\tDevice.X.{i}.U\tunsignedLong\treadOnly\t2.13\t0\t\t"), std::string::npos) << *t;
  EXPECT_NE(t->find("param\tDevice.X.{i}.P\tPathRef\t"), std::string::npos);
  EXPECT_NE(t->find("param\tDevice.X.{i}.S\tStatsCounter\t"), std::string::npos);
  EXPECT_NE(t->find("param\tDevice.X.{i}.Ip\tstring\t"), std::string::npos);
  EXPECT_EQ(c.params, 8);  // command and event arguments left out
  EXPECT_EQ(c.objects, 2);

  // The object is still open when model closes, and the root is never closed: this must give an
  // error, not a table of what was read so far.
  EXPECT_FALSE(GenerateTable("<dm:document><model><object name=\"Device.\"></model>"));
  EXPECT_FALSE(GenerateTable("not xml"));
}

}  // namespace
}  // namespace rodiravo::tools::tr181import
