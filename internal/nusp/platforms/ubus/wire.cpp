/*
 * Turns ubus messages and JSON arguments into the bus's big-endian wire bytes and back. A message
 * is a fixed header followed by a container of attributes, and each attribute is a length word, a
 * payload and padding to four bytes. JSON tables use the same attributes with a name in front of
 * each value. Encoding and decoding of tables each recurse through a pair of functions, under one
 * shared depth limit. Lengths read from the wire are checked before the bytes behind them are
 * touched, and a bad frame comes back as an error.
 */
#include "internal/nusp/platforms/ubus/wire.hpp"

#include <cstring>

#include <nlohmann/json.hpp>

#include "internal/base/format.hpp"

namespace rodiravo::nusp::platforms::ubus {

namespace {

using base::Errorf;
using base::Result;

// These numbers go on the wire in bits 24 to 30 of an attribute's first word, so they must not be
// renumbered.
enum BlobmsgType : uint8_t {
  kBmUnspec = 0,
  kBmArray = 1,
  kBmTable = 2,
  kBmString = 3,
  kBmInt64 = 4,
  kBmInt32 = 5,
  kBmInt16 = 6,
  kBmInt8 = 7,
  kBmDouble = 8,
};

// Marks an attribute whose payload starts with a name. Table and array entries carry it; a
// message's own attributes must not.
constexpr uint32_t kExtendedBit = 0x80000000u;
// The low 24 bits hold the length, which counts the header and payload but not the padding.
constexpr uint32_t kLenMask = 0x00ffffffu;

// Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8.
size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

void putU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
void putU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
// The readers check no bounds; callers make sure that enough bytes are there.
uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t getU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint64_t getU64(const uint8_t* p) { return static_cast<uint64_t>(getU32(p)) << 32 | getU32(p + 4); }

// Appends one attribute (header, payload, padding).
void putAttr(std::vector<uint8_t>& out, uint32_t idBits, std::span<const uint8_t> payload) {
  // A payload of 5 bytes is written with length 9 and takes up 12 bytes with its padding. The
  // length is not masked, so an oversized payload would spill into the type bits.
  putU32(out, idBits | static_cast<uint32_t>(kBlobHeaderBytes + payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  // Pads by the size of the whole buffer, so out must start empty or at a multiple of four. Each
  // call leaves it that way.
  out.resize(align4(out.size()), 0);
}

// Walks the attributes of a container body; fn(idBits, payload) returns an error to stop.
template <class F>
base::Error walkAttrs(std::span<const uint8_t> body, F&& fn) {
  size_t off = 0;
  while (off < body.size()) {
    if (body.size() - off < kBlobHeaderBytes) return Errorf("ubus frame: attribute header cut short at %d", off);
    const uint32_t word = getU32(body.data() + off);
    const size_t len = word & kLenMask;
    // The lower bound also guarantees progress, since a length of 0 would keep the loop in place
    // forever.
    if (len < kBlobHeaderBytes || len > body.size() - off) {
      return Errorf("ubus frame: attribute length %d out of range at %d", len, off);
    }
    if (auto err = fn(word & ~kLenMask, body.subspan(off + kBlobHeaderBytes, len - kBlobHeaderBytes))) return err;
    // The last attribute may come without its padding: with length 9 in a 9-byte body the step is
    // 9, not 12, and the walk ends cleanly.
    off += std::min(align4(len), body.size() - off);
  }
  return {};
}

// Declared ahead because encodeEntry and encodeEntries call each other for nested values.
Result<std::vector<uint8_t>> encodeEntries(const nlohmann::json& v, size_t depth);

base::Error encodeEntry(std::vector<uint8_t>& out, std::string_view name, const nlohmann::json& v, size_t depth) {
  // The name's length is stored in 16 bits.
  if (name.size() > 0xffff) return Errorf("ubus frame: key of %d bytes too long", name.size());
  std::vector<uint8_t> p;
  putU16(p, static_cast<uint16_t>(name.size()));
  p.insert(p.end(), name.begin(), name.end());
  p.push_back(0);
  // The name header is padded so that the value starts aligned. "config" takes 2 + 6 + 1 = 9
  // bytes, padded to 12.
  p.resize(align4(p.size()), 0);
  uint8_t type = kBmUnspec;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      break;
    case nlohmann::json::value_t::boolean:
      // The wire has no boolean type, so decodeEntry reads every 8-bit value back as true or
      // false.
      type = kBmInt8;
      p.push_back(v.get<bool>() ? 1 : 0);
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: {
      // Such a number does not fit a signed 64-bit value, so it travels as a double and may lose
      // its low digits.
      if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        type = kBmDouble;
        double d = v.get<double>();
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        putU64(p, bits);
        break;
      }
      const int64_t i = v.get<int64_t>();
      // The smallest fitting type is chosen: 2147483647 goes as 32 bits, 2147483648 as 64.
      if (i >= INT32_MIN && i <= INT32_MAX) {
        type = kBmInt32;
        putU32(p, static_cast<uint32_t>(static_cast<int32_t>(i)));
      } else {
        type = kBmInt64;
        putU64(p, static_cast<uint64_t>(i));
      }
      break;
    }
    case nlohmann::json::value_t::number_float: {
      type = kBmDouble;
      double d = v.get<double>();
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      putU64(p, bits);
      break;
    }
    case nlohmann::json::value_t::string: {
      type = kBmString;
      const auto& s = v.get_ref<const std::string&>();
      p.insert(p.end(), s.begin(), s.end());
      // Readers take the string up to its first zero byte, so text with an embedded zero comes
      // back shortened.
      p.push_back(0);
      break;
    }
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array: {
      type = v.is_object() ? kBmTable : kBmArray;
      auto body = encodeEntries(v, depth + 1);
      if (!body) return body.error();
      p.insert(p.end(), body->begin(), body->end());
      break;
    }
    case nlohmann::json::value_t::binary:
      return Errorf("ubus frame: binary value not encodable");
  }
  // Checked here because putAttr does not look at the size. The limit covers the name header as
  // well as the value.
  if (kBlobHeaderBytes + p.size() > kLenMask) return Errorf("ubus frame: value of %d bytes too long", p.size());
  putAttr(out, kExtendedBit | static_cast<uint32_t>(type) << 24, p);
  return {};
}

Result<std::vector<uint8_t>> encodeEntries(const nlohmann::json& v, size_t depth) {
  // The top-level table is depth 0, and each nested table or array adds one. This bounds the
  // recursion, and the decoder applies the same limit.
  if (depth > kMaxTableDepth) return Errorf("ubus frame: arguments nested deeper than %d", kMaxTableDepth);
  std::vector<uint8_t> out;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (auto err = encodeEntry(out, it.key(), it.value(), depth)) return err;
    }
  } else {
    for (const auto& e : v) {
      // Array elements carry an empty name, since the format puts a name header on them too.
      if (auto err = encodeEntry(out, "", e, depth)) return err;
    }
  }
  return out;
}

