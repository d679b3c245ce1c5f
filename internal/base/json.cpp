/*
 * Turns JSON text into nlohmann values, or into a stream of array elements, and reports parser
 * exceptions as Error values. The ordinary parsers scan the raw text for depth before building
 * anything, while the pruned one filters during the parse. Field access goes through Find, and the
 * variants with a fallback settle absence and null before they hand over to the strict getter. The
 * output side dumps values and then rewrites the finished text with Go's escapes.
 */
#include "internal/base/json.hpp"

#include <exception>

#include "internal/base/strings.hpp"

namespace rodiravo::base {
namespace {

// Nesting depth of arrays and objects, strings skipped; stops early past max.
bool DepthWithin(std::string_view text, size_t maxDepth) {
  // One pass without recursion. Bracket kinds are not matched, as syntax is the parser's concern.
  // For "[[1],[2]]" the count peaks at 2, so a maxDepth of 2 passes and 1 fails.
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Steps over the character after a backslash; otherwise an escaped quote would end the
      // string early and brackets inside it would be counted.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Not reached at zero, where the unsigned count would wrap; a stray closing bracket is left
      // for the parser to reject.
      --depth;
    }
  }
  return true;
}

// "[json.exception.parse_error.101] parse error at ..." -> "parse error at ...".
std::string LibraryMessage(const std::exception& e) {
  std::string_view w = e.what();
  if (const size_t p = w.find("] "); p != std::string_view::npos && !w.empty() && w[0] == '[') {
    w.remove_prefix(p + 2);
  }
  return std::string(w);
}

// Shared by both document types. The depth check comes first so that text nested too deep fails
// before any value is built.
template <class J>
Result<J> Parse(std::string_view text, size_t maxDepth) {
  if (!DepthWithin(text, maxDepth)) {
    return Error::New("json: nesting deeper than " + std::to_string(maxDepth));
  }
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Error::New("json: " + LibraryMessage(e));
  }
}

const char* TypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::binary: return "binary";
    case nlohmann::json::value_t::discarded: return "discarded";
    // Signed, unsigned and floating values all come here.
    default: return "number";
  }
}

Error FieldError(std::string_view key, std::string_view msg) {
  return Error::New("field " + Quote(key) + ": " + std::string(msg));
}

// The field, or nullptr when j is not an object or has no such key.
const nlohmann::json* Find(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  const auto it = j.find(key);
  // Points into j, so it holds only while j lives and this member stays in place.
  return it == j.end() ? nullptr : &*it;
}

}  // namespace

Error WrongTypeError(std::string_view key, std::string_view want, const nlohmann::json& v) {
  return FieldError(key, "want " + std::string(want) + ", got " + TypeName(v));
}

namespace {

Error WrongType(std::string_view key, std::string_view want, const nlohmann::json& v) {
  return WrongTypeError(key, want, v);
}

}  // namespace

Result<nlohmann::json> ParseJSON(std::string_view text, size_t maxDepth) {
  return Parse<nlohmann::json>(text, maxDepth);
}

Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text, size_t maxDepth) {
  return Parse<nlohmann::ordered_json>(text, maxDepth);
}

Result<nlohmann::json> ParseJSONPruned(std::string_view text, size_t keepDepth) {
  // The parser keeps its own nesting on the heap; only what is kept is built.
  const auto keep = [keepDepth](int depth, nlohmann::json::parse_event_t ev, nlohmann::json&) {
    // Scalars, keys and closings pass; whatever lies inside a refused container is dropped along
    // with it.
    if (ev != nlohmann::json::parse_event_t::object_start && ev != nlohmann::json::parse_event_t::array_start) {
      return true;
    }
    // depth counts the containers around the one now starting. With keepDepth 1, the outer array
    // of [[1,[2]],3] starts at 0 and stays, the inner one starts at 1 and goes, which leaves [3].
    return static_cast<size_t>(depth) < keepDepth;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), keep);
  } catch (const std::exception& e) {
    return Error::New("json: " + LibraryMessage(e));
  }
}

Result<std::string> GetString(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* v = Find(j, key);
  if (v == nullptr) return FieldError(key, "missing");
  if (!v->is_string()) return WrongType(key, "string", *v);
  return v->get<std::string>();
}

Result<int64_t> GetInt(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* v = Find(j, key);
  if (v == nullptr) return FieldError(key, "missing");
  if (v->is_number_integer()) {
    // is_number_integer is true for unsigned values too. Without this test 9223372036854775808
    // would wrap to a negative number in get<int64_t>.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return FieldError(key, "integer out of range");
    }
    return v->get<int64_t>();
  }
  // Goes by the stored type and not the value, so 2.0 is refused as well.
  if (v->is_number_float()) return FieldError(key, "want integer, got fraction");
  return WrongType(key, "integer", *v);
}

Result<uint64_t> GetUint(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* v = Find(j, key);
  if (v == nullptr) return FieldError(key, "missing");
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // The parser stores integers written without a minus sign as unsigned, so parsed numbers that
  // land here carry one, such as -3.
  if (v->is_number_integer()) return FieldError(key, "integer out of range");
  if (v->is_number_float()) return FieldError(key, "want integer, got fraction");
  return WrongType(key, "integer", *v);
}

Result<double> GetNumber(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* v = Find(j, key);
  if (v == nullptr) return FieldError(key, "missing");
  if (!v->is_number()) return WrongType(key, "number", *v);
  // Integers are accepted too; beyond 2^53 the conversion may round.
  return v->get<double>();
}

