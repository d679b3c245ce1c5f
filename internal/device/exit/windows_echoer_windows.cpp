#include <winsock2.h>
#include <windows.h>

#include "internal/device/exit/windows_echoer.hpp"

namespace rodiravo::device::exit {

namespace {

using createFileFn = HANDLE(WINAPI*)();
using sendEchoFn = DWORD(WINAPI*)(HANDLE, ULONG, LPVOID, WORD, LPVOID, LPVOID, DWORD, DWORD);
using closeHandleFn = BOOL(WINAPI*)(HANDLE);

template <class F>
F proc(HMODULE m, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(m, name)));
}

}  // namespace

std::optional<IcmpAPI> hostIcmpAPI() {
  HMODULE m = ::LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!m) return std::nullopt;
  auto create = proc<createFileFn>(m, "IcmpCreateFile");
  auto send = proc<sendEchoFn>(m, "IcmpSendEcho");
  auto close = proc<closeHandleFn>(m, "IcmpCloseHandle");
  if (!create || !send || !close) return std::nullopt;
  IcmpAPI api;
  api.createFile = [create] { return reinterpret_cast<IcmpAPI::Handle>(create()); };
  api.sendEcho = [send](IcmpAPI::Handle h, uint32_t dst, const void* data, uint16_t size, void* reply,
                        uint32_t replySize, uint32_t timeoutMs) {
    return uint32_t(send(reinterpret_cast<HANDLE>(h), dst, const_cast<void*>(data), size, nullptr, reply, replySize,
                         timeoutMs));
  };
  api.closeHandle = [close](IcmpAPI::Handle h) { close(reinterpret_cast<HANDLE>(h)); };
  return api;
}

}  // namespace rodiravo::device::exit
