// LZ4 block compression with our own matching policy and ending: greedy
// matches, one table probe per position, a last match that may run to the
// very end of the data followed by an empty final token. Blocks carry no
// frame; the caller stores the uncompressed size beside the block. The
// decompressor accepts our endings and the standard one. Format: doc/lz4_block.md.
//
// An lz4State serves one call at a time; keep them in an lz4StatePool to
// share across tasks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/result.hpp"

namespace rodiravo::nusp {

// Largest uncompressed size the decompressor accepts (16 MiB).
inline constexpr int64_t kLz4MaxRawSize = 16 * 1024 * 1024;

class lz4State {
 public:
  // Worst-case block size for n input bytes.
  static constexpr size_t compressBound(size_t n) { return n + n / 255 + 16; }

  // The block, or nothing when the input has fewer than 10 bytes or its
  // block would not be shorter than the input (store it raw then).
  std::optional<std::vector<uint8_t>> compress(std::span<const uint8_t> in);
  // Same, into out (at least compressBound(in.size()) bytes); returns the
  // block length, 0 for nothing.
  size_t compressTo(std::span<const uint8_t> in, uint8_t* out);

  // Exactly `size` bytes, or an error ("nusp/lz4: ..." texts or
  // ErrTruncatedFrame); the size is checked before anything is allocated.
  base::Result<std::vector<uint8_t>> decompress(std::span<const uint8_t> block, int64_t size);
  // Into out, whose length is the declared size (bounds already checked by
  // the caller with checkDeclaredSize).
  base::Error decompressTo(std::span<const uint8_t> block, std::span<uint8_t> out);
  // The declared-size bounds: 0..16 MiB and at most 255 x block + 64.
  static base::Error checkDeclaredSize(size_t blockLen, int64_t size);

 private:
  // One plus the position of the latest 4-byte group per hash slot.
  std::array<int32_t, 4096> table_;
};

// Reusable states; Take and the lease's release are safe across tasks.
class lz4StatePool {
 public:
  struct Release {
    lz4StatePool* pool;
    void operator()(lz4State* s) const { pool->put(s); }
  };
  using Lease = std::unique_ptr<lz4State, Release>;

  lz4StatePool() = default;
  lz4StatePool(const lz4StatePool&) = delete;
  lz4StatePool& operator=(const lz4StatePool&) = delete;
  ~lz4StatePool();

  Lease Take();

 private:
  void put(lz4State* s);
  std::mutex mu_;
  std::vector<lz4State*> free_;
};

}  // namespace rodiravo::nusp
