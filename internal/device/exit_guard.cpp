#include "internal/device/exit_guard.hpp"

#include <cstring>

#include "internal/base/log.hpp"
#include "internal/exitnode/classes.hpp"

namespace rodiravo::device {

namespace netip = base::netip;

namespace {

bool inList(const exitGuard::PrefixList* l, const netip::Addr& a) {
  if (!l) return false;
  for (const auto& p : *l) {
    if (p.Contains(a)) return true;
  }
  return false;
}

uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// On every packet of a user: two word mixes instead of a loop over 16 bytes.
size_t slotHash(const netip::Addr& a) {
  const auto& b = a.As16();
  uint64_t hi, lo;
  std::memcpy(&hi, b.data(), 8);
  std::memcpy(&lo, b.data() + 8, 8);
  return static_cast<size_t>(mix64(hi ^ mix64(lo)));
}

}  // namespace

exitGuard::exitGuard(base::Clock* clock)
    : clock_(clock ? clock : &base::SystemClock()), usersOwner_(std::make_unique<userTable>()) {
  users_.store(usersOwner_.get());
}

exitGuard::~exitGuard() {
  setNewUser(nullptr);
  announcer_.Close(false);  // what still waits is dropped; a running call ends
}

void exitGuard::retire(retired r) {
  // Called with ownMu_ held, after the new pointer is stored: a Write that
  // starts now cannot see the old one, so none running means none holds it.
  retired_.push_back(std::move(r));
  if (writers_.load() == 0) retired_.clear();
}

const exitGuard::PrefixList* exitGuard::publishList(std::atomic<const PrefixList*>& slot, PrefixList list) {
  auto owned = std::make_shared<const PrefixList>(std::move(list));
  const PrefixList* raw = owned.get();
  std::lock_guard l(ownMu_);
  const PrefixList* old = slot.exchange(raw);
  lists_.push_back(std::move(owned));
  if (old) {
    for (auto it = lists_.begin(); it != lists_.end(); ++it) {
      if (it->get() == old) {
        retired r;
        r.list = std::move(*it);
        lists_.erase(it);
        retire(std::move(r));
        break;
      }
    }
  }
  return raw;
}

void exitGuard::setTenant(const PrefixList& addresses, const std::vector<std::string>& allowedIPs) {
  PrefixList t;
  for (const auto& a : addresses) t.push_back(a.Masked());
  for (const auto& s : allowedIPs) {
    auto p = netip::ParsePrefix(s);
    if (p && p->Bits() > 0) t.push_back(p->Masked());
  }
  publishList(tenant_, std::move(t));
}

exitGuard::PrefixList exitGuard::tenant() const {
  std::lock_guard l(ownMu_);
  const PrefixList* t = tenant_.load();
  return t ? *t : PrefixList{};
}

std::shared_ptr<packetForwarder> exitGuard::setLAN(std::shared_ptr<packetForwarder> fwd, PrefixList routes,
                                                   PrefixList sources) {
  std::lock_guard lan(lanMu_);
  publishList(lanRoutes_, std::move(routes));
  publishList(lanSources_, std::move(sources));
  std::lock_guard l(ownMu_);
  return swapForwarder(lanUX_, lanOwner_, std::move(fwd));
}

std::shared_ptr<packetForwarder> exitGuard::swapExit(std::shared_ptr<packetForwarder> fwd) {
  std::lock_guard l(ownMu_);
  return swapForwarder(ux_, uxOwner_, std::move(fwd));
}

std::shared_ptr<packetForwarder> exitGuard::swapForwarder(std::atomic<packetForwarder*>& slot,
                                                          std::shared_ptr<packetForwarder>& owner,
                                                          std::shared_ptr<packetForwarder> fwd) {
  slot.store(fwd.get());
  std::shared_ptr<packetForwarder> old = std::move(owner);
  owner = std::move(fwd);
  if (old) {
    retired r;
    r.fwd = old;
    retire(std::move(r));
  }
  return old;
}

void exitGuard::setNewUser(NewUserFunc fn) {
  std::shared_ptr<callbackBox> box;
  if (fn) box = std::make_shared<callbackBox>(callbackBox{std::move(fn)});
  std::lock_guard l(ownMu_);
  onNew_.store(box.get());
  std::shared_ptr<callbackBox> old = std::move(cbOwner_);
  cbOwner_ = std::move(box);
  if (old) {
    retired r;
    r.cb = std::move(old);
    retire(std::move(r));
  }
}

void exitGuard::waitAnnouncements() { announcer_.Wait(); }

void exitGuard::setOwn(PrefixList addresses) { publishList(own_, std::move(addresses)); }

exitGuard::PrefixList exitGuard::own() const {
  std::lock_guard l(ownMu_);
  const PrefixList* o = own_.load();
  return o ? *o : PrefixList{};
}

bool exitGuard::lanBound(std::span<const uint8_t> pkt) const {
  writerScope w(*this);
  return lanBoundAt(exitnode::PacketAddrs(pkt));
}

bool exitGuard::lanBoundAt(const exitnode::PacketAddresses& a) const {
  const PrefixList* routes = lanRoutes_.load();
  const PrefixList* sources = lanSources_.load();
  if (!routes || !sources || !a.ok) return false;
  return inList(sources, a.src) && inList(routes, a.dst);
}

bool exitGuard::exitBound(std::span<const uint8_t> pkt) const {
  writerScope w(*this);
  return exitBoundAt(exitnode::PacketAddrs(pkt));
}

bool exitGuard::exitBoundAt(const exitnode::PacketAddresses& a) const {
  if (!a.ok || !exitnode::IsInternet(a.dst)) return false;
  return !inList(tenant_.load(), a.dst);
}

bool exitGuard::forwardable(std::span<const uint8_t> pkt, int64_t now) {
  writerScope w(*this);
  return forwardableAt(exitnode::PacketAddrs(pkt), now);
}

bool exitGuard::forwardableAt(const exitnode::PacketAddresses& a, int64_t now) {
  if (!a.ok) return true;
  if (inList(tenant_.load(), a.dst)) return true;
  const bool internet = exitnode::IsInternet(a.dst);
  const bool sharing = allow_.load(std::memory_order_acquire);
  // While sharing, members may use this device's uplink, not its LAN nor
  // the host itself; shared LAN routes were taken out before this.
  if (sharing && (!internet || inList(own_.load(), a.dst))) {
    refusedLocal_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (!internet) return true;
  if (!sharing) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    int64_t last = lastDrop_.load(std::memory_order_relaxed);
    if (now - last >= 30 && lastDrop_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
      base::Logf("[EXIT] Refused internet-bound traffic from peer %s to %s: exit-node is off on this device",
                 a.src.String(), a.dst.String());
    }
    return false;
  }
  userTable* t = users_.load();
  const size_t start = slotHash(a.src) & (kUserSlots - 1);
  for (size_t i = 0; i < kUserSlots; ++i) {
    userSlot& s = t->slots[(start + i) & (kUserSlots - 1)];
    uint32_t st = s.state.load(std::memory_order_acquire);
    if (st == 0) {
      if (!s.state.compare_exchange_strong(st, 1, std::memory_order_acq_rel)) {
        // Another task claims this slot: wait for its address, then compare.
      } else {
        s.addr = a.src;
        s.lastSeen.store(now, std::memory_order_relaxed);
        s.state.store(2, std::memory_order_release);
        announce(a.src);
        return true;
      }
    }
    while ((st = s.state.load(std::memory_order_acquire)) == 1) {
      // The claimant is between two stores; no lock, only a short wait.
    }
    if (s.addr != a.src) continue;
    int64_t prev = s.lastSeen.load(std::memory_order_relaxed);
    if (prev == now) return true;
    prev = s.lastSeen.exchange(now, std::memory_order_relaxed);
    if (now - prev > 600) announce(a.src);
    return true;
  }
  return true;  // table full: passes untracked
}

void exitGuard::announce(const netip::Addr& a) {
  if (!onNew_.load()) return;
  // Off the packet path: the announcing task runs the callback.
  (void)announcer_.TrySubmit([this, a] {
    // The callback as it is now: one cleared meanwhile announces nothing.
    NewUserFunc fn;
    {
      std::lock_guard o(ownMu_);
      if (cbOwner_) fn = cbOwner_->fn;
    }
    if (!fn) return;
    try {
      fn(a);
    } catch (const std::exception& e) {
      base::Logf("[EXIT] New-user announcement failed: %s", e.what());
    }
  });
}

std::map<netip::Addr, int64_t> exitGuard::recentUsers(std::chrono::seconds window) {
  writerScope w(*this);
  const int64_t cutoff =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count() - window.count();
  std::map<netip::Addr, int64_t> out;
  userTable* t = users_.load();
  for (auto& s : t->slots) {
    if (s.state.load(std::memory_order_acquire) != 2) continue;
    const int64_t seen = s.lastSeen.load(std::memory_order_relaxed);
    if (seen >= cutoff) out[s.addr] = seen;
  }
  return out;
}

void exitGuard::resetUsers() {
  auto fresh = std::make_unique<userTable>();
  std::lock_guard l(ownMu_);
  users_.store(fresh.get());
  retired r;
  r.users = std::move(usersOwner_);
  usersOwner_ = std::move(fresh);
  retire(std::move(r));
}

void exitGuard::setProbe(std::shared_ptr<forwardProbe> p) {
  std::lock_guard l(ownMu_);
  probe_.store(p.get());
  std::shared_ptr<forwardProbe> old = std::move(probeOwner_);
  probeOwner_ = std::move(p);
  if (old) {
    retired r;
    r.probe = std::move(old);
    retire(std::move(r));
  }
}

int exitGuard::takeProbeAnswers(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset, int n,
                                std::span<wg::tun::PendingChecksum> pending) {
  if (!probe_.load(std::memory_order_relaxed)) return n;
  writerScope w(*this);
  forwardProbe* p = probe_.load();
  if (!p) return n;
  const size_t off = offset < 0 ? 0 : static_cast<size_t>(offset);
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    const size_t len = static_cast<size_t>(sizes[static_cast<size_t>(i)]);
    const uint8_t* pkt = bufs[static_cast<size_t>(i)].data() + off;
    bool answer = false;
    if (len >= 40 && (pkt[0] >> 4) == 4 && pkt[9] == 6) {
      const size_t ihl = static_cast<size_t>(pkt[0] & 0x0f) * 4;
      const auto a = exitnode::PacketAddrs({pkt, len});
      if (ihl >= 20 && len >= ihl + 20 && a.ok && a.src == p->dst && a.dst == p->src &&
          (pkt[ihl] << 8 | pkt[ihl + 1]) == p->dport && (pkt[ihl + 2] << 8 | pkt[ihl + 3]) == p->sport) {
        p->flags.store(pkt[ihl + 13]);
        p->answers.fetch_add(1);
        answer = true;
      }
    }
    if (answer) continue;
    if (kept != i) {
      if (bufs[static_cast<size_t>(kept)].size() < off + len) continue;
      std::memcpy(bufs[static_cast<size_t>(kept)].data() + off, pkt, len);
      sizes[static_cast<size_t>(kept)] = static_cast<int>(len);
      if (static_cast<size_t>(i) < pending.size()) pending[static_cast<size_t>(kept)] = pending[static_cast<size_t>(i)];
    }
    ++kept;
  }
  return kept;
}

