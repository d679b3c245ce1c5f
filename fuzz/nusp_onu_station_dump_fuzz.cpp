// Station dumps of iw and iwpriv: never crash; one record per Station line
// with a MAC field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/strings.hpp"
#include "internal/nusp/fiberonu/fiberonu.hpp"

using namespace rodiravo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  auto st = nusp::fiberonu::parseStationDump(s);
  size_t blocks = 0;
  for (const auto& l : base::Split(s, "\n")) {
    auto t = base::TrimSpace(l);
    if (base::HasPrefix(t, "Station") && base::Fields(t).size() >= 2) blocks++;
  }
  if (st.size() != blocks) std::abort();
  for (const auto& x : st)
    if (x.mac.empty()) std::abort();
  return 0;
}
