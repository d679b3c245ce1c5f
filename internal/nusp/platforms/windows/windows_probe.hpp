// The desktop probe of a Windows computer, written against a small layer of
// Windows operations so that every decision and every byte layout it reads
// (registry values, the SMBIOS firmware table, IP Helper adapter tables,
// WLAN records) is plain code that runs and is tested on any platform. Only
// the layer's shim calls Windows. collect is serialised by the probe; the
// setters take no lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/command.hpp"
#include "internal/nusp/platforms/common/desktop.hpp"

namespace rodiravo::nusp::platforms {

using guidBytes = std::array<uint8_t, 16>;

struct regValue {
  uint32_t type = 0;  // REG_SZ 1, REG_EXPAND_SZ 2, REG_DWORD 4, REG_QWORD 11
  std::vector<uint8_t> data;
};

// The W32Time service as one caller opened it: the handles are its own and
// close with it, so setters on several tasks never share (or close) another's.
class w32timeService {
 public:
  virtual ~w32timeService() = default;
  virtual std::optional<uint32_t> startType() = 0;
  virtual base::Error setAutoStart() = 0;
  // StartService: the Windows error code (0: started) and its error.
  virtual std::pair<uint32_t, base::Error> start() = 0;
};

// The Windows operations the probe uses. A missing function counts as a
// failing operation.
struct windowsLayer {
  // A value under HKEY_LOCAL_MACHINE\key; nullopt when the key or value is missing.
  std::function<std::optional<regValue>(const std::string& key, const std::string& name)> regQuery;
  std::function<bool(const std::string& key)> regKeyExists;
  // GetSystemFirmwareTable('RSMB', 0, buf): the size it reports; nullopt when
  // the procedure is missing. An empty buffer asks for the size.
  std::function<std::optional<uint32_t>(std::span<uint8_t> buf)> firmwareTable;
  // GlobalMemoryStatusEx into the 64-byte record (Length already set).
  std::function<bool(std::span<uint8_t, 64> rec)> memoryStatus;
  std::function<uint64_t()> tickCount64;
  std::function<std::optional<std::string>()> computerName;
  // GetDynamicTimeZoneInformation: the zone's key name ("Romance Standard
  // Time"); nullopt when the call fails or names no key.
  std::function<std::optional<std::string>()> timeZoneKeyName;
  std::function<base::Error(const std::u16string& name)> setComputerName;
  std::function<std::string(const std::string& name)> getenv;
  // GetAdaptersAddresses(0, 14) into buf (size bytes): the Windows result
  // code; size becomes the size asked for on overflow; base is the address
  // at which Windows saw buf, for the pointers inside it.
  std::function<uint32_t(std::vector<uint8_t>& buf, uint32_t& size, uint64_t& base)> adaptersAddresses;
  // GetIfEntry2Ex(MibIfEntryNormal) of one LUID: the MIB_IF_ROW2 bytes.
  std::function<std::optional<std::vector<uint8_t>>(uint64_t luid)> ifEntry2;
  // WLAN: open (client version 2) gives a handle or the load/open error.
  std::function<base::Result<uint64_t>()> wlanOpen;
  std::function<void(uint64_t handle)> wlanClose;
  // The WLAN_INTERFACE_INFO_LIST as Windows returned it.
  std::function<std::optional<std::vector<uint8_t>>(uint64_t handle)> wlanEnum;
  // WlanQueryInterface: the returned data, nullopt when it fails.
  std::function<std::optional<std::vector<uint8_t>>(uint64_t handle, const guidBytes& g, uint32_t opcode)> wlanQuery;
  std::function<base::Error(uint64_t handle, const guidBytes& g, uint32_t opcode, std::span<const uint8_t> data)>
      wlanSet;
  // The W32Time service, opened for one caller.
  std::function<base::Result<std::unique_ptr<w32timeService>>()> w32timeOpen;
};

// The layer of the platform the program was built for; on a build without
// Windows every operation fails.
windowsLayer systemWindowsLayer();
// Windows: sets the layer's IP Helper calls (adaptersAddresses, ifEntry2).
void fillIPHelperLayer(windowsLayer& l);

// Byte layouts, parsed the same way everywhere; short or hostile input gives
// empty results, never a read outside the buffer.
std::string regText(const std::optional<regValue>& v);
std::optional<uint64_t> regNumber(const std::optional<regValue>& v);
std::string utf16leToUTF8(std::span<const uint8_t> b);
// The SMBIOS structure table of a raw firmware-table buffer of m bytes.
std::span<const uint8_t> rawSMBIOSTable(std::span<const uint8_t> buf);

struct windowsAdapter {
  std::string name;  // friendly name
  std::string guid;  // the adapter name: the GUID in braces
  std::vector<uint8_t> mac;
  uint64_t luid = 0;
  desktopInterface info;
  uint32_t index = 0;  // IPv4 interface index, else the IPv6 one
  std::string description;
  uint32_t ifType = 0;
  std::string gateway;  // the first IPv4 or IPv6 gateway as text
};
// The IP_ADAPTER_ADDRESSES list (64-bit layout) in buf, which Windows saw at
// base. A next pointer out of buf or into a record already read ends it.
std::vector<windowsAdapter> parseAdapterAddresses(std::span<const uint8_t> buf, uint64_t base);
// A SOCKADDR_INET (28 bytes): the address in 16-byte form (IPv4 mapped) for
// families 2 and 23, nullopt for any other.
std::optional<std::array<uint8_t, 16>> parseSockaddrInet(std::span<const uint8_t, 28> sa);

// One MIB_IPNET_ROW2 (88 bytes).
struct mibIPNetRow2 {
  std::array<uint8_t, 28> Address{};
  uint32_t InterfaceIndex = 0;
  uint64_t InterfaceLuid = 0;
  std::array<uint8_t, 32> PhysicalAddress{};
  uint32_t PhysicalAddressLength = 0;
  uint32_t State = 0;
  uint8_t Flags = 0;
  bool isRouter() const { return Flags & 1; }
  bool isUnreachable() const { return Flags & 2; }
};
inline constexpr size_t kIPNetRow2Size = 88;
// The rows of a MIB_IPNET_TABLE2: at most maxRows, and never more than the
// bytes hold, whatever NumEntries says.
std::vector<mibIPNetRow2> parseIPNetTable2(std::span<const uint8_t> buf, size_t maxRows);

// The counters of a MIB_IF_ROW2.
std::optional<desktopCounters> parseIfRow2(std::span<const uint8_t> row);

struct wlanInterfaceInfo {
  guidBytes guid{};
  std::string description;
  uint32_t state = 0;
};
std::vector<wlanInterfaceInfo> parseWlanInterfaceList(std::span<const uint8_t> buf);
std::string guidText(const guidBytes& g);

struct wlanConnection {
  uint32_t state = 0;
  std::string ssid;
  std::vector<uint8_t> bssid;
  uint32_t phyType = 0, signalQuality = 0, rxRateKbps = 0, txRateKbps = 0, authAlgorithm = 0;
  bool securityOn = false;
};
inline constexpr size_t kWlanConnectionSize = 604;
inline constexpr size_t kWlanRadioStateSize = 772;
wlanConnection parseWlanConnection(std::span<const uint8_t, kWlanConnectionSize> rec);
// Whether a radio-state record says the radio is on.
bool wlanRadioOn(std::span<const uint8_t, kWlanRadioStateSize> rec);

std::string windowsWiFiStandard(uint32_t phyType);
std::string windowsWiFiBand(int channel);
std::string windowsSecurityMode(uint32_t auth, bool securityOn);
std::string windowsProductName(std::string name, int64_t build);

// Runs Windows's own programs from the system folder (root\System32\<name>.exe);
// error texts name the program as given.
base::CommandRunner desktopCommandRunner(std::string systemRoot);

class windowsProbe : public desktopProbe {
 public:
  windowsProbe(windowsLayer layer, base::CommandRunner run, interfaceLister list,
               std::string defaultNTPServer = "time.windows.com");

