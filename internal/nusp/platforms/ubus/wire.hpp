// The bus's native socket messages: an 8-byte header (version, type,
// sequence, peer) followed by one blob attribute holding the message's
// attributes; call arguments and replies are blobmsg tables inside the
// data attribute. Layout and golden frames: doc/ubus_native_frames.md.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/result.hpp"

namespace rodiravo::nusp::platforms::ubus {

enum MsgType : uint8_t {
  kMsgHello = 0,
  kMsgStatus = 1,
  kMsgData = 2,
  kMsgPing = 3,
  kMsgLookup = 4,
  kMsgInvoke = 5,
};

enum AttrID : uint8_t {
  kAttrStatus = 1,
  kAttrObjPath = 2,
  kAttrObjID = 3,
  kAttrMethod = 4,
  kAttrObjType = 5,
  kAttrSignature = 6,
  kAttrData = 7,
};

// Bus status codes carried by a status message.
enum Status : int32_t {
  kStatusOK = 0,
  kStatusInvalidArgument = 2,
  kStatusMethodNotFound = 3,
  kStatusNotFound = 4,
  kStatusNoData = 5,
  kStatusPermissionDenied = 6,
  kStatusTimeout = 7,
};

constexpr size_t kMsgHeaderBytes = 8;
constexpr size_t kBlobHeaderBytes = 4;
// The bus refuses longer messages; a reader never buffers more than this.
constexpr size_t kMaxMessageBytes = 1 << 20;
// Nesting accepted in a blobmsg table from the socket.
constexpr size_t kMaxTableDepth = 64;

struct WireAttr {
  uint8_t id = 0;
  std::vector<uint8_t> payload;
};

struct WireMessage {
  uint8_t version = 0;
  uint8_t type = 0;
  uint16_t seq = 0;
  uint32_t peer = 0;
  std::vector<WireAttr> attrs;

  // The first attribute with that id, or nullptr.
  const WireAttr* Find(uint8_t id) const;
};

std::vector<uint8_t> EncodeMessage(const WireMessage& m);

// Total length of the message whose first kMsgHeaderBytes+kBlobHeaderBytes
// bytes are given; an error for a length below the minimum or above
// kMaxMessageBytes.
base::Result<size_t> MessageLength(std::span<const uint8_t> head);

// Exactly one whole message; trailing bytes are an error.
base::Result<WireMessage> DecodeMessage(std::span<const uint8_t> bytes);

WireAttr StringAttr(uint8_t id, std::string_view s);
WireAttr U32Attr(uint8_t id, uint32_t v);
base::Result<std::string> AttrString(const WireAttr& a);
base::Result<uint32_t> AttrU32(const WireAttr& a);

// A JSON object as the payload of a data attribute (a blobmsg table body).
// Booleans become int8, integers int32 when they fit else int64, null an
// empty unspec entry.
base::Result<std::vector<uint8_t>> EncodeTable(const nlohmann::json& object);

// A data attribute's payload back into a JSON object (int8 as boolean,
// the bus tool's reading).
base::Result<nlohmann::json> DecodeTable(std::span<const uint8_t> payload);

}  // namespace rodiravo::nusp::platforms::ubus