base::Error exitGuardTUN::writeHost(std::span<const uint8_t> pkt) {
  constexpr size_t kHead = 32;  // room for the TUN's own header in front
  std::vector<uint8_t> b(kHead + pkt.size());
  std::memcpy(b.data() + kHead, pkt.data(), pkt.size());
  std::span<uint8_t> one[1] = {b};
  auto r = native_->Write(one, static_cast<int>(kHead));
  return r ? base::Error{} : r.error();
}

base::Result<int> exitGuard::write(wg::tun::Device& inner, std::span<std::span<uint8_t>> bufs, int offset) {
  writerScope w(*this);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  packetForwarder* ux = ux_.load();
  packetForwarder* lan = lanUX_.load();
  const size_t off = offset < 0 ? 0 : static_cast<size_t>(offset);
  std::vector<std::span<uint8_t>> kept;
  bool split = false;
  for (size_t i = 0; i < bufs.size(); ++i) {
    bool pass = true;
    if (bufs[i].size() > off) {
      std::span<const uint8_t> pkt(bufs[i].data() + off, bufs[i].size() - off);
      const auto a = exitnode::PacketAddrs(pkt);
      if (lan && lanBoundAt(a)) {
        lan->inject(pkt);
        pass = false;
      } else if (ux && exitBoundAt(a)) {
        if (forwardableAt(a, now)) ux->inject(pkt);
        pass = false;
      } else {
        pass = forwardableAt(a, now);
      }
    }
    if (pass) {
      if (split) kept.push_back(bufs[i]);
    } else if (!split) {
      split = true;
      kept.reserve(bufs.size());
      kept.assign(bufs.begin(), bufs.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  std::span<std::span<uint8_t>> out = split ? std::span<std::span<uint8_t>>(kept) : bufs;
  if (!out.empty()) {
    auto r = inner.Write(out, offset);
    if (!r) return r.error();
  }
  return static_cast<int>(bufs.size());
}

}  // namespace rodiravo::device
