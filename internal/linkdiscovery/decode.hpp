// Decoders of what the listener receives from the LAN: IEEE 802.1AB LLDP
// frames and MNDP announcements. Bounds-checked; short, oversized or
// malformed input is an error, never a partial record. Stateless.
#pragma once

#include "internal/base/bytes.hpp"
#include "internal/base/result.hpp"
#include "internal/linkdiscovery/linkdiscovery.hpp"

namespace rodiravo::linkdiscovery {

inline constexpr uint16_t kLLDPEtherType = 0x88cc;
inline constexpr uint16_t kMNDPPort = 5678;
// Nearest-bridge group address.
inline constexpr uint8_t kLLDPMulticast[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e};
// The LLDP-MED organisation (TIA).
inline constexpr const char* kLLDPMEDOUI = "0012bb";
// Larger frames or datagrams are refused whole.
inline constexpr size_t kMaxFrame = 9216;
inline constexpr size_t kMaxMNDP = 1500;

// An Ethernet frame (destination, source, EtherType 0x88cc, LLDPDU). The
// result's LocalInterface and LastUpdate are left for the caller.
base::Result<LLDPNeighbor> DecodeLLDPFrame(base::ByteView frame);
// The LLDPDU alone; SourceMAC stays empty.
base::Result<LLDPNeighbor> DecodeLLDPDU(base::ByteView pdu);

// One MNDP datagram's payload. A datagram with no TLV (a discovery
// request) is an error. SourceAddress, LocalInterface and LastUpdate are
// left for the caller.
base::Result<MNDPNeighbor> DecodeMNDP(base::ByteView payload);

}  // namespace rodiravo::linkdiscovery
