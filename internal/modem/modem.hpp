// The seam between the cellular data model and modem hardware: discovery
// and information records (Controller), the optional modem commands
// (ControlController), and New, the controller of this platform. A
// controller instance is used by one task at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/base/timefmt.hpp"

namespace rodiravo::modem {

// Enumerations keep their number; a number not listed has the fallback text.
enum class Technology : int64_t {
  Unknown = 0, GSM = 1, GPRS = 2, EDGE = 3, UMTS = 4, HSPA = 5, HSPAPlus = 6, LTE = 7, LTEA = 8, NR5G = 9,
  NR5GNSA = 10,
};
enum class RegistrationStatus : int64_t { NotRegistered = 0, Home = 1, Searching = 2, Denied = 3, Unknown = 4, Roaming = 5 };
enum class SIMStatus : int64_t { Absent = 0, Ready = 1, PINLocked = 2, Error = 3 };

std::string String(Technology t);
// Generation of a technology: "2G", "3G", "4G", "5G", or "" when unknown.
std::string Generation(Technology t);
std::string String(RegistrationStatus s);
std::string String(SIMStatus s);

struct SignalQuality {
  int64_t RSSI = 0, RSRP = 0, RSRQ = 0, SINR = 0, RSCP = 0, ECIO = 0, CSQ = 0, Bars = 0;
  bool operator==(const SignalQuality&) const = default;
};

struct CarrierInfo {
  std::string Role, RAT, Band;
  uint64_t EARFCN = 0, PCI = 0;
  std::string Bandwidth;
  int64_t RSRP = 0, RSRQ = 0, SINR = 0;
  std::string CellID, TAC, Raw;
  bool operator==(const CarrierInfo&) const = default;
};

struct NeighborCell {
  std::string RAT, Relation;
  uint64_t Frequency = 0, PCI = 0;
  int64_t RSRP = 0, RSRQ = 0;
  std::string Raw;
  bool operator==(const NeighborCell&) const = default;
};

struct GNSSInfo {
  bool Enabled = false;
  std::string Status;
  double Latitude = 0, Longitude = 0, Altitude = 0, SpeedKPH = 0, Course = 0, HDOP = 0;
  std::string FixQuality;
  int64_t SatellitesUsed = 0, SatellitesInView = 0;
  base::TimePoint UTC = base::kZeroTime, LastFixTime = base::kZeroTime;
  std::string RawLocation;
  std::map<std::string, std::string> NMEA;
  std::string ModemPath, Protocol;
  bool operator==(const GNSSInfo&) const = default;
};

struct Info {
  std::string Model, Manufacturer, Revision, IMEI, IMSI, ICCID, MSISDN;
  modem::RegistrationStatus Status = modem::RegistrationStatus::NotRegistered;
  std::string Operator, OperatorMCC, OperatorMNC;
  modem::Technology Technology = modem::Technology::Unknown;
  std::vector<modem::Technology> SupportedTechnologies;
  modem::Technology PreferredTechnology = modem::Technology::Unknown;
  std::string NRMode, Band;
  uint64_t CellID = 0;
  uint16_t LAC = 0;
  uint32_t TAC = 0;
  SignalQuality Signal;
  bool Connected = false;
  std::string APN, IPAddress, IPv6Address, DNS1, DNS2;
  int64_t IPVersion = 0;
  uint64_t TxBytes = 0, RxBytes = 0, TxPackets = 0, RxPackets = 0, TxErrors = 0, RxErrors = 0, TxDropped = 0,
           RxDropped = 0, TxMulticastPackets = 0, RxMulticastPackets = 0, TxBroadcastPackets = 0,
           RxBroadcastPackets = 0, RxUnknownProtoPackets = 0, UpstreamMaxBitRate = 0, DownstreamMaxBitRate = 0;
  std::vector<CarrierInfo> CarrierAggregation;
  std::vector<NeighborCell> NeighborCells;
  int64_t TemperatureC = 0, LTETimingAdvance = 0, NR5GTimingAdvance = 0;
  std::string SMSStorageLocation;
  uint64_t SMSStorageCapacity = 0, SMSStorageUsed = 0;
  modem::SIMStatus SIMStatus = modem::SIMStatus::Absent;
  int64_t SIMSlot = 0;
  std::string ModemFunctionality, Interface, Protocol;
  base::TimePoint CollectedAt = base::kZeroTime;  // set by the monitor when the controller leaves it
  bool operator==(const Info&) const = default;
};

void to_json(nlohmann::ordered_json& j, const SignalQuality& v);
void to_json(nlohmann::ordered_json& j, const CarrierInfo& v);
void to_json(nlohmann::ordered_json& j, const NeighborCell& v);
void to_json(nlohmann::ordered_json& j, const GNSSInfo& v);
void to_json(nlohmann::ordered_json& j, const Info& v);
// Decoders: unknown keys ignored, a wrong type is an error naming the key.
base::Result<Info> InfoFromJSON(const nlohmann::json& j);
base::Result<GNSSInfo> GNSSInfoFromJSON(const nlohmann::json& j);

// Discovery and information records. Connect, Disconnect and GetSignal are
// part of the contract; nothing in the agent calls them.
class Controller {
 public:
  virtual ~Controller() = default;
  virtual base::Error Close() = 0;
  virtual base::Error Connect(const std::string& devicePath, const std::string& apn) = 0;
  virtual base::Error Disconnect(const std::string& devicePath) = 0;
  // Device paths of the modems present, in a stable order; empty is no modem.
  virtual base::Result<std::vector<std::string>> Discover() = 0;
  // No record and no error: the caller skips the path.
  virtual base::Result<std::optional<Info>> GetInfo(const std::string& devicePath) = 0;
  virtual base::Result<SignalQuality> GetSignal(const std::string& devicePath) = 0;
};

// The modem commands, offered by a controller that also implements this.
class ControlController {
 public:
  virtual ~ControlController() = default;
  virtual base::Error DeleteSMS(const std::string& devicePath, const std::string& index) = 0;
  virtual base::Result<GNSSInfo> GetGNSS(const std::string& devicePath) = 0;
  // The inbox as JSON text (an array).
  virtual base::Result<std::string> ListSMS(const std::string& devicePath) = 0;
  virtual base::Error SendSMS(const std::string& devicePath, const std::string& number, const std::string& text) = 0;
  virtual base::Error SetAPNProfile(const std::string& devicePath, int64_t profile, const std::string& pdpType,
                                    const std::string& apn) = 0;
  virtual base::Error SetFunctionality(const std::string& devicePath, const std::string& mode) = 0;
  virtual base::Error SetGNSS(const std::string& devicePath, bool on) = 0;
  virtual base::Error SetIMEI(const std::string& devicePath, const std::string& imei) = 0;
  virtual base::Error SetSIMSlot(const std::string& devicePath, int64_t slot) = 0;
};

// The controller of this platform: the stub, which finds no modem and
// offers no commands.
std::unique_ptr<Controller> New();

}  // namespace rodiravo::modem
