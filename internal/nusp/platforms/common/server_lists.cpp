/*
 * Turns parameter paths and values into indexes and server lists, and checks single names and
 * addresses. Both path functions hand the text after their prefix to parseSignedDecimal and report
 * a mismatch through the bool of the pair. The list builders end in uniqueNTPServers, so their
 * results hold trimmed, non-empty, distinct texts in the order first seen.
 */
#include "internal/nusp/platforms/common/server_lists.hpp"

#include <algorithm>
#include <charconv>

#include "internal/base/format.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::nusp::platforms {

std::string valueAsText(const Value& v) { return v.Tag == TypeTag::kString ? v.AsString() : ValueToString(v); }

bool parseSignedDecimal(std::string_view s, int64_t& out) {
  // from_chars takes a minus sign but no plus, so one plus is cut off: "+7" gives 7. "+-7" keeps
  // its plus and fails instead of passing as -7.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

bool isPlainIPAddress(std::string_view text) {
  // Zones are refused before parsing: the parser keeps every zone it sees.
  if (text.find('%') != std::string_view::npos) return false;
  auto a = base::netip::ParseAddr(text);
  return a && !a->HasZone();
}

std::pair<uint64_t, bool> indexedServicePath(std::string_view path, std::string_view prefix,
                                             std::string_view suffix) {
  // The length test stops prefix and suffix from sharing characters. With "a." and ".b" the path
  // "a.b" matches both, but its 3 characters are fewer than 4; the length subtraction below would
  // wrap around.
  if (path.size() < prefix.size() + suffix.size() || !base::HasPrefix(path, prefix) ||
      !base::HasSuffix(path, suffix)) {
    return {0, false};
  }
  int64_t n = 0;
  if (!parseSignedDecimal(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()), n) || n <= 0) {
    return {0, false};
  }
  return {static_cast<uint64_t>(n), true};
}

std::vector<std::string> uniqueNTPServers(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) {
    std::string t(base::TrimSpace(e));
    // The comparison is by exact bytes, so "A" and "a" both stay.
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> valueStringList(const Value& v) {
  std::vector<std::string> items;
  if (v.Tag == TypeTag::kList) {
    for (const auto& e : v.AsList()) items.push_back(valueAsText(e));
  } else {
    items = base::Split(ValueToString(v), ",");
  }
  return uniqueNTPServers(items);
}

std::pair<int, bool> ntpServerIndex(std::string_view path) {
  constexpr std::string_view kPrefix = "Device.Time.NTPServer";
  if (!base::HasPrefix(path, kPrefix)) return {0, false};
  int64_t n = 0;
  if (!parseSignedDecimal(path.substr(kPrefix.size()), n) || n < 1 || n > 5) return {0, false};
  return {static_cast<int>(n), true};
}

std::vector<std::string> replaceNTPServerAt(const std::vector<std::string>& list, int n, std::string_view text) {
  std::vector<std::string> out = list;
  if (n < 1) return uniqueNTPServers(out);
  // Missing slots are filled with empty texts, which the last step drops again. An empty new text
  // therefore deletes slot n, and later servers move up by one.
  if (out.size() < static_cast<size_t>(n)) out.resize(static_cast<size_t>(n));
  out[static_cast<size_t>(n - 1)] = std::string(base::TrimSpace(text));
  return uniqueNTPServers(out);
}

base::Error checkNTPServerName(std::string_view name) {
  if (name.size() > 64) return base::Errorf("NTP server %q is longer than 64 characters", name);
  bool ok = !name.empty() && name[0] != '-';
  for (char c : name) {
    // The colon lets IPv6 addresses pass. Explicit ranges keep the test independent of the locale
    // and refuse bytes outside ASCII.
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '-' || c == '_' || c == ':');
  }
  if (!ok) return base::Errorf("NTP server %q is not a host name or IP address", name);
  return {};
}

}  // namespace rodiravo::nusp::platforms
