/*
 * Pins down version parsing with its exact error texts, the order of versions, and how Manager
 * uses both to accept or decline an offered release. The last test covers download URLs, archive
 * suffixes and HTTP status lines. Table rows run through one loop per test, and failures print the
 * texts involved.
 */
#include <gtest/gtest.h>

#include "internal/base/log.hpp"
#include "internal/update/manager.hpp"
#include "internal/update/version.hpp"

namespace rodiravo::update {
namespace {

// Pass only texts that parse: the expectation records a failure but does not stop the dereferences
// below it.
int cmp(const std::string& a, const std::string& b) {
  auto x = parseReleaseVersion(a);
  auto y = parseReleaseVersion(b);
  EXPECT_TRUE(x && y) << a << " " << b;
  return compareReleaseVersions(*x, *y);
}

TEST(ReleaseVersion, ParseErrorsQuoteTheTextAsGiven) {
  struct Case {
    const char* text;
    const char* err;
  };
  // Rows without a ParseUint part fail before any digits are read. In "1.2.-3" the hyphen starts a
  // prerelease, which leaves "1.2." and an empty third number.
  const Case cases[] = {
      {"1.02.3", "version \"1.02.3\" has an invalid numeric component"},
      {"1.2.x", "version \"1.2.x\" has an invalid numeric component: strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"1.2.18446744073709551616",
       "version \"1.2.18446744073709551616\" has an invalid numeric component: strconv.ParseUint: parsing "
       "\"18446744073709551616\": value out of range"},
      {"1.2", "version \"1.2\" is not major.minor.patch"},
      {"", "version \"\" is not major.minor.patch"},
      {"V1.2.3", "version \"V1.2.3\" has an invalid numeric component: strconv.ParseUint: parsing \"V1\": invalid syntax"},
      {" 1..3 ", "version \" 1..3 \" has an invalid numeric component"},
      {"1.2.-3", "version \"1.2.-3\" has an invalid numeric component"},
  };
  for (const auto& c : cases) {
    auto r = parseReleaseVersion(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.err);
  }
  // The hyphen after the plus belongs to the metadata and must not leak into the prerelease.
  auto ok = parseReleaseVersion("  v1.0.86-rc.1+ed2405d-x\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Major, 1u);
  EXPECT_EQ(ok->Patch, 86u);
  EXPECT_EQ(ok->Prerelease, "rc.1");
  // The largest 64-bit value still parses; the table above rejects the next one.
  EXPECT_EQ(parseReleaseVersion("18446744073709551615.0.0")->Major, UINT64_MAX);
}

TEST(ReleaseVersion, Order) {
  // Listed in ascending order, so checking neighbours both ways is enough. beta.2 before beta.11
  // proves numeric comparison, as text order would swap them.
  const char* chain[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0",            "1.0.1",      "1.1.0", "2.0.0"};
  for (size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_EQ(cmp(chain[i], chain[i + 1]), -1) << chain[i] << " < " << chain[i + 1];
    EXPECT_EQ(cmp(chain[i + 1], chain[i]), 1) << chain[i + 1] << " > " << chain[i];
  }
  EXPECT_EQ(cmp("1.0.86", "v1.0.86+other"), 0);
  // 01 and 1 differ as text but not in value, so the result is 1 whichever comes first.
  EXPECT_EQ(cmp("1.0.0-rc.01", "1.0.0-rc.1"), 1);
  EXPECT_EQ(cmp("1.0.0-rc.1", "1.0.0-rc.01"), 1);
  EXPECT_EQ(cmp("10.0.0", "9.99.99"), 1);
}

TEST(ReleaseVersion, ShouldUpdateAndCheckAndUpdate) {
  struct Case {
    const char* current;
    const char* offered;
    bool newer;
  };
  // The last two rows require that neither spelling of the same number counts as an update over
  // the other.
  const Case cases[] = {
      {"v1.0.86+ed2405d", "1.0.87", true},
      {"1.0.86", "v1.0.86+other", false},
      {"1.0.86-rc.1", "1.0.86", true},
      {"1.0.86", "1.0.86-rc.1", false},
      {"1.0.0-rc.01", "1.0.0-rc.1", false},
      {"1.0.0-rc.1", "1.0.0-rc.01", false},
  };
  for (const auto& c : cases) {
    Manager m;
    m.currentVersion = c.current;
    auto r = m.ShouldUpdate(c.offered);
    ASSERT_TRUE(r) << c.current << " " << c.offered;
    EXPECT_EQ(*r, c.newer) << c.current << " " << c.offered;
  }
  Manager m;
  // The prefix of the error tells which of the two versions failed to parse.
  m.currentVersion = "dev";
  EXPECT_EQ(m.ShouldUpdate("1.0.0").error().Text(), "parse current version: version \"dev\" is not major.minor.patch");
  m.currentVersion = "1.0.86";
  EXPECT_EQ(m.ShouldUpdate("latest").error().Text(), "parse target version: version \"latest\" is not major.minor.patch");
  // Capturing starts before the call so that its log line is seen. A difference in metadata alone
  // is a success holding false.
  base::LogCapture logs;
  auto r = m.CheckAndUpdate(base::Background(), "v1.0.86+other");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(logs.Contains("No newer release available: current=1.0.86 offered=v1.0.86+other"));
}

TEST(ReleaseURL, PathVersionPlatformSuffixAndEscapedQuery) {
  Manager m;
  m.baseURL = "https://releases.test/channel";
  // The path drops the metadata while the query keeps it, with the plus escaped because a bare one
  // can be read as a blank.
  EXPECT_EQ(m.releaseURL("v1.0.87+abc", "windows-amd64"),
            "https://releases.test/channel/v1.0.87/rodiravo-windows-amd64.zip?v=v1.0.87%2Babc");
  EXPECT_EQ(m.releaseURL(" 2.0.0-rc.1 \n", "linux-amd64"),
            "https://releases.test/channel/2.0.0-rc.1/rodiravo-linux-amd64.tar.gz?v=2.0.0-rc.1");
  EXPECT_EQ(archiveSuffix("windows-arm64"), ".zip");
  EXPECT_EQ(archiveSuffix("darwin-arm64"), ".tar.gz");
#if defined(__x86_64__)
  EXPECT_EQ(platformName(), "linux-amd64");
#endif
  EXPECT_EQ(statusLine(404), "404 Not Found");
}

}  // namespace
}  // namespace rodiravo::update
