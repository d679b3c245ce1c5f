/*
 * Parses, prints, compares, hashes and classifies IP addresses, prefixes and address-port pairs.
 * Each address is 16 bytes in network order with a family mark; an IPv4 address sits in bytes 12
 * to 15 behind the ::ffff: prefix, so both families share the same byte loops, with IPv4 prefix
 * lengths shifted by 96 bits. ParsePrefix and ParseAddrPort cut off their own part and hand the
 * rest to ParseAddr, which picks the IPv4 or IPv6 parser. An IPv6 zone is stored as a number that
 * points into one table shared by the process: writers take its mutex, readers do not.
 */
#include "internal/base/netip.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "internal/base/strings.hpp"

namespace rodiravo::base::netip {
namespace {

// Zones are interned so Addr stays small and trivially copyable. Entries are
// never freed; the parsers intern only what they accept, and only zones of
// at most kMaxZoneLen bytes. The table grows in chunks up to 2^24 - 1 zones,
// which no process reaches before its memory runs out.
constexpr size_t kChunkBits = 16;
constexpr size_t kChunkSize = size_t{1} << kChunkBits;
constexpr size_t kChunks = 256;

// Slots are atomic because Addr::Zone reads them without the mutex; a null slot is an id not yet
// published.
struct ZoneChunk {
  std::atomic<const std::string*> names[kChunkSize] = {};
};

// The mutex guards index and next and orders the writers of chunks. Chunks are never moved or
// freed, which is what lets readers go without it.
struct ZoneTable {
  std::mutex mu;
  std::unordered_map<std::string_view, uint32_t> index;  // views into the interned strings
  std::atomic<ZoneChunk*> chunks[kChunks] = {};
  // Ids start at 1: 0 in an Addr means that it has no zone.
  uint32_t next = 1;
};

ZoneTable& Zones() {
  static ZoneTable* t = new ZoneTable();  // lives for the process
  return *t;
}

// Addr::Zone returns a reference, so the case without a zone needs a string that outlives the
// call.
const std::string kEmpty;

// Equal zone texts get the same id. Returns 0 when the table is full, which WithZone stores as no
// zone; ParseV6 checks for that and reports it as an error.
uint32_t InternZone(std::string_view z) {
  ZoneTable& t = Zones();
  std::lock_guard<std::mutex> lock(t.mu);
  if (auto it = t.index.find(z); it != t.index.end()) return it->second;
  if (t.next >= kChunks * kChunkSize) return 0;
  const uint32_t id = t.next++;
  // Relaxed is enough here, since chunks are stored only under the mutex held now. The high bits
  // of the id pick the chunk and the low 16 the slot: id 65537 is slot 1 of chunk 1.
  ZoneChunk* chunk = t.chunks[id >> kChunkBits].load(std::memory_order_relaxed);
  if (chunk == nullptr) {
    chunk = new ZoneChunk();
    // Pairs with the acquire load in Addr::Zone, so a reader that sees the chunk also sees its
    // slots set to null.
    t.chunks[id >> kChunkBits].store(chunk, std::memory_order_release);
  }
  // The index keeps a view as its key, so it must view this permanent copy and not z, whose bytes
  // belong to the caller.
  auto* name = new std::string(z);
  chunk->names[id & (kChunkSize - 1)].store(name, std::memory_order_release);
  t.index.emplace(*name, id);
  return id;
}

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Group i (0 to 7) of an IPv6 address, high byte first: bytes 0xfe, 0x80 give 0xfe80.
uint16_t U16(const std::array<uint8_t, 16>& b, int i) {
  return static_cast<uint16_t>(b[static_cast<size_t>(2 * i)] << 8 | b[static_cast<size_t>(2 * i + 1)]);
}

Error AddrError(std::string_view in, std::string_view msg, std::string_view at = {}, bool hasAt = false) {
  std::string t = "ParseAddr(" + Quote(in) + "): ";
  t.append(msg);
  if (hasAt && !at.empty()) {
    t += " (at " + Quote(at) + ")";
  }
  return Error::New(std::move(t));
}

// Go's parseIPv4Fields over in[off:end].
Error ParseV4Fields(std::string_view in, size_t off, size_t end, uint8_t* fields) {
  // val and digLen describe the octet being read, pos the number of octets already stored. Empty
  // text skips the loop and fails below as too short.
  int val = 0, pos = 0, digLen = 0;
  const std::string_view s = in.substr(off, end - off);
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      // Checked when a further digit arrives, so "0" passes and "01" fails at the 1.
      if (digLen == 1 && val == 0) return AddrError(in, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      ++digLen;
      // Tested after each digit, so val never goes beyond 2559 and cannot overflow, however long
      // the digits run.
      if (val > 255) return AddrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // Refuses a dot at the start, at the end or right after another dot, so each stored octet
      // had a digit.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return AddrError(in, "IPv4 field must have at least one digit", s.substr(i), true);
      }
      if (pos == 3) return AddrError(in, "IPv4 address too long");
      fields[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digLen = 0;
    } else {
      return AddrError(in, "unexpected character", s.substr(i), true);
    }
  }
  if (pos < 3) return AddrError(in, "IPv4 address too short");
  // The last octet has no dot after it to store it.
  fields[3] = static_cast<uint8_t>(val);
  return {};
}

Result<Addr> ParseV4(std::string_view in) {
  std::array<uint8_t, 4> f{};
  if (Error e = ParseV4Fields(in, 0, in.size(), f.data())) return e;
  return AddrFrom4(f);
}

// Fields are written from the left without a gap while ellipsis remembers where "::" stood; once
// the text is used up, the bytes after that point are moved to the end and the gap is zeroed.
Result<Addr> ParseV6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  // The first '%' ends the address; later ones belong to the zone.
  if (const size_t p = s.find('%'); p != std::string_view::npos) {
    zone = s.substr(p + 1);
    s = s.substr(0, p);
    if (zone.empty()) return AddrError(in, "zone must be a non-empty string");
    if (zone.size() > kMaxZoneLen) return AddrError(in, "zone too long");
  }
  std::array<uint8_t, 16> ip{};
  // A byte index into ip, not a field number; -1 while no "::" has been seen.
  int ellipsis = -1;
  // A leading "::" is taken here because the loop expects a digit at the start of each field.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) {
      Addr a = IPv6Unspecified().WithZone(zone);
      // WithZone drops the zone when the table is full. Without this check the address would come
      // back as if no zone had been written.
      if (!zone.empty() && !a.HasZone()) return AddrError(in, "too many distinct zones");
      return a;
    }
  }
  // Bytes of ip written so far.
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const char c = s[off];
      if (c >= '0' && c <= '9') acc = (acc << 4) + static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') acc = (acc << 4) + static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') acc = (acc << 4) + static_cast<uint32_t>(c - 'A' + 10);
      else break;
      // A fifth digit is refused, which also keeps acc within 16 bits.
      if (off > 3) return AddrError(in, "each colon-separated field must have at most 4 hex digits", s, true);
      if (acc > 0xFFFF) return AddrError(in, "IPv6 field has value >=2^16", s, true);
    }
    if (off == 0) return AddrError(in, "each colon-separated field must have at least one digit", s, true);
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) {
        return AddrError(in, "embedded IPv4 address must replace the final 2 fields of the address", s, true);
      }
      if (i + 4 > 16) {
        return AddrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s, true);
      }
      // ParseV4Fields gets the full input, so its errors quote all of it. What is left of s ends
      // where the address ends, before the '%' and the zone, so its start is end minus its length.
      size_t end = in.size();
      if (!zone.empty()) end -= zone.size() + 1;
      if (Error e = ParseV4Fields(in, end - s.size(), end, ip.data() + i)) return e;
      s = {};
      i += 4;
      break;
    }
    ip[static_cast<size_t>(i)] = static_cast<uint8_t>(acc >> 8);
    ip[static_cast<size_t>(i + 1)] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return AddrError(in, "unexpected character, want colon", s, true);
    if (s.size() == 1) return AddrError(in, "colon must be followed by more characters", s, true);
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return AddrError(in, "multiple :: in address", s, true);
      // Stands for the gap before the next field to be written; "1::" ends here with nothing
      // behind it.
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return AddrError(in, "trailing garbage after address", s, true);
  if (i < 16) {
    if (ellipsis < 0) return AddrError(in, "address string too short");
    // For "1::2:3", i is 6, ellipsis 2 and n 10: bytes 2 to 5 move to 12 to 15, then bytes 2 to 11
    // become zero. The move runs from the back because source and target may overlap.
    const int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[static_cast<size_t>(j + n)] = ip[static_cast<size_t>(j)];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[static_cast<size_t>(j)] = 0;
  } else if (ellipsis >= 0) {
    // Eight written fields leave the "::" nothing to stand for, as in "1:2:3:4::5:6:7:8".
    return AddrError(in, "the :: must expand to at least one field of zeros", s, true);
  }
  Addr a = AddrFrom16(ip).WithZone(zone);
  if (!zone.empty() && !a.HasZone()) return AddrError(in, "too many distinct zones");
  return a;
}

