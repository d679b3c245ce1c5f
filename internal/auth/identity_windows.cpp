// The thin shim over the Windows registry; the lookup itself is
// machineIDFromRegistry, built and tested everywhere.
#include <windows.h>

#include "internal/auth/identity.hpp"

namespace rodiravo::auth {

namespace {

base::Result<std::string> readLocalMachineString(const std::string& key, const std::string& value) {
  HKEY h = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS) {
    return base::Error::New("open registry key " + key);
  }
  char buf[256];
  DWORD size = sizeof buf;
  DWORD type = 0;
  LONG rc = RegQueryValueExA(h, value.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return base::Error::New("read registry value " + value);
  std::string s(buf, size);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

}  // namespace

base::Result<std::string> ReadMachineID() {
  return machineIDFromRegistry(RegistryReader{readLocalMachineString});
}

}  // namespace rodiravo::auth
