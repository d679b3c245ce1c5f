// LLDP frames from the LAN: never crash; an accepted frame carries an
// EtherType of 0x88cc and IDs within the TLV limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/linkdiscovery/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rodiravo::linkdiscovery;
  auto n = DecodeLLDPFrame({data, size});
  if (n && (size < 14 || data[12] != 0x88 || data[13] != 0xcc || n->SourceMAC.size() != 6)) std::abort();
  if (n && (n->PortDescription.size() > 255 || n->SystemName.size() > 255)) std::abort();
  (void)DecodeLLDPDU({data, size});
  return 0;
}
