/*
 * Packs and unpacks LZ4 blocks in memory and recycles the working states. The encoder looks up
 * where each 4-byte group last occurred, writes repeats as literals plus a match, and stops once
 * the block is no longer shorter than the input. The decoder bounds the declared size first, then
 * replays the sequences into a buffer of exactly that size. The hash table is a state's sole data.
 */
#include "internal/nusp/lz4.hpp"

#include <algorithm>
#include <cstring>

#include "internal/nusp/record.hpp"

namespace rodiravo::nusp {
namespace {

constexpr size_t kMinInput = 10;
constexpr size_t kMaxOffset = 65535;
constexpr size_t kMaxMatch = 65539;

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // little-endian host (the only one built)
}
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
// The shift keeps the top 12 bits of the 32-bit product, so a slot lies in 0..4095 and fits
// table_.
inline uint32_t hashSlot(uint32_t word) { return (word * 2654435761u) >> 20; }

// Extension bytes of a count already reduced by its token part.
inline uint8_t* putExtension(uint8_t* op, size_t rest) {
  // 255 means another byte follows, so a count closes with a smaller byte even when nothing is
  // left: 270 gives 255, 15 and 255 gives 255, 0.
  while (rest >= 255) {
    *op++ = 255;
    rest -= 255;
  }
  *op++ = static_cast<uint8_t>(rest);
  return op;
}

// An exact copy of a match whose source may overlap it (off < ml).
inline void copyShortDistance(uint8_t* dst, const uint8_t* src, size_t off, size_t ml) {
  if (off >= ml) {
    std::memcpy(dst, src, ml);
  } else if (off == 1) {
    std::memset(dst, *src, ml);
  } else {
    // The bytes repeat with period off: copy from src in growing runs that
    // each start a whole number of periods later.
    size_t pos = 0;
    // With off 3 and ml 20 the runs are 3, 6 and 11 bytes; each reads only what is already
    // written, so memcpy never sees an overlap.
    while (pos < ml) {
      size_t c = std::min(off + pos, ml - pos);
      std::memcpy(dst + pos, src, c);
      pos += c;
    }
  }
}

base::Error sizeMismatch() { return base::Error::New("nusp/lz4: decompressed size mismatch"); }

}  // namespace

size_t lz4State::compressTo(std::span<const uint8_t> input, uint8_t* out) {
  const size_t n = input.size();
  if (n < kMinInput) return 0;
  // Positions left from an earlier input would point at unrelated bytes and make the block depend
  // on past calls.
  table_.fill(0);
  const uint8_t* in = input.data();
  const size_t limit = n - 9;  // last position a match may start at
  uint8_t* op = out;
  size_t i = 0, anchor = 0;
  while (i <= limit) {
    const uint32_t word = load32(in + i);
    const uint32_t h = hashSlot(word);
    const int64_t cand = static_cast<int64_t>(table_[h]) - 1;
    table_[h] = static_cast<int32_t>(i + 1);
    // An empty slot's 0 has become -1. The word itself is compared because different words can
    // share a slot, and an offset above 65535 would not fit its two bytes.
    if (cand < 0 || static_cast<size_t>(cand) >= i || i - static_cast<size_t>(cand) > kMaxOffset ||
        load32(in + cand) != word) {
      ++i;
      continue;
    }
    const size_t c = static_cast<size_t>(cand);
    const size_t maxk = std::min(n - i, kMaxMatch);
    size_t k = 4;
    while (k + 8 <= maxk) {
      uint64_t x = load64(in + i + k) ^ load64(in + c + k);
      if (x) {
        // On a little-endian host the lowest set bit lies in the first differing byte: a
        // difference in byte 2 sets a bit in 16..23, and the shift turns that into 2 more equal
        // bytes.
        k += static_cast<size_t>(__builtin_ctzll(x)) >> 3;
        goto extended;
      }
      k += 8;
    }
    while (k < maxk && in[i + k] == in[c + k]) ++k;
  extended: {
    const size_t lit = i - anchor;
    const size_t ml = k - 4;
    uint8_t* token = op++;
    *token = static_cast<uint8_t>((std::min<size_t>(lit, 15) << 4) | std::min<size_t>(ml, 15));
    if (lit >= 15) op = putExtension(op, lit - 15);
    std::memcpy(op, in + anchor, lit);
    op += lit;
    const size_t off = i - c;
    *op++ = static_cast<uint8_t>(off);
    *op++ = static_cast<uint8_t>(off >> 8);
    if (ml >= 15) op = putExtension(op, ml - 15);
    // Entering the match's end makes the next probe find its own position, which the cand >= i
    // test rejects, so that byte starts a literal run.
    if (i + k <= limit) table_[hashSlot(load32(in + i + k))] = static_cast<int32_t>(i + k + 1);
    i += k;
    anchor = i;
    // Not shorter than the input any more: the caller stores it raw.
    if (static_cast<size_t>(op - out) >= n) return 0;
  }
  }
  // A last match that reached the end leaves lit at 0, and the token becomes the single byte 0x00.
  const size_t lit = n - anchor;
  *op++ = static_cast<uint8_t>(std::min<size_t>(lit, 15) << 4);
  if (lit >= 15) op = putExtension(op, lit - 15);
  std::memcpy(op, in + anchor, lit);
  op += lit;
  const size_t len = static_cast<size_t>(op - out);
  return len < n ? len : 0;
}

std::optional<std::vector<uint8_t>> lz4State::compress(std::span<const uint8_t> in) {
  if (in.size() < kMinInput) return std::nullopt;
  std::vector<uint8_t> out(compressBound(in.size()));
  size_t len = compressTo(in, out.data());
  if (len == 0) return std::nullopt;
  out.resize(len);
  out.shrink_to_fit();
  return out;
}

