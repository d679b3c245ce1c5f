// The WLAN layer on Windows. wlanapi.dll is loaded from the system folder
// only, once per process; every buffer the API returns is copied and freed
// at once. netsh is started by its full path in the system folder, with an
// argument list and the caller's time limit.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "internal/base/command.hpp"
#include "internal/base/format.hpp"
#include "internal/base/wide_windows.hpp"
#include "internal/nusp/platforms/windows/windows_wlan.hpp"

namespace rodiravo::nusp::platforms {

namespace {

using openFn = DWORD(WINAPI*)(DWORD, PVOID, PDWORD, PHANDLE);
using closeFn = DWORD(WINAPI*)(HANDLE, PVOID);
using enumFn = DWORD(WINAPI*)(HANDLE, PVOID, PVOID*);
using queryFn = DWORD(WINAPI*)(HANDLE, const GUID*, DWORD, PVOID, PDWORD, PVOID*, PDWORD);
using setFn = DWORD(WINAPI*)(HANDLE, const GUID*, DWORD, DWORD, PVOID, PVOID);
using capabilityFn = DWORD(WINAPI*)(HANDLE, const GUID*, PVOID, PVOID*);
using freeFn = VOID(WINAPI*)(PVOID);

// Filled once by api() and left unchanged afterwards. An empty err means that all seven pointers
// are set; with err set, some or all of them may be null.
struct wlanAPI {
  std::once_flag once;
  base::Error err;
  openFn open = nullptr;
  closeFn close = nullptr;
  enumFn enumerate = nullptr;
  queryFn query = nullptr;
  setFn set = nullptr;
  capabilityFn capability = nullptr;
  freeFn free = nullptr;
};

// call_once makes concurrent first callers wait until the pointers are filled, and later calls
// read them without a lock. A failed load is remembered too: there is no second try in the same
// process. The module is not unloaded, so the pointers stay valid.
wlanAPI& api() {
  static wlanAPI a;
  std::call_once(a.once, [] {
    HMODULE m = LoadLibraryExW(L"wlanapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m) {
      a.err = base::Errorf("WLAN API not available: load wlanapi.dll: %s", base::WindowsErrorText(GetLastError()));
      return;
    }
    a.open = reinterpret_cast<openFn>(reinterpret_cast<void*>(GetProcAddress(m, "WlanOpenHandle")));
    a.close = reinterpret_cast<closeFn>(reinterpret_cast<void*>(GetProcAddress(m, "WlanCloseHandle")));
    a.enumerate = reinterpret_cast<enumFn>(reinterpret_cast<void*>(GetProcAddress(m, "WlanEnumInterfaces")));
    a.query = reinterpret_cast<queryFn>(reinterpret_cast<void*>(GetProcAddress(m, "WlanQueryInterface")));
    a.set = reinterpret_cast<setFn>(reinterpret_cast<void*>(GetProcAddress(m, "WlanSetInterface")));
    a.capability =
        reinterpret_cast<capabilityFn>(reinterpret_cast<void*>(GetProcAddress(m, "WlanGetInterfaceCapability")));
    a.free = reinterpret_cast<freeFn>(reinterpret_cast<void*>(GetProcAddress(m, "WlanFreeMemory")));
    // All or nothing: one missing procedure makes open fail, so the other operations needn't check
    // their own pointer.
    if (!a.open || !a.close || !a.enumerate || !a.query || !a.set || !a.capability || !a.free) {
      a.err = base::Error::New("WLAN API not available: wlanapi.dll lacks a procedure");
    }
  });
  return a;
}

// Keeps the number beside the system's text, because that text depends on the Windows language.
// Code 5 ends in "(error 5)".
base::Error systemError(const char* call, DWORD rc) {
  return base::Errorf("%s: %s (error %d)", call, base::WindowsErrorText(rc), uint32_t(rc));
}

// copyAndFree: no buffer or no length yields no bytes and frees nothing.
std::vector<uint8_t> copyAndFree(PVOID p, size_t n) {
  if (!p || n == 0) return {};
  auto b = static_cast<const uint8_t*>(p);
  std::vector<uint8_t> out(b, b + n);
  // The buffer belongs to the WLAN API and has to go back through WlanFreeMemory, after the copy
  // is made.
  api().free(p);
  return out;
}

// Copies the bytes without swapping, so g must be in the memory layout of a Windows GUID, the same
// as the first 16 bytes of a list entry.
GUID toGUID(const guidBytes& g) {
  GUID out;
  static_assert(sizeof(out) == 16);
  std::memcpy(&out, g.data(), 16);
  return out;
}

std::string systemDirectory() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  // On success n is the length without the terminator; when the buffer is too small it is the size
  // needed. Both 0 and a value of MAX_PATH or more therefore mean failure, reported as an empty
  // string.
  if (n == 0 || n >= MAX_PATH) return {};
  int len = WideCharToMultiByte(CP_UTF8, 0, buf, int(n), nullptr, 0, nullptr, nullptr);
  std::string s(size_t(len > 0 ? len : 0), '\0');
  if (len > 0) WideCharToMultiByte(CP_UTF8, 0, buf, int(n), s.data(), len, nullptr, nullptr);
  return s;
}

}  // namespace

