// Windows byte layouts (little-endian, 64-bit) and value mappings.
#include <algorithm>

#include "internal/base/format.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/windows_probe.hpp"
#include "internal/platform/dns/record_chain.hpp"

namespace rodiravo::nusp::platforms {

namespace {

// Reads n bytes, least significant first, or gives nullopt if they do not all lie inside b. n must
// not exceed 8, the width of the result.
std::optional<uint64_t> leAt(std::span<const uint8_t> b, size_t off, size_t n) {
  // off is compared first so that the subtraction cannot wrap; testing off + n against the size
  // could overflow for a huge offset.
  if (off > b.size() || b.size() - off < n) return std::nullopt;
  uint64_t v = 0;
  // The bytes 34 12 give 0x34 | 0x12 << 8 = 0x1234, whatever the byte order of the machine running
  // this.
  for (size_t k = 0; k < n; ++k) v |= uint64_t(b[off + k]) << (8 * k);
  return v;
}
// A field outside the buffer reads as 0, so callers that must tell a missing field from a zero one
// check the size beforehand.
uint32_t u32(std::span<const uint8_t> b, size_t off) { return uint32_t(leAt(b, off, 4).value_or(0)); }
uint64_t u64(std::span<const uint8_t> b, size_t off) { return leAt(b, off, 8).value_or(0); }

// Picks one to four bytes by the size of the code point. U+20AC takes the three-byte branch and
// becomes E2 82 AC. Surrogates are not filtered here; utf16leToUTF8 replaces them first.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// A NUL-terminated text inside buf at the address ptr (Windows saw buf at base).
std::optional<size_t> offsetOf(std::span<const uint8_t> buf, uint64_t base, uint64_t ptr) {
  return platform::dns::bufferOffset(buf, base, ptr, 1);
}

// Stops at the NUL or at the end of buf, whichever comes first, so an unterminated text is cut
// rather than read past. A pointer that gives no offset yields an empty string.
std::string narrowAt(std::span<const uint8_t> buf, uint64_t base, uint64_t ptr) {
  auto off = offsetOf(buf, base, ptr);
  if (!off) return {};
  std::string s;
  for (size_t k = *off; k < buf.size() && buf[k] != 0; ++k) s += char(buf[k]);
  return s;
}

std::string wideAt(std::span<const uint8_t> buf, uint64_t base, uint64_t ptr) {
  auto off = offsetOf(buf, base, ptr);
  if (!off) return {};
  size_t end = *off;
  while (end + 1 < buf.size() && (buf[end] != 0 || buf[end + 1] != 0)) end += 2;
  // end moves in steps of two, so the terminator is found only on a 16-bit boundary relative to
  // the start of the text. The min keeps the length within buf.
  return utf16leToUTF8(buf.subspan(*off, std::min(end, buf.size()) - *off));
}

// The first IPv4 or IPv6 address of an IP_ADAPTER_GATEWAY_ADDRESS chain.
std::string firstGateway(std::span<const uint8_t> buf, uint64_t base, uint64_t ptr) {
  // The fields used from each record lie in its first 32 bytes: the address pointer at 16 and the
  // address length at 24.
  for (size_t off : platform::dns::chainFrom(buf, base, ptr, {32})) {
    auto rec = buf.subspan(off);
    int32_t len = int32_t(u32(rec, 24));
    if (auto sa = offsetOf(buf, base, u64(rec, 16)); sa && len > 0) {
      auto addr = buf.subspan(*sa);
      uint32_t family = uint32_t(leAt(addr, 0, 2).value_or(0));
      // len is the length the record declares, addr.size() what the buffer really holds after the
      // pointer; both must suffice before the address bytes are read. An entry that fails is
      // passed over and the next one tried.
      if (family == 2 && len >= 16 && addr.size() >= 8) {
        return rodiravo::base::netip::AddrFrom4({addr[4], addr[5], addr[6], addr[7]}).String();
      }
      if (family == 23 && len >= 28 && addr.size() >= 24) {
        std::array<uint8_t, 16> b{};
        std::copy_n(addr.begin() + 8, 16, b.begin());
        return rodiravo::base::netip::AddrFrom16(b).String();
      }
    }
  }
  return {};
}

}  // namespace

// Gives both families one 16-byte form, so that callers compare addresses without knowing the
// family.
std::optional<std::array<uint8_t, 16>> parseSockaddrInet(std::span<const uint8_t, 28> sa) {
  uint32_t family = uint32_t(sa[0]) | uint32_t(sa[1]) << 8;
  std::array<uint8_t, 16> out{};
  if (family == 2) {
    // An IPv4 address is stored as ::ffff:a.b.c.d: ten zero bytes, two of 0xff, then the four
    // address bytes.
    out[10] = out[11] = 0xff;
    std::copy_n(sa.begin() + 4, 4, out.begin() + 12);
    return out;
  }
  if (family == 23) {
    std::copy_n(sa.begin() + 8, 16, out.begin());
    return out;
  }
  return std::nullopt;
}

std::vector<mibIPNetRow2> parseIPNetTable2(std::span<const uint8_t> buf, size_t maxRows) {
  std::vector<mibIPNetRow2> out;
  if (buf.size() < 8) return out;
  // The row count is the smallest of the declared count, the caller's limit and the rows that fit
  // after the 8-byte header, so each subspan below stays inside buf.
  size_t n = std::min<size_t>({u32(buf, 0), maxRows, (buf.size() - 8) / kIPNetRow2Size});
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    auto r = buf.subspan(8 + k * kIPNetRow2Size, kIPNetRow2Size);
    mibIPNetRow2 row;
    std::copy_n(r.begin(), 28, row.Address.begin());
    row.InterfaceIndex = u32(r, 28);
    row.InterfaceLuid = u64(r, 32);
    std::copy_n(r.begin() + 40, 32, row.PhysicalAddress.begin());
    row.PhysicalAddressLength = u32(r, 72);
    row.State = u32(r, 76);
    row.Flags = r[80];
    out.push_back(row);
  }
  return out;
}

