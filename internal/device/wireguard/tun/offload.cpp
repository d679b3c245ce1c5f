/*
 * Converts between one large TCP packet with a virtio-net header and the MTU-sized packets the
 * engine works on. In one direction TCPSegmenter::Parse checks a super-segment and records its
 * layout, then Write builds each segment from it. In the other, CoalesceTCP walks a batch from a
 * given index and turns a run of matching segments into one super-segment, described by the header
 * it fills in. Both rest on the same one's-complement arithmetic: sumWords adds bytes in host
 * order, finish turns the result into a big-endian sum, and partial sums are chained through the
 * `sum` argument.
 */
#include "internal/device/wireguard/tun/offload.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rodiravo::wg::tun {

namespace {

constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kFIN = 0x01, kPSH = 0x08, kACK = 0x10, kCWR = 0x80;
constexpr size_t kMaxIPPacket = 65535;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

// Adds the carries back in until 16 bits remain. One round is not enough: 0x1ffff gives 0xffff + 1
// = 0x10000, and only the next round gives 1.
uint16_t fold(uint64_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

// The pseudo-header's sum for a TCP or UDP segment of `len` bytes.
uint16_t pseudoSum(bool v4, const uint8_t* ip, uint8_t proto, size_t len) {
  // IPv4 keeps its two addresses in bytes 12 to 19, IPv6 in bytes 8 to 39. Only these are read
  // from the header, so the length fields need not be written yet; the length comes from `len`.
  const uint16_t addrs = v4 ? ChecksumAdd({ip + 12, 8}) : ChecksumAdd({ip + 8, 32});
  const uint8_t tail[4] = {0, proto, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  return ChecksumAdd(tail, addrs);
}

void setIPv4Checksum(uint8_t* ip, size_t ipLen) {
  // The field lies inside the summed range, so it must be zero while the sum runs. Call this last,
  // after the length and ID are in place.
  put16(ip + 10, 0);
  put16(ip + 10, static_cast<uint16_t>(~ChecksumAdd({ip, ipLen})));
}

// A plain TCP packet as the coalescer sees it.
struct TCPInfo {
  bool v4 = false;
  size_t ipLen = 0, tcpLen = 0, hdrLen = 0, payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

// Accepts only packets whose IP length equals the span's size, so payload, computed from p.size(),
// holds no trailing padding. On false, t may be partly filled and must not be used.
bool parseTCP(std::span<const uint8_t> p, TCPInfo& t) {
  // 40 bytes are the smallest IPv4 header plus the smallest TCP header; the IPv6 case asks for 60.
  // This makes the fixed-offset reads below stay in range.
  if (p.size() < 40) return false;
  const uint8_t* b = p.data();
  switch (b[0] >> 4) {
    case 4:
      // No IP options, no fragments, the length the header states.
      if ((b[0] & 0x0f) != 5 || b[9] != kProtoTCP || (be16(b + 6) & 0x3fff) != 0 || be16(b + 2) != p.size()) {
        return false;
      }
      t.v4 = true;
      t.ipLen = 20;
      break;
    case 6:
      if (p.size() < 60 || b[6] != kProtoTCP || be16(b + 4) + 40u != p.size()) return false;
      t.v4 = false;
      t.ipLen = 40;
      break;
    default:
      return false;
  }
  const uint8_t* th = b + t.ipLen;
  // The upper four bits count 32-bit words: 0x80 means 8 words, a header of 32 bytes with 12 bytes
  // of options.
  t.tcpLen = static_cast<size_t>(th[12] >> 4) * 4;
  if (t.tcpLen < 20 || t.ipLen + t.tcpLen > p.size()) return false;
  t.hdrLen = t.ipLen + t.tcpLen;
  t.payload = p.size() - t.hdrLen;
  t.seq = be32(th + 4);
  t.flags = th[13];
  return true;
}

// Whether q continues the flow of p (same addresses, ports, ACK, window,
// options and IP fields that must match).
bool sameFlow(std::span<const uint8_t> p, const TCPInfo& a, std::span<const uint8_t> q, const TCPInfo& b) {
  if (a.v4 != b.v4 || a.tcpLen != b.tcpLen) return false;
  const uint8_t* x = p.data();
  const uint8_t* y = q.data();
  if (a.v4) {
    // Compares TOS, the flags byte, TTL and both addresses. Length, ID and header checksum differ
    // between segments by nature; the caller checks the ID.
    if (x[1] != y[1] || x[6] != y[6] || x[8] != y[8] || std::memcmp(x + 12, y + 12, 8) != 0) return false;
  } else {
    // The first four bytes hold version, traffic class and flow label; byte 7 is the hop limit.
    // The next-header byte was already checked by parseTCP.
    if (std::memcmp(x, y, 4) != 0 || x[7] != y[7] || std::memcmp(x + 8, y + 8, 32) != 0) return false;
  }
  const uint8_t* tx = x + a.ipLen;
  const uint8_t* ty = y + b.ipLen;
  // Ports, ACK number, window and options must match. The sequence number and flags are left out
  // because CoalesceTCP judges them itself.
  return std::memcmp(tx, ty, 4) == 0 && std::memcmp(tx + 8, ty + 8, 4) == 0 &&
         std::memcmp(tx + 14, ty + 14, 2) == 0 && std::memcmp(tx + 20, ty + 20, a.tcpLen - 20) == 0;
}

}  // namespace

VirtioNetHdr VirtioNetHdr::Decode(std::span<const uint8_t> b) {
  VirtioNetHdr h;
  // A short buffer yields the default header, whose type is kGSONone, which TCPSegmenter::Parse
  // refuses.
  if (b.size() < kSize) return h;
  h.flags = b[0];
  h.gsoType = b[1];
  std::memcpy(&h.hdrLen, b.data() + 2, 2);
  std::memcpy(&h.gsoSize, b.data() + 4, 2);
  std::memcpy(&h.csumStart, b.data() + 6, 2);
  std::memcpy(&h.csumOffset, b.data() + 8, 2);
  return h;
}

void VirtioNetHdr::Encode(std::span<uint8_t> b) const {
  if (b.size() < kSize) return;
  b[0] = flags;
  b[1] = gsoType;
  std::memcpy(b.data() + 2, &hdrLen, 2);
  std::memcpy(b.data() + 4, &gsoSize, 2);
  std::memcpy(b.data() + 6, &csumStart, 2);
  std::memcpy(b.data() + 8, &csumOffset, 2);
}

namespace {

// The sum of p[0:n] as 32-bit words in the host's order, into 64 bits and
// not folded; with kCopy the bytes go to dst on the same pass (a segment's
// copy and its checksum read the payload once). 2^16 is 1 in this
// arithmetic, so the halves of a word add up to its 16-bit parts, and the
// sum of byte-swapped words is the byte-swapped sum.
template <bool kCopy>
uint64_t sumWords(const uint8_t* p, size_t n, uint8_t* dst) {
  uint64_t s = 0;
#if defined(__SSE2__)
  // 32-bit lanes widened into 64-bit sums: no carries to chase; four sums
  // so that no add waits on the one before.
  const __m128i zero = _mm_setzero_si128();
  __m128i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
  while (n >= 32) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    if constexpr (kCopy) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), x);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), y);
      dst += 32;
    }
    // Interleaving with zero turns two 32-bit words into two 64-bit lanes, so their upper halves
    // are free to collect carries.
    a0 = _mm_add_epi64(a0, _mm_unpacklo_epi32(x, zero));
    a1 = _mm_add_epi64(a1, _mm_unpackhi_epi32(x, zero));
    a2 = _mm_add_epi64(a2, _mm_unpacklo_epi32(y, zero));
    a3 = _mm_add_epi64(a3, _mm_unpackhi_epi32(y, zero));
    p += 32;
    n -= 32;
  }
  alignas(16) uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(_mm_add_epi64(a0, a1), _mm_add_epi64(a2, a3)));
  s = lanes[0] + lanes[1];
