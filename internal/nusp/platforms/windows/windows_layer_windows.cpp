// The desktop probe's Windows calls: the registry (the 64-bit view), the
// SMBIOS firmware table, memory and uptime, the computer name, the IP Helper
// adapter list and counters (windows_iphelper_windows.cpp), the time zone,
// the WLAN API (windows_wlan_windows.cpp) and the W32Time service. Each answers in the byte layouts the probe parses.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "internal/base/env.hpp"
#include "internal/base/format.hpp"
#include "internal/base/wide_windows.hpp"
#include "internal/nusp/platforms/windows/windows_probe.hpp"
#include "internal/nusp/platforms/windows/windows_wlan.hpp"

namespace rodiravo::nusp::platforms {

namespace {

base::Error callError(const char* call, DWORD code) {
  return base::Errorf("%s: %s", call, base::WindowsErrorText(code));
}

constexpr REGSAM kRead = KEY_READ | KEY_WOW64_64KEY;

std::optional<regValue> regQuery(const std::string& key, const std::string& name) {
  HKEY k = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, base::Utf16(key).c_str(), 0, kRead, &k) != ERROR_SUCCESS) return std::nullopt;
  const std::wstring n = base::Utf16(name);
  regValue v;
  DWORD type = 0, size = 0;
  LSTATUS rc = ::RegQueryValueExW(k, n.c_str(), nullptr, &type, nullptr, &size);
  // A value may grow between the two calls: ask again with its new size.
  for (int tries = 0; rc == ERROR_SUCCESS && tries < 3; ++tries) {
    v.data.resize(size);
    rc = ::RegQueryValueExW(k, n.c_str(), nullptr, &type, v.data.data(), &size);
    if (rc != ERROR_MORE_DATA) break;
    rc = ERROR_SUCCESS;
  }
  ::RegCloseKey(k);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  v.data.resize(size);
  // Strings end in their terminating zero, which is no part of the text.
  if ((type == REG_SZ || type == REG_EXPAND_SZ) && v.data.size() >= 2 && v.data[v.data.size() - 1] == 0 &&
      v.data[v.data.size() - 2] == 0) {
    v.data.resize(v.data.size() - 2);
  }
  v.type = type;
  return v;
}

bool regKeyExists(const std::string& key) {
  HKEY k = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, base::Utf16(key).c_str(), 0, kRead, &k) != ERROR_SUCCESS) return false;
  ::RegCloseKey(k);
  return true;
}

// One W32Time session at a time in this process: wine's service manager
// calls from several threads at once fail with "Invalid handle" on handles
// just opened, and the setters that use it are rare.
std::mutex& w32timeMu() {
  static std::mutex mu;
  return mu;
}

// W32Time opened for one caller; its handles close with it, then the next
// caller may open it.
class w32time : public w32timeService {
 public:
  w32time(std::unique_lock<std::mutex> lock, SC_HANDLE manager, SC_HANDLE service)
      : lock_(std::move(lock)), manager_(manager), service_(service) {}
  w32time(const w32time&) = delete;
  w32time& operator=(const w32time&) = delete;
  ~w32time() override {
    ::CloseServiceHandle(service_);
    ::CloseServiceHandle(manager_);
  }

  std::optional<uint32_t> startType() override {
    DWORD need = 0;
    ::QueryServiceConfigW(service_, nullptr, 0, &need);
    if (need == 0) return std::nullopt;
    std::vector<uint8_t> buf(need);
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!::QueryServiceConfigW(service_, cfg, need, &need)) return std::nullopt;
    return cfg->dwStartType;
  }

  base::Error setAutoStart() override {
    if (!::ChangeServiceConfigW(service_, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr)) {
      return callError("ChangeServiceConfigW W32Time", ::GetLastError());
    }
    return {};
  }

  std::pair<uint32_t, base::Error> start() override {
    if (::StartServiceW(service_, 0, nullptr)) return {0, {}};
    const DWORD e = ::GetLastError();
    return {e, callError("StartServiceW W32Time", e)};
  }

 private:
  std::unique_lock<std::mutex> lock_;  // released after the handles close
  SC_HANDLE manager_, service_;
};

