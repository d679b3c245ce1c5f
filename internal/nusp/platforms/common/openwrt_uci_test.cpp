/*
 * Pins down how UCI configuration text is read, how single options and lists are rewritten in it,
 * and how values are fetched through the uci program with the file as fallback. The reader tests
 * parse literal text and compare sections, options and lists. The rewrite tests compare the
 * complete output, so a changed byte anywhere in the file fails them. The last test joins both
 * sides by parsing what the rewrite wrote. Tests that need files use a TempDir, and the program is
 * replaced by a function that records its calls.
 */
#include "internal/nusp/platforms/common/openwrt_uci.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "internal/base/errors.hpp"
#include "internal/base/files.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using ::testing::StartsWith;

// Owns a fresh directory for one test and removes it with its contents at scope end, also when a
// failed ASSERT returns early. A copy would remove the same directory a second time, so keep it as
// a local variable.
struct TempDir {
  std::string path;
  TempDir() : path(base::MakeTempDir("uci-test-").value_or("")) {}
  ~TempDir() { std::filesystem::remove_all(base::FsPath(path)); }
  void write(const std::string& name, const std::string& text) const {
    // The stream is a temporary and closes at the end of the statement, so a reader sees the full
    // text right after write returns.
    std::ofstream(base::FsPath(path + "/" + name)) << text;
  }
};

