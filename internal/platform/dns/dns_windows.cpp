// The DNS control's host layer on Windows: the IP Helper's adapter list and
// SetInterfaceDnsSettings, the registry's interface keys, the resolver
// cache flush of dnsapi.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "internal/base/wide_windows.hpp"
#include "internal/platform/dns/dns.hpp"

namespace rodiravo::platform::dns {

namespace {

// DNS_INTERFACE_SETTINGS, version 1 (netioapi.h of the Windows SDK; not in
// mingw-w64's headers).
struct dnsInterfaceSettings {
  // The API reads this struct by layout, so the order and width of the fields must stay as they
  // are. Flags needs 8-byte alignment, so the compiler puts it at offset 8.
  ULONG Version;
  // Tells the call which of the fields below to apply; the others are left as zero.
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};
using setInterfaceDnsSettingsFn = DWORD(WINAPI*)(GUID, const dnsInterfaceSettings*);
using flushFn = BOOL(WINAPI*)();

// Searches only the System32 folder, so a DLL of the same name beside the program is not picked
// up. The module is not freed here, which keeps the returned pointer valid. Null means that the
// DLL or the function is absent.
template <class F>
F proc(const wchar_t* dll, const char* name) {
  HMODULE m = ::LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return m ? reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(m, name))) : nullptr;
}

// std::stoul throws when there is no hex digit at the position, so the text must have been checked
// first.
uint32_t hexValue(const std::string& s, size_t at, size_t n) {
  return static_cast<uint32_t>(std::stoul(s.substr(at, n), nullptr, 16));
}

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", already checked by the caller.
GUID parseGUID(const std::string& s) {
  GUID g{};
  g.Data1 = hexValue(s, 1, 8);
  g.Data2 = static_cast<uint16_t>(hexValue(s, 10, 4));
  g.Data3 = static_cast<uint16_t>(hexValue(s, 15, 4));
  g.Data4[0] = static_cast<uint8_t>(hexValue(s, 20, 2));
  g.Data4[1] = static_cast<uint8_t>(hexValue(s, 22, 2));
  // The last group starts at character 25, two digits a byte: i = 5 reads characters 35 and 36,
  // just before the closing brace.
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<uint8_t>(hexValue(s, 25 + 2 * size_t(i), 2));
  return g;
}

}  // namespace

WindowsNative HostWindowsNative() {
  WindowsNative n;
  // Where Windows lacks this function the member stays unset, so test it before a call.
  if (auto set = proc<setInterfaceDnsSettingsFn>(L"iphlpapi.dll", "SetInterfaceDnsSettings")) {
    n.setInterfaceDnsSettings = [set](const std::string& guid, int flags, const std::string& nameServer) {
      // NameServer points into this string, so it must live until the call returns.
      std::wstring servers = base::Utf16(nameServer);
      dnsInterfaceSettings st{};
      st.Version = 1;
      st.Flags = static_cast<ULONG64>(flags);
      st.NameServer = servers.data();
      return static_cast<int>(set(parseGUID(guid), &st));
    };
  }
  n.adapters = [] {
    IPHelper h;
    h.getAdaptersAddresses = [](uint32_t family, uint32_t flags, uint8_t* buffer, uint32_t* size) {
      // With a buffer that is too small, Windows writes the needed size here. It goes back with
      // the return code, so a caller can grow the buffer and ask again.
      ULONG sz = *size;
      ULONG rc = ::GetAdaptersAddresses(family, flags, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer), &sz);
      *size = sz;
      return static_cast<uint32_t>(rc);
    };
    return readAdapterList(h);
  };
  n.registryNameServer = [](const std::string& key) -> std::vector<std::string> {
    const std::wstring k = base::Utf16(key);
    DWORD bytes = 0;
    // The first call has no buffer and only asks for the size, in bytes.
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, k.c_str(), L"NameServer", RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
            ERROR_SUCCESS ||
        bytes < sizeof(wchar_t)) {
      return {};
    }
    std::wstring v(bytes / sizeof(wchar_t), L'\0');
    // Fails if the value has grown since the size was asked for; that too reads as no servers.
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, k.c_str(), L"NameServer", RRF_RT_REG_SZ, nullptr, v.data(), &bytes) !=
        ERROR_SUCCESS) {
      return {};
    }
    // Cuts the terminator off: a value of 7 characters takes 16 bytes, so v has 8 units and ends
    // with 7.
    v.resize(wcsnlen(v.c_str(), v.size()));
    return {base::Utf8(v)};
  };
  if (auto flush = proc<flushFn>(L"dnsapi.dll", "DnsFlushResolverCache")) n.flushResolverCache = [flush] { flush(); };
  return n;
}

ControlState ReadControl(const base::Context& ctx) { return WindowsReadControl(ctx, HostWindowsNative()); }
base::Error SetServers(const base::Context& ctx, const std::vector<std::string>& servers) {
  return WindowsSetServers(ctx, HostWindowsNative(), servers);
}

}  // namespace rodiravo::platform::dns
