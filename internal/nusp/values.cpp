/*
 * Builds small tagged values, renders them as plain text or as JSON, and keeps messages of
 * path-addressed fields with a hash index over the paths. Integers and times share one 64-bit
 * slot, floats have their own, text, addresses and raw bytes go into one byte string, and lists
 * into a shared vector. The JSON writer handles null, booleans, numbers and lists itself and
 * quotes the plain text form for the rest. In a message, Set first brings the index level with the
 * field vector and then replaces or appends, while Get uses the index only when it covers the
 * whole vector and scans otherwise. Code that replaces the vector must therefore replace or clear
 * the index and its count too.
 */
#include "internal/nusp/values.hpp"

#include "internal/nusp/registry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <utility>

namespace rodiravo::nusp {
namespace {

// AsList returns a reference, so a value without a stored list needs an empty vector that outlives
// it.
const std::vector<Value> kNoItems;

constexpr char kHex[] = "0123456789abcdef";

// Indexed by the numeric tag, so the order must follow TypeTag and the size must stay kMaxTypeTag
// + 1.
constexpr std::array<std::string_view, 15> kTagNames = {
    "null", "false", "true", "uint", "int", "float", "string", "bytes",
    "time", "ip4", "ip6", "ip4-prefix", "ip6-prefix", "mac", "list"};

// Reads 12 bytes without a length check; callers pass 16-byte addresses. The pattern is ten zero
// bytes followed by FF FF.
bool isMapped(const uint8_t* a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xFF && a[11] == 0xFF;
}

// Leading one bits of a canonical mask (0xFF..., one partial byte whose ones
// come first, then zeros); 0 for any other mask.
uint8_t prefixLen(ByteView mask) {
  // FF FF F0 00 counts 16 bits from the two full bytes and 4 from F0, giving 20. An empty mask and
  // an all-zero mask both give 0, the same result as a non-canonical one.
  size_t bits = 0;
  size_t i = 0;
  while (i < mask.size() && mask[i] == 0xFF) {
    bits += 8;
    ++i;
  }
  if (i < mask.size()) {
    uint8_t b = mask[i];
    // ones-first: the complement plus one is a power of two
    uint8_t inv = static_cast<uint8_t>(~b);
    // For F0 the complement is 0F, and 0F & 10 is 0, so it passes; for F1 it is 0E, and 0E & 0F is
    // not 0. The cast back to a byte makes FF + 1 wrap to 0, which lets a zero byte pass.
    if ((inv & static_cast<uint8_t>(inv + 1)) != 0) return 0;
    while (b & 0x80) {
      ++bits;
      b = static_cast<uint8_t>(b << 1);
    }
    // The partial byte has to be the last one with ones in it, so a one bit further on makes the
    // mask non-canonical.
    for (++i; i < mask.size(); ++i) {
      if (mask[i] != 0) return 0;
    }
  }
  return static_cast<uint8_t>(bits);  // a longer mask than 255 bits cannot come from an address
}

void appendUint(std::string& out, uint64_t v) {
  // The largest 64-bit number has 20 digits, so the conversion cannot run out of room. to_chars
  // writes no terminator, which is why the end comes from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendDotted(std::string& out, const uint8_t* a) {
  for (int i = 0; i < 4; ++i) {
    if (i) out.push_back('.');
    appendUint(out, a[i]);
  }
}

// RFC 5952 text; an IPv4-mapped address as plain dotted IPv4.
void appendIP6(std::string& out, const uint8_t* a) {
  if (isMapped(a)) {
    appendDotted(out, a + 12);
    return;
  }
  uint16_t g[8];
  // Groups are big-endian: bytes 20 01 become 0x2001.
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  // Finds the longest run of zero groups, the one that "::" will replace. With no such run
  // bestStart stays -1, which matches no index in the loop below.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // A single zero group is written as 0, not shortened. The strict comparison keeps the first of
    // two equal runs: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
    if (j - i >= 2 && j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out.append("::");
      // One less than the run, because the loop's own ++i adds the last step.
      i += bestLen - 1;
      continue;
    }
    // The group right after the run gets no colon, since "::" already ends in one.
    if (i > 0 && i != bestStart + bestLen) out.push_back(':');
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, g[i], 16);
    out.append(buf, r.ptr);
  }
}

