// One reply of hostapd's control socket, as a station entry.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/nusp/platforms/wifi/wifi_hostapd.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rodiravo::nusp::platforms;
  if (auto e = parseHostapdStation(std::string_view(reinterpret_cast<const char*>(data), size))) {
    (void)hardwareAddrString(e->MAC);
  }
  return 0;
}
