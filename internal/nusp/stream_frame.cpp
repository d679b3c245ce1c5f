/*
 * Turns transfer stream frames into bytes and back. Encoding validates the frame, tries to
 * compress its data, settles the flags and then writes a fixed part followed by the flagged
 * sections. Decoding reads the fixed part by offset and the sections in that same order, and
 * validates last, so a well-formed frame that breaks a rule is still handed back. A change to the
 * layout therefore has to be made in both functions.
 */
#include "internal/nusp/stream_frame.hpp"

#include <bitset>
#include <optional>

#include "internal/nusp/lz4.hpp"
#include "internal/nusp/transport_flags.hpp"
#include "internal/nusp/transport_internal.hpp"
#include "internal/nusp/transport_records.hpp"

namespace rodiravo::nusp {

using namespace frame_flags;
using transport_detail::Invalid;
using transport_detail::Trim;
using transport_detail::Wrapf;

namespace {

constexpr size_t kMinCompressChunk = 256;
constexpr size_t kSampleBytes = 256;
constexpr size_t kMinSampleBytes = 64;

// Chunk compression and expansion share one pool of their own.
lz4StatePool& chunkPool() {
  static lz4StatePool pool;
  return pool;
}

// Runs before encoding and after parsing. The first failure wins in the order method, phase, data,
// and only the Chunk phase requires data; the others may carry it.
base::Error validateUSPTransferStreamFrame(const USPTransferStreamFrame& f) {
  auto method = static_cast<uint8_t>(f.Method);
  if (f.Method != USPAgentMethod::Upload && f.Method != USPAgentMethod::Download) {
    return Wrapf(ErrUnsupportedTransportPayload, "stream method " + std::to_string(method));
  }
  auto phase = static_cast<uint8_t>(f.Phase);
  // The phase may be cast from an arbitrary wire byte, so it is checked as a number.
  if (phase == 0 || phase > 5) return Wrapf(ErrUnsupportedTransportPayload, "stream phase " + std::to_string(phase));
  if (f.Phase == USPTransferStreamPhase::Chunk && f.Data.empty()) return Invalid("stream chunk frame missing payload");
  return {};
}

// No value means "send the chunk raw" and is not an error; a failed compression, or a block no
// smaller than the chunk, ends the same way.
std::optional<base::Bytes> compressUSPTransferChunk(base::ByteView chunk) {
  if (chunk.size() < kMinCompressChunk || !LikelyCompressibleUSPTransferChunk(chunk)) return std::nullopt;
  auto state = chunkPool().Take();
  auto block = state->compress(chunk);
  if (!block || block->empty() || block->size() >= chunk.size()) return std::nullopt;
  return block;
}

base::Result<base::Bytes> decompressUSPTransferChunk(base::ByteView block, uint64_t size) {
  // The comparison is made while the size is still unsigned; a declared 2^63 would turn negative
  // in the cast below and slip past an upper limit.
  if (size > static_cast<uint64_t>(kLz4MaxRawSize)) return base::Error::New("nusp/lz4: declared raw size out of range");
  auto state = chunkPool().Take();
  return state->decompress(block, static_cast<int64_t>(size));
}

// Reads n bytes, least significant first: 0D 0C 0B 0A gives 0x0A0B0C0D. The caller must ensure
// that at + n lies within the view. Widening before the shift matters, as shifts of 32 and more
// would overflow an int.
uint64_t getLE(base::ByteView b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
  return v;
}

}  // namespace

bool LikelyCompressibleUSPTransferChunk(base::ByteView chunk) {
  size_t n = std::min(chunk.size(), kSampleBytes);
  // Also keeps the read of chunk[0] below away from an empty chunk.
  if (n < kMinSampleBytes) return false;
  std::bitset<256> seen;
  size_t repeats = 0;
  seen.set(chunk[0]);
  for (size_t i = 1; i < n; ++i) {
    if (chunk[i] == chunk[i - 1]) ++repeats;
    seen.set(chunk[i]);
  }
  // For a full sample of 256 bytes, 16 equal neighbours suffice, or else at most 128 distinct
  // values; for 64 bytes the limits are 4 and 32.
  if (repeats >= n / 16) return true;
  return seen.count() <= n / 2;
}

base::Result<base::Bytes> EncodeUSPTransferStreamFrame(const USPTransferStreamFrame& f) {
  if (auto err = validateUSPTransferStreamFrame(f)) return err;
  uint8_t flags = 0;
  if (f.Final) flags |= kStreamFinal;
  // Trimming only decides whether a text is sent. " a " goes out with its spaces, while a blank
  // text is dropped and decodes as empty.
  if (!Trim(f.Path).empty()) flags |= kStreamPath;
  if (!Trim(f.Filename).empty()) flags |= kStreamFilename;
  if (!Trim(f.ContentType).empty()) flags |= kStreamContentType;
  if (!f.Metadata.empty()) flags |= kStreamMetadata;
  std::optional<base::Bytes> block = compressUSPTransferChunk(f.Data);
  // The view borrows from block or f.Data, so block has to live until WriteBytes below.
  base::ByteView send = block ? base::ByteView(*block) : base::ByteView(f.Data);
  if (block) flags |= kStreamCompressed;
  if (!send.empty()) flags |= kStreamData;

  TransportWriter w;
  w.Reserve(std::max<size_t>(send.size() + EstimateMetadataSize(f.Metadata) + 64, kFrameMinReserve));
  w.WriteByte(kStreamMagic);
  w.WriteByte(kStreamVersion);
  w.WriteByte(static_cast<uint8_t>(f.Phase));
  w.WriteByte(static_cast<uint8_t>(f.Method));
  w.WriteByte(flags);
  // Five single bytes precede this, and the integers add 40, which makes the 45 of
  // kStreamFixedSize. The decoder's literal offsets 5, 13, 21, 25, 29 and 37 depend on this order.
  w.WriteU64LE(f.SessionID);
  w.WriteU64LE(f.RequestID);
  w.WriteU32LE(f.Sequence);
  w.WriteU32LE(f.AckSequence);
  w.WriteU64LE(f.Offset);
  w.WriteU64LE(f.TotalSize);
  if (flags & kStreamPath) w.WriteString(f.Path);
  if (flags & kStreamFilename) w.WriteString(f.Filename);
  if (flags & kStreamContentType) w.WriteString(f.ContentType);
  if (flags & kStreamMetadata) w.WriteMetadata(f.Metadata);
  if (flags & kStreamData) {
    // The raw length goes before the block because the decompressor needs it; uncompressed data
    // has no such field.
    if (flags & kStreamCompressed) w.WriteUvarint(f.Data.size());
    w.WriteBytes(send);
  }
  return w.Take();
}

StreamFrameDecoding DecodeUSPTransferStreamFrame(base::ByteView b) {
  StreamFrameDecoding out;
  // Must come first: the indexing and getLE calls below reach up to byte 44 without checks of
  // their own.
  if (b.size() < kStreamFixedSize) {
    out.Err = Wrapf(ErrMalformedTransportPayload, "transfer stream payload too short");
    return out;
  }
  if (b[0] != kStreamMagic) {
    out.Err = Wrapf(ErrUnsupportedTransportPayload, "transfer stream magic " + std::to_string(b[0]));
    return out;
  }
  if (b[1] != kStreamVersion) {
    out.Err = Wrapf(ErrUnsupportedTransportPayload, "transfer stream version " + std::to_string(b[1]));
    return out;
  }
  USPTransferStreamFrame f;
  f.Phase = static_cast<USPTransferStreamPhase>(b[2]);
  f.Method = static_cast<USPAgentMethod>(b[3]);
  const uint8_t flags = b[4];
  f.Final = (flags & kStreamFinal) != 0;
  f.SessionID = getLE(b, 5, 8);
  f.RequestID = getLE(b, 13, 8);
  f.Sequence = static_cast<uint32_t>(getLE(b, 21, 4));
  f.AckSequence = static_cast<uint32_t>(getLE(b, 25, 4));
  f.Offset = getLE(b, 29, 8);
  f.TotalSize = getLE(b, 37, 8);

  // The chunk's own expansion is bounded by the decompressor (16 MiB); the
  // texts and metadata beside it by the reader's budget.
  TransportReader r(b, kStreamFixedSize);
  // The half-filled f is left behind here, so out.Frame is still empty on every parse failure.
  auto parseFail = [&](base::Error err) {
    out.Err = std::move(err);
    return out;
  };
  if ((flags & kStreamPath) && !r.ReadString(f.Path)) return parseFail(r.Err());
  if ((flags & kStreamFilename) && !r.ReadString(f.Filename)) return parseFail(r.Err());
  if ((flags & kStreamContentType) && !r.ReadString(f.ContentType)) return parseFail(r.Err());
  if ((flags & kStreamMetadata) && !r.ReadMetadata(f.Metadata)) return parseFail(r.Err());
  // The compressed bit is looked at only inside this branch, so without the data bit it has no
  // effect.
  if (flags & kStreamData) {
    uint64_t rawLen = 0;
    const bool compressed = (flags & kStreamCompressed) != 0;
    if (compressed && !r.ReadUvarint(rawLen)) return parseFail(r.Err());
    base::ByteView data;
    if (!r.ReadBytesView(data)) return parseFail(r.Err());
    if (compressed) {
      auto raw = decompressUSPTransferChunk(data, rawLen);
      if (!raw) return parseFail(raw.error());
      f.Data = std::move(*raw);
    } else {
      // The view points into the caller's payload; copying lets the frame outlive it.
      f.Data.assign(data.begin(), data.end());
    }
  }
  // Zero bytes after the last section are accepted as padding; any other value is refused.
  if (!r.OnlyZerosLeft()) return parseFail(Wrapf(ErrMalformedTransportPayload, "trailing transfer stream data"));
  // Check before the move, which empties f. The frame is returned even when the check fails.
  out.Err = validateUSPTransferStreamFrame(f);
  out.Frame = std::move(f);
  return out;
}

}  // namespace rodiravo::nusp
