// The host TUN on Windows: the Wintun device over wintun.dll, loaded on
// first use from the executable's folder or the system folder (never the
// working folder or PATH) and never shipped by the build. The library's
// functions are declared here from its published interface.
#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <mutex>

#include "internal/base/format.hpp"
#include "internal/base/wide_windows.hpp"
#include "internal/device/wireguard/tun/wintun.hpp"

namespace rodiravo::wg::tun {

namespace {

using createAdapterFn = void*(WINAPI*)(const wchar_t* name, const wchar_t* tunnelType, const ::GUID* requested);
using closeAdapterFn = void(WINAPI*)(void* adapter);
using startSessionFn = void*(WINAPI*)(void* adapter, DWORD capacity);
using endSessionFn = void(WINAPI*)(void* session);
using getReadWaitEventFn = HANDLE(WINAPI*)(void* session);
using receivePacketFn = BYTE*(WINAPI*)(void* session, DWORD* size);
using releaseReceivePacketFn = void(WINAPI*)(void* session, const BYTE* packet);
using allocateSendPacketFn = BYTE*(WINAPI*)(void* session, DWORD size);
using sendPacketFn = void(WINAPI*)(void* session, const BYTE* packet);
using loggerFn = void(CALLBACK*)(int level, DWORD64 timestamp, const wchar_t* message);
using setLoggerFn = void(WINAPI*)(loggerFn logger);

// Handed to Wintun as its log callback, so it runs when the driver library logs and not on a call
// from this code. The level and timestamp are dropped, and a null message is skipped before the
// conversion to UTF-8.
void CALLBACK driverLogger(int, DWORD64, const wchar_t* message) {
  if (message != nullptr) wintun::DriverLog(base::Utf8(message));
}

// The function pointers may be used only while module is set. A null module marks a failed load,
// and err then holds the reason that missingApi repeats.
struct library {
  HMODULE module = nullptr;
  createAdapterFn createAdapter = nullptr;
  closeAdapterFn closeAdapter = nullptr;
  startSessionFn startSession = nullptr;
  endSessionFn endSession = nullptr;
  getReadWaitEventFn getReadWaitEvent = nullptr;
  receivePacketFn receivePacket = nullptr;
  releaseReceivePacketFn releaseReceivePacket = nullptr;
  allocateSendPacketFn allocateSendPacket = nullptr;
  sendPacketFn sendPacket = nullptr;
  base::Error err;  // why it could not be loaded
};

// Fills out with the named export, cast to the pointer type that F is deduced as. A missing export
// leaves out null and returns false, which stops the chain of checks in loadLibrary.
template <class F>
bool resolve(HMODULE m, const char* name, F& out) {
  out = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(m, name)));
  return out != nullptr;
}

