// Helpers over nlohmann::json for outside input: parsing with a nesting
// bound and errors instead of exceptions, and field getters whose errors
// name the field. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The kind of a value in Go's words, as decoding errors name it: "object",
// "array", "string", "bool", "number" or "null".
template <class J>
const char* JSONKindName(const J& v) {
  switch (v.type()) {
    case J::value_t::object: return "object";
    case J::value_t::array: return "array";
    case J::value_t::string: return "string";
    case J::value_t::boolean: return "bool";
    case J::value_t::null: return "null";
    default: return "number";
  }
}

// How a reader matches member names.
enum class KeyMatch {
  Exact,
  // Go's encoding/json rule, by which the files of earlier versions and the
  // console's clients were read: of the members whose names equal the key
  // without regard to ASCII letter case, the last in the document's order
  // that is not null. (A nlohmann::json keeps its members sorted by name,
  // where an all lower-case name comes after its other spellings and wins.)
  FoldCase,
};

// The project's JSON field reader: reads named members of one object into
// existing values, with one rule for every format. A missing or null
// member leaves the value as it is; unknown members are ignored; a member
// of another type is an error ("json: cannot unmarshal string into field
// port of type int64") and the first error sticks (later reads do
// nothing), so a decoder reads every field and asks Err() once. A value
// that is neither an object nor null is an error at construction ("json:
// cannot unmarshal array into a value of type <what>"); null reads as an
// object without members. Holds a reference: the value must outlive it.
template <class J>
class BasicFieldReader {
 public:
  BasicFieldReader(const J& j, std::string_view what, KeyMatch match = KeyMatch::Exact);

  // The member named key under the reader's match, nullptr when missing
  // or null.
  const J* Find(std::string_view key) const;

  void String(std::string_view key, std::string& out);
  void Bool(std::string_view key, bool& out);
  void Bool(std::string_view key, std::optional<bool>& out);
  void Int(std::string_view key, int64_t& out);
  void Uint(std::string_view key, uint64_t& out);
  void Number(std::string_view key, double& out);
  // Null elements read as empty strings.
  void Strings(std::string_view key, std::vector<std::string>& out);
  // An array whose elements decode(element, T&) reads (an Error, nil when
  // it fits); its error ends the read, and out changes only when all fit.
  template <class T, class F>
  void List(std::string_view key, std::vector<T>& out, F&& decode);
  // A member that decode(value, T&) reads into a fresh T.
  template <class T, class F>
  void Optional(std::string_view key, std::optional<T>& out, F&& decode);
  // A member that read(value) takes in a form of its own (a list of
  // addresses, a time): false is a mismatch with the type named want.
  template <class F>
  void Custom(std::string_view key, std::string_view want, F&& read);

  // The first error, nil when every read fitted.
  const Error& Err() const { return err_; }
  // Records a decoder's own error (the first one sticks).
  void Fail(Error e);
  // "json: cannot unmarshal <kind> into field <key> of type <want>".
  static Error Mismatch(const J& v, std::string_view key, std::string_view want);

 private:
  const J* take(std::string_view key) const { return err_ ? nullptr : Find(key); }
  const J& j_;
  KeyMatch match_;
  Error err_;
};

using FieldReader = BasicFieldReader<nlohmann::json>;
using OrderedFieldReader = BasicFieldReader<nlohmann::ordered_json>;
extern template class BasicFieldReader<nlohmann::json>;
extern template class BasicFieldReader<nlohmann::ordered_json>;

template <class J>
template <class T, class F>
void BasicFieldReader<J>::List(std::string_view key, std::vector<T>& out, F&& decode) {
  const J* v = take(key);
  if (!v) return;
  if (!v->is_array()) return Fail(Mismatch(*v, key, "array"));
  std::vector<T> items;
  items.reserve(v->size());
  for (const J& e : *v) {
    T t{};
    if (Error err = decode(e, t)) return Fail(std::move(err));
    items.push_back(std::move(t));
  }
  out = std::move(items);
}

template <class J>
template <class T, class F>
void BasicFieldReader<J>::Optional(std::string_view key, std::optional<T>& out, F&& decode) {
  const J* v = take(key);
  if (!v) return;
  T t{};
  if (Error err = decode(*v, t)) return Fail(std::move(err));
  out = std::move(t);
}

template <class J>
template <class F>
void BasicFieldReader<J>::Custom(std::string_view key, std::string_view want, F&& read) {
  const J* v = take(key);
  if (v && !read(*v)) Fail(Mismatch(*v, key, want));
}

// Walks every member of an object used as a map, whose names are data
// (node ids, band names) rather than field names, so no reader can look
// them up: null is an empty map, a value of another type answers false, as
// does field(name, value) to end the walk. Records go through FieldReader.
template <class J, class F>
bool ReadObjectFields(const J& v, F&& field) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!field(it.key(), it.value())) return false;
  }
  return true;
}

// Lenient readers of one value into an existing one, in the manner of
// Go's encoding/json and the rule FieldReader applies to members: null
// leaves the value as it is, a value of another type answers false.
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