// The lambdas capture nothing; what they share is in api(). Of the WLAN operations, open is the
// one that checks whether the library loaded, so the others need a handle from a successful open.
// Handles pass through uintptr_t to uint64_t and back unchanged.
wlanLayer systemWlanLayer() {
  wlanLayer l;
  l.open = []() -> base::Result<uint64_t> {
    auto& a = api();
    if (a.err) return base::Unexpected(a.err);
    DWORD negotiated = 0;
    HANDLE h = nullptr;
    if (DWORD rc = a.open(2, nullptr, &negotiated, &h); rc != 0) {
      // The WLAN AutoConfig service is stopped or not installed (a server, a wired desktop).
      if (rc == ERROR_SERVICE_NOT_ACTIVE || rc == ERROR_SERVICE_DOES_NOT_EXIST || rc == ERROR_SERVICE_DISABLED) {
        return base::Unexpected(base::Errorf("WLAN service not available: %w", systemError("WlanOpenHandle", rc)));
      }
      return base::Unexpected(systemError("WlanOpenHandle", rc));
    }
    return uint64_t(reinterpret_cast<uintptr_t>(h));
  };
  l.close = [](uint64_t h) { (void)api().close(reinterpret_cast<HANDLE>(uintptr_t(h)), nullptr); };
  l.enumInterfaces = [](uint64_t h) -> base::Result<std::vector<uint8_t>> {
    PVOID list = nullptr;
    if (DWORD rc = api().enumerate(reinterpret_cast<HANDLE>(uintptr_t(h)), nullptr, &list); rc != 0) {
      return base::Unexpected(systemError("WlanEnumInterfaces", rc));
    }
    // Empty bytes are shorter than the 8-byte header, so the decoder finds no interfaces in them.
    if (!list) return std::vector<uint8_t>{};
    const uint32_t n = *static_cast<const DWORD*>(list);
    // Two interfaces give 8 + 2 × 532 = 1072 bytes, and none still gives the 8-byte header, so the
    // list is freed in that case too. The limit shortens the copy, at most 34056 bytes; the free
    // releases the whole list.
    return copyAndFree(list, 8 + 532 * std::min<size_t>(n, kWlanMaxItems));
  };
  l.query = [](uint64_t h, const guidBytes& g, uint32_t opcode) -> base::Result<std::vector<uint8_t>> {
    GUID guid = toGUID(g);
    DWORD size = 0, type = 0;
    PVOID data = nullptr;
    DWORD rc = api().query(reinterpret_cast<HANDLE>(uintptr_t(h)), &guid, opcode, nullptr, &size, &data, &type);
    if (rc != 0) return base::Unexpected(systemError("WlanQueryInterface", rc));
    return copyAndFree(data, size);
  };
  l.set = [](uint64_t h, const guidBytes& g, uint32_t opcode, std::span<const uint8_t> data) -> base::Error {
    // wine's WlanSetInterface is a stub that ends the process.
    if (base::UnderWine()) return systemError("WlanSetInterface", ERROR_NOT_SUPPORTED);
    GUID guid = toGUID(g);
    // WlanSetInterface takes a pointer to non-const data, so it gets a writable copy and the
    // caller's bytes stay untouched. Empty data is passed as null with length 0.
    std::vector<uint8_t> copy(data.begin(), data.end());
    DWORD rc = api().set(reinterpret_cast<HANDLE>(uintptr_t(h)), &guid, opcode, DWORD(copy.size()),
                         copy.empty() ? nullptr : copy.data(), nullptr);
    if (rc != 0) return systemError("WlanSetInterface", rc);
    return {};
  };
  l.capability = [](uint64_t h, const guidBytes& g) -> base::Result<std::vector<uint8_t>> {
    GUID guid = toGUID(g);
    PVOID cap = nullptr;
    if (DWORD rc = api().capability(reinterpret_cast<HANDLE>(uintptr_t(h)), &guid, nullptr, &cap); rc != 0) {
      return base::Unexpected(systemError("WlanGetInterfaceCapability", rc));
    }
    // The API reports no length here. The structure has a fixed size, with room for 64 PHY types
    // however many are in use, so all 276 bytes can be read.
    return copyAndFree(cap, kWlanCapabilitySize);
  };
  // size goes in as the buffer's capacity and comes out as what Windows reports. On
  // ERROR_BUFFER_OVERFLOW that is the size needed, and calling again with it grows buf through the
  // resize.
  l.adaptersAddresses = [](std::vector<uint8_t>& buf, uint32_t& size, uint64_t& base) -> uint32_t {
    buf.resize(size);
    ULONG n = size;
    ULONG rc = GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()), &n);
    size = n;
    // The table links its records by absolute addresses inside buf; base lets a reader turn such
    // an address into an offset.
    base = uint64_t(reinterpret_cast<uintptr_t>(buf.data()));
    return rc;
  };
  l.netsh = [](const base::Context& ctx, const std::vector<std::string>& args) -> base::Result<std::string> {
    const std::string dir = systemDirectory();
    // Without this check an empty directory would make the path "\netsh.exe", which is looked up
    // in the root of the current drive.
    if (dir.empty()) return base::Unexpected(base::Error::New("no system directory for netsh.exe"));
    base::CommandOptions o;
    o.merge_stderr = true;
    auto out = base::RunCommand(ctx, dir + "\\netsh.exe", args, o);
    // The error goes on as it is, so callers can still compare it with the cause.
    if (!out) return base::Unexpected(out.error());
    return out->stdout_text;
  };
  return l;
}

}  // namespace rodiravo::nusp::platforms