base::Error decodeEntries(std::span<const uint8_t> body, bool table, nlohmann::json& out, size_t depth);

base::Error decodeEntry(uint32_t idBits, std::span<const uint8_t> p, std::string& name, nlohmann::json& v,
                        size_t depth) {
  if (!(idBits & kExtendedBit)) return Errorf("ubus frame: table entry without a name header");
  // The least possible name header is two length bytes and the closing zero.
  if (p.size() < 3) return Errorf("ubus frame: entry of %d bytes has no name header", p.size());
  const size_t nameLen = getU16(p.data());
  const size_t hdr = align4(2 + nameLen + 1);
  // The size test comes first, so the byte at 2 + nameLen is known to lie inside the payload when
  // it is read.
  if (hdr > p.size() || p[2 + nameLen] != 0) return Errorf("ubus frame: entry name of %d bytes out of range", nameLen);
  name.assign(reinterpret_cast<const char*>(p.data()) + 2, nameLen);
  const auto d = p.subspan(hdr);
  const uint8_t type = (idBits >> 24) & 0x7f;
  // Sets a lower bound only; extra bytes after a number are ignored.
  auto need = [&](size_t n) -> base::Error {
    if (d.size() < n) return Errorf("ubus frame: value of type %d has %d bytes", type, d.size());
    return {};
  };
  switch (type) {
    case kBmUnspec:
      v = nullptr;
      return {};
    case kBmArray:
    case kBmTable:
      if (depth >= kMaxTableDepth) return Errorf("ubus frame: reply nested deeper than %d", kMaxTableDepth);
      // The container is created before its entries are read, so an empty one comes back as {} or
      // [] and not as null.
      v = type == kBmTable ? nlohmann::json::object() : nlohmann::json::array();
      return decodeEntries(d, type == kBmTable, v, depth + 1);
    case kBmString:
      if (d.empty() || d.back() != 0) return Errorf("ubus frame: string without its end mark");
      v = std::string(reinterpret_cast<const char*>(d.data()), strnlen(reinterpret_cast<const char*>(d.data()), d.size()));
      return {};
    case kBmInt64:
      if (auto err = need(8)) return err;
      v = static_cast<int64_t>(getU64(d.data()));
      return {};
    case kBmInt32:
      if (auto err = need(4)) return err;
      // The signed cast restores negative numbers: 0xffffffff reads as -1.
      v = static_cast<int32_t>(getU32(d.data()));
      return {};
    case kBmInt16:
      if (auto err = need(2)) return err;
      v = static_cast<int16_t>(getU16(d.data()));
      return {};
    case kBmInt8:
      if (auto err = need(1)) return err;
      v = d[0] != 0;
      return {};
    case kBmDouble: {
      if (auto err = need(8)) return err;
      const uint64_t bits = getU64(d.data());
      double f;
      std::memcpy(&f, &bits, 8);
      // The first test catches NaN. The second catches infinity, because infinity minus itself is
      // NaN and so differs from 0.
      if (f != f || f - f != 0) {
        v = nullptr;  // JSON has no NaN or infinity
      } else {
        v = f;
      }
      return {};
    }
    default:
      return Errorf("ubus frame: unknown value type %d", type);
  }
}

