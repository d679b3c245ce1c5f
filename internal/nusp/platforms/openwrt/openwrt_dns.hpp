// Device.NUSP_DNS. on a router: read from and written to dnsmasq's section
// of the UCI package "dhcp".
#pragma once

#include <string>
#include <vector>

#include "internal/platform/dns/dns.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_backend.hpp"

namespace rodiravo::nusp::platforms {

struct OpenWrtBackend::dnsControlRead {
  platform::dns::ControlState state;
  std::string section;
  std::vector<std::string> others;
  base::Error err;
};

}  // namespace rodiravo::nusp::platforms
