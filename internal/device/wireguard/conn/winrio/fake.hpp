// An in-process stand-in for the RIO platform, for tests: sockets bound to
// ports of a private loopback, request and completion queues, completion
// ports, registered regions. A send to a bound port fills that socket's
// oldest posted receive (status 10040 when the datagram does not fit) and
// completes on both sides. Failures can be injected per call. Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "internal/device/wireguard/conn/winrio/winrio.hpp"

namespace rodiravo::wg::conn::winrio {

class FakePlatform : public Platform {
 public:
  ~FakePlatform() override;
  base::Result<Cq> CreateIOCPCompletionQueue(uint32_t queueSize, Iocp port, uintptr_t key, void* overlapped) override;
  base::Result<Rq> CreateRequestQueue(Socket s, uint32_t maxOutstandingReceive, uint32_t maxReceiveDataBuffers,
                                      uint32_t maxOutstandingSend, uint32_t maxSendDataBuffers, Cq receiveCq, Cq sendCq,
                                      uintptr_t context) override;
  uint32_t DequeueCompletion(Cq cq, std::span<Result> results) override;
  base::Result<BufferId> RegisterPointer(void* address, uint32_t length) override;
  void DeregisterBuffer(BufferId id) override;
  base::Error ReceiveEx(Rq rq, const Buffer* data, uint32_t count, const Buffer* local, const Buffer* remote,
                        const Buffer* control, const Buffer* flags, uint32_t flagsValue,
                        uintptr_t requestContext) override;
  base::Error SendEx(Rq rq, const Buffer* data, uint32_t count, const Buffer* local, const Buffer* remote,
                     const Buffer* control, const Buffer* flags, uint32_t flagsValue,
                     uintptr_t requestContext) override;
  void CloseCompletionQueue(Cq cq) override;
  base::Error Notify(Cq cq) override;
  base::Result<Socket> OpenSocket(uint16_t family, uint32_t flags) override;
  base::Error LoadFunctionTable(Socket s) override;
  base::Error BindSocket(Socket s, const SockAddr& addr) override;
  base::Result<SockAddr> SocketName(Socket s) override;
  void CloseSocket(Socket s) override;
  base::Result<Iocp> CreateIoCompletionPort() override;
  base::Error GetQueuedCompletionStatus(Iocp port) override;
  base::Error PostQueuedCompletionStatus(Iocp port) override;
  void CloseHandle(Iocp port) override;
  base::Result<uint8_t*> VirtualAlloc(size_t size) override;
  void VirtualFree(uint8_t* p) override;
  base::Result<AddrInfo> ResolveNumeric(const std::string& host, const std::string& port) override;
  uint32_t MajorVersion() override;
  base::Error SystemError(uint32_t code) override;

  // Makes the next `times` calls of `call` fail ("OpenSocket:23" names the
  // IPv6 socket, "BindSocket", "CreateRequestQueue", ...).
  void FailNext(const std::string& call, int times = 1);
  // While on, send completions are held back, so the send ring fills.
  void HoldSendCompletions(bool hold);
  // A datagram from outside (loopback, fromPort) to the bound (family, port).
  bool Deliver(uint16_t family, uint16_t port, std::span<const uint8_t> data, uint16_t fromPort);
  // A foreign socket holding (family, port).
  Socket Occupy(uint16_t family, uint16_t port);
  // Answered by ResolveNumeric in place of parsing, when set.
  void SetResolveAnswer(std::optional<AddrInfo> a);
  void SetMajorVersion(uint32_t v);
  // Receives posted and not yet completed on the socket bound to (family, port).
  size_t PostedReceives(uint16_t family, uint16_t port);

  struct Live {
    int sockets = 0, queues = 0, ports = 0, buffers = 0, regions = 0;
    bool operator==(const Live&) const = default;
  };
  // Objects not yet closed or freed.
  Live LiveObjects();

 private:
  struct Posted {
    Buffer data, remote;
    uintptr_t ctx = 0;
  };
  struct Sock {
    uint16_t family = 0;
    uint16_t port = 0;
    bool bound = false;
    Rq rq = 0;
    Cq rcq = 0, scq = 0;
    std::deque<Posted> posted;
  };
  struct Queue {
    Iocp port = 0;
    std::deque<Result> items;
    bool armed = false;
  };

  base::Error injected(const std::string& call);
  uint8_t* resolve(const Buffer& b);
  void complete(Cq cq, const Result& r);
  bool deliverLocked(uint16_t family, uint16_t port, const uint8_t* data, uint32_t len, uint16_t fromPort);
  Sock* boundSock(uint16_t family, uint16_t port);

  std::mutex mu_;
  std::condition_variable cv_;
  uintptr_t next_ = 1;
  uint16_t nextPort_ = 30000;
  std::map<Socket, Sock> socks_;
  std::map<Rq, Socket> rqs_;
  std::map<Cq, Queue> queues_;
  std::map<Iocp, int> ports_;  // posted packets not yet taken
  std::map<BufferId, std::pair<uint8_t*, uint32_t>> buffers_;
  std::set<uint8_t*> regions_;
  std::map<std::string, int> fail_;
  bool holdSends_ = false;
  std::optional<AddrInfo> resolveAnswer_;
  uint32_t major_ = 10;
};

}  // namespace rodiravo::wg::conn::winrio