// The shortest digits that read back as f, written without an exponent.
// to_chars in fixed form prints the exact binary value of large numbers
// (1e23 as 99999999999999991611392), so the digits come from the
// scientific form and the point is placed here.
void appendPlainShortest(std::string& out, double f) {
  // f must be finite: the parsing below relies on an 'e' in the text, which NaN and infinity do
  // not have. 32 bytes hold the longest shortest form, with 17 digits, sign, point and a
  // three-digit exponent.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  int exp = 0;
  // from_chars rejects a leading '+', so that is stepped over, while a '-' is left for it to read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  std::string digits;
  digits.reserve(e);
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  const int n = static_cast<int>(digits.size());
  // 1.5e-07 has digits 15 and exponent -7, so six zeros follow the point: 0.00000015.
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits);
  } else if (exp >= n - 1) {
    // All digits lie before the point: 1e+23 is the digit 1 and 23 zeros. Zero arrives as 0e+00
    // and comes out as 0.
    out.append(digits);
    out.append(static_cast<size_t>(exp - (n - 1)), '0');
  } else {
    // The point falls inside the digits: 1.25e+01 has digits 125 and exponent 1, giving 12.5.
    out.append(digits, 0, static_cast<size_t>(exp) + 1);
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exp) + 1);
  }
}

void appendFloat(std::string& out, double f) {
  if (std::isnan(f)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(f)) {
    out.append(f > 0 ? "+Inf" : "-Inf");
    return;
  }
  appendPlainShortest(out, f);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. Counting years from March puts the leap day at the end of the year,
  // so month lengths follow one formula.
  z += 719468;
  // An era is 400 years or 146097 days. The adjustment for negative z turns truncating division
  // into a floor, which keeps doe within 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. Day 0 of 1970 gives era 4, doe 135080 and yoe
  // 369, so y is 1969 at first.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0. For 1970-01-01 doy is 306, so mp is 10 and d is 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the civil year is one higher:
  // 1969 becomes 1970 here.
  if (m <= 2) ++y;
}

// Needs v below 100, since a larger tens digit would run past '9'.
void append2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// RFC 3339 in UTC with whole seconds; the fraction is dropped (floored).
void appendTime(std::string& out, int64_t ns) {
  int64_t secs = ns / 1000000000;
  // Division truncates toward zero, so a negative remainder needs one second less. -1 ns gives
  // second -1, printed as 1969-12-31T23:59:59Z.
  if (ns % 1000000000 < 0) --secs;
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // The same floor step for days: second -1 becomes day -1 with 86399 seconds, so the clock fields
  // below are not negative.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buf[8];
  // Signed 64-bit nanoseconds reach only from 1677 to 2262, so the year fits the buffer.
  auto r = std::to_chars(buf, buf + sizeof buf, y);
  size_t len = static_cast<size_t>(r.ptr - buf);
  for (size_t i = len; i < 4; ++i) out.push_back('0');
  out.append(buf, len);
  out.push_back('-');
  append2(out, m);
  out.push_back('-');
  append2(out, d);
  out.push_back('T');
  append2(out, static_cast<unsigned>(rem / 3600));
  out.push_back(':');
  append2(out, static_cast<unsigned>(rem / 60 % 60));
  out.push_back(':');
  append2(out, static_cast<unsigned>(rem % 60));
  out.push_back('Z');
}

void appendText(std::string& out, const Value& v) {
  // AsString does not check the tag, so b can be fetched before the switch; it is simply empty for
  // values that keep nothing there.
  const std::string& b = v.AsString();
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  switch (v.Tag) {
    case TypeTag::kNull:
      // Null adds nothing, so its text equals that of an empty string.
      return;
    case TypeTag::kFalse:
      out.append("false");
      return;
    case TypeTag::kTrue:
      out.append("true");
      return;
    case TypeTag::kUint:
      appendUint(out, v.AsUint());
      return;
    case TypeTag::kInt: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.AsInt());
      out.append(buf, r.ptr);
      return;
    }
    case TypeTag::kFloat:
      appendFloat(out, v.AsFloat());
      return;
    case TypeTag::kString:
      out.append(b);
      return;
    case TypeTag::kBytes:
      for (uint8_t c : v.AsBytes()) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
      return;
    case TypeTag::kTime:
      appendTime(out, v.AsInt());
      return;
    case TypeTag::kIP4:
      // FromParts does not check widths, so each address case tests the length before reading
      // through p. A wrong width yields empty text.
      if (b.size() == 4) appendDotted(out, p);
      return;
    case TypeTag::kIP6:
      if (b.size() == 16) appendIP6(out, p);
      return;
    case TypeTag::kIP4Prefix:
      if (b.size() == 5) {
        appendDotted(out, p);
        out.push_back('/');
        appendUint(out, p[4]);
      }
      return;
    case TypeTag::kIP6Prefix:
      if (b.size() == 17) {
        appendIP6(out, p);
        out.push_back('/');
        appendUint(out, p[16]);
      }
      return;
    case TypeTag::kMAC:
      for (size_t i = 0; i < b.size(); ++i) {
        if (i) out.push_back(':');
        out.push_back(kHex[p[i] >> 4]);
        out.push_back(kHex[p[i] & 15]);
      }
      return;
    case TypeTag::kList: {
      bool first = true;
      for (const Value& item : v.AsList()) {
        // Items are joined by commas without quoting or brackets, and nested lists run into the
        // same flat text.
        if (!first) out.push_back(',');
        first = false;
        appendText(out, item);
      }
      return;
    }
  }
  // The switch has no default, so only tags above 14 get here; their raw bytes are written as they
  // are.
  out.append(b);
}

