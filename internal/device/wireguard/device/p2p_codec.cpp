// Byte layouts of the coordinator's messages and their payloads.
#include <cstring>
#include <set>

#include "internal/base/strings.hpp"
#include "internal/device/wireguard/device/p2p_message.hpp"

namespace rodiravo::wg::device {

namespace netip = base::netip;

namespace {

// Marks a candidate list inside a payload. DecodeP2PCandidatePayload returns nothing when these
// four bytes are not at the given offset.
constexpr std::array<uint8_t, 4> kCandidateMagic = {'N', 'P', 'C', '1'};

// Appends high byte first, so 0x1234 goes out as 0x12, 0x34. The put helpers and get16/get32 must
// keep the same byte order.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The high half is widened to 32 bits before the shift. Neither getter checks bounds, so callers
// test the size first.
uint32_t get32(const uint8_t* p) { return uint32_t{get16(p)} << 16 | get16(p + 2); }
template <size_t N>
void putBytes(std::vector<uint8_t>& out, const std::array<uint8_t, N>& a) {
  out.insert(out.end(), a.begin(), a.end());
}

// Drops invalid UTF-8 sequences.
std::string validUTF8(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const auto r = base::DecodeRune(s);
    // A replacement rune of width 1 marks a byte that did not decode. A U+FFFD really present in
    // the text is three bytes wide and is kept.
    if (!(r.rune == 0xFFFD && r.width == 1)) out.append(s.substr(0, r.width));
    s.remove_prefix(r.width);
  }
  return out;
}

}  // namespace

// Lays out the fixed header, then the payload with no length field: subtype at 0, key at 4, local
// address and port at 36 and 52, observed ones at 54 and 70, target at 72, nonce at 76, payload
// from 84.
std::vector<uint8_t> Encode(const P2PMessage& m) {
  std::vector<uint8_t> out;
  out.reserve(P2PMessageHeaderSize + m.Payload.size());
  out.push_back(m.Subtype);
  // Three zero bytes pad the subtype to four, so the key starts at offset 4.
  out.insert(out.end(), 3, 0);
  putBytes(out, m.PublicKey);
  putBytes(out, m.LocalIP);
  put16(out, m.LocalPort);
  putBytes(out, m.ObservedIP);
  put16(out, m.ObservedPort);
  put32(out, m.TargetID);
  putBytes(out, m.Nonce);
  out.insert(out.end(), m.Payload.begin(), m.Payload.end());
  return out;
}

// Gives each address the same 16-byte width. IPv4 takes the mapped form ::ffff:a.b.c.d, with the
// four bytes at 12 to 15, and an address that is neither kind becomes 16 zero bytes.
std::array<uint8_t, 16> p2pWireIP(const netip::Addr& a) {
  if (a.Is4()) {
    std::array<uint8_t, 16> b{};
    b[10] = b[11] = 0xff;
    const auto v4 = a.As4();
    std::memcpy(b.data() + 12, v4.data(), 4);
    return b;
  }
  if (a.Is6()) return a.As16();
  return {};
}

netip::Addr p2pAddrFromWire(std::span<const uint8_t, 16> b) {
  std::array<uint8_t, 16> a;
  std::memcpy(a.data(), b.data(), 16);
  // Unmapping turns ::ffff:a.b.c.d back into plain IPv4, undoing p2pWireIP, so decoded addresses
  // compare equal to the originals.
  return netip::AddrFrom16(a).Unmap();
}

std::vector<uint8_t> EncodeP2PCandidatePayload(std::span<const netip::AddrPort> addrs) {
  if (addrs.empty()) return {};
  std::vector<uint8_t> out(kCandidateMagic.begin(), kCandidateMagic.end());
  // Count byte at index 4, raised as entries are appended.
  out.push_back(0);
  std::set<std::string> seen;
  for (const auto& ap : addrs) {
    if (ap.Port() == 0 || !ap.Addr().IsValid()) continue;
    // Normalised before the duplicate check, since mapped and plain IPv4, or the same address with
    // and without a zone, give identical wire bytes.
    const netip::Addr ip = ap.Addr().Unmap().WithZone("");
    const std::string text = netip::AddrPort(ip, ap.Port()).String();
    if (!seen.insert(text).second) continue;
    // The count is one byte, so a 256th distinct candidate would wrap it to 0. Later candidates
    // are dropped.
    if (out[4] == 255) break;
    putBytes(out, p2pWireIP(ip));
    put16(out, ap.Port());
    ++out[4];
  }
  // With every candidate skipped, the result is empty rather than a magic with a zero count.
  if (out[4] == 0) return {};
  return out;
}

