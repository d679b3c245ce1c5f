// The coordinator's message inside engine message type 9: an 84-byte header
// (big-endian fields) and a payload, with the three payload formats the
// subtypes carry (candidate list, peer list, names). The engine decodes the
// message to hand it to the peer-to-peer client; the client owns its
// meaning. Format notes: doc/wireguard_inband.md.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/netip.hpp"
#include "internal/device/wireguard/device/noise_types.hpp"

namespace rodiravo::wg::device {

inline constexpr size_t P2PMessageHeaderSize = 84;

inline constexpr uint8_t P2PSubtypeRegister = 1;
inline constexpr uint8_t P2PSubtypeRegisterAck = 2;
inline constexpr uint8_t P2PSubtypePeerList = 3;
inline constexpr uint8_t P2PSubtypePunchRequest = 4;
inline constexpr uint8_t P2PSubtypePunchRelay = 5;
inline constexpr uint8_t P2PSubtypePeerNames = 8;

// Limits that follow from the 1200-byte control envelope.
inline constexpr size_t MaxP2PPayloadSize = 1116;
inline constexpr size_t MaxRegisterCandidates = 61;
inline constexpr size_t MaxPeerListEntriesPerMessage = 14;
inline constexpr size_t PeerListEntrySize = 78;
inline constexpr uint32_t MaxPeerListCount = 4096;
inline constexpr size_t MaxPeerNames = 4096;

struct P2PMessage {
  uint8_t Subtype = 0;
  std::array<uint8_t, 32> PublicKey{};
  std::array<uint8_t, 16> LocalIP{};
  uint16_t LocalPort = 0;
  std::array<uint8_t, 16> ObservedIP{};
  uint16_t ObservedPort = 0;
  uint32_t TargetID = 0;
  std::array<uint8_t, 8> Nonce{};
  std::vector<uint8_t> Payload;
};

// A new message with a copy of bytes 84.. as its payload; none when data is
// shorter than the header.
std::unique_ptr<P2PMessage> DecodeP2PMessage(std::span<const uint8_t> data);
// 84 + payload bytes; the reserved bytes are zero.
std::vector<uint8_t> Encode(const P2PMessage& m);

// The 16-byte wire form of an address (IPv4 as IPv4-mapped; zero bytes for
// an invalid address) and back (IPv4-mapped to 4 bytes).
std::array<uint8_t, 16> p2pWireIP(const base::netip::Addr& a);
base::netip::Addr p2pAddrFromWire(std::span<const uint8_t, 16> b);

// "NPC1", a count byte, 18-byte entries. Skips port 0, invalid addresses and
// repeated "ip:port" texts, stops at 255 entries; empty when nothing qualifies.
std::vector<uint8_t> EncodeP2PCandidatePayload(std::span<const base::netip::AddrPort> addrs);
// The addresses of a candidate payload at offset; empty for a negative
// offset, a wrong magic or a payload shorter than its count says.
std::vector<base::netip::AddrPort> DecodeP2PCandidatePayload(std::span<const uint8_t> data, std::ptrdiff_t offset);

struct PeerListEntry {
  uint32_t ID = 0;
  NoisePublicKey PublicKey;
  base::netip::AddrPort LocalAddr;
  base::netip::AddrPort ObservedAddr;
  uint8_t NATType = 0;
  uint8_t P2PCapable = 0;  // exactly 1 means capable
  std::array<uint8_t, 4> AssignedIP{};
};

// The entries of a peer-list payload; none when it is shorter than 4 bytes,
// counts more than 4096 entries or holds fewer bytes than its count needs.
std::optional<std::vector<PeerListEntry>> DecodeP2PPeerList(std::span<const uint8_t> payload);
std::vector<uint8_t> EncodeP2PPeerList(std::span<const PeerListEntry> entries);

using P2PNameTable = std::unordered_map<NoisePublicKey, std::string, NoisePublicKeyHash>;
// Applies a names payload to names: a cleaned non-empty name sets, an empty
// one removes, the all-zero key is ignored; stops at the first cut-short
// entry or once the table holds more than 4096 names.
void applyP2PPeerNames(std::span<const uint8_t> payload, P2PNameTable& names);
struct PeerNameEntry {
  NoisePublicKey PublicKey;
  std::string Name;  // at most 255 bytes are sent
};
std::vector<uint8_t> EncodeP2PPeerNames(std::span<const PeerNameEntry> entries);

}  // namespace rodiravo::wg::device
