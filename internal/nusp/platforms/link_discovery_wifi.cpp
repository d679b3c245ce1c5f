// The host's Wi-Fi set from the runtime inventory reader. Apart from
// link_discovery.cpp: the Wi-Fi headers and the telemetry helpers both
// declare the interface counters record.
#include "internal/nusp/platforms/common/link_discovery.hpp"
#include "internal/nusp/platforms/wifi/openwrt_wifi.hpp"

namespace rodiravo::nusp::platforms {

wifiInterfaceSet runtimeWiFiInterfaceSet() {
  return runtimeWiFiInterfaceSetFrom(defaultOpenWrtWiFiReaders().runtimeInterfaces);
}

}  // namespace rodiravo::nusp::platforms
