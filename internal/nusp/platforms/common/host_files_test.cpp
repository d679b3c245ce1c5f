/*
 * Feeds the host file readers and text parsers small files from a temporary folder and literal
 * strings, and compares exact results. Numbers, memory figures and hardware addresses that can't
 * be parsed are expected to come back as zero, a zero pair or an empty string, so a caller sees no
 * error from them.
 */
#include <gtest/gtest.h>

#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/common/host_files.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using testing::tempDir;

TEST(HostFiles, FileReaders) {
  tempDir d;
  // The folder itself exists, yet the answer must be false: only a file counts.
  EXPECT_FALSE(fileExists(d.path()));
  EXPECT_FALSE(fileExists("  "));
  EXPECT_FALSE(fileExists(d.file("none/x")));
  // The path is padded with blanks and the file has no content; the padding must be ignored and a
  // zero-length file still exists.
  EXPECT_TRUE(fileExists(" " + d.write("f", "") + " "));
  EXPECT_EQ(readTextFile(""), "");
  EXPECT_EQ(readUintTextFile(d.write("n", "12345\n")), 12345u);
  EXPECT_EQ(readUintTextFile(d.write("bad", "12x")), 0u);
  EXPECT_EQ(readUintTextFile(d.write("neg", "-1")), 0u);
  // 2 << 20 makes 2,097,152 digits, far beyond any 64-bit number, and the result must be 0 rather
  // than a wrapped value.
  EXPECT_EQ(readUintTextFile(d.write("huge", std::string(2 << 20, '1'))), 0u);
  // The first number counts and its fraction is cut off: 12345.67 gives 12345.
  EXPECT_EQ(readUptimeSeconds(d.write("up", "12345.67 54321.00\n")), 12345);
  // A floating-point parser may accept nan and inf, and 1e400 overflows a double. Casting such a
  // value to an integer is undefined, so they must end as 0.
  for (const char* bad : {"", "-5.0 1", "abc", "nan", "inf", "1e400", "\x01\x02"}) {
    EXPECT_EQ(readUptimeSeconds(d.write("up2", bad)), 0) << bad;
  }
}

TEST(HostFiles, MemInfo) {
  tempDir d;
  using P = std::pair<uint64_t, uint64_t>;
  EXPECT_EQ(readMemInfo(d.write("a", "MemTotal: 1000 kB\nMemFree: 200 kB\nMemAvailable: 500 kB\n")), (P{1000, 500}));
  EXPECT_EQ(readMemInfo(d.write("b", "MemTotal: 1000 kB\nMemFree: 200 kB\n")), (P{1000, 200}));
  // A MemAvailable of 0 is treated like a missing one, so MemFree supplies the 300.
  EXPECT_EQ(readMemInfo(d.write("c", "MemTotal: 1000 kB\nMemAvailable: 0 kB\nMemFree: 300 kB\n")), (P{1000, 300}));
  EXPECT_EQ(readMemInfo(d.write("d", "MemTotal:\nMemFree: x\nMemTot")), (P{0, 0}));
  EXPECT_EQ(readMemInfo(d.file("missing")), (P{0, 0}));
}

TEST(HostFiles, AssignmentAndSysinfo) {
  tempDir d;
  // PRETTY_NAME has blanks around the key and two layers of quotes. The outer single and double
  // pairs go, while the quotes around x stay. NAME appears twice and the later line wins.
  auto m = parseAssignmentFile(d.write("os-release",
                                       "# NAME=commented\nNAME=first\nnoequals\n PRETTY_NAME = '\"Debian \"x\" 12\"' \n"
                                       "NAME=\"second\"\n=empty key\n"));
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["NAME"], "second");
  EXPECT_EQ((*m)["PRETTY_NAME"], "Debian \"x\" 12");
  EXPECT_EQ((*m)[""], "empty key");
  EXPECT_EQ(m->count("noequals"), 0u);
  EXPECT_FALSE(parseAssignmentFile(d.file("missing")));
  EXPECT_EQ(readAssignmentFileValue(d.file("os-release"), "PRETTY_NAME"), "Debian \"x\" 12");
  EXPECT_EQ(readAssignmentFileValue(d.file("missing"), "NAME"), "");
  // The Kind line holds both separators and must split at the colon, which leaves olt=yes whole.
  auto s = parseSysinfoFile(d.write("sysinfo", "Kind: olt=yes\nSn=ABC\nnothing\nModelName : 'PTF'\n"));
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["Kind"], "olt=yes");
  EXPECT_EQ((*s)["Sn"], "ABC");
  EXPECT_EQ((*s)["ModelName"], "PTF");
  EXPECT_EQ(s->size(), 3u);
}

