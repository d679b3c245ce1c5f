/*
 * Reads and writes integers and byte runs in binary data. ByteReader moves a position through a
 * view of bytes, and its first failure sticks: later reads return zero or an empty view, so
 * several fields can be read before the error is checked once. ByteWriter appends the same
 * encodings to its buffer.
 */
#include "internal/base/bytes.hpp"

#include <sodium.h>

namespace rodiravo::base {

const Error& ErrShortBuffer = Error::Sentinel("unexpected end of data");
const Error& ErrVarintOverflow = Error::Sentinel("varint overflows a 64-bit integer");

void WipeBytes(void* p, size_t n) {
  // sodium_memzero needs no sodium_init.
  if (n != 0) sodium_memzero(p, n);
}

void ByteReader::Fail(Error err) {
  // Keeps the first error, the one that tells where decoding went wrong.
  if (failed_) return;
  failed_ = true;
  // An empty error would look like success, so a short buffer is reported instead.
  err_ = err ? std::move(err) : ErrShortBuffer;
}

bool ByteReader::need(size_t n) {
  if (failed_) return false;
  // Subtracting avoids the overflow that pos_ + n could have for a huge n.
  if (data_.size() - pos_ < n) {
    Fail(ErrShortBuffer);
    return false;
  }
  return true;
}

uint8_t ByteReader::U8() {
  if (!need(1)) return 0;
  return data_[pos_++];
}

// Byte i lands at bit 8 * i, so 34 12 reads as 0x1234. A short buffer returns before the position
// moves.
#define RODIRAVO_READ_LE(T, N)                                 \
  if (!need(N)) return 0;                                      \
  T v = 0;                                                     \
  for (size_t i = 0; i < N; ++i) v |= static_cast<T>(data_[pos_ + i]) << (8 * i); \
  pos_ += N;                                                   \
  return v;
// Earlier bytes are shifted up as later ones arrive, so 12 34 reads as 0x1234.
#define RODIRAVO_READ_BE(T, N)                                 \
  if (!need(N)) return 0;                                      \
  T v = 0;                                                     \
  for (size_t i = 0; i < N; ++i) v = static_cast<T>(v << 8) | data_[pos_ + i]; \
  pos_ += N;                                                   \
  return v;

uint16_t ByteReader::U16LE() { RODIRAVO_READ_LE(uint16_t, 2) }
uint32_t ByteReader::U32LE() { RODIRAVO_READ_LE(uint32_t, 4) }
uint64_t ByteReader::U64LE() { RODIRAVO_READ_LE(uint64_t, 8) }
uint16_t ByteReader::U16BE() { RODIRAVO_READ_BE(uint16_t, 2) }
uint32_t ByteReader::U32BE() { RODIRAVO_READ_BE(uint32_t, 4) }
uint64_t ByteReader::U64BE() { RODIRAVO_READ_BE(uint64_t, 8) }
#undef RODIRAVO_READ_LE
#undef RODIRAVO_READ_BE

// Seven bits per byte, lowest group first, with the top bit meaning that more follow: AC 02 gives
// 0x2c + (2 << 7) = 300.
uint64_t ByteReader::Uvarint() {
  if (failed_) return 0;
  uint64_t x = 0;
  unsigned s = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (pos_ + i >= data_.size()) {
      Fail(ErrShortBuffer);
      return 0;
    }
    uint8_t b = data_[pos_ + i];
    if (b < 0x80) {
      // Nine bytes carry 63 bits, so the tenth may add only bit 63 and must be 0 or 1.
      if (i == 9 && b > 1) {
        Fail(ErrVarintOverflow);
        return 0;
      }
      // The position moves only on success; a failed read leaves it at the first byte of the
      // number.
      pos_ += i + 1;
      return x | static_cast<uint64_t>(b) << s;
    }
    x |= static_cast<uint64_t>(b & 0x7f) << s;
    s += 7;
  }
  Fail(ErrVarintOverflow);
  return 0;
}

int64_t ByteReader::Varint() { return UnZigZag(Uvarint()); }

ByteView ByteReader::Take(size_t n) {
  if (!need(n)) return {};
  // The view points into the reader's data and is valid only as long as those bytes are.
  ByteView v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

ByteView ByteReader::LengthPrefixed() {
  uint64_t n = Uvarint();
  if (failed_) return {};
  // Compared in 64 bits before the cast, so a huge length cannot shrink to a small one where
  // size_t is narrower.
  if (n > data_.size() - pos_) {
    Fail(ErrShortBuffer);
    return {};
  }
  return Take(static_cast<size_t>(n));
}

// At the end of the data this returns an empty view without an error.
ByteView ByteReader::Rest() {
  if (failed_) return {};
  ByteView v = data_.subspan(pos_);
  pos_ = data_.size();
  return v;
}

void ByteWriter::U16LE(uint16_t v) { for (int i = 0; i < 2; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i))); }
void ByteWriter::U32LE(uint32_t v) { for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i))); }
void ByteWriter::U64LE(uint64_t v) { for (int i = 0; i < 8; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i))); }
void ByteWriter::U16BE(uint16_t v) { for (int i = 1; i >= 0; --i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i))); }
void ByteWriter::U32BE(uint32_t v) { for (int i = 3; i >= 0; --i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i))); }
void ByteWriter::U64BE(uint64_t v) { for (int i = 7; i >= 0; --i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i))); }

// The last group is written outside the loop, so 0 still takes one byte; 300 becomes AC 02.
void ByteWriter::Uvarint(uint64_t v) {
  while (v >= 0x80) {
    buf_.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  buf_.push_back(static_cast<uint8_t>(v));
}

void ByteWriter::Varint(int64_t v) { Uvarint(ZigZag(v)); }

}  // namespace rodiravo::base