std::vector<netip::AddrPort> DecodeP2PCandidatePayload(std::span<const uint8_t> data, std::ptrdiff_t offset) {
  if (offset < 0) return {};
  const auto off = static_cast<size_t>(offset);
  if (data.size() < off + 5 || std::memcmp(data.data() + off, kCandidateMagic.data(), 4) != 0) return {};
  const size_t n = data[off + 4];
  // Each entry is 16 address bytes plus a 2-byte port. A list shorter than its count is refused
  // whole, while bytes after the last entry are ignored.
  if (data.size() < off + 5 + 18 * n) return {};
  std::vector<netip::AddrPort> out;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* e = data.data() + off + 5 + 18 * i;
    const uint16_t port = get16(e + 16);
    if (port == 0) continue;
    out.emplace_back(p2pAddrFromWire(std::span<const uint8_t, 16>(e, 16)), port);
  }
  return out;
}

// Returns nullopt for a malformed list and an empty vector for a valid count of 0, so callers can
// tell the two apart.
std::optional<std::vector<PeerListEntry>> DecodeP2PPeerList(std::span<const uint8_t> payload) {
  if (payload.size() < 4) return std::nullopt;
  const uint32_t n = get32(payload.data());
  // Checked before the vector is sized, so a large count from the wire cannot force a big
  // allocation.
  if (n > MaxPeerListCount || payload.size() < 4 + PeerListEntrySize * size_t{n}) return std::nullopt;
  std::vector<PeerListEntry> out(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* e = payload.data() + 4 + PeerListEntrySize * i;
    auto& p = out[i];
    p.ID = get32(e);
    std::memcpy(p.PublicKey.b.data(), e + 4, 32);
    p.LocalAddr = netip::AddrPort(p2pAddrFromWire(std::span<const uint8_t, 16>(e + 36, 16)), get16(e + 52));
    p.ObservedAddr = netip::AddrPort(p2pAddrFromWire(std::span<const uint8_t, 16>(e + 54, 16)), get16(e + 70));
    p.NATType = e[72];
    p.P2PCapable = e[73];
    std::memcpy(p.AssignedIP.data(), e + 74, 4);
  }
  return out;
}

// Writes the fields in the order and widths DecodeP2PPeerList reads. Callers keep the list within
// MaxPeerListCount, or the decoder refuses it.
std::vector<uint8_t> EncodeP2PPeerList(std::span<const PeerListEntry> entries) {
  std::vector<uint8_t> out;
  put32(out, static_cast<uint32_t>(entries.size()));
  for (const auto& p : entries) {
    put32(out, p.ID);
    putBytes(out, p.PublicKey.b);
    putBytes(out, p2pWireIP(p.LocalAddr.Addr()));
    put16(out, p.LocalAddr.Port());
    putBytes(out, p2pWireIP(p.ObservedAddr.Addr()));
    put16(out, p.ObservedAddr.Port());
    out.push_back(p.NATType);
    out.push_back(p.P2PCapable);
    putBytes(out, p.AssignedIP);
  }
  return out;
}

// Updates the table entry by entry, so when a payload ends early, the names already read stay
// applied.
void applyP2PPeerNames(std::span<const uint8_t> payload, P2PNameTable& names) {
  if (payload.size() < 2) return;
  const uint16_t count = get16(payload.data());
  size_t off = 2;
  for (uint16_t i = 0; i < count; ++i) {
    // An entry needs at least 33 bytes, a 32-byte key and a length byte. The subtraction cannot
    // underflow because off never passes the payload size.
    if (names.size() > MaxPeerNames || payload.size() - off < 33) return;
    NoisePublicKey key;
    std::memcpy(key.b.data(), payload.data() + off, 32);
    const size_t len = payload[off + 32];
    off += 33;
    if (payload.size() - off < len) return;
    const std::string raw(reinterpret_cast<const char*>(payload.data() + off), len);
    // Advanced before the zero-key skip, so the next entry is still read from its proper start.
    off += len;
    if (key.IsZero()) continue;
    // Invalid bytes go first, so that blanks hidden behind them are trimmed too.
    const std::string name(base::TrimSpace(validUTF8(raw)));
    if (name.empty()) {
      names.erase(key);
    } else {
      names[key] = name;
    }
  }
}

std::vector<uint8_t> EncodeP2PPeerNames(std::span<const PeerNameEntry> entries) {
  std::vector<uint8_t> out;
  put16(out, static_cast<uint16_t>(entries.size()));
  for (const auto& e : entries) {
    putBytes(out, e.PublicKey.b);
    // The length is one byte, so longer names are cut at 255 bytes. The cut may split a character,
    // whose leftover bytes applyP2PPeerNames then discards.
    const size_t len = std::min<size_t>(e.Name.size(), 255);
    out.push_back(static_cast<uint8_t>(len));
    out.insert(out.end(), e.Name.begin(), e.Name.begin() + static_cast<std::ptrdiff_t>(len));
  }
  return out;
}

}  // namespace rodiravo::wg::device