base::Result<std::unique_ptr<w32timeService>> openW32Time() {
  std::unique_lock lock(w32timeMu());
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return base::Unexpected(callError("OpenSCManagerW", ::GetLastError()));
  SC_HANDLE service = ::OpenServiceW(manager, L"W32Time", SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_START);
  if (!service) {
    const DWORD e = ::GetLastError();
    ::CloseServiceHandle(manager);
    return base::Unexpected(callError("OpenServiceW W32Time", e));
  }
  return std::make_unique<w32time>(std::move(lock), manager, service);
}

}  // namespace

windowsLayer systemWindowsLayer() {
  windowsLayer w;
  w.regQuery = regQuery;
  w.regKeyExists = regKeyExists;
  w.firmwareTable = [](std::span<uint8_t> buf) -> std::optional<uint32_t> {
    // 'RSMB': the raw SMBIOS provider.
    return ::GetSystemFirmwareTable(0x52534D42, 0, buf.empty() ? nullptr : buf.data(), static_cast<DWORD>(buf.size()));
  };
  w.memoryStatus = [](std::span<uint8_t, 64> rec) {
    static_assert(sizeof(MEMORYSTATUSEX) == 64);
    MEMORYSTATUSEX m{};
    m.dwLength = sizeof m;
    if (!::GlobalMemoryStatusEx(&m)) return false;
    std::memcpy(rec.data(), &m, sizeof m);
    return true;
  };
  w.tickCount64 = [] { return static_cast<uint64_t>(::GetTickCount64()); };
  w.computerName = []() -> std::optional<std::string> {
    wchar_t buf[256];
    DWORD n = 256;
    if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n) || n == 0) return std::nullopt;
    return base::Utf8(std::wstring_view(buf, n));
  };
  w.timeZoneKeyName = []() -> std::optional<std::string> {
    DYNAMIC_TIME_ZONE_INFORMATION tz{};
    if (::GetDynamicTimeZoneInformation(&tz) == TIME_ZONE_ID_INVALID) return std::nullopt;
    const size_t n = ::wcsnlen(tz.TimeZoneKeyName, std::size(tz.TimeZoneKeyName));
    if (n == 0) return std::nullopt;
    return base::Utf8(std::wstring_view(tz.TimeZoneKeyName, n));
  };
  w.setComputerName = [](const std::u16string& name) -> base::Error {
    const std::wstring n(name.begin(), name.end());
    if (!::SetComputerNameExW(ComputerNamePhysicalDnsHostname, n.c_str())) {
      return callError("SetComputerNameExW", ::GetLastError());
    }
    return {};
  };
  w.getenv = [](const std::string& name) { return base::Getenv(name); };
  fillIPHelperLayer(w);
  // The WLAN client is the readers' own.
  auto wlan = std::make_shared<wlanLayer>(systemWlanLayer());
  w.wlanOpen = [wlan] { return wlan->open(); };
  w.wlanClose = [wlan](uint64_t h) { wlan->close(h); };
  w.wlanEnum = [wlan](uint64_t h) -> std::optional<std::vector<uint8_t>> {
    auto r = wlan->enumInterfaces(h);
    if (!r) return std::nullopt;
    return *r;
  };
  w.wlanQuery = [wlan](uint64_t h, const guidBytes& g, uint32_t opcode) -> std::optional<std::vector<uint8_t>> {
    auto r = wlan->query(h, g, opcode);
    if (!r) return std::nullopt;
    return *r;
  };
  w.wlanSet = [wlan](uint64_t h, const guidBytes& g, uint32_t opcode, std::span<const uint8_t> data) {
    return wlan->set(h, g, opcode, data);
  };
  w.w32timeOpen = openW32Time;
  return w;
}

}  // namespace rodiravo::nusp::platforms
