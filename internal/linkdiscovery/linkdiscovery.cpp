/*
 * Keeps the neighbours heard by a listener task and hands out sorted copies of them. The listener
 * records entries under the lock; Snapshot takes the same lock, drops expired entries and copies
 * the rest. Nothing expires between snapshots, so the size cap is what bounds the maps when nobody
 * asks. Start launches the listener at most once, and the destructor cancels its context and waits
 * for it.
 */
#include "internal/linkdiscovery/linkdiscovery.hpp"

#include <algorithm>

#include "internal/base/netip.hpp"

namespace rodiravo::linkdiscovery {

Monitor::Monitor(Listener listener) : listener_(std::move(listener)) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = ctx;
  cancel_ = std::move(cancel);
}

Monitor::~Monitor() {
  // Cancel must come before the wait: the listener runs until its context ends, so waiting first
  // would block.
  cancel_();
  (void)tasks_.Wait();
}

void Monitor::Start() {
  std::call_once(once_, [this] {
    if (!listener_) return;
    tasks_.Go([this] { listener_(ctx_, *this); });
  });
}

namespace {

// Past the cap, the entry heard longest ago makes room for a new key.
template <class Map>
void insertCapped(Map& m, std::string key, typename Map::mapped_type v) {
  // Looked up first, so refreshing a known neighbour in a full map evicts nobody.
  auto it = m.find(key);
  if (it != m.end()) {
    it->second = std::move(v);
    return;
  }
  if (m.size() >= kMaxNeighbors) {
    auto oldest = std::min_element(m.begin(), m.end(), [](const auto& a, const auto& b) {
      return a.second.LastUpdate < b.second.LastUpdate;
    });
    m.erase(oldest);
  }
  m.emplace(std::move(key), std::move(v));
}

// The NUL after each field keeps a shorter interface name first: eth1 sorts before eth10 whatever
// the chassis ID.
std::string lldpSortKey(const LLDPNeighbor& n) {
  std::string k = n.LocalInterface;
  k.push_back('\0');
  k += n.ChassisID;
  k.push_back('\0');
  k += n.PortID;
  return k;
}

}  // namespace

void Monitor::MarkLLDPStarted(TimePoint at) {
  std::lock_guard lock(mu_);
  lldpStarted_ = true;
  lldpStartedAt_ = at;
}

void Monitor::MarkMNDPStarted(TimePoint at) {
  std::lock_guard lock(mu_);
  mndpStarted_ = true;
  mndpStartedAt_ = at;
}

void Monitor::RecordLLDP(LLDPNeighbor n) {
  // Built before n is moved into the map, and outside the lock.
  std::string key = lldpKey(n);
  std::lock_guard lock(mu_);
  insertCapped(lldp_, std::move(key), std::move(n));
}

void Monitor::RecordMNDP(MNDPNeighbor n) {
  std::string key = mndpKey(n);
  std::lock_guard lock(mu_);
  insertCapped(mndp_, std::move(key), std::move(n));
}

SnapshotResult Monitor::Snapshot(TimePoint now) {
  SnapshotResult out;
  std::lock_guard lock(mu_);
  // Ready means that an empty list can be believed: the protocol has started and either the
  // waiting time has passed or something was heard. LLDP started 10 s ago with no entries is not
  // ready; after 35 s it is, even if still empty. Without a start time only an entry makes it
  // ready.
  auto ready = [&](bool started, TimePoint at, size_t entries, Duration after) {
    if (!started) return false;
    if (at != TimePoint{} && now - at >= after) return true;
    return entries > 0;
  };
  out.lldpReady = ready(lldpStarted_, lldpStartedAt_, lldp_.size(), kLLDPReadyAfter);
  out.mndpReady = ready(mndpStarted_, mndpStartedAt_, mndp_.size(), kMNDPReadyAfter);
  for (auto it = lldp_.begin(); it != lldp_.end();) {
    const auto& n = it->second;
    // An entry ends exactly at its TTL: heard at t with 120 s, it is gone at t + 120. A TTL of
    // zero, LLDP's notice that a sender is leaving, removes it at the next snapshot.
    if (n.TTL <= Duration::zero() || !(now < n.LastUpdate + n.TTL)) {
      it = lldp_.erase(it);
      continue;
    }
    out.lldp.push_back(cloneLLDPNeighbor(n));
    ++it;
  }
  for (auto it = mndp_.begin(); it != mndp_.end();) {
    // MNDP entries carry no lifetime, so a fixed age applies, and here an entry exactly 180 s old
    // is still kept.
    if (now - it->second.LastUpdate > kMNDPMaxAge) {
      it = mndp_.erase(it);
      continue;
    }
    out.mndp.push_back(cloneMNDPNeighbor(it->second));
    ++it;
  }
  std::sort(out.lldp.begin(), out.lldp.end(),
            [](const LLDPNeighbor& a, const LLDPNeighbor& b) { return lldpSortKey(a) < lldpSortKey(b); });
  // The hex text has fixed-width pairs, so text order is byte order; a missing MAC sorts first.
  std::sort(out.mndp.begin(), out.mndp.end(),
            [](const MNDPNeighbor& a, const MNDPNeighbor& b) { return macText(a.MAC) < macText(b.MAC); });
  return out;
}

std::unique_ptr<Monitor> NewMonitor(Listener listener) { return std::make_unique<Monitor>(std::move(listener)); }

Monitor& DefaultMonitor() {
  // Destroyed at exit, which stops and joins the listener.
  static Monitor m(platformListener);
  return m;
}

void StartDefault() { DefaultMonitor().Start(); }

SnapshotResult DefaultSnapshot() {
  // Must be the wall clock, because the listener stamps LastUpdate and the start times with it.
  return DefaultMonitor().Snapshot(std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()));
}

// The records hold owning vectors, so a copy shares nothing; these name
// the invariant the snapshot relies on.
LLDPNeighbor cloneLLDPNeighbor(const LLDPNeighbor& n) { return n; }
MNDPNeighbor cloneMNDPNeighbor(const MNDPNeighbor& n) { return n; }

// Includes the subtypes, so equal text under different ID kinds stays two neighbours. The sort key
// leaves them out.
std::string lldpKey(const LLDPNeighbor& n) {
  std::string k = n.LocalInterface;
  k.push_back('\0');
  k += std::to_string(n.ChassisIDSubtype);
  k.push_back('\0');
  k += n.ChassisID;
  k.push_back('\0');
  k += std::to_string(n.PortIDSubtype);
  k.push_back('\0');
  k += n.PortID;
  return k;
}

std::string mndpKey(const MNDPNeighbor& n) {
  std::string k = n.LocalInterface;
  k.push_back('\0');
  // An announcement without a MAC TLV is told apart by its sender's address instead.
  k += n.MAC.empty() ? ipText(n.SourceAddress) : macText(n.MAC);
  return k;
}

std::string macText(base::ByteView mac) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i) s.push_back(':');
    s.push_back(kHex[mac[i] >> 4]);
    s.push_back(kHex[mac[i] & 15]);
  }
  return s;
}

std::string ipText(base::ByteView ip) {
  if (ip.size() != 4 && ip.size() != 16) return "";
  return base::netip::AddrFromSlice(ip.data(), ip.size()).String();
}

}  // namespace rodiravo::linkdiscovery