// JSON string with the escaping of Go's encoding/json (HTML-safe, invalid
// UTF-8 replaced by U+FFFD), so our JSON matches the controller's tools.
void appendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        out.push_back(static_cast<char>(c));
      } else if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c == '\n') {
        out.append("\\n");
      } else if (c == '\r') {
        out.append("\\r");
      } else if (c == '\t') {
        out.append("\\t");
      } else {
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; anything invalid is one replacement char.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    // Rules out stray continuation bytes (n is 0), leads above F4, the overlong leads C0 and C1,
    // and a sequence cut off by the end of the text. The last test also keeps the loop below from
    // reading past s.
    bool ok = n != 0 && c <= 0xF4 && c != 0xC0 && c != 0xC1 && i + n <= s.size();
    uint32_t cp = 0;
    if (ok) {
      // The shift leaves just the payload bits of the lead byte: for n = 3 the mask is 0F. E2 82
      // AC then builds up 2, 82 and 20AC in hex.
      cp = c & (0x7F >> n);
      for (size_t k = 1; k < n; ++k) {
        auto cc = static_cast<uint8_t>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        cp = cp << 6 | (cc & 0x3F);
      }
      // Rejects longer encodings than needed, values above 10FFFF and surrogates. Overlong
      // two-byte forms were already stopped by the lead byte test.
      if (ok && ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                 (cp >= 0xD800 && cp <= 0xDFFF))) {
        ok = false;
      }
    }
    if (!ok) {
      out.append("\\ufffd");
      // Steps one byte only, so a good character after a broken lead byte is still read. A text
      // ending in E2 82 gives two replacement characters.
      ++i;
      continue;
    }
    // These two separators are valid in JSON but are line ends in older JavaScript, so they are
    // escaped.
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// Go's encoding/json float form: plain digits, exponent form outside
// [1e-6, 1e21) with the exponent's leading zero dropped.
void appendJSONFloat(std::string& out, double f) {
  double a = std::fabs(f);
  // Zero has to be named here because it lies below 1e-6 and would otherwise take the exponent
  // form.
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    appendPlainShortest(out, f);
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // to_chars writes at least two exponent digits, so 1e-07 is cut to 1e-7. Positive exponents here
  // are 21 or more and have no leading zero, and three-digit ones do not match this pattern.
  if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

// Writes one object and calls itself for list items, so each item carries its own tag. On error
// out is left half written, and the caller must discard it.
base::Error marshalInto(std::string& out, const Value& v) {
  out.append("{\"tag\":");
  appendUint(out, static_cast<uint8_t>(v.Tag));
  out.append(",\"value\":");
  switch (v.Tag) {
    case TypeTag::kNull:
      out.append("null");
      break;
    case TypeTag::kFalse:
      out.append("false");
      break;
    case TypeTag::kTrue:
      out.append("true");
      break;
    case TypeTag::kUint:
      appendUint(out, v.AsUint());
      break;
    case TypeTag::kInt: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.AsInt());
      out.append(buf, r.ptr);
      break;
    }
    case TypeTag::kFloat: {
      double f = v.AsFloat();
      // JSON has no form for these, so one such float, even deep inside a list, fails the whole
      // value.
      if (std::isnan(f) || std::isinf(f)) {
        std::string t;
        appendFloat(t, f);
        return base::Error::New("json: unsupported value: " + t);
      }
      appendJSONFloat(out, f);
      break;
    }
    case TypeTag::kList: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.AsList()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto err = marshalInto(out, item)) return err;
      }
      out.push_back(']');
      break;
    }
    default:
      // Bytes, times, addresses and unknown tags become quoted text, and strings pass through the
      // same way. Escaping matters here because strings and unknown tags can hold arbitrary bytes.
      appendJSONString(out, ValueToString(v));
      break;
  }
  out.push_back('}');
  return {};
}

