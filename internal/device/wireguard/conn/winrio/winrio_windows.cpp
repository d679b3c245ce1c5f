// The system's Registered I/O behind Platform. mingw-w64's headers carry
// no RIO declarations, so the function table, its buffer, completion and
// notification records are declared here from the Winsock reference
// (RIO_EXTENSION_FUNCTION_TABLE and its entries). The table comes from
// the socket ioctl on first use; where the system has none (wine), that
// ioctl fails, the probe says so and the standard bind is used.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "internal/base/sockets.hpp"
#include "internal/base/wide_windows.hpp"
#include "internal/device/wireguard/conn/winrio/winrio.hpp"

namespace rodiravo::wg::conn::winrio {

namespace {

// A piece of a registered buffer (RIO_BUF): what Buffer already is.
static_assert(sizeof(Buffer) == 16 && offsetof(Buffer, offset) == 8 && offsetof(Buffer, length) == 12);

// RIO_NOTIFICATION_COMPLETION with its completion-port arm.
struct rioNotificationCompletion {
  // The system reads this record by layout, so the order and width of the fields must stay as they
  // are. The type selects how the rest is read.
  int32_t type;  // 1 event, 2 completion port
  HANDLE iocp;
  void* completionKey;
  void* overlapped;
};
constexpr int32_t kIocpCompletion = 2;

using rioReceiveFn = BOOL(WINAPI*)(uintptr_t rq, const Buffer* data, ULONG count, DWORD flags, void* context);
using rioReceiveExFn = BOOL(WINAPI*)(uintptr_t rq, const Buffer* data, ULONG count, const Buffer* local,
                                     const Buffer* remote, const Buffer* control, const Buffer* flagsBuf, DWORD flags,
                                     void* context);
using rioSendFn = rioReceiveFn;
using rioSendExFn = rioReceiveExFn;
using rioCloseCompletionQueueFn = void(WINAPI*)(uintptr_t cq);
using rioCreateCompletionQueueFn = uintptr_t(WINAPI*)(DWORD size, rioNotificationCompletion* notification);
using rioCreateRequestQueueFn = uintptr_t(WINAPI*)(SOCKET s, ULONG maxOutstandingReceive, ULONG maxReceiveDataBuffers,
                                                   ULONG maxOutstandingSend, ULONG maxSendDataBuffers,
                                                   uintptr_t receiveCq, uintptr_t sendCq, void* context);
using rioDequeueCompletionFn = ULONG(WINAPI*)(uintptr_t cq, Result* results, ULONG size);
using rioDeregisterBufferFn = void(WINAPI*)(uintptr_t id);
using rioNotifyFn = INT(WINAPI*)(uintptr_t cq);
using rioRegisterBufferFn = uintptr_t(WINAPI*)(char* data, DWORD length);
using rioResizeFn = BOOL(WINAPI*)(uintptr_t queue, DWORD size);

// RIO_EXTENSION_FUNCTION_TABLE.
struct rioFunctionTable {
  // The ioctl writes this table as raw bytes, so each entry must keep its place, including those
  // not called here.
  DWORD cbSize;
  rioReceiveFn receive;
  rioReceiveExFn receiveEx;
  rioSendFn send;
  rioSendExFn sendEx;
  rioCloseCompletionQueueFn closeCompletionQueue;
  rioCreateCompletionQueueFn createCompletionQueue;
  rioCreateRequestQueueFn createRequestQueue;
  rioDequeueCompletionFn dequeueCompletion;
  rioDeregisterBufferFn deregisterBuffer;
  rioNotifyFn notify;
  rioRegisterBufferFn registerBuffer;
  rioResizeFn resizeCompletionQueue;
  rioResizeFn resizeRequestQueue;
};
// On a 64-bit build cbSize takes 8 bytes with padding and the 13 pointers take 104, which makes
// 112.
static_assert(sizeof(rioFunctionTable) == kFunctionTableSize);

// This is 32 one bits widened with zeros, so on 64-bit it differs from a uintptr_t of -1. Queue
// creation reports failure with zero instead.
constexpr uintptr_t kInvalidBufferId = 0xFFFFFFFF;

// SockAddr is a fixed 32 bytes, while bind wants the length of the actual record: 28 for IPv6, 16
// for anything else. The family is copied out because the byte array promises no alignment for a
// uint16_t.
size_t addrLen(const SockAddr& a) {
  uint16_t family;
  std::memcpy(&family, a.data(), 2);
  return family == kAfInet6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Queue and buffer calls go through the loaded function table, and the rest call Windows directly.
// LoadFunctionTable must succeed once on this object, with any socket, before the first group can
// work; until then those calls fail without reaching the system. The table then serves all sockets
// of the object.
class systemPlatform final : public Platform {
 public:
  base::Result<Cq> CreateIOCPCompletionQueue(uint32_t queueSize, Iocp port, uintptr_t key,
                                             void* overlapped) override {
    const rioFunctionTable* t = table();
    if (t == nullptr) return base::Unexpected(noTable());
    // The record itself is needed only during the call, but the overlapped pointer is used for
    // later notifications, so its memory must outlive the queue. RingBuffer keeps that memory as a
    // member for this reason.
    rioNotificationCompletion n{kIocpCompletion, reinterpret_cast<HANDLE>(port), reinterpret_cast<void*>(key),
                                overlapped};
    const uintptr_t cq = t->createCompletionQueue(queueSize, &n);
    if (cq == 0) return base::Unexpected(lastError());
    return cq;
  }
  base::Result<Rq> CreateRequestQueue(Socket s, uint32_t maxOutstandingReceive, uint32_t maxReceiveDataBuffers,
                                      uint32_t maxOutstandingSend, uint32_t maxSendDataBuffers, Cq receiveCq, Cq sendCq,
                                      uintptr_t context) override {
    const rioFunctionTable* t = table();
    if (t == nullptr) return base::Unexpected(noTable());
    const uintptr_t rq = t->createRequestQueue(static_cast<SOCKET>(s), maxOutstandingReceive, maxReceiveDataBuffers,
                                               maxOutstandingSend, maxSendDataBuffers, receiveCq, sendCq,
                                               reinterpret_cast<void*>(context));
    if (rq == 0) return base::Unexpected(lastError());
    return rq;
  }
  uint32_t DequeueCompletion(Cq cq, std::span<Result> results) override {
    const rioFunctionTable* t = table();
    // There is no error channel here, so a missing table is reported as a corrupt queue. Zero
    // would wrongly read as an empty queue.
    if (t == nullptr) return kCorruptCq;
    return t->dequeueCompletion(cq, results.data(), static_cast<ULONG>(results.size()));
  }
  base::Result<BufferId> RegisterPointer(void* address, uint32_t length) override {
    const rioFunctionTable* t = table();
    if (t == nullptr) return base::Unexpected(noTable());
    const uintptr_t id = t->registerBuffer(static_cast<char*>(address), length);
    // Compare with the invalid id, not with zero as the queue calls do.
    if (id == kInvalidBufferId) return base::Unexpected(lastError());
    return id;
  }
  void DeregisterBuffer(BufferId id) override {
    if (const rioFunctionTable* t = table()) t->deregisterBuffer(id);
  }
  base::Error ReceiveEx(Rq rq, const Buffer* data, uint32_t count, const Buffer* local, const Buffer* remote,
                        const Buffer* control, const Buffer* flags, uint32_t flagsValue,
                        uintptr_t requestContext) override {
    const rioFunctionTable* t = table();
    if (t == nullptr) return noTable();
    // Success means only that the request was queued. The outcome arrives later through
    // DequeueCompletion, in a Result that carries requestContext back, and the buffers must stay
    // registered until then.
    if (!t->receiveEx(rq, data, count, local, remote, control, flags, flagsValue,
                      reinterpret_cast<void*>(requestContext))) {
      return lastError();
    }
    return {};
  }
  base::Error SendEx(Rq rq, const Buffer* data, uint32_t count, const Buffer* local, const Buffer* remote,
                     const Buffer* control, const Buffer* flags, uint32_t flagsValue,
                     uintptr_t requestContext) override {
    const rioFunctionTable* t = table();
    if (t == nullptr) return noTable();
    if (!t->sendEx(rq, data, count, local, remote, control, flags, flagsValue, reinterpret_cast<void*>(requestContext))) {
      return lastError();
    }
    return {};
  }
  void CloseCompletionQueue(Cq cq) override {
    if (const rioFunctionTable* t = table()) t->closeCompletionQueue(cq);
  }
  base::Error Notify(Cq cq) override {
    const rioFunctionTable* t = table();
    if (t == nullptr) return noTable();
    // The call returns its error code directly, so WSAGetLastError is not consulted. Each
    // successful call arms a single notification; the queue must be armed again for the next one.
    if (const INT rc = t->notify(cq); rc != 0) return SystemError(static_cast<uint32_t>(rc));
    return {};
  }

  base::Result<Socket> OpenSocket(uint16_t family, uint32_t flags) override {
    // Winsock must be started before any socket call, and this may be the first one in the
    // process.
    if (base::Error err = base::StartSockets()) return base::Unexpected(err);
    // The added flag keeps child processes from inheriting the socket, which could otherwise hold
    // the port after it is closed here.
    const SOCKET s =
        ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, static_cast<DWORD>(flags) | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return base::Unexpected(lastError());
    return static_cast<Socket>(s);
  }
  base::Error LoadFunctionTable(Socket s) override {
    std::lock_guard l(mu_);
    // Checked under the lock, so of several threads arriving together one loads and the others
    // find it done. Later calls leave table_ untouched, which is what lets readers use it without
    // a lock.
    if (loaded_.load(std::memory_order_acquire)) return {};
    GUID id;
    static_assert(sizeof id == kRioFunctionTableId.size());
    // The id is stored in the GUID's memory layout, with its first three fields little-endian:
    // 8509E081 is kept as 81 e0 09 85. A plain copy is therefore right.
    std::memcpy(&id, kRioFunctionTableId.data(), sizeof id);
    // The answer lands in a local first, so a failed or short one never reaches table_.
    rioFunctionTable t{};
    DWORD got = 0;
    if (::WSAIoctl(static_cast<SOCKET>(s), kIoctlGetMultipleExtensionFunctionPointer, &id, sizeof id, &t, sizeof t,
                   &got, nullptr, nullptr) != 0) {
      return lastError();
    }
    if (got != sizeof t || t.createCompletionQueue == nullptr || t.receiveEx == nullptr || t.sendEx == nullptr) {
      return base::Error::New("Registered I/O function table incomplete");
    }
    table_ = t;
    // The release store pairs with the acquire load in table(): a thread that sees true also sees
    // the whole table. It must stay after the copy.
    loaded_.store(true, std::memory_order_release);
    return {};
  }
  base::Error BindSocket(Socket s, const SockAddr& addr) override {
    if (::bind(static_cast<SOCKET>(s), reinterpret_cast<const sockaddr*>(addr.data()), static_cast<int>(addrLen(addr))) !=
        0) {
      return lastError();
    }
    return {};
  }
  base::Result<SockAddr> SocketName(Socket s) override {
    // Sized for any address family; the copy below is cut to the 32 bytes of SockAddr. An IPv6
    // record fills 28 of them and an IPv4 record 16, and the rest stay zero.
    sockaddr_storage ss{};
    int len = sizeof ss;
    if (::getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      return base::Unexpected(lastError());
    }
    SockAddr out{};
    std::memcpy(out.data(), &ss, std::min<size_t>(out.size(), static_cast<size_t>(len)));
    return out;
  }
  void CloseSocket(Socket s) override { ::closesocket(static_cast<SOCKET>(s)); }

  base::Result<Iocp> CreateIoCompletionPort() override {
    // An invalid file handle with no existing port asks for a new, unattached port. Failure is
    // null here, not INVALID_HANDLE_VALUE. The leading :: is needed because the method hides the
    // system function of the same name.
    HANDLE h = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    if (h == nullptr) return base::Unexpected(SystemError(::GetLastError()));
    return reinterpret_cast<Iocp>(h);
  }
  base::Error GetQueuedCompletionStatus(Iocp port) override {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    // Blocks until a packet arrives. Its bytes, key and overlapped are dropped, so the caller
    // learns only that it was woken, not whether by a queue notification or by
    // PostQueuedCompletionStatus.
    if (!::GetQueuedCompletionStatus(reinterpret_cast<HANDLE>(port), &bytes, &key, &ov, INFINITE)) {
      return SystemError(::GetLastError());
    }
    return {};
  }
  base::Error PostQueuedCompletionStatus(Iocp port) override {
    // An empty packet that wakes one waiter in GetQueuedCompletionStatus.
    if (!::PostQueuedCompletionStatus(reinterpret_cast<HANDLE>(port), 0, 0, nullptr)) {
      return SystemError(::GetLastError());
    }
    return {};
  }
  void CloseHandle(Iocp port) override { ::CloseHandle(reinterpret_cast<HANDLE>(port)); }

  base::Result<uint8_t*> VirtualAlloc(size_t size) override {
    void* p = ::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (p == nullptr) return base::Unexpected(SystemError(::GetLastError()));
    return static_cast<uint8_t*>(p);
  }
  // MEM_RELEASE requires size 0 and the exact address VirtualAlloc returned; it gives back the
  // whole region.
  void VirtualFree(uint8_t* p) override { ::VirtualFree(p, 0, MEM_RELEASE); }

  base::Result<AddrInfo> ResolveNumeric(const std::string& host, const std::string& port) override {
    if (base::Error err = base::StartSockets()) return base::Unexpected(err);
    ADDRINFOW hints{};
    // Without this flag a host name would go to a name lookup, which can block; with it a name
    // simply fails.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    ADDRINFOW* res = nullptr;
    // The error code is the return value itself.
    if (const int rc = ::GetAddrInfoW(base::Utf16(host).c_str(), base::Utf16(port).c_str(), &hints, &res); rc != 0) {
      return base::Unexpected(SystemError(static_cast<uint32_t>(rc)));
    }
    AddrInfo out;
    if (res != nullptr && res->ai_addr != nullptr) {
      out.family = static_cast<uint16_t>(res->ai_family);
      const auto* b = reinterpret_cast<const uint8_t*>(res->ai_addr);
      // The bytes belong to the result list, so they are copied before it is freed. Only the first
      // entry is used.
      out.addr.assign(b, b + res->ai_addrlen);
    }
    ::FreeAddrInfoW(res);
    // A success without an address becomes an error, so callers can rely on a non-empty addr.
    if (out.addr.empty()) return base::Unexpected(SystemError(static_cast<uint32_t>(WSAHOST_NOT_FOUND)));
    return out;
  }
  uint32_t MajorVersion() override {
    // GetVersionEx answers by the program's manifest; the kernel's own call
    // tells the truth.
    using rtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    auto fn = ntdll ? reinterpret_cast<rtlGetVersionFn>(
                          reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
                    : nullptr;
    OSVERSIONINFOW v{};
    // The system checks this size to know which form of the record it was given, so it must be set
    // before the call.
    v.dwOSVersionInfoSize = sizeof v;
    // Zero stands for an unknown version. Probe treats it as below 8 and fails without logging.
    if (fn == nullptr || fn(&v) != 0) return 0;
    return v.dwMajorVersion;
  }
  base::Error SystemError(uint32_t code) override { return base::Error::New(base::WindowsErrorText(code)); }

 private:
  // Written once, before loaded_; read without a lock on the data path.
  const rioFunctionTable* table() const { return loaded_.load(std::memory_order_acquire) ? &table_ : nullptr; }
  // Reads the calling thread's last Winsock error, which another call may overwrite, so use it
  // straight after the failure.
  base::Error lastError() { return SystemError(static_cast<uint32_t>(::WSAGetLastError())); }
  static base::Error noTable() { return base::Error::New("Registered I/O function table not loaded"); }

  std::mutex mu_;  // LoadFunctionTable
  std::atomic<bool> loaded_{false};
  rioFunctionTable table_{};
};

}  // namespace

// Each call makes a separate object whose table is not yet loaded, so the one that was probed must
// be the one used afterwards.
std::shared_ptr<Platform> SystemPlatform() { return std::make_shared<systemPlatform>(); }

}  // namespace rodiravo::wg::conn::winrio
