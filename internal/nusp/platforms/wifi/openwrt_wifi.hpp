// The router's Wi-Fi: the radio inventory joined from UCI, the bus and
// sysfs; the radio capability fields; the Device.WiFi. writer; and the
// Wi-Fi settings a controller may change. The inventory is built afresh
// at every call. Readers are fixed at construction; the wiphy cache
// takes its own lock, so collection and Sets may run at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/nusp/platforms/common/openwrt_uci_writer.hpp"
#include "internal/nusp/platforms/common/openwrt_wifi_inventory.hpp"
#include "internal/nusp/platforms/common/openwrt_wifi_rules.hpp"
#include "internal/nusp/platforms/wifi/openwrt_wifi_stations.hpp"
#include "internal/nusp/platforms/wifi/wifi_observed.hpp"
#include "internal/nusp/platforms/common/wifi_records.hpp"
#include "internal/nusp/platforms/wifi/wifi_tr181_fill.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms {

// The bus's network.wireless status reply; a bad reply is an error.
base::Result<openWrtRadioMap> decodeWirelessRadioStatus(std::string_view data);

bool wirelessRadiosShareInterface(const openWrtWirelessRadioStatus& a, const openWrtWirelessRadioStatus& b);
openWrtWirelessRadioStatus mergeOpenWrtRadioStatus(const openWrtWirelessRadioStatus& configured,
                                                   const openWrtWirelessRadioStatus& runtime);
HWModes parseWiFiHWModes(const std::vector<std::string>& texts);
std::vector<std::string> mergeWiFiHTModes(const std::vector<std::string>& p, const std::vector<std::string>& q);
// The one line per station collection; verbose unless a named interface failed.
void logWiFiCollectionSummary(const std::string& ifName, const std::string& sources, bool ok, size_t stations,
                              const std::vector<std::string>& errors);
// The BSSID of an SSID row; a station-mode row takes its uplink's access point.
std::optional<hardwareAddr> wifiSSIDRowBSSID(bool stationMode, std::string_view bssidText,
                                             const std::optional<hardwareAddr>& own,
                                             const wifiTelemetryUplink* uplink = nullptr);

using wifiStationReader = std::function<base::Result<wifiStationList>(const std::string& ifName)>;
// Completes stations that lack signal, byte counters or expected
// throughput by one look-up each (at most 128); same length and order.
// An "ath" VAP of the vendor driver under the sysfs network folder dir.
bool isVendorWiFiVAPIn(const std::string& dir, std::string_view name);

wifiStationList enrichStationsPerMAC(
    const std::string& ifName, wifiStationList stations,
    const std::function<base::Result<AssocEntry>(const std::string& ifName, const hardwareAddr& mac)>& lookup);


// The hardware behind the inventory: every reader may be null (no such
// source). On a machine without Wi-Fi the defaults answer errors.
// The up flag of an OS interface; none when there is no such interface
// (openwrt_wifi_<platform>.cpp).
std::optional<bool> osInterfaceUpFlag(const std::string& ifName);

struct openWrtWiFiReaders {
  std::function<base::Result<InterfaceInfo>(const std::string& ifName)> info;
  std::function<base::Result<HWModes>(const std::string& ifName)> hwModes;
  std::function<base::Result<std::vector<std::string>>(const std::string& ifName)> htModes;
  std::function<std::vector<int64_t>(const base::Context&, const std::string& ifName)> txPowerLevels;
  std::function<base::Result<std::vector<WirelessInterface>>()> runtimeInterfaces;
  // The HT modes the OS network controller reports for a device.
  std::function<base::Result<std::vector<std::string>>(const base::Context&, const std::string& ifName)>
      osHTModes;
  // The up flag of an OS interface; none when there is no such interface.
  std::function<std::optional<bool>(const std::string& ifName)> osInterfaceUp;
  std::shared_ptr<wiphyCache> wiphy;
  // Station sources: the hostapd control socket, the kernel's list, the
  // vendor driver's list, and the kernel's record of one station.
  wifiStationReader hostapdAssocList;
  wifiStationReader assocList;
  wifiStationReader vendorAssocList;
  std::function<base::Result<AssocEntry>(const std::string& ifName, const hardwareAddr& mac)> station;
  // The Wi-Fi sampler's reading; none reads as empty.
  std::function<wifiTelemetrySnapshot()> telemetry;
};

// This machine's readers: no nl80211, no hostapd socket, no vendor ioctls.
openWrtWiFiReaders defaultOpenWrtWiFiReaders();

class openWrtWiFi : public openWrtWiFiInventory {
 public:
  using ubusCall = std::function<base::Result<std::string>(const base::Context&, const std::string& object,
                                                           const std::string& method, const nlohmann::json& args)>;
  openWrtWiFi(openWrtUCIReader reader, std::shared_ptr<const openWrtUCIWriter> writer, ubusCall callUbus,
              std::string netClassDir, openWrtWiFiReaders readers)
      : reader_(std::move(reader)),
        writer_(std::move(writer)),
        callUbus_(std::move(callUbus)),
        netClassDir_(std::move(netClassDir)),
        readers(std::move(readers)) {}

