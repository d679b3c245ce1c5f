// TCP segmentation offload between the engine and a Linux TUN opened with a
// virtio-net header: the kernel hands over one TCP "super-segment" with the
// header saying how to cut it, and takes back consecutive segments of one
// flow glued into one. These helpers are pure byte work on packets, so they
// are tested without a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/device/wireguard/tun/tun.hpp"

namespace rodiravo::wg::tun {

// The virtio-net header in front of every packet of an offload TUN (native
// byte order, 10 bytes).
struct VirtioNetHdr {
  static constexpr size_t kSize = 10;
  static constexpr uint8_t kNeedsCsum = 1;
  static constexpr uint8_t kGSONone = 0;
  static constexpr uint8_t kGSOTCPv4 = 1;
  static constexpr uint8_t kGSOUDP = 3;
  static constexpr uint8_t kGSOTCPv6 = 4;
  static constexpr uint8_t kGSOECN = 0x80;

  uint8_t flags = 0;
  uint8_t gsoType = kGSONone;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;

  static VirtioNetHdr Decode(std::span<const uint8_t> b);
  void Encode(std::span<uint8_t> b) const;
};

// The Internet checksum's folded one's-complement sum of b added to `sum`
// (not inverted).
uint16_t ChecksumAdd(std::span<const uint8_t> b, uint16_t sum = 0);
// The same for src, copied to dst on the way (dst holds src.size() bytes).
uint16_t CopyChecksumAdd(uint8_t* dst, std::span<const uint8_t> src, uint16_t sum = 0);

// Fills in a checksum the kernel left partial (NEEDS_CSUM): the sum from
// csumStart to the end, stored at csumStart + csumOffset. False when the
// offsets lie outside the packet.
bool CompleteChecksum(const VirtioNetHdr& h, std::span<uint8_t> pkt);

// Finishes what a read left pending in pkt; false (pkt untouched) when the
// offsets lie outside it.
bool FinishChecksum(std::span<uint8_t> pkt, PendingChecksum p);

// One TCP super-segment (IPv4 without fragmentation or IPv6 without
// extension headers) and how it cuts into segments of gsoSize payload bytes.
class TCPSegmenter {
 public:
  // False when the packet is not a TCP super-segment that can be cut.
  bool Parse(const VirtioNetHdr& h, std::span<const uint8_t> pkt);
  size_t Count() const { return count_; }
  // Writes segment k as a whole IP packet (lengths, IPv4 ID, sequence
  // number, flags and both checksums of its own) into dst; its size, or 0
  // when it does not fit. With `pending`, the TCP checksum is left to
  // FinishChecksum and *pending says where.
  size_t Write(size_t k, std::span<uint8_t> dst, PendingChecksum* pending = nullptr) const;

 private:
  std::span<const uint8_t> pkt_;
  bool v4_ = false;
  size_t ipLen_ = 0, hdrLen_ = 0, mss_ = 0, count_ = 0;
};

// Looks for a run of TCP segments of one flow starting at packets[i] (each
// packet is packets[k][offset:]) that the kernel takes as one super-segment:
// same addresses, ports, ACK, window, options and header lengths,
// consecutive sequence numbers (and IPv4 IDs), equal payloads (the last may
// be shorter), only ACK and a final PSH among the flags. Checksums are not
// summed again: every run the engine writes was opened under its sender's
// key, so the bytes are the ones that sender sealed (the tag guards them,
// as a checksum would guard a wire), and the glued packet carries a partial
// checksum that the kernel completes where it needs one.
// Returns the end of the run; when it holds two packets or more, packets[i]
// is rewritten in place into the super-segment's headers (lengths, PSH, a
// partial TCP checksum) and h describes it. The payloads of packets[i+1..end)
// follow packets[i] on the wire.
size_t CoalesceTCP(std::span<std::span<uint8_t>> packets, size_t i, size_t offset, VirtioNetHdr& h);

}  // namespace rodiravo::wg::tun