// The library, loaded once per process; kept for the process's life, as
// adapters and sessions may outlive any one device.
const library& loadLibrary() {
  // The initialiser of the static runs once even when several threads arrive together; the others
  // wait for it. A failure is kept like a success, so a wintun.dll added later is not noticed
  // until the process restarts. The object is never deleted, which keeps the reference held by
  // dllApi valid.
  static library* lib = [] {
    auto* l = new library;
    l->module = ::LoadLibraryExW(L"wintun.dll", nullptr,
                                 LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (l->module == nullptr) {
      l->err = base::Error::New("unable to load library: " + base::WindowsErrorText(::GetLastError()) + " (wintun.dll)");
      return l;
    }
    // Local because the logger is set once, here, and dllApi has no use for it.
    setLoggerFn setLogger = nullptr;
    if (!resolve(l->module, "WintunCreateAdapter", l->createAdapter) ||
        !resolve(l->module, "WintunCloseAdapter", l->closeAdapter) ||
        !resolve(l->module, "WintunStartSession", l->startSession) ||
        !resolve(l->module, "WintunEndSession", l->endSession) ||
        !resolve(l->module, "WintunGetReadWaitEvent", l->getReadWaitEvent) ||
        !resolve(l->module, "WintunReceivePacket", l->receivePacket) ||
        !resolve(l->module, "WintunReleaseReceivePacket", l->releaseReceivePacket) ||
        !resolve(l->module, "WintunAllocateSendPacket", l->allocateSendPacket) ||
        !resolve(l->module, "WintunSendPacket", l->sendPacket) || !resolve(l->module, "WintunSetLogger", setLogger)) {
      l->err = base::Error::New("unable to load library: a function is missing (wintun.dll)");
      ::FreeLibrary(l->module);
      // Cleared because CreateTUNWithRequestedGUID chooses the Api by this field. Pointers
      // resolved before the missing one now lead into an unloaded library and must not be called.
      l->module = nullptr;
      return l;
    }
    // Set after every function has been found, so a library that is unloaded above never holds our
    // callback.
    setLogger(driverLogger);
    return l;
  }();
  return *lib;
}

// Reads the calling thread's last error code, so it belongs directly after the failed call: a
// later Windows call may overwrite the code.
base::Error lastError() { return base::Error::New(base::WindowsErrorText(::GetLastError())); }

// wintun::Api over the loaded library.
class dllApi final : public wintun::Api {
 public:
  explicit dllApi(const library& lib) : lib_(lib) {}

  base::Result<wintun::Adapter> CreateAdapter(const std::string& name, std::string_view tunnelType,
                                              const std::optional<GUID>& requestedGUID) override {
    ::GUID g{};
    // The 16 bytes are copied raw, without swapping fields, so they must already have the memory
    // layout of the Windows GUID. With bytes[0] = 0xab, the lowest byte of Data1 becomes 0xab.
    if (requestedGUID) std::memcpy(&g, requestedGUID->bytes.data(), sizeof g);
    // The converted strings are temporaries that live just until this statement ends. A null GUID
    // leaves the choice to Wintun.
    void* a = lib_.createAdapter(base::Utf16(name).c_str(), base::Utf16(tunnelType).c_str(),
                                 requestedGUID ? &g : nullptr);
    if (a == nullptr) return base::Unexpected(lastError());
    return reinterpret_cast<wintun::Adapter>(a);
  }
  base::Result<wintun::Session> StartSession(wintun::Adapter adapter, uint32_t capacity) override {
    void* s = lib_.startSession(reinterpret_cast<void*>(adapter), capacity);
    if (s == nullptr) return base::Unexpected(lastError());
    return reinterpret_cast<wintun::Session>(s);
  }
  // The event belongs to the session, so it must not be closed on its own or used after
  // EndSession.
  wintun::Event GetReadWaitEvent(wintun::Session session) override {
    return reinterpret_cast<wintun::Event>(lib_.getReadWaitEvent(reinterpret_cast<void*>(session)));
  }
  // Returns 0 or a Windows error code, and sets packet and size only on success. The packet lies
  // in the session's ring and has to go back through ReleaseReceivePacket, or the ring fills up.
  uint32_t ReceivePacket(wintun::Session session, uint8_t** packet, uint32_t* size) override {
    DWORD n = 0;
    BYTE* p = lib_.receivePacket(reinterpret_cast<void*>(session), &n);
    // Null also stands for an empty ring, which Wintun reports as ERROR_NO_MORE_ITEMS.
    if (p == nullptr) return ::GetLastError();
    *packet = p;
    *size = n;
    return 0;
  }
  void ReleaseReceivePacket(wintun::Session session, const uint8_t* packet) override {
    lib_.releaseReceivePacket(reinterpret_cast<void*>(session), packet);
  }
  // Reserves size bytes in the send ring for the caller to fill and then pass to SendPacket.
  // Packets leave in the order of these reservations, not in the order of the SendPacket calls.
  uint32_t AllocateSendPacket(wintun::Session session, uint32_t size, uint8_t** packet) override {
    BYTE* p = lib_.allocateSendPacket(reinterpret_cast<void*>(session), size);
    if (p == nullptr) return ::GetLastError();
    *packet = p;
    return 0;
  }
  void SendPacket(wintun::Session session, const uint8_t* packet) override {
    lib_.sendPacket(reinterpret_cast<void*>(session), packet);
  }
  void EndSession(wintun::Session session) override { lib_.endSession(reinterpret_cast<void*>(session)); }
  void CloseAdapter(wintun::Adapter adapter) override { lib_.closeAdapter(reinterpret_cast<void*>(adapter)); }
  // Blocks without a time limit until Wintun signals new packets or SetEvent is called on the same
  // event.
  void WaitForEvent(wintun::Event event) override {
    (void)::WaitForSingleObject(reinterpret_cast<HANDLE>(event), INFINITE);
  }
  // The leading :: picks the Windows function; a bare SetEvent would name this method.
  void SetEvent(wintun::Event event) override { (void)::SetEvent(reinterpret_cast<HANDLE>(event)); }
  base::Error ErrnoError(uint32_t code) override { return base::Error::New(base::WindowsErrorText(code)); }

 private:
  const library& lib_;
};

// Answers every call as the library's absence: only CreateAdapter is
// reached, as the device stops at its failure.
class missingApi final : public wintun::Api {
 public:
  explicit missingApi(base::Error err) : err_(std::move(err)) {}
  base::Result<wintun::Adapter> CreateAdapter(const std::string&, std::string_view,
                                              const std::optional<GUID>&) override {
    return base::Unexpected(err_);
  }
  base::Result<wintun::Session> StartSession(wintun::Adapter, uint32_t) override { return base::Unexpected(err_); }
  wintun::Event GetReadWaitEvent(wintun::Session) override { return 0; }
  // An error code and not 0, since 0 would promise a packet that was never set.
  uint32_t ReceivePacket(wintun::Session, uint8_t**, uint32_t*) override { return wintun::kHandleEOF; }
  void ReleaseReceivePacket(wintun::Session, const uint8_t*) override {}
  uint32_t AllocateSendPacket(wintun::Session, uint32_t, uint8_t**) override { return wintun::kHandleEOF; }
  void SendPacket(wintun::Session, const uint8_t*) override {}
  void EndSession(wintun::Session) override {}
  void CloseAdapter(wintun::Adapter) override {}
  void WaitForEvent(wintun::Event) override {}
  void SetEvent(wintun::Event) override {}
  base::Error ErrnoError(uint32_t code) override { return base::Error::New(base::WindowsErrorText(code)); }

 private:
  base::Error err_;
};

}  // namespace

// A missing library still goes through CreateWintunTUN, where missingApi fails at CreateAdapter,
// so the load error is reported along the same path as a failure of the driver itself.
base::Result<std::shared_ptr<Device>> CreateTUNWithRequestedGUID(const std::string& name,
                                                                  const std::optional<GUID>& requestedGUID,
                                                                  int mtu) {
  const library& lib = loadLibrary();
  std::shared_ptr<wintun::Api> api;
  if (lib.module != nullptr) {
    api = std::make_shared<dllApi>(lib);
  } else {
    api = std::make_shared<missingApi>(lib.err);
  }
  auto t = CreateWintunTUN(std::move(api), name, requestedGUID, mtu);
  if (!t) return base::Unexpected(t.error());
  return std::shared_ptr<Device>(std::move(*t));
}

}  // namespace rodiravo::wg::tun
