// The interface and processor collectors for hosts read straight from the
// operating system (also run by the OpenWrt backend with its own net class
// directory and runner), with the selection, status, type and address
// rules that the desktop writers reuse. Stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/command.hpp"
#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms {

// One address-and-mask entry (4 or 16 bytes each).
struct osIfaceAddr {
  std::vector<uint8_t> ip;
  std::vector<uint8_t> mask;
};

// One interface as the OS lists it.
struct osInterface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::vector<uint8_t> hardwareAddr;
  bool up = false;
  bool loopback = false;
  bool running = false;
  std::vector<osIfaceAddr> addrs;
  base::Error addrsErr;  // the address list could not be read
};

// The OS's interfaces in its order, with their addresses.
base::Result<std::vector<osInterface>> listOSInterfaces();

// True for the names a cellular modem's interface may carry.
bool isCellularNetdev(std::string_view name);
// Listed: not loopback, and a hardware address or a cellular name.
bool isListedInterface(const osInterface& iface);
std::string interfaceStatus(bool up, bool running);
std::string interfaceType(std::string_view name);

void collectNetworkInterfacesStatic(Message& msg, const std::string& netClassDir);
void appendNetworkInterfaces(Message& msg, const std::string& netClassDir, const std::vector<osInterface>& ifaces);
// The IPv4 and IPv6 rows of one interface under prefix P.
void appendInterfaceAddressRows(Message& msg, const std::string& prefix, const std::vector<osIfaceAddr>& addrs);
bool isWiredPort(const std::string& netClassDir, const std::string& name);
void appendNetworkInterfaceStats(Message* msg, const std::string& prefix, const std::string& netClassDir,
                                 const std::string& name);

void collectCPUInfoStatic(const base::Context& ctx, const base::CommandRunner& runner, Message& msg);
std::string tr181Architecture(std::string_view machine);

}  // namespace rodiravo::nusp::platforms