#else
  uint64_t s2 = 0;
  while (n >= 16) {
    uint64_t w, v;
    std::memcpy(&w, p, 8);
    std::memcpy(&v, p + 8, 8);
    if constexpr (kCopy) {
      std::memcpy(dst, p, 16);
      dst += 16;
    }
    s += (w & 0xffffffffu) + (w >> 32);
    s2 += (v & 0xffffffffu) + (v >> 32);
    p += 16;
    n -= 16;
  }
  s += s2;
#endif
  // Handles what the wide loop left: under 32 bytes with SSE2, under 16 without.
  while (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    if constexpr (kCopy) {
      std::memcpy(dst, p, 4);
      dst += 4;
    }
    s += w;
    p += 4;
    n -= 4;
  }
  // Copies the last one to three bytes at once, before the steps below advance p and reduce n.
  if (kCopy && n) std::memcpy(dst, p, n);
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    s += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    // An odd last byte is padded with a zero after it, which makes it the high byte of a
    // big-endian pair, as the Internet checksum demands.
    const uint8_t last[2] = {p[0], 0};
    uint16_t w;
    std::memcpy(&w, last, 2);
    s += w;
  }
  return s;
}

// Swapping once after folding replaces a swap per word. On a little-endian host the bytes 12 34
// load as 0x3412, and the swap gives 0x1234, which can then be added to the big-endian `sum`.
uint16_t finish(uint64_t words, uint16_t sum) {
  uint16_t r = fold(words);
  if constexpr (std::endian::native == std::endian::little) r = static_cast<uint16_t>(r >> 8 | r << 8);
  return fold(static_cast<uint64_t>(r) + sum);
}

}  // namespace

