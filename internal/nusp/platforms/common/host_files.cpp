/*
 * Reads small system files and parses the text of system tools into plain values. The path-taking
 * readers fetch a file through readCapped and pass its text to a parser that also works on text
 * alone. Failures mostly collapse into an empty or zero result; only parseAssignmentFile and
 * parseSysinfoFile hand the read error back to the caller.
 */
#include "internal/nusp/platforms/common/host_files.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "internal/base/files.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::nusp::platforms {

namespace {

// Succeeds only when the whole text is a number. A failed call may still have changed out: "12x"
// stores 12 and returns false, so callers must test the result before using the value.
bool parseUint(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool parseInt(std::string_view s, int64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Quotes of both kinds are stripped from both ends, any number of them.
std::string_view stripQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

// Lines that are blank, start with "#" or have no separator are skipped. For "machine : A=B",
// colonFirst gives the key "machine" with "A=B"; without it the split falls at "=" and the key is
// "machine : A".
KeyValues parseLines(std::string_view text, bool colonFirst) {
  KeyValues out;
  for (const auto& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    size_t at = std::string_view::npos;
    if (colonFirst) at = line.find(':');
    if (at == std::string_view::npos) at = line.find('=');
    if (at == std::string_view::npos) continue;
    std::string key(base::TrimSpace(line.substr(0, at)));
    // Spaces go before quotes, so spaces inside the quotes survive. Assignment through [] lets a
    // later line replace an earlier one.
    out[key] = std::string(stripQuotes(base::TrimSpace(line.substr(at + 1))));
  }
  return out;
}

// The one place the size cap is applied; the file readers here all pass through it.
base::Result<std::string> readCapped(std::string_view path) {
  return base::ReadFile(std::string(path), base::ReadFileOptions{kMaxTextFile});
}

}  // namespace

bool fileExists(std::string_view path) {
  std::string_view p = base::TrimSpace(path);
  if (p.empty()) return false;
  struct stat st {};
  if (::stat(std::string(p).c_str(), &st) != 0) return false;
  // Anything that is not a directory counts, device nodes included; stat follows symbolic links,
  // so a dangling link counts as absent.
  return !S_ISDIR(st.st_mode);
}

std::string readTextFile(std::string_view path) {
  if (base::TrimSpace(path).empty()) return {};
  auto r = readCapped(path);
  return r ? std::move(*r) : std::string();
}

uint64_t readUintTextFile(std::string_view path) {
  uint64_t v = 0;
  // v is not returned directly, because a failed parse may leave leading digits in it.
  return parseUint(base::TrimSpace(readTextFile(path)), v) ? v : 0;
}

std::pair<uint64_t, uint64_t> parseMemInfoText(std::string_view text) {
  uint64_t total = 0, free = 0;
  for (const auto& line : base::Split(text, "\n")) {
    auto f = base::Fields(line);
    uint64_t v = 0;
    // Only the second word is parsed, so a unit such as "kB" after it is ignored.
    if (f.size() < 2 || !parseUint(f[1], v)) continue;
    if (f[0] == "MemTotal:") {
      total = v;
    } else if (f[0] == "MemAvailable:") {
      free = v;
    } else if (f[0] == "MemFree:" && free == 0) {
      // MemFree is a fallback only. With MemFree 100 and MemAvailable 300 the result is 300 in
      // either order: MemAvailable overwrites an earlier MemFree, and a later MemFree finds free
      // already set.
      free = v;
    }
  }
  return {total, free};
}

std::pair<uint64_t, uint64_t> readMemInfo(std::string_view path) { return parseMemInfoText(readTextFile(path)); }

int64_t parseUptimeText(std::string_view text) {
  auto f = base::Fields(base::TrimSpace(text));
  if (f.empty()) return 0;
  const std::string& s = f[0];
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The whole first field must be a finite number, so "35.72 100.10" gives 35 while "35s" gives 0.
  if (end != s.c_str() + s.size() || !std::isfinite(v) || v < 0) return 0;
  // Converting a double beyond the int64_t range is undefined, so values close to that limit are
  // dropped before the cast.
  if (v >= 9.2e18) return 0;
  return static_cast<int64_t>(v);
}

int64_t readUptimeSeconds(std::string_view path) { return parseUptimeText(readTextFile(path)); }

base::Result<KeyValues> parseAssignmentFile(std::string_view path) {
  auto r = readCapped(path);
  if (!r) return base::Unexpected(r.error());
  return parseLines(*r, false);
}

KeyValues parseAssignmentText(std::string_view text) { return parseLines(text, false); }

std::string readAssignmentFileValue(std::string_view path, std::string_view key) {
  auto m = parseAssignmentFile(path);
  if (!m) return {};
  auto it = m->find(std::string(key));
  // An unreadable file, a missing key and an empty value all look the same to the caller.
  return it == m->end() ? std::string() : std::string(base::TrimSpace(it->second));
}

base::Result<KeyValues> parseSysinfoFile(std::string_view path) {
  auto r = readCapped(path);
  if (!r) return base::Unexpected(r.error());
  return parseLines(*r, true);
}

KeyValues parseSysinfoText(std::string_view text) { return parseLines(text, true); }

std::vector<std::string> nonEmptyStrings(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    auto s = base::TrimSpace(t);
    if (!s.empty()) out.emplace_back(s);
  }
  return out;
}

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (auto t = base::TrimSpace(v); !t.empty()) return std::string(t);
  }
  return {};
}