uint32_t pathHash(std::string_view p) {
  // Cut to 32 bits to fit a Slot. Different paths may share a hash, so the lookups compare the
  // path as well.
  return static_cast<uint32_t>(std::hash<std::string_view>{}(p));
}

}  // namespace

std::string_view TypeTagName(TypeTag tag) {
  auto t = static_cast<uint8_t>(tag);
  return t <= kMaxTypeTag ? kTagNames[t] : std::string_view("unknown");
}

TypeTag TagForParamType(std::string_view t) {
  // Both booleans have a tag of their own; kFalse stands for the type here, although a true value
  // carries kTrue.
  if (t == "boolean") return TypeTag::kFalse;
  if (t == "int" || t == "long") return TypeTag::kInt;
  if (t == "unsignedInt" || t == "unsignedLong" || t == "StatsCounter") return TypeTag::kUint;
  if (t == "decimal") return TypeTag::kFloat;
  if (t == "base64" || t == "hexBinary") return TypeTag::kBytes;
  if (t == "dateTime") return TypeTag::kTime;
  if (t == "IPv4Address") return TypeTag::kIP4;
  if (t == "IPv6Address") return TypeTag::kIP6;
  if (t == "IPv4Prefix") return TypeTag::kIP4Prefix;
  if (t == "IPv6Prefix") return TypeTag::kIP6Prefix;
  if (t == "MACAddress") return TypeTag::kMAC;
  if (t == "list") return TypeTag::kList;
  return TypeTag::kString;
}

std::optional<std::array<uint8_t, 4>> Value::AsIP4() const {
  // Goes by length alone: a 4-byte string passes too, while a prefix value with its fifth byte
  // does not.
  if (blob_.size() != 4) return std::nullopt;
  std::array<uint8_t, 4> a;
  std::memcpy(a.data(), blob_.data(), 4);
  return a;
}

std::optional<std::array<uint8_t, 16>> Value::AsIP6() const {
  if (blob_.size() != 16) return std::nullopt;
  std::array<uint8_t, 16> a;
  std::memcpy(a.data(), blob_.data(), 16);
  return a;
}

const std::vector<Value>& Value::AsList() const { return list_ ? *list_ : kNoItems; }

base::Result<std::string> Value::MarshalJSON() const {
  std::string out;
  // The error return drops the half-written text.
  if (auto err = marshalInto(out, *this)) return err;
  return out;
}

bool operator==(const Value& a, const Value& b) {
  // Compares all stored parts whatever the tag, so parts a tag does not use must keep their
  // defaults for equal values to match. The builders below leave them untouched.
  if (a.Tag != b.Tag || a.ival_ != b.ival_ || a.fval_ != b.fval_ || a.blob_ != b.blob_) {
    return false;
  }
  const auto& la = a.AsList();
  const auto& lb = b.AsList();
  // Copies share one list and empty lists all resolve to kNoItems, so equal addresses save walking
  // the items.
  return &la == &lb || la == lb;
}

Value Value::FromParts(TypeTag tag, int64_t ival, double fval, std::string blob,
                       std::vector<Value> list) {
  Value v;
  v.Tag = tag;
  v.ival_ = ival;
  v.fval_ = fval;
  v.blob_ = std::move(blob);
  // An empty list is not stored, just as in List, so there is a single form for "no items".
  if (!list.empty()) v.list_ = std::make_shared<const std::vector<Value>>(std::move(list));
  return v;
}

Value Bool(bool b) {
  Value v;
  v.Tag = b ? TypeTag::kTrue : TypeTag::kFalse;
  return v;
}

Value Uint(uint64_t u) {
  Value v;
  v.Tag = TypeTag::kUint;
  // Keeps the bit pattern, and AsUint casts it back: 2^64 - 1 is held as -1.
  v.ival_ = static_cast<int64_t>(u);
  return v;
}

Value Int(int64_t i) {
  Value v;
  v.Tag = TypeTag::kInt;
  v.ival_ = i;
  return v;
}

Value Float(double f) {
  Value v;
  v.Tag = TypeTag::kFloat;
  v.fval_ = f;
  return v;
}

