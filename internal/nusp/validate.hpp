// Validation of values against the schema's parameter rows: the refusal
// type ValidationError, the per-parameter validation records, the field
// and message checks, and message decoding with the check.
//
// The validation index is built once at start and read-only afterwards;
// every check may run on any number of tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/result.hpp"
#include "internal/nusp/decode_budget.hpp"
#include "internal/nusp/registry.hpp"
#include "internal/nusp/schema.hpp"
#include "internal/nusp/values.hpp"

namespace re2 {
class RE2;
}

namespace rodiravo::nusp {

// A schema refusal; carried as the payload of the returned base::Error
// (find it with base::As<ValidationError>).
struct ValidationError {
  std::string Path;  // empty for a message-level refusal
  std::string Reason;

  // "nusp: invalid message: <reason>" or "nusp: invalid <path>: <reason>".
  std::string Text() const;
};

base::Error NewValidationError(std::string path, std::string reason);

extern const base::Error& ErrNilMessage;  // "nusp: nil message"

// Facts of one parameter row, computed once at start; views into the row,
// which outlives the index.
struct safeParamInfo {
  const Param& param;
  size_t index = 0;
  std::shared_ptr<const re2::RE2> pattern = nullptr;  // null when the row has none
  TypeTag expectedTag = TypeTag::kString;
  bool expectsBase64String = false;
  bool listPathRef = false;
  bool listCIDR = false;
};

struct stringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Exact row path (case-sensitive, untrimmed) -> record: the records in one
// array and an open-addressed table of positions, as it is held for the
// whole process.
class SafeParamIndex {
 public:
  // The record of the row spelled exactly as path; null when there is none.
  const safeParamInfo* find(std::string_view path) const;
  size_t size() const { return size_; }

 private:
  friend SafeParamIndex buildSafeParamIndex(std::span<const Param> params);
  struct Slot {
    uint32_t hash = 0;  // lower half of the path's hash
    uint32_t info = 0;  // record + 1; 0 = empty
  };
  std::vector<safeParamInfo> infos_;
  std::vector<Slot> slots_;
  size_t size_ = 0;  // distinct paths
};

// Stops the process when a pattern does not compile (built-in rows only).
// The index points into the rows: they must stay in place while it is used.
SafeParamIndex buildSafeParamIndex(std::span<const Param> params);

struct SafeParamLookup {
  std::string matched;  // the path itself, or its schema form
  const safeParamInfo* info = nullptr;
};
SafeParamLookup lookupSafeParam(const SafeParamIndex& index, std::string_view path);
// Against the process schema.
SafeParamLookup lookupSafeParam(std::string_view path);

// "null", "false", ..., "list"; "tag-<n>" for other tags.
std::string tagName(TypeTag tag);

// The checks against the process schema and registry.
base::Error ValidateFieldFast(const Field& field);
base::Error ValidateMessageFast(const Message* msg);
inline base::Error ValidateMessageFast(const Message& msg) { return ValidateMessageFast(&msg); }
// The same for a message whose every value has passed the checks of the
// row its path finds: the values are not checked again. rows[i], when not
// null, is the entry field i's own path is at in the process schema, and
// field i's id the registry's id of that path; such a field's path and id
// are not looked up again.
base::Error validateBuiltMessage(const Message& msg, std::span<const safeParamInfo* const> rows);

// The same checks against a given index and registry (tests, tools).
base::Error validateField(const SafeParamIndex& index, const Registry& registry, const Field& field);
base::Error validateMessage(const SafeParamIndex& index, const Registry& registry, const Message* msg);
// The checks of a value against the row its path was found at.
base::Error validateValueFor(const safeParamInfo& row, std::string_view path, const Value& v);

// Decodes one record with the shared decoder (unknown ids skipped) and
// checks the message; the first error is returned, never a message with it.
base::Result<Message> DecodeMessage(std::span<const uint8_t> record);
// The same within the caller's decode budget.
base::Result<Message> DecodeMessage(std::span<const uint8_t> record, DecodeBudget& budget);
// Encodes with the shared plain or compressing encoder; no check of its own.
std::vector<uint8_t> encodeMessageValidated(const Message& msg, bool compress);

}  // namespace rodiravo::nusp
