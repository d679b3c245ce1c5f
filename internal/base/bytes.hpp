// Bounds-checked byte reading and writing. Every read either succeeds or
// sets a sticky error and returns zero/empty; callers check ok() or Err()
// once at the end. Varints follow Go's encoding/binary (LEB128, at most
// 10 bytes, zigzag for signed).
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.hpp"

namespace rodiravo::base {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsString(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Overwrites n bytes at p with zeros in a way the compiler keeps (for
// secrets about to be freed or reused).
void WipeBytes(void* p, size_t n);

// Sentinels for reader failures; the reader's error wraps one of them.
extern const Error& ErrShortBuffer;    // "unexpected end of data"
extern const Error& ErrVarintOverflow; // "varint overflows a 64-bit integer"

class ByteReader {
 public:
  explicit ByteReader(ByteView data) : data_(data) {}

  size_t Remaining() const noexcept { return failed_ ? 0 : data_.size() - pos_; }
  size_t Position() const noexcept { return pos_; }
  bool ok() const noexcept { return !failed_; }
  bool AtEnd() const noexcept { return Remaining() == 0; }
  // The first failure, or nil.
  const Error& Err() const noexcept { return err_; }
  // Marks the reader failed with a caller's error (first failure wins).
  void Fail(Error err);

  uint8_t U8();
  uint16_t U16LE();
  uint32_t U32LE();
  uint64_t U64LE();
  uint16_t U16BE();
  uint32_t U32BE();
  uint64_t U64BE();
  // Unsigned LEB128 as Go's binary.Uvarint (max 10 bytes).
  uint64_t Uvarint();
  // Zigzag-signed LEB128 as Go's binary.Varint.
  int64_t Varint();
  // n bytes as a view into the input (valid while the input lives).
  ByteView Take(size_t n);
  // A varint length followed by that many bytes; the length is refused when
  // it exceeds what is left, so a hostile count never allocates.
  ByteView LengthPrefixed();
  std::string String(size_t n) { auto v = Take(n); return std::string(AsString(v)); }
  ByteView Rest();
  void Skip(size_t n) { (void)Take(n); }

 private:
  bool need(size_t n);
  ByteView data_;
  size_t pos_ = 0;
  bool failed_ = false;
  Error err_;
};

class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(Bytes&& reuse) : buf_(std::move(reuse)) { buf_.clear(); }

  void U8(uint8_t v) { buf_.push_back(v); }
  void U16LE(uint16_t v);
  void U32LE(uint32_t v);
  void U64LE(uint64_t v);
  void U16BE(uint16_t v);
  void U32BE(uint32_t v);
  void U64BE(uint64_t v);
  void Uvarint(uint64_t v);
  void Varint(int64_t v);
  void Append(ByteView b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void Append(std::string_view s) { Append(AsBytes(s)); }
  // Varint length then the bytes.
  void LengthPrefixed(ByteView b) { Uvarint(b.size()); Append(b); }
  void LengthPrefixed(std::string_view s) { LengthPrefixed(AsBytes(s)); }

  size_t Size() const noexcept { return buf_.size(); }
  const Bytes& Data() const noexcept { return buf_; }
  Bytes& Mutable() noexcept { return buf_; }
  Bytes Take() { return std::move(buf_); }
  void Reserve(size_t n) { buf_.reserve(n); }

 private:
  Bytes buf_;
};

// Encoded size of v as an unsigned varint.
inline size_t UvarintLen(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) { v >>= 7; ++n; }
  return n;
}
inline uint64_t ZigZag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
inline int64_t UnZigZag(uint64_t u) { return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1); }

}  // namespace rodiravo::base
