// Request frames from the wire: never crash; a frame that parses and passes
// the checks encodes again, and that encoding decodes without error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/nusp/agent_frame.hpp"
#include "internal/nusp/schema_tables.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rodiravo::nusp::InitSchema();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rodiravo::nusp;
  auto d = DecodeUSPAgentRequest({data, size});
  if (d.Err) return 0;
  auto again = EncodeUSPAgentRequest(d.Request);
  if (!again) std::abort();
  auto back = DecodeUSPAgentRequest(*again);
  if (back.Err || back.Request.ID != d.Request.ID || back.Request.Method != d.Request.Method) std::abort();
  return 0;
}
