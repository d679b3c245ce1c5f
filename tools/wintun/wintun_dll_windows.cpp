// A wintun.dll of the tests' own: the documented Wintun functions, with the
// session's packets carried over one loopback TCP connection to the Linux
// bridge (tools/wintun/bridge.hpp, framing.hpp) named by
// RODIRAVO_TEST_WINTUN, which writes them into a real TUN. Test code only:
// never installed beside rodiravo.exe.
//
// What a caller relies on is kept: ring capacities a power of two from
// 128 KiB to 64 MiB, packets of 1 to 65535 bytes that never straddle the
// ring's end, ERROR_NO_MORE_ITEMS on an empty receive ring with the
// read-wait event signalled when packets arrive, ERROR_BUFFER_OVERFLOW on
// a full send ring, ERROR_HANDLE_EOF once the session ends (and every
// thread waiting on its event woken), a LUID fixed per adapter. A packet
// from the bridge waits for room in the receive ring rather than being
// dropped, so what a test sends arrives.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <ifdef.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/wintun/framing.hpp"

namespace {

namespace wire = rodiravo::tools::wintun;

// The published interface's types.
enum WINTUN_LOGGER_LEVEL { WINTUN_LOG_INFO, WINTUN_LOG_WARN, WINTUN_LOG_ERR };
using WINTUN_LOGGER_CALLBACK = void(CALLBACK*)(WINTUN_LOGGER_LEVEL level, DWORD64 timestamp, LPCWSTR message);

constexpr DWORD kMinRingCapacity = 0x20000;   // 128 KiB
constexpr DWORD kMaxRingCapacity = 0x4000000;  // 64 MiB
constexpr DWORD kMaxPacket = 0xFFFF;
constexpr DWORD kDriverVersion = 0x0000000E;  // 0.14

std::atomic<WINTUN_LOGGER_CALLBACK> gLogger{nullptr};

void logLine(WINTUN_LOGGER_LEVEL level, const std::wstring& text) {
  const WINTUN_LOGGER_CALLBACK cb = gLogger.load();
  if (cb == nullptr) return;
  FILETIME now;
  ::GetSystemTimePreciseAsFileTime(&now);
  cb(level, (static_cast<DWORD64>(now.dwHighDateTime) << 32) | now.dwLowDateTime, text.c_str());
}


// Packet space of one direction: `capacity` bytes counted round the ring,
// with a packet's worth of room past the end so a packet that starts near
// it stays in one piece. Packets leave in the order they were reserved.
struct Ring {
  struct Slot {
    size_t offset;
    DWORD size;
    size_t span;
    bool done;  // released by the caller (receive) or handed over (send)
  };
  explicit Ring(DWORD cap) : capacity(cap), mem(static_cast<size_t>(cap) + kMaxPacket + 1) {}

  uint8_t* Reserve(DWORD size) {
    const size_t span = (static_cast<size_t>(size) + 3) & ~size_t{3};
    if (used + span > capacity) return nullptr;
    const size_t at = tail;
    tail = (tail + span) % capacity;
    used += span;
    slots.push_back({at, size, span, false});
    return mem.data() + at;
  }
  // The slot of a packet pointer among the first `limit` slots, or null.
  Slot* Find(const BYTE* p, size_t limit) {
    if (p < mem.data() || p >= mem.data() + mem.size()) return nullptr;
    const size_t at = static_cast<size_t>(p - mem.data());
    for (size_t i = 0; i < slots.size() && i < limit; ++i) {
      if (slots[i].offset == at) return &slots[i];
    }
    return nullptr;
  }
  void PopFront() {
    used -= slots.front().span;
    slots.pop_front();
  }

