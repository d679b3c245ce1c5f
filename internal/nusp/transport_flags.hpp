// Every flag bit of the in-tunnel frames, in one place. Request and response
// agent frames use different bits for the same sections, and the stream
// frame's leading "S" moves its phase, method and flags one byte on against
// the agent frame (doc/nusp_frames.md).
#pragma once

#include <cstdint>

namespace rodiravo::nusp::frame_flags {

// Agent frame header: version, kind, method, flags, then the 8-byte id.
inline constexpr uint8_t kFrameVersion = 1;
inline constexpr uint8_t kKindRequest = 1;
inline constexpr uint8_t kKindResponse = 2;
inline constexpr size_t kFrameHeaderSize = 12;
inline constexpr size_t kFrameMinReserve = 16;

// Request sections, written in this order: Paths (always), then
inline constexpr uint8_t kReqObjectPath = 0x04;
inline constexpr uint8_t kReqPathSelectors = 0x10;
inline constexpr uint8_t kReqObjectSelector = 0x20;
inline constexpr uint8_t kReqMessage = 0x01;
inline constexpr uint8_t kReqTransfer = 0x02;
inline constexpr uint8_t kReqMetadata = 0x08;
// 0x40 and 0x80 are never set in a request and are ignored when read.

// Response sections, written in this order: Error (always), then
inline constexpr uint8_t kRespPaths = 0x04;
inline constexpr uint8_t kRespObjectPath = 0x08;
inline constexpr uint8_t kRespMessage = 0x01;
inline constexpr uint8_t kRespTransfer = 0x02;
inline constexpr uint8_t kRespMetadata = 0x10;
inline constexpr uint8_t kRespSelectors = 0x80;  // path selectors and then the object selector
inline constexpr uint8_t kRespSupportedDM = 0x20;
inline constexpr uint8_t kRespProtocol = 0x40;

// Transfer stream frame: "S", version, phase, method, flags, fixed fields.
inline constexpr uint8_t kStreamMagic = 0x53;  // "S"
inline constexpr uint8_t kStreamVersion = 1;
inline constexpr size_t kStreamFixedSize = 45;
inline constexpr uint8_t kStreamFinal = 0x01;
inline constexpr uint8_t kStreamPath = 0x02;
inline constexpr uint8_t kStreamFilename = 0x04;
inline constexpr uint8_t kStreamContentType = 0x08;
inline constexpr uint8_t kStreamMetadata = 0x10;
inline constexpr uint8_t kStreamCompressed = 0x20;  // only together with kStreamData
inline constexpr uint8_t kStreamData = 0x40;
// 0x80 is never set and is ignored when read.

}  // namespace rodiravo::nusp::frame_flags