base::Error lz4State::checkDeclaredSize(size_t blockLen, int64_t size) {
  // Negative sizes are refused first, as the cast would turn them into huge values. A one-byte
  // block may declare at most 255 + 64 = 319 bytes.
  if (size < 0 || size > kLz4MaxRawSize ||
      static_cast<uint64_t>(size) > 255 * static_cast<uint64_t>(blockLen) + 64) {
    return base::Error::New("nusp/lz4: declared raw size out of range");
  }
  return {};
}

base::Result<std::vector<uint8_t>> lz4State::decompress(std::span<const uint8_t> block,
                                                        int64_t size) {
  if (auto err = checkDeclaredSize(block.size(), size)) return err;
  std::vector<uint8_t> out(static_cast<size_t>(size));
  if (auto err = decompressTo(block, out)) return err;
  return out;
}

base::Error lz4State::decompressTo(std::span<const uint8_t> block, std::span<uint8_t> output) {
  const uint8_t* ip = block.data();
  const uint8_t* const iend = ip + block.size();
  uint8_t* const out = output.data();
  uint8_t* op = out;
  uint8_t* const oend = out + output.size();
  while (ip < iend) {
    const unsigned token = *ip++;
    // Common short sequence (no extensions) with room on both sides: fixed
    // size copies, no per-byte bounds work.
    if ((token >> 4) < 15 && (token & 15u) < 15 && iend - ip >= 18 && oend - op >= 40) [[likely]] {
      // At most 14 literals and an 18-byte match follow. The wide copies reach at most 14 + 24 =
      // 38 output bytes, within the 40 required, and they must run in order: at offset 8 the
      // second reads what the first wrote.
      const size_t lit = token >> 4;
      std::memcpy(op, ip, 16);
      ip += lit;
      op += lit;
      const size_t off = static_cast<size_t>(ip[0]) | static_cast<size_t>(ip[1]) << 8;
      ip += 2;
      const size_t ml = (token & 15u) + 4;
      if (off >= 8 && off <= static_cast<size_t>(op - out)) [[likely]] {
        const uint8_t* src = op - off;
        std::memcpy(op, src, 8);
        std::memcpy(op + 8, src + 8, 8);
        std::memcpy(op + 16, src + 16, 8);
        op += ml;
        continue;
      }
      if (off == 0) return base::Error::New("nusp/lz4: zero match offset");
      if (off > static_cast<size_t>(op - out)) return ErrTruncatedFrame;
      copyShortDistance(op, op - off, off, ml);
      op += ml;
      continue;
    }
    size_t lit = token >> 4;
    if (lit == 15) [[unlikely]] {
      unsigned b;
      do {
        if (ip == iend) return ErrTruncatedFrame;
        b = *ip++;
        lit += b;
      } while (b == 255);
    }
    if (lit > static_cast<size_t>(iend - ip) || lit > static_cast<size_t>(oend - op)) [[unlikely]] {
      return ErrTruncatedFrame;
    }
    // Short literal runs: one fixed 16-byte copy when both sides have room;
    // the extra bytes are overwritten by what follows.
    if (lit <= 16 && iend - ip >= 16 && oend - op >= 16) [[likely]] {
      std::memcpy(op, ip, 16);
    } else if (lit != 0) {
      std::memcpy(op, ip, lit);
    }
    ip += lit;
    op += lit;
    // Literals alone may end a block; one that ends after a match leaves through the loop
    // condition instead.
    if (ip == iend) break;
    if (iend - ip < 2) [[unlikely]] return ErrTruncatedFrame;
    const size_t off = static_cast<size_t>(ip[0]) | static_cast<size_t>(ip[1]) << 8;
    ip += 2;
    if (off == 0) [[unlikely]] return base::Error::New("nusp/lz4: zero match offset");
    size_t ml = (token & 15u) + 4;
    if ((token & 15u) == 15) [[unlikely]] {
      unsigned b;
      do {
        if (ip == iend) return ErrTruncatedFrame;
        b = *ip++;
        ml += b;
      } while (b == 255);
    }
    if (off > static_cast<size_t>(op - out) || ml > static_cast<size_t>(oend - op)) [[unlikely]] {
      return ErrTruncatedFrame;
    }
    uint8_t* dst = op;
    const uint8_t* src = op - off;
    op += ml;
    // Chunked copies never overlap their source at these distances; the
    // overrun past the match stays inside the output and is rewritten by
    // the next sequence.
    if (off >= 16 && oend - op >= 16) [[likely]] {
      do {
        std::memcpy(dst, src, 16);
        dst += 16;
        src += 16;
      } while (dst < op);
    } else if (off >= 8 && oend - op >= 8) {
      do {
        std::memcpy(dst, src, 8);
        dst += 8;
        src += 8;
      } while (dst < op);
    } else {
      copyShortDistance(dst, src, off, ml);
    }
  }
  // Too much data has already failed as a truncated frame, so a mismatch here means too little,
  // such as 20 decoded bytes against 21 declared.
  if (op != oend) return sizeMismatch();
  return {};
}

lz4StatePool::~lz4StatePool() {
  // Leased states are not in free_, and their deleter calls back into this pool, so leases must
  // end before the pool does.
  for (lz4State* s : free_) delete s;
}

lz4StatePool::Lease lz4StatePool::Take() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      lz4State* s = free_.back();
      free_.pop_back();
      return Lease(s, Release{this});
    }
  }
  // Allocated outside the lock; table_ starts unset, and compressTo fills it before the first
  // probe.
  return Lease(new lz4State, Release{this});
}

void lz4StatePool::put(lz4State* s) {
  std::lock_guard lock(mu_);
  free_.push_back(s);
}

}  // namespace rodiravo::nusp
