// Peer timers: one-shot timers whose expiry runs a function with its peer.
// All timers of a device share one scheduler task (a heap ordered by
// deadline on the device's clock), so a device with many peers does not
// hold a thread per timer. The scheduler only notices expiries: the
// functions run on a small pool, one peer's one after another, so a peer
// whose send blocks (a hub link on TCP) delays neither the scheduler nor
// another peer's timers. Arm, disarm and the pending test are atomic with
// respect to each other (the scheduler's mutex); a timer's own running
// lock keeps two runs from overlapping and lets DelSync wait for a run to
// end. An expiry deleted or re-armed before its function starts does not
// run. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/work_pool.hpp"

namespace rodiravo::wg::device {

class Peer;
class TimerScheduler;
using PeerPtr = std::shared_ptr<Peer>;

class Timer {
 public:
  using Expiry = void (*)(Peer&);
  Timer(std::shared_ptr<TimerScheduler> sched, Peer* owner, Expiry fn)
      : sched_(std::move(sched)), owner_(owner), fn_(fn) {}
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // (Re)arms the timer for d from now.
  void Mod(std::chrono::nanoseconds d);
  void Del();
  // Del, then waits for a run in progress to end.
  void DelSync();
  bool IsPending() const;

 private:
  friend class TimerScheduler;
  static constexpr size_t kNotInHeap = SIZE_MAX;
  std::shared_ptr<TimerScheduler> sched_;  // shared: a peer may outlive its device
  Peer* owner_;
  Expiry fn_;
  std::mutex runningLock_;
  // Written under the scheduler's mutex; read without it by IsPending and
  // by Del's fast path (a timer in the heap is always pending), so the
  // data path's disarm of an idle timer takes no lock.
  std::atomic<bool> isPending_{false};
  base::Clock::SteadyTime deadline_{};
  size_t heapIndex_ = kNotInHeap;
  bool queued_ = false;  // an expiry waits in the pool (scheduler's mutex)
};

class TimerScheduler {
 public:
  explicit TimerScheduler(base::Clock* clock);
  ~TimerScheduler();
  TimerScheduler(const TimerScheduler&) = delete;
  TimerScheduler& operator=(const TimerScheduler&) = delete;

  // Ends the task after the run in progress; armed timers never fire again.
  void Stop();
  // For tests on a fake clock: true while the task sleeps toward the
  // earliest deadline it knows, still ahead of the clock (no wake-up
  // pending or due), and no expiry waits or
  // runs, apart from `stuck` runs that a test holds on purpose.
  bool Settled(size_t stuck = 0);

  // Expiry functions of different peers run at once on up to this many
  // tasks; one peer's never overlap.
  static constexpr size_t kExpiryWorkers = 4;

 private:
  friend class Timer;
  void run();
  void arm(Timer* t, base::Clock::SteadyTime deadline);
  void fire(Timer* t, PeerPtr hold);
  void runExpiry(Timer* t, Peer& owner);
  void disarm(Timer* t);
  void heapPush(Timer* t);
  void heapRemove(Timer* t);
  void siftUp(size_t i);
  void siftDown(size_t i);
  void swapAt(size_t a, size_t b);

  base::Clock* clock_;
  std::mutex mu_;
  std::vector<Timer*> heap_;
  bool stopped_ = false;
  bool sleeping_ = false;
  bool wakeRequested_ = false;
  base::Clock::SteadyTime sleepUntil_{};
  base::CancelFunc wake_;
  base::CancelFunc stop_;
  base::Context stopCtx_;
  base::WorkPool expiries_{"timer expiry", kExpiryWorkers};
  std::thread thread_;
};

}  // namespace rodiravo::wg::device
