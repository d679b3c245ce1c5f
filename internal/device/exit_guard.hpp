// The exit guard: the filter on every packet the tunnel engine writes to the
// host. It sends LAN traffic to the local-access forwarder, internet traffic
// to the in-process exit forwarder while sharing uses one, lets ordinary
// traffic through to the TUN, and refuses internet traffic while this device
// does not share its uplink. While sharing it tracks which members use it
// and announces new ones, and keeps its users to internet destinations: the
// ranges that are not the internet's (exitnode::IsInternet) and this host's
// own networks are refused unless a shared LAN route covers them (the
// tenant's prefixes stay reachable).
//
// The packet path (Write, forwardable, lanBound, exitBound) takes no lock and,
// for packets that pass from known users, allocates nothing: every field is
// an atomic value; lists and the users table are replaced whole, never
// changed in place, and a replaced one is freed only once no Write can still
// hold it (writers are counted per batch).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/work_pool.hpp"
#include "internal/device/wireguard/tun/tun.hpp"
#include "internal/exitnode/classes.hpp"

namespace rodiravo::device {

// A forwarder the guard hands packets to (the user-space exit forwarder).
// inject copies the packet; after close it drops them.
class packetForwarder {
 public:
  virtual ~packetForwarder() = default;
  virtual void inject(std::span<const uint8_t> pkt) = 0;
  virtual void close() = 0;
};

// A check of the host's forwarding: while armed, the TCP answers from
// dst:dport to src:sport that the host sends into the TUN are taken out of
// the engine's reads and counted here.
struct forwardProbe {
  base::netip::Addr src, dst;
  uint16_t sport = 0, dport = 0;
  std::atomic<int> answers{0};
  std::atomic<uint8_t> flags{0};  // TCP flags of the last answer
};

class exitGuard {
 public:
  using PrefixList = std::vector<base::netip::Prefix>;
  using NewUserFunc = std::function<void(const base::netip::Addr&)>;

  // clock: read once per Write batch; null: the system clock.
  explicit exitGuard(base::Clock* clock = nullptr);
  ~exitGuard();
  exitGuard(const exitGuard&) = delete;
  exitGuard& operator=(const exitGuard&) = delete;

  // Interface prefixes masked, plus allowed-IP texts that parse with a length above 0, masked.
  void setTenant(const PrefixList& addresses, const std::vector<std::string>& allowedIPs);
  PrefixList tenant() const;
  // Routes and sources are published before the forwarder; returns the
  // previous forwarder, which the caller closes.
  std::shared_ptr<packetForwarder> setLAN(std::shared_ptr<packetForwarder> fwd, PrefixList routes, PrefixList sources);
  // The exit forwarder slot; returns what it held (the caller closes it).
  std::shared_ptr<packetForwarder> swapExit(std::shared_ptr<packetForwarder> fwd);
  // This host's own networks (its interfaces' prefixes, its addresses),
  // refused to users while sharing.
  void setOwn(PrefixList addresses);
  PrefixList own() const;
  bool hasExit() const { return ux_.load() != nullptr; }

  void setSharing(bool on) { allow_.store(on, std::memory_order_release); }
  bool sharing() const { return allow_.load(std::memory_order_acquire); }
  void setNewUser(NewUserFunc fn);
  bool hasNewUser() const { return onNew_.load() != nullptr; }
  // Waits for announcements already queued to end (before their target goes).
  void waitAnnouncements();

  bool lanBound(std::span<const uint8_t> pkt) const;
  bool exitBound(std::span<const uint8_t> pkt) const;
  bool forwardable(std::span<const uint8_t> pkt, int64_t now);
  void announce(const base::netip::Addr& a);
  // Users seen at or after now - window, with their last-seen Unix seconds.
  std::map<base::netip::Addr, int64_t> recentUsers(std::chrono::seconds window);
  void resetUsers();
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Packets of users to non-internet destinations or this host's networks, refused while sharing.
  uint64_t refusedLocal() const { return refusedLocal_.load(std::memory_order_relaxed); }

  // Arms (or with null, disarms) the forward probe the TUN reads look for.
  void setProbe(std::shared_ptr<forwardProbe> p);
  // Takes the probe's answers out of a read batch of n packets; the count
  // left. What the read left pending of each packet moves with it.
  int takeProbeAnswers(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset, int n,
                       std::span<wg::tun::PendingChecksum> pending = {});

  // The engine's TUN write through the guard, onto inner.
  base::Result<int> write(wg::tun::Device& inner, std::span<std::span<uint8_t>> bufs, int offset);

  // Users the table tracks at most; beyond that, packets pass untracked.
  static constexpr size_t kUserSlots = 4096;
  // Announcements waiting for the one announcing task; beyond that they are dropped.
  static constexpr size_t kAnnounceQueue = 256;