uint16_t ChecksumAdd(std::span<const uint8_t> b, uint16_t sum) { return finish(sumWords<false>(b.data(), b.size(), nullptr), sum); }

uint16_t CopyChecksumAdd(uint8_t* dst, std::span<const uint8_t> src, uint16_t sum) {
  return finish(sumWords<true>(src.data(), src.size(), dst), sum);
}

// Reads only the two offsets of h, not its flags; whether a checksum is pending is for the caller
// to decide.
bool CompleteChecksum(const VirtioNetHdr& h, std::span<uint8_t> pkt) {
  return FinishChecksum(pkt, PendingChecksum{h.csumStart, h.csumOffset});
}

bool FinishChecksum(std::span<uint8_t> pkt, PendingChecksum p) {
  const size_t start = p.start;
  const size_t at = start + p.offset;
  // Checked before anything is summed or stored, so a refusal leaves the packet untouched. The
  // field needs two bytes: in a 60-byte packet, at = 59 is refused.
  if (start >= pkt.size() || at + 2 > pkt.size()) return false;
  // The field already holds the pseudo-header's sum.
  uint16_t c = static_cast<uint16_t>(~ChecksumAdd(pkt.subspan(start)));
  // UDP sends a computed zero as all ones (zero means "no checksum").
  if (c == 0 && p.offset == 6) c = 0xffff;
  put16(pkt.data() + at, c);
  return true;
}

bool TCPSegmenter::Parse(const VirtioNetHdr& h, std::span<const uint8_t> pkt) {
  // Cleared first, so that after a refused packet Write returns 0 for every k.
  count_ = 0;
  // The ECN bit may accompany either TCP type and does not change how the packet is cut.
  const uint8_t type = h.gsoType & static_cast<uint8_t>(~VirtioNetHdr::kGSOECN);
  if ((type != VirtioNetHdr::kGSOTCPv4 && type != VirtioNetHdr::kGSOTCPv6) || h.gsoSize == 0 || pkt.size() < 20) {
    return false;
  }
  const uint8_t* b = pkt.data();
  if (type == VirtioNetHdr::kGSOTCPv4) {
    if (b[0] >> 4 != 4 || b[9] != kProtoTCP || (be16(b + 6) & 0x3fff) != 0) return false;
    ipLen_ = static_cast<size_t>(b[0] & 0x0f) * 4;
    if (ipLen_ < 20) return false;
    v4_ = true;
  } else {
    if (b[0] >> 4 != 6 || pkt.size() < 40 || b[6] != kProtoTCP) return false;
    ipLen_ = 40;
    v4_ = false;
  }
  if (ipLen_ + 20 > pkt.size()) return false;
  // The header length is taken from the packet itself; h.hdrLen is not consulted.
  const size_t tcpLen = static_cast<size_t>(b[ipLen_ + 12] >> 4) * 4;
  if (tcpLen < 20 || ipLen_ + tcpLen > pkt.size()) return false;
  hdrLen_ = ipLen_ + tcpLen;
  mss_ = h.gsoSize;
  const size_t payload = pkt.size() - hdrLen_;
  // Only a view is kept: the packet's bytes must stay alive and unchanged until the last Write.
  pkt_ = pkt;
  // Rounds up: 6963 payload bytes at 1368 each give 6 segments, the last with 123. A packet
  // without payload still counts as one segment.
  count_ = payload == 0 ? 1 : (payload + mss_ - 1) / mss_;
  return true;
}

