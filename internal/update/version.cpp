/*
 * Reads release version texts and ranks them. The parser narrows one view of the text step by step
 * (blanks, leading v, build metadata, prerelease) until three dotted numbers remain. Ordering goes
 * by those numbers first and looks at the prerelease texts only on a tie. Both halves share the
 * digit parser: parsing wants its error text, ordering only asks whether an identifier is numeric.
 */
#include "internal/update/version.hpp"

#include <algorithm>
#include <charconv>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::update {
namespace {

// A decimal unsigned 64-bit number, digits only (no sign, no blanks).
bool parseUint(std::string_view s, uint64_t& out, std::string* why = nullptr) {
  if (s.empty()) {
    if (why) *why = "strconv.ParseUint: parsing \"\": invalid syntax";
    return false;
  }
  for (char c : s) {
    if (c < '0' || c > '9') {
      if (why) *why = base::Sprintf("strconv.ParseUint: parsing %q: invalid syntax", std::string(s));
      return false;
    }
  }
  // The loop above has left only digits, so what can still fail is the range: 18446744073709551616
  // is one too many.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p != s.data() + s.size()) {
    if (why) *why = base::Sprintf("strconv.ParseUint: parsing %q: value out of range", std::string(s));
    return false;
  }
  return true;
}

}  // namespace

base::Result<ReleaseVersion> parseReleaseVersion(std::string_view text) {
  std::string given(text);
  std::string_view s = base::TrimSpace(text);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  // Metadata must go before the hyphen search, since it may hold hyphens itself: "1.0.0+a-b" would
  // otherwise yield prerelease "b".
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  ReleaseVersion v;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    v.Prerelease = std::string(s.substr(dash + 1));
    s = s.substr(0, dash);
  }
  auto parts = base::Split(s, ".");
  if (parts.size() != 3) return base::Errorf("version %q is not major.minor.patch", given);
  uint64_t* dst[3] = {&v.Major, &v.Minor, &v.Patch};
  for (size_t i = 0; i < 3; ++i) {
    const std::string& p = parts[i];
    if (p.empty() || (p.size() > 1 && p[0] == '0')) {
      return base::Errorf("version %q has an invalid numeric component", given);
    }
    std::string why;
    if (!parseUint(p, *dst[i], &why)) {
      return base::Errorf("version %q has an invalid numeric component: %w", given, base::Error::New(why));
    }
  }
  return v;
}

int compareReleaseVersions(const ReleaseVersion& a, const ReleaseVersion& b) {
  const uint64_t an[3] = {a.Major, a.Minor, a.Patch};
  const uint64_t bn[3] = {b.Major, b.Minor, b.Patch};
  for (int i = 0; i < 3; ++i) {
    if (an[i] != bn[i]) return an[i] < bn[i] ? -1 : 1;
  }
  if (a.Prerelease == b.Prerelease) return 0;
  // With equal numbers, the side without a prerelease is the release and ranks higher.
  if (a.Prerelease.empty()) return 1;
  if (b.Prerelease.empty()) return -1;
  return comparePrerelease(a.Prerelease, b.Prerelease);
}

int comparePrerelease(std::string_view a, std::string_view b) {
  auto as = base::Split(a, ".");
  auto bs = base::Split(b, ".");
  size_t n = std::min(as.size(), bs.size());
  for (size_t i = 0; i < n; ++i) {
    if (as[i] == bs[i]) continue;
    uint64_t x = 0, y = 0;
    bool an = parseUint(as[i], x), bn = parseUint(bs[i], y);
    // Numbers compare by value, so 2 sorts before 11; a number ranks below a text identifier.
    if (an && bn) return x < y ? -1 : 1;
    if (an) return -1;
    if (bn) return 1;
    return as[i] < bs[i] ? -1 : 1;
  }
  // All shared identifiers match, so the shorter list ranks lower: alpha before alpha.1.
  return as.size() < bs.size() ? -1 : 1;
}

}  // namespace rodiravo::update
