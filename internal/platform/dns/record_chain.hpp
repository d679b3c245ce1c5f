// The record chains of the IP Helper's adapter list (64-bit layout): the
// IP_ADAPTER_ADDRESSES records and the address lists hanging off each one.
// Every record begins with its ULONG Length and holds its Next pointer at
// offset 8; records point at each other by the addresses at which Windows
// filled the buffer. Each reader of the list walks its chains here, so a
// hostile buffer is bounded the same way for all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace rodiravo::platform::dns {

// The offset in buf of the address ptr with n bytes behind it (Windows saw
// buf at base), or none.
std::optional<size_t> bufferOffset(std::span<const uint8_t> buf, uint64_t base, uint64_t ptr, size_t n);

struct RecordShape {
  size_t minSize;              // the bytes the reader reads of a record
  bool sizedByLength = false;  // a record spans its Length (at least minSize), else minSize
};

// A chain is cut after this many records, however large the buffer.
inline constexpr size_t kMaxChainRecords = 4096;

// The offsets of a chain's records in order, from its first record at offset
// 0 of buf (the adapter list itself) or at the address first (0: none).
// Windows lays a chain's records side by side, so the chain ends at a Next
// of 0, a record that does not fit in buf, or one that overlaps a record
// already read (itself, a loop, a pointer part way into one): a chain of n
// records holds n records' worth of buffer.
std::vector<size_t> chainAtStart(std::span<const uint8_t> buf, uint64_t base, RecordShape shape);
std::vector<size_t> chainFrom(std::span<const uint8_t> buf, uint64_t base, uint64_t first, RecordShape shape);

}  // namespace rodiravo::platform::dns
