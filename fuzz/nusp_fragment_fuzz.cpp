// Control fragments from the wire: never crash; a damaged fragment is never
// handed out as a fragment; a good one re-encodes to the same datagram
// (flags aside) and, when it is a whole message, joins within the bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/nusp/control_fragment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rodiravo::nusp;
  rodiravo::base::ByteView in(data, size);
  auto d = DecodeUSPControlFragment(in);
  if (!d.IsFragment) {
    if (d.Err || (size > 0 && data[0] == kControlFragmentMagic)) std::abort();
    return 0;
  }
  if (d.Err) {
    if (!(d.Fragment == USPControlFragment{})) std::abort();
    return 0;
  }
  const auto& f = d.Fragment;
  auto again = EncodeUSPControlFragment(f.MessageID, f.Index, f.Count, f.RawSize, f.Compressed, f.Data);
  if (!again || again->size() != size) std::abort();
  for (size_t i = 0; i < size; ++i) {
    if (i != 2 && (*again)[i] != data[i]) std::abort();
  }
  if (f.Count == 1) {
    auto joined = ReassembleUSPControlFragments({&f, 1});
    if (joined) {
      size_t want = f.Compressed ? f.RawSize : f.Data.size();
      if (joined->size() != want || joined->size() > kMaxControlMessageBytes) std::abort();
      if (f.Compressed && joined->size() > 255 * f.Data.size() + 64) std::abort();
    }
  }
  return 0;
}
