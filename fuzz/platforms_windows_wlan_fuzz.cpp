// The Windows WLAN readers' buffer decoders and netsh parsers: any bytes,
// never a read outside the buffer, never more than 64 interfaces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "internal/nusp/platforms/windows/windows_wlan.hpp"

using namespace rodiravo::nusp::platforms;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> buf(data, size);
  auto list = decodeWlanInterfaces(buf);
  if (list.size() > kWlanMaxItems || (!list.empty() && size < 8 + 532 * list.size())) std::abort();
  InterfaceInfo info;
  applyWlanConnection(buf, info);
  if (info.SSID.size() > 32) std::abort();
  (void)decodeWlanPhyTypes(buf);
  (void)wlanQueryU32(buf);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseNetshInterfaces(text, "Wi-Fi");
  (void)parseNetshDrivers(text);
  return 0;
}
