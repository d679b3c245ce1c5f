// Device.NUSP_DNS.'s fields and the resolver files' servers: what the host's
// DNS control and the router's dnsmasq section both write and read.
#pragma once

#include <string>
#include <vector>

#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms {

void appendDNSControlFields(Message& m, bool supported, const std::string& method, bool manual,
                            const std::vector<std::string>& servers, const std::vector<std::string>& effective,
                            const std::string& lastError);
// The nameserver lines of a resolv.conf file (none when unreadable).
std::vector<std::string> readResolvFileServers(const std::string& path);

}  // namespace rodiravo::nusp::platforms
