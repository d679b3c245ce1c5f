// Response frames from the wire: never crash; a frame that parses and
// passes the checks encodes again, and that encoding decodes the same way.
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
  auto d = DecodeUSPAgentResponse({data, size});
  if (d.Err) return 0;
  auto again = EncodeUSPAgentResponse(d.Response);
  if (!again) std::abort();
  auto back = DecodeUSPAgentResponse(*again);
  if (back.Err || back.Response.Error != d.Response.Error || back.Response.Metadata != d.Response.Metadata ||
      back.Response.Protocol != d.Response.Protocol || back.Response.SupportedDataModel != d.Response.SupportedDataModel) {
    std::abort();
  }
  return 0;
}
