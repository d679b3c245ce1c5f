// The EasyMesh vendor replies: the topology document through the reader,
// the parser, the forest repair and the writer, and the mode reply.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/nusp/platforms/mesh_topology.hpp"
#include "internal/nusp/platforms/mesh_vendor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rodiravo::nusp::platforms;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The snapshot is written, as the collector writes it, from a reply that
  // read as a topology: a refused reply writes nothing that depends on it.
  if (auto topo = parseOpenWrtRealTopo(text); topo.ok) {
    rodiravo::nusp::Message m;
    appendMeshSnapshot(&m, topo.protocol.empty() ? "EasyMesh" : topo.protocol, "OpenWrt", topo.root,
                       rodiravo::nusp::Instant(std::chrono::seconds(1)));
  }
  (void)parseOpenWrtCentralMode(text);
  (void)parseMeshMAC(text);
  return 0;
}
