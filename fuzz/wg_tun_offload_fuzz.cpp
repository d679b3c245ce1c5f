// The TUN's offload helpers over outside bytes: a batch of packets (as a
// peer's decrypted datagrams reach the coalescer) and a super-segment with
// any virtio-net header (as the cutter sees a read). Never reads or writes
// past a buffer; a glued run never claims more bytes than its packets hold,
// every cut segment fits the room it was given, and one whose checksum is
// left pending comes out the same once it is finished.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "internal/device/wireguard/tun/offload.hpp"

using namespace rodiravo::wg::tun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < VirtioNetHdr::kSize + 1) return 0;
  const VirtioNetHdr h = VirtioNetHdr::Decode({data, VirtioNetHdr::kSize});
  const std::vector<uint8_t> super(data + VirtioNetHdr::kSize, data + size);
  TCPSegmenter seg;
  if (seg.Parse(h, super)) {
    std::vector<uint8_t> room(1 + data[0] % 2048), later(room.size());
    for (size_t k = 0; k < seg.Count() && k < 256; ++k) {
      const size_t n = seg.Write(k, room);
      if (n > room.size()) std::abort();
      // A checksum left pending and finished gives the very same segment.
      PendingChecksum left;
      if (seg.Write(k, later, &left) != n) std::abort();
      if (n == 0) continue;
      if (left.start == 0 || !FinishChecksum(std::span<uint8_t>(later.data(), n), left)) std::abort();
      if (!std::equal(room.begin(), room.begin() + static_cast<long>(n), later.begin())) std::abort();
    }
  }
  std::vector<uint8_t> copy = super;
  (void)CompleteChecksum(h, copy);

  // The same bytes as packets behind 16 bytes of room, cut at lengths the
  // input gives.
  constexpr size_t kOffset = 16;
  std::vector<std::vector<uint8_t>> store;
  for (size_t pos = VirtioNetHdr::kSize; pos < size;) {
    const size_t len = std::min<size_t>(size - pos, 20 + data[pos] % 120);
    std::vector<uint8_t> b(kOffset, 0);
    b.insert(b.end(), data + pos, data + pos + len);
    store.push_back(std::move(b));
    pos += len;
  }
  std::vector<std::span<uint8_t>> views(store.begin(), store.end());
  size_t total = 0;
  for (const auto& b : store) total += b.size() - kOffset;
  for (size_t i = 0; i < views.size();) {
    VirtioNetHdr out;
    const size_t end = CoalesceTCP(views, i, kOffset, out);
    if (end <= i || end > views.size()) std::abort();
    if (end - i > 1 && (out.hdrLen == 0 || out.gsoSize == 0 || out.hdrLen + out.gsoSize > total + out.hdrLen)) std::abort();
    i = end;
  }
  return 0;
}