// For values up to 999. The tests look at v and not at the digit, so the middle zero of 207 is
// kept.
void AppendDecimal(std::string& o, unsigned v) {
  if (v >= 100) o.push_back(static_cast<char>('0' + v / 100));
  if (v >= 10) o.push_back(static_cast<char>('0' + v / 10 % 10));
  o.push_back(static_cast<char>('0' + v % 10));
}

void AppendV4(std::string& o, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i) o.push_back('.');
    AppendDecimal(o, b[i]);
  }
}

void AppendHex16(std::string& o, uint16_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int s = 12; s >= 0; s -= 4) {
    const int d = (v >> s) & 0xF;
    // Leading zeros are skipped, but the last digit is written regardless: 0x0db8 gives "db8" and
    // 0 gives "0".
    if (d != 0 || started || s == 0) {
      o.push_back(kHex[d]);
      started = true;
    }
  }
}

// Folds v into h; the result depends on the order of the calls.
size_t Mix(size_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

// At most four digits, so v cannot overflow. On failure out is left as it was; ParsePrefix sorts
// out longer digit strings.
bool ParseBits(std::string_view s, int& out) {
  if (s.empty() || s.size() > 4) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

// With the prefix filled in, an IPv4 address and its mapped IPv6 form have the same 16 bytes and
// differ in family_, so Unmap has no bytes to move.
Addr AddrFrom4(const std::array<uint8_t, 4>& b) noexcept {
  Addr a;
  std::memcpy(a.b_.data(), kV4InV6Prefix.data(), 12);
  std::memcpy(a.b_.data() + 12, b.data(), 4);
  a.family_ = 4;
  return a;
}

Addr AddrFrom16(const std::array<uint8_t, 16>& b) noexcept {
  Addr a;
  a.b_ = b;
  a.family_ = 6;
  return a;
}

// A length other than 4 or 16 gives the default Addr, and data is not read.
Addr AddrFromSlice(const uint8_t* data, size_t len) noexcept {
  if (len == 4) return AddrFrom4({data[0], data[1], data[2], data[3]});
  if (len == 16) {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), data, 16);
    return AddrFrom16(b);
  }
  return {};
}