 private:
  struct userSlot {
    std::atomic<uint32_t> state{0};  // 0 empty, 1 being filled, 2 ready
    base::netip::Addr addr;
    std::atomic<int64_t> lastSeen{0};
  };
  struct userTable {
    userSlot slots[kUserSlots];
  };
  struct callbackBox {
    NewUserFunc fn;
  };
  // Everything a replaced pointer may still be read through, freed once no Write runs.
  struct retired {
    std::shared_ptr<const PrefixList> list;
    std::shared_ptr<packetForwarder> fwd;
    std::unique_ptr<userTable> users;
    std::shared_ptr<callbackBox> cb;
    std::shared_ptr<forwardProbe> probe;
  };
  struct writerScope {
    explicit writerScope(const exitGuard& g) : g(g) { g.writers_.fetch_add(1); }
    ~writerScope() { g.writers_.fetch_sub(1); }
    const exitGuard& g;
  };
  void retire(retired r);
  const PrefixList* publishList(std::atomic<const PrefixList*>& slot, PrefixList list);
  bool forwardableAt(const exitnode::PacketAddresses& a, int64_t now);
  bool lanBoundAt(const exitnode::PacketAddresses& a) const;
  bool exitBoundAt(const exitnode::PacketAddresses& a) const;
  // With ownMu_ held: fwd into slot and owner; the one it replaces is retired and returned.
  std::shared_ptr<packetForwarder> swapForwarder(std::atomic<packetForwarder*>& slot,
                                                 std::shared_ptr<packetForwarder>& owner,
                                                 std::shared_ptr<packetForwarder> fwd);

  base::Clock* clock_;
  std::atomic<bool> allow_{false};
  std::atomic<const PrefixList*> tenant_{nullptr};
  std::atomic<userTable*> users_;
  std::atomic<callbackBox*> onNew_{nullptr};
  std::atomic<int64_t> lastDrop_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> refusedLocal_{0};
  std::atomic<const PrefixList*> own_{nullptr};
  std::atomic<forwardProbe*> probe_{nullptr};
  std::atomic<packetForwarder*> ux_{nullptr};
  std::mutex lanMu_;
  std::atomic<packetForwarder*> lanUX_{nullptr};
  std::atomic<const PrefixList*> lanRoutes_{nullptr};
  std::atomic<const PrefixList*> lanSources_{nullptr};

  mutable std::atomic<int64_t> writers_{0};
  // Owners of what the atomics point to, and what was replaced (writers side).
  mutable std::mutex ownMu_;
  std::vector<std::shared_ptr<const PrefixList>> lists_;
  std::shared_ptr<packetForwarder> uxOwner_, lanOwner_;
  std::unique_ptr<userTable> usersOwner_;
  std::shared_ptr<callbackBox> cbOwner_;
  std::shared_ptr<forwardProbe> probeOwner_;
  std::vector<retired> retired_;
  // New users wait here for the guard's one announcing task, never a task
  // per user; its thread starts with the first announcement (most nodes
  // never see a user).
  base::WorkPool announcer_{"exit announce", 1, kAnnounceQueue};
};

// The TUN the engine is given: Write goes through the guard, the rest to the host TUN.
class exitGuardTUN : public wg::tun::Device {
 public:
  exitGuardTUN(std::shared_ptr<wg::tun::Device> native, std::shared_ptr<exitGuard> guard)
      : native_(std::move(native)), guard_(std::move(guard)) {}
  int BatchSize() override { return native_->BatchSize(); }
  base::Error Close() override { return native_->Close(); }
  base::Channel<int>& Events() override { return native_->Events(); }
  base::Result<int> MTU() override { return native_->MTU(); }
  base::Result<std::string> Name() override { return native_->Name(); }
  base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset) override {
    auto n = native_->Read(bufs, sizes, offset);
    if (!n || *n <= 0) return n;
    return guard_->takeProbeAnswers(bufs, sizes, offset, *n);
  }
  base::Result<int> ReadDeferred(std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                                 std::span<wg::tun::PendingChecksum> pending, int offset) override {
    auto n = native_->ReadDeferred(bufs, sizes, pending, offset);
    if (!n || *n <= 0) return n;
    return guard_->takeProbeAnswers(bufs, sizes, offset, *n, pending);
  }
  base::Result<int> Write(std::span<std::span<uint8_t>> bufs, int offset) override {
    return guard_->write(*native_, bufs, offset);
  }
  // One packet to the host as if a peer had sent it, past the guard.
  base::Error writeHost(std::span<const uint8_t> pkt);

 private:
  std::shared_ptr<wg::tun::Device> native_;
  std::shared_ptr<exitGuard> guard_;
};

}  // namespace rodiravo::device
