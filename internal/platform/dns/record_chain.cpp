/*
 * Turns the linked records of a buffer into a list of offsets, so that readers index into the
 * buffer and never follow a raw pointer. Both entry points give walkChain a first offset, and it
 * translates each Next address through bufferOffset. No state outlives a call.
 */
#include "internal/platform/dns/record_chain.hpp"

#include <algorithm>
#include <iterator>
#include <map>

namespace rodiravo::platform::dns {

namespace {

constexpr size_t kRecordNext = 8;

uint64_t leWord(std::span<const uint8_t> buf, size_t off, size_t n) {
  uint64_t v = 0;
  for (size_t k = 0; k < n; ++k) v |= uint64_t(buf[off + k]) << (8 * k);
  return v;
}

std::vector<size_t> walkChain(std::span<const uint8_t> buf, uint64_t base, std::optional<size_t> off,
                              RecordShape shape) {
  std::vector<size_t> out;
  std::map<size_t, size_t> read;  // start -> end of each record read
  // At least 16 bytes, so the Next field at 8 to 15 can be read whatever the shape asks for.
  const size_t minSize = std::max(shape.minSize, kRecordNext + 8);
  while (off && out.size() < kMaxChainRecords) {
    // The offset is never past the end, since bufferOffset was asked for one byte behind it, so
    // the subtraction cannot wrap.
    if (buf.size() - *off < minSize) break;
    size_t len = minSize;
    if (shape.sizedByLength) {
      len = leWord(buf, *off, 4);
      if (len < minSize || buf.size() - *off < len) break;
    }
    // Clear of every record read so far: the next one read starts at or
    // past this one's end, and the one before ends at or before its start.
    auto after = read.upper_bound(*off);
    if (after != read.end() && after->first - *off < len) break;
    // With a record read at 0 to 100, a next one at 60 stops the chain and one at 100 goes on.
    if (after != read.begin() && std::prev(after)->second > *off) break;
    read.emplace(*off, *off + len);
    out.push_back(*off);
    const uint64_t next = leWord(buf, *off + kRecordNext, 8);
    off = next == 0 ? std::nullopt : bufferOffset(buf, base, next, 1);
  }
  return out;
}

}  // namespace

std::optional<size_t> bufferOffset(std::span<const uint8_t> buf, uint64_t base, uint64_t ptr, size_t n) {
  // The order matters: each test makes sure that the subtraction after it cannot wrap.
  if (ptr < base || ptr - base > buf.size() || buf.size() - (ptr - base) < n) return std::nullopt;
  return size_t(ptr - base);
}

std::vector<size_t> chainAtStart(std::span<const uint8_t> buf, uint64_t base, RecordShape shape) {
  return walkChain(buf, base, std::optional<size_t>(0), shape);
}

std::vector<size_t> chainFrom(std::span<const uint8_t> buf, uint64_t base, uint64_t first, RecordShape shape) {
  return walkChain(buf, base, first == 0 ? std::nullopt : bufferOffset(buf, base, first, 1), shape);
}

}  // namespace rodiravo::platform::dns