Addr IPv4Unspecified() noexcept { return AddrFrom4({0, 0, 0, 0}); }
Addr IPv6Unspecified() noexcept { return AddrFrom16({}); }
Addr IPv6Loopback() noexcept {
  std::array<uint8_t, 16> b{};
  b[15] = 1;
  return AddrFrom16(b);
}

bool Addr::Is4In6() const noexcept {
  // The family test is needed because plain IPv4 addresses carry the same 12 bytes.
  return Is6() && std::memcmp(b_.data(), kV4InV6Prefix.data(), 12) == 0;
}

Addr Addr::Unmap() const noexcept {
  if (!Is4In6()) return *this;
  Addr a = *this;
  a.family_ = 4;
  a.zone_ = 0;
  return a;
}

// The low four bytes, whatever the family: an IPv6 address that is not a mapped one simply loses
// its upper twelve.
std::array<uint8_t, 4> Addr::As4() const noexcept { return {b_[12], b_[13], b_[14], b_[15]}; }

bool Addr::IsLoopback() const noexcept {
  const Addr ip = Unmap();
  if (ip.Is4()) return ip.b_[12] == 127;
  if (ip.Is6()) {
    for (int i = 0; i < 15; ++i) {
      if (ip.b_[static_cast<size_t>(i)] != 0) return false;
    }
    return ip.b_[15] == 1;
  }
  return false;
}

