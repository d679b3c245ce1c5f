// The Windows TUN device over the Wintun driver library. The driver's calls
// stand behind wintun::Api so the device logic (adapter and session set-up,
// the ring reads with their spin-then-wait, drops on a full send ring,
// teardown) builds and is tested on every platform; only the shim that
// loads wintun.dll (from the executable's folder or the system folder,
// nowhere else) and calls it is Windows-only. NativeTun is thread-safe: one
// reader and many writers at once, without a lock of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/channel.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/device/wireguard/tun/native.hpp"
#include "internal/device/wireguard/tun/tun.hpp"

namespace rodiravo::wg::tun {

namespace wintun {

using Adapter = uintptr_t;
using Session = uintptr_t;
using Event = uintptr_t;

// Error numbers of the platform that the device tells apart.
inline constexpr uint32_t kNoMoreItems = 259;      // no packet queued
inline constexpr uint32_t kHandleEOF = 38;         // the session is ending
inline constexpr uint32_t kInvalidData = 13;       // the driver's ring is corrupt
inline constexpr uint32_t kBufferOverflow = 111;   // the send ring is full

inline constexpr uint32_t kRingCapacity = 0x800000;  // 8 MiB
inline constexpr std::string_view kTunnelType = "WireGuard";

// The driver library's calls as the device uses them. Error numbers are the
// platform's (0 = success).
class Api {
 public:
  virtual ~Api() = default;
  virtual base::Result<Adapter> CreateAdapter(const std::string& name, std::string_view tunnelType,
                                              const std::optional<GUID>& requestedGUID) = 0;
  virtual base::Result<Session> StartSession(Adapter adapter, uint32_t capacity) = 0;
  virtual Event GetReadWaitEvent(Session session) = 0;
  virtual uint32_t ReceivePacket(Session session, uint8_t** packet, uint32_t* size) = 0;
  virtual void ReleaseReceivePacket(Session session, const uint8_t* packet) = 0;
  virtual uint32_t AllocateSendPacket(Session session, uint32_t size, uint8_t** packet) = 0;
  virtual void SendPacket(Session session, const uint8_t* packet) = 0;
  virtual void EndSession(Session session) = 0;
  virtual void CloseAdapter(Adapter adapter) = 0;
  // Waits on the event without time limit / signals it.
  virtual void WaitForEvent(Event event) = 0;
  virtual void SetEvent(Event event) = 0;
  // The platform's error for an error number.
  virtual base::Error ErrnoError(uint32_t code) = 0;
};

// The driver library's logger callback writes each message as one line of
// the process log.
void DriverLog(std::string_view message);

}  // namespace wintun

// Measures the device's packet rate in both directions over 500 ms periods.
// All fields atomic; any number of readers and writers update it at once.
struct rateJuggler {
  std::atomic<uint64_t> current{0};
  std::atomic<uint64_t> nextByteCount{0};
  std::atomic<int64_t> nextStartTime{0};
  std::atomic<bool> changing{false};

  // Adds n bytes; closes the period once 500 ms have passed (now in
  // monotonic nanoseconds).
  void update(uint64_t n, int64_t now);
};

inline constexpr uint64_t kRateMeasurementGranularity = 500'000'000;  // ns
inline constexpr uint64_t kSpinloopRateThreshold = 800'000'000 / 8;     // bytes/s
inline constexpr int64_t kSpinloopDuration = 12'500;                    // ns

class NativeTun : public Device {
 public:
  // Monotonic nanoseconds; a test may put its own clock in.
  using Nanotime = std::function<int64_t()>;

  ~NativeTun() override;
  NativeTun(const NativeTun&) = delete;
  NativeTun& operator=(const NativeTun&) = delete;

  int BatchSize() override { return 1; }
  base::Error Close() override;
  // Never carries an event.
  base::Channel<int>& Events() override { return events_; }
  base::Result<int> MTU() override { return forcedMTU_; }
  base::Result<std::string> Name() override { return name_; }
  base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset) override;
  base::Result<int> Write(std::span<std::span<uint8_t>> bufs, int offset) override;

  const rateJuggler& Rate() const { return rate_; }

 private:
  friend base::Result<std::shared_ptr<NativeTun>> CreateWintunTUN(std::shared_ptr<wintun::Api>, const std::string&,
                                                                  const std::optional<GUID>&, int, Nanotime);
  NativeTun() = default;
  void enter();
  void leave();

  std::shared_ptr<wintun::Api> api_;
  wintun::Adapter wt_ = 0;
  wintun::Session session_ = 0;
  wintun::Event readWait_ = 0;
  std::string name_;
  rateJuggler rate_;
  base::Channel<int> events_{kEventsCapacity};
  int forcedMTU_ = kDefaultMTU;
  Nanotime nanotime_;

  std::mutex runningMu_;
  std::condition_variable idle_;
  int running_ = 0;
  std::once_flag closeOnce_;
  std::atomic<bool> close_{false};
};

// Creates the adapter (tunnel type "WireGuard") and starts its session with
// an 8 MiB ring; mtu above 0 is kept, else 1420.
base::Result<std::shared_ptr<NativeTun>> CreateWintunTUN(std::shared_ptr<wintun::Api> api, const std::string& name,
                                                         const std::optional<GUID>& requestedGUID, int mtu,
                                                         NativeTun::Nanotime nanotime = nullptr);

}  // namespace rodiravo::wg::tun