TEST(HostFiles, TextParsers) {
  EXPECT_EQ(nonEmptyStrings({" a ", "", "  ", "b"}), (std::vector<std::string>{"a", "b"}));
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"bbr\n", "BBR"}, {"reno", "Reno"}, {"WESTWOOD", "Westwood"}, {"dctcp", "Other"}, {"", "CUBIC"}, {" \n", "CUBIC"}}) {
    EXPECT_EQ(sanitizeTCPImplementation(in), out) << in;
  }
  using P = std::pair<uint64_t, uint64_t>;
  EXPECT_EQ(parseVMStat("Mach Virtual Memory Statistics: (page size of 16384 bytes)\nPages free:  1000.\n"),
            (P{16384, 1000}));
  // Without a page size in the text, 4096 is assumed.
  EXPECT_EQ(parseVMStat("Pages free: 12\n"), (P{4096, 12}));
  EXPECT_EQ(parseVMStat("page size of x\nPages free: lots.\n"), (P{4096, 0}));
  EXPECT_EQ(parseWindowsMemoryJSON(R"({"TotalVisibleMemorySize":16000,"FreePhysicalMemory":4000})"), (P{16000, 4000}));
  EXPECT_EQ(parseWindowsMemoryJSON(R"({"TotalVisibleMemorySize":16000})"), (P{16000, 0}));
  EXPECT_EQ(parseWindowsMemoryJSON("not json"), (P{0, 0}));
  // A negative number and a number in quotes both count as 0.
  EXPECT_EQ(parseWindowsMemoryJSON(R"({"TotalVisibleMemorySize":-5,"FreePhysicalMemory":"7"})"), (P{0, 0}));
  auto at = base::Clock::WallTime(std::chrono::seconds(1700003600));
  // Uptime is the given time minus the boot second: 1700003600 - 1700000000 = 3600. A boot time
  // later than the given time yields 0 in the next case, not a negative number.
  EXPECT_EQ(parseMacBootTime("{ sec = 1700000000, usec = 5 } Tue", at), 3600);
  EXPECT_EQ(parseMacBootTime("{ sec = 1800000000, usec = 5 }", at), 0);
  EXPECT_EQ(parseMacBootTime("{ usec = 5 }", at), 0);
  EXPECT_EQ(parseMacBootTime("{ sec = 1700000000 }", at), 0);
  EXPECT_EQ(parseMacBootTime("", at), 0);
}

TEST(HostFiles, OUI) {
  // Colon, dash and dotted forms give the same first three bytes in upper case. Mixed separators,
  // five bytes or an all-zero address give an empty string.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"00:1a:2b:3c:4d:5e\n", "001A2B"},
           {"00-1A-2B-3C-4D-5E", "001A2B"},
           {"001a.2b3c.4d5e", "001A2B"},
           {"02:00:00:00:00:00:00:01", "020000"},
           {"00:00:00:00:00:00", ""},
           {"00:1a:2b:3c:4d", ""},
           {"00:1a-2b:3c:4d:5e", ""},
           {"zz:1a:2b:3c:4d:5e", ""},
           {"", ""}}) {
    EXPECT_EQ(formatOUI(in), out) << in;
  }
  // Two bytes are too few for a three-byte prefix.
  const uint8_t two[] = {1, 2};
  EXPECT_EQ(hardwareAddrOUI(two), "");
  const uint8_t mac[] = {0xa4, 0xbb, 0x6d, 0, 0, 1};
  EXPECT_EQ(hardwareAddrOUI(mac), "A4BB6D");
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