  desktopSnapshotPtr collect(const base::Context& ctx) override;
  base::Error setHostname(const base::Context& ctx, const std::string& name) override;
  base::Error setNTPServers(const base::Context& ctx, const std::vector<std::string>& servers) override;
  base::Error setTimeEnabled(const base::Context& ctx, bool on) override;
  base::Error setTimeZone(const base::Context& ctx, const std::string& zone) override;
  base::Error setWiFiRadio(const base::Context& ctx, const std::string& adapter, bool on) override;

  desktopSnapshot identity();
  std::vector<windowsAdapter> adapters();
  std::vector<desktopWiFi> wifi(const std::vector<windowsAdapter>& adapters);

 private:
  std::string regString(const std::string& key, const std::string& name);
  std::pair<uint64_t, bool> regUint(const std::string& key, const std::string& name);
  std::string architecture();
  std::string serialNumber();
  base::Error startW32Time();
  base::Error run(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args);

  windowsLayer w_;
  base::CommandRunner run_;
  interfaceLister list_;
  std::string defaultNTP_;
  std::mutex mu_;
  std::optional<desktopSnapshot> static_;
};

// The probe of a "windows" host backend.
std::shared_ptr<desktopProbe> newDesktopProbe();

}  // namespace rodiravo::nusp::platforms
