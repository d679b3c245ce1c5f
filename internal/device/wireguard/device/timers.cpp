#include "internal/device/wireguard/device/timers.hpp"

#include <cstdint>
#include <random>

#include "internal/base/random.hpp"
#include "internal/device/wireguard/device/device.hpp"

namespace rodiravo::wg::device {

// ---- Timer -----------------------------------------------------------------

Timer::~Timer() { Del(); }

void Timer::Mod(std::chrono::nanoseconds d) { sched_->arm(this, sched_->clock_->SteadyNow() + d); }

void Timer::Del() { sched_->disarm(this); }

void Timer::DelSync() {
  Del();
  { std::lock_guard r(runningLock_); }
  Del();
}

bool Timer::IsPending() const { return isPending_.load(); }

// ---- Scheduler -------------------------------------------------------------

TimerScheduler::TimerScheduler(base::Clock* clock) : clock_(clock ? clock : &base::SystemClock()) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  stopCtx_ = ctx;
  stop_ = cancel;
  thread_ = std::thread([this] { run(); });
}

TimerScheduler::~TimerScheduler() { Stop(); }

void TimerScheduler::Stop() {
  {
    std::lock_guard l(mu_);
    stopped_ = true;
  }
  stop_();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  // Waiting expiries would find the scheduler stopped; a running one ends.
  expiries_.Close(false);
}

bool TimerScheduler::Settled(size_t stuck) {
  std::lock_guard l(mu_);
  if (stopped_) return true;
  // A deadline the clock has reached means a wake-up is due, not rest.
  return sleeping_ && !wakeRequested_ && sleepUntil_ > clock_->SteadyNow() && expiries_.Queued() == 0 &&
         expiries_.Running() <= stuck;
}

void TimerScheduler::arm(Timer* t, base::Clock::SteadyTime deadline) {
  base::CancelFunc wake;
  {
    std::lock_guard l(mu_);
    t->isPending_ = true;
    t->deadline_ = deadline;
    if (t->heapIndex_ == Timer::kNotInHeap) {
      heapPush(t);
    } else {
      siftUp(t->heapIndex_);
      siftDown(t->heapIndex_);
    }
    // A later deadline needs no wake-up: the task finds it when it wakes
    // for the earlier one and sleeps again.
    if (sleeping_ && !wakeRequested_ && deadline < sleepUntil_) {
      wakeRequested_ = true;
      wake = wake_;
    }
  }
  wake();
}

void TimerScheduler::disarm(Timer* t) {
  if (!t->isPending_.load()) return;
  std::lock_guard l(mu_);
  t->isPending_ = false;
  if (t->heapIndex_ != Timer::kNotInHeap) heapRemove(t);
}

void TimerScheduler::run() {
  std::unique_lock l(mu_);
  while (!stopped_) {
    const auto now = clock_->SteadyNow();
    if (!heap_.empty() && heap_[0]->deadline_ <= now) {
      Timer* t = heap_[0];
      heapRemove(t);
      // An expiry already waiting runs for this firing too.
      if (t->queued_) continue;
      // The peer stays alive while its expiry waits and runs; a peer being
      // destroyed has no holder left and its timers are being deleted.
      PeerPtr hold = t->owner_->weak_from_this().lock();
      if (!hold) continue;
      t->queued_ = true;
      l.unlock();
      fire(t, std::move(hold));
      l.lock();
      continue;
    }
    const auto until = heap_.empty() ? now + std::chrono::hours(1) : heap_[0]->deadline_;
    auto [ctx, cancel] = base::WithCancel(stopCtx_);
    wake_ = cancel;
    sleepUntil_ = until;
    sleeping_ = true;
    wakeRequested_ = false;
    l.unlock();
    (void)clock_->SleepUntil(ctx, until);
    cancel();
    l.lock();
    sleeping_ = false;
    wake_ = {};
  }
}

