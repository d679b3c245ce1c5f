/*
 * Carries packets between the caller's buffers and a Wintun session's rings. CreateWintunTUN must
 * get both an adapter and a session before it hands out a device. Read and Write copy one packet
 * at a time and feed the shared rate_, from which Read decides whether to poll or to wait. Both
 * count themselves in running_ while they use the session, and Close ends the session only after
 * that count reaches zero.
 */
#include "internal/device/wireguard/tun/wintun.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "internal/base/format.hpp"
#include "internal/base/log.hpp"

namespace rodiravo::wg::tun {

void wintun::DriverLog(std::string_view message) { base::LogLine(message); }

void rateJuggler::update(uint64_t n, int64_t now) {
  // The total includes this call's own n, so the update that closes a period counts its bytes in
  // that period.
  const uint64_t total = nextByteCount.fetch_add(n) + n;
  const int64_t start = nextStartTime.load();
  const uint64_t elapsed = static_cast<uint64_t>(now - start);
  if (elapsed < kRateMeasurementGranularity) return;
  // Of several threads that find the period over, one closes it; the others return, their bytes
  // already added.
  if (changing.exchange(true)) return;
  nextStartTime.store(now);
  // A 128-bit product: a day of heavy traffic times 1e9 overflows 64 bits.
  current.store(static_cast<uint64_t>(static_cast<unsigned __int128>(total) * 1'000'000'000u / elapsed));
  nextByteCount.store(0);
  changing.store(false);
}

base::Result<std::shared_ptr<NativeTun>> CreateWintunTUN(std::shared_ptr<wintun::Api> api, const std::string& name,
                                                         const std::optional<GUID>& requestedGUID, int mtu,
                                                         NativeTun::Nanotime nanotime) {
  auto wt = api->CreateAdapter(name, wintun::kTunnelType, requestedGUID);
  if (!wt) {
    std::string lower = wt.error().Text();
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Matching the lower-cased text also catches "WinTun". Only such errors get the install hint;
    // "Access is denied." goes out without it.
    if (lower.find("wintun") != std::string::npos) {
      return base::Unexpected(base::Errorf(
          "Error creating interface: %w (wintun.dll must be next to rodiravo.exe; reinstall with install.ps1)",
          wt.error()));
    }
    return base::Unexpected(base::Errorf("Error creating interface: %w", wt.error()));
  }
  // The constructor is private, so std::make_shared could not call it; this friend function can.
  std::shared_ptr<NativeTun> t(new NativeTun());
  t->api_ = std::move(api);
  t->wt_ = *wt;
  t->name_ = name;
  t->forcedMTU_ = mtu > 0 ? mtu : kDefaultMTU;
  t->nanotime_ = nanotime ? std::move(nanotime) : [] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  };
  auto session = t->api_->StartSession(t->wt_, wintun::kRingCapacity);
  if (!session) {
    t->api_->CloseAdapter(t->wt_);
    t->events_.Close();
    // Nothing more to tear down: keep Close from touching the adapter again.
    t->close_.store(true);
    // The destructor calls Close when t goes out of scope here. With the flag spent, that call
    // skips its whole body, which would otherwise end a session that never started.
    std::call_once(t->closeOnce_, [] {});
    return base::Unexpected(base::Errorf("Error starting session: %w", session.error()));
  }
  t->session_ = *session;
  t->readWait_ = t->api_->GetReadWaitEvent(t->session_);
  return t;
}

NativeTun::~NativeTun() { (void)Close(); }

// Must come before the caller's check of close_. Then Close either sees the call counted and waits
// for it, or the call sees close_ set and leaves the session alone.
void NativeTun::enter() {
  std::lock_guard l(runningMu_);
  ++running_;
}

void NativeTun::leave() {
  std::lock_guard l(runningMu_);
  if (--running_ == 0) idle_.notify_all();
}

// The first call does the teardown; one that runs at the same time blocks in call_once until it is
// done, and later ones return at once.
base::Error NativeTun::Close() {
  std::call_once(closeOnce_, [this] {
    close_.store(true);
    // Signalled after close_ is set, so a reader that wakes finds the flag at its next check.
    api_->SetEvent(readWait_);
    {
      std::unique_lock l(runningMu_);
      idle_.wait(l, [&] { return running_ == 0; });
    }
    // No counted call is left, so nobody still holds a packet of the session. The session ends
    // before the adapter it runs on is closed.
    api_->EndSession(session_);
    api_->CloseAdapter(wt_);
    events_.Close();
  });
  return {};
}

base::Result<int> NativeTun::Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset) {
  enter();
  struct Guard {
    NativeTun* t;
    ~Guard() { t->leave(); }
  } g{this};
  for (;;) {
    if (close_.load()) return base::Unexpected(ErrFileClosed());
    const int64_t start = nanotime_();
    // Spin only at 100,000,000 bytes/s or more, and only if the current period began at most 1 s
    // ago; an older rate says nothing about traffic now.
    const bool shouldSpin = rate_.current.load() >= kSpinloopRateThreshold &&
                            static_cast<uint64_t>(start - rate_.nextStartTime.load()) <=
                                kRateMeasurementGranularity * 2;
    for (;;) {
      if (close_.load()) return base::Unexpected(ErrFileClosed());
      uint8_t* packet = nullptr;
      uint32_t size = 0;
      const uint32_t code = api_->ReceivePacket(session_, &packet, &size);
      if (code == 0) {
        size_t n = 0;
        if (!bufs.empty() && offset >= 0 && static_cast<size_t>(offset) <= bufs[0].size()) {
          // A packet longer than the room is cut: 300 bytes into a 216-byte buffer at offset 16
          // leave 200. With an offset past the buffer, n stays 0 and the packet is still released.
          n = std::min<size_t>(size, bufs[0].size() - static_cast<size_t>(offset));
          std::memcpy(bufs[0].data() + offset, packet, n);
        }
        if (!sizes.empty()) sizes[0] = static_cast<int>(n);
        // Released only after the copy, since packet points to memory that belongs to the session.
        api_->ReleaseReceivePacket(session_, packet);
        rate_.update(n, nanotime_());
        return 1;
      }
      if (code == wintun::kNoMoreItems) {
        if (!shouldSpin || nanotime_() - start >= kSpinloopDuration) {
          api_->WaitForEvent(readWait_);
          // Leaving the inner loop also takes a new start time and decides afresh whether to spin.
          break;  // back to the closed check
        }
        std::this_thread::yield();
        continue;
      }
      if (code == wintun::kHandleEOF) return base::Unexpected(ErrFileClosed());
      if (code == wintun::kInvalidData) return base::Unexpected(base::Error::New("Send ring corrupt"));
      return base::Unexpected(base::Errorf("Read failed: %w", api_->ErrnoError(code)));
    }
  }
}

base::Result<int> NativeTun::Write(std::span<std::span<uint8_t>> bufs, int offset) {
  enter();
  struct Guard {
    NativeTun* t;
    ~Guard() { t->leave(); }
  } g{this};
  // Checked once per batch: the count from enter() holds off EndSession until the whole batch is
  // through.
  if (close_.load()) return base::Unexpected(ErrFileClosed());
  for (auto b : bufs) {
    if (offset < 0 || static_cast<size_t>(offset) > b.size()) {
      // An error ends the batch here, but packets before this one have already been sent.
      return base::Unexpected(base::Errorf("Write failed: %w", base::Error::New("offset beyond buffer")));
    }
    const auto packet = b.subspan(static_cast<size_t>(offset));
    rate_.update(packet.size(), nanotime_());
    uint8_t* room = nullptr;
    const uint32_t code = api_->AllocateSendPacket(session_, static_cast<uint32_t>(packet.size()), &room);
    if (code == 0) {
      std::memcpy(room, packet.data(), packet.size());
      api_->SendPacket(session_, room);
      continue;
    }
    if (code == wintun::kBufferOverflow) continue;  // ring full: dropped
    if (code == wintun::kHandleEOF) return base::Unexpected(ErrFileClosed());
    return base::Unexpected(base::Errorf("Write failed: %w", api_->ErrnoError(code)));
  }
  // Dropped packets are included, so a full ring looks like success to the caller.
  return static_cast<int>(bufs.size());
}

}  // namespace rodiravo::wg::tun