Value String(std::string_view s) {
  Value v;
  v.Tag = TypeTag::kString;
  v.blob_.assign(s);
  return v;
}

Value Bytes(ByteView b) {
  Value v;
  v.Tag = TypeTag::kBytes;
  v.blob_.assign(reinterpret_cast<const char*>(b.data()), b.size());
  return v;
}

Value Time(Instant t) {
  Value v;
  v.Tag = TypeTag::kTime;
  v.ival_ = t.time_since_epoch().count();
  return v;
}

Value MAC(ByteView hw) {
  Value v;
  v.Tag = TypeTag::kMAC;
  v.blob_.assign(6, '\0');
  // The string is zero-filled first, so a short input keeps zeros at its end; bytes past the sixth
  // are ignored. Empty input skips memcpy, whose source might be a null pointer.
  if (!hw.empty()) std::memcpy(v.blob_.data(), hw.data(), std::min<size_t>(hw.size(), 6));
  return v;
}

Value List(std::vector<Value> items) {
  Value v;
  v.Tag = TypeTag::kList;
  if (!items.empty()) v.list_ = std::make_shared<const std::vector<Value>>(std::move(items));
  return v;
}

Value IP4(ByteView a) {
  Value v;
  if (a.size() == 4) {
    v.blob_.assign(reinterpret_cast<const char*>(a.data()), 4);
  } else if (a.size() == 16 && isMapped(a.data())) {
    v.blob_.assign(reinterpret_cast<const char*>(a.data()) + 12, 4);
  } else {
    // The tag is still kNull here; it is set only once the address has been accepted.
    return v;
  }
  v.Tag = TypeTag::kIP4;
  return v;
}

namespace {
// 16-byte form into out; false when the address has neither 4 nor 16 bytes.
bool form16(ByteView a, char* out) {
  // out needs room for 16 bytes and is left untouched when the length does not fit.
  if (a.size() == 16) {
    std::memcpy(out, a.data(), 16);
    return true;
  }
  if (a.size() == 4) {
    std::memset(out, 0, 10);
    out[10] = out[11] = static_cast<char>(0xFF);
    std::memcpy(out + 12, a.data(), 4);
    return true;
  }
  return false;
}
}  // namespace

Value IP6(ByteView a) {
  char buf[16];
  Value v;
  if (!form16(a, buf)) return v;
  v.Tag = TypeTag::kIP6;
  v.blob_.assign(buf, 16);
  return v;
}

Value IP4Prefix(ByteView addr, ByteView mask) {
  Value v;
  v.Tag = TypeTag::kIP4Prefix;
  v.blob_.assign(5, '\0');
  if (addr.size() == 4) {
    std::memcpy(v.blob_.data(), addr.data(), 4);
  } else if (addr.size() == 16 && isMapped(addr.data())) {
    std::memcpy(v.blob_.data(), addr.data() + 12, 4);
  }
  v.blob_[4] = static_cast<char>(prefixLen(mask));
  return v;
}

Value IP6Prefix(ByteView addr, ByteView mask) {
  Value v;
  v.Tag = TypeTag::kIP6Prefix;
  v.blob_.assign(17, '\0');
  if (!form16(addr, v.blob_.data())) std::memset(v.blob_.data(), 0, 16);
  v.blob_[16] = static_cast<char>(prefixLen(mask));
  return v;
}

std::string ValueToString(const Value& v) {
  std::string out;
  appendText(out, v);
  return out;
}

// ---- Message ---------------------------------------------------------------

Message::Message(const Message& o) : DeviceID(o.DeviceID), Timestamp(o.Timestamp), fields_(o.fields_) {}

Message& Message::operator=(const Message& o) {
  if (this != &o) {
    DeviceID = o.DeviceID;
    Timestamp = o.Timestamp;
    fields_ = o.fields_;
    // The old slots point into the replaced fields, so they must go, and the count with them.
    index_.clear();
    indexed_ = 0;
  }
  return *this;
}

// A moved-from optional still holds a value and a moved-from string is unspecified, so the source
// is reset by hand. Its indexed_ must drop to 0 along with its fields, or a later rehash would
// read fields that are gone.
Message::Message(Message&& o) noexcept
    : DeviceID(std::move(o.DeviceID)),
      Timestamp(std::exchange(o.Timestamp, std::nullopt)),
      fields_(std::move(o.fields_)),
      index_(std::move(o.index_)),
      indexed_(std::exchange(o.indexed_, 0)) {
  o.DeviceID.clear();
  o.fields_.clear();
  o.index_.clear();
}