bool Addr::IsMulticast() const noexcept {
  const Addr ip = Unmap();
  if (ip.Is4()) return (ip.b_[12] & 0xF0) == 0xE0;
  if (ip.Is6()) return ip.b_[0] == 0xFF;
  return false;
}

bool Addr::IsPrivate() const noexcept {
  const Addr ip = Unmap();
  if (ip.Is4()) {
    const uint8_t a = ip.b_[12], b = ip.b_[13];
    // The mask lets 172.16 to 172.31 through, as 16 to 31 share the high four bits.
    return a == 10 || (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168);
  }
  if (ip.Is6()) return (ip.b_[0] & 0xFE) == 0xFC;
  return false;
}

bool Addr::IsLinkLocalUnicast() const noexcept {
  const Addr ip = Unmap();
  if (ip.Is4()) return ip.b_[12] == 169 && ip.b_[13] == 254;
  // Ten bits are fixed, so fe80 to febf match.
  if (ip.Is6()) return (U16(ip.b_, 0) & 0xFFC0) == 0xFE80;
  return false;
}

bool Addr::IsLinkLocalMulticast() const noexcept {
  const Addr ip = Unmap();
  if (ip.Is4()) return ip.b_[12] == 224 && ip.b_[13] == 0 && ip.b_[14] == 0;
  // The mask leaves out the flag bits: ff02 and ff12 both match.
  if (ip.Is6()) return (U16(ip.b_, 0) & 0xFF0F) == 0xFF02;
  return false;
}

// No Unmap here: IPv4 has no such scope, so mapped addresses are ruled out.
bool Addr::IsInterfaceLocalMulticast() const noexcept {
  return Is6() && !Is4In6() && (U16(b_, 0) & 0xFF0F) == 0xFF01;
}

bool Addr::IsUnspecified() const noexcept { return *this == IPv4Unspecified() || *this == IPv6Unspecified(); }

bool Addr::IsGlobalUnicast() const noexcept {
  if (!IsValid()) return false;
  const Addr ip = Unmap();
  if (ip.Is4() && (ip == IPv4Unspecified() || ip == AddrFrom4({255, 255, 255, 255}))) return false;
  return ip != IPv6Unspecified() && !ip.IsLoopback() && !ip.IsMulticast() && !ip.IsLinkLocalUnicast();
}

size_t InternedZones() {
  ZoneTable& t = Zones();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.index.size();
}

// Takes no lock. The acquire loads pair with the release stores in InternZone, so the string is
// complete once its pointer is seen; the reference stays good because entries are never freed.
const std::string& Addr::Zone() const noexcept {
  if (zone_ == 0) return kEmpty;
  const ZoneChunk* chunk = Zones().chunks[zone_ >> kChunkBits].load(std::memory_order_acquire);
  if (chunk == nullptr) return kEmpty;
  const std::string* z = chunk->names[zone_ & (kChunkSize - 1)].load(std::memory_order_acquire);
  return z != nullptr ? *z : kEmpty;
}