void TimerScheduler::fire(Timer* t, PeerPtr hold) {
  Peer* owner = hold.get();
  // One peer's expiries one at a time; each of its five timers waits at
  // most once.
  const auto r = expiries_.Submit(base::WorkPool::Lane{owner, 0}, {.limit = 1, .maxQueued = 5}, 0,
                                  [this, t, hold = std::move(hold)] { runExpiry(t, *hold); });
  switch (r) {
    case base::WorkPool::Submitted::Queued:
      return;
    case base::WorkPool::Submitted::NoWorker:
      // No task could be started for it: run it here rather than never.
      while (expiries_.RunOne()) {
      }
      return;
    case base::WorkPool::Submitted::Dropped:
    case base::WorkPool::Submitted::Closed: {
      std::lock_guard l(mu_);
      t->queued_ = false;
      return;
    }
  }
}

void TimerScheduler::runExpiry(Timer* t, Peer& owner) {
  std::lock_guard running(t->runningLock_);
  bool run;
  {
    std::lock_guard l(mu_);
    t->queued_ = false;
    // Deleted after it fired, re-armed meanwhile, or stopping: no run.
    run = t->isPending_ && t->heapIndex_ == Timer::kNotInHeap && !stopped_;
    if (run) t->isPending_ = false;
  }
  if (run) t->fn_(owner);
}

void TimerScheduler::heapPush(Timer* t) {
  t->heapIndex_ = heap_.size();
  heap_.push_back(t);
  siftUp(t->heapIndex_);
}

void TimerScheduler::heapRemove(Timer* t) {
  const size_t i = t->heapIndex_;
  const size_t last = heap_.size() - 1;
  if (i != last) swapAt(i, last);
  heap_.pop_back();
  t->heapIndex_ = Timer::kNotInHeap;
  if (i < heap_.size()) {
    siftUp(i);
    siftDown(i);
  }
}

void TimerScheduler::swapAt(size_t a, size_t b) {
  std::swap(heap_[a], heap_[b]);
  heap_[a]->heapIndex_ = a;
  heap_[b]->heapIndex_ = b;
}

void TimerScheduler::siftUp(size_t i) {
  while (i > 0) {
    const size_t p = (i - 1) / 2;
    if (!(heap_[i]->deadline_ < heap_[p]->deadline_)) break;
    swapAt(i, p);
    i = p;
  }
}

void TimerScheduler::siftDown(size_t i) {
  for (;;) {
    const size_t a = 2 * i + 1, b = a + 1;
    size_t m = i;
    if (a < heap_.size() && heap_[a]->deadline_ < heap_[m]->deadline_) m = a;
    if (b < heap_.size() && heap_[b]->deadline_ < heap_[m]->deadline_) m = b;
    if (m == i) break;
    swapAt(i, m);
    i = m;
  }
}

// ---- Peer events -----------------------------------------------------------

namespace {

// Spreads timer deadlines; nothing secret depends on it, so a generator
// per task, seeded once, keeps a system call off every data send that
// follows a receive.
std::chrono::nanoseconds jitter() {
  thread_local std::minstd_rand gen(base::RandomUniform(UINT32_MAX));
  return std::chrono::milliseconds(std::uniform_int_distribution<uint32_t>(0, RekeyTimeoutJitterMaxMs)(gen));
}

}  // namespace

Peer::Timers::Timers(Peer* p)
    : retransmitHandshake(p->device->timerScheduler(), p, &Peer::expiredRetransmitHandshake),
      sendKeepalive(p->device->timerScheduler(), p, &Peer::expiredSendKeepalive),
      newHandshake(p->device->timerScheduler(), p, &Peer::expiredNewHandshake),
      zeroKeyMaterial(p->device->timerScheduler(), p, &Peer::expiredZeroKeyMaterial),
      persistentKeepalive(p->device->timerScheduler(), p, &Peer::expiredPersistentKeepalive) {}

bool Peer::timersActive() const { return isRunning.load() && device->IsUp(); }

void Peer::timersStop() {
  timers.retransmitHandshake.DelSync();
  timers.sendKeepalive.DelSync();
  timers.newHandshake.DelSync();
  timers.zeroKeyMaterial.DelSync();
  timers.persistentKeepalive.DelSync();
}

void Peer::timersDataSent() {
  if (timersActive() && !timers.newHandshake.IsPending()) {
    timers.newHandshake.Mod(KeepaliveTimeout + RekeyTimeout + jitter());
  }
}

