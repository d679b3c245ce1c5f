// The encodings inside agent frames and stream frames: varints, strings and
// lists, path selectors, the metadata map, the transfer blocks, the
// supported data model and the protocol information; the size estimates
// that reserve an encoder's output; and the conversion of text paths to path
// selectors (compaction) and back (resolution). Layout: doc/nusp_frames.md.
//
// A writer or reader belongs to one encoding or decoding on one task. The
// selector operations only read the schema index.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.hpp"
#include "internal/base/errors.hpp"
#include "internal/nusp/decode_budget.hpp"
#include "internal/nusp/schema.hpp"
#include "internal/nusp/transport.hpp"

namespace rodiravo::nusp {

class TransportWriter {
 public:
  TransportWriter() = default;

  void Reserve(size_t n) { buf_.reserve(n); }
  void WriteByte(uint8_t b) { buf_.push_back(b); }
  void WriteU32LE(uint32_t v);
  void WriteU64LE(uint64_t v);
  void WriteUvarint(uint64_t v);
  void WriteBytes(base::ByteView b);
  void WriteString(std::string_view s);
  void WriteBool(bool b) { buf_.push_back(b ? 1 : 0); }
  void WriteStringList(const std::vector<std::string>& list);
  void WriteUint64List(std::span<const uint64_t> list);
  // One code and its instance list.
  void WritePathSelector(uint64_t code, std::span<const uint64_t> instances);
  // The codes in order, each with the instance list at the same index or an
  // empty list when the instance lists are shorter.
  void WritePathSelectors(std::span<const uint64_t> codes, const std::vector<std::vector<uint64_t>>& instances);
  // Pairs in ascending byte order of the keys; an empty map is one 0 byte.
  void WriteMetadata(const Metadata& m);
  void WriteTransferRequest(const USPTransferRequest& t);
  void WriteTransferResult(const USPTransferResult& t);
  void WriteBroadbandDataModel(const BroadbandDataModel& m);
  void WriteSupportedDataModel(const USPSupportedDataModel& dm);
  void WriteProtocolInfo(const USPProtocolInfo& p);

  size_t Size() const noexcept { return buf_.size(); }
  size_t Capacity() const noexcept { return buf_.capacity(); }
  base::Bytes& Mutable() noexcept { return buf_; }
  base::Bytes Take() { return std::move(buf_); }

 private:
  base::Bytes buf_;
};

// Reads one frame from a start position. Each read returns false on
// failure and keeps the first error; texts and byte runs are copied out.
// What the reads build is charged to one decode budget (the reader's own,
// or the caller's when a frame's sections and nested record share one);
// passing it fails with "nusp: malformed transport payload: decode budget
// exceeded", which also wraps ErrDecodeBudgetExceeded.
class TransportReader {
 public:
  explicit TransportReader(base::ByteView data, size_t pos = 0) : data_(data), pos_(pos), budget_(&own_) {}
  TransportReader(base::ByteView data, size_t pos, DecodeBudget& budget)
      : data_(data), pos_(pos), budget_(&budget) {}
  TransportReader(const TransportReader&) = delete;
  TransportReader& operator=(const TransportReader&) = delete;

  DecodeBudget& Budget() noexcept { return *budget_; }

  size_t Position() const noexcept { return pos_; }
  size_t Remaining() const noexcept { return data_.size() - pos_; }
  const base::Error& Err() const noexcept { return err_; }

  // "nusp: malformed transport payload: bad varint" on failure.
  bool ReadUvarint(uint64_t& v);
  // A varint below 2^63; "unexpected EOF" otherwise.
  bool ReadInt64AsUvarint(int64_t& v);
  // "nusp: malformed transport payload: short blob" when the length passes
  // the end. The view points into the frame.
  bool ReadBytesView(base::ByteView& v);
  bool ReadBytes(base::Bytes& v);
  bool ReadString(std::string& s);
  bool ReadBool(bool& b);
  bool ReadStringList(std::vector<std::string>& list);
  bool ReadUint64List(std::vector<uint64_t>& list);
  bool ReadPathSelector(uint64_t& code, std::vector<uint64_t>& instances);
  bool ReadPathSelectors(std::vector<uint64_t>& codes, std::vector<std::vector<uint64_t>>& instances);
  // A count of 0 gives an empty map; a repeated key keeps the later value.
  bool ReadMetadata(Metadata& m);
  bool ReadTransferRequest(USPTransferRequest& t);
  bool ReadTransferResult(USPTransferResult& t);
  bool ReadBroadbandDataModel(BroadbandDataModel& m);
  bool ReadSupportedDataModel(USPSupportedDataModel& dm);
  bool ReadProtocolInfo(USPProtocolInfo& p);

  // True when every byte left is zero; the position moves to the end.
  bool OnlyZerosLeft();

 private:
  bool fail(base::Error err);
  // Room to reserve for `count` items of at least one byte each.
  size_t boundedCount(uint64_t count) const;
  // Charges `count` items of `size` bytes (plus `extra`) to the budget.
  bool take(uint64_t count, size_t size, size_t extra = 0);

  base::ByteView data_;
  size_t pos_;
  base::Error err_;
  DecodeBudget own_;
  DecodeBudget* budget_;
};

// Size estimates (bytes); they only size reservations, never what is written.
size_t EstimateUvarintSize(uint64_t v);
size_t EstimateStringSize(std::string_view s);
size_t EstimateStringListSize(const std::vector<std::string>& list);
size_t EstimatePathSelectorSize(uint64_t code, std::span<const uint64_t> instances);
size_t EstimatePathSelectorsSize(std::span<const uint64_t> codes, const std::vector<std::vector<uint64_t>>& instances);
size_t EstimateMetadataSize(const Metadata& m);
size_t EstimateTransferRequestSize(const USPTransferRequest& t);
size_t EstimateTransferResultSize(const USPTransferResult& t);
size_t EstimateBroadbandDataModelSize(const BroadbandDataModel& m);
size_t EstimateSupportedDataModelSize(const USPSupportedDataModel& dm);
size_t EstimateProtocolInfoSize(const USPProtocolInfo& p);
size_t EstimateUSPAgentRequestSize(size_t nestedLen, const USPAgentRequest& r);
size_t EstimateUSPAgentResponseSize(size_t nestedLen, const USPAgentResponse& r);
// Encoded size of a value in a message record, tag byte included.
size_t EstimateValueEncodedSize(const Value& v);

// Compaction (on the way out): text paths become path selectors when every
// one resolves; the object path becomes the object selector when it
// resolves (for a request, not for Operate). Nothing happens without an
// index; what does not resolve stays text.
void CompactRequestSelectors(const Device* schema, USPAgentRequest& r);
void CompactResponseSelectors(const Device* schema, USPAgentResponse& r);

// Resolution (on the way in): a record without text paths gets the text of
// each resolvable selector (others are left out); an empty object path gets
// the text of a resolvable object selector. Selectors stay as decoded.
void ResolveFastRequestPaths(const Device* schema, USPAgentRequest& r);
void ResolveFastResponsePaths(const Device* schema, USPAgentResponse& r);

}  // namespace rodiravo::nusp
