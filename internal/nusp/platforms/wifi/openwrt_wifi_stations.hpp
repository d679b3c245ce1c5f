// The router's Wi-Fi station lists: decoders of the three bus replies that
// list stations, typed readers of decoded JSON, the merge of several
// sources by MAC and the AssociatedDevice row. Pure functions, safe from
// any task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/result.hpp"
#include "internal/nusp/platforms/wifi/wifi_modulation.hpp"
#include "internal/nusp/platforms/wifi/wifi_readers.hpp"
#include "internal/nusp/platforms/common/wifi_records.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms {

// Writes Device.Hosts. from the station rows; the Wi-Fi collector calls it
// last, also on a router without radios.
using wifiHostsWriter = std::function<void(const base::Context&, Message&, const wifiStationRowMap&)>;

// One station per MAC, sorted by key: where both report a field the
// second wins, the first fills what the second lacks.
std::vector<AssocEntry> mergeWiFiAssociations(const std::vector<AssocEntry>& first,
                                              const std::vector<AssocEntry>& second);

// A JSON number kept as its literal text (see decodeJSONNumberTexts).
nlohmann::json jsonNumberText(std::string_view text);
// Decodes the first JSON value of data; numbers stay as their text.
base::Result<nlohmann::json> decodeJSONNumberTexts(std::string_view data);

// Typed readers of a decoded JSON object; the flag says present.
std::pair<int64_t, bool> configIntKnown(const nlohmann::json& m, std::string_view key);
std::pair<uint64_t, bool> configUint64Known(const nlohmann::json& m, std::string_view key);
std::pair<uint32_t, bool> configUint32Known(const nlohmann::json& m, std::string_view key);
std::pair<uint64_t, bool> configNestedUint64Known(const nlohmann::json& m, std::string_view outer,
                                                  std::string_view inner, std::string_view flat);
std::pair<uint32_t, bool> configNestedUint32Known(const nlohmann::json& m, std::string_view outer,
                                                  std::string_view inner, std::string_view flat);
bool configAnyBool(const nlohmann::json* v);

// One station of the vendor "device" object's getStaList reply.
struct openWrtWiFiStation {
  std::string MAC, Iface;
  std::optional<int64_t> RSSI, Noise;
  std::optional<uint32_t> Inactive, ConnectedTime, RxPackets, TxPackets;
  std::optional<uint64_t> RxBytes, TxBytes;
  std::optional<uint32_t> TxRetries, TxFailed, RxRate, TxRate;
};
// The "station" list of a getStaList reply.
base::Result<std::vector<openWrtWiFiStation>> decodeOpenWrtWiFiStations(std::string_view reply);
std::map<std::string, std::vector<AssocEntry>> mapOpenWrtWiFiStations(const std::vector<openWrtWiFiStation>& list);

// The get_clients reply of a "hostapd.<ifname>" object.
struct openWrtHostapdClient {
  std::optional<bool> Auth, Assoc, Authorized;
  bool HT = false, VHT = false, HE = false, EHT = false;
  std::optional<int64_t> Signal;
  std::optional<uint64_t> RxBytes, TxBytes;
  std::optional<uint32_t> RxPackets, TxPackets, RxRate, TxRate;
};
struct openWrtHostapdClients {
  int64_t Frequency = 0;
  std::optional<std::map<std::string, openWrtHostapdClient>> Clients;  // none: no "clients" object
};
base::Result<openWrtHostapdClients> decodeOpenWrtHostapdClients(std::string_view reply);
std::vector<AssocEntry> associationsFromHostapdPayload(const openWrtHostapdClients& p);

// The iwinfo assoclist reply.
base::Result<std::vector<AssocEntry>> decodeIWInfoAssociationsKnown(std::string_view reply);

// One Device.WiFi.AccessPoint.{i}.AssociatedDevice.{i}. row; prefix ends in ".".
void appendWiFiAssociatedDeviceFields(Message& m, const std::string& prefix, base::Clock::WallTime now,
                                      const AssocEntry& e);

// The error of the vendor source for an interface that is no vendor VAP.
extern const base::Error& ErrNotVendorVAP;

}  // namespace rodiravo::nusp::platforms