// Adds the decoded entries to out, which must already be an object or an array to match table.
// After an error out may be partly filled.
base::Error decodeEntries(std::span<const uint8_t> body, bool table, nlohmann::json& out, size_t depth) {
  return walkAttrs(body, [&](uint32_t idBits, std::span<const uint8_t> p) -> base::Error {
    std::string name;
    nlohmann::json v;
    if (auto err = decodeEntry(idBits, p, name, v, depth)) return err;
    if (table) {
      // A repeated name overwrites the earlier value. In arrays the names are dropped and the
      // order is kept.
      out[name] = std::move(v);
    } else {
      out.push_back(std::move(v));
    }
    return {};
  });
}

}  // namespace

// Returns the first attribute with this id, or null. The pointer goes into attrs and is valid only
// while that list is left unchanged.
const WireAttr* WireMessage::Find(uint8_t id) const {
  for (const auto& a : attrs) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

std::vector<uint8_t> EncodeMessage(const WireMessage& m) {
  std::vector<uint8_t> body;
  // Ids are cut to seven bits so that the name-header bit stays clear.
  for (const auto& a : m.attrs) putAttr(body, static_cast<uint32_t>(a.id & 0x7f) << 24, a.payload);
  std::vector<uint8_t> out;
  out.reserve(kMsgHeaderBytes + kBlobHeaderBytes + body.size());
  out.push_back(m.version);
  out.push_back(m.type);
  putU16(out, m.seq);
  putU32(out, m.peer);
  // The container's own word has no id bits, only the length. The body is already a multiple of
  // four, so no padding follows.
  putU32(out, static_cast<uint32_t>(kBlobHeaderBytes + body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Needs only the first bytes of a message, so a reader can learn the full size before fetching the
// rest. The result counts the message header too: a container length of 20 gives 8 + 20 = 28.
Result<size_t> MessageLength(std::span<const uint8_t> head) {
  if (head.size() < kMsgHeaderBytes + kBlobHeaderBytes) return Errorf("ubus frame: header cut short at %d bytes", head.size());
  const uint32_t word = getU32(head.data() + kMsgHeaderBytes);
  if (word & ~kLenMask) return Errorf("ubus frame: message container has id bits %#x", word & ~kLenMask);
  const size_t len = word & kLenMask;
  if (len < kBlobHeaderBytes) return Errorf("ubus frame: container length %d below its header", len);
  const size_t total = kMsgHeaderBytes + align4(len);
  if (total > kMaxMessageBytes) return Errorf("ubus frame: message of %d bytes exceeds %d", total, kMaxMessageBytes);
  return total;
}

Result<WireMessage> DecodeMessage(std::span<const uint8_t> bytes) {
  auto total = MessageLength(bytes);
  if (!total) return total.error();
  // The span must hold exactly one message, with padding; leftover bytes are an error.
  if (*total != bytes.size()) return Errorf("ubus frame: message of %d bytes, %d given", *total, bytes.size());
  WireMessage m;
  m.version = bytes[0];
  m.type = bytes[1];
  m.seq = getU16(bytes.data() + 2);
  m.peer = getU32(bytes.data() + 4);
  // The unpadded length is used here, so the container's trailing padding is not read as another
  // attribute.
  const size_t len = getU32(bytes.data() + kMsgHeaderBytes) & kLenMask;
  const auto body = bytes.subspan(kMsgHeaderBytes + kBlobHeaderBytes, len - kBlobHeaderBytes);
  auto err = walkAttrs(body, [&](uint32_t idBits, std::span<const uint8_t> p) -> base::Error {
    if (idBits & kExtendedBit) return Errorf("ubus frame: message attribute with a name header");
    // The payload is copied, so the message does not depend on the input buffer afterwards.
    m.attrs.push_back(WireAttr{static_cast<uint8_t>(idBits >> 24), std::vector<uint8_t>(p.begin(), p.end())});
    return {};
  });
  if (err) return err;
  return m;
}

WireAttr StringAttr(uint8_t id, std::string_view s) {
  WireAttr a{id, std::vector<uint8_t>(s.begin(), s.end())};
  a.payload.push_back(0);
  return a;
}

WireAttr U32Attr(uint8_t id, uint32_t v) {
  WireAttr a{id, {}};
  putU32(a.payload, v);
  return a;
}

Result<std::string> AttrString(const WireAttr& a) {
  // Requires the closing zero that StringAttr adds. The text returned leaves it out.
  if (a.payload.empty() || a.payload.back() != 0) return Errorf("ubus frame: attribute %d is not a string", a.id);
  const char* p = reinterpret_cast<const char*>(a.payload.data());
  return std::string(p, strnlen(p, a.payload.size()));
}

Result<uint32_t> AttrU32(const WireAttr& a) {
  // Demands exactly four bytes, stricter than the numbers inside tables.
  if (a.payload.size() != 4) return Errorf("ubus frame: attribute %d has %d bytes, want 4", a.id, a.payload.size());
  return getU32(a.payload.data());
}

// Returns the entries without a header of their own, ready to be an attribute's payload. Null
// gives no bytes, just as an empty object does.
Result<std::vector<uint8_t>> EncodeTable(const nlohmann::json& object) {
  if (object.is_null()) return std::vector<uint8_t>{};
  if (!object.is_object()) return Errorf("ubus frame: arguments are not an object");
  return encodeEntries(object, 0);
}

// The reverse of EncodeTable: an empty payload gives {}, and an error discards whatever was
// decoded before it.
Result<nlohmann::json> DecodeTable(std::span<const uint8_t> payload) {
  nlohmann::json out = nlohmann::json::object();
  if (auto err = decodeEntries(payload, true, out, 0)) return err;
  return out;
}

}  // namespace rodiravo::nusp::platforms::ubus
