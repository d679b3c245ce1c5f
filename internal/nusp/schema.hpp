// Schema rows (Object, Param, Limits), the three text forms of a data-model
// path, 64-bit path codes and path selectors, and the schema index Device.
//
// Everything here is built once at start and read-only afterwards; any
// number of tasks may look up codes, paths and selectors without locking.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace rodiravo::nusp {

// Data-model type name, compared byte for byte ("string", "unsignedInt", ...).
using ParamType = std::string;

inline constexpr std::string_view kReadOnly = "readOnly";
inline constexpr std::string_view kReadWrite = "readWrite";
inline constexpr std::string_view kWriteOnly = "writeOnly";

// Value limits of a parameter row; an open limit is absent (optionals) or
// zero/empty (lengths, item counts, enumeration, pattern).
struct Limits {
  std::optional<int64_t> Min;
  // On unsigned types read as an unsigned 64-bit number (-1 admits all).
  std::optional<int64_t> Max;
  std::optional<double> MinF;
  std::optional<double> MaxF;
  int64_t MinLength = 0;
  int64_t MaxLength = 0;
  std::vector<std::string> Enums;
  std::string Pattern;  // RE2; a match anywhere in the text passes
  int64_t MinItems = 0;
  int64_t MaxItems = 0;

  friend bool operator==(const Limits&, const Limits&) = default;
};

struct Object {
  std::string Path;  // schema form, ends with "."
  bool MultiInstance = false;
  std::string SinceVersion;
  std::string Description;

  friend bool operator==(const Object&, const Object&) = default;
};

struct Param {
  std::string Path;  // schema form, never ends with "."
  ParamType Type;
  std::string Access;  // "readOnly", "readWrite" or "writeOnly"
  std::string SinceVersion;
  std::string Description;
  nusp::Limits Limits;

  friend bool operator==(const Param&, const Param&) = default;
};

// The summary of the whole served model kept by the index.
struct ImportedModelSummary {
  std::string ID;
  std::string FileName;
  std::string Name;
  std::string ModelVersion;
  std::string Source;
  std::string SourceURL;
  int64_t ObjectCount = 0;
  int64_t ParamCount = 0;

  friend bool operator==(const ImportedModelSummary&, const ImportedModelSummary&) = default;
};

// JSON forms of the rows (keys as the rows define them; empty parts left out).
void to_json(nlohmann::ordered_json& j, const Limits& l);
void to_json(nlohmann::ordered_json& j, const Object& o);
void to_json(nlohmann::ordered_json& j, const Param& p);
void to_json(nlohmann::ordered_json& j, const ImportedModelSummary& s);

// Schema form of a path: every non-empty all-digit segment becomes "{i}".
// Neither trims nor changes case.
std::string canonicalParamPath(std::string_view path);
// Lookup key: surrounding white space removed, letters lower-cased.
std::string normalizeDeviceLookupPath(std::string_view path);
// Lookup key of the schema form (schema form first, then trim and lower).
std::string normalizeCanonicalDeviceLookupPath(std::string_view path);

// FNV-1a 64 of the canonical lookup key; 0 for an empty key, never 0 otherwise.
uint64_t EncodePathCode(std::string_view path);

// A path code plus one instance number per "{i}" segment (0 = left as "{i}").
struct PathSelector {
  uint64_t Code = 0;
  std::vector<uint64_t> Instances;

  friend bool operator==(const PathSelector&, const PathSelector&) = default;
};

std::optional<std::vector<uint64_t>> selectorInstancesFromPath(std::string_view path,
                                                               std::string_view schemaPath);
std::optional<std::string> applySelectorInstances(std::string_view schemaPath,
                                                  std::span<const uint64_t> instances);

// The schema index. Lookups ignore letter case and surrounding blanks.
class Device {
 public:
  Device() = default;

  std::string Root;
  ImportedModelSummary Summary;
  std::vector<Object> Objects;
  std::vector<Param> Params;

  // Every object and parameter path as spelled in its row, in byte order.
  std::vector<std::string> Paths() const;
  // The same as views into the rows.
  std::vector<std::string_view> PathViews() const;
  std::optional<uint64_t> PathCode(std::string_view path) const;
  // The path unchanged when it names a row, else its schema form when that
  // names one; nothing otherwise.
  std::optional<std::string> CanonicalPath(std::string_view path) const;
  std::optional<PathSelector> SelectorForPath(std::string_view path) const;
  std::optional<std::string> PathForSelector(uint64_t code,
                                             std::span<const uint64_t> instances) const;

  // The schema path of a code as spelled in its row, without copying.
  std::optional<std::string_view> SchemaPathOfCode(uint64_t code) const {
    const std::string* p = pathOfCode(code);
    if (p == nullptr) return std::nullopt;
    return std::string_view(*p);
  }

  // Positions of the row whose lookup key equals that of `path` (no schema
  // form is tried); nothing when there is none.
  std::optional<size_t> ObjectIndexOf(std::string_view path) const;
  std::optional<size_t> ParamIndexOf(std::string_view path) const;

 private:
  friend Device NewDevice(std::vector<Object>, std::vector<Param>, ImportedModelSummary);

  struct Entry {
    uint32_t keyRow = 0;  // row whose trimmed path spells the key
    int32_t object = -1;
    int32_t param = -1;
    uint64_t code = 0;  // 0 until assigned
  };
  // Eight bytes, not sixteen: the upper hash half only spares a key compare
  // now and then, and the table is held for the whole process.
  struct Slot {
    uint32_t hash = 0;   // lower half of the key hash
    uint32_t entry = 0;  // entry + 1; 0 = empty
  };
  struct CodeSlot {
    uint64_t code = 0;  // 0 = empty
    uint32_t row = 0;  // row whose path the code stands for
  };

  // Rows are numbered objects first, then parameters.
  const std::string& rowPath(uint32_t row) const {
    return row < Objects.size() ? Objects[row].Path : Params[row - Objects.size()].Path;
  }
  const Entry* find(std::string_view path) const;
  Entry& findOrAdd(uint32_t row);
  const std::string* pathOfCode(uint64_t code) const;

  std::vector<Entry> entries_;
  std::vector<Slot> slots_;
  std::vector<CodeSlot> codeSlots_;
  std::vector<uint32_t> sorted_;  // rows in byte order of their paths
};

// Builds the index; stops the process on a path-code collision.
Device NewDevice(std::vector<Object> objects, std::vector<Param> params,
                 ImportedModelSummary summary);

// Row-list operations of the assembly; inputs are left unchanged.
std::vector<Object> objectsWithoutPrefix(std::span<const Object> rows, std::string_view prefix);
std::vector<Param> paramsWithoutPrefix(std::span<const Param> rows, std::string_view prefix);
// Rows of all lists in order, each distinct path once; a repeated path
// replaces the earlier row's content at the earlier place.
std::vector<Param> concatUniqueParams(std::initializer_list<std::span<const Param>> lists);
std::vector<Param> concat(std::initializer_list<std::span<const Param>> lists);
std::vector<Object> concatObjects(std::initializer_list<std::span<const Object>> lists);

}  // namespace rodiravo::nusp
