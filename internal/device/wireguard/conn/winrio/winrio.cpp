/*
 * Decides once per process whether Registered I/O can be used, and runs the life and slot
 * accounting of a packet ring. Initialize takes the installed platform under the mutex and hands
 * it to Probe, which builds a minimal socket, port and queue pair and tears it down again.
 * RingBuffer::Open stops at the first failure and keeps what it has already stored, so Close must
 * follow a failed Open too. Push and Return take no lock themselves.
 */
#include "internal/device/wireguard/conn/winrio/winrio.hpp"

#include "internal/base/format.hpp"
#include "internal/base/log.hpp"

namespace rodiravo::wg::conn::winrio {

namespace {

std::mutex platformMu;
std::shared_ptr<Platform> platform;

}  // namespace

void SetPlatform(std::shared_ptr<Platform> p) {
  std::lock_guard l(platformMu);
  platform = std::move(p);
}

std::shared_ptr<Platform> GetPlatform() {
  std::lock_guard l(platformMu);
  return platform;
}

bool Probe(Platform& p) {
  base::Error err;
  Socket sock = 0;
  Iocp iocp = 0;
  Cq cq = 0;
  std::array<uint8_t, 32> overlapped{};
  auto probe = [&]() -> base::Error {
    auto s = p.OpenSocket(kAfInet, kFlagRegisteredIO);
    if (!s) return s.error();
    sock = *s;
    // Having the table proves little; the queues below must also work.
    if (auto e = p.LoadFunctionTable(sock)) return e;
    auto port = p.CreateIoCompletionPort();
    if (!port) return port.error();
    iocp = *port;
    auto q = p.CreateIOCPCompletionQueue(2, iocp, 0, overlapped.data());
    if (!q) return q.error();
    cq = *q;
    auto rq = p.CreateRequestQueue(sock, 1, 1, 1, 1, cq, cq, 0);
    if (!rq) return rq.error();
    return {};
  };
  // Cleanup runs on success and failure alike; a handle still zero was never made. The queue goes
  // before the port it notifies.
  err = probe();
  if (cq != 0) p.CloseCompletionQueue(cq);
  if (iocp != 0) p.CloseHandle(iocp);
  if (sock != 0) p.CloseSocket(sock);
  if (err) {
    if (p.MajorVersion() >= 8) base::Logf("Registered I/O is unavailable: %v", err);
    return false;
  }
  return true;
}

bool Initialize() {
  static std::once_flag once;
  static bool usable = false;
  // Concurrent first callers wait here until the one probe has finished.
  std::call_once(once, [] {
    if (auto p = GetPlatform()) usable = Probe(*p);
  });
  return usable;
}

base::Error RingBuffer::Open(Platform& p) {
  auto mem = p.VirtualAlloc(size_t{kPacketsPerRing} * kBytesPerPacket);
  if (!mem) return mem.error();
  packets = *mem;
  auto buf = p.RegisterPointer(packets, kPacketsPerRing * kBytesPerPacket);
  if (!buf) return buf.error();
  id = *buf;
  auto port = p.CreateIoCompletionPort();
  if (!port) return port.error();
  iocp = *port;
  auto q = p.CreateIOCPCompletionQueue(kPacketsPerRing, iocp, 0, overlapped.data());
  if (!q) return q.error();
  cq = *q;
  return {};
}

void RingBuffer::Close(Platform& p) {
  if (cq != 0) p.CloseCompletionQueue(cq);
  cq = 0;
  if (iocp != 0) p.CloseHandle(iocp);
  iocp = 0;
  if (id != 0) p.DeregisterBuffer(id);
  id = 0;
  if (packets != nullptr) p.VirtualFree(packets);
  packets = nullptr;
  head = tail = 0;
  isFull = false;
}

uint8_t* RingBuffer::Push() {
  if (isFull) return nullptr;
  uint8_t* slot = packets + size_t{tail % kPacketsPerRing} * kBytesPerPacket;
  tail += 1;
  // Equal slot numbers mean either empty or full, and isFull tells them apart. The counters run on
  // unreduced: head 1 and tail 1025 both name slot 1, with 1024 slots taken.
  if (tail % kPacketsPerRing == head % kPacketsPerRing) isFull = true;
  return slot;
}

void RingBuffer::Return(uint32_t n) {
  if (head % kPacketsPerRing == tail % kPacketsPerRing && !isFull) return;
  head += n;
  isFull = false;
}

}  // namespace rodiravo::wg::conn::winrio
