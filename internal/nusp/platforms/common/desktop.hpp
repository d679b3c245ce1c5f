// A desktop host's snapshot, the contract of the probe that reads it, and
// the platform-neutral helpers around it: the interface and Wi-Fi writers,
// the last-uplink guard and the small text helpers the probe shares.
// Snapshots are never changed once handed out; share them read-only.
#pragma once

#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/nusp/platforms/common/interfaces.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms {

struct timeState {
  bool Enabled = false;
  bool Known = false;
};

struct desktopCounters {
  uint64_t BytesReceived = 0, BytesSent = 0, PacketsReceived = 0, PacketsSent = 0, ErrorsReceived = 0,
           ErrorsSent = 0, DiscardsReceived = 0, DiscardsSent = 0;
  bool operator==(const desktopCounters&) const = default;
};

struct desktopInterface {
  bool Wireless = false;
  bool Tunnel = false;
  uint64_t SpeedMbps = 0;
  desktopCounters Stats;
  bool StatsKnown = false;
  bool operator==(const desktopInterface&) const = default;
};

struct desktopWiFi {
  std::string Interface;
  std::vector<uint8_t> MAC;
  bool PowerOn = false;
  bool Connected = false;
  std::string SSID;
  std::vector<uint8_t> BSSID;
  int RSSI = 0;
  bool RSSIKnown = false;
  int Noise = 0;
  bool NoiseKnown = false;
  int Channel = 0;
  std::string Band;
  int WidthMHz = 0;
  std::string Standard;
  uint64_t TxRateKbps = 0;
  uint64_t RxRateKbps = 0;
  std::string Security;
  bool operator==(const desktopWiFi&) const = default;
};

struct desktopSnapshot {
  std::string Manufacturer, ModelName, ModelNumber, HardwareVersion, SoftwareVersion, Description, SerialNumber,
      Hostname, ComputerName, ProcessorModel, Architecture;
  uint64_t MemTotalKiB = 0, MemFreeKiB = 0;
  int64_t UptimeSeconds = 0;
  std::string TimeZone;
  timeState Time;
  std::vector<std::string> NTPServers;
  std::map<std::string, desktopInterface> Interfaces;
  std::vector<desktopWiFi> WiFi;
};
using desktopSnapshotPtr = std::shared_ptr<const desktopSnapshot>;

// A platform probe of a desktop. collect may return none.
class desktopProbe {
 public:
  virtual ~desktopProbe() = default;
  virtual desktopSnapshotPtr collect(const base::Context& ctx) = 0;
  virtual base::Error setHostname(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Error setNTPServers(const base::Context& ctx, const std::vector<std::string>& servers) = 0;
  virtual base::Error setTimeEnabled(const base::Context& ctx, bool on) = 0;
  virtual base::Error setTimeZone(const base::Context& ctx, const std::string& zone) = 0;
  virtual base::Error setWiFiRadio(const base::Context& ctx, const std::string& adapter, bool on) = 0;
};

// Lists the OS interfaces with their addresses (replaceable in tests).
using interfaceLister = std::function<base::Result<std::vector<osInterface>>()>;

// The listed interfaces in the OS's order: the numbering of Device.IP.Interface.{i}.
std::vector<osInterface> ipInterfaceOrder(const std::vector<osInterface>& ifaces);

// "refusing to turn off the only connected network: ..."
extern const base::Error& errLastUplink;
bool virtualAdapter(std::string_view name);
// Whether name is the only uplink of the list (addresses come with the list).
bool isLastUplink(const std::string& name, const std::vector<osInterface>& ifaces);
// The listing's error, errLastUplink, or nil when name may be switched off.
base::Error ensureNotLastUplink(const std::string& name, const interfaceLister& list);

void appendDesktopCounters(Message& msg, const std::string& prefix, const desktopCounters& c);
void appendDesktopInterfaceFields(Message& msg, const std::vector<osInterface>& ifaces, const desktopSnapshot& snap);
void appendDesktopWiFiFields(Message& msg, const std::vector<desktopWiFi>& wifi);

// Text helpers shared by the probe and the writers.
base::Error validDesktopHostname(std::string_view name);
std::string desktopProcessorAlias(std::string_view brand);
std::vector<std::string> parseW32TimeServers(std::string_view text);
bool smbiosPlaceholder(std::string_view text);
// The serial number from an SMBIOS structure table (no header in front).
std::string parseSMBIOSSerial(std::span<const uint8_t> table);

// Device.Time.NTPServer1..5, ClientNumberOfEntries and Device.Time.Client.1.
void appendNTPClientFields(Message& msg, bool enabled, const std::vector<std::string>& servers);

// Trimmed, without empty entries and repeats; refuses long or odd names and more than five.
base::Result<std::vector<std::string>> normalizeNTPServers(const std::vector<std::string>& servers);

}  // namespace rodiravo::nusp::platforms
