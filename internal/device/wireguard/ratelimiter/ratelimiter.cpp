/*
 * Grants each address credit in nanoseconds of elapsed time and spends a fixed cost per accepted
 * packet. Allow finds or creates the address's entry, while a background task removes silent ones
 * and sleeps without a timeout once the table is empty. The table lock is taken before an entry's
 * or the signal's mutex, and that order must hold everywhere.
 */
#include "internal/device/wireguard/ratelimiter/ratelimiter.hpp"

#include <cstring>

namespace rodiravo::wg::ratelimiter {

size_t Ratelimiter::KeyHash::operator()(const Key& k) const noexcept {
  // FNV-1a over the used bytes and the length.
  uint64_t h = 1469598103934665603ULL ^ k.len;
  for (size_t i = 0; i < k.len; ++i) h = (h ^ k.b[i]) * 1099511628211ULL;
  return static_cast<size_t>(h);
}

Ratelimiter::~Ratelimiter() {
  Close();
  // Close only signals the task, so the join has to follow it; without an earlier Init there is
  // nothing to join.
  if (task_.joinable()) task_.join();
}

void Ratelimiter::SetTimeNow(std::function<Clock::time_point()> now) {
  std::unique_lock lock(mu_);
  timeNow_ = std::move(now);
}

void Ratelimiter::Init() {
  std::thread old;
  {
    std::unique_lock lock(mu_);
    if (stopReset_) {
      std::lock_guard sl(stopReset_->mu);
      stopReset_->closed = true;
      stopReset_->cv.notify_all();
    }
    old = std::move(task_);
    stopReset_ = std::make_shared<Signal>();
    table_.clear();
    // The task gets its own reference to this Signal, so a later Init can replace stopReset_ while
    // the old task still sees its closed flag.
    task_ = std::thread([this, sig = stopReset_] { run(sig); });
  }
  // The old task may be waiting for the table lock inside Cleanup.
  if (old.joinable()) old.join();
}

void Ratelimiter::run(std::shared_ptr<Signal> sig) {
  bool ticking = false;
  std::unique_lock l(sig->mu);
  for (;;) {
    auto ready = [&] { return sig->closed || sig->wake; };
    if (ticking) {
      sig->cv.wait_for(l, kGarbageCollectTime, ready);
    } else {
      sig->cv.wait(l, ready);
    }
    if (sig->closed) return;
    if (sig->wake) {  // the table went from empty to one entry: tick again
      sig->wake = false;
      ticking = true;
      continue;
    }
    // Allow takes mu_ and then the signal's mutex; holding the latter while Cleanup waits for mu_
    // could deadlock.
    l.unlock();
    const bool empty = Cleanup();
    l.lock();
    // An entry added since Cleanup returned has set wake, so the next wait ends at once and
    // ticking resumes.
    if (empty) ticking = false;
  }
}

bool Ratelimiter::Cleanup() {
  std::unique_lock lock(mu_);
  const auto t = now();
  for (auto it = table_.begin(); it != table_.end();) {
    // Our own reference keeps the entry (and its mutex) alive until the
    // lock is released, also when the table drops it.
    std::shared_ptr<Entry> e = it->second;
    std::lock_guard el(e->mu);
    if (t - e->lastTime > kGarbageCollectTime) {
      it = table_.erase(it);
    } else {
      ++it;
    }
  }
  return table_.empty();
}

bool Ratelimiter::Allow(std::span<const uint8_t> ip) {
  Key key;
  key.len = static_cast<uint8_t>(ip.size() > 16 ? 16 : ip.size());
  std::memcpy(key.b.data(), ip.data(), key.len);

  std::shared_ptr<Entry> entry;
  {
    std::shared_lock lock(mu_);
    if (auto it = table_.find(key); it != table_.end()) entry = it->second;
  }
  if (!entry) {
    auto e = std::make_shared<Entry>();
    // The first packet is paid for here: 250 ms of credit less 50 ms leaves 200 ms. Three more at
    // the same instant bring it to 50 ms, which no longer exceeds the cost.
    e->tokens = kMaxTokens - kPacketCost;
    e->lastTime = now();
    std::unique_lock lock(mu_);
    table_[key] = std::move(e);
    if (table_.size() == 1 && stopReset_) {
      std::lock_guard sl(stopReset_->mu);
      stopReset_->wake = true;
      stopReset_->cv.notify_all();
    }
    return true;
  }
  std::lock_guard el(entry->mu);
  const auto t = now();
  entry->tokens += std::chrono::duration_cast<std::chrono::nanoseconds>(t - entry->lastTime).count();
  entry->lastTime = t;
  if (entry->tokens > kMaxTokens) entry->tokens = kMaxTokens;
  if (entry->tokens > kPacketCost) {
    entry->tokens -= kPacketCost;
    return true;
  }
  return false;
}

void Ratelimiter::Close() {
  std::unique_lock lock(mu_);
  if (stopReset_) {
    std::lock_guard sl(stopReset_->mu);
    stopReset_->closed = true;
    stopReset_->cv.notify_all();
  }
}

size_t Ratelimiter::Size() const {
  std::shared_lock lock(mu_);
  return table_.size();
}

}  // namespace rodiravo::wg::ratelimiter
