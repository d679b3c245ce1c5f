// The router services that live in UCI: the addressing type of the IP
// interfaces, the DNS client, the dnsmasq pools and the NTP client (their
// server lists are common/server_lists.hpp's).
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/netip.hpp"
#include "internal/nusp/platforms/common/server_lists.hpp"
#include "internal/nusp/platforms/common/openwrt_uci.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms {

// The DNS servers of one UCI interface section.
struct openWrtDNSBinding {
  std::string sectionRef;    // the name, or @interface[k]
  std::string interfaceRef;  // Device.IP.Interface.{i}. or ""
  std::vector<std::string> servers;
};

// Interface name -> "Device.IP.Interface.{i}." from the message's Name fields.
std::map<std::string, std::string> messageInterfaceRefs(const Message& m);
std::vector<openWrtDNSBinding> openWrtDNSBindings(const std::vector<openWrtUCISection>& sections,
                                                  const std::map<std::string, std::string>& refs);
// List dns, else option dns split at white space; not checked.
std::vector<std::string> openWrtNetworkDNSServers(const openWrtUCISection& s);

std::optional<std::pair<base::netip::Addr, base::netip::Addr>> openWrtDHCPRange(const base::netip::Addr& router,
                                                                                const base::netip::Addr& mask,
                                                                                std::string_view start,
                                                                                int64_t limit);
// n places further, modulo 2^32.
base::netip::Addr addIPv4(const base::netip::Addr& a, int64_t n);
// Seconds (-1: infinite) and whether the text was readable.
std::pair<int64_t, bool> parseOpenWrtLeaseSeconds(std::string_view text);

}  // namespace rodiravo::nusp::platforms
