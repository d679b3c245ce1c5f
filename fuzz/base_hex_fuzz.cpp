// Hex decoding of outside input: never crashes; what decodes re-encodes to
// the same text in lower case.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/encoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rodiravo::base;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = HexDecode(in);
  if (!r) return 0;
  std::string back = HexEncode(*r);
  if (back.size() != in.size()) std::abort();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (back[i] != c) std::abort();
  }
  return 0;
}
