// The host's network interfaces with their addresses, one lister for every
// caller (interfaces_linux.cpp over getifaddrs, interfaces_windows.cpp over
// GetAdaptersAddresses).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/netip.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::base {

struct InterfaceAddr {
  // The address with the length of its on-link prefix (the whole address
  // when the system gives no mask).
  netip::Prefix prefix;
  bool masked = false;
  // A point-to-point link's far end; invalid otherwise.
  netip::Addr peer;
};

struct HostInterface {
  // The kernel's name on Linux ("eth0"), the adapter's friendly name on
  // Windows ("Ethernet").
  std::string name;
  int index = 0;
  int mtu = 0;
  bool up = false;       // administratively up
  bool running = false;  // the link is up too
  bool loopback = false;
  bool pointToPoint = false;
  std::vector<uint8_t> hardwareAddr;  // empty when the link has none
  std::vector<InterfaceAddr> addrs;
};

// Every interface in the system's order, each once, with its IPv4 and IPv6
// addresses.
Result<std::vector<HostInterface>> ListInterfaces();

}  // namespace rodiravo::base
