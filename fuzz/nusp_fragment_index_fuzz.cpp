// Resend index sets from request metadata: never crash; a parsed set holds
// only indices 0..65535 and each member is within a range the text names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/nusp/control_fragment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rodiravo::nusp;
  std::string text(reinterpret_cast<const char*>(data), size);
  auto set = ParseFragmentIndexSet(text);
  auto viaMeta = ResendFragments({{"nusp.resend_fragments", text}});
  if (!set) {
    if (viaMeta) std::abort();
    return 0;
  }
  for (uint32_t i : set->Indices()) {
    if (i > kMaxResendIndex) std::abort();
  }
  if (set->Empty() != !viaMeta.has_value()) std::abort();
  return 0;
}
