// Outside paths and records against the schema: selector resolution and
// its inverse, canonical paths, and decoding with validation must never
// crash, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "internal/nusp/schema_tables.hpp"
#include "internal/nusp/validate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rodiravo::nusp;
  static const Schema& schema = [] {
    InitSchema();
    return std::cref(GetSchema());
  }();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto sel = schema.Index.SelectorForPath(text)) {
    auto back = schema.Index.PathForSelector(sel->Code, sel->Instances);
    if (!back) __builtin_trap();  // a selector we made must resolve
  }
  (void)schema.Index.CanonicalPath(text);
  (void)EncodePathCode(text);
  (void)lookupSafeParam(text);
  (void)DecodeMessage(std::span<const uint8_t>(data, size));
  return 0;
}