  size_t capacity;
  std::vector<uint8_t> mem;
  size_t tail = 0, used = 0;
  std::deque<Slot> slots;
};

struct AdapterState;

struct Session {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<Ring> rx, tx;  // from the bridge / to it
  size_t rxHanded = 0;           // rx slots handed to the caller (the first ones)
  bool ending = false;
  bool linkDown = false;  // the bridge's connection is gone
  HANDLE readWait = nullptr;
  SOCKET sock = INVALID_SOCKET;
  std::thread reader, pump;
  AdapterState* adapter = nullptr;  // guarded by gMu
};

struct AdapterState {
  std::wstring name, type;
  ::GUID guid{};
  NET_LUID luid{};
  sockaddr_in endpoint{};
  Session* session = nullptr;  // guarded by gMu
  int handles = 0;             // guarded by gMu
};

// A handle as the caller holds it: creating one makes the adapter, and its
// close removes it; an opened one only lets go.
struct AdapterHandle {
  AdapterState* state;
  bool created;
};

std::mutex gMu;
std::map<std::wstring, AdapterState*> gAdapters;
uint32_t gNextIndex = 1;

bool recvAll(SOCKET s, uint8_t* p, size_t n) {
  while (n > 0) {
    const int r = ::recv(s, reinterpret_cast<char*>(p), static_cast<int>(n), 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool sendAll(SOCKET s, const uint8_t* p, size_t n) {
  while (n > 0) {
    const int w = ::send(s, reinterpret_cast<const char*>(p), static_cast<int>(n), 0);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void markLinkDown(Session* s, const wchar_t* why) {
  {
    std::lock_guard l(s->mu);
    if (s->linkDown || s->ending) return;
    s->linkDown = true;
    s->cv.notify_all();
  }
  logLine(WINTUN_LOG_ERR, std::wstring(L"wintun test double: bridge connection ") + why);
}

// The bridge's packets into the receive ring, each waiting for room.
void readerLoop(Session* s) {
  std::vector<uint8_t> buf(kMaxPacket);
  for (;;) {
    uint8_t head[wire::kFrameHeader];
    if (!recvAll(s->sock, head, sizeof head)) break;
    const size_t n = wire::FrameLength(head);
    if (n == 0 || !recvAll(s->sock, buf.data(), n)) break;
    std::unique_lock l(s->mu);
    uint8_t* room = nullptr;
    s->cv.wait(l, [&] { return s->ending || (room = s->rx->Reserve(static_cast<DWORD>(n))) != nullptr; });
    if (s->ending) return;
    std::memcpy(room, buf.data(), n);
    l.unlock();
    ::SetEvent(s->readWait);
  }
  markLinkDown(s, L"closed (receive)");
}

// Sent packets to the bridge, in the order they were allocated.
void pumpLoop(Session* s) {
  std::vector<uint8_t> frame(wire::kFrameHeader + kMaxPacket);
  std::unique_lock l(s->mu);
  for (;;) {
    s->cv.wait(l, [&] { return s->ending || (!s->tx->slots.empty() && s->tx->slots.front().done); });
    if (s->ending) return;
    const Ring::Slot slot = s->tx->slots.front();
    bool ok = true;
    if (!s->linkDown) {
      // The slot stays reserved until it is sent: nothing else writes there.
      l.unlock();
      wire::PutFrameHeader(frame.data(), slot.size);
      std::memcpy(frame.data() + wire::kFrameHeader, s->tx->mem.data() + slot.offset, slot.size);
      ok = sendAll(s->sock, frame.data(), wire::kFrameHeader + slot.size);
      l.lock();
    }
    s->tx->PopFront();
    if (!ok) {
      l.unlock();
      markLinkDown(s, L"closed (send)");
      l.lock();
    }
  }
}

// Ends a session; the caller holds no lock. The record itself stays (a
// thread may still wait on its event or call it with the old handle: it
// gets ERROR_HANDLE_EOF); only its rings and connection go.
void endSession(Session* s) {
  {
    std::lock_guard g(gMu);
    if (s->adapter != nullptr && s->adapter->session == s) s->adapter->session = nullptr;
    s->adapter = nullptr;
  }
  {
    std::lock_guard l(s->mu);
    if (s->ending) return;
    s->ending = true;
    s->cv.notify_all();
  }
  ::SetEvent(s->readWait);
  // Winsock's blocked recv and send go on after a shutdown: cancel them.
  ::shutdown(s->sock, SD_BOTH);
  ::CancelIoEx(reinterpret_cast<HANDLE>(s->sock), nullptr);
  if (s->reader.joinable()) s->reader.join();
  if (s->pump.joinable()) s->pump.join();
  ::closesocket(s->sock);
  s->sock = INVALID_SOCKET;
  ::WSACleanup();
  std::lock_guard l(s->mu);
  s->rx.reset();
  s->tx.reset();
  s->rxHanded = 0;
}

bool parseEndpoint(const std::wstring& text, sockaddr_in& out) {
  const size_t colon = text.rfind(L':');
  if (colon == std::wstring::npos || colon == 0 || colon + 1 >= text.size()) return false;
  const std::string host(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon));
  unsigned long port = 0;
  for (size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < L'0' || text[i] > L'9' || port > 65535) return false;
    port = port * 10 + static_cast<unsigned long>(text[i] - L'0');
  }
  if (port == 0 || port > 65535) return false;
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<u_short>(port));
  return ::inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

void newGUID(::GUID& g, uint32_t index) {
  // Not a random GUID: only unique within the process, which is all a
  // test needs; version 4 bits set so it reads as one.
  FILETIME t;
  ::GetSystemTimePreciseAsFileTime(&t);
  g.Data1 = t.dwLowDateTime ^ (index * 2654435761u);
  g.Data2 = static_cast<unsigned short>(::GetCurrentProcessId());
  g.Data3 = static_cast<unsigned short>(0x4000 | (index & 0x0FFF));
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<unsigned char>(t.dwHighDateTime >> (i * 4) ^ index >> i);
  g.Data4[0] = static_cast<unsigned char>((g.Data4[0] & 0x3F) | 0x80);
}

}  // namespace

extern "C" {

void* WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR tunnelType, const ::GUID* requestedGUID) {
  if (name == nullptr || *name == 0 || tunnelType == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // No bridge named: the adapter cannot carry anything, as when the
  // driver is missing.
  wchar_t value[256];
  const DWORD n = ::GetEnvironmentVariableW(L"RODIRAVO_TEST_WINTUN", value, 256);
  if (n == 0 || n >= 256) {
    logLine(WINTUN_LOG_ERR, L"wintun test double: RODIRAVO_TEST_WINTUN is not set (the bridge's 127.0.0.1:port)");
    ::SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return nullptr;
  }
  sockaddr_in endpoint{};
  if (!parseEndpoint(std::wstring(value, n), endpoint)) {
    logLine(WINTUN_LOG_ERR,
            L"wintun test double: RODIRAVO_TEST_WINTUN is not address:port: " + std::wstring(value, n));
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard g(gMu);
  if (gAdapters.count(name) != 0) {
    ::SetLastError(ERROR_ALREADY_EXISTS);
    return nullptr;
  }
  auto* a = new AdapterState;
  a->name = name;
  a->type = tunnelType;
  a->endpoint = endpoint;
  const uint32_t index = gNextIndex++;
  if (requestedGUID != nullptr) a->guid = *requestedGUID;
  else newGUID(a->guid, index);
  a->luid.Info.IfType = IF_TYPE_PROP_VIRTUAL;
  a->luid.Info.NetLuidIndex = index;
  a->handles = 1;
  gAdapters[a->name] = a;
  logLine(WINTUN_LOG_INFO, L"wintun test double: created adapter " + a->name + L" (" + a->type + L")");
  return new AdapterHandle{a, true};
}

void* WINAPI WintunOpenAdapter(LPCWSTR name) {
  std::lock_guard g(gMu);
  auto it = name != nullptr ? gAdapters.find(name) : gAdapters.end();
  if (it == gAdapters.end()) {
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  ++it->second->handles;
  return new AdapterHandle{it->second, false};
}

void WINAPI WintunEndSession(void* session);

void WINAPI WintunCloseAdapter(void* adapter) {
  if (adapter == nullptr) return;
  auto* h = static_cast<AdapterHandle*>(adapter);
  Session* running = nullptr;
  {
    std::lock_guard g(gMu);
    if (h->created) {
      gAdapters.erase(h->state->name);
      running = h->state->session;
    }
  }
  // A removed adapter's session ends with it.
  if (running != nullptr) endSession(running);
  std::lock_guard g(gMu);
  if (--h->state->handles == 0) delete h->state;
  else if (h->created) h->state->name.clear();
  delete h;
}

BOOL WINAPI WintunDeleteDriver() { return TRUE; }

void WINAPI WintunGetAdapterLUID(void* adapter, NET_LUID* luid) {
  if (adapter == nullptr || luid == nullptr) return;
  std::lock_guard g(gMu);
  *luid = static_cast<AdapterHandle*>(adapter)->state->luid;
}

DWORD WINAPI WintunGetRunningDriverVersion() { return kDriverVersion; }

void WINAPI WintunSetLogger(WINTUN_LOGGER_CALLBACK logger) { gLogger.store(logger); }

void* WINAPI WintunStartSession(void* adapter, DWORD capacity) {
  if (adapter == nullptr || capacity < kMinRingCapacity || capacity > kMaxRingCapacity ||
      (capacity & (capacity - 1)) != 0) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  AdapterState* a = static_cast<AdapterHandle*>(adapter)->state;
  sockaddr_in endpoint;
  std::wstring name;
  {
    std::lock_guard g(gMu);
    if (a->session != nullptr) {
      ::SetLastError(ERROR_ALREADY_EXISTS);
      return nullptr;
    }
    endpoint = a->endpoint;
    name = a->name;
  }
  WSADATA wsa;
  if (const int e = ::WSAStartup(MAKEWORD(2, 2), &wsa); e != 0) {
    ::SetLastError(static_cast<DWORD>(e));
    return nullptr;
  }
  const SOCKET sock = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (sock == INVALID_SOCKET || ::connect(sock, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0) {
    const DWORD e = static_cast<DWORD>(::WSAGetLastError());
    if (sock != INVALID_SOCKET) ::closesocket(sock);
    ::WSACleanup();
    logLine(WINTUN_LOG_ERR, L"wintun test double: cannot reach the bridge named by RODIRAVO_TEST_WINTUN");
    ::SetLastError(e);
    return nullptr;
  }
  BOOL one = TRUE;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  // The preface and the adapter's name (at most a frame of it), then
  // packets.
  char utf8[512];
  int un = ::WideCharToMultiByte(CP_UTF8, 0, name.c_str(), static_cast<int>(name.size()), utf8, sizeof utf8,
                                 nullptr, nullptr);
  if (un <= 0) {
    utf8[0] = '?';
    un = 1;
  }
  std::vector<uint8_t> hello(wire::kPreface.size() + wire::kFrameHeader + static_cast<size_t>(un));
  std::memcpy(hello.data(), wire::kPreface.data(), wire::kPreface.size());
  wire::PutFrameHeader(hello.data() + wire::kPreface.size(), static_cast<size_t>(un));
  std::memcpy(hello.data() + wire::kPreface.size() + wire::kFrameHeader, utf8, static_cast<size_t>(un));
  if (!sendAll(sock, hello.data(), hello.size())) {
    const DWORD e = static_cast<DWORD>(::WSAGetLastError());
    ::closesocket(sock);
    ::WSACleanup();
    ::SetLastError(e);
    return nullptr;
  }
  auto* s = new Session;
  s->sock = sock;
  s->rx = std::make_unique<Ring>(capacity);
  s->tx = std::make_unique<Ring>(capacity);
  // Auto-reset: a signal given before the caller waits is kept for it, so
  // neither an arrival nor the caller's own SetEvent is lost.
  s->readWait = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  {
    std::lock_guard g(gMu);
    if (a->session != nullptr) {
      ::SetLastError(ERROR_ALREADY_EXISTS);
      ::closesocket(sock);
      ::WSACleanup();
      ::CloseHandle(s->readWait);
      delete s;
      return nullptr;
    }
    a->session = s;
    s->adapter = a;
  }
  s->reader = std::thread(readerLoop, s);
  s->pump = std::thread(pumpLoop, s);
  return s;
}

void WINAPI WintunEndSession(void* session) {
  if (session != nullptr) endSession(static_cast<Session*>(session));
}

HANDLE WINAPI WintunGetReadWaitEvent(void* session) {
  return session != nullptr ? static_cast<Session*>(session)->readWait : nullptr;
}

BYTE* WINAPI WintunReceivePacket(void* session, DWORD* packetSize) {
  auto* s = static_cast<Session*>(session);
  std::unique_lock l(s->mu);
  if (s->ending) {
    l.unlock();
    // Passes the end on to the next thread waiting on the event.
    ::SetEvent(s->readWait);
    ::SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  if (s->rxHanded >= s->rx->slots.size()) {
    ::SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  const Ring::Slot& slot = s->rx->slots[s->rxHanded++];
  if (packetSize != nullptr) *packetSize = slot.size;
  return s->rx->mem.data() + slot.offset;
}

void WINAPI WintunReleaseReceivePacket(void* session, const BYTE* packet) {
  auto* s = static_cast<Session*>(session);
  std::lock_guard l(s->mu);
  if (s->ending) return;
  Ring::Slot* slot = s->rx->Find(packet, s->rxHanded);
  if (slot == nullptr || slot->done) return;
  slot->done = true;
  bool freed = false;
  while (!s->rx->slots.empty() && s->rx->slots.front().done) {
    s->rx->PopFront();
    --s->rxHanded;
    freed = true;
  }
  if (freed) s->cv.notify_all();
}

BYTE* WINAPI WintunAllocateSendPacket(void* session, DWORD packetSize) {
  auto* s = static_cast<Session*>(session);
  std::lock_guard l(s->mu);
  if (s->ending) {
    ::SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  if (packetSize == 0 || packetSize > kMaxPacket) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  uint8_t* p = s->tx->Reserve(packetSize);
  if (p == nullptr) ::SetLastError(ERROR_BUFFER_OVERFLOW);
  return p;
}

void WINAPI WintunSendPacket(void* session, const BYTE* packet) {
  auto* s = static_cast<Session*>(session);
  std::lock_guard l(s->mu);
  if (s->ending) return;
  Ring::Slot* slot = s->tx->Find(packet, s->tx->slots.size());
  if (slot == nullptr || slot->done) return;
  slot->done = true;
  s->cv.notify_all();
}

}  // extern "C"
