// The time-zone maps checked against the Windows zone mapping of the
// system's ICU (CLDR data): every difference is listed. The Windows tree
// has no ICU.
#include <gtest/gtest.h>
#include <unicode/ucal.h>
#include <unicode/ustring.h>

#include <set>
#include <string>
#include <vector>

#include "internal/nusp/platforms/windows/windows_zones.hpp"

namespace rodiravo::nusp::platforms {
namespace {

std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string u8(const UChar* s, int32_t n) { return std::string(s, s + n); }

std::string icuIANAForWindows(const std::string& w) {
  UChar buf[128];
  UErrorCode st = U_ZERO_ERROR;
  auto k = u16(w);
  int32_t n = ucal_getTimeZoneIDForWindowsID(k.data(), int32_t(k.size()), "001", buf, 128, &st);
  return U_SUCCESS(st) ? u8(buf, n) : "";
}

std::string icuWindowsForIANA(const std::string& i) {
  UChar buf[128];
  UErrorCode st = U_ZERO_ERROR;
  auto k = u16(i);
  int32_t n = ucal_getWindowsTimeZoneID(k.data(), int32_t(k.size()), buf, 128, &st);
  return U_SUCCESS(st) ? u8(buf, n) : "";
}

std::string icuCanonical(const std::string& i) {
  UChar buf[128];
  UErrorCode st = U_ZERO_ERROR;
  UBool system = false;
  auto k = u16(i);
  int32_t n = ucal_getCanonicalTimeZoneID(k.data(), int32_t(k.size()), buf, 128, &system, &st);
  return U_SUCCESS(st) ? u8(buf, n) : "";
}

TEST(WindowsZones, AgainstICU) {
  // Rows where the table names another zone than ICU on purpose.
  const std::set<std::string> known = {"Mountain Standard Time (Mexico)", "Central Asia Standard Time"};
  std::vector<std::string> renamed, knownRows, unexpected;
  for (const auto& [w, iana] : windowsZoneTable()) {
    std::string icu = icuIANAForWindows(w);
    if (icu == iana) continue;
    std::string line = w + ": table " + iana + ", ICU " + (icu.empty() ? "<none>" : icu);
    if (!icu.empty() && icuCanonical(icu) == icuCanonical(iana)) {
      renamed.push_back(line);  // the same zone under an older or newer name
    } else if (known.count(w)) {
      knownRows.push_back(line);
    } else {
      unexpected.push_back(line);
    }
  }
  std::vector<std::string> reverse;
  for (const auto& [iana, w] : ianaZoneTable()) {
    std::string icu = icuWindowsForIANA(iana);
    if (icu == w) continue;
    std::string line = iana + ": table " + w + ", ICU " + (icu.empty() ? "<none>" : icu);
    // A zone ICU gives no Windows key, or one of the known rows, is listed only.
    if (icu.empty() || known.count(w) || known.count(icu)) {
      reverse.push_back(line);
    } else {
      unexpected.push_back(line);
    }
  }
  auto print = [](const char* head, const std::vector<std::string>& lines) {
    std::printf("%s (%zu)\n", head, lines.size());
    for (const auto& l : lines) std::printf("  %s\n", l.c_str());
  };
  print("same zone, other name", renamed);
  print("known differences", knownRows);
  print("IANA names ICU maps elsewhere or not at all", reverse);
  print("unexpected", unexpected);
  EXPECT_TRUE(unexpected.empty());
  EXPECT_EQ(knownRows.size(), 2u);
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
