// Quote / Unquote / TrimSpace / Sprintf: never crash; Quote's output is
// ASCII-safe where it must be and unquotes back to the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"

using namespace rodiravo::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const std::string q = Quote(s);
  if (!ValidUTF8(q)) std::abort();
  auto back = Unquote(q);
  if (!back || *back != s) std::abort();
  if (auto u = Unquote(s)) {
    (void)Quote(*u);
  }
  const std::string_view t = TrimSpace(s);
  if (t.size() > s.size()) std::abort();
  // The input as a format string with a few arguments.
  (void)Sprintf(s, 1, "x", 2.5, true, std::vector<int>{1, 2});
  return 0;
}
