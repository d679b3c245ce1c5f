// Windows Registered I/O, as the ring bind uses it. The system's RIO
// function table and the socket, completion-port, memory and resolver calls
// around it stand behind Platform, so the ring logic here (probe, ring
// accounting, ring set-up and teardown) builds and is tested everywhere;
// the Windows shim installs the real Platform. Without one (Linux)
// Initialize answers false and the standard bind is used.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::wg::conn::winrio {

// Opaque handles of pointer width.
using Cq = uintptr_t;
using Rq = uintptr_t;
using BufferId = uintptr_t;
using Socket = uintptr_t;
using Iocp = uintptr_t;

// A piece of a registered buffer.
struct Buffer {
  BufferId id = 0;
  uint32_t offset = 0;  // from the region's base
  uint32_t length = 0;
};

// One completion (24 bytes as the system writes it).
struct Result {
  int32_t status = 0;
  uint32_t bytesTransferred = 0;
  uint64_t socketContext = 0;
  uint64_t requestContext = 0;
};
static_assert(sizeof(Result) == 24);

// The socket-address record of either family, as socket calls read and
// write it: family (machine order) at 0-1, port (network order) at 2-3.
using SockAddr = std::array<uint8_t, 32>;

inline constexpr uint16_t kAfInet = 2;
inline constexpr uint16_t kAfInet6 = 23;
inline constexpr uint32_t kCorruptCq = 0xFFFFFFFF;   // DequeueCompletion's corrupt-queue answer
inline constexpr uint32_t kFlagRegisteredIO = 0x100;  // WSASocket flag
inline constexpr uint32_t kIoctlGetMultipleExtensionFunctionPointer = 0xC8000024;
// {8509E081-96DD-4005-B165-9E2EE8C79E3F}
inline constexpr std::array<uint8_t, 16> kRioFunctionTableId = {0x81, 0xe0, 0x09, 0x85, 0xdd, 0x96, 0x05, 0x40,
                                                                0xb1, 0x65, 0x9e, 0x2e, 0xe8, 0xc7, 0x9e, 0x3f};
inline constexpr size_t kFunctionTableSize = 112;
inline constexpr int32_t kErrMessageTooLong = 10040;  // WSAEMSGSIZE
inline constexpr uint32_t kErrInvalidAddress = 487;

// The resolver's first answer for a numeric host.
struct AddrInfo {
  uint16_t family = 0;
  std::vector<uint8_t> addr;  // the socket-address record, its own length
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Entries of the RIO function table (after LoadFunctionTable), passed
  // straight through.
  virtual base::Result<Cq> CreateIOCPCompletionQueue(uint32_t queueSize, Iocp port, uintptr_t key,
                                                     void* overlapped) = 0;
  virtual base::Result<Rq> CreateRequestQueue(Socket s, uint32_t maxOutstandingReceive, uint32_t maxReceiveDataBuffers,
                                              uint32_t maxOutstandingSend, uint32_t maxSendDataBuffers, Cq receiveCq,
                                              Cq sendCq, uintptr_t context) = 0;
  virtual uint32_t DequeueCompletion(Cq cq, std::span<Result> results) = 0;
  virtual base::Result<BufferId> RegisterPointer(void* address, uint32_t length) = 0;
  virtual void DeregisterBuffer(BufferId id) = 0;
  virtual base::Error ReceiveEx(Rq rq, const Buffer* data, uint32_t count, const Buffer* local, const Buffer* remote,
                                const Buffer* control, const Buffer* flags, uint32_t flagsValue,
                                uintptr_t requestContext) = 0;
  virtual base::Error SendEx(Rq rq, const Buffer* data, uint32_t count, const Buffer* local, const Buffer* remote,
                             const Buffer* control, const Buffer* flags, uint32_t flagsValue,
                             uintptr_t requestContext) = 0;
  virtual void CloseCompletionQueue(Cq cq) = 0;
  virtual base::Error Notify(Cq cq) = 0;

  // A UDP datagram socket of the family with WSASocket flags.
  virtual base::Result<Socket> OpenSocket(uint16_t family, uint32_t flags) = 0;
  // WSAIoctl for the RIO table (kRioFunctionTableId, kFunctionTableSize bytes).
  virtual base::Error LoadFunctionTable(Socket s) = 0;
  virtual base::Error BindSocket(Socket s, const SockAddr& addr) = 0;
  virtual base::Result<SockAddr> SocketName(Socket s) = 0;
  virtual void CloseSocket(Socket s) = 0;

  virtual base::Result<Iocp> CreateIoCompletionPort() = 0;
  // Waits without time limit for one completion packet.
  virtual base::Error GetQueuedCompletionStatus(Iocp port) = 0;
  virtual base::Error PostQueuedCompletionStatus(Iocp port) = 0;
  virtual void CloseHandle(Iocp port) = 0;

  // Reserved and committed read-write memory.
  virtual base::Result<uint8_t*> VirtualAlloc(size_t size) = 0;
  virtual void VirtualFree(uint8_t* p) = 0;

  // GetAddrInfoW with numeric host only, any family, datagram, UDP.
  virtual base::Result<AddrInfo> ResolveNumeric(const std::string& host, const std::string& port) = 0;
  // The system's major version number as the kernel reports it.
  virtual uint32_t MajorVersion() = 0;
  // The system error of a number.
  virtual base::Error SystemError(uint32_t code) = 0;
};

// The process's platform: installed once at start by the Windows shim;
// absent elsewhere.
void SetPlatform(std::shared_ptr<Platform> p);
std::shared_ptr<Platform> GetPlatform();
// The system's RIO (winrio_windows.cpp), for SetPlatform at start; null
// where the system has none (winrio_linux.cpp).
std::shared_ptr<Platform> SystemPlatform();

// Whether RIO is usable; probes once per process, later calls give the
// first answer. False without a platform.
bool Initialize();
// One probe run (Initialize's work), for tests.
bool Probe(Platform& p);

// Ring geometry: 1024 slots of 2048 bytes; a slot holds the peer's
// address record (32 bytes) and the datagram (up to 2016 bytes).
inline constexpr uint32_t kPacketsPerRing = 1024;
inline constexpr uint32_t kBytesPerPacket = 2048;
inline constexpr uint32_t kAddrSize = 32;
inline constexpr uint32_t kMaxDatagram = kBytesPerPacket - kAddrSize;

// One registered packet ring with its completion queue and port. Not
// thread-safe by itself: mu is held by the one receiver or sender working it.
struct RingBuffer {
  uint8_t* packets = nullptr;
  uint32_t head = 0;
  uint32_t tail = 0;
  BufferId id = 0;
  Iocp iocp = 0;
  bool isFull = false;
  Cq cq = 0;
  std::mutex mu;
  std::array<uint8_t, 32> overlapped{};

  // Allocates and registers the region, makes the port and the queue.
  base::Error Open(Platform& p);
  // Frees whatever exists and zeroes the ring.
  void Close(Platform& p);
  // Takes the next slot; nullptr when the ring is full.
  uint8_t* Push();
  // Gives n slots back.
  void Return(uint32_t n);
  uint32_t Offset(const uint8_t* slot) const { return static_cast<uint32_t>(slot - packets); }
};

}  // namespace rodiravo::wg::conn::winrio
