// The Registered I/O bind: one IPv4 and one IPv6 UDP socket driven through
// RIO, with packet rings registered once per opening. Everything it does
// goes through winrio::Platform. NewWinRingBind returns it when RIO works,
// else the standard bind. Thread-safe: receive functions and Send hold the
// bind's lock shared, Open and the end of Close exclusively; Close wakes
// blocked waiters through their completion ports first.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "internal/base/shared_mutex.hpp"
#include "internal/device/wireguard/conn/conn.hpp"
#include "internal/device/wireguard/conn/winrio/winrio.hpp"

namespace rodiravo::wg::conn {

// "short buffer": a datagram that does not fit a ring slot.
const base::Error& ErrShortBuffer();
// "multiple Read calls return no data or error"
const base::Error& ErrNoProgress();

// A peer's socket-address record, exactly as the socket calls use it.
class WinRingEndpoint : public Endpoint {
 public:
  explicit WinRingEndpoint(const winrio::SockAddr& raw) : raw_(raw) {}
  uint16_t Family() const;
  const winrio::SockAddr& Raw() const { return raw_; }

  void ClearSrc() override {}
  std::string SrcToString() const override { return ""; }
  std::string DstToString() const override;
  // Address then port little-endian: 6 bytes (IPv4) or 18 (IPv6).
  std::vector<uint8_t> DstToBytes() const override;
  base::netip::Addr DstIP() const override;
  base::netip::Addr SrcIP() const override { return {}; }

 private:
  winrio::SockAddr raw_;
};

class WinRingBind : public Bind, public std::enable_shared_from_this<WinRingBind> {
 public:
  // Held by a shared_ptr: its receive functions share it.
  explicit WinRingBind(std::shared_ptr<winrio::Platform> platform);
  ~WinRingBind() override;
  WinRingBind(const WinRingBind&) = delete;
  WinRingBind& operator=(const WinRingBind&) = delete;

  int BatchSize() override { return 1; }
  base::Error Close() override;
  // Fails whole when either family cannot be opened: there is no
  // single-family mode.
  base::Result<OpenResult> Open(uint16_t port) override;
  base::Result<EndpointPtr> ParseEndpoint(std::string_view s) override;
  base::Error Send(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep) override;
  base::Error SetMark(uint32_t) override { return {}; }

 private:
  struct afWinRingBind {
    winrio::Socket sock = 0;
    winrio::RingBuffer rx, tx;
    winrio::Rq rq = 0;
    std::mutex mu;  // every post into rq
    // The send ring's completions, taken under tx.mu. Kept here, not
    // thread_local: a 24 KB TLS array is set up in every thread's stack.
    std::array<winrio::Result, winrio::kPacketsPerRing> txDone{};
  };

  base::Result<uint16_t> openFamily(afWinRingBind& af, uint16_t family, uint16_t port);
  base::Error insertReceiveRequest(afWinRingBind& af);
  base::Result<int> receive(afWinRingBind& af, std::span<uint8_t> buf, EndpointPtr& ep);
  base::Error sendFamily(afWinRingBind& af, const WinRingEndpoint& ep, std::span<const uint8_t> buf);
  void closeAndZero();
  bool open() const { return isOpen_.load() == 1; }

  std::shared_ptr<winrio::Platform> p_;
  afWinRingBind v4_, v6_;
  base::SharedMutex mu_;
  std::atomic<uint32_t> isOpen_{0};  // 0 closed, 1 open, 2 closing
  std::atomic<uint64_t> generation_{0};
};

// A WinRingBind when RIO is usable on this machine, else the standard bind.
std::shared_ptr<Bind> NewWinRingBind();

}  // namespace rodiravo::wg::conn
