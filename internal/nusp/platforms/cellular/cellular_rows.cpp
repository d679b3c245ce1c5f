// The SIM row and the control row of one modem.
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/cellular/cellular.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"

namespace rodiravo::nusp::platforms {

// Values outside the three listed cases share the default, so an unexpected cast such as 9 still
// yields "None" rather than an empty text.
std::string simStatusText(modem::SIMStatus s) {
  switch (s) {
    case modem::SIMStatus::Ready: return "Valid";
    case modem::SIMStatus::PINLocked: return "Blocked";
    case modem::SIMStatus::Error: return "Error";
    default: return "None";
  }
}

// Control capability is a hard precondition; after it a single sign of messaging is enough. A
// modem with no reported store and a locked SIM still qualifies when its IMSI has 14 or 15 digits.
bool cellularSMSCapable(std::string_view devicePath, const modem::Info* info) {
  if (!info || !cellularControlCapable(devicePath, *info)) return false;
  return !info->SMSStorageLocation.empty() || info->SMSStorageCapacity > 0 || info->SMSStorageUsed > 0 ||
         info->SIMStatus == modem::SIMStatus::Ready || validDigitString(info->IMSI, 14, 15) ||
         validDigitString(info->ICCID, 6, 20);
}

std::string cellularSupportedOperations(std::string_view devicePath, const modem::Info* info) {
  std::string ops = "SetFunctionality,SwitchSIM,SetIMEI,ApplyAPN,StartGNSS,StopGNSS,RefreshGNSS";
  // The suffix carries its own leading comma, which keeps the result one unbroken comma-separated
  // list. A null record ends with the seven base operations.
  if (cellularSMSCapable(devicePath, info)) ops += ",SendSMS,ListSMS,DeleteSMS";
  return ops;
}

void setTrustedSIMFields(Message& m, int64_t index, const modem::Info* info) {
  // Rows are numbered from 1, so index 0 or a missing record leaves the message untouched.
  if (!info || index < 1) return;
  const std::string p = base::Sprintf("Device.TrustedElements.SIM.%d.", index);
  appendField(m, p + "Alias", String(base::Sprintf("cpe-sim-%d", index)));
  appendField(m, p + "Status", String(simStatusText(info->SIMStatus)));
  appendField(m, p + "Type", String("USIM"));
  appendField(m, p + "Usage", String("UICC"));
  appendField(m, p + "ProfileNumberOfEntries", Uint(0));
  // The check ignores surrounding spaces but the value is written as stored: " 310150123456789"
  // passes with 15 digits and keeps its leading space in the row. A value that fails leaves the
  // field out altogether.
  if (validDigitString(info->IMSI, 14, 15)) appendField(m, p + "IMSI", String(info->IMSI));
  if (validDigitString(info->ICCID, 6, 20)) appendField(m, p + "ICCID", String(info->ICCID));
  // Kept as specified: a phone number counts only at 14 to 15 digits.
  if (validDigitString(info->MSISDN, 14, 15)) appendField(m, p + "MSISDN", String(info->MSISDN));
  if (info->SIMStatus == modem::SIMStatus::PINLocked) appendField(m, p + "PINCheck", String("OnNetworkAccess"));
}

void setCellularControlFields(Message& m, int64_t index, std::string_view devicePath, const modem::Info* info) {
  if (!info || index < 1) return;
  const std::string p = base::Sprintf("Device.NUSP_CellularControl.Interface.%d.", index);
  std::string_view path = base::TrimSpace(devicePath);
  // A blank device path falls back to the record's interface name, for example "wwan0".
  if (path.empty()) path = base::TrimSpace(info->Interface);
  std::string_view func = base::TrimSpace(info->ModemFunctionality);
  appendField(m, p + "Alias", String(base::Sprintf("cpe-cellular-control-%d", index)));
  appendField(m, p + "InterfaceReference", String(base::Sprintf("Device.Cellular.Interface.%d.", index)));
  appendField(m, p + "ModemPath", String(path));
  // Capability is judged on the device path as passed in, not on the fallback chosen above, so an
  // interface name shown as ModemPath does not by itself add the SMS operations.
  appendField(m, p + "SupportedOperations", String(cellularSupportedOperations(devicePath, info)));
  appendField(m, p + "ModemFunctionality", String(func.empty() ? std::string_view("Unknown") : func));
  // The slot is signed, and casting -1 directly would give a huge unsigned number; anything below
  // 1 is reported as slot 1.
  appendField(m, p + "SIMSlot", Uint(info->SIMSlot >= 1 ? static_cast<uint64_t>(info->SIMSlot) : 1));
  appendField(m, p + "APNProfileNumber", Uint(1));
  appendField(m, p + "APNPDPType", String("IPV4V6"));
  appendField(m, p + "APN", String(info->APN));
  appendField(m, p + "SMSInboxJSON", String(""));
  appendField(m, p + "LastCommandStatus", String("Idle"));
  appendField(m, p + "LastCommandOutput", String(""));
}

}  // namespace rodiravo::nusp::platforms
