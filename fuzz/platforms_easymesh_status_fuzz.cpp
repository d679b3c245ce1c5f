// The EasyMesh console's status report through the parser and the details
// writer; the first line is taken as the host name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/nusp/platforms/mesh/easymesh_status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rodiravo::nusp::platforms;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view host = text.substr(0, text.find('\n'));
  if (auto s = parseEasyMeshConsoleStatus(text, host)) {
    rodiravo::nusp::Message m;
    appendEasyMeshConsoleDetails(&m, "Device.NUSP_MeshTelemetry.EasyMesh.1.", *s);
  }
  (void)normalizedEasyMeshHostname(host);
  return 0;
}