size_t TCPSegmenter::Write(size_t k, std::span<uint8_t> dst, PendingChecksum* pending) const {
  if (k >= count_) return 0;
  const size_t payload = pkt_.size() - hdrLen_;
  const size_t from = k * mss_;
  const size_t chunk = std::min(mss_, payload - from);
  const size_t size = hdrLen_ + chunk;
  if (size > dst.size()) return 0;
  uint8_t* p = dst.data();
  std::memcpy(p, pkt_.data(), hdrLen_);
  uint16_t payloadSum = 0;
  if (pending) {
    std::memcpy(p + hdrLen_, pkt_.data() + hdrLen_ + from, chunk);
  } else {
    // The TCP header's length is a multiple of 4, so the payload's sum adds
    // to the header's as it stands.
    payloadSum = CopyChecksumAdd(p + hdrLen_, pkt_.subspan(hdrLen_ + from, chunk));
  }
  if (v4_) {
    put16(p + 2, static_cast<uint16_t>(size));
    // Each segment gets the next ID, wrapping at 16 bits; CoalesceTCP expects this same
    // progression.
    put16(p + 4, static_cast<uint16_t>(be16(p + 4) + k));
    setIPv4Checksum(p, ipLen_);
  } else {
    put16(p + 4, static_cast<uint16_t>(size - 40));
  }
  uint8_t* th = p + ipLen_;
  put32(th + 4, be32(th + 4) + static_cast<uint32_t>(from));
  // FIN and PSH belong to the end of the data, so only the last segment keeps them; CWR below
  // stays only on the first.
  if (k + 1 != count_) th[13] = static_cast<uint8_t>(th[13] & ~(kFIN | kPSH));
  if (k != 0) th[13] = static_cast<uint8_t>(th[13] & ~kCWR);
  const uint16_t pseudo = pseudoSum(v4_, p, kProtoTCP, size - ipLen_);
  if (pending) {
    // Replaces the super-segment's pseudo-header sum, which covered the whole length, with this
    // segment's own. FinishChecksum then sums from the TCP header on, including this field.
    put16(th + 16, pseudo);
    *pending = PendingChecksum{static_cast<uint16_t>(ipLen_), 16};
    return size;
  }
  // The copied header still carries the super-segment's partial sum, which must not enter this
  // one.
  put16(th + 16, 0);
  const uint16_t sum = ChecksumAdd({th, hdrLen_ - ipLen_}, fold(static_cast<uint64_t>(payloadSum) + pseudo));
  put16(th + 16, static_cast<uint16_t>(~sum));
  return size;
}

size_t CoalesceTCP(std::span<std::span<uint8_t>> packets, size_t i, size_t offset, VirtioNetHdr& h) {
  if (i >= packets.size() || packets[i].size() <= offset) return i + 1;
  const std::span<uint8_t> first = packets[i].subspan(offset);
  TCPInfo a;
  // The first packet must have ACK as its only flag. One with PSH already ends its run, so it goes
  // out alone.
  if (!parseTCP(first, a) || a.payload == 0 || (a.flags & ~kPSH) != kACK || (a.flags & kPSH) != 0) {
    return i + 1;
  }
  // The first payload sets the segment size; later ones may not exceed it.
  const size_t mss = a.payload;
  size_t total = a.payload;
  size_t end = i + 1;
  bool push = false;
  while (end < packets.size() && packets[end].size() > offset) {
    const std::span<uint8_t> q = packets[end].subspan(offset);
    TCPInfo b;
    if (!parseTCP(q, b) || b.payload == 0 || b.payload > mss || (b.flags & ~kPSH) != kACK) break;
    // The IP length field has 16 bits, which caps the glued packet. The sequence comparison is
    // modulo 2^32, so a run may cross the wrap.
    if (a.hdrLen + total + b.payload > kMaxIPPacket || b.seq != a.seq + static_cast<uint32_t>(total)) break;
    if (a.v4 && be16(q.data() + 4) != static_cast<uint16_t>(be16(first.data() + 4) + (end - i))) break;
    if (!sameFlow(first, a, q, b)) break;
    total += b.payload;
    ++end;
    push = (b.flags & kPSH) != 0;
    // The receiver of h cuts at equal steps of gsoSize, so a shorter segment can only be the last.
    if (push || b.payload < mss) break;
  }
  // A lone packet is returned before any write: its bytes and h stay as they were.
  if (end - i < 2) return end;
  uint8_t* p = first.data();
  const size_t size = a.hdrLen + total;
  if (a.v4) {
    put16(p + 2, static_cast<uint16_t>(size));
    setIPv4Checksum(p, a.ipLen);
  } else {
    put16(p + 4, static_cast<uint16_t>(size - 40));
  }
  uint8_t* th = p + a.ipLen;
  if (push) th[13] = static_cast<uint8_t>(th[13] | kPSH);
  // Partial: the kernel finishes the sum for each segment it makes.
  put16(th + 16, pseudoSum(a.v4, p, kProtoTCP, size - a.ipLen));
  h = VirtioNetHdr{};
  h.flags = VirtioNetHdr::kNeedsCsum;
  h.gsoType = a.v4 ? VirtioNetHdr::kGSOTCPv4 : VirtioNetHdr::kGSOTCPv6;
  h.hdrLen = static_cast<uint16_t>(a.hdrLen);
  h.gsoSize = static_cast<uint16_t>(mss);
  h.csumStart = static_cast<uint16_t>(a.ipLen);
  h.csumOffset = 16;
  return end;
}

}  // namespace rodiravo::wg::tun
