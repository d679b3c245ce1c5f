// Where GenerateDeviceID looks for a stable identity, replaceable in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/result.hpp"

namespace rodiravo::config {

struct NetInterface {
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  std::vector<uint8_t> HardwareAddr;
};

// The network interfaces of this host.
base::Result<std::vector<NetInterface>> ListNetInterfaces();

struct DeviceIDSources {
  std::function<base::Result<std::string>()> machineID;  // the OS machine identifier
  std::function<base::Result<std::vector<NetInterface>>()> interfaces;
  std::function<base::Result<std::string>()> serialNumber;  // the persistent serial
};
// Installs `sources` (empty members mean the real ones); returns the old ones.
DeviceIDSources SetDeviceIDSources(DeviceIDSources sources);

}  // namespace rodiravo::config