// Only IPv6 takes a zone; other addresses come back unchanged. An empty zone clears the old one.
// If the table is full the result has no zone, so a caller that needs it must check HasZone.
Addr Addr::WithZone(std::string_view zone) const {
  if (!Is6()) return *this;
  Addr a = *this;
  a.zone_ = zone.empty() ? 0 : InternZone(zone);
  return a;
}

Addr Addr::Next() const noexcept {
  Addr a = *this;
  for (int i = 15; i >= 0; --i) {
    if (++a.b_[static_cast<size_t>(i)] != 0) break;
  }
  if (Is4()) {
    if (a.b_[12] == 0 && a.b_[13] == 0 && a.b_[14] == 0 && a.b_[15] == 0) return {};
  } else {
    bool zero = true;
    for (uint8_t b : a.b_) zero = zero && b == 0;
    if (zero) return {};
  }
  return a;
}

Addr Addr::Prev() const noexcept {
  if (Is4()) {
    if (b_[12] == 0 && b_[13] == 0 && b_[14] == 0 && b_[15] == 0) return {};
  } else {
    bool zero = true;
    for (uint8_t b : b_) zero = zero && b == 0;
    if (zero) return {};
  }
  Addr a = *this;
  for (int i = 15; i >= 0; --i) {
    if (a.b_[static_cast<size_t>(i)]-- != 0) break;
  }
  return a;
}