// Each line of the text carries one quirk. The package line and the option above the first section
// leave no trace in the result, and the carriage returns are not part of any value.
TEST(UCIReader, ParseTable) {
  const std::string text =
      "package wireless\n"
      "option stray 'above'\n"
      "config wifi-iface 'default_radio0'\n"
      "\toption ssid 'My Net'\n"
      "\toption plain My Net\n"
      "\toption bare\n"
      "\toption empty ''\n"
      "\toption key 'it'\\''s'\n"
      "\toption mixed \"a'\n"
      "\toption remark 'x' # kept\n"
      "\toption dup 1\n"
      "\toption dup 2\n"
      "\tlist dns '192.0.2.1'\n"
      "\tlist dns \"192.0.2.2\"\n"
      "# comment\r\n"
      "config\tradio\n"
      "\toption after_tab 'yes'\n"
      "config \"system\"\n"
      "   option hostname gw  \r\n";
  const auto cfg = parseUCIText(text);
  ASSERT_EQ(cfg.Sections.size(), 3u);
  const auto& s = cfg.Sections[0];
  EXPECT_EQ(s.Type, "wifi-iface");
  EXPECT_EQ(s.Name, "default_radio0");
  const std::map<std::string, std::string> want = {
      {"ssid", "My Net"}, {"plain", "My Net"}, {"empty", ""}, {"key", "it's"}, {"mixed", "\"a'"},
      {"remark", "x"}, {"dup", "2"}};
  // Comparing the whole map also proves that "bare", which has no value, was left out. A repeated
  // option keeps its last value, so dup is "2", whereas repeated list lines add up in order.
  EXPECT_EQ(s.Options, want);
  EXPECT_EQ(s.Lists.at("dns"), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  // A tab ends the keyword as a blank does, for OpenWrt's own parser too.
  EXPECT_EQ(cfg.Sections[1].Type, "radio");
  EXPECT_EQ(cfg.Sections[1].Options.at("after_tab"), "yes");
  EXPECT_EQ(cfg.Sections[2].Type, "system");
  EXPECT_EQ(cfg.Sections[2].Name, "");
  EXPECT_EQ(cfg.Sections[2].Options.at("hostname"), "gw");
  // Vertical tab and form feed separate words as well. "configx" is not the keyword and opens no
  // section, so the option m after it still lands in section x.
  const auto ws = parseUCIText("config\v a 'x'\noption\tk\t'v'\nlist\fl 'w'\nconfigx b\n\toption m 'n'\n");
  ASSERT_EQ(ws.Sections.size(), 1u);
  EXPECT_EQ(ws.Sections[0].Name, "x");
  EXPECT_EQ(ws.Sections[0].Options, (std::map<std::string, std::string>{{"k", "v"}, {"m", "n"}}));
  EXPECT_EQ(ws.Sections[0].Lists.at("l"), (std::vector<std::string>{"w"}));

  // A key without a value is no assignment, and neither is a line that starts with another keyword
  // than the one asked for.
  EXPECT_FALSE(parseUCIAssignment("option ssid", "option"));
  EXPECT_FALSE(parseUCIAssignment("list a b", "option"));
}

// Option lines read as OpenWrt's parser reads them: every blank separates,
// quotes and backslashes as it takes them, "#" outside quotes a comment.
const struct uciLineCase {
  // Must start with "option", because the test swaps those six characters for "list".
  const char* line;
  const char* key;  // nullptr: not an assignment
  const char* value;
} kUCILines[] = {
    {"option ipaddr\v'10.0.0.1'", "ipaddr", "10.0.0.1"},
    {"option netmask\f'255.255.255.0'", "netmask", "255.255.255.0"},
    {"option\vproto\fstatic\r", "proto", "static"},
    {"option proto 'static' # comment", "proto", "static"},
    {"option proto static# comment", "proto", "static"},
    {"option name 'a # b'", "name", "a # b"},
    {"option name \"a # b\"\t#c", "name", "a # b"},
    {"option key 'it'\\''s'", "key", "it's"},
    {"option say \"a \\\"b\\\" \\\\ c\"", "say", "a \"b\" \\ c"},
    {"option raw 'no \\n escape'", "raw", "no \\n escape"},
    {"option bare a\\ b\\#c", "bare", "a b#c"},
    {"option glued 'a'\"b\"c", "glued", "abc"},
    {"option empty ''", "empty", ""},
    {"option empty \"\" # none", "empty", ""},
    {"option 'quoted' v", "quoted", "v"},
    {"option k #only a comment", nullptr, nullptr},
    {"option # k v", nullptr, nullptr},
    // OpenWrt refuses these lines; the text as written is kept.
    {"option ssid My  Net # x", "ssid", "My  Net"},
    {"option mixed \"a'", "mixed", "\"a'"},
};

TEST(UCIReader, OptionLinesAsOpenWrtReadsThem) {
  for (const auto& c : kUCILines) {
    SCOPED_TRACE(c.line);
    const auto kv = parseUCIAssignment(c.line, "option");
    // ASSERT rather than EXPECT, since kv is dereferenced below. Rows with a null key end at the
    // continue, so c.key is not null when it is used for the lookups.
    ASSERT_EQ(kv.has_value(), c.key != nullptr);
    if (!kv) continue;
    EXPECT_EQ(kv->first, c.key);
    EXPECT_EQ(kv->second, c.value);
    // The same line in a file, with "list" too.
    std::string list = std::string("list") + (c.line + 6);
    // The line goes in once as an option and once as a list, for example "option k v" and "list k
    // v". The same key can stand in both maps because Options and Lists are separate.
    const auto cfg = parseUCIText(std::string("config x 'y' # s\n") + c.line + "\n" + list + "\n");
    ASSERT_EQ(cfg.Sections.size(), 1u);
    EXPECT_EQ(cfg.Sections[0].Name, "y");
    EXPECT_EQ(cfg.Sections[0].Options.at(c.key), c.value);
    EXPECT_EQ(cfg.Sections[0].Lists.at(c.key), std::vector<std::string>{c.value});
  }
}

// A rewrite of a file holding every line above changes the line of the
// option written and no other byte.
TEST(UCIRewrite, ChangesOnlyTheOptionWritten) {
  // The result is one header, the kept option lines and the two lines of the wan section, whose
  // proto must survive when the proto of lan is written.
  std::vector<std::string> lines = {"config interface 'lan' # the LAN\n"};
  std::set<std::string> keys;
  for (const auto& c : kUCILines) {
    // A rewrite acts on the first line of a key, so a second line with the same key would not be
    // the one that changes. Only the first row of each key is kept.
    if (c.key && keys.insert(c.key).second) lines.push_back(std::string("\t") + c.line + "\n");
  }
  lines.push_back("config interface 'wan'\n");
  lines.push_back("\toption proto 'dhcp' # upstream\n");
  std::string text;
  for (const auto& l : lines) text += l;
  // Skips the lan header and stops before the wan section. The table has 13 different keys, so
  // lines has 16 entries and i runs from 1 to 13.
  for (size_t i = 1; i + 2 < lines.size(); ++i) {
    const auto kv = parseUCIAssignment(lines[i], "option");
    ASSERT_TRUE(kv);
    SCOPED_TRACE(lines[i]);
    // Each round starts from the original text, so one edit cannot hide the damage of another.
    auto out = uciRewrite(text, "lan", kv->first, "new value");
    ASSERT_TRUE(out);
    std::string want;
    // The written line uses the parsed key and the standard quoting, so "option 'quoted' v"
    // becomes "option quoted 'new value'" and its old remark, if it had one, goes with it.
    for (size_t j = 0; j < lines.size(); ++j) want += j == i ? "\toption " + kv->first + " 'new value'\n" : lines[j];
    EXPECT_EQ(*out, want);
  }
}

TEST(UCIReader, SectionReferences) {
  const auto sys = parseUCIText("config system\n\toption hostname a\n");
  ASSERT_NE(sys.findSection("system"), nullptr);
  // A section without a name can be reached only by type and position; one with a name gives that
  // name.
  EXPECT_EQ(sys.sectionRef("system"), "@system[0]");
  EXPECT_EQ(parseUCIText("config system 'main'\n").sectionRef("system"), "main");

  // interface/wan, lan/x, interface/lan: the name pass of findSection
  // finds the third; the one pass of sectionRef meets the type first.
  const auto net = parseUCIText("config interface 'wan'\nconfig lan 'x'\nconfig interface 'lan'\n\toption proto static\n");
  ASSERT_NE(net.findSection("lan"), nullptr);
  EXPECT_EQ(net.findSection("lan")->Options.at("proto"), "static");
  // The section of type lan comes before the one named lan, so sectionRef answers "x" while
  // findSection gives the interface. Callers can get different sections for the same word.
  EXPECT_EQ(net.sectionRef("lan"), "x");
  EXPECT_EQ(net.sectionRef(" wan "), "wan");
  // A positional reference is not accepted as input here: the result is "", the same as for an
  // unknown name.
  EXPECT_EQ(net.sectionRef("@interface[0]"), "");
  EXPECT_EQ(net.findSection(" "), nullptr);
  EXPECT_EQ(net.sectionRef("nothing"), "");

  // Without a file to look in, system, defaults and timeserver are taken as types and become
  // positional, while other words are taken as section names. Blanks around them are trimmed.
  const std::vector<std::pair<std::string, std::string>> fallback = {
      {"system", "@system[0]"}, {"defaults", "@defaults[0]"}, {" timeserver ", "@timeserver[0]"}, {" wan ", "wan"}};
  for (const auto& [in, want] : fallback) EXPECT_EQ(fallbackUCISectionRef(in), want) << in;

  TempDir dir;
  // No runner is set and the directory is empty, so the answers below come from the fallback rule.
  openWrtUCIReader r{dir.path, {}};
  EXPECT_EQ(r.resolveUCISectionRef("missing", "timeserver"), "@timeserver[0]");
  EXPECT_EQ(r.resolveUCISectionRef("missing", " wan "), "wan");
  EXPECT_FALSE(r.readUCIConfig("missing"));

  // Case and outer blanks do not matter. "2" is not a known word and gives the default, here true,
  // while "disabled" overrides a default of true.
  const std::vector<std::tuple<std::string, bool, bool>> bools = {
      {" Yes ", false, true}, {"2", true, true}, {"", false, false}, {"disabled", true, false}, {"ON", false, true}};
  for (const auto& [t, def, want] : bools) EXPECT_EQ(parseOpenWrtBool(t, def), want) << t;
}

TEST(UCIReader, ValuesThroughTheProgramAndTheFile) {
  TempDir dir;
  dir.write("system", "config system\n\toption hostname 'filehost'\n\toption zonename 'UTC'\n");
  dir.write("dhcp", "config dnsmasq\n\toption server '192.0.2.1 192.0.2.2'\n"
                    "config dhcp 'lan'\n\tlist dhcp_option '3,192.0.2.1'\n\tlist dhcp_option ' 6,192.0.2.1 '\n");
  std::vector<std::vector<std::string>> calls;
  bool fail = false;
  // The fake runner captures calls and fail by reference, so the test can switch it to failing
  // later. Both are declared before r and therefore outlive it.
  openWrtUCIReader r{dir.path, [&](const base::Context&, const std::string& prog, const std::vector<std::string>& args,
                                   const base::CommandOptions& opts) -> base::Result<base::CommandOutput> {
                       std::vector<std::string> c{prog};
                       c.insert(c.end(), args.begin(), args.end());
                       calls.push_back(c);
                       // A call without a time limit could block the caller on a hanging program.
                       EXPECT_GT(opts.timeout.count(), 0);
                       if (fail) return base::Error::New("uci: exit status 1");
                       base::CommandOutput out;
                       // The quotes and the line end must be gone from the value that readUCIValue
                       // returns.
                       out.stdout_text = "'clihost'\n";
                       return out;
                     }};
  // The file says filehost, so clihost proves that the program is asked first.
  EXPECT_EQ(r.readUCIValue(base::Background(), "system", "system", "hostname"), "clihost");
  ASSERT_EQ(calls.size(), 1u);
  // The word "system" was turned into a positional reference from the file before the call,
  // because the section there has no name.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"uci", "-q", "get", "system.@system[0].hostname"}));
  fail = true;
  // A failing program is not an error for the caller; the value comes from the file.
  EXPECT_EQ(r.readUCIValue(base::Background(), "system", "system", "hostname"), "filehost");
  // A positional reference is not found by the file fallback.
  EXPECT_EQ(r.readUCIValue(base::Background(), "system", "@system[0]", "hostname"), "");
  EXPECT_EQ(r.readUCIValue(base::Background(), "system", "system", "missing"), "");

  // An option read as a list gives one element and is not split at its blanks.
  EXPECT_EQ(r.readUCIList("dhcp", "dnsmasq", "server"), (std::vector<std::string>{"192.0.2.1 192.0.2.2"}));
  // Blanks inside the quotes belong to the value and are kept, unlike in the list rewrite, which
  // trims.
  EXPECT_EQ(r.readUCIList("dhcp", "lan", "dhcp_option"), (std::vector<std::string>{"3,192.0.2.1", " 6,192.0.2.1 "}));
  EXPECT_TRUE(r.readUCIList("dhcp", "lan", "none").empty());
  EXPECT_TRUE(r.readUCIList("missing", "lan", "x").empty());
}

// One edit: want is the complete file after writing value to option in the section ref. An empty
// value removes the option.
struct Golden {
  const char* name;
  std::string in, ref, option, value, want;
};

TEST(UCIRewrite, GoldenOptionEdits) {
  // New lines copy the indent of the section and end in LF even in a CRLF file, and they go before
  // the blank line that closes the section. A positional index counts sections of its own type
  // only: @wifi-iface[2] passes over the radio and takes the third wifi-iface. Removing an option
  // from a missing section still appends the section header.
  const std::vector<Golden> cases = {
      {"replace one line", "# hdr\nconfig system\n\toption hostname 'a'\n\toption zonename 'UTC'\n", "@system[0]",
       "hostname", "b", "# hdr\nconfig system\n\toption hostname 'b'\n\toption zonename 'UTC'\n"},
      {"four-blank indent, crlf kept", "config interface 'lan'\r\n    option proto 'static'\r\n", "lan", "ipaddr",
       "192.0.2.1", "config interface 'lan'\r\n    option proto 'static'\r\n    option ipaddr '192.0.2.1'\n"},
      {"replaced crlf line ends in lf", "config a 'x'\r\n\toption k 'v'\r\n\toption j 'w'\r\n", "x", "k", "n",
       "config a 'x'\r\n\toption k 'n'\n\toption j 'w'\r\n"},
      {"apostrophe and blanks", "config a 'x'\n", "x", "who", " O'Brien ",
       "config a 'x'\n\toption who ' O'\\''Brien '\n"},
      {"insert before closing blank", "config a 'x'\n\toption k 'v'\n\nconfig b 'y'\n", "x", "q", "1",
       "config a 'x'\n\toption k 'v'\n\toption q '1'\n\nconfig b 'y'\n"},
      {"last line without line end", "config a 'x'\n\toption k 'v'", "x", "q", "1",
       "config a 'x'\n\toption k 'v'\n\toption q '1'\n"},
      {"empty section gets a tab", "config a 'x'\nconfig b 'y'\n", "x", "q", "1",
       "config a 'x'\n\toption q '1'\nconfig b 'y'\n"},
      {"tab after config ends the section", "config a 'x'\n\toption k 'v'\nconfig\tb 'y'\n", "x", "q", "1",
       "config a 'x'\n\toption k 'v'\n\toption q '1'\nconfig\tb 'y'\n"},
      {"tab-headed section found", "config\ta 'x'\n\toption\tk\t'v'\n", "x", "k", "n",
       "config\ta 'x'\n\toption k 'n'\n"},
      {"empty file, positional", "", "@system[0]", "hostname", "gw", "config system\n\toption hostname 'gw'\n"},
      {"new section after unended line", "config a 'x'\n\toption k 'v'", "@system[0]", "hostname", "gw",
       "config a 'x'\n\toption k 'v'\n\nconfig system\n\toption hostname 'gw'\n"},
      {"new named section", "config a 'x'\n", "guest", "proto", "dhcp",
       "config a 'x'\n\nconfig guest 'guest'\n\toption proto 'dhcp'\n"},
      {"remove absent option", "config a 'x'\n\toption k 'v'\n", "x", "q", "", "config a 'x'\n\toption k 'v'\n"},
      {"remove in missing section", "config a 'x'\n", "@system[0]", "hostname", "", "config a 'x'\n\nconfig system\n"},
      {"only the first of two", "config a 'x'\n\toption k '1'\n\toption k '2'\n", "x", "k", "",
       "config a 'x'\n\toption k '2'\n"},
      {"third positional", "config wifi-iface\n\toption n 0\nconfig radio 'r'\nconfig wifi-iface\n\toption n 1\n"
       "config wifi-iface\n\toption n 2\n# end\n", "@wifi-iface[2]", "n", "two",
       "config wifi-iface\n\toption n 0\nconfig radio 'r'\nconfig wifi-iface\n\toption n 1\n"
       "config wifi-iface\n\toption n 'two'\n# end\n"},
      {"plain ref never matches a type", "config lan\n\toption k 'v'\n", "lan", "k", "w",
       "config lan\n\toption k 'v'\n\nconfig lan 'lan'\n\toption k 'w'\n"},
      {"non-ascii and both quotes", "config a 'x'\n", "x", "ssid", "Café \"#1\" 'ü'",
       "config a 'x'\n\toption ssid 'Café \"#1\" '\\''ü'\\'''\n"},
  };
  for (const auto& c : cases) {
    auto out = uciRewrite(c.in, c.ref, c.option, c.value);
    // The error text is read only when the assertion fails, so error() is not called on a good
    // result.
    ASSERT_TRUE(out) << c.name << ": " << out.error().Text();
    EXPECT_EQ(*out, c.want) << c.name;
  }
  auto lines = splitLinesPreserving("config wifi-iface\nconfig wifi-iface\n");
  // The pair is a half-open range of line numbers, header included: the second header alone is (1,
  // 2). (-1, -1) means no such section, which is a result and not an error, and a reference
  // without an index means the first.
  EXPECT_EQ(*findUCISection(lines, "@wifi-iface[-1]"), std::make_pair(-1, -1));
  EXPECT_EQ(*findUCISection(lines, "@wifi-iface[1]"), std::make_pair(1, 2));
  EXPECT_EQ(*findUCISection(lines, "@wifi-iface"), std::make_pair(0, 1));
  EXPECT_TRUE(splitLinesPreserving("").empty());
}

// The list counterpart of the option edits: all lines of the list are replaced together by the
// given values.
TEST(UCIRewrite, GoldenListEdits) {
  struct Case {
    const char* name;
    std::string in, ref, list;
    std::vector<std::string> values;
    std::string want;
  };
  // Values are trimmed and blank ones dropped, so three inputs give two lines in the first case.
  // There the new lines follow the blank line, unlike a new option, which goes before it. Lines
  // that give the same name as an option are removed as well, and repeated values are both
  // written.
  const std::vector<Case> cases = {
      {"replace keeps domain and blank", "config dnsmasq\n\toption domain 'lan'\n\tlist server '1.1.1.1'\n\nconfig dhcp 'lan'\n",
       "@dnsmasq[0]", "server", {"192.0.2.1", " ", "192.0.2.2 "},
       "config dnsmasq\n\toption domain 'lan'\n\n\tlist server '192.0.2.1'\n\tlist server '192.0.2.2'\nconfig dhcp 'lan'\n"},
      {"emptied, option form too", "config dnsmasq\n\toption server 'a b'\n\tlist server 'c'\n\toption k 'v'\n",
       "@dnsmasq[0]", "server", {}, "config dnsmasq\n\toption k 'v'\n"},
      {"new section", "config a 'x'", "@dnsmasq[0]", "server", {"x'y"},
       "config a 'x'\n\nconfig dnsmasq\n\tlist server 'x'\\''y'\n"},
      {"unended last line", "config dnsmasq\n    option k 'v'", "@dnsmasq[0]", "server", {"a", "a"},
       "config dnsmasq\n    option k 'v'\n    list server 'a'\n    list server 'a'\n"},
  };
  for (const auto& c : cases) {
    auto out = uciRewriteList(c.in, c.ref, c.list, c.values);
    ASSERT_TRUE(out) << c.name << ": " << out.error().Text();
    EXPECT_EQ(*out, c.want) << c.name;
  }
}

TEST(UCIRewrite, Refusals) {
  const std::string file = "config system\n\toption hostname 'a'\n";
  // Bad names and references come back as errors with a fixed text. "@" is refused because it
  // holds no type from which a section could be created.
  const std::vector<std::pair<base::Result<std::string>, std::string>> cases = {
      {uciRewrite(file, "@system[0]", " ", "x"), "uci: empty option name"},
      {uciRewrite(file, " ", "hostname", "x"), "uci: empty section ref"},
      {uciRewrite(file, "@", "hostname", "x"), "uci: cannot create section \"@\""},
      {uciRewriteList(file, "@system[0]", "", {"x"}), "uci: empty list option name"},
      {uciRewriteList(file, "@", "server", {"x"}), "uci: cannot create section \"@\""},
      {uciRewriteList(file, "", "server", {"x"}), "uci: empty section ref"},
  };
  for (const auto& [r, want] : cases) {
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().Text(), want);
  }
  // A line break in a value would end its line, and "config evil" would then be read as a new
  // section. The length 3 is needed because a plain literal would stop at the zero byte.
  for (const std::string& bad : {std::string("a\nconfig evil"), std::string("a\rb"), std::string("a\0b", 3), std::string("x\n")}) {
    auto o = uciRewrite(file, "@system[0]", "hostname", bad);
    ASSERT_FALSE(o);
    EXPECT_THAT(o.error().Text(), StartsWith("uci: "));
    EXPECT_EQ(o.error().Text().find("evil"), std::string::npos);  // the value is not echoed
    // The good value comes first, so this shows that one bad value refuses the whole list and no
    // partial text is returned.
    auto l = uciRewriteList(file, "@system[0]", "server", {"ok", bad});
    ASSERT_FALSE(l);
    EXPECT_THAT(l.error().Text(), StartsWith("uci: "));
  }
}

