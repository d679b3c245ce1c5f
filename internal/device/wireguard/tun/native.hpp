// The host's TUN device. On Linux it is our own layer over /dev/net/tun:
// created under the requested name, given its MTU and set up; reads block
// until a packet or Close (an eventfd wakes them). Where the kernel offers
// it the device carries TCP segmentation offload both ways (a virtio-net
// header per packet): reads cut the kernel's super-segments into packets,
// writes glue a batch's segments of one TCP flow together. Thread-safe: one
// reader and many writers at once; Close waits until every call has left.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/channel.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/device/wireguard/tun/offload.hpp"
#include "internal/device/wireguard/tun/tun.hpp"

namespace rodiravo::wg::tun {

// "file already closed": reads and writes after Close.
const base::Error& ErrFileClosed();

inline constexpr int kDefaultMTU = 1420;
// Room of the events queue of the host TUN devices.
inline constexpr size_t kEventsCapacity = 10;
// Batch size of an offload TUN: a 64 KiB super-segment cut at small MSS fits.
inline constexpr int kOffloadBatchSize = 128;

// An adapter GUID as the platform stores it (only the Windows adapter uses it).
struct GUID {
  std::array<uint8_t, 16> bytes{};
};

// The host TUN: `name` as given, `mtu` above 0 or else 1420. On Linux the
// GUID is not used.
base::Result<std::shared_ptr<Device>> CreateTUNWithRequestedGUID(const std::string& name,
                                                                  const std::optional<GUID>& requestedGUID,
                                                                  int mtu);

class LinuxTun : public Device {
 public:
  // Opens /dev/net/tun as the layer-3 device `name` (no packet info), sets
  // the MTU and brings the link up in the calling thread's namespace. With
  // `offload` the checksum and TCP segmentation offloads are asked for; a
  // kernel that refuses them gets the plain device.
  static base::Result<std::shared_ptr<LinuxTun>> Create(const std::string& name, int mtu, bool offload = true);
  ~LinuxTun() override;
  LinuxTun(const LinuxTun&) = delete;
  LinuxTun& operator=(const LinuxTun&) = delete;

  // Packets one read may return (a cut super-segment) and one write takes.
  int BatchSize() override { return offload_ ? kOffloadBatchSize : 1; }
  // Whether the device carries the offloads.
  bool Offloads() const { return offload_; }
  // Acts once: wakes a blocked reader, waits for running calls, removes the
  // interface and closes the events queue. Always succeeds.
  base::Error Close() override;
  // Never carries an event: the manager brings the engine up itself.
  base::Channel<int>& Events() override { return events_; }
  base::Result<int> MTU() override { return mtu_; }
  // The name the kernel gave the interface.
  base::Result<std::string> Name() override { return name_; }
  base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset) override;
  base::Result<int> ReadDeferred(std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                                 std::span<PendingChecksum> pending, int offset) override;
  base::Result<int> Write(std::span<std::span<uint8_t>> bufs, int offset) override;

 private:
  LinuxTun() = default;
  bool enter();
  void leave();
  base::Result<int> read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, std::span<PendingChecksum> pending,
                         int offset);
  base::Result<int> readOffload(std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                                std::span<PendingChecksum> pending, size_t offset);
  base::Error writeOffload(std::span<std::span<uint8_t>> bufs, size_t offset);

  int fd_ = -1;
  int wake_ = -1;
  std::string name_;
  int mtu_ = kDefaultMTU;
  base::Channel<int> events_{kEventsCapacity};
  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  int running_ = 0;

  bool offload_ = false;
  // The reader's super-segment and the segments of it not handed out yet.
  std::mutex readMu_;
  std::vector<uint8_t> readBuf_;
  TCPSegmenter segmenter_;
  size_t nextSeg_ = 0;
};

}  // namespace rodiravo::wg::tun
