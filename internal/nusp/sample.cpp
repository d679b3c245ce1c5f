/*
 * Turns schema rows into sample values and assembles them into one message with a field per row. A
 * value generator tries the numeric types first, then picks an address, binary, list or text
 * generator by the row's Type; most text depends on the path, the limits and, in the realistic
 * profile, the position i. filledValue checks the sample against the row's schema entry and
 * replaces a failing one with a null value. BuildFilledMessage runs this over Schema.Params in
 * order, needs an id in the schema's registry for each path, and ends with a check of the whole
 * message. Nothing is kept between calls.
 */
#include "internal/nusp/sample.hpp"

#include <re2/re2.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "internal/base/encoding.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/schema_tables.hpp"
#include "internal/nusp/validate.hpp"

namespace rodiravo::nusp {
namespace {

// Documentation domain of the sample host names and URLs.
constexpr std::string_view kSampleDomain = "example.com";

std::string lowerASCII(std::string_view s) {
  std::string o(s);
  for (char& c : o) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return o;
}

bool contains(std::string_view s, std::string_view w) { return s.find(w) != std::string_view::npos; }

// T(d): MaxLength when set, else d; raised to MinLength when that is larger.
int64_t targetLength(const Param& row, int64_t d) {
  // With MinLength 100, no MaxLength and d 64 the result is 100; with MaxLength 32 and d 256 it is
  // 32. The result is at least 1 as long as d is, which lets callers cast it to size_t.
  int64_t t = row.Limits.MaxLength > 0 ? row.Limits.MaxLength : d;
  if (row.Limits.MinLength > 0 && row.Limits.MinLength > t) t = row.Limits.MinLength;
  return t;
}

// Enums must not be empty, since front() is taken unchecked; the callers test that first. Among
// values of equal length the earliest stays, and the reference points into the row.
const std::string& longestEnum(const Param& row) {
  const std::string* best = &row.Limits.Enums.front();
  for (const auto& e : row.Limits.Enums) {
    if (e.size() > best->size()) best = &e;
  }
  return *best;
}

// Takes the row's own Max where it is set, else the default for the type. The handled flag is what
// tells a match from a miss: the empty Value returned with false is not a sample, and the caller
// goes on to the other types.
Value numberSample(const Param& row, bool& handled) {
  handled = true;
  const Limits& l = row.Limits;
  const std::string& t = row.Type;
  if (t == "int") return Int(l.Max ? *l.Max : 2147483647);
  if (t == "long") return Int(l.Max ? *l.Max : INT64_MAX);
  if (t == "unsignedInt") return Uint(l.Max ? uint64_t(*l.Max) : 4294967295ULL);
  if (t == "unsignedLong" || t == "StatsCounter") return Uint(l.Max ? uint64_t(*l.Max) : UINT64_MAX);
  // A fractional limit goes before the integer one: Max 100 without MaxF gives 100.0.
  if (t == "decimal") return Float(l.MaxF ? *l.MaxF : l.Max ? double(*l.Max) : 999999.999999);
  if (t == "boolean") return Bool(true);
  handled = false;
  return {};
}

// Tried from the top by patternAware, and the first that fits the limits and the pattern wins, so
// the order matters. For ^[0-9]+$ the version texts and the numbered names fail, and "1" near the
// end is taken.
const char* const kCandidates[] = {"2.20",
                                   "2.20.1",
                                   "1 Firmware Upgrade Image",
                                   "2 Web Content",
                                   "3 Vendor Configuration File",
                                   "4 Vendor Log File",
                                   "X ABCDEF VendorType",
                                   "00000000-0000-0000-0000-000000000000",
                                   "ABCDEF",
                                   "rwxn",
                                   "host.example.com",
                                   "https://www.example.com/",
                                   "Device.NUSP.Certificate.1.",
                                   "Device.IP.Interface.1.",
                                   "Enabled",
                                   "Success",
                                   "1",
                                   "A"};

// Five enum values with MaxItems 3 give 3 items. Without enums or MaxItems the count grows with
// MaxLength, so 256 gives 12. The result is at least 1, because listItemLength divides by it.
int64_t listItemCount(const Param& row) {
  const Limits& l = row.Limits;
  int64_t c;
  if (!l.Enums.empty()) {
    c = int64_t(l.Enums.size());
    if (l.MaxItems > 0 && l.MaxItems < c) c = l.MaxItems;
  } else if (l.MaxItems != 0) {
    c = l.MaxItems;
  } else {
    c = l.MaxLength >= 65535 ? 64 : l.MaxLength >= 1024 ? 32 : l.MaxLength >= 256 ? 12 : 4;
  }
  return c <= 0 ? 1 : c;
}

// Shares MaxLength evenly after setting aside one byte for each of the c - 1 separators. For
// MaxLength 256 and 12 items that is (256 - 11) / 12 = 20, and 12 * 20 + 11 = 251 still fits.
int64_t listItemLength(const Param& row, int64_t c) {
  if (row.Limits.MaxLength <= 0) return 32;
  int64_t e = (row.Limits.MaxLength - std::max<int64_t>(0, c - 1)) / c;
  return e < 1 ? 1 : e;
}

// Text of n bytes written by fill(p, n) into a buffer not cleared first:
// the samples run to megabytes, made at every start. Reserved first, as
// growing inside resize_and_overwrite clears the buffer byte by byte in
// some builds, and some library versions then pass the grown capacity to
// the callback instead of n.
template <class Fill>
std::string madeText(size_t n, Fill fill) {
  // fill has to write all n bytes, since nothing else sets them. It also runs for n = 0, so it
  // must cope with a zero length.
  std::string o;
  o.reserve(n);
  o.resize_and_overwrite(n, [n, &fill](char* p, size_t) {
    fill(p, n);
    return n;
  });
  return o;
}

// n is unsigned, so a negative length cast by a caller would turn into a huge one. The lengths
// passed in this code come from helpers that return at least 1.
std::string repeated(size_t n, char c) {
  return madeText(n, [c](char* p, size_t k) { std::memset(p, c, k); });
}

std::string copied(std::string_view s) {
  return madeText(s.size(), [s](char* p, size_t k) {
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (k > 0) std::memcpy(p, s.data(), k);
  });
}

// The pattern bytes written to out[0..n): byte k is seed[(i+k) % m] xor
// (i+31k) % 251, both residues stepped instead of divided for each byte.
void patternBytesInto(uint8_t* out, std::string_view path, size_t i, size_t n) {
  // The seed is as long as the path, or four bytes for an empty path, so m is never 0 in the
  // divisions below.
  std::string seed = safeSanitizeSeed(path);
  if (seed.empty()) seed = "nusp";
  const size_t m = seed.size();
  const uint8_t* sd = reinterpret_cast<const uint8_t*>(seed.data());
  // Both residues come round after m * 251 bytes: one period is made
  // byte by byte, the rest copied from it.
  const size_t period = std::min(n, m * 251);
  // For seed "nusp" and i = 3 the first byte is 'p' xor 3 = 0x73. The next one wraps to 'n' and
  // steps b to 34, giving 0x4c.
  size_t a = i % m, b = i % 251;
  for (size_t k = 0; k < period; ++k) {
    out[k] = uint8_t(sd[a] ^ uint8_t(b));
    if (++a == m) a = 0;
    // b is at most 250 before the step and 281 after it, so one subtraction brings it back under
    // 251.
    b += 31;
    if (b >= 251) b -= 251;
  }
  // Copies the finished front part onto its own end, doubling it. With m = 4 and n = 10000 the
  // filled length goes 1004, 2008, 4016, 8032, 10000. It stays a multiple of the period until the
  // last copy, and c never exceeds have, so source and target do not overlap as memcpy demands.
  for (size_t have = period; have < n;) {
    size_t c = std::min(have, n - have);
    std::memcpy(out + have, out, c);
    have += c;
  }
}

// Values taking over the text they hold, where String and Bytes copy it.
Value stringValue(std::string s) { return Value::FromParts(TypeTag::kString, 0, 0, std::move(s)); }
Value bytesValue(std::string s) { return Value::FromParts(TypeTag::kBytes, 0, 0, std::move(s)); }

// Holds the same bytes as safeMaxBinaryValueForParam, but made directly in a string that
// bytesValue can take over without a copy.
std::string maxBinaryText(size_t i, const Param& row) {
  int64_t n = safeMaxBinaryLengthForParam(row);
  if (n < 1) return {};
  return madeText(size_t(n), [&](char* p, size_t k) { patternBytesInto(reinterpret_cast<uint8_t*>(p), row.Path, i, k); });
}

// The row's pattern compiled once per sample; null when the row has none
// (or only spaces) or it does not compile, where the text is kept as it is.
std::unique_ptr<RE2> compileRowPattern(const Param& row) {
  // Trimming only decides whether there is a pattern at all; the untrimmed text is what gets
  // compiled.
  if (base::TrimSpace(row.Limits.Pattern).empty()) return nullptr;
  RE2::Options opts;
  // A pattern RE2 refuses is an ordinary case here, answered with null, so RE2 need not log it.
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(row.Limits.Pattern, opts);
  if (!re->ok()) return nullptr;
  return re;
}

// Lengths count bytes, and a limit of 0 or less is taken as not set. PartialMatch looks for the
// pattern anywhere in the text, so [0-9] accepts "A1" while ^[0-9]$ does not.
bool candidateValid(std::string_view text, const Param& row, const RE2& re) {
  const Limits& l = row.Limits;
  int64_t n = int64_t(text.size());
  if (l.MinLength > 0 && n < l.MinLength) return false;
  if (l.MaxLength > 0 && n > l.MaxLength) return false;
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// Keeps the text if it already fits, else takes the first fitting candidate. When none fits, the
// original text comes back although it fails the pattern or a length limit, so a caller can't take
// the result as valid.
std::string patternAware(std::string text, const Param& row, const RE2* re) {
  if (re == nullptr) return text;
  if (candidateValid(text, row, *re)) return text;
  for (const char* c : kCandidates) {
    if (candidateValid(c, row, *re)) return c;
  }
  return text;
}

}  // namespace

Instant MaxSampleTime() { return Instant(std::chrono::nanoseconds(INT64_MAX)); }

// Replaces byte for byte, so the length stays the same: "Device.IP.1" becomes "devicexipx1". The
// mapping is not unique, as "A.B" and "AxB" both give "axb".
std::string safeSanitizeSeed(std::string_view path) {
  std::string o(path);
  for (char& c : o) {
    if (c >= 'A' && c <= 'Z') {
      c = char(c - 'A' + 'a');
    } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      c = 'x';
    }
  }
  return o;
}

// Returns exactly n bytes, cut or repeated: "abc" with 7 gives "abcabca", and with 2 gives "ab".
// Any n below 1 gives an empty string.
std::string safeFitString(std::string_view s, int64_t n) {
  if (n < 1) return "";
  // The doubling below needs something to copy; from an empty text it would never advance.
  if (s.empty()) s = "nusp";
  size_t want = size_t(n);
  if (s.size() >= want) return std::string(s.substr(0, want));
  // The text repeats with period s.size(): what is built so far is copied
  // onto its end, doubling it, instead of one period at a time.
  return madeText(want, [s](char* p, size_t n) {
    std::memcpy(p, s.data(), s.size());
    // For a 3-byte text and n = 10 the filled length goes 3, 6, 10. The copy always starts at p,
    // which keeps the repetition in step.
    for (size_t have = s.size(); have < n;) {
      size_t c = std::min(have, n - have);
      std::memcpy(p + have, p, c);
      have += c;
    }
  });
}

std::vector<uint8_t> safePatternBytes(std::string_view path, size_t i, int64_t n) {
  std::vector<uint8_t> out;
  // Sorted out before the cast, as a negative n would become a huge size_t.
  if (n < 1) return out;
  out.resize(size_t(n));
  patternBytesInto(out.data(), path, i, size_t(n));
  return out;
}

// MaxLength counts only for the two binary types. Any other row is sized by words in its
// lower-cased path, tested in this order, so a path with both ".instruction" and ".value" gets
// 1024. A string row described as base64 text is sized this way too, whatever its MaxLength.
int64_t safeMaxBinaryLengthForParam(const Param& row) {
  if ((row.Type == "hexBinary" || row.Type == "base64") && row.Limits.MaxLength > 0) return row.Limits.MaxLength;
  std::string p = lowerASCII(row.Path);
  if (contains(p, "privatekey") || contains(p, "publickey") || contains(p, "presharedkey")) return 32;
  if (contains(p, ".instruction")) return 1024;
  if (contains(p, ".value")) return 256;
  return 128;
}

std::vector<uint8_t> safeMaxBinaryValueForParam(size_t i, const Param& row) {
  return safePatternBytes(row.Path, i, safeMaxBinaryLengthForParam(row));
}

// The first matching test wins and the tests are case-sensitive, so narrow ones must stay above
// broad ones. A Link path ending in ".ProtocolReference" gets the Protocol object only because
// that test precedes the Link and Route block, which returns for everything that enters it.
std::string safeSamplePathRef(std::string_view p) {
  bool mesh = contains(p, "NUSP_MeshTelemetry");
  if (contains(p, "NUSP_MeshTelemetry.Protocol") && p.ends_with(".StandardMultiAPReference")) return "Device.WiFi.MultiAP.APDevice.1.";
  if (contains(p, "NUSP_MeshTelemetry.Protocol") && p.ends_with(".PrimaryObject")) return "Device.NUSP_MeshTelemetry.BATMANAdv.1.";
  if (mesh && p.ends_with(".ProtocolReference")) return "Device.NUSP_MeshTelemetry.Protocol.1.";
  if (contains(p, "NUSP_MeshTelemetry.IEEE80211s") && p.ends_with(".RadioReference")) return "Device.WiFi.Radio.1.";
  if (contains(p, "NUSP_MeshTelemetry.Link") || contains(p, "NUSP_MeshTelemetry.Route")) {
    return p.ends_with(".Interface") ? "Device.IP.Interface.1." : "Device.NUSP_MeshTelemetry.Node.1.";
  }
  if (contains(p, "NUSP_MeshTelemetry.Node") && p.ends_with(".ParentNode")) return "Device.NUSP_MeshTelemetry.Node.1.";
  if (contains(p, "NUSP_MeshTelemetry.Node") && p.ends_with(".PeerReference")) return "Device.WireGuard.Peer.1.";
  if (contains(p, "WireGuard")) return "Device.WireGuard.Peer.1.";
  if (contains(p, "ManagementServer")) return "Device.ManagementServer.ManageableDevice.1.";
  if (contains(p, "NUSP.ControllerTrust.Role") || contains(p, "LocalAgent.ControllerTrust.Role")) return "Device.NUSP.ControllerTrust.Role.1.";
  if (contains(p, "NUSP.Certificate") || contains(p, "LocalAgent.Certificate")) return "Device.NUSP.Certificate.1.";
  return "Device.IP.Interface.1.";
}

std::string safeSampleURL(std::string_view path) {
  std::string seed = safeSanitizeSeed(path);
  std::string label = seed.empty() ? "nusp" : seed;
  return fmt::format("https://{}.{}/{}", label, kSampleDomain, seed);
}

// Compiles the pattern on each call, where candidateValid reuses a compiled one. A pattern that
// does not compile rejects the text here, while safePatternAwareString then returns its text
// unchanged.
bool safePatternCandidateValid(std::string_view text, const Param& row) {
  const Limits& l = row.Limits;
  int64_t n = int64_t(text.size());
  if (l.MinLength > 0 && n < l.MinLength) return false;
  if (l.MaxLength > 0 && n > l.MaxLength) return false;
  std::string_view pat = base::TrimSpace(l.Pattern);
  if (pat.empty()) return true;
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(l.Pattern, opts);
  if (!re.ok()) return false;
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

std::string safePatternAwareString(std::string text, const Param& row) {
  auto re = compileRowPattern(row);
  return patternAware(std::move(text), row, re.get());
}

// The cases run from the most binding to the most general: enum values, the fixed version path,
// hints in type, description or path name, known patterns, then text made from the seed. Moving a
// case changes which rows it catches.
std::string safeMaxStringValueForParam(size_t i, const Param& row) {
  const Limits& l = row.Limits;
  if (!l.Enums.empty()) return longestEnum(row);
  if (row.Path == "Device.RootDataModelVersion") return std::string(kRootDataModelVersion);
  std::string desc = lowerASCII(row.Description);
  std::string seed = safeSanitizeSeed(row.Path);
  // The length chosen in maxBinaryText counts raw bytes; the encoded text is longer, at four
  // characters for three bytes.
  if (contains(desc, "base64-encoded")) return base::Base64Encode(std::string_view(maxBinaryText(i, row)));
  if (row.Type == "Alias") return safeFitString("alias-" + seed, targetLength(row, 64));
  if (row.Type == "PathRef" || contains(desc, "pathref")) {
    std::string ref = safeSamplePathRef(row.Path);
    // Without length limits the target is the reference's own length, which leaves it whole.
    return safeFitString(ref, targetLength(row, int64_t(ref.size())));
  }
  if (std::string_view(row.Path).ends_with("URL")) return safeFitString(safeSampleURL(row.Path), targetLength(row, 256));
  // These tests compare the pattern's spelling, not its meaning, so the fixed answers need no
  // compiling. A pattern written differently goes through the general route below.
  if (l.Pattern == "^[0-9A-F]{6}$" || l.Pattern == "[0-9A-F]{6}") return "ABCDEF";
  if (l.Pattern == "[r\\-][w\\-][x\\-][n\\-]") return "rwxn";
  // Rows without a pattern come this way as well and keep the fitted seed. Only the host-name
  // pattern skips the check, since "host-" and the seed consist of characters it allows.
  if (!contains(l.Pattern, "^[a-zA-Z0-9\\-\\.]*$")) {
    return safePatternAwareString(safeFitString(seed, targetLength(row, 96)), row);
  }
  return safeFitString("host-" + seed, targetLength(row, 96));
}

// Follows the same order of cases as safeMaxStringValueForParam, but fills most of them with runs
// of one letter and takes no position, so rows with equal limits often get equal text.
std::string safeMaxCompressibleStringValue(const Param& row) {
  const Limits& l = row.Limits;
  if (!l.Enums.empty()) return longestEnum(row);
  if (row.Path == "Device.RootDataModelVersion") return std::string(kRootDataModelVersion);
  std::string desc = lowerASCII(row.Description);
  if (contains(desc, "base64-encoded")) {
    // Three 'A' bytes encode to "QUFB", so the encoded text is a short repeating unit too.
    std::string a(size_t(safeMaxBinaryLengthForParam(row)), 'A');
    return base::Base64Encode(std::string_view(a));
  }
  if (row.Type == "Alias") return repeated(size_t(targetLength(row, 64)), 'A');
  // The reference is returned whole, without fitting it to the row's length limits.
  if (row.Type == "PathRef" || contains(desc, "pathref")) return safeSamplePathRef(row.Path);
  if (std::string_view(row.Path).ends_with("URL")) {
    return safeFitString(fmt::format("https://aaaaaaaa.{}/aaaaaaaa", kSampleDomain), targetLength(row, 256));
  }
  if (l.Pattern == "^[0-9A-F]{6}$" || l.Pattern == "[0-9A-F]{6}") return "AAAAAA";
  if (l.Pattern == "[r\\-][w\\-][x\\-][n\\-]") return "rwxn";
  if (!contains(l.Pattern, "^[a-zA-Z0-9\\-\\.]*$")) {
    return safePatternAwareString(repeated(size_t(targetLength(row, 96)), 'A'), row);
  }
  return repeated(size_t(targetLength(row, 96)), 'a');
}

// Picks the kind of item once per list from enums, path and description, then makes c items of
// that kind. The two address tables are walked in a circle, so an eighth allowed address is again
// the second entry.
Value safeMaxListValueForParam(size_t i, const Param& row) {
  int64_t c = listItemCount(row);
  int64_t e = listItemLength(row, c);
  std::string lp = lowerASCII(row.Path);
  std::vector<Value> items;
  items.reserve(size_t(c));
  static const char* const kAllowed[] = {"0.0.0.0/0", "::/0", "10.0.0.0/8", "192.168.0.0/16", "2001:db8::/32", "fd00::/8"};
  static const char* const kPrefixes[] = {"203.0.113.0/24", "198.51.100.0/24", "2001:db8::/48", "fd00::/64"};
  std::string seed = safeSanitizeSeed(row.Path);
  // The same for every item, so settled once.
  const bool enums = !row.Limits.Enums.empty();
  const bool allowed = contains(lp, "allowedips");
  const bool prefixes = contains(lp, "prefix");
  const bool pathRef = contains(lowerASCII(row.Description), "pathref");
  // Compiled only when the last branch of the loop will use it; otherwise re stays null and is not
  // read.
  const auto re = !enums && !allowed && !prefixes && !pathRef ? compileRowPattern(row) : nullptr;
  for (int64_t k = 0; k < c; ++k) {
    if (enums) {
      // k stays inside Enums because listItemCount never returns more than the number of enum
      // values when there are some.
      items.push_back(String(row.Limits.Enums[size_t(k)]));
    } else if (allowed) {
      items.push_back(String(kAllowed[k % 6]));
    } else if (prefixes) {
      items.push_back(String(kPrefixes[k % 4]));
    } else if (pathRef) {
      items.push_back(stringValue(safeSamplePathRef(row.Path)));
    } else {
      // With seed "devicexa", i = 5 and k = 2 the text is "devicexa-007", then repeated or cut to
      // e bytes.
      std::string item = safeFitString(fmt::format("{}-{:03d}", seed, i + size_t(k)), e);
      items.push_back(stringValue(patternAware(std::move(item), row, re.get())));
    }
  }
  return List(std::move(items));
}

// Settles one item text and repeats it c times, so the pattern is compiled at most once.
Value safeMaxCompressibleListValue(const Param& row) {
  int64_t c = listItemCount(row);
  int64_t e = listItemLength(row, c);
  std::string lp = lowerASCII(row.Path);
  std::string item;
  if (!row.Limits.Enums.empty()) {
    item = longestEnum(row);
  } else if (contains(lp, "allowedips")) {
    item = "0.0.0.0/0";
  } else if (contains(lp, "prefix")) {
    item = "255.255.255.0/24";
  } else if (contains(lowerASCII(row.Description), "pathref")) {
    item = safeSamplePathRef(row.Path);
  } else {
    item = safePatternAwareString(repeated(size_t(e), 'A'), row);
  }
  std::vector<Value> items;
  items.reserve(size_t(c));
  // stringValue takes over the string it is given, so each item needs a copy of its own.
  for (int64_t k = 0; k < c; ++k) items.push_back(stringValue(copied(item)));
  return List(std::move(items));
}

// Numbers and times ignore i, while the addresses below are derived from it so that neighbouring
// rows differ. A type matched by no test ends in the text generator.
Value safeRealisticValue(size_t i, const Param& row) {
  bool handled = false;
  Value v = numberSample(row, handled);
  if (handled) return v;
  const std::string& t = row.Type;
  if (t == "dateTime") {
    // 9999-12-31T23:59:59Z plus i ns lies past what a time value holds.
    return Time(MaxSampleTime());
  }
  if (t == "base64" || t == "hexBinary") return bytesValue(maxBinaryText(i, row));
  if (t == "IPv4Address") {
    // The last byte runs from 1 to 253: i = 252 gives 253, and i = 253 starts again at 1.
    uint8_t a[4] = {255, 255, 255, uint8_t(i % 253 + 1)};
    return IP4(ByteView(a, 4));
  }
  if (t == "IPv6Address") {
    uint8_t a[16];
    std::fill(a, a + 16, 0xff);
    // Runs from 1 to 65534, so the low 16 bits are never all zero or all one.
    uint16_t h = uint16_t(i % 65534 + 1);
    a[14] = uint8_t(h >> 8);
    a[15] = uint8_t(h);
    return IP6(ByteView(a, 16));
  }
  if (t == "IPv4Prefix") {
    uint8_t a[4] = {203, uint8_t(i % 255), uint8_t((7 * i) % 255), 0};
    uint8_t m[4] = {255, 255, 255, 0};
    return IP4Prefix(ByteView(a, 4), ByteView(m, 4));
  }
  if (t == "IPv6Prefix") {
    // The bytes not listed start as zero, so nothing is set beyond the 64 bits of the mask. For i
    // = 1 the prefix is 2001:db8:1:b::/64.
    uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8};
    uint16_t x = uint16_t(i % 65535), y = uint16_t((11 * i) % 65535);
    a[4] = uint8_t(x >> 8);
    a[5] = uint8_t(x);
    a[6] = uint8_t(y >> 8);
    a[7] = uint8_t(y);
    uint8_t m[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    return IP6Prefix(ByteView(a, 16), ByteView(m, 16));
  }
  if (t == "MACAddress") {
    // The first byte 0x02 marks a locally administered unicast address. The low 24 bits of i
    // follow: 0x010203 gives 02:01:02:03:aa:bb.
    uint8_t m[6] = {0x02, uint8_t((i >> 16) & 0xff), uint8_t((i >> 8) & 0xff), uint8_t(i & 0xff), 0xaa, 0xbb};
    return MAC(ByteView(m, 6));
  }
  if (t == "list") return safeMaxListValueForParam(i, row);
  return stringValue(safeMaxStringValueForParam(i, row));
}

// Takes no position: rows with the same type and limits mostly get the same value, and the address
// types are constants.
Value safeMaxCompressibleValue(const Param& row) {
  bool handled = false;
  Value v = numberSample(row, handled);
  if (handled) return v;
  const std::string& t = row.Type;
  if (t == "dateTime") return Time(MaxSampleTime());
  if (t == "base64" || t == "hexBinary") {
    return bytesValue(repeated(size_t(safeMaxBinaryLengthForParam(row)), t == "base64" ? 'A' : 'B'));
  }
  if (t == "IPv4Address") {
    uint8_t a[4] = {255, 255, 255, 255};
    return IP4(ByteView(a, 4));
  }
  if (t == "IPv6Address") {
    uint8_t a[16];
    std::fill(a, a + 16, 0xff);
    return IP6(ByteView(a, 16));
  }
  if (t == "IPv4Prefix") {
    uint8_t a[4] = {255, 255, 255, 0};
    // One array serves as address and mask, so no address bit lies outside the mask.
    return IP4Prefix(ByteView(a, 4), ByteView(a, 4));
  }
  if (t == "IPv6Prefix") {
    uint8_t a[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    return IP6Prefix(ByteView(a, 16), ByteView(a, 16));
  }
  if (t == "MACAddress") {
    uint8_t m[6] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
    return MAC(ByteView(m, 6));
  }
  if (t == "list") return safeMaxCompressibleListValue(row);
  return stringValue(safeMaxCompressibleStringValue(row));
}

namespace {

// The sample checked against info, the entry row's path finds (null when
// it finds none).
Value filledValue(size_t i, FillProfile profile, const Param& row, const safeParamInfo* info) {
  // Checked in place: samples are long, and the whole model is filled at start.
  Value v = profile == FillProfile::kMaxCompressible ? safeMaxCompressibleValue(row) : safeRealisticValue(i, row);
  // info is tested first because the check dereferences it. A row without an entry and a sample
  // that fails both end as a null value, not as an error.
  if (info == nullptr || validateValueFor(*info, row.Path, v)) return Value{};
  return v;
}

}  // namespace

// Looks the entry up for a single row; BuildFilledMessage passes filledValue the entry it has
// already found.
Value safeFilledValueForParam(size_t i, FillProfile profile, const Param& row) {
  return filledValue(i, profile, row, lookupSafeParam(row.Path).info);
}

base::Result<Message> BuildFilledMessage(std::string_view profileText, std::string deviceID, Instant t) {
  FillProfile profile = ParseFillProfile(profileText);
  const Schema& s = GetSchema();
  const Registry& reg = *s.ParamRegistry;
  Message m;
  m.DeviceID = std::move(deviceID);
  m.Timestamp = t;
  auto& fields = m.MutableFields();
  fields.reserve(s.Params.size());
  // Each row looked up once: its entry checks its value here and stands
  // for its path and id in the message check.
  std::vector<const safeParamInfo*> own(s.Params.size());
  for (size_t i = 0; i < s.Params.size(); ++i) {
    const Param& row = s.Params[i];
    uint16_t id = reg.IDFor(row.Path);
    // One path without an id ends the whole build; no partial message is returned.
    if (id == 0) return base::Error::New("nusp: parameter missing from registry: " + row.Path);
    const safeParamInfo* info;
    if (const safeParamInfo* hit = s.Validation.find(std::string_view(row.Path))) {
      // own[i] is set only when the table holds the row's path directly. Through the fallback
      // lookup the entry still checks the value, but own[i] stays null.
      info = own[i] = hit;
    } else {
      info = lookupSafeParam(s.Validation, row.Path).info;
    }
    fields.emplace_back(id, row.Path, filledValue(i, profile, row, info));
  }
  // Each pass of the loop adds exactly one field, so own[i] belongs to field i. Skipping a row
  // above would shift the two against each other.
  if (auto err = validateBuiltMessage(m, own)) return err;
  return m;
}

}  // namespace rodiravo::nusp
