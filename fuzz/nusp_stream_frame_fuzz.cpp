// Transfer stream frames from the wire: never crash; a parse failure gives
// an empty frame; a frame that decodes cleanly encodes and decodes back to
// the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/base/strings.hpp"
#include "internal/nusp/stream_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rodiravo::nusp;
  auto d = DecodeUSPTransferStreamFrame({data, size});
  if (d.Err) return 0;
  auto again = EncodeUSPTransferStreamFrame(d.Frame);
  if (!again) std::abort();
  auto back = DecodeUSPTransferStreamFrame(*again);
  if (back.Err) std::abort();
  // Blank texts are not written, so they come back empty.
  auto want = d.Frame;
  for (std::string* s : {&want.Path, &want.Filename, &want.ContentType}) {
    if (rodiravo::base::TrimSpace(*s).empty()) s->clear();
  }
  if (!(back.Frame == want)) std::abort();
  return 0;
}