// What the rewrite writes, the reader reads back unchanged.
TEST(UCIRewrite, RoundTripThroughTheReader) {
  // Mostly quotes, alone and combined, because an apostrophe has to close the quoted text, be
  // escaped and open it again: a' is written as 'a'\'''.
  const std::vector<std::string> values = {"O'Brien", "two  blanks", "both \" and '", "#not a remark",
                                           "Grüße 漢字", "''", "'\\''", "a'", "'"};
  for (const auto& v : values) {
    auto out = uciRewrite("config wifi-iface 'w0'\n\toption ssid 'old'\n", "w0", "ssid", v);
    ASSERT_TRUE(out) << v;
    const auto cfg = parseUCIText(*out);
    ASSERT_NE(cfg.findSection("w0"), nullptr);
    EXPECT_EQ(cfg.findSection("w0")->Options.at("ssid"), v) << *out;
    // Runs on the output of the option edit, so both kinds of line stand in one section. The
    // expectation trims v because the list rewrite does.
    auto list = uciRewriteList(*out, "w0", "dns", {v, "x"});
    ASSERT_TRUE(list);
    EXPECT_EQ(parseUCIText(*list).findSection("w0")->Lists.at("dns"), (std::vector<std::string>{std::string(base::TrimSpace(v)), "x"}));
  }
  // A section created under a plain name is found by both sides next time.
  auto created = uciRewrite("", "guest", "proto", "dhcp");
  ASSERT_TRUE(created);
  // The header was written with guest as both type and name. A plain reference matches names and
  // not types, so a header with the type alone would be missed here and a second section appended.
  auto again = uciRewrite(*created, "guest", "proto", "static");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "config guest 'guest'\n\toption proto 'static'\n");
  const auto cfg = parseUCIText(*again);
  ASSERT_NE(cfg.findSection("guest"), nullptr);
  EXPECT_EQ(cfg.sectionRef("guest"), "guest");
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
