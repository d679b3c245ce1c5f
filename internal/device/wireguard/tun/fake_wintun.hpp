// A stand-in for the Wintun driver library, for tests of NativeTun.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "internal/base/format.hpp"
#include "internal/device/wireguard/tun/wintun.hpp"

namespace rodiravo::wg::tun::testing {

using namespace std::chrono_literals;

// The driver library as the device sees it: a queue of host packets, a send
// ring with a set number of free places, an auto-reset read-wait event.
class FakeWintun : public wintun::Api {
 public:
  // Records the arguments before looking at createErr, so a test can check them after a failed
  // create too. The handle 11 is what StartSession and CloseAdapter expect back.
  base::Result<wintun::Adapter> CreateAdapter(const std::string& name, std::string_view type,
                                              const std::optional<GUID>& guid) override {
    std::lock_guard l(mu);
    gotName = name;
    gotType = std::string(type);
    gotGUID = guid;
    if (createErr) return base::Unexpected(createErr);
    return wintun::Adapter{11};
  }
  base::Result<wintun::Session> StartSession(wintun::Adapter a, uint32_t capacity) override {
    std::lock_guard l(mu);
    EXPECT_EQ(a, 11u);
    gotCapacity = capacity;
    if (startErr) return base::Unexpected(startErr);
    return wintun::Session{22};
  }
  wintun::Event GetReadWaitEvent(wintun::Session) override { return 33; }
  uint32_t ReceivePacket(wintun::Session, uint8_t** packet, uint32_t* size) override {
    std::lock_guard l(mu);
    ++polls;
    // Scripted codes win over everything else, one per call. After them the end of the session
    // hides packets still queued in host.
    if (!receiveCodes.empty()) {
      const uint32_t c = receiveCodes.front();
      receiveCodes.pop_front();
      return c;
    }
    if (ending) return wintun::kHandleEOF;
    if (host.empty()) return wintun::kNoMoreItems;
    // The caller gets a pointer into held, which the next received packet overwrites, so one
    // packet may be outstanding at a time.
    held = std::move(host.front());
    host.pop_front();
    *packet = held.data();
    *size = static_cast<uint32_t>(held.size());
    return 0;
  }
  void ReleaseReceivePacket(wintun::Session, const uint8_t* p) override {
    std::lock_guard l(mu);
    EXPECT_EQ(p, held.data());
    ++released;
  }
  uint32_t AllocateSendPacket(wintun::Session, uint32_t size, uint8_t** packet) override {
    std::lock_guard l(mu);
    if (allocCode != 0) return allocCode;
    // Counts packets already sent, not open allocations: with sendRoom 1, two allocations made
    // before the first send both succeed. Room returns only when a test shrinks sent.
    if (sent.size() >= sendRoom) return wintun::kBufferOverflow;
    // Each allocation is its own room, as in the driver's ring.
    auto room = std::make_unique<std::vector<uint8_t>>(size);
    *packet = room->data();
    // Keyed by the data pointer, the only thing SendPacket gets back. The key is read before the
    // assignment empties room.
    allocated[room->data()] = std::move(room);
    return 0;
  }
  void SendPacket(wintun::Session, const uint8_t* p) override {
    std::lock_guard l(mu);
    auto it = allocated.find(p);
    ASSERT_NE(it, allocated.end());
    sent.push_back(std::move(*it->second));
    // Sending the same pointer twice fails the lookup above.
    allocated.erase(it);
  }
  void EndSession(wintun::Session s) override {
    std::lock_guard l(mu);
    EXPECT_EQ(s, 22u);
    teardown.push_back("EndSession");
    // Later receives return kHandleEOF, but the event is not set here: a blocked waiter stays
    // until SetEvent or Push.
    ending = true;
  }
  void CloseAdapter(wintun::Adapter a) override {
    std::lock_guard l(mu);
    EXPECT_EQ(a, 11u);
    teardown.push_back("CloseAdapter");
  }
  void WaitForEvent(wintun::Event e) override {
    std::unique_lock l(mu);
    EXPECT_EQ(e, 33u);
    // Counted under mu before blocking, so once WaitForWaiter sees the count, this call has either
    // gone to sleep or found the signal set.
    ++waits;
    waitCv.notify_all();
    cv.wait(l, [&] { return signaled; });
    // One wait consumes the signal. Two pushes before a wait leave a single signal, so the reader
    // has to drain the queue before waiting again.
    signaled = false;
  }
  void SetEvent(wintun::Event) override {
    std::lock_guard l(mu);
    signaled = true;
    cv.notify_all();
  }
  base::Error ErrnoError(uint32_t code) override { return base::Errorf("errno %d", code); }

  void Push(std::vector<uint8_t> p) {
    std::lock_guard l(mu);
    host.push_back(std::move(p));
    signaled = true;
    cv.notify_all();
  }
  // n is a running total of WaitForEvent calls, not of threads waiting now; false after five
  // seconds without reaching it.
  bool WaitForWaiter(int n) {
    std::unique_lock l(mu);
    return waitCv.wait_for(l, 5s, [&] { return waits >= n; });
  }

  // Guards the fields below. It is not recursive, so calling a method that locks it while holding
  // it deadlocks.
  std::mutex mu;
  std::condition_variable cv, waitCv;
  base::Error createErr, startErr;
  std::string gotName, gotType;
  std::optional<GUID> gotGUID;
  uint32_t gotCapacity = 0;
  std::deque<std::vector<uint8_t>> host;
  std::deque<uint32_t> receiveCodes;
  std::vector<uint8_t> held;
  std::map<const uint8_t*, std::unique_ptr<std::vector<uint8_t>>> allocated;
  std::vector<std::vector<uint8_t>> sent;
  std::vector<std::string> teardown;
  size_t sendRoom = 1000;
  // Unlike receiveCodes this is not used up: every allocation fails with it until it is set back
  // to 0.
  uint32_t allocCode = 0;
  int released = 0, waits = 0, polls = 0;
  bool ending = false, signaled = false;
};

}  // namespace rodiravo::wg::tun::testing
