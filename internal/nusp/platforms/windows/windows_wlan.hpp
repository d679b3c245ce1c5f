// The Wi-Fi interface readers of Windows: the WLAN API first, the netsh
// program when the API cannot answer. Written against a small layer of the
// API calls, the adapter listing and the netsh run, so the decoders and
// parsers run and are tested anywhere; only the layer's shim calls
// Windows. Each call opens and closes its own client: thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/result.hpp"
#include "internal/nusp/platforms/common/openwrt_wifi_rules.hpp"
#include "internal/nusp/platforms/common/wifi_records.hpp"
#include "internal/nusp/platforms/windows/windows_probe.hpp"

namespace rodiravo::nusp::platforms {

// The operations the readers use; a missing one fails.
struct wlanLayer {
  // wlanapi.dll from the system directory, then WlanOpenHandle (client
  // version 2); a host without the library or the WLAN service says "not available".
  std::function<base::Result<uint64_t>()> open;
  std::function<void(uint64_t handle)> close;
  // WlanEnumInterfaces: 8 + 532 × min(count, 64) bytes copied, the list freed.
  std::function<base::Result<std::vector<uint8_t>>(uint64_t handle)> enumInterfaces;
  // WlanQueryInterface of one opcode: the data copied, then freed.
  std::function<base::Result<std::vector<uint8_t>>(uint64_t handle, const guidBytes& g, uint32_t opcode)> query;
  // WlanSetInterface of one opcode with these bytes (the radio switch).
  std::function<base::Error(uint64_t handle, const guidBytes& g, uint32_t opcode, std::span<const uint8_t> data)> set;
  // WlanGetInterfaceCapability: 276 bytes copied, then freed.
  std::function<base::Result<std::vector<uint8_t>>(uint64_t handle, const guidBytes& g)> capability;
  // GetAdaptersAddresses(AF_UNSPEC, 0) as windowsLayer's.
  std::function<uint32_t(std::vector<uint8_t>& buf, uint32_t& size, uint64_t& base)> adaptersAddresses;
  // netsh.exe of the system directory with these arguments (no shell):
  // output and error together; ctx bounds the run.
  std::function<base::Result<std::string>(const base::Context& ctx, const std::vector<std::string>& args)> netsh;
};

// The layer of the platform the program was built for (every call fails elsewhere).
wlanLayer systemWlanLayer();

inline constexpr uint32_t kWlanOpcodeConnection = 7, kWlanOpcodeChannel = 8, kWlanOpcodeRSSI = 0x10000102;
inline constexpr size_t kWlanMaxItems = 64, kWlanConnectionMin = 588, kWlanCapabilitySize = 20 + 64 * 4;
// The netsh runs have no limit of their own; a stuck one must not hold a collection.
inline constexpr std::chrono::seconds kNetshTimeout{10};

// Byte decoders: short or hostile buffers give nothing, never a read outside them.
std::vector<wlanInterfaceInfo> decodeWlanInterfaces(std::span<const uint8_t> buf);
void applyWlanConnection(std::span<const uint8_t> buf, InterfaceInfo& info);
base::Result<HWModes> decodeWlanPhyTypes(std::span<const uint8_t> buf);
// One little-endian 32-bit value at byte 0 (channel, RSSI); none when short.
std::optional<uint32_t> wlanQueryU32(std::span<const uint8_t> buf);
int64_t wlanChannelFrequency(int64_t channel);
std::string dot11PhyName(uint32_t phyType);

// netsh text parsers.
InterfaceInfo parseNetshInterfaces(std::string_view output, const std::string& name);
HWModes parseNetshDrivers(std::string_view output);
std::vector<std::string> htModeNames(const HWModes& m);

// Adapter GUID in upper case -> friendly name; empty when the listing fails.
std::map<std::string, std::string> wlanFriendlyNames(const wlanLayer& l);

// The readers.
base::Result<InterfaceInfo> wlanGetInfo(const wlanLayer& l, const std::string& name);
base::Result<HWModes> wlanGetHWModes(const wlanLayer& l, const std::string& name);
base::Result<InterfaceInfo> windowsGetInfo(const wlanLayer& l, const std::string& name);
base::Result<HWModes> windowsGetHWModeList(const wlanLayer& l, const std::string& name);
base::Result<std::vector<std::string>> windowsGetHTModeList(const wlanLayer& l, const std::string& name);

}  // namespace rodiravo::nusp::platforms