void Peer::timersDataReceived() {
  if (!timersActive()) return;
  if (!timers.sendKeepalive.IsPending()) {
    timers.sendKeepalive.Mod(KeepaliveTimeout);
  } else {
    timers.needAnotherKeepalive.store(true);
  }
}

void Peer::timersAnyAuthenticatedPacketSent() {
  if (timersActive()) timers.sendKeepalive.Del();
}

void Peer::timersAnyAuthenticatedPacketReceived() {
  if (timers.dataUnanswered.load(std::memory_order_relaxed)) timers.dataUnanswered.store(false);
  if (timersActive()) timers.newHandshake.Del();
}

void Peer::timersHandshakeInitiated() {
  if (timersActive()) timers.retransmitHandshake.Mod(RekeyTimeout + jitter());
}

void Peer::timersHandshakeComplete() {
  // Counted before the cancel: an initiation that armed the retry after
  // this cancel sees the count (see SendHandshakeInitiation).
  timers.handshakesCompleted.fetch_add(1);
  if (timersActive()) timers.retransmitHandshake.Del();
  timers.handshakeAttempts.store(0);
  timers.sentLastMinuteHandshake.store(false);
  lastHandshakeNano.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(device->clock().Now().time_since_epoch()).count());
}

void Peer::timersSessionDerived() {
  if (timersActive()) timers.zeroKeyMaterial.Mod(RejectAfterTime * 3);
}

void Peer::timersAnyAuthenticatedPacketTraversal() {
  const uint32_t keepalive = persistentKeepaliveInterval.load();
  if (keepalive > 0 && timersActive()) timers.persistentKeepalive.Mod(std::chrono::seconds(keepalive));
}

// ---- Expiry ----------------------------------------------------------------

void Peer::expiredRetransmitHandshake(Peer& p) {
  if (p.timers.handshakeAttempts.load() > MaxTimerHandshakes) {
    p.device->log().Verbosef("%s - Handshake did not complete after %d attempts, giving up", p.String(),
                             MaxTimerHandshakes + 2);
    if (p.timersActive()) p.timers.sendKeepalive.Del();
    p.FlushStagedPackets();
    if (p.timersActive() && !p.timers.zeroKeyMaterial.IsPending()) p.timers.zeroKeyMaterial.Mod(RejectAfterTime * 3);
    return;
  }
  const uint32_t n = p.timers.handshakeAttempts.fetch_add(1) + 1;
  p.device->log().Verbosef("%s - Handshake did not complete after %d seconds, retrying (try %d)", p.String(),
                           static_cast<int>(RekeyTimeout.count()), n + 1);
  p.markEndpointSrcForClearing();
  (void)p.SendHandshakeInitiation(true);
  // Unanswered data and now an unanswered handshake: the path is dead. The
  // peer-to-peer client moves a direct member back to the relay.
  if (p.timers.dataUnanswered.load()) {
    if (auto* client = p.device->P2P()) client->NoteUnansweredPath(p);
  }
}

void Peer::expiredSendKeepalive(Peer& p) {
  p.SendKeepalive();
  if (p.timers.needAnotherKeepalive.load()) {
    p.timers.needAnotherKeepalive.store(false);
    if (p.timersActive()) p.timers.sendKeepalive.Mod(KeepaliveTimeout);
  }
}

void Peer::expiredNewHandshake(Peer& p) {
  p.device->log().Verbosef("%s - Retrying handshake because we stopped hearing back after %d seconds", p.String(),
                           static_cast<int>((KeepaliveTimeout + RekeyTimeout).count()));
  p.timers.dataUnanswered.store(true);
  p.markEndpointSrcForClearing();
  (void)p.SendHandshakeInitiation(false);
}

void Peer::expiredZeroKeyMaterial(Peer& p) {
  p.device->log().Verbosef("%s - Removing all keys, since we haven't received a new one in %d seconds", p.String(),
                           static_cast<int>((RejectAfterTime * 3).count()));
  p.ZeroAndFlushAll();
}

void Peer::expiredPersistentKeepalive(Peer& p) {
  if (p.persistentKeepaliveInterval.load() > 0) p.SendKeepalive();
}

}  // namespace rodiravo::wg::device
