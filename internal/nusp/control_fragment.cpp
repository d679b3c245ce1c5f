#include "internal/nusp/control_fragment.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <string>

#include "internal/nusp/lz4.hpp"
#include "internal/nusp/transport_internal.hpp"

namespace rodiravo::nusp {

using transport_detail::Invalid;
using transport_detail::Trim;
using transport_detail::Wrapf;

namespace {

base::Error checkFragment(uint64_t messageID, uint32_t index, uint32_t count, uint32_t rawSize, bool compressed,
                          size_t dataLen) {
  if (messageID == 0) return Invalid("control fragment message id required");
  if (count == 0) return Invalid("control fragment count required");
  if (count > kMaxControlFragments) return Invalid("control fragment count too large");
  if (rawSize > kMaxControlMessageBytes) return Invalid("control fragment raw size too large");
  if (index >= count) return Invalid("control fragment index out of range");
  if (dataLen == 0) return Invalid("control fragment missing payload");
  if (compressed && rawSize == 0) return Invalid("compressed control fragment missing raw size");
  return {};
}

base::Error checkFragment(const USPControlFragment& f) {
  return checkFragment(f.MessageID, f.Index, f.Count, f.RawSize, f.Compressed, f.Data.size());
}

// Appends from raw pointers: the library then moves the bytes with one
// memmove at any optimisation level (through a span's iterators the
// unoptimised library copied byte by byte), and into reserved room nothing
// is zeroed first.
void appendBytes(base::Bytes& out, base::ByteView data) { out.insert(out.end(), data.data(), data.data() + data.size()); }

// Fixed widths, so each field is one load or store once optimised (a
// base::ByteReader per datagram measured 3-5 % slower on the join, and a
// base::ByteWriter appends byte by byte).
template <int N>
void storeLE(uint8_t* p, uint64_t v) {
  for (int i = 0; i < N; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <int N>
uint64_t loadLE(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < N; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// One datagram in one exact allocation, header stored in place; the fields
// are checked by the caller.
base::Bytes encodeChecked(uint64_t messageID, uint32_t index, uint32_t count, uint32_t rawSize, bool compressed,
                          base::ByteView data) {
  base::Bytes out(kControlFragmentHeaderSize + data.size());
  uint8_t* p = out.data();
  p[0] = kControlFragmentMagic;
  p[1] = kControlFragmentVersion;
  p[2] = compressed ? 1 : 0;
  storeLE<8>(p + 3, messageID);
  storeLE<4>(p + 11, index);
  storeLE<4>(p + 15, count);
  storeLE<4>(p + 19, rawSize);
  if (!data.empty()) std::memcpy(p + kControlFragmentHeaderSize, data.data(), data.size());
  return out;
}

// Expands a joined compressed message with a pooled LZ4 state.
// The decompressor bounds the output by 16 MiB and 255 x block + 64 before
// it allocates.
base::Result<base::Bytes> decompressUSPControlPayload(base::ByteView block, uint32_t rawSize) {
  static lz4StatePool pool;
  auto state = pool.Take();
  return state->decompress(block, rawSize);
}

}  // namespace

base::Result<base::Bytes> EncodeUSPControlFragment(uint64_t messageID, uint32_t index, uint32_t count,
                                                   uint32_t rawSize, bool compressed, base::ByteView data) {
  if (auto err = checkFragment(messageID, index, count, rawSize, compressed, data.size())) return err;
  return encodeChecked(messageID, index, count, rawSize, compressed, data);
}

base::Result<std::vector<base::Bytes>> FragmentUSPControlPayload(base::ByteView payload, uint64_t messageID,
                                                                 int64_t maxDatagram) {
  if (payload.empty()) return Invalid("control payload missing bytes");
  if (messageID == 0) return Invalid("control fragment message id required");
  if (maxDatagram < static_cast<int64_t>(kControlFragmentHeaderSize) + 1) maxDatagram = kDefaultControlDatagramSize;
  const uint64_t chunk = static_cast<uint64_t>(maxDatagram) - kControlFragmentHeaderSize;
  // Counted in 64 bits so a huge payload cannot wrap into a small count.
  const uint64_t count = (payload.size() + chunk - 1) / chunk;
  if (count > kMaxControlFragments) return Invalid("control fragment count too large");
  // Every field is now known good (a non-empty slice per index below a
  // count of 1..65,536), so no datagram is checked again.
  std::vector<base::Bytes> out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    size_t lo = i * chunk;
    size_t n = std::min<uint64_t>(chunk, payload.size() - lo);
    out.push_back(encodeChecked(messageID, static_cast<uint32_t>(i), static_cast<uint32_t>(count), 0, false,
                                payload.subspan(lo, n)));
  }
  return out;
}

ControlFragmentDecoding DecodeUSPControlFragment(base::ByteView datagram) {
  ControlFragmentDecoding out;
  if (datagram.empty() || datagram[0] != kControlFragmentMagic) return out;
  out.IsFragment = true;
  if (datagram.size() < kControlFragmentHeaderSize) {
    out.Err = Wrapf(ErrMalformedTransportPayload, "control fragment payload too short");
    return out;
  }
  if (datagram[1] != kControlFragmentVersion) {
    out.Err = Wrapf(ErrUnsupportedTransportPayload, "control fragment version " + std::to_string(datagram[1]));
    return out;
  }
  uint64_t messageID = loadLE<8>(datagram.data() + 3);
  auto index = static_cast<uint32_t>(loadLE<4>(datagram.data() + 11));
  auto count = static_cast<uint32_t>(loadLE<4>(datagram.data() + 15));
  auto rawSize = static_cast<uint32_t>(loadLE<4>(datagram.data() + 19));
  bool compressed = (datagram[2] & 0x01) != 0;
  base::ByteView data = datagram.subspan(kControlFragmentHeaderSize);
  if (auto err = checkFragment(messageID, index, count, rawSize, compressed, data.size())) {
    out.Err = err;
    return out;
  }
  out.Fragment = USPControlFragment{messageID, index, count, rawSize, compressed, data};
  return out;
}

base::Result<base::Bytes> ReassembleUSPControlFragments(std::span<const USPControlFragment> fragments) {
  if (fragments.empty()) return Invalid("missing control fragments");
  const USPControlFragment& first = fragments.front();
  if (auto err = checkFragment(first)) return err;
  if (first.Count != fragments.size()) return Wrapf(ErrMalformedTransportPayload, "control fragment count mismatch");
  // Count equals the list size here, so this table is bounded by the input.
  std::vector<const base::ByteView*> byIndex(first.Count, nullptr);
  uint64_t total = 0;
  for (const USPControlFragment& f : fragments) {
    if (auto err = checkFragment(f)) return err;
    if (f.MessageID != first.MessageID || f.Count != first.Count || f.Compressed != first.Compressed ||
        f.RawSize != first.RawSize) {
      return Wrapf(ErrMalformedTransportPayload, "mixed control fragment assembly");
    }
    if (byIndex[f.Index] != nullptr) {
      return Wrapf(ErrMalformedTransportPayload, "duplicate control fragment index " + std::to_string(f.Index));
    }
    byIndex[f.Index] = &f.Data;
    total += f.Data.size();
    // Checked as we go so a hostile list is refused before it is summed whole.
    if (total > kMaxControlMessageBytes) {
      return Wrapf(ErrMalformedTransportPayload,
                   "control message exceeds " + std::to_string(kMaxControlMessageBytes) + " bytes");
    }
  }
  base::Bytes joined;
  joined.reserve(total);
  for (const base::ByteView* d : byIndex) appendBytes(joined, *d);
  if (!first.Compressed) return joined;
  return decompressUSPControlPayload(joined, first.RawSize);
}

// ---- resend sets ----

void FragmentIndexSet::AddRange(uint32_t lo, uint32_t hi) noexcept {
  if (lo > hi || hi > kMaxResendIndex) return;
  for (uint32_t w = lo >> 6; w <= hi >> 6; ++w) {
    uint32_t from = std::max(lo, w << 6) & 63;
    uint32_t to = std::min(hi, (w << 6) | 63) & 63;
    uint64_t mask = (to == 63 ? ~uint64_t{0} : ((uint64_t{1} << (to + 1)) - 1)) & ~((uint64_t{1} << from) - 1);
    words_[w] |= mask;
  }
}

size_t FragmentIndexSet::Size() const noexcept {
  size_t n = 0;
  for (uint64_t w : words_) n += static_cast<size_t>(std::popcount(w));
  return n;
}

std::vector<uint32_t> FragmentIndexSet::Indices() const {
  std::vector<uint32_t> out;
  out.reserve(Size());
  for (uint32_t w = 0; w < words_.size(); ++w) {
    for (uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) {
      out.push_back((w << 6) | static_cast<uint32_t>(std::countr_zero(bits)));
    }
  }
  return out;
}

namespace {

// An unsigned decimal of at most 32 bits: digits only, no sign.
bool parseU32(std::string_view s, uint32_t& v) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

base::Result<FragmentIndexSet> ParseFragmentIndexSet(std::string_view text) {
  text = Trim(text);
  size_t parts = 1;
  for (char c : text) parts += c == ',' ? 1 : 0;
  if (parts > kMaxResendParts) return Invalid("too many resend fragment ranges");
  FragmentIndexSet set;
  while (true) {
    size_t comma = text.find(',');
    std::string_view part = Trim(text.substr(0, comma));
    if (!part.empty()) {
      size_t dash = part.find('-');
      uint32_t lo = 0;
      uint32_t hi = 0;
      if (!parseU32(Trim(part.substr(0, dash)), lo)) return Invalid("invalid resend fragment index");
      hi = lo;
      if (dash != std::string_view::npos) {
        if (!parseU32(Trim(part.substr(dash + 1)), hi) || hi < lo) return Invalid("invalid resend fragment range");
      }
      if (hi > kMaxResendIndex) return Invalid("resend fragment index too large");
      set.AddRange(lo, hi);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return set;
}

std::optional<FragmentIndexSet> ResendFragments(const Metadata& metadata) {
  auto it = metadata.find(kMetaResendFragments);
  if (it == metadata.end()) return std::nullopt;
  std::string_view v = Trim(it->second);
  if (v.empty()) return std::nullopt;
  auto set = ParseFragmentIndexSet(v);
  if (!set || set->Empty()) return std::nullopt;
  return std::move(*set);
}

}  // namespace rodiravo::nusp