// Orders by address length, then by bytes, which in network order is numeric order, then by zone.
int Addr::Compare(const Addr& o) const noexcept {
  const int f1 = BitLen(), f2 = o.BitLen();
  if (f1 != f2) return f1 < f2 ? -1 : 1;
  if (const int c = std::memcmp(b_.data(), o.b_.data(), 16); c != 0) return c < 0 ? -1 : 1;
  if (Is6() && zone_ != o.zone_) {
    // Compared as text: ids follow the order in which zones were first seen, which would make
    // sorting differ from run to run.
    const int c = Zone().compare(o.Zone());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  return 0;
}

std::string Addr::String() const {
  std::string o;
  switch (family_) {
    case 0:
      return "invalid IP";
    case 4:
      o.reserve(15);
      AppendV4(o, b_.data() + 12);
      return o;
    default:
      break;
  }
  o.reserve(46);
  if (Is4In6()) {
    o = "::ffff:";
    AppendV4(o, b_.data() + 12);
  } else {
    // 255 matches no group, so without a run of zeros the loop below writes no "::".
    int zeroStart = 255, zeroEnd = 255;
    for (int i = 0; i < 8; ++i) {
      int j = i;
      while (j < 8 && U16(b_, j) == 0) ++j;
      // A single zero group is not shortened, and of equal runs the first wins:
      // 2001:db8:0:0:1:0:0:1 is written 2001:db8::1:0:0:1.
      if (const int l = j - i; l >= 2 && l > zeroEnd - zeroStart) {
        zeroStart = i;
        zeroEnd = j;
      }
    }
    for (int i = 0; i < 8; ++i) {
      if (i == zeroStart) {
        o += "::";
        // Jumps to the first group after the run, which is written below without a colon of its
        // own since "::" already parts it.
        i = zeroEnd;
        if (i >= 8) break;
      } else if (i > 0) {
        o.push_back(':');
      }
      AppendHex16(o, U16(b_, i));
    }
  }
  if (zone_ != 0) {
    o.push_back('%');
    o += Zone();
  }
  return o;
}

size_t Addr::Hash() const noexcept {
  uint64_t hi = 0, lo = 0;
  std::memcpy(&hi, b_.data(), 8);
  std::memcpy(&lo, b_.data() + 8, 8);
  size_t h = Mix(0, hi);
  h = Mix(h, lo);
  // The zone goes in by its id, which depends on the order of interning, so hashes hold within one
  // process and must not be stored.
  return Mix(h, static_cast<uint64_t>(family_) << 32 | zone_);
}

Result<Addr> ParseAddr(std::string_view s) {
  for (const char c : s) {
    switch (c) {
      case '.': return ParseV4(s);
      case ':': return ParseV6(s);
      case '%': return AddrError(s, "missing IPv6 address");
      default: break;
    }
  }
  return AddrError(s, "unable to parse IP");
}

Prefix PrefixFrom(const Addr& a, int bits) noexcept {
  Prefix p;
  if (bits < 0 || bits > a.BitLen()) return p;
  p.ip_ = a;
  // The zone is dropped, as prefixes carry none; Contains likewise turns down addresses that have
  // one.
  p.ip_.zone_ = 0;
  p.bits_ = static_cast<int16_t>(bits);
  return p;
}

Prefix Prefix::Masked() const noexcept {
  if (!IsValid()) return {};
  Prefix p = *this;
  const int offset = ip_.Is4() ? 96 : 0;
  const int keep = offset + bits_;
  for (int i = 0; i < 16; ++i) {
    const int bitStart = i * 8;
    uint8_t& b = p.ip_.b_[static_cast<size_t>(i)];
    if (bitStart < offset) continue;
    if (bitStart >= keep) b = 0;
    else if (bitStart + 8 > keep) b &= static_cast<uint8_t>(0xFF << (8 - (keep - bitStart)));
  }
  return p;
}

// Unlike PrefixFrom, reports a bad length as an error and clears the host bits. An invalid address
// gives an empty Prefix and no error.
Result<Prefix> AddrPrefix(const Addr& a, int bits) {
  if (!a.IsValid()) return Prefix{};
  if (bits < 0 || bits > a.BitLen()) return Error::New("prefix length " + std::to_string(bits) + " too large for IPv" +
                                                       (a.Is4() ? "4" : "6"));
  return PrefixFrom(a, bits).Masked();
}

bool Prefix::Contains(const netip::Addr& a) const noexcept {
  if (!IsValid() || a.HasZone() || a.family_ != ip_.family_) return false;
  const int offset = ip_.Is4() ? 96 : 0;
  const int n = offset + bits_;
  int i = offset / 8;
  for (; (i + 1) * 8 <= n; ++i) {
    if (a.b_[static_cast<size_t>(i)] != ip_.b_[static_cast<size_t>(i)]) return false;
  }
  if (i * 8 < n) {
    // The byte the length ends in, if any. Both sides are masked, so the prefix need not have been
    // Masked; for an IPv4 /12 this is byte 13 with mask 0xF0.
    const auto mask = static_cast<uint8_t>(0xFF << (8 - (n - i * 8)));
    if ((a.b_[static_cast<size_t>(i)] & mask) != (ip_.b_[static_cast<size_t>(i)] & mask)) return false;
  }
  return true;
}

bool Prefix::Overlaps(const Prefix& o) const noexcept {
  if (!IsValid() || !o.IsValid()) return false;
  if (ip_.family_ != o.ip_.family_) return false;
  const int minBits = std::min(bits_, o.bits_);
  if (minBits == 0) return true;
  return PrefixFrom(ip_, minBits).Masked().ip_ == PrefixFrom(o.ip_, minBits).Masked().ip_;
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  std::string o = ip_.String();
  o.push_back('/');
  o += std::to_string(bits_);
  return o;
}

size_t Prefix::Hash() const noexcept { return Mix(ip_.Hash(), static_cast<uint64_t>(bits_ + 1)); }

Result<Prefix> ParsePrefix(std::string_view s) {
  auto fail = [&](std::string_view msg) {
    return Error::New("netip.ParsePrefix(" + Quote(s) + "): " + std::string(msg));
  };
  const size_t i = s.rfind('/');
  if (i == std::string_view::npos) return fail("no '/'");
  // A zone is refused before the address is parsed, so refused text is never interned.
  const std::string_view addrText = s.substr(0, i);
  if (const size_t pct = addrText.find('%'); pct != std::string_view::npos) {
    const std::string_view zone = addrText.substr(pct + 1);
    Result<Addr> bare = ParseAddr(addrText.substr(0, pct));
    // Only text that ParseAddr would accept, and so intern, is refused here. Anything else falls
    // through and fails there with the message for its own fault.
    if (bare && bare->Is6() && !zone.empty() && zone.size() <= kMaxZoneLen) {
      return fail("IPv6 zones cannot be present in a prefix");
    }
  }
  Result<Addr> ip = ParseAddr(addrText);
  if (!ip) return fail(ip.error().Text());
  if (ip->Is6() && ip->HasZone()) return fail("IPv6 zones cannot be present in a prefix");
  const std::string_view bitsStr = s.substr(i + 1);
  auto badBits = [&] { return fail("bad bits after slash: " + Quote(bitsStr)); };
  // No sign and no leading zeros.
  if (bitsStr.size() > 1 && (bitsStr[0] < '1' || bitsStr[0] > '9')) return badBits();
  int bits = 0;
  if (!ParseBits(bitsStr, bits)) {
    // Go's Atoi takes long digit strings too; they are only out of range.
    bool digits = !bitsStr.empty();
    for (char c : bitsStr) digits = digits && c >= '0' && c <= '9';
    // So "/12345" is out of range, while "/1x" or an empty length is bad bits.
    if (digits && bitsStr.size() < 20) return fail("prefix length out of range");
    return badBits();
  }
  if (bits > ip->BitLen()) return fail("prefix length out of range");
  // Host bits stay as written; callers that want the network address call Masked.
  return PrefixFrom(*ip, bits);
}

std::string AddrPort::String() const {
  if (!ip_.IsValid()) return "invalid AddrPort";
  std::string o;
  if (ip_.Is4()) {
    o = ip_.String();
  } else {
    // The brackets keep the address's own colons apart from the port, and ParseAddrPort insists on
    // them.
    o = "[" + ip_.String() + "]";
  }
  o.push_back(':');
  o += std::to_string(port_);
  return o;
}

size_t AddrPort::Hash() const noexcept { return Mix(ip_.Hash(), port_); }

Result<AddrPort> ParseAddrPort(std::string_view s) {
  // The last colon, so those inside an IPv6 address stay with it. "::1:80" splits into "::1" and
  // 80 and is then refused for its missing brackets.
  const size_t i = s.rfind(':');
  if (i == std::string_view::npos) return Error::New("not an ip:port");
  std::string_view ip = s.substr(0, i), port = s.substr(i + 1);
  if (ip.empty()) return Error::New("no IP");
  if (port.empty()) return Error::New("no port");
  bool v6 = false;
  if (ip[0] == '[') {
    if (ip.size() < 2 || ip.back() != ']') return Error::New("missing ]");
    ip = ip.substr(1, ip.size() - 2);
    v6 = true;
  }
  uint32_t p = 0;
  bool ok = !port.empty();
  for (char c : port) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    p = p * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so p cannot wrap. Leading zeros are accepted: "0080" is 80.
    if (p > 65535) {
      ok = false;
      break;
    }
  }
  if (!ok) return Error::New("invalid port " + Quote(port) + " parsing " + Quote(s));
  // Parsed after the port check, so text with a bad port interns no zone.
  Result<Addr> a = ParseAddr(ip);
  if (!a) return a.error();
  // Whether brackets fit is known only once the address has been parsed.
  if (v6 && a->Is4()) {
    return Error::New("invalid ip:port " + Quote(s) + ", square brackets can only be used with IPv6 addresses");
  }
  if (!v6 && a->Is6()) {
    return Error::New("invalid ip:port " + Quote(s) + ", IPv6 addresses must be surrounded by square brackets");
  }
  return AddrPort(*a, static_cast<uint16_t>(p));
}

}  // namespace rodiravo::base::netip