Result<bool> GetBool(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* v = Find(j, key);
  if (v == nullptr) return FieldError(key, "missing");
  if (!v->is_boolean()) return WrongType(key, "bool", *v);
  return v->get<bool>();
}

Result<nlohmann::json> GetObject(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* v = Find(j, key);
  if (v == nullptr) return FieldError(key, "missing");
  if (!v->is_object()) return WrongType(key, "object", *v);
  // Copies the whole subtree, so the result does not depend on j staying alive.
  return *v;
}

Result<nlohmann::json> GetArray(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* v = Find(j, key);
  if (v == nullptr) return FieldError(key, "missing");
  if (!v->is_array()) return WrongType(key, "array", *v);
  return *v;
}

Result<std::string> GetStringOr(const nlohmann::json& j, std::string_view key, std::string_view fallback) {
  const nlohmann::json* v = Find(j, key);
  if (v == nullptr || v->is_null()) return std::string(fallback);
  // Handing over to the strict getter keeps the type check and the error wording the same for
  // both.
  return GetString(j, key);
}

Result<int64_t> GetIntOr(const nlohmann::json& j, std::string_view key, int64_t fallback) {
  const nlohmann::json* v = Find(j, key);
  if (v == nullptr || v->is_null()) return fallback;
  return GetInt(j, key);
}

Result<uint64_t> GetUintOr(const nlohmann::json& j, std::string_view key, uint64_t fallback) {
  const nlohmann::json* v = Find(j, key);
  if (v == nullptr || v->is_null()) return fallback;
  return GetUint(j, key);
}

Result<const nlohmann::json*> FindObjectOr(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* v = Find(j, key);
  // This is a success holding a null pointer, so callers must test the Result first and then the
  // pointer.
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) return WrongType(key, "object", *v);
  return v;
}

Result<const nlohmann::json*> FindArrayOr(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* v = Find(j, key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_array()) return WrongType(key, "array", *v);
  return v;
}

Error ForEachJSONArrayElement(std::string_view text, std::string_view key, size_t maxDepth,
                              const std::function<Error(size_t, const nlohmann::json&)>& each) {
  if (!DepthWithin(text, maxDepth)) return Error::New("json: nesting deeper than " + std::to_string(maxDepth));
  using ev = nlohmann::json::parse_event_t;
  // Also serves as the stop flag. The callback cannot halt the parser, so after a failure the text
  // is still scanned, but step refuses all of it and each() is not called again.
  Error failed;
  bool topObject = false, inKey = false;
  size_t index = 0;
  // Depth 1 holds the top object's members, depth 2 the elements of its
  // arrays; returning false drops the value just read.
  const auto step = [&](int depth, ev e, nlohmann::json& parsed) {
    if (failed) return false;
    switch (e) {
      case ev::object_start:
        if (depth == 0) topObject = true;
        // Containers must be kept at their start, or the parser would skip their contents and no
        // element would arrive.
        return true;
      case ev::key:
        // The depth test ignores the same name further down: in {"y":{"list":[8]}} the inner
        // "list" comes at depth 2 and leaves inKey false.
        if (depth == 1) inKey = parsed.is_string() && parsed.get_ref<const std::string&>() == key;
        return true;
      case ev::array_start:
        return true;
      case ev::object_end:
      case ev::array_end:
      case ev::value:
        if (depth == 1 && inKey && !parsed.is_array()) failed = WrongType(key, "array", parsed);
        if (depth == 2 && inKey) {
          // The index is not reset for each array, so if the key occurs twice the second array
          // continues the numbering.
          failed = each(index++, parsed);
          return false;
        }
        // Deeper values may be parts of an element still being read. In {"list":[{"a":[2]}]} the 2
        // arrives at depth 4, its array closes at 3 and the element at 2. Finished members of the
        // top object, at depth 1, are dropped.
        return depth > 1;
    }
    return true;
  };
  try {
    // The callback takes each element as it is read; the document kept is empty.
    [[maybe_unused]] auto rest = nlohmann::json::parse(text.begin(), text.end(), step);
  } catch (const std::exception& e) {
    // The recorded failure came earlier in the text than the syntax error, so it takes precedence.
    if (failed) return failed;
    return Error::New("json: " + LibraryMessage(e));
  }
  if (failed) return failed;
  if (!topObject) return Error::New("json: want object at the top");
  // A document without the key also ends here: no calls and no error.
  return {};
}

Result<bool> GetBoolOr(const nlohmann::json& j, std::string_view key, bool fallback) {
  const nlohmann::json* v = Find(j, key);
  if (v == nullptr || v->is_null()) return fallback;
  return GetBool(j, key);
}

std::string DumpOrdered(const nlohmann::json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string DumpOrdered(const nlohmann::ordered_json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The encoder of the Go-era files escapes <, > and & and the two Unicode
// line separators inside strings; they cannot occur outside strings.
std::string EscapeJSONLikeGo(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      // The bytes E2 80 A8 or E2 80 A9 have matched here. Other characters that begin with E2,
      // such as the euro sign E2 82 AC, are copied byte by byte below.
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string JSONOutputForm(const nlohmann::ordered_json& j) {
  // Escaping has to follow the dump: escapes placed in the strings beforehand would have their
  // backslashes doubled.
  return EscapeJSONLikeGo(j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) + "\n";
}

}  // namespace rodiravo::base
