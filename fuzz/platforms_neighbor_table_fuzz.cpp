// MIB_IPNET_TABLE2 bytes and their socket addresses: the row count is never
// trusted beyond the bytes, addresses come out as 16 bytes or not at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/nusp/platforms/windows/windows_probe.hpp"

using namespace rodiravo::nusp::platforms;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> buf(data, size);
  auto rows = parseIPNetTable2(buf, 8192);
  if (size >= 8 ? rows.size() > (size - 8) / kIPNetRow2Size : !rows.empty()) std::abort();
  for (const auto& r : rows) (void)parseSockaddrInet(r.Address);
  return 0;
}