  // Inventory.
  openWrtRadioMap openWrtWirelessRadios() const override;
  std::optional<openWrtRadioMap> readWirelessRadioStatus() const override;
  std::optional<openWrtRadioMap> readWirelessRadioStatusFromUCI() const override;
  std::string configuredRadioForRuntime(const openWrtRadioMap& uci, const std::string& name,
                                        const openWrtWirelessRadioStatus& radio) const;
  openWrtRadioMap enrichWirelessRuntime(std::optional<openWrtRadioMap> m) const;
  std::vector<std::string> discoverWiFiInterfacesFromSysfs() const;
  std::string runtimeRadioKey(const openWrtRadioMap& m, int phy) const;
  int runtimePHYIndex(const std::string& ifName) const;
  std::string runtimeWiFiMode(const std::string& ifName) const;
  std::optional<hardwareAddr> runtimeHardwareAddr(const std::string& ifName) const;
  std::optional<hardwareAddr> runtimeHardwareAddrIfAny(const std::string& ifName) const;
  bool runtimeInterfaceUp(const std::string& ifName) const;
  std::string existingWiFiIfName(std::string_view candidate) const override;
  std::vector<openWrtWirelessIfaceStatus> reportableWiFiInterfaces(const openWrtWirelessRadioStatus& r) const;
  std::pair<std::optional<HWModes>, std::vector<std::string>> readOpenWrtWiFiCapabilities(
      const base::Context& ctx, std::string_view device) const;
  bool isVendorWiFiVAP(std::string_view ifName) const;
  std::string vendorRadioNetdev(std::string_view radio) const;
  std::string radioNetdev(const std::string& radio, const openWrtWirelessRadioStatus& r) const;

  // Radio device, runtime channel and capability fields.
  std::vector<int64_t> readWiFiTxPowerLevels(const base::Context& ctx, const std::string& ifName) const;
  std::string radioToIfname(std::string_view radio) const;
  std::optional<InterfaceInfo> openWrtRadioRuntimeInfo(const std::string& radio,
                                                       const openWrtWirelessRadioStatus& r) const;
  int64_t currentRadioChannel(const std::string& radio) const;
  void appendWiFiRadioCapabilities(const base::Context& ctx, Message& m, const std::string& radio,
                                   const std::string& ifName, int row, const std::string& band,
                                   const wifiConfigMap& config) const;

  // Device.WiFi. with its counters.
  void appendWiFiFields(const base::Context& ctx, Message& m) const;

  // Station sources of one access-point interface.
  std::pair<std::map<std::string, wifiStationList>, base::Error> readWiFiStations() const;
  base::Result<wifiStationList> readHostapdAssociations(const std::string& ifName) const;
  base::Result<wifiStationList> readIWInfoUBusAssociations(const std::string& ifName) const;
  base::Result<wifiStationList> readIWInfoAssociations(const std::string& ifName) const override;
  base::Result<wifiStationList> readVendorAssociations(const std::string& ifName) const;
  // The stations of access point `ap` (a row prefix) on ifName: rows,
  // count, the observed cache, the station row map and the summary line.
  void appendWiFiStations(Message& m, const std::string& ifName, const std::string& ap,
                          const std::pair<std::map<std::string, wifiStationList>, base::Error>& device,
                          const wifiRuntimeFill& fill, wifiStationRowMap& rows) const;

  // Settings; ErrPathUnsupported for a path not claimed.
  base::Error setWiFiParam(const base::Context& ctx, const std::string& path, const Value& value) const;
  std::string resolveWiFiRadioSection(int64_t row) const;
  std::string resolveWiFiIfaceSection(int64_t row) const;
  std::string resolveWiFiAPSection(int64_t row) const;
  base::Error validateWiFiBandwidth(const base::Context& ctx, const std::string& section,
                                    const std::string& bandwidth) const;
  base::Error setWiFiOperatingStandards(const base::Context& ctx, const std::string& section,
                                        const std::vector<std::string>& standards) const;
  std::string bandwidthToHTMode(const base::Context& ctx, const std::string& bandwidth,
                                const std::string& section) const;

 private:
  std::string netPath(const std::string& ifName, const std::string& rest = "") const;
  base::Error applied(const base::Context& ctx, const std::string& section, const std::string& option,
                      const std::string& value) const;
  base::Error staged(const base::Context& ctx, const std::string& section, const std::string& option,
                     const std::string& value) const;

  openWrtUCIReader reader_;
  std::shared_ptr<const openWrtUCIWriter> writer_;
  ubusCall callUbus_;
  std::string netClassDir_;

 public:
  openWrtWiFiReaders readers;
  // Device.Hosts.; none writes nothing.
  wifiHostsWriter hostFields;
  base::Clock* clock = &base::SystemClock();
  observedWiFiCache* observed = &observedWiFi();
};


std::string pickBestAutoMode(const std::vector<std::string>& modes);
std::string pickModeForWidth(const std::vector<std::string>& modes, const std::string& width);

}  // namespace rodiravo::nusp::platforms
