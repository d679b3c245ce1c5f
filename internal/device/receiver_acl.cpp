/*
 * Decodes one chunk of the hub's address lists and turns addresses into set keys. The decoder
 * checks the 6-byte header, then reads the deny list and, if present, the relay-only list,
 * carrying one offset through both. Joining chunks by flags and generation is left to the caller.
 */
#include "internal/device/receiver_acl.hpp"

#include "internal/base/format.hpp"

namespace rodiravo::device {

namespace {

base::Error readEntries(std::span<const uint8_t> p, size_t& at, size_t n, std::vector<std::vector<uint8_t>>& out) {
  for (size_t i = 0; i < n; ++i) {
    if (at >= p.size()) return base::Error::New("truncated entries");
    const uint8_t tag = p[at++];
    size_t len = 0;
    if (tag == 4) {
      len = 4;
    } else if (tag == 6) {
      len = 16;
    } else {
      return base::Errorf("bad family tag %d", tag);
    }
    // The offset never passes the end, so this subtraction cannot wrap.
    if (p.size() - at < len) return base::Error::New("truncated address");
    out.emplace_back(p.begin() + static_cast<std::ptrdiff_t>(at), p.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
  }
  return {};
}

// Low byte first: 0x2C 0x01 gives 300. The caller makes sure that both bytes exist.
size_t u16(std::span<const uint8_t> p, size_t at) { return size_t{p[at]} | size_t{p[at + 1]} << 8; }

}  // namespace

base::Result<ReceiverACLFrame> decodeReceiverACLFrame(std::span<const uint8_t> p) {
  if (p.size() < 6) return base::Error::New("frame too short");
  if (p[0] != kReceiverACLAction) return base::Errorf("wrong action byte %d", p[0]);
  if (p[1] != kReceiverACLVersion) return base::Errorf("unsupported version %d", p[1]);
  ReceiverACLFrame f;
  f.flags = p[2];
  f.generation = p[3];
  size_t at = 6;
  if (auto e = readEntries(p, at, u16(p, 4), f.set.deny)) return e;
  // A single leftover byte is ignored, not an error.
  if (p.size() - at >= 2) {
    const size_t m = u16(p, at);
    at += 2;
    if (auto e = readEntries(p, at, m, f.set.relay)) return e;
  }
  return f;
}

std::optional<wg::device::addrKey> denyKeyForIP(const base::netip::Addr& a) {
  if (!a.IsValid()) return std::nullopt;
  if (a.Is4() || a.Is4In6()) {
    const auto b = a.As4();
    return wg::device::addrKey::From(b);
  }
  return wg::device::addrKey::From(a.As16());
}

std::optional<wg::device::addrKey> denyKeyForIPString(const std::string& s) {
  auto a = base::netip::ParseAddr(s);
  if (!a) return std::nullopt;
  return denyKeyForIP(*a);
}

AddrKeySet keySet(const std::vector<std::vector<uint8_t>>& list) {
  AddrKeySet out;
  for (const auto& e : list) {
    // Entries that yield no key are dropped, and duplicates merge.
    if (auto k = wg::device::addrKey::From(e)) out.insert(*k);
  }
  return out;
}

}  // namespace rodiravo::device
