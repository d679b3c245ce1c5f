// The desktop probe's Windows calls: the registry (the 64-bit view), the
// SMBIOS firmware table, memory and uptime, the computer name, the IP Helper
// adapter list and counters (windows_iphelper_windows.cpp), the WLAN API
// (windows_wlan_windows.cpp) and the W32Time service. Each answers in the byte layouts the probe parses.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>

#include <cstring>
#include <memory>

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

// The W32Time service's handles, between open and close.
struct w32time {
  SC_HANDLE manager = nullptr, service = nullptr;
  void close() {
    if (service) ::CloseServiceHandle(service);
    if (manager) ::CloseServiceHandle(manager);
    service = manager = nullptr;
  }
  ~w32time() { close(); }
};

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
  auto svc = std::make_shared<w32time>();
  w.w32timeOpen = [svc]() -> base::Error {
    svc->close();
    svc->manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!svc->manager) return callError("OpenSCManagerW", ::GetLastError());
    svc->service = ::OpenServiceW(svc->manager, L"W32Time", SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_START);
    if (!svc->service) {
      const DWORD e = ::GetLastError();
      svc->close();
      return callError("OpenServiceW W32Time", e);
    }
    return {};
  };
  w.w32timeClose = [svc] { svc->close(); };
  w.w32timeStartType = [svc]() -> std::optional<uint32_t> {
    DWORD need = 0;
    ::QueryServiceConfigW(svc->service, nullptr, 0, &need);
    if (need == 0) return std::nullopt;
    std::vector<uint8_t> buf(need);
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!::QueryServiceConfigW(svc->service, cfg, need, &need)) return std::nullopt;
    return cfg->dwStartType;
  };
  w.w32timeSetAutoStart = [svc]() -> base::Error {
    if (!::ChangeServiceConfigW(svc->service, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
      return callError("ChangeServiceConfigW W32Time", ::GetLastError());
    }
    return {};
  };
  w.w32timeStart = [svc]() -> std::pair<uint32_t, base::Error> {
    if (::StartServiceW(svc->service, 0, nullptr)) return {0, {}};
    const DWORD e = ::GetLastError();
    return {e, callError("StartServiceW W32Time", e)};
  };
  return w;
}

}  // namespace rodiravo::nusp::platforms