std::string sanitizeTCPImplementation(std::string_view text) {
  static constexpr const char* kNames[] = {"BBR",  "BIC",      "CUBIC", "Hybla", "LP",
                                           "Reno", "Scalable", "Vegas", "Veno",  "Westwood"};
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return "CUBIC";
  for (const char* n : kNames) {
    // Returns the table's spelling, not the caller's: "cubic" becomes "CUBIC".
    if (base::EqualFold(t, n)) return n;
  }
  return "Other";
}

std::pair<uint64_t, uint64_t> parseVMStat(std::string_view text) {
  // 4096 stands until a header line gives a readable page size.
  uint64_t pageSize = 4096, freePages = 0;
  for (const auto& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.find("page size of") != std::string_view::npos) {
      auto words = base::Fields(line);
      for (size_t i = 0; i + 1 < words.size(); ++i) {
        uint64_t v = 0;
        // The size is the word after "of": "(page size of 16384 bytes)" gives 16384.
        if (words[i] == "of" && parseUint(words[i + 1], v)) pageSize = v;
      }
    }
    if (base::HasPrefix(line, "Pages free:")) {
      std::string_view rest = base::TrimSpace(line.substr(11));
      // vm_stat ends its counts with a full stop, which would make the strict parse fail.
      if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
      uint64_t v = 0;
      freePages = parseUint(rest, v) ? v : 0;
    }
  }
  return {pageSize, freePages};
}

std::pair<uint64_t, uint64_t> parseWindowsMemoryJSON(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j || !j->is_object()) return {0, 0};
  auto num = [&](const char* key) -> uint64_t {
    auto it = j->find(key);
    if (it == j->end() || !it->is_number_unsigned()) {
      // A number stored as signed is accepted when it is not negative; strings, fractions and
      // missing keys read as 0.
      if (it != j->end() && it->is_number_integer() && it->get<int64_t>() >= 0) return it->get<uint64_t>();
      return 0;
    }
    return it->get<uint64_t>();
  };
  return {num("TotalVisibleMemorySize"), num("FreePhysicalMemory")};
}

int64_t parseMacBootTime(std::string_view text, base::Clock::WallTime now) {
  if (text.empty()) return 0;
  auto at = text.find("sec =");
  // Expects text like "{ sec = 1700000000, usec = 0 }" and takes the number between "sec =" and
  // the comma. With now at 1700000600 the uptime is 600.
  if (at == std::string_view::npos) return 0;
  std::string_view rest = base::TrimSpace(text.substr(at + 5));
  auto comma = rest.find(',');
  if (comma == std::string_view::npos) return 0;
  int64_t boot = 0;
  if (!parseInt(base::TrimSpace(rest.substr(0, comma)), boot) || boot <= 0) return 0;
  int64_t nowSec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  int64_t d = nowSec - boot;
  // A wall clock set to before the boot time gives 0, not a negative uptime.
  return d < 0 ? 0 : d;
}

std::string formatOUI(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  std::vector<uint8_t> bytes;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto validLen = [](size_t n) { return n == 6 || n == 8 || n == 20; };
  // 14 is the shortest accepted form, six bytes as "0011.2233.4455"; the check also keeps s[2] and
  // s[4] in bounds.
  if (s.size() < 14) return {};
  if (s[2] == ':' || s[2] == '-') {
    // Groups are two digits and a separator, the last without one, so length + 1 must divide by 3.
    // This keeps s[i + 1] in bounds in the loop.
    if ((s.size() + 1) % 3 != 0) return {};
    char sep = s[2];
    for (size_t i = 0; i < s.size(); i += 3) {
      int a = hex(s[i]), b = hex(s[i + 1]);
      if (a < 0 || b < 0) return {};
      if (i + 2 < s.size() && s[i + 2] != sep) return {};
      bytes.push_back(static_cast<uint8_t>(a * 16 + b));
    }
  } else if (s[4] == '.') {
    if ((s.size() + 1) % 5 != 0) return {};
    for (size_t i = 0; i < s.size(); i += 5) {
      for (size_t k = 0; k < 4; k += 2) {
        int a = hex(s[i + k]), b = hex(s[i + k + 1]);
        if (a < 0 || b < 0) return {};
        bytes.push_back(static_cast<uint8_t>(a * 16 + b));
      }
      if (i + 4 < s.size() && s[i + 4] != '.') return {};
    }
  } else {
    return {};
  }
  // Only addresses of 6, 8 or 20 bytes pass. "00:1a:2b:3c:4d:5e" has 6 and gives "001A2B".
  if (!validLen(bytes.size())) return {};
  return hardwareAddrOUI(bytes);
}

std::string hardwareAddrOUI(std::span<const uint8_t> addr) {
  if (addr.size() < 3) return {};
  // An address of zeros alone identifies no maker and gives the empty text.
  bool zero = true;
  for (uint8_t b : addr) zero = zero && b == 0;
  if (zero) return {};
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X%02X%02X", addr[0], addr[1], addr[2]);
  return buf;
}

}  // namespace rodiravo::nusp::platforms
