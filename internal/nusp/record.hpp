// Message records ("NU"): the binary form of one Message, plain or with an
// LZ4-compressed body. Layout: doc/nusp_record.md.
//
// One Encoder or Decoder serves any number of tasks at once (its only
// mutable state is its pools). Decoded messages own all their bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "internal/base/result.hpp"
#include "internal/nusp/decode_budget.hpp"
#include "internal/nusp/lz4.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp {

extern const base::Error& ErrBadFrameMagic;            // "nusp: bad frame magic"
extern const base::Error& ErrUnsupportedFrameVersion;  // "nusp: unsupported frame version"
extern const base::Error& ErrTruncatedFrame;           // "nusp: truncated frame"
extern const base::Error& ErrUnknownTypeTag;           // "nusp: unknown type tag"
// The bytes end inside a varint, tag, length-prefixed run or fixed payload.
extern const base::Error& ErrUnexpectedEOF;            // "unexpected EOF"

inline constexpr uint8_t kRecordVersion = 1;
inline constexpr uint8_t kFlagCompressed = 0x01;
inline constexpr uint8_t kFlagDeviceID = 0x02;
inline constexpr uint8_t kFlagTimestamp = 0x04;
inline constexpr size_t kRecordHeaderSize = 8;
// Lists deeper than this are refused when decoding.
inline constexpr int kMaxListDepth = 8;

struct EncodeOptions {
  bool Compress = false;
  bool IncludeDeviceID = false;
  bool IncludeTimestamp = false;
};

struct DecodeOptions {
  bool SkipUnknownFields = false;
};

class Encoder {
 public:
  explicit Encoder(EncodeOptions opts);
  ~Encoder();
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;

  // The record bytes. Field ids are written as they stand (callers that
  // want every path inline call ResetAllFieldIDs first).
  std::vector<uint8_t> Encode(const Message& msg) const;

  const EncodeOptions& Options() const { return opts_; }

 private:
  struct pools;
  EncodeOptions opts_;
  std::unique_ptr<pools> pools_;
};

class Decoder {
 public:
  explicit Decoder(DecodeOptions opts);
  ~Decoder();
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;

  // A whole message or an error, never a partial message. The message may
  // build no more than one decode budget (ErrDecodeBudgetExceeded).
  base::Result<Message> Decode(std::span<const uint8_t> record) const;
  // The same, drawing on the caller's budget (a frame and its nested
  // record share one).
  base::Result<Message> Decode(std::span<const uint8_t> record, DecodeBudget& budget) const;

  const DecodeOptions& Options() const { return opts_; }

 private:
  DecodeOptions opts_;
  std::unique_ptr<lz4StatePool> lz4_;
};

inline Encoder NewEncoder(EncodeOptions opts) { return Encoder(opts); }
inline Decoder NewDecoder(DecodeOptions opts) { return Decoder(opts); }

// Shared instances: plain (device id and timestamp, no compression),
// compressing (all three options) and a decoder that skips unknown ids.
const Encoder& SharedPlainEncoder();
const Encoder& SharedCompressingEncoder();
const Decoder& SharedDecoder();

}  // namespace rodiravo::nusp
