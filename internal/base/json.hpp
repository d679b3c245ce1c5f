// Helpers over nlohmann::json for outside input: parsing with a nesting
// bound and errors instead of exceptions, and field getters whose errors
// name the field. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::base {

// Parses JSON text; nesting deeper than maxDepth, bad syntax and trailing
// data are errors ("json: ...").
Result<nlohmann::json> ParseJSON(std::string_view text, size_t maxDepth = 64);
Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text, size_t maxDepth = 64);
// Like ParseJSON, but arrays and objects nested deeper than keepDepth are
// left out of the result instead of failing it: for documents whose known
// keys sit near the top and whose unknown ones may nest without limit.
Result<nlohmann::json> ParseJSONPruned(std::string_view text, size_t keepDepth);

// Field getters: a missing field or a wrong type is an error naming the
// field (`field "key": missing`, `field "key": want string, got number`).
Result<std::string> GetString(const nlohmann::json& j, std::string_view key);
Result<int64_t> GetInt(const nlohmann::json& j, std::string_view key);
Result<uint64_t> GetUint(const nlohmann::json& j, std::string_view key);
Result<double> GetNumber(const nlohmann::json& j, std::string_view key);
Result<bool> GetBool(const nlohmann::json& j, std::string_view key);
Result<nlohmann::json> GetObject(const nlohmann::json& j, std::string_view key);
Result<nlohmann::json> GetArray(const nlohmann::json& j, std::string_view key);
// Optional variants: a missing or null field gives the fallback; a wrong type is still an error.
Result<std::string> GetStringOr(const nlohmann::json& j, std::string_view key, std::string_view fallback);
Result<int64_t> GetIntOr(const nlohmann::json& j, std::string_view key, int64_t fallback);
Result<uint64_t> GetUintOr(const nlohmann::json& j, std::string_view key, uint64_t fallback);
Result<bool> GetBoolOr(const nlohmann::json& j, std::string_view key, bool fallback);
// An object or array member in place (no copy): nullptr when missing or
// null, an error when of another type.
Result<const nlohmann::json*> FindObjectOr(const nlohmann::json& j, std::string_view key);
Result<const nlohmann::json*> FindArrayOr(const nlohmann::json& j, std::string_view key);
// The getters' error for a value of the wrong type (`field "key": want
// string, got number`), for readers that walk values themselves.
Error WrongTypeError(std::string_view key, std::string_view want, const nlohmann::json& v);

// A document whose bulk is one array, the member `key` of its top object,
// read one element at a time: each element goes to each() as soon as it
// is complete and is dropped after, so memory holds one element, not the
// document. An error of each() ends the read and comes back; bad syntax,
// nesting deeper than maxDepth, a top value that is no object and a `key`
// that is no array are errors.
Error ForEachJSONArrayElement(std::string_view text, std::string_view key, size_t maxDepth,
                              const std::function<Error(size_t index, const nlohmann::json& element)>& each);

// Compact text with object keys sorted (nlohmann::json keeps keys sorted);
// invalid UTF-8 in strings is replaced rather than thrown.
std::string DumpOrdered(const nlohmann::json& j, int indent = -1);
// Compact text in insertion order.
std::string DumpOrdered(const nlohmann::ordered_json& j, int indent = -1);

// Lenient readers into existing values, in the manner of Go's
// encoding/json: null leaves the value as it is, a value of another type
// answers false (the caller fails the whole decoding), unknown keys are
// the caller's business. Keys are handed over as spelled.
template <class J, class F>
bool ReadObjectFields(const J& v, F&& field) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!field(it.key(), it.value())) return false;
  }
  return true;
}

template <class J>
bool ReadString(const J& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.template get<std::string>();
  return true;
}

template <class J>
bool ReadBool(const J& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.template get<bool>();
  return true;
}

// Integers only; an unsigned value beyond int64 answers false.
template <class J>
bool ReadInt(const J& v, int64_t& out) {
  if (v.is_null()) return true;
  if (v.is_number_unsigned()) {
    uint64_t u = v.template get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (!v.is_number_integer()) return false;
  out = v.template get<int64_t>();
  return true;
}

// JSON text as Go's encoder writes it: "<", ">", "&", U+2028 and U+2029
// escaped as \u003c and so on (they occur only inside strings).
std::string EscapeJSONLikeGo(const std::string& json);
// The command line's JSON output: two-blank indentation, Go's escapes, a
// final line feed.
std::string JSONOutputForm(const nlohmann::ordered_json& j);

}  // namespace rodiravo::base
