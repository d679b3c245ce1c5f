// Control fragments: a NUSP payload larger than one tunnel datagram is cut
// into datagrams that begin with "T", joined again by the receiver in index
// order, and partly resent when the controller names the fragments it lacks.
// All functions are stateless and safe to call from any task.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/bytes.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/nusp/transport.hpp"

namespace rodiravo::nusp {

inline constexpr uint8_t kControlFragmentMagic = 0x54;  // "T"
inline constexpr uint8_t kControlFragmentVersion = 1;
inline constexpr size_t kControlFragmentHeaderSize = 23;
inline constexpr int64_t kDefaultControlDatagramSize = 1200;
inline constexpr uint32_t kMaxControlFragments = 65536;
inline constexpr uint32_t kMaxControlMessageBytes = 16777216;
inline constexpr size_t kMaxResendParts = 256;
inline constexpr uint32_t kMaxResendIndex = 65535;

// One fragment. Data is a view into the decoded datagram's bytes, valid as
// long as the datagram is: decoding copies nothing, and a holder that keeps
// a fragment past its datagram (the engine's assembly) keeps its own copy.
struct USPControlFragment {
  uint64_t MessageID = 0;
  uint32_t Index = 0;
  uint32_t Count = 0;
  uint32_t RawSize = 0;  // size after decompression; 0 when not compressed
  bool Compressed = false;
  base::ByteView Data;

  // Same fields and the same data bytes, wherever they are held.
  bool operator==(const USPControlFragment& o) const {
    return MessageID == o.MessageID && Index == o.Index && Count == o.Count && RawSize == o.RawSize &&
           Compressed == o.Compressed && std::ranges::equal(Data, o.Data);
  }
};

// The three outcomes of looking at one datagram: no fragment at all (pass it
// on whole), a damaged fragment (Err set, Fragment empty: never a payload),
// or a fragment.
struct ControlFragmentDecoding {
  USPControlFragment Fragment;
  bool IsFragment = false;
  base::Error Err;
};

// Cuts payload into datagrams of at most maxDatagram bytes (1200 when the
// size is below 24), in index order, uncompressed. Refuses an empty payload,
// message id 0 and more than 65,536 fragments; on error no datagram.
base::Result<std::vector<base::Bytes>> FragmentUSPControlPayload(base::ByteView payload, uint64_t messageID,
                                                                 int64_t maxDatagram);

// One datagram: 23 header bytes then data, after the field check.
base::Result<base::Bytes> EncodeUSPControlFragment(uint64_t messageID, uint32_t index, uint32_t count,
                                                   uint32_t rawSize, bool compressed, base::ByteView data);

ControlFragmentDecoding DecodeUSPControlFragment(base::ByteView datagram);

// Joins the fragments of one message, given in any order, into a new buffer;
// a compressed message is expanded to its RawSize. The fragments are left
// untouched whatever the outcome.
base::Result<base::Bytes> ReassembleUSPControlFragments(std::span<const USPControlFragment> fragments);

// A set of fragment indices 0..65535.
class FragmentIndexSet {
 public:
  FragmentIndexSet() = default;
  bool Contains(uint32_t index) const noexcept {
    return index <= kMaxResendIndex && (words_[index >> 6] >> (index & 63) & 1) != 0;
  }
  // Adds lo..hi, both included; both at most 65535 and lo <= hi.
  void AddRange(uint32_t lo, uint32_t hi) noexcept;
  void Add(uint32_t index) noexcept { AddRange(index, index); }
  size_t Size() const noexcept;
  bool Empty() const noexcept { return Size() == 0; }
  // The members in ascending order.
  std::vector<uint32_t> Indices() const;
  bool operator==(const FragmentIndexSet&) const = default;

 private:
  std::array<uint64_t, (kMaxResendIndex + 1) / 64> words_{};
};

// "0, 2-4" gives {0, 2, 3, 4}; parts are single indices or low-high ranges.
base::Result<FragmentIndexSet> ParseFragmentIndexSet(std::string_view text);

// The set named by "nusp.resend_fragments"; none when the key is missing,
// blank, malformed or names no index.
std::optional<FragmentIndexSet> ResendFragments(const Metadata& metadata);

}  // namespace rodiravo::nusp
