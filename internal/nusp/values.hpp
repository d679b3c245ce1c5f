// Data-model values: Value (a small tagged union), Field (path + value +
// registry id) and Message (device id, optional timestamp, ordered fields).
//
// A Value is immutable once built; copies share its list. Messages are not
// safe for concurrent change: one task builds a message and hands it on.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.hpp"

namespace rodiravo::nusp {

// Nanoseconds since the Unix epoch, UTC.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;
using ByteView = std::span<const uint8_t>;

// One byte on the wire; values outside 0..14 may appear in hand-built or
// hostile data and are handled, never assumed away.
enum class TypeTag : uint8_t {
  kNull = 0,
  kFalse = 1,
  kTrue = 2,
  kUint = 3,
  kInt = 4,
  kFloat = 5,
  kString = 6,
  kBytes = 7,
  kTime = 8,
  kIP4 = 9,
  kIP6 = 10,
  kIP4Prefix = 11,
  kIP6Prefix = 12,
  kMAC = 13,
  kList = 14,
};
inline constexpr uint8_t kMaxTypeTag = 14;

// "null", "false", ..., "list"; "unknown" for tags above 14.
std::string_view TypeTagName(TypeTag tag);

// The tag a parameter of the given schema type expects ("boolean" -> kFalse,
// "unsignedInt" -> kUint, anything unknown -> kString). Case-sensitive.
TypeTag TagForParamType(std::string_view schemaType);

class Value {
 public:
  Value() = default;

  TypeTag Tag = TypeTag::kNull;

  // None of the accessors check the tag except AsBool.
  bool AsBool() const { return Tag == TypeTag::kTrue; }
  uint64_t AsUint() const { return static_cast<uint64_t>(ival_); }
  int64_t AsInt() const { return ival_; }
  double AsFloat() const { return fval_; }
  // The byte string as text (views and references point into this value).
  const std::string& AsString() const { return blob_; }
  ByteView AsBytes() const {
    return {reinterpret_cast<const uint8_t*>(blob_.data()), blob_.size()};
  }
  Instant AsTime() const { return Instant(std::chrono::nanoseconds(ival_)); }
  std::optional<std::array<uint8_t, 4>> AsIP4() const;
  std::optional<std::array<uint8_t, 16>> AsIP6() const;
  const std::vector<Value>& AsList() const;

  // {"tag":N,"value":...}; fails only for a NaN or infinite float.
  base::Result<std::string> MarshalJSON() const;

  // Same tag and same meaningful content (floats compared by ==).
  friend bool operator==(const Value& a, const Value& b);

  // Raw constructor for decoders: the caller guarantees the parts fit the
  // tag (fixed widths for tags 9..13). Not for general use.
  static Value FromParts(TypeTag tag, int64_t ival, double fval, std::string blob,
                         std::vector<Value> list = {});

 private:
  friend Value Bool(bool);
  friend Value Uint(uint64_t);
  friend Value Int(int64_t);
  friend Value Float(double);
  friend Value String(std::string_view);
  friend Value Bytes(ByteView);
  friend Value Time(Instant);
  friend Value MAC(ByteView);
  friend Value List(std::vector<Value>);
  friend Value IP4(ByteView);
  friend Value IP6(ByteView);
  friend Value IP4Prefix(ByteView, ByteView);
  friend Value IP6Prefix(ByteView, ByteView);

  int64_t ival_ = 0;
  double fval_ = 0;
  std::string blob_;
  std::shared_ptr<const std::vector<Value>> list_;
};

Value Bool(bool b);
Value Uint(uint64_t u);
Value Int(int64_t i);
Value Float(double f);
Value String(std::string_view s);
Value Bytes(ByteView b);
inline Value Bytes(std::string_view b) {
  return Bytes(ByteView(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}
Value Time(Instant t);
// First six bytes, zero-filled when fewer are given.
Value MAC(ByteView hw);
Value List(std::vector<Value> items);
// The 4-byte form (a 4-byte address, or the last 4 of an IPv4-mapped
// 16-byte one); null otherwise.
Value IP4(ByteView addr);
// The 16-byte form (IPv4-mapped for a 4-byte address); null for other lengths.
Value IP6(ByteView addr);
// Address form plus one byte of prefix length counted from a canonical mask
// (0 for a mask that is not canonical).
Value IP4Prefix(ByteView addr, ByteView mask);
Value IP6Prefix(ByteView addr, ByteView mask);

// The one text form of a value (used to compare old and new values).
std::string ValueToString(const Value& v);

class Field {
 public:
  Field() = default;
  Field(std::string path, Value val) : Path(std::move(path)), Val(std::move(val)) {}
  Field(uint16_t id, std::string path, Value val)
      : Path(std::move(path)), Val(std::move(val)), id_(id) {}

  std::string Path;
  Value Val;

  // Registry id of Path, 0 when the field has none.
  uint16_t ID() const { return id_; }
  void ResetID() { id_ = 0; }

 private:
  uint16_t id_ = 0;
};

class Message {
 public:
  Message() = default;
  // Copies carry the fields, not the path index (rebuilt on demand).
  Message(const Message& other);
  Message& operator=(const Message& other);
  // A moved-from message is empty and usable.
  Message(Message&& other) noexcept;
  Message& operator=(Message&& other) noexcept;

  std::string DeviceID;
  std::optional<Instant> Timestamp;

  // Fields in insertion order.
  const std::vector<Field>& Fields() const { return fields_; }
  // Direct access for decoders and bulk edits; drops the path index, which
  // the next Set rebuilds once.
  std::vector<Field>& MutableFields() {
    index_.clear();
    indexed_ = 0;
    return fields_;
  }

  // Replaces the value of the first field with this exact path (keeping its
  // id and place) or appends a field with the registry id of the path.
  void Set(std::string_view path, Value v);
  void SetBool(std::string_view path, bool b) { Set(path, Bool(b)); }
  void SetUint(std::string_view path, uint64_t u) { Set(path, Uint(u)); }
  void SetInt(std::string_view path, int64_t i) { Set(path, Int(i)); }
  void SetString(std::string_view path, std::string_view s) { Set(path, String(s)); }
  void SetTime(std::string_view path, Instant t) { Set(path, Time(t)); }

  // The value of the first field with this exact path.
  std::optional<Value> Get(std::string_view path) const;

  void ResetAllFieldIDs() {
    for (auto& f : fields_) f.ResetID();
  }

 private:
  // Open-addressing table of field positions (first occurrence of each
  // path), covering fields_[0, indexed_).
  struct Slot {
    uint32_t pos;  // position + 1; 0 = empty
    uint32_t hash;
  };
  void catchUpIndex();
  void indexInsert(uint32_t pos, uint32_t hash);
  const Field* indexFind(std::string_view path, uint32_t hash) const;
  void rehash(size_t slots);

  std::vector<Field> fields_;
  std::vector<Slot> index_;
  size_t indexed_ = 0;
};

inline Message NewMessage() { return Message{}; }

}  // namespace rodiravo::nusp