Message& Message::operator=(Message&& o) noexcept {
  // Without this check, moving a message onto itself would end in clearing its own fields.
  if (this != &o) {
    DeviceID = std::move(o.DeviceID);
    Timestamp = std::exchange(o.Timestamp, std::nullopt);
    fields_ = std::move(o.fields_);
    index_ = std::move(o.index_);
    indexed_ = std::exchange(o.indexed_, 0);
    o.DeviceID.clear();
    o.fields_.clear();
    o.index_.clear();
  }
  return *this;
}

// slots must be a power of two, because the probes use size - 1 as a bit mask. Only the fields
// indexed before are put back; catchUpIndex adds the rest.
void Message::rehash(size_t slots) {
  index_.assign(slots, Slot{0, 0});
  size_t n = indexed_;
  indexed_ = 0;
  for (size_t i = 0; i < n; ++i) {
    indexInsert(static_cast<uint32_t>(i), pathHash(fields_[i].Path));
    ++indexed_;
  }
}

// Linear probing: with 16 slots, hash 0x25 starts at slot 5, then tries 6, 7 and so on, wrapping
// from 15 to 0. The loop ends only because at least half of the slots are empty.
void Message::indexInsert(uint32_t pos, uint32_t hash) {
  size_t mask = index_.size() - 1;
  const std::string& path = fields_[pos].Path;
  for (size_t s = hash & mask;; s = (s + 1) & mask) {
    Slot& slot = index_[s];
    if (slot.pos == 0) {
      slot = Slot{pos + 1, hash};
      return;
    }
    // First occurrence wins: a later duplicate is not indexed.
    if (slot.hash == hash && fields_[slot.pos - 1].Path == path) return;
  }
}

// The table must not be empty, since size - 1 would wrap; Set and Get both see to that. Entries
// are never removed one by one, so the first empty slot proves the path is absent.
const Field* Message::indexFind(std::string_view path, uint32_t hash) const {
  size_t mask = index_.size() - 1;
  for (size_t s = hash & mask;; s = (s + 1) & mask) {
    const Slot& slot = index_[s];
    if (slot.pos == 0) return nullptr;
    if (slot.hash == hash && fields_[slot.pos - 1].Path == path) return &fields_[slot.pos - 1];
  }
}

void Message::catchUpIndex() {
  // Keep the load factor at most one half.
  size_t need = fields_.size() + 1;
  // need counts one field beyond the present ones, so Set can append without growing the table.
  // With 7 fields 16 slots are enough; with 8, need is 9 and the table grows to 32.
  if (index_.size() < 2 * need) {
    size_t slots = 16;
    while (slots < 2 * need) slots *= 2;
    rehash(slots);
  }
  // Takes in fields that came through MutableFields, which sets indexed_ back to 0.
  for (; indexed_ < fields_.size(); ++indexed_) {
    indexInsert(static_cast<uint32_t>(indexed_), pathHash(fields_[indexed_].Path));
  }
}

void Message::Set(std::string_view path, Value v) {
  // From here on the slots rely on the stored paths, so edits through a reference from
  // MutableFields must be finished before Set is called.
  catchUpIndex();
  uint32_t h = pathHash(path);
  if (const Field* f = indexFind(path, h)) {
    // indexFind is const because Get shares it; the field itself belongs to this non-const
    // message. Its path does not change, so the index stays valid.
    const_cast<Field*>(f)->Val = std::move(v);
    return;
  }
  // Appending may move the fields, so the pointer from a search must not be used after this.
  fields_.emplace_back(ProcessRegistry().IDFor(path), std::string(path), std::move(v));
  // Room for this one was made above.
  indexInsert(static_cast<uint32_t>(indexed_), h);
  // Keeps the count level with fields_, which is what lets the next Get use the table.
  ++indexed_;
}

std::optional<Value> Message::Get(std::string_view path) const {
  // Get is const and does not build the index. The empty test is needed because a new message has
  // both counts at 0 but no table to probe.
  if (indexed_ == fields_.size() && !index_.empty()) {
    if (const Field* f = indexFind(path, pathHash(path))) return f->Val;
    return std::nullopt;
  }
  // Scanning from the front finds the first of several equal paths, the same one the index would
  // give.
  for (const Field& f : fields_) {
    if (f.Path == path) return f.Val;
  }
  return std::nullopt;
}

}  // namespace rodiravo::nusp
