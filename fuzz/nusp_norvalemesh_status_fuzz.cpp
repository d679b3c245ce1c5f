// The nmeshd status decoder: never crash or throw on any document; an
// accepted one has schema 1 and writes its node rows within their limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/nusp/platforms/mesh/openwrt_norvalemesh.hpp"

using namespace rodiravo::nusp;
using namespace rodiravo::nusp::platforms;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  auto st = decodeNorvaleMeshStatus(s);
  if (!st) return 0;
  if (st->schema != 1) std::abort();
  for (const auto& n : st->nodes) {
    Message m;
    appendNorvaleMeshNode(m, "N.", false, n);
    // ID..ReportAge, at most 7 optional ones, 8 radio rows of 11 and 32 links of 17, two counts.
    if (m.Fields().size() > 7 + 7 + 8 * 11 + 32 * 17 + 2) std::abort();
  }
  (void)formatNorvaleMeshMAC(st->node_id);
  return 0;
}
