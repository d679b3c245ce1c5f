// Transfer stream frames: the file of an Upload or Download travelling
// inside the tunnel as frames that begin with "S", one chunk each, the chunk
// LZ4-compressed when that makes it smaller. Layout: doc/nusp_frames.md.
// Stateless; safe from any task.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/bytes.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/nusp/transport.hpp"

namespace rodiravo::nusp {

enum class USPTransferStreamPhase : uint8_t {
  None = 0,
  Start = 1,
  Chunk = 2,
  Ack = 3,
  Complete = 4,
  Abort = 5,
};

struct USPTransferStreamFrame {
  uint64_t SessionID = 0;
  uint64_t RequestID = 0;
  USPAgentMethod Method = USPAgentMethod::None;  // Upload or Download
  USPTransferStreamPhase Phase = USPTransferStreamPhase::None;
  uint32_t Sequence = 0;
  uint32_t AckSequence = 0;
  uint64_t Offset = 0;
  uint64_t TotalSize = 0;
  std::string Path;
  std::string Filename;
  std::string ContentType;
  nusp::Metadata Metadata;
  base::Bytes Data;  // uncompressed; the frame's own copy
  bool Final = false;

  bool operator==(const USPTransferStreamFrame&) const = default;
};

// A decoded frame beside the frame check's verdict: Err set and the frame
// whole when only the check failed; Err set and the frame empty when the
// bytes could not be parsed.
struct StreamFrameDecoding {
  USPTransferStreamFrame Frame;
  base::Error Err;
};

base::Result<base::Bytes> EncodeUSPTransferStreamFrame(const USPTransferStreamFrame& frame);
StreamFrameDecoding DecodeUSPTransferStreamFrame(base::ByteView payload);

// The compressibility test of chunks (exposed for tests): over the first
// 256 bytes at most, enough neighbour repeats or few distinct byte values.
bool LikelyCompressibleUSPTransferChunk(base::ByteView chunk);

}  // namespace rodiravo::nusp
