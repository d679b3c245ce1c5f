// The peer-to-peer client: queues and tasks, registration, the member
// table, attempts, punching and promotion of direct paths.
#include "internal/device/wireguard/device/p2p_client.hpp"

#include <algorithm>
#include <cstring>

#include "internal/base/format.hpp"
#include "internal/base/interfaces.hpp"
#include "internal/device/wireguard/crypto/crypto.hpp"
#include "internal/device/wireguard/device/device.hpp"

namespace rodiravo::wg::device {

namespace netip = base::netip;
using namespace std::chrono_literals;

namespace {

bool clientIsIPv4(const netip::Addr& a) { return a.IsValid() && a.Unmap().Is4(); }
bool isIPv4Set(const netip::Addr& a) { return clientIsIPv4(a) && !a.Unmap().IsUnspecified(); }

// Copies the nonce in host byte order, which is enough because the number serves as a map key in
// this process and is never sent.
uint64_t nonceKey(const std::array<uint8_t, 8>& n) {
  uint64_t k;
  std::memcpy(&k, n.data(), 8);
  return k;
}

int64_t toNano(Time t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

// The wait doubles with the failures and stops growing at three: 5 s for none, then 10, 20 and 40
// s.
std::chrono::nanoseconds backoff(int attempts) {
  return attempts > 0 ? std::chrono::nanoseconds(5s) * (1 << std::min(attempts, 3)) : std::chrono::nanoseconds(5s);
}

// Packs the first byte highest, so 10, 0, 0, 1 becomes 0x0A000001. ObserveDestination builds its
// lookup key the same way, and the two must stay in step. The address has to be IPv4.
uint32_t ipv4Key(const netip::Addr& a) {
  const auto b = a.Unmap().As4();
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

NoisePublicKey peerKey(const Peer& p) {
  std::shared_lock l(p.handshake.mutex);
  return p.handshake.remoteStatic;
}

// Two ends with different keys get opposite answers, so exactly one of them is the first to start
// the direct handshake.
bool keyLower(const NoisePublicKey& mine, const NoisePublicKey& theirs) {
  return std::memcmp(mine.b.data(), theirs.b.data(), 32) < 0;
}

// "{ip port zone}" as the punch log line prints an address.
std::string braces(const UDPAddr& a) {
  const std::string ip = a.Addr().IsValid() ? a.Addr().WithZone("").String() : "<nil>";
  return base::Sprintf("{%s %d %s}", ip, a.Port(), a.Addr().IsValid() ? a.Addr().Zone() : std::string());
}

UDPAddr wireAddr(const std::array<uint8_t, 16>& ip, uint16_t port) {
  return normalizeUDPAddr(UDPAddr(p2pAddrFromWire(std::span<const uint8_t, 16>(ip)), port));
}

bool udpAddrMoved(const UDPAddr& old, const UDPAddr& now) {
  // An old address that was never known does not count as moved, so learning it for the first time
  // resets nothing.
  if (!old.Addr().IsValid() || old.Addr().IsUnspecified() || old.Port() == 0) return false;
  return old.Addr() != now.Addr() || old.Port() != now.Port();
}

}  // namespace

std::shared_ptr<P2PClient> NewP2PClient(Device& dev, const std::optional<NoisePublicKey>& coordinator,
                                        P2PClientOptions opts) {
  return std::make_shared<P2PClientImpl>(dev, coordinator, std::move(opts));
}

P2PClientImpl::P2PClientImpl(Device& dev, const std::optional<NoisePublicKey>& coordinator, P2PClientOptions opts)
    : dev_(dev), opts_(std::move(opts)), clock_(opts_.clock ? opts_.clock : &dev.clock()) {
  myPublicKey_ = dev.PublicKey();
  if (coordinator) serverPeerKey_ = *coordinator;
  // Empty snapshots are stored up front, so readers such as registerNow can dereference them
  // before anything has been published.
  destinations_.store(std::make_shared<const p2pDestinationIndex>());
  extraCandidates_.store(std::make_shared<const std::vector<UDPAddr>>());
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

// The tasks use this object, so they have to be joined before its members are destroyed. Close
// runs its body once, so an earlier explicit call does no harm.
P2PClientImpl::~P2PClientImpl() { Close(); }

int64_t P2PClientImpl::unixNano() const { return toNano(clock_->Now()); }

// ---- Tasks ---------------------------------------------------------------------

void P2PClientImpl::Start() {
  std::call_once(startOnce_, [&] {
    // A single control worker handles messages, dead paths and punches in queue order. Punching
    // gets four workers and promotion two, because one job there can hold its worker for many
    // seconds.
    workers_.Go([this] { controlWorker(); });
    workers_.Go([this] { attemptWorker(); });
    for (int i = 0; i < 4; ++i) workers_.Go([this] { punchWorker(); });
    for (int i = 0; i < 2; ++i) workers_.Go([this] { promotionWorker(); });
    workers_.Go([this] { base::TickLoop(ctx_, *clock_, 5s, [this] { maintenanceTick(); }, "[P2P] maintenance"); });
    // Registers at once on the calling thread and does not wait for the first maintenance tick.
    registerNow();
  });
}

void P2PClientImpl::Close() {
  std::call_once(closeOnce_, [&] {
    // Cancelling first makes the queues and sleeps return. mu_ is released again before Wait,
    // because workers on their way out may still need it; waiting with it held would deadlock.
    cancel_();
    {
      std::unique_lock l(mu_);
      for (auto& [_, s] : sessions_) s->signalDone();
    }
    (void)workers_.Wait();
  });
}

void P2PClientImpl::controlWorker() {
  for (;;) {
    auto ev = controlQueue_.Recv(ctx_);
    if (!ev) return;
    (void)base::RunGuarded(
        [&]() -> base::Error {
          // The kind of event shows in which field is set: a message, then an unanswered key or
          // relayed address, and otherwise a punch.
          if (ev->message) {
            HandleMessage(*ev->message);
          } else if (ev->unanswered || ev->relayed.IsValid()) {
            handleDeadPath(ev->unanswered, ev->relayed);
          } else {
            HandlePunch(ev->punch, ev->addr);
          }
          return {};
        },
        "[P2P] control");
  }
}

void P2PClientImpl::attemptWorker() {
  for (;;) {
    auto id = attemptQueue_.Recv(ctx_);
    if (!id) return;
    (void)base::RunGuarded([&]() -> base::Error { (void)tryP2PByID(*id); return {}; }, "[P2P] attempt");
  }
}

void P2PClientImpl::punchWorker() {
  for (;;) {
    auto job = punchQueue_.Recv(ctx_);
    if (!job) return;
    (void)base::RunGuarded([&]() -> base::Error { holePunch(*job); return {}; }, "[P2P] punch");
  }
}

void P2PClientImpl::promotionWorker() {
  for (;;) {
    auto job = promotionQueue_.Recv(ctx_);
    if (!job) return;
    (void)base::RunGuarded([&]() -> base::Error { validateAndPromote(*job); return {}; }, "[P2P] promotion");
  }
}

// Does not wait for room: with a full queue the message is lost and counted, and maintenanceTick
// logs the count. Null messages and calls after Close are refused without counting.
bool P2PClientImpl::EnqueueMessage(std::unique_ptr<P2PMessage> msg) {
  if (!msg || ctx_.IsDone()) return false;
  if (!controlQueue_.TrySend(p2pControlEvent{std::move(msg), {}, {}, std::nullopt, {}})) {
    droppedControl_.fetch_add(1);
    return false;
  }
  return true;
}

bool P2PClientImpl::EnqueuePunch(std::span<const uint8_t> body, const UDPAddr& from) {
  if (body.size() != PunchBodySize || !from.IsValid() || ctx_.IsDone()) return false;
  // The body is copied because the event outlives the caller's buffer.
  if (!controlQueue_.TrySend(
          p2pControlEvent{nullptr, std::vector<uint8_t>(body.begin(), body.end()), normalizeUDPAddr(from), std::nullopt, {}})) {
    droppedControl_.fetch_add(1);
    return false;
  }
  return true;
}

void P2PClientImpl::NoteUnansweredPath(const Peer& peer) {
  if (ctx_.IsDone()) return;
  const NoisePublicKey key = peerKey(peer);
  // The coordinator's own path is not a direct path, and there is nothing to fall back to from it.
  if (key.IsZero() || key == serverPeerKey_) return;
  if (!controlQueue_.TrySend(p2pControlEvent{nullptr, {}, {}, key, {}})) droppedControl_.fetch_add(1);
}

void P2PClientImpl::NoteRelayedSource(const Peer& peer, std::span<const uint8_t> src) {
  // Only the relay speaks for other members; one note per second at most,
  // however much relayed traffic the engine drops.
  if (src.size() != 4 || ctx_.IsDone() || serverPeerKey_.IsZero()) return;
  const int64_t now = toNano(clock_->Now());
  int64_t last = lastRelayedNote_.load();
  // The cheap time test comes before peerKey, which takes the handshake lock.
  if (now - last < std::chrono::nanoseconds(1s).count()) return;
  if (peerKey(peer) != serverPeerKey_) return;
  // Several threads may pass the time test together; the exchange lets one of them queue the note
  // and turns the others away.
  if (!lastRelayedNote_.compare_exchange_strong(last, now)) return;
  std::array<uint8_t, 4> a{src[0], src[1], src[2], src[3]};
  if (!controlQueue_.TrySend(p2pControlEvent{nullptr, {}, {}, std::nullopt, netip::AddrFrom4(a)})) {
    droppedControl_.fetch_add(1);
  }
}

// Needs mu_ held for writing. It changes the table alone and returns what teardownDirect needs, so
// that the engine calls can run after the lock is released. The attempt count goes up before the
// gate is set: a first failure means a 10 s wait.
p2pDirectTeardown P2PClientImpl::fallBackToRelayLocked(DiscoveredPeer& p, Time t) {
  p.State = P2PState::Failed;
  p.Endpoint.reset();
  p.LastUsed = t;
  ++p.PunchAttempts;
  setRetryGateLocked(p);
  return {p.PublicKey, p.AssignedIP, p.RelayPeer};
}

void P2PClientImpl::handleDeadPath(const std::optional<NoisePublicKey>& key, const netip::Addr& relayed) {
  std::optional<p2pDirectTeardown> td;
  uint32_t id = 0;
  {
    std::unique_lock l(mu_);
    const Time t = clock_->Now();
    DiscoveredPeer* p = nullptr;
    if (key) {
      if (auto k = peerKeyIndex_.find(*key); k != peerKeyIndex_.end()) {
        if (auto it = peers_.find(k->second); it != peers_.end()) p = &it->second;
      }
    } else {
      // Searches the whole table, since the destination index leaves out established members and
      // those are the ones sought here.
      for (auto& [_, m] : peers_) {
        if (m.AssignedIP.IsValid() && m.AssignedIP.Unmap() == relayed) p = &m;
      }
    }
    // Notes can be late or repeated; one about a path that is no longer established changes
    // nothing.
    if (!p || p->State != P2PState::Established || p->PublicKey.IsZero() || p->PublicKey == serverPeerKey_) return;
    if (!key) {
      // The member's traffic comes over the relay: it has given up on the
      // path. Believe it only once the direct peer has gone quiet as long
      // as the engine waits before it asks for a new handshake, so a
      // promotion that one side finished first is left alone.
      auto ep = dev_.LookupPeer(p->PublicKey);
      const int64_t heard = ep ? ep->lastReceivedNano.load() : 0;
      if (ep && toNano(t) - heard < std::chrono::nanoseconds(KeepaliveTimeout + RekeyTimeout).count()) return;
    }
    id = p->ID;
    td = fallBackToRelayLocked(*p, t);
    rebuildIndexesLocked();
  }
  dev_.log().Verbosef("[P2P] Direct path to peer %d stopped answering; back to the relay", id);
  // mu_ is released by now: teardownDirect reconfigures the engine and runs the path handler,
  // which may call back into this client.
  teardownDirect(*td);
}

bool P2PClientImpl::isCoordinatorPeer(const PeerPtr& peer) const {
  // The coordinator is only ever the configured hub key; without one no
  // peer speaks for it.
  if (!peer || serverPeerKey_.IsZero()) return false;
  return peerKey(*peer) == serverPeerKey_;
}

// Silently drops the message when no coordinator is configured or the engine does not have its
// peer. Registration and list requests are repeated by the maintenance tick.
void P2PClientImpl::sendToServer(const P2PMessage& m) {
  if (serverPeerKey_.IsZero()) return;
  auto peer = dev_.LookupPeer(serverPeerKey_);
  if (!peer) return;
  sendP2PMessage(peer, m);
}

void P2PClientImpl::sendP2PMessage(const std::shared_ptr<Peer>& peer, const P2PMessage& m) {
  const auto bytes = Encode(m);
  if (opts_.sendControl) {
    opts_.sendControl(peer, bytes);
  } else {
    peer->SendP2PControl(bytes);
  }
}

void P2PClientImpl::sendUDP(const conn::EndpointPtr& ep, std::span<const uint8_t> b) {
  if (opts_.sendUDP) {
    opts_.sendUDP(ep, b);
    return;
  }
  // The shared lock is held through Send, so bind is not replaced under the call by a holder of
  // the exclusive lock. The send result is ignored because punches are repeated.
  std::shared_lock l(dev_.net.mu);
  if (!dev_.net.bind) return;
  const std::span<const uint8_t> bufs[] = {b};
  (void)dev_.net.bind->Send(bufs, ep);
}

void P2PClientImpl::HandleMessage(const P2PMessage& m) {
  switch (m.Subtype) {
    case P2PSubtypeRegisterAck:
      handleRegisterAck(m);
      break;
    case P2PSubtypePeerList:
      handlePeerList(m);
      break;
    case P2PSubtypePunchRelay:
      handlePunchRelay(m);
      break;
    case P2PSubtypePeerNames:
      handlePeerNames(m);
      break;
    default:
      break;
  }
}

// ---- Registration and maintenance ----------------------------------------------

std::string P2PClientImpl::tunName() const {
  if (!dev_.tun.device) return {};
  auto n = dev_.tun.device->Name();
  return n ? *n : std::string();
}

std::vector<UDPAddr> P2PClientImpl::collectLocalCandidates(uint16_t port) {
  const auto ifaces = opts_.interfaces ? opts_.interfaces() : hostInterfaces();
  const auto src = opts_.routeSource ? opts_.routeSource : defaultRouteSource;
  return filterLocalCandidates(src(false), src(true), ifaces, tunName(), port);
}

void P2PClientImpl::SetExtraCandidates(std::vector<UDPAddr> candidates) {
  // The whole list is replaced by a new immutable snapshot, stored before the flag is raised, so
  // the registration that consumes the flag sees the new list. That happens on a maintenance tick,
  // up to about five seconds later.
  extraCandidates_.store(std::make_shared<const std::vector<UDPAddr>>(std::move(candidates)));
  reregister_.store(true);
}

void P2PClientImpl::registerNow() {
  const uint16_t port = dev_.ListenPort();
  std::vector<UDPAddr> list = collectLocalCandidates(port);
  // Remembers where the local candidates end. Extras that duplicate a local one are not appended,
  // so the size difference counts just those that were added.
  const size_t local = list.size();
  for (const auto& e : *extraCandidates_.load()) appendPunchCandidate(list, e, netip::Addr());
  // With no candidate at all the port is still reported, under the unspecified IPv4 address.
  const UDPAddr primary = list.empty() ? UDPAddr(netip::IPv4Unspecified(), port) : list.front();
  // Keep the registration inside the envelope: the primary candidate and
  // the extra (mapped) ones matter most, the middle of the list least.
  if (list.size() > MaxRegisterCandidates) {
    // If the limit were 8, then 10 local candidates and 3 extras would leave the first 5 and the
    // last 3. Capping the extras at one below the limit keeps room for the primary candidate at
    // the front.
    const size_t extras = std::min(list.size() - local, MaxRegisterCandidates - 1);
    const size_t all = list.size();
    std::vector<UDPAddr> kept(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(MaxRegisterCandidates - extras));
    kept.insert(kept.end(), list.end() - static_cast<std::ptrdiff_t>(extras), list.end());
    list = std::move(kept);
    if (!trimLogged_.exchange(true)) {
      dev_.log().Verbosef("[P2P] Registration carries %d of %d candidates to fit the control envelope", list.size(),
                          all);
    }
  }
  {
    // These are kept for handlePunchRelay, which classifies our own NAT from the same addresses
    // the coordinator was told.
    std::unique_lock l(mu_);
    localAddr_ = primary;
    registered_ = list;
  }
  P2PMessage m;
  m.Subtype = P2PSubtypeRegister;
  m.PublicKey = myPublicKey_.b;
  m.LocalIP = p2pWireIP(primary.Addr());
  m.LocalPort = primary.Port();
  m.Payload = EncodeP2PCandidatePayload(list);
  dev_.log().Verbosef("[P2P] Registering with server using local=%v candidates=%d", primary, list.size());
  // The time is recorded whether or not the send worked. Until an ID arrives this does not matter,
  // as registerDue then asks again on each tick.
  lastRegister_.store(unixNano());
  sendToServer(m);
}

bool P2PClientImpl::registerDue(Time now) {
  {
    std::shared_lock l(mu_);
    if (myID_ == 0) return true;
  }
  // Reading the flag also clears it, so a true result must be followed by a registration. While
  // there is no ID the early return leaves it raised, and it causes one more registration later.
  if (reregister_.exchange(false)) return true;
  return toNano(now) - lastRegister_.load() >= std::chrono::nanoseconds(60s).count();
}

uint32_t P2PClientImpl::myID() const {
  std::shared_lock l(mu_);
  return myID_;
}

void P2PClientImpl::handleRegisterAck(const P2PMessage& m) {
  uint32_t old;
  UDPAddr observed = wireAddr(m.ObservedIP, m.ObservedPort);
  {
    std::unique_lock l(mu_);
    old = myID_;
    // In this message TargetID carries the number given to this device, not that of another
    // member.
    myID_ = m.TargetID;
    observedAddr_ = observed;
  }
  if (old != 0 && old != m.TargetID) {
    dev_.log().Verbosef("[P2P] Coordinator renumbered this device %d -> %d (coordinator restart)", old, m.TargetID);
  }
  dev_.log().Verbosef("[P2P] Registered with server. My ID: %d observed=%v", m.TargetID, observed);
  // Asks for the member list right away; otherwise it would wait for the next tick.
  P2PMessage req;
  req.Subtype = P2PSubtypePeerList;
  req.PublicKey = myPublicKey_.b;
  sendToServer(req);
}

// Reports a path on which nothing has been sent for at least 12 s. With ticks every 5 s and the
// counter unchanged since second 0, seconds 5 and 10 give false and second 15 gives true. A
// changed counter, or the first call, just restarts the measurement.
bool P2PClientImpl::directKeepaliveDue(DiscoveredPeer& p, uint64_t tx, Time now) {
  if (tx == p.lastTxBytes && p.lastTxAt != Time{}) {
    if (now - p.lastTxAt >= 12s) {
      p.lastTxAt = now;
      return true;
    }
    return false;
  }
  p.lastTxBytes = tx;
  p.lastTxAt = now;
  return false;
}

void P2PClientImpl::maintenanceTick() {
  // Read before registering, so a device without an ID does nothing in this tick beyond trying to
  // register.
  const uint32_t id = myID();
  if (registerDue(clock_->Now())) registerNow();
  if (id == 0) return;
  P2PMessage req;
  req.Subtype = P2PSubtypePeerList;
  req.PublicKey = myPublicKey_.b;
  sendToServer(req);

  std::vector<p2pDirectTeardown> teardowns;
  std::vector<PeerPtr> keepalives;
  {
    std::unique_lock l(mu_);
    const Time t = clock_->Now();
    bool changed = forgetUnlistedPeersLocked(t);
    for (auto& [pid, p] : peers_) {
      // Catches attempts that got stuck, for example when the coordinator never answered the punch
      // request. LastUsed is refreshed by relays and by authenticated punches, so the 30 s count
      // from the last sign of progress.
      if (p.State == P2PState::Trying && t - p.LastUsed > 30s) {
        p.State = P2PState::Failed;
        p.LastUsed = t;
        ++p.PunchAttempts;
        setRetryGateLocked(p);
        discardSessionLocked(pid);
        changed = true;
      } else if (p.State == P2PState::Established) {
        auto ep = dev_.LookupPeer(p.PublicKey);
        if (ep && directKeepaliveDue(p, ep->txBytes.load(), t)) keepalives.push_back(ep);
        const int64_t hs = ep ? ep->lastHandshakeNano.load() : 0;
        // A direct path needs a recent handshake: with no engine peer, no handshake yet or one
        // older than 240 s, the member goes back to the relay.
        if (!ep || hs == 0 || toNano(t) - hs > std::chrono::nanoseconds(240s).count()) {
          teardowns.push_back(fallBackToRelayLocked(p, t));
          changed = true;
        }
      }
    }
    // One rebuild after the loop covers all changes and puts the failed members back into the
    // destination index, so their traffic can start new attempts.
    if (changed) rebuildIndexesLocked();
  }
  // Both lists were gathered under mu_ and are worked off without it, because these calls go into
  // the engine.
  for (const auto& td : teardowns) teardownDirect(td);
  for (const auto& ep : keepalives) ep->SendKeepalive();
  // Exchanging with zero makes the logged number the drops since the previous tick.
  if (const uint64_t n = droppedControl_.exchange(0)) {
    dev_.log().Verbosef("[P2P] Dropped %d control datagrams while the bounded queue was full", n);
  }
  if (const uint64_t n = droppedAttempts_.exchange(0)) {
    dev_.log().Verbosef("[P2P] Coalesced %d direct-path attempts while the queue was full", n);
  }
}

// ---- Member table ----------------------------------------------------------------

void P2PClientImpl::handlePeerList(const P2PMessage& m) {
  auto entries = DecodeP2PPeerList(m.Payload);
  if (!entries) return;
  const Time now = clock_->Now();
  bool renumbered = false;
  std::vector<uint32_t> retry;
  {
    std::unique_lock l(mu_);
    for (const auto& e : *entries) {
      auto it = peers_.find(e.ID);
      // The number now belongs to another key while the old member's attempt or path is still in
      // use. The entry is skipped, and a later list can apply it once that member is idle.
      if (it != peers_.end() && !it->second.PublicKey.IsZero() && !e.PublicKey.IsZero() &&
          it->second.PublicKey != e.PublicKey &&
          (it->second.State == P2PState::Trying || it->second.State == P2PState::Established)) {
        continue;
      }
      // Renumbering may move an existing member to this ID, so the lookup has to be done again
      // afterwards.
      renumbered |= renumberPeerLocked(e.ID, e.PublicKey);
      it = peers_.find(e.ID);
      const bool existed = it != peers_.end();
      if (!existed) {
        DiscoveredPeer p;
        p.ID = e.ID;
        p.LastUsed = now;
        it = peers_.emplace(e.ID, std::move(p)).first;
      }
      auto& p = it->second;
      const UDPAddr observed = normalizeUDPAddr(e.ObservedAddr);
      // A failed member with a new public address deserves a fresh start: the count goes to zero,
      // the gate opens, and an attempt is queued without waiting for traffic or the rest of the
      // backoff.
      if (existed && p.State == P2PState::Failed && udpAddrMoved(p.ObservedAddr, observed)) {
        p.State = P2PState::Discovered;
        p.PunchAttempts = 0;
        if (auto g = attemptGates_.find(e.ID); g != attemptGates_.end()) g->second->store(0);
        retry.push_back(e.ID);
      }
      p.PublicKey = e.PublicKey;
      p.LocalAddr = normalizeUDPAddr(e.LocalAddr);
      p.ObservedAddr = observed;
      p.NATType = e.NATType;
      p.P2PCapable = e.P2PCapable == 1;
      p.AssignedIP = netip::AddrFrom4(e.AssignedIP);
      p.LastSeen = now;
      auto& gate = attemptGates_[e.ID];
      // Zero means open. An existing gate is kept, because the published destination index shares
      // the same object.
      if (!gate) gate = std::make_shared<std::atomic<int64_t>>(0);
      // Kept current inside the loop because renumberPeerLocked consults it for the entries that
      // follow; the rebuild below then replaces the whole map.
      if (!e.PublicKey.IsZero()) peerKeyIndex_[e.PublicKey] = e.ID;
    }
    rebuildIndexesLocked();
  }
  // A changed number makes the next tick register again, even if the usual 60 s have not passed.
  if (renumbered) reregister_.store(true);
  for (uint32_t id : retry) (void)queueP2PAttempt(id);
  dev_.log().Verbosef("[P2P] Discovered %d peers", entries->size());
}

void P2PClientImpl::handlePeerNames(const P2PMessage& m) {
  std::unique_lock l(mu_);
  applyP2PPeerNames(m.Payload, peerNames_);
}

std::string P2PClientImpl::PeerName(const NoisePublicKey& key) const {
  std::shared_lock l(mu_);
  auto it = peerNames_.find(key);
  return it == peerNames_.end() ? std::string() : it->second;
}

std::vector<DiscoveredPeer> P2PClientImpl::GetDiscoveredPeers() const {
  std::shared_lock l(mu_);
  std::vector<DiscoveredPeer> out;
  out.reserve(peers_.size());
  for (const auto& [_, p] : peers_) out.push_back(p);
  return out;
}

void P2PClientImpl::SetDirectPathHandler(std::function<void()> onChange) {
  std::lock_guard l(directPathHandlerMu_);
  directPathHandler_ = std::move(onChange);
}

void P2PClientImpl::noteDirectPathsChanged() {
  std::function<void()> h;
  {
    std::lock_guard l(directPathHandlerMu_);
    // The handler is copied and then called with its mutex released, so it may replace itself or
    // query this client. Callers must not hold mu_ either.
    h = directPathHandler_;
  }
  if (h) h();
}

bool P2PClientImpl::HasDirectPath(const NoisePublicKey& key) const {
  std::shared_lock l(mu_);
  auto it = peerKeyIndex_.find(key);
  if (it == peerKeyIndex_.end()) return false;
  auto p = peers_.find(it->second);
  return p != peers_.end() && p->second.State == P2PState::Established;
}

std::shared_ptr<std::atomic<int64_t>> P2PClientImpl::gateOf(uint32_t id) const {
  std::shared_lock l(mu_);
  auto it = attemptGates_.find(id);
  return it == attemptGates_.end() ? nullptr : it->second;
}

P2PSessionPtr P2PClientImpl::sessionOf(uint32_t id) const {
  std::shared_lock l(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// Moves the member with this key to newID and returns whether it moved. An unknown key or an
// unchanged number is no move. Whatever entry was stored under newID is overwritten.
bool P2PClientImpl::renumberPeerLocked(uint32_t newID, const NoisePublicKey& key) {
  if (key.IsZero()) return false;
  auto k = peerKeyIndex_.find(key);
  if (k == peerKeyIndex_.end() || k->second == newID) return false;
  const uint32_t oldID = k->second;
  // The index entry goes even when the table turns out not to match it, which clears a stale
  // reference.
  peerKeyIndex_.erase(k);
  auto it = peers_.find(oldID);
  if (it == peers_.end() || it->second.PublicKey != key) return false;
  // Sessions are filed under the old number in TargetID, so neither the moved member's session nor
  // one held by the target number can continue.
  discardSessionLocked(oldID);
  if (peers_.contains(newID)) discardSessionLocked(newID);
  DiscoveredPeer p = std::move(it->second);
  peers_.erase(it);
  // Its session is gone, so a running attempt starts over. An established path stays, because the
  // engine knows it by key and not by number.
  if (p.State == P2PState::Trying) p.State = P2PState::Discovered;
  p.ID = newID;
  peers_[newID] = std::move(p);
  if (auto g = attemptGates_.find(oldID); g != attemptGates_.end()) {
    // The gate object moves along, so a retry wait in progress is not shortened by the new number.
    auto gate = g->second;
    attemptGates_.erase(g);
    attemptGates_[newID] = gate;
  }
  peerKeyIndex_[key] = newID;
  dev_.log().Verbosef("[P2P] Peer %d renumbered to %d by the coordinator", oldID, newID);
  return true;
}

bool P2PClientImpl::forgetUnlistedPeersLocked(Time t) {
  bool any = false;
  for (auto it = peers_.begin(); it != peers_.end();) {
    const auto& p = it->second;
    // LastSeen is refreshed by member lists and punch relays. After ten minutes without either an
    // idle member is dropped, while one being tried or connected stays.
    if (p.State != P2PState::Trying && p.State != P2PState::Established && p.LastSeen != Time{} &&
        t - p.LastSeen > 600s) {
      discardSessionLocked(it->first);
      attemptGates_.erase(it->first);
      it = peers_.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  return any;
}

void P2PClientImpl::rebuildIndexesLocked() {
  std::unordered_map<NoisePublicKey, uint32_t, NoisePublicKeyHash> keys;
  // A new index is built and then published whole, so ObserveDestination can read its snapshot
  // without mu_.
  auto idx = std::make_shared<p2pDestinationIndex>();
  for (auto& [id, p] : peers_) {
    if (!p.PublicKey.IsZero()) keys[p.PublicKey] = id;
    // The index holds members for which traffic should start an attempt. Those being tried or
    // already connected are left out, which also stops further attempts; failed ones stay in, held
    // back by their gate.
    if (!p.P2PCapable || p.State == P2PState::Trying || p.State == P2PState::Established) continue;
    if (!serverPeerKey_.IsZero() && p.PublicKey == serverPeerKey_) continue;
    if (!clientIsIPv4(p.AssignedIP)) continue;
    auto& gate = attemptGates_[id];
    if (!gate) gate = std::make_shared<std::atomic<int64_t>>(0);
    idx->byIP[ipv4Key(p.AssignedIP)] = {id, gate};
  }
  peerKeyIndex_ = std::move(keys);
  destinations_.store(std::move(idx));
}

// Call it after LastUsed and PunchAttempts have been updated, as both go into the result: with two
// failures the gate opens 20 s after LastUsed.
void P2PClientImpl::setRetryGateLocked(DiscoveredPeer& p) {
  auto it = attemptGates_.find(p.ID);
  if (it == attemptGates_.end()) return;
  it->second->store(toNano(p.LastUsed + backoff(p.PunchAttempts)));
}

// An entry is erased only if it still points to this session, so late cleanup of a replaced
// session leaves its successor in place. It does not signal done; discardSessionLocked does both.
void P2PClientImpl::removeSessionLocked(const P2PSessionPtr& s) {
  if (auto it = sessions_.find(s->TargetID); it != sessions_.end() && it->second == s) sessions_.erase(it);
  if (auto it = sessionByNonce_.find(nonceKey(s->Nonce)); it != sessionByNonce_.end() && it->second == s) {
    sessionByNonce_.erase(it);
  }
  if (s->hasAltNonce) {
    if (auto it = sessionByNonce_.find(nonceKey(s->altNonce)); it != sessionByNonce_.end() && it->second == s) {
      sessionByNonce_.erase(it);
    }
  }
}

void P2PClientImpl::discardSessionLocked(uint32_t id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  // The copy keeps the session alive after its map entry, and with it the iterator, is gone.
  const P2PSessionPtr s = it->second;
  removeSessionLocked(s);
  s->signalDone();
}

void P2PClientImpl::failPeerLocked(DiscoveredPeer& p, Time now) {
  p.State = P2PState::Failed;
  p.LastUsed = now;
  ++p.PunchAttempts;
  setRetryGateLocked(p);
  rebuildIndexesLocked();
}

// ---- Attempts --------------------------------------------------------------------

void P2PClientImpl::ObserveDestination(std::span<const uint8_t> dst) {
  if (dst.size() != 4) return;  // the index holds IPv4 members only
  const auto idx = destinations_.load();
  if (!idx) return;
  const uint32_t key = uint32_t{dst[0]} << 24 | uint32_t{dst[1]} << 16 | uint32_t{dst[2]} << 8 | dst[3];
  auto it = idx->byIP.find(key);
  if (it == idx->byIP.end() || !it->second.gate) return;
  const int64_t now = unixNano();
  int64_t gate = it->second.gate->load();
  // The gate holds the earliest time at which traffic may start an attempt.
  if (now < gate) return;
  // Moving the gate two seconds ahead lets one thread win, so a burst of packets to one member
  // queues a single attempt.
  if (it->second.gate->compare_exchange_strong(gate, now + std::chrono::nanoseconds(2s).count())) {
    // When the queue is full the gate is reopened, so the next packet can try again without
    // waiting out the two seconds.
    if (!queueP2PAttempt(it->second.peerID)) it->second.gate->store(now);
  }
}

bool P2PClientImpl::queueP2PAttempt(uint32_t id) {
  if (ctx_.IsDone()) return false;
  if (!attemptQueue_.TrySend(id)) {
    droppedAttempts_.fetch_add(1);
    return false;
  }
  return true;
}

bool P2PClientImpl::isRelayPinnedOrDeniedLocked(const netip::Addr& ip) const {
  // An address without a key, that is an invalid one, counts as neither pinned nor denied.
  const auto key = denyKeyForIP(ip);
  if (!key) return false;
  if (relayPinned_ && relayPinned_->contains(*key)) return true;
  const receiverDenySet* deny = dev_.aclReceiverDeny.Load();
  return deny && deny->m.contains(*key);
}

bool P2PClientImpl::tryP2PByID(uint32_t id) {
  std::unique_lock l(mu_);
  auto it = peers_.find(id);
  if (it == peers_.end()) return false;
  auto& p = it->second;
  // Conditions are checked again here because the ID may have waited in the queue while the
  // member, the pins or the deny set changed.
  if (!p.P2PCapable || p.PublicKey.IsZero() || !clientIsIPv4(p.AssignedIP) ||
      (!serverPeerKey_.IsZero() && p.PublicKey == serverPeerKey_) || isRelayPinnedOrDeniedLocked(p.AssignedIP)) {
    return false;
  }
  const Time now = clock_->Now();
  if (p.State == P2PState::Trying || p.State == P2PState::Established) return true;
  if (p.State == P2PState::Failed) {
    const Time until = p.LastUsed + backoff(p.PunchAttempts);
    if (now < until) {
      // Closes the gate for the rest of the backoff, so traffic does not keep queueing attempts
      // that would be refused. With one failure 3 s ago, 7 s remain.
      if (auto g = attemptGates_.find(id); g != attemptGates_.end()) g->second->store(toNano(until));
      return false;
    }
  }
  // Set before the request goes out, so a repeated ID from the queue finds the attempt running.
  // The answer comes back as a punch relay; if none arrives, maintenanceTick ends the attempt
  // after 30 s.
  p.State = P2PState::Trying;
  p.LastUsed = now;
  rebuildIndexesLocked();
  l.unlock();
  P2PMessage m;
  m.Subtype = P2PSubtypePunchRequest;
  m.PublicKey = myPublicKey_.b;
  m.TargetID = id;
  sendToServer(m);
  return true;
}

std::vector<netip::Addr> P2PClientImpl::TearDownDeniedDirectPeers(const AddrKeySet& denied) {
  if (denied.empty()) return {};
  struct victim {
    NoisePublicKey pubKey;
    netip::Addr ip;
    std::shared_ptr<Peer> relay;
  };
  std::vector<victim> victims;
  {
    std::unique_lock l(mu_);
    const Time now = clock_->Now();
    // Marks the affected members as failed under mu_ and remembers them. The engine work follows
    // without the lock.
    for (auto& [id, p] : peers_) {
      if (!p.AssignedIP.IsValid() || (p.State != P2PState::Trying && p.State != P2PState::Established)) continue;
      const auto key = denyKeyForIP(p.AssignedIP);
      if (!key || !denied.contains(*key)) continue;
      victims.push_back({p.PublicKey, p.AssignedIP, p.RelayPeer});
      p.State = P2PState::Failed;
      p.LastUsed = now;
      setRetryGateLocked(p);
      // The explicit copy matters: removeSessionLocked takes a reference and erases the very map
      // entry it would otherwise refer to.
      if (auto s = sessions_.find(id); s != sessions_.end()) removeSessionLocked(P2PSessionPtr(s->second));
    }
    rebuildIndexesLocked();
  }
  std::vector<netip::Addr> out;
  for (const auto& v : victims) {
    auto relay = v.relay;
    // A member still being tried has no RelayPeer, because that is set on promotion; the
    // coordinator then takes the address.
    if (!relay && !serverPeerKey_.IsZero()) relay = dev_.LookupPeer(serverPeerKey_);
    if (!v.pubKey.IsZero() && v.pubKey != serverPeerKey_) dev_.RemovePeer(v.pubKey);
    restoreRelayRoute(v.ip, relay);
    out.push_back(v.ip);
  }
  if (!victims.empty()) noteDirectPathsChanged();
  return out;
}

std::vector<netip::Addr> P2PClientImpl::ApplyRelayOnly(const AddrKeySet& pinned) {
  {
    std::unique_lock l(mu_);
    if (pinned.empty()) {
      relayPinned_.reset();
    } else {
      // Stored before the existing paths are torn down, so an attempt that starts in between
      // already sees the pin. The new set replaces the old one as a whole.
      relayPinned_ = pinned;
    }
  }
  if (pinned.empty()) return {};
  return TearDownDeniedDirectPeers(pinned);
}

// Cleans up after a promotion job whose session is no longer the current one. The engine peer is
// found by key, so a newer session or an established path of the same member may be using it, and
// then it must stay.
void P2PClientImpl::dropOrphanCandidate(const p2pPromotionJob& job) {
  if (job.publicKey.IsZero()) return;
  {
    std::shared_lock l(mu_);
    auto busy = [&](uint32_t id) {
      if (sessions_.contains(id)) return true;
      auto p = peers_.find(id);
      return p != peers_.end() && p->second.State == P2PState::Established;
    };
    if (busy(job.peerID)) return;
    // The member may have been renumbered since the job was made, so the number that now goes with
    // its key is checked as well.
    if (auto k = peerKeyIndex_.find(job.publicKey); k != peerKeyIndex_.end() && k->second != job.peerID) {
      if (busy(k->second)) return;
    }
  }
  if (job.publicKey != serverPeerKey_) dev_.RemovePeer(job.publicKey);
  restoreRelayRoute(job.assignedIP, job.relayPeer);
}

// ---- Punching --------------------------------------------------------------------

void P2PClientImpl::handlePunchRelay(const P2PMessage& m) {
  // Under mu_ this checks the relay against the member table and creates the session. Planning,
  // teardown and queueing follow without the lock. Early exits unlock before they log or touch the
  // engine.
  const uint32_t r = m.TargetID;
  NoisePublicKey kr;
  kr.b = m.PublicKey;
  const Time now = clock_->Now();
  std::optional<p2pDirectTeardown> teardown;
  P2PSessionPtr session;
  natClass own;
  int attempt;
  {
    std::unique_lock l(mu_);
    if (!kr.IsZero()) {
      auto it = peers_.find(r);
      // Renumbering happens if the slot is free, has no key or already has this key. A slot with a
      // different key is left for the mismatch check below.
      if (it == peers_.end() || it->second.PublicKey.IsZero() || it->second.PublicKey == kr) {
        (void)renumberPeerLocked(r, kr);
      }
    }
    auto it = peers_.find(r);
    if (it == peers_.end()) {
      // A relay can arrive before any member list has named the target, so a minimal entry is made
      // for it.
      DiscoveredPeer p;
      p.ID = r;
      p.P2PCapable = true;
      it = peers_.emplace(r, std::move(p)).first;
    }
    auto& p = it->second;
    p.LastSeen = now;
    if (p.State == P2PState::Established) {
      // Just after promotion a relay is likely a late one from the same attempt, so it is ignored
      // for 5 s. A relay with a different key cannot end an established path.
      if (now - p.EstablishedAt < 5s || (!kr.IsZero() && kr != p.PublicKey)) return;
      // The values are saved before RelayPeer is reset; afterwards the route could not be given
      // back to the same relay.
      teardown = p2pDirectTeardown{p.PublicKey, p.AssignedIP, p.RelayPeer};
      p.Endpoint.reset();
      p.RelayPeer.reset();
      p.State = P2PState::Trying;
    }
    if (!kr.IsZero()) {
      if (!p.PublicKey.IsZero() && p.PublicKey != kr) {
        failPeerLocked(p, now);
        l.unlock();
        dev_.log().Errorf("[P2P] Punch relay key mismatch for target %d", r);
        return;
      }
      if (p.PublicKey.IsZero()) p.PublicKey = kr;
    }
    if (p.PublicKey.IsZero()) {
      failPeerLocked(p, now);
      l.unlock();
      dev_.log().Verbosef("[P2P] Punch relay missing public key for target %d", r);
      return;
    }
    if (!serverPeerKey_.IsZero() && p.PublicKey == serverPeerKey_) {
      failPeerLocked(p, now);
      l.unlock();
      dev_.log().Errorf("[P2P] Refusing punch relay that targets the coordinator key");
      return;
    }
    if (!teardown) {
      auto s = sessions_.find(r);
      // Both ends may ask for a punch at nearly the same time, which yields two relays with
      // different nonces. Within 2 s the second joins the running session as its alternative
      // nonce, so the punching already under way is not thrown away.
      if (s != sessions_.end() && now - s->second->createdAt < 2s && s->second->TargetPubKey == p.PublicKey) {
        auto& cur = *s->second;
        if (m.Nonce != cur.Nonce && !(cur.hasAltNonce && m.Nonce == cur.altNonce)) {
          if (cur.hasAltNonce) {
            // There is room for one alternative. A third nonce replaces it, so the old lookup
            // entry has to go first.
            if (auto o = sessionByNonce_.find(nonceKey(cur.altNonce));
                o != sessionByNonce_.end() && o->second == s->second) {
              sessionByNonce_.erase(o);
            }
          }
          cur.altNonce = m.Nonce;
          cur.hasAltNonce = true;
          sessionByNonce_[nonceKey(m.Nonce)] = s->second;
        }
        p.LastUsed = now;
        l.unlock();
        dev_.log().Verbosef("[P2P] Punch relay for target %d joined the running attempt", r);
        return;
      }
    }
    // The first four payload bytes are the member's overlay address, and all zeros mean none was
    // given, so the known one stays. The candidates are decoded from offset 4, right behind it.
    if (m.Payload.size() >= 4 && !(m.Payload[0] == 0 && m.Payload[1] == 0 && m.Payload[2] == 0 && m.Payload[3] == 0)) {
      p.AssignedIP = netip::AddrFrom4({m.Payload[0], m.Payload[1], m.Payload[2], m.Payload[3]});
    }
    // Checked here as well as in tryP2PByID, because the other member can start an attempt that
    // never passed through there. It must follow the update of AssignedIP, which is what it looks
    // up.
    if (isRelayPinnedOrDeniedLocked(p.AssignedIP)) {
      failPeerLocked(p, now);
      l.unlock();
      dev_.log().Verbosef("[P2P] Refusing inbound punch relay for relay-pinned/denied target %d", r);
      if (teardown) teardownDirect(*teardown);
      return;
    }
    p.LocalAddr = wireAddr(m.LocalIP, m.LocalPort);
    p.ObservedAddr = wireAddr(m.ObservedIP, m.ObservedPort);
    std::vector<UDPAddr> cands;
    for (const auto& c : DecodeP2PCandidatePayload(m.Payload, 4)) appendPunchCandidate(cands, c, p.AssignedIP);
    p.CandidateAddrs = cands;
    p.LastUsed = now;
    p.State = P2PState::Trying;
    session = std::make_shared<P2PSession>();
    session->TargetID = r;
    session->TargetPubKey = p.PublicKey;
    session->LocalAddr = p.LocalAddr;
    session->ObservedAddr = p.ObservedAddr;
    session->CandidateAddrs = p.CandidateAddrs;
    session->AssignedIP = p.AssignedIP;
    session->createdAt = now;
    // The session's signal is derived from ctx_, so closing the client also ends its punching.
    std::tie(session->done, session->cancelDone) = base::WithCancel(ctx_);
    session->Nonce = m.Nonce;
    // Must come before the new session is stored under the same number, or it would discard that
    // one.
    discardSessionLocked(r);
    sessions_[r] = session;
    sessionByNonce_[nonceKey(m.Nonce)] = session;
    peerKeyIndex_[p.PublicKey] = r;
    rebuildIndexesLocked();
    // Taken under the same lock as the session, so the observed, registered and local addresses
    // belong together.
    own = classifyNAT(observedAddr_, registered_, localAddr_);
    attempt = p.PunchAttempts;
  }
  if (teardown) {
    dev_.log().Verbosef("[P2P] Peer %d is punching again; leaving the direct path for the relay", r);
    // Comes before the job is queued: promotion configures the same key again, and a late removal
    // would take out the new candidate.
    teardownDirect(*teardown);
  }
  const punchPlan plan = planPunch(*session, own, attempt);
  const auto ipv6 = std::count_if(plan.targets.begin(), plan.targets.end(),
                                  [](const UDPAddr& a) { return !clientIsIPv4(a.Addr()); });
  dev_.log().Verbosef(
      "[P2P] Punch relay target=%d observed=%v local=%v candidates=%d targets=%d ipv6=%d nat=%s/%s spray=%d "
      "attempt=%d",
      r, braces(session->ObservedAddr), braces(session->LocalAddr), session->CandidateAddrs.size(),
      plan.targets.size(), ipv6, String(plan.own), String(plan.member), plan.spray.size(), attempt);
  p2pPunchJob job;
  job.peerID = r;
  job.session = session;
  job.packet = makeOuterPunchPacket(*session);
  job.targets = parsePunchTargets(plan.targets);
  job.spray = parsePunchTargets(plan.spray);
  job.sweeps = plan.sweeps;
  bool queued = false;
  // An empty packet means no shared secret could be made, and an empty target list leaves nowhere
  // to send. Both are handled like a full queue.
  if (!job.packet.empty() && !job.targets.empty() && !ctx_.IsDone()) queued = punchQueue_.TrySend(std::move(job));
  if (!queued) {
    bool failed;
    {
      std::unique_lock l(mu_);
      auto it = peers_.find(r);
      failed = failPunchSessionIfCurrentLocked(it == peers_.end() ? nullptr : &it->second, session, clock_->Now());
    }
    if (failed) dev_.log().Verbosef("[P2P] Punch relay for peer %d could not be scheduled", r);
  }
}

bool P2PClientImpl::failPunchSessionIfCurrentLocked(DiscoveredPeer* p, const P2PSessionPtr& s, Time now) {
  // Returns false and changes nothing if the session has been answered or replaced or the member
  // is already connected, so a late timeout cannot spoil a newer state.
  if (!p || !s || s->Established || p->State == P2PState::Established) return false;
  auto it = sessions_.find(p->ID);
  if (it == sessions_.end() || it->second != s) return false;
  p->State = P2PState::Failed;
  p->LastUsed = now;
  ++p->PunchAttempts;
  setRetryGateLocked(*p);
  removeSessionLocked(s);
  s->signalDone();
  rebuildIndexesLocked();
  return true;
}

std::vector<uint8_t> P2PClientImpl::makePunchPacket(const P2PSession& s) const {
  if (s.TargetPubKey.IsZero()) return {};
  std::array<uint8_t, 32> k;
  {
    // The lock covers just the key derivation; the packet is built from the copied secret.
    std::shared_lock l(dev_.staticIdentity.mu);
    if (dev_.staticIdentity.privateKey.sharedSecret(s.TargetPubKey, k)) return {};
  }
  std::vector<uint8_t> body(PunchBodySize);
  // The layout is one type byte, the 8-byte nonce at offset 1 and a 32-byte keyed BLAKE2s value at
  // offset 9. The MAC key is the X25519 secret of the two static keys, so both ends can compute it
  // from their own private key.
  body[0] = 6;
  std::memcpy(body.data() + 1, s.Nonce.data(), 8);
  crypto::Blake2sMac(std::span(body).subspan(9, 32), k, {std::span<const uint8_t>(s.Nonce)});
  std::fill(k.begin(), k.end(), 0);
  return body;
}

std::vector<uint8_t> P2PClientImpl::makeOuterPunchPacket(const P2PSession& s) const {
  auto body = makePunchPacket(s);
  if (body.empty()) return {};
  // The datagram starts with a four-byte header, and the body repeats the 6 behind it.
  // verifyPunchMAC expects the body without that header.
  std::vector<uint8_t> out = {6, 0, 0, 0};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bool P2PClientImpl::verifyPunchMAC(std::span<const uint8_t> body, const NoisePublicKey& key) const {
  if (body.size() != PunchBodySize || body[0] != 6) return false;
  std::array<uint8_t, 32> k;
  {
    std::shared_lock l(dev_.staticIdentity.mu);
    if (dev_.staticIdentity.privateKey.sharedSecret(key, k)) return false;
  }
  std::array<uint8_t, 32> mac;
  // The MAC covers the nonce alone, so verification recomputes it from bytes 1 to 8 of the body.
  crypto::Blake2sMac(mac, k, {body.subspan(1, 8)});
  std::fill(k.begin(), k.end(), 0);
  return crypto::ConstantTimeEqual(mac, body.subspan(9, 32));
}

// Addresses that the bind cannot parse are skipped, so the result may be shorter than the input.
// Without a bind it is empty, and the caller then fails the attempt.
std::vector<conn::EndpointPtr> P2PClientImpl::parsePunchTargets(const std::vector<UDPAddr>& addrs) const {
  std::vector<conn::EndpointPtr> out;
  std::shared_lock l(dev_.net.mu);
  if (!dev_.net.bind) return out;
  for (const auto& a : addrs) {
    auto ep = dev_.net.bind->ParseEndpoint(udpAddrText(a));
    if (ep) out.push_back(*ep);
  }
  return out;
}

void P2PClientImpl::holePunch(const p2pPunchJob& job) {
  const auto& s = job.session;
  const Time start = clock_->Now();
  Time deadline = start + 18s;
  punchSpray spray;
  spray.count = static_cast<int>(job.spray.size());
  spray.sweepsLeft = job.spray.empty() ? 0 : job.sweeps;
  // The plain targets get 1.5 s to succeed before the first spray.
  spray.nextSweep = start + 1500ms;
  spray.flag = &spraying_;
  std::chrono::milliseconds delay{0};
  for (int i = 0;; ++i) {
    if (s->done.IsDone()) break;
    // The first pass goes out at once; later ones wait first, and the sleep ends early when the
    // session is done.
    if (i > 0 && clock_->SleepFor(s->done, delay)) break;
    const Time now = clock_->Now();
    if (now > deadline) {
      std::unique_lock l(mu_);
      if (!s->Promoting) {
        auto it = peers_.find(job.peerID);
        DiscoveredPeer* p = it == peers_.end() ? nullptr : &it->second;
        const bool failed = failPunchSessionIfCurrentLocked(p, s, now);
        const int attempts = p ? p->PunchAttempts : 0;
        l.unlock();
        if (failed) {
          dev_.log().Verbosef("[P2P] Punch timeout for peer %d after %d targets — retry in ~%s", job.peerID,
                              job.targets.size(), std::chrono::nanoseconds(5s) * (1 << std::min(attempts, 3)));
        }
        break;
      }
      // While a promotion is running the punches go on, up to 21 s after it began, because the
      // handshake may take most of validateAndPromote's 20 s. A session promoted at second 10 thus
      // punches until second 31 at the latest.
      deadline = s->promotedAt + 21s;
      if (now > deadline) break;
    }
    for (const auto& t : job.targets) sendUDP(t, job.packet);
    if (!job.spray.empty()) {
      bool promoting;
      {
        std::shared_lock l(mu_);
        // Promoting is guarded by mu_, so it is read under the lock, and the sending happens
        // outside it.
        promoting = s->Promoting;
      }
      const auto [a, b] = spray.step(now, promoting);
      if (a == 0 && b > 0) dev_.log().Verbosef("[P2P] Spraying %d ports towards peer %d", job.spray.size(), job.peerID);
      for (int k = a; k < b; ++k) sendUDP(job.spray[static_cast<size_t>(k)], job.packet);
    }
    delay = punchDelayAfterPass(i);
  }
  // The loop can end in the middle of a sweep; without this the shared flag would stay set and no
  // other job could spray.
  spray.release();
}

void P2PClientImpl::HandlePunch(std::span<const uint8_t> body, const UDPAddr& from) {
  if (body.size() != PunchBodySize || body[0] != 6 || !from.IsValid()) return;
  std::array<uint8_t, 8> nonce;
  std::memcpy(nonce.data(), body.data() + 1, 8);
  P2PSessionPtr s;
  {
    // The cheap nonce lookup comes first, so unknown punches cost no key agreement. The MAC is
    // then checked without mu_, and the session is looked up again under the exclusive lock, since
    // it may have been replaced in the meantime.
    std::shared_lock l(mu_);
    auto it = sessionByNonce_.find(nonceKey(nonce));
    if (it == sessionByNonce_.end()) return;
    s = it->second;
    auto cur = sessions_.find(s->TargetID);
    if (cur == sessions_.end() || cur->second != s) return;
    if (nonce != s->Nonce && !(s->hasAltNonce && nonce == s->altNonce)) return;
    if (!peers_.contains(s->TargetID)) return;
  }
  if (!verifyPunchMAC(body, s->TargetPubKey)) return;
  conn::EndpointPtr ep;
  {
    auto eps = parsePunchTargets({normalizeUDPAddr(from)});
    if (eps.empty()) return;
    ep = eps.front();
  }
  bool echo = false, promote = false;
  p2pPromotionJob job;
  const Time now = clock_->Now();
  {
    std::unique_lock l(mu_);
    auto it = peers_.find(s->TargetID);
    if (it == peers_.end()) return;
    auto cur = sessions_.find(s->TargetID);
    if (cur == sessions_.end() || cur->second != s || it->second.State == P2PState::Established) return;
    auto& p = it->second;
    p.LastUsed = now;
    // Both ends echo what they receive, so without this limit of one reply per 100 ms a pair of
    // punches could bounce back and forth at full speed.
    if (now - s->lastReply >= 100ms) {
      s->lastReply = now;
      echo = true;
    }
    // The first authenticated punch fixes the endpoint and starts the promotion. Later ones can
    // still be echoed but do not start a second job.
    if (!s->Promoting) {
      s->Established = true;
      s->Promoting = true;
      s->promotedAt = now;
      promote = true;
      job.peerID = p.ID;
      job.session = s;
      job.publicKey = p.PublicKey;
      job.assignedIP = p.AssignedIP;
      job.endpoint = ep;
      job.startedAt = now;
    }
  }
  if (echo) {
    std::vector<uint8_t> out = {6, 0, 0, 0};
    // The body is sent back unchanged, with the nonce the sender used, so it is accepted there
    // even if that is our alternative one.
    out.insert(out.end(), body.begin(), body.end());
    sendUDP(ep, out);
  }
  if (!promote) return;
  // Looked up before the direct peer is activated, because activation moves the member's address
  // away from the relay.
  job.relayPeer = relayPeerForIP(job.assignedIP);
  dev_.log().Verbosef("[P2P] Authenticated punch from %v (ID %d); validating WireGuard handshake", from, job.peerID);
  const UDPAddr src = normalizeUDPAddr(from);
  // Affects the log alone: the same address with a different port shows that the NAT picks its
  // port by destination.
  if (src.Addr() == s->ObservedAddr.Addr() && src.Port() != s->ObservedAddr.Port()) {
    dev_.log().Verbosef("[P2P] Peer %d maps per destination: the coordinator saw port %d, its punch came from %d",
                        job.peerID, s->ObservedAddr.Port(), src.Port());
  }
  if (auto e = prepareDirectPeer(job.assignedIP, ep->DstToString(), job.publicKey)) {
    failDirectPromotion(e, job);
    return;
  }
  if (ctx_.IsDone()) {
    failDirectPromotion(ctx_.Err(), job);
  } else if (!promotionQueue_.TrySend(job)) {
    failDirectPromotion(base::Error::New("promotion queue full"), job);
  }
}

// ---- Promotion and fallback ------------------------------------------------------

base::Error P2PClientImpl::prepareDirectPeer(const netip::Addr& ip, const std::string& endpoint,
                                             const NoisePublicKey& key) {
  if (key.IsZero() || !isIPv4Set(ip)) return base::Error::New("missing peer key or assigned IPv4 address");
  if (!serverPeerKey_.IsZero() && key == serverPeerKey_) return base::Error::New("direct peer key matches coordinator");
  // The end with the lower key starts the handshake. The other holds back and steps in later from
  // validateAndPromote, which keeps the two from starting at the same moment.
  const bool lower = keyLower(myPublicKey_, key);
  // replace_allowed_ips with no address listed leaves the candidate without routes, so the
  // member's traffic stays on the relay until a handshake has proved the direct path.
  std::string text = base::Sprintf("public_key=%s\nreplace_allowed_ips=true\nendpoint=%s\n", key.Hex(), endpoint);
  if (lower) text += "persistent_keepalive_interval=25\n";
  if (auto e = dev_.IpcSet(text)) return base::Errorf("configure direct candidate %s: %w", endpoint, e);
  if (auto peer = dev_.LookupPeer(key)) {
    peer->EnableRoaming();
    if (lower) peer->SendKeepalive();
  }
  return {};
}

base::Error P2PClientImpl::startDirectKeepalive(const NoisePublicKey& key) {
  // update_only keeps this from creating the peer anew if it was removed in the meantime.
  return dev_.IpcSet(base::Sprintf("public_key=%s\nupdate_only=true\npersistent_keepalive_interval=25\n", key.Hex()));
}

// Needs mu_, shared or exclusive. A session that was replaced, or a member no longer being tried,
// makes the job outdated.
bool P2PClientImpl::sessionCurrentLocked(const p2pPromotionJob& job) const {
  auto p = peers_.find(job.peerID);
  auto s = sessions_.find(job.peerID);
  return p != peers_.end() && p->second.State == P2PState::Trying && s != sessions_.end() && s->second == job.session;
}

void P2PClientImpl::validateAndPromote(const p2pPromotionJob& job) {
  bool initiated = keyLower(myPublicKey_, job.publicKey);
  // The end with the higher key waits 3 s from the first valid punch before it initiates. The
  // overall limit of 20 s counts from when a worker picks up the job, so time spent in the queue
  // does not shorten it.
  const Time initiateAt = job.startedAt + 3s;
  const Time limit = clock_->Now() + 20s;
  const int64_t started = toNano(job.startedAt);
  for (;;) {
    if (clock_->SleepFor(ctx_, 50ms)) return;
    const Time now = clock_->Now();
    auto peer = dev_.LookupPeer(job.publicKey);
    // A handshake from before the job started belongs to an earlier path and proves nothing about
    // this one.
    if (peer && peer->lastHandshakeNano.load() >= started) break;
    if (!initiated && peer && now > initiateAt) {
      dev_.log().Verbosef("[P2P] No handshake from peer %d yet; initiating", job.peerID);
      if (auto e = startDirectKeepalive(job.publicKey)) {
        dev_.log().Verbosef("[P2P] Direct keepalive for peer %d: %v", job.peerID, e);
      }
      initiated = true;
    }
    if (now >= limit) {
      failDirectPromotion(base::Error::New("direct handshake timeout"), job);
      return;
    }
  }
  {
    std::shared_lock l(mu_);
    // The wait may have taken seconds, so the job is checked before any route moves. It is checked
    // again below, because activation runs without mu_ and the session can change during it.
    if (!sessionCurrentLocked(job)) {
      l.unlock();
      dropOrphanCandidate(job);
      return;
    }
  }
  if (auto e = activateDirectPeer(job.assignedIP, job.publicKey)) {
    failDirectPromotion(e, job);
    return;
  }
  bool promoted = false;
  const Time now = clock_->Now();
  {
    std::unique_lock l(mu_);
    if (sessionCurrentLocked(job)) {
      auto& p = peers_[job.peerID];
      p.State = P2PState::Established;
      p.Endpoint = job.endpoint;
      p.RelayPeer = job.relayPeer;
      p.EstablishedAt = now;
      p.LastUsed = now;
      p.PunchAttempts = 0;
      removeSessionLocked(job.session);
      rebuildIndexesLocked();
      promoted = true;
    }
  }
  // Stops the punching in either case; the session is finished whether or not it was promoted.
  job.session->signalDone();
  if (promoted) {
    dev_.log().Verbosef("[P2P] Direct path established with peer %d at %s in %s", job.peerID,
                        job.endpoint->DstToString(),
                        std::chrono::nanoseconds(std::chrono::round<std::chrono::milliseconds>(now - job.startedAt)));
    noteDirectPathsChanged();
  } else {
    // The session changed while the route was being moved, so the direct peer is removed and the
    // relay gets the address back.
    dev_.RemovePeer(job.publicKey);
    restoreRelayRoute(job.assignedIP, job.relayPeer);
  }
}

base::Error P2PClientImpl::activateDirectPeer(const netip::Addr& ip, const NoisePublicKey& key) {
  if (!isIPv4Set(ip)) return base::Error::New("cannot activate direct peer without assigned IPv4 address");
  const netip::Addr v4 = ip.Unmap();
  // An allowed address belongs to one peer at a time in WireGuard, so adding the /32 here takes it
  // from the relay and switches the member's traffic over. Both ends run this, so both send
  // keepalives from now on.
  if (auto e = dev_.IpcSet(base::Sprintf("public_key=%s\nallowed_ip=%s/32\npersistent_keepalive_interval=25\n",
                                         key.Hex(), v4.String()))) {
    return base::Errorf("activate direct route: %w", e);
  }
  if (dev_.addPeerRouteHandler) dev_.addPeerRouteHandler(v4);
  return {};
}

void P2PClientImpl::failDirectPromotion(const base::Error& err, const p2pPromotionJob& job) {
  bool failed = false;
  {
    std::unique_lock l(mu_);
    auto p = peers_.find(job.peerID);
    auto s = sessions_.find(job.peerID);
    // The member is marked failed only if this job's session is still the current one; a newer
    // attempt keeps its state.
    if (p != peers_.end() && s != sessions_.end() && s->second == job.session &&
        p->second.State != P2PState::Established) {
      p->second.State = P2PState::Failed;
      p->second.LastUsed = clock_->Now();
      ++p->second.PunchAttempts;
      setRetryGateLocked(p->second);
      removeSessionLocked(job.session);
      rebuildIndexesLocked();
      failed = true;
    }
  }
  if (job.session) job.session->signalDone();
  if (failed && !job.publicKey.IsZero()) {
    if (job.publicKey != serverPeerKey_) dev_.RemovePeer(job.publicKey);
    restoreRelayRoute(job.assignedIP, job.relayPeer);
  } else {
    // Here the engine peer may already serve a newer session, so it is removed only after the
    // checks in dropOrphanCandidate.
    dropOrphanCandidate(job);
  }
  dev_.log().Verbosef("[P2P] Direct path validation failed for peer %d; relay remains active: %v", job.peerID, err);
}

std::shared_ptr<Peer> P2PClientImpl::relayPeerForIP(const netip::Addr& ip) const {
  if (!serverPeerKey_.IsZero()) {
    // The coordinator is preferred. Without one, the peer that currently carries the address is
    // taken as its relay.
    if (auto p = dev_.LookupPeer(serverPeerKey_)) return p;
  }
  if (!clientIsIPv4(ip)) return nullptr;
  // Held until shared_from_this has returned, so the raw pointer found by the lookup cannot lose
  // its peer in between.
  std::shared_lock l(dev_.peers.mu);
  Peer* raw = dev_.allowedips.Lookup(ip.Unmap());
  return raw ? raw->shared_from_this() : nullptr;
}

void P2PClientImpl::restoreRelayRoute(const netip::Addr& ip, const std::shared_ptr<Peer>& relay) {
  if (!relay || !isIPv4Set(ip)) return;
  const NoisePublicKey key = peerKey(*relay);
  // The relay object may have been removed or replaced since it was saved. Without this test the
  // command below could create a peer again under its key.
  if (dev_.LookupPeer(key) != relay) return;
  const std::string addr = ip.Unmap().String();
  if (auto e = dev_.IpcSet(base::Sprintf("public_key=%s\nallowed_ip=%s/32\n", key.Hex(), addr))) {
    dev_.log().Errorf("[P2P] Failed to restore relay route for %s: %v", addr, e);
  }
}

void P2PClientImpl::teardownDirect(const p2pDirectTeardown& t) {
  if (t.publicKey.IsZero()) return;
  // The direct peer goes first, so the lookup on the next line cannot return it as its own relay.
  if (t.publicKey != serverPeerKey_) dev_.RemovePeer(t.publicKey);
  restoreRelayRoute(t.assignedIP, t.relayPeer ? t.relayPeer : relayPeerForIP(t.assignedIP));
  noteDirectPathsChanged();
}

std::vector<p2pLocalInterface> hostInterfaces() {
  std::vector<p2pLocalInterface> out;
  auto list = base::ListInterfaces();
  // If the interfaces cannot be listed the result is empty, and registration goes on without local
  // candidates.
  if (!list) return out;
  for (const auto& h : *list) {
    p2pLocalInterface ifc{h.name, h.up, h.loopback, {}};
    // Zones are stripped so the addresses compare equal to a route source without a zone in
    // filterLocalCandidates.
    for (const auto& a : h.addrs) ifc.ips.push_back(a.prefix.Addr().WithZone(""));
    out.push_back(std::move(ifc));
  }
  return out;
}

}  // namespace rodiravo::wg::device