// Stops at the first NUL unit or the end of b; an odd last byte is ignored.
std::string utf16leToUTF8(std::span<const uint8_t> b) {
  std::string out;
  for (size_t k = 0; k + 1 < b.size(); k += 2) {
    uint32_t u = uint32_t(b[k]) | uint32_t(b[k + 1]) << 8;
    if (u == 0) break;
    if (u >= 0xD800 && u < 0xDC00 && k + 3 < b.size()) {
      uint32_t lo = uint32_t(b[k + 2]) | uint32_t(b[k + 3]) << 8;
      if (lo >= 0xDC00 && lo < 0xE000) {
        // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of 2
        // skips the low half, which has been used up.
        appendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        k += 2;
        continue;
      }
    }
    // A surrogate without its partner becomes U+FFFD, because encoding it as it stands would give
    // invalid UTF-8.
    appendUTF8(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
  }
  return out;
}

std::string regText(const std::optional<regValue>& v) {
  if (!v || (v->type != 1 && v->type != 2)) return {};
  return std::string(base::TrimSpace(utf16leToUTF8(v->data)));
}

std::optional<uint64_t> regNumber(const std::optional<regValue>& v) {
  if (!v) return std::nullopt;
  // Type and size must agree: a type 4 value with 8 bytes gives nullopt rather than a number cut
  // in half.
  if (v->type == 4 && v->data.size() == 4) return u32(v->data, 0);
  if (v->type == 11 && v->data.size() == 8) return u64(v->data, 0);
  return std::nullopt;
}

std::span<const uint8_t> rawSMBIOSTable(std::span<const uint8_t> buf) {
  if (buf.size() < 8) return {};
  size_t t = u32(buf, 4);
  return buf.subspan(8, std::min(buf.size() - 8, t));
}

std::vector<windowsAdapter> parseAdapterAddresses(std::span<const uint8_t> buf, uint64_t base) {
  constexpr size_t kNeeded = 232;  // through Luid
  std::vector<windowsAdapter> out;
  for (size_t off : platform::dns::chainAtStart(buf, base, {kNeeded, true})) {
    auto rec = buf.subspan(off);
    windowsAdapter a;
    a.guid = narrowAt(buf, base, u64(rec, 16));
    a.name = wideAt(buf, base, u64(rec, 72));
    uint32_t hl = u32(rec, 88);
    // The address field has room for 8 bytes; with a length of 0 or above 8 mac stays empty.
    if (hl >= 1 && hl <= 8) a.mac.assign(rec.begin() + 80, rec.begin() + 80 + hl);
    uint32_t type = u32(rec, 100);
    a.info.Wireless = type == 71;
    a.info.Tunnel = type == 131 || type == 53;
    uint64_t speed = u64(rec, 184);
    // Zero and all ones are not taken as speeds, so SpeedMbps keeps its default. Otherwise bits
    // per second are divided down: 1000000000 gives 1000.
    if (speed != 0 && speed != ~uint64_t(0)) a.info.SpeedMbps = speed / 1000000;
    a.luid = u64(rec, 224);
    a.index = u32(rec, 4);
    if (a.index == 0) a.index = u32(rec, 108);
    a.description = wideAt(buf, base, u64(rec, 64));
    a.ifType = type;
    a.gateway = firstGateway(buf, base, u64(rec, 208));
    out.push_back(std::move(a));
  }
  return out;
}

std::optional<desktopCounters> parseIfRow2(std::span<const uint8_t> row) {
  // The last counter read below ends at byte 1320, so this one check covers them all, and no zero
  // from u64 can stand for a missing field.
  if (row.size() < 1352) return std::nullopt;
  desktopCounters c;
  c.BytesReceived = u64(row, 1208);
  c.PacketsReceived = u64(row, 1216) + u64(row, 1224);
  c.DiscardsReceived = u64(row, 1232);
  c.ErrorsReceived = u64(row, 1240);
  c.BytesSent = u64(row, 1280);
  c.PacketsSent = u64(row, 1288) + u64(row, 1296);
  c.DiscardsSent = u64(row, 1304);
  c.ErrorsSent = u64(row, 1312);
  return c;
}

std::vector<wlanInterfaceInfo> parseWlanInterfaceList(std::span<const uint8_t> buf) {
  constexpr size_t kItem = 532;
  std::vector<wlanInterfaceInfo> out;
  uint32_t n = u32(buf, 0);
  for (size_t k = 0; k < n; ++k) {
    size_t off = 8 + k * kItem;
    // The declared count may be larger than what buf holds; the list then ends at the last
    // complete item.
    if (buf.size() < off || buf.size() - off < kItem) break;
    wlanInterfaceInfo i;
    std::copy_n(buf.begin() + off, 16, i.guid.begin());
    i.description = utf16leToUTF8(buf.subspan(off + 16, 512));
    i.state = u32(buf, off + 528);
    out.push_back(std::move(i));
  }
  return out;
}

// The first three groups are little-endian numbers and the last eight bytes are printed in order,
// so the leading bytes 01 02 03 04 appear as 04030201.
std::string guidText(const guidBytes& g) {
  std::span<const uint8_t> b(g);
  return base::Sprintf("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", u32(b, 0), uint32_t(leAt(b, 4, 2).value()),
                       uint32_t(leAt(b, 6, 2).value()), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

wlanConnection parseWlanConnection(std::span<const uint8_t, kWlanConnectionSize> rec) {
  wlanConnection c;
  c.state = u32(rec, 0);
  // The length is capped at 32, so the SSID copy ends at byte 556 at most, before the BSSID at
  // 560.
  uint32_t n = std::min<uint32_t>(u32(rec, 520), 32);
  c.ssid.assign(rec.begin() + 524, rec.begin() + 524 + n);
  c.bssid.assign(rec.begin() + 560, rec.begin() + 566);
  c.phyType = u32(rec, 568);
  c.signalQuality = u32(rec, 576);
  c.rxRateKbps = u32(rec, 580);
  c.txRateKbps = u32(rec, 584);
  c.securityOn = u32(rec, 588) != 0;
  c.authAlgorithm = u32(rec, 596);
  return c;
}

bool wlanRadioOn(std::span<const uint8_t, kWlanRadioStateSize> rec) {
  uint32_t n = std::min<uint32_t>(u32(rec, 0), 64);
  // Without entries there is nothing to say the radio is off, so it counts as on. The cap of 64
  // entries bounds the loop.
  if (n == 0) return true;
  for (uint32_t k = 0; k < n; ++k) {
    size_t off = 4 + k * 12;
    // One entry with both of its switches at 1 is enough; the radio is off only if no entry has
    // that.
    if (u32(rec, off + 4) == 1 && u32(rec, off + 8) == 1) return true;
  }
  return false;
}

std::string windowsWiFiStandard(uint32_t phyType) {
  switch (phyType) {
    case 4: return "a";
    case 5: return "b";
    case 6: return "g";
    case 7: return "n";
    case 8: return "ac";
    case 10: return "ax";
    case 11: return "be";
    default: return {};
  }
}

std::string windowsWiFiBand(int channel) { return channel > 14 ? "5GHz" : "2.4GHz"; }

std::string windowsSecurityMode(uint32_t auth, bool securityOn) {
  switch (auth) {
    case 1: return securityOn ? "WEP-128" : "None";
    case 2: return "WEP-128";
    case 3: return "WPA-Enterprise";
    case 4: return "WPA-Personal";
    case 6: return "WPA2-Enterprise";
    case 7: return "WPA2-Personal";
    case 8: return "WPA3-Enterprise";
    case 9: return "WPA3-Personal";
    case 10: return "None";
    case 11: return "WPA3-Enterprise";
    default: return {};
  }
}

// Builds from 22000 on can still report a "Windows 10" name, so that part is rewritten: "Windows
// 10 Pro" with build 22631 becomes "Windows 11 Pro". A name without it is returned unchanged.
std::string windowsProductName(std::string name, int64_t build) {
  if (build >= 22000) {
    if (auto at = name.find("Windows 10"); at != std::string::npos) name.replace(at, 10, "Windows 11");
  }
  return name;
}

}  // namespace rodiravo::nusp::platforms
