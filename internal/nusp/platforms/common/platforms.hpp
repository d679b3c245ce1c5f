// Entry of the platform backends: the device kind, the options NewBackend
// takes, kind detection and the backend choice. The functions here keep no
// state and may be called from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/command.hpp"
#include "internal/base/result.hpp"
#include "internal/nusp/backend.hpp"

namespace rodiravo::nusp::platforms {

namespace ubus {
class Client;
}

// The device kind, compared exactly in lower case. "auto" and the empty
// text ask DetectKind to detect it.
using Kind = std::string;
inline constexpr const char* kKindOpenWrt = "openwrt";
inline constexpr const char* kKindOLT = "olt";
inline constexpr const char* kKindONU = "onu";
inline constexpr const char* kKindAndroid = "android";
inline constexpr const char* kKindMacOS = "macos";
inline constexpr const char* kKindWindows = "windows";
inline constexpr const char* kKindLinux = "linux";

// Runner of every external command of the platform code.
using CommandRunner = base::CommandRunner;

// Replacement for ubus calls: (object, method, limit) → reply bytes.
using UbusCallFunc = std::function<base::Result<std::vector<uint8_t>>(const std::string& object,
                                                                      const std::string& method,
                                                                      std::chrono::nanoseconds limit)>;

// Every field is optional. A path counts as empty when blank after
// trimming; a non-empty path is used as given.
struct Options {
  platforms::Kind Kind;
  std::string UCIConfigDir;
  std::string StatePath;
  std::string HostnamePath;
  std::string UptimePath;
  std::string MemInfoPath;
  std::string IPv6DisablePath;
  std::string TCPImplementationPath;
  std::string OpenWrtReleasePath;
  std::string OSReleasePath;
  std::string SerialNumberPath;
  std::string MachineIDPath;
  std::string DeviceModelPath;
  std::string DeviceVendorPath;
  std::string DeviceVersionPath;
  std::string BuildPropPath;
  std::string TimezonePath;
  std::string OLTReleasePath;
  std::string SysinfoPath;
  std::string ONUReleasePath;
  std::string OLTAPIURL;
  std::string OLTAPIUser;
  std::string OLTAPIPassword;
  std::string NetClassDir;
  std::string UbusURL;
  std::string UbusSessionID;
  std::chrono::nanoseconds UbusTimeout{0};
  UbusCallFunc UbusCaller;
  std::shared_ptr<ubus::Client> UbusClient;
  base::CommandRunner CommandRunner;
  // The clock (null: the system clock); must outlive the backend.
  base::Clock* Now = nullptr;
  // The processor information file read by detection ("/proc/cpuinfo").
  std::string CPUInfoPath;
};

// The data backend for the detected kind: the OpenWrt backend for
// "openwrt", the host backend for every other kind. Never fails.
std::shared_ptr<DataBackend> NewBackend(const Options& opts);

// The device kind: the forced one, else the first marker that holds, else
// the operating system's kind (buildKind).
Kind DetectKind(const Options& opts);

// detect_<platform>.cpp: whether detection believes a marker file (one that
// a user other than root or ours could have written is not believed), and
// the operating system's kind of this build ("linux", "windows").
bool trustedMarkerFile(const std::string& path);
Kind buildKind();

// Marker tests shared by detection and the backends.
bool hasOpenWrtWirelessUCI(const std::string& dir);
// A missing map (nullptr) is no OLT.
bool isOLTSysinfo(const std::map<std::string, std::string>* sysinfo);
bool hasOLTMarker(std::string_view text);
bool hasONUMarker(std::string_view text);
// The "system type" value of the processor information, or "".
std::string cpuinfoSystemType(const std::string& path = "/proc/cpuinfo");

// The path when it is not blank, else the default.
std::string optionPath(const std::string& value, const std::string& def);

}  // namespace rodiravo::nusp::platforms
