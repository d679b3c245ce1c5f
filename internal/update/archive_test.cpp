/*
 * Tests extraction on small archives built in memory: which entry is picked, where the size limit
 * lies, and that a failure leaves no new file and does not touch an existing one. Many cases go
 * through extractOrErr, which turns a run into its error text, empty for success.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/files.hpp"
#include "internal/update/archive.hpp"
#include "internal/update/testutil_test.hpp"

namespace rodiravo::update {
namespace {

using testutil::Entry;
using testutil::MakeArchive;

// Works in a temporary folder of its own, so the output is read into data before the function
// returns. On failure data keeps its old value.
std::string extractOrErr(const std::string& archiveBytes, const std::string& name, int64_t cap = kMaxEntryBytes,
                         std::string* data = nullptr) {
  testutil::TempDir dir;
  base::WriteFile(dir / "a", archiveBytes, 0600);
  std::string dest = dir / "out";
  auto err = extractZipBinary(dir / "a", name, dest, cap);
  if (err) {
    EXPECT_FALSE(base::FileExists(dest)) << "destination left after: " << err.Text();
    return err.Text();
  }
#if !defined(_WIN32)
  struct stat st{};
  ::stat(dest.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
#endif
  if (data) *data = *base::ReadFile(dest);
  return "";
}

TEST(ExtractBinary, FindsTheFirstRegularFileByLastNameIgnoringCase) {
  for (bool zip : {false, true}) {
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    std::string got;
    // The folder and the link have the wanted name but are not regular files. "Bin/RODIRAVO" then
    // wins by position over the exact spelling that follows it.
    auto a = MakeArchive({{"docs/readme", "r"},
                          {"rodiravo", "", AE_IFDIR},
                          {"x/rodiravo", "", AE_IFLNK, "/etc/passwd"},
                          {"Bin/RODIRAVO", "first"},
                          {"rodiravo", "second"}},
                         zip);
    EXPECT_EQ(extractOrErr(a, "rodiravo", kMaxEntryBytes, &got), "");
    EXPECT_EQ(got, "first");
    // The suffix is part of the compared name, so "rodiravo" does not match here.
    EXPECT_EQ(extractOrErr(a, "rodiravo.exe"), "rodiravo.exe not found in release archive");
    // A backslash separates name elements as well, whatever system the test runs on.
    EXPECT_EQ(extractOrErr(MakeArchive({{"bin\\Rodiravo.exe", "w"}}, zip), "rodiravo.exe", kMaxEntryBytes, &got), "");
    EXPECT_EQ(got, "w");
  }
  // Only links, devices and folders of that name: nothing matches.
  auto odd = MakeArchive({{"rodiravo", "", AE_IFLNK, "../../x"}, {"rodiravo", "", AE_IFCHR}, {"a/rodiravo/", "", AE_IFDIR}});
  EXPECT_EQ(extractOrErr(odd, "rodiravo"), "rodiravo not found in release archive");
}

TEST(ExtractBinary, EntryCapIsExact) {
  std::string got;
  // Eight bytes with a cap of 8 pass; the ninth byte in the next case is what fails.
  EXPECT_EQ(extractOrErr(MakeArchive({{"rodiravo", "12345678"}}), "rodiravo", 8, &got), "");
  EXPECT_EQ(got, "12345678");
  EXPECT_EQ(extractOrErr(MakeArchive({{"rodiravo", "123456789"}}), "rodiravo", 8),
            "extract rodiravo: entry exceeds 8 bytes");
  // A zip entry without a size in its local header is counted as it is copied.
  EXPECT_EQ(extractOrErr(MakeArchive({{"rodiravo", "123456789"}}, true), "rodiravo", 8),
            "extract rodiravo: entry exceeds 8 bytes");
}

TEST(ExtractBinary, OverSizedEntryAtTheRealCap) {
  // The size given is one byte above the default cap, which applies because extractOrErr gets no
  // cap below.
  auto a = MakeArchive({{"rodiravo", "", AE_IFREG, "", kMaxEntryBytes + 1}});
  EXPECT_EQ(extractOrErr(a, "rodiravo"), "extract rodiravo: entry exceeds 268435456 bytes");
}

TEST(ExtractBinary, BrokenArchivesAndPlantedDestinations) {
  EXPECT_EQ(extractOrErr("not an archive at all, just text", "rodiravo").rfind("open release archive: ", 0), 0u);
  std::string noise(100000, '\0');
  uint32_t x = 1;
  // The fixed seed gives the same bytes on each run; the first is 65, the top byte of 1103527590.
  // Such noise hardly shrinks under gzip, so half of the archive cannot hold the whole entry.
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  auto full = MakeArchive({{"rodiravo", noise}});
  std::string cut = extractOrErr(full.substr(0, full.size() / 2), "rodiravo");
  EXPECT_NE(cut, "");  // libarchive may see the cut while reading ahead for the header
  testutil::TempDir dir;
  base::WriteFile(dir / "a", MakeArchive({{"rodiravo", "new"}}), 0600);
  // A file already at the destination is never written over (a link there
  // in archive_linux_test.cpp).
  base::WriteFile(dir / "out", std::string("keep"), 0600);
  auto err = extractZipBinary(dir / "a", "rodiravo", dir / "out");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "create " + (dir / "out") + ": open " + (dir / "out") + ": file exists");
  EXPECT_EQ(*base::ReadFile(dir / "out"), "keep");
  // The single byte arrives as one chunk, so sink can compare it whole. A false result means no
  // error, from the reader or from sink.
  EXPECT_FALSE(extractFromMemory(base::AsBytes(MakeArchive({{"a/rodiravo", "m"}})), "rodiravo",
                                 [](std::string_view s) { return s == "m" ? base::Error{} : base::Error::New("bad"); }));
}

}  // namespace
}  // namespace rodiravo::update
