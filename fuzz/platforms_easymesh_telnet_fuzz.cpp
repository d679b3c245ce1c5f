// The EasyMesh console's Telnet layer and prompt handling: the input is cut
// into reads at its first byte's offset, as a split across reads must decode
// like the whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "internal/nusp/platforms/mesh/easymesh_console.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rodiravo::nusp::platforms;
  std::span<const uint8_t> in(data, size);
  telnetDecoder whole;
  std::string wd, wr;
  whole.Decode(in, wd, wr);
  size_t cut = size ? data[0] % (size + 1) : 0;
  telnetDecoder split;
  std::string sd, sr;
  split.Decode(in.subspan(0, cut), sd, sr);
  split.Decode(in.subspan(cut), sd, sr);
  if (sd != wd || sr != wr) std::abort();
  (void)hasEasyMeshConsolePrompt(wd);
  (void)trimEasyMeshConsolePrompt(wd);
  return 0;
}
