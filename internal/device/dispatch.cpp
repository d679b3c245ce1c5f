// The engine's hooks, the TUN-control dispatch with its hub-only rule, the
// receiver ACL and in-tunnel sending.
#include "internal/base/encoding.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"
#include "internal/device/device.hpp"

namespace rodiravo::device {

namespace wgd = wg::device;
namespace netip = base::netip;

// The table index is the action byte itself, so the order of the names must match the case numbers
// below: 7 gives "apply-local-access-routes", 12 gives "apply-receiver-acl", and 13 falls outside
// the table and gives "unknown(13)".
std::string TUNControlActionString(TUNControlAction a) {
  static const char* const names[] = {
      "revoke-exit-node-routing",  "use-exit-node-routing",     "enable-exit-node-sharing",
      "request-exit-node-routing", "set-exit-node-offer",       "disable-exit-node-sharing",
      "set-local-access-routes",   "apply-local-access-routes", "remove-local-access-routes",
      "sync-local-access-routes",  "exit-request",              "exit-status",
      "apply-receiver-acl",
  };
  if (a < std::size(names)) return names[a];
  return base::Sprintf("unknown(%d)", a);
}

namespace {

// Lists the actions handleTUNControl accepts from the hub alone. Actions 10 and 11 are absent
// because peers exchange them directly; 3, 4 and 6 are absent too, but the dispatch has no case
// for them and logs them as unsupported. A new hub command must be added here as well as to the
// switch, or it would be open to every peer.
bool hubOnly(TUNControlAction a) {
  switch (a) {
    case 0: case 1: case 2: case 5: case 7: case 8: case 9: case 12:
      return true;
    default:
      return false;
  }
}

std::string peerName(const wgd::PeerPtr& p) { return p ? p->String() : std::string("<nil>"); }

}  // namespace

// The configured text is copied out under the shared lock, so the decoding runs without holding
// mu_.
base::Result<wgd::NoisePublicKey> Device::serverNoiseKey() {
  std::string text;
  {
    std::shared_lock l(mu_);
    text = std::string(base::TrimSpace(config_->Server.PublicKey));
  }
  auto raw = base::Base64Decode(text);
  if (!raw) return raw.error();
  // The length must be checked before the copy, which writes as many bytes as were decoded into a
  // 32-byte key.
  if (raw->size() != 32) return base::Errorf("server key length %d", raw->size());
  wgd::NoisePublicKey k;
  std::copy(raw->begin(), raw->end(), k.b.begin());
  return k;
}

// Answers false whenever the identity can't be established: no peer, or a server key that is
// empty, badly encoded or of the wrong length. With such a configuration, hub-only actions are
// refused from everyone.
bool Device::isServerTUNControlPeer(const wgd::PeerPtr& peer) {
  if (!peer) return false;
  auto hub = serverNoiseKey();
  if (!hub) return false;
  wgd::NoisePublicKey remote;
  {
    // The key is copied under the handshake's own mutex and compared after its release.
    std::shared_lock hs(peer->handshake.mutex);
    remote = peer->handshake.remoteStatic;
  }
  return base::EqualFold(remote.Hex(), hub->Hex());
}

void Device::handleTUNControl(const wgd::PeerPtr& peer, std::span<const uint8_t> payload) {
  // The tap runs before the empty check and the hub rule, so it also sees payloads that are
  // dropped below.
  if (opts_.tunControlTap) opts_.tunControlTap(peer, payload);
  if (payload.empty()) return;
  const TUNControlAction action = payload[0];
  // This check stands before the switch, so the hub-only cases can take it that the sender is the
  // hub and don't test again.
  if (hubOnly(action) && !isServerTUNControlPeer(peer)) {
    base::Logf("[TUN] Ignoring unauthorized %s message from %s", TUNControlActionString(action), peerName(peer));
    return;
  }
  switch (action) {
    case 0:
      base::Logf("[TUN] Coordinator revoked exit-node routing");
      (void)ClearExitNode();
      return;
    case 1: {
      // One action byte plus a 32-byte peer key makes 33. A payload of 32 bytes is refused; bytes
      // beyond the 33rd are ignored.
      if (payload.size() < 33) {
        base::Logf("[TUN] Invalid %s message from %s: %v", TUNControlActionString(action), peerName(peer),
                   base::Error::New("payload too short for peer-targeted action"));
        return;
      }
      auto exit = exitEngine();
      if (!exit) return;
      wgd::NoisePublicKey key;
      std::copy_n(payload.begin() + 1, 32, key.b.begin());
      // The message names the exit by key while UseExitNode takes an IP, so the exit engine
      // translates. A key it doesn't know yields an empty string and the current selection stays
      // as it is.
      const std::string ip = exit->ipForKey(key);
      if (ip.empty()) {
        base::Logf("[TUN] Coordinator assigned unknown exit peer %x", std::vector<uint8_t>(key.b.begin(), key.b.begin() + 4));
        return;
      }
      if (auto r = UseExitNode(ip, std::chrono::nanoseconds(0)); !r) {
        base::Logf("[TUN] Coordinator exit-node assignment to %s failed: %v", ip, r.error());
      }
      return;
    }
    case 2:
    case 5:
      base::Logf("[TUN] Ignoring coordinator %s: exit-node sharing is controlled locally", TUNControlActionString(action));
      return;
    case 7:
    case 8:
    case 9:
      handleLocalAccessControl(action, payload);
      return;
    case 10:
    case 11:
      // The peer is passed along because these messages may come from a peer other than the hub.
      // Without a running exit engine they are dropped silently.
      if (auto exit = exitEngine()) exit->handleControl(peer, action, payload);
      return;
    case 12:
      if (auto e = applyReceiverACL(payload)) {
        base::Logf("[TUN] Invalid receiver-ACL update (keeping previous set): %v", e);
      }
      return;
    default:
      base::Logf("[TUN] Ignoring unsupported TUN control action %d (%s) from %s", action,
                 TUNControlActionString(action), peerName(peer));
  }
}

void Device::handleNUSP(const wgd::PeerPtr& peer, std::span<const uint8_t> payload) {
  // The hook is copied under the lock and called after its release, so a hook that takes mu_
  // itself, for example to send a reply, doesn't deadlock.
  Hook hook;
  {
    std::shared_lock l(mu_);
    hook = nuspHook_;
  }
  if (hook) hook(peer, payload);
}

void Device::handlePunch(const wgd::PeerPtr& peer, std::span<const uint8_t> payload) {
  base::Logf("[P2P] Received HOLE PUNCH from %v (Internal Endpoint Updated)", peerName(peer));
  Hook hook;
  {
    std::shared_lock l(mu_);
    hook = punchHook_;
  }
  if (hook) hook(peer, payload);
}

void Device::addPeerRoute(const netip::Addr& ip) {
  const std::string route = ip.String() + "/32";
  std::unique_lock l(mu_);
  if (std::find(systemRoutes_.begin(), systemRoutes_.end(), route) != systemRoutes_.end()) return;
  // The one OS command run under mu: route bookkeeping stays in step with Stop.
  auto p = netip::ParsePrefix(route);
  base::Error e = p ? base::Error{} : p.error();
  if (!e) {
    base::Logf("[TUN] Adding route %s via %s", p->Masked().String(), tunName_);
    e = opts_.netctl->RouteReplace(tunName_, p->Masked());
  }
  if (e) {
    base::Logf("[TUN] Failed adding P2P peer route %s: %v", route, e);
    // A failed route isn't recorded, so the next call for this address tries again.
    return;
  }
  base::Logf("[TUN] Added P2P peer route: %s", route);
  systemRoutes_.push_back(route);
}

// ---- Receiver ACL --------------------------------------------------------------

base::Result<ReceiverACLSet> Device::ingestReceiverACLChunk(std::span<const uint8_t> payload, bool& complete) {
  // An unfinished update and a finished but empty one both return an empty set; this flag is what
  // tells the caller them apart.
  complete = false;
  auto f = decodeReceiverACLFrame(payload);
  if (!f) return f.error();
  std::lock_guard l(acl_.mu);
  // A first chunk discards whatever an earlier, unfinished update had collected, even one of the
  // same generation.
  if (f->flags & kACLFirstChunk) {
    acl_.pendingDeny.clear();
    acl_.pendingRelay.clear();
    acl_.pendingGen = f->generation;
    acl_.pendingHasGen = true;
  } else if (!acl_.pendingHasGen || f->generation != acl_.pendingGen) {
    // A chunk that fits no open update is dropped without an error, and the open one stays. With
    // generation 7 pending, a middle chunk of generation 8 changes nothing and 7 can still finish.
    return ReceiverACLSet{};
  }
  for (auto& e : f->set.deny) acl_.pendingDeny.push_back(std::move(e));
  for (auto& e : f->set.relay) acl_.pendingRelay.push_back(std::move(e));
  if (!(f->flags & kACLLastChunk)) return ReceiverACLSet{};
  ReceiverACLSet out;
  // Swapping with the empty lists hands over the entries and leaves the pending ones empty. With
  // pendingHasGen cleared, a repeated last chunk is then ignored, unless it is also a first chunk.
  out.deny.swap(acl_.pendingDeny);
  out.relay.swap(acl_.pendingRelay);
  acl_.pendingHasGen = false;
  complete = true;
  return out;
}

// Drops the exit node in use if its address is in the set; an address that gives no key counts as
// not denied.
void Device::clearExitIfDenied(const AddrKeySet& set) {
  auto exit = exitEngine();
  if (!exit) return;
  const std::string ip = exit->currentUseIP();
  if (ip.empty()) return;
  auto key = denyKeyForIPString(ip);
  if (!key || !set.count(*key)) return;
  if (auto e = ClearExitNode()) base::Logf("[TUN] Receiver ACL: failed to clear denied exit node %s: %v", ip, e);
}

// Acts once the last chunk has arrived. Each error return comes before the engine's deny set is
// touched, so the previous one stays in force. The collected chunks are gone by then, though, so
// after a failure here the update has to be sent again from its first chunk.
base::Error Device::applyReceiverACL(std::span<const uint8_t> payload) {
  bool complete = false;
  auto set = ingestReceiverACLChunk(payload, complete);
  if (!set) return set.error();
  if (!complete) return {};
  auto hub = serverNoiseKey();
  if (!hub) return base::Errorf("receiver-acl: server key unavailable: %w", hub.error());
  auto engine = this->engine();
  if (!engine) return base::Error::New("receiver-acl: device not running");
  engine->SetReceiverACLDenySet(set->deny, *hub);
  const AddrKeySet deny = keySet(set->deny);
  const AddrKeySet relay = keySet(set->relay);
  clearExitIfDenied(deny);
  // A relay-only peer can't stay the exit node either, although it isn't in the deny set.
  clearExitIfDenied(relay);
  // Held from storing the relay set until the client has it. handOverRelayOnly takes the same
  // mutex, so it can't put an older set on a client after this newer one. The order is handoffMu
  // first, then acl_.mu.
  std::lock_guard handoff(acl_.handoffMu);
  {
    std::lock_guard l(acl_.mu);
    acl_.lastRelay = relay;
    acl_.hasRelay = true;
  }
  if (auto* client = engine->P2P()) {
    if (auto n = client->TearDownDeniedDirectPeers(deny).size()) {
      base::Logf("[TUN] Receiver ACL: tore down %d now-denied direct tunnel(s)", n);
    }
    if (auto n = client->ApplyRelayOnly(relay).size()) {
      base::Logf("[TUN] Receiver ACL: relay-pinned %d peer(s), tore down their direct tunnel(s)", n);
    }
  }
  return {};
}

void Device::handOverRelayOnly(wgd::P2PClient* client) {
  if (!client) return;
  std::lock_guard handoff(acl_.handoffMu);
  AddrKeySet relay;
  {
    std::lock_guard l(acl_.mu);
    // Tells "no update received yet" from an update with an empty relay list, which is still
    // handed over.
    if (!acl_.hasRelay) return;
    relay = acl_.lastRelay;
  }
  // A new client has no direct paths yet; this only sets the pinning.
  (void)client->ApplyRelayOnly(relay);
}

// ---- Sending -------------------------------------------------------------------

void Device::SetNUSPHandler(Hook hook) {
  // A dispatch that copied the old hook before this point may still be running it after the setter
  // returns.
  std::unique_lock l(mu_);
  nuspHook_ = std::move(hook);
}

void Device::SetNUSPGate(NUSPGate gate) {
  // The gate is built before the lock is taken, so the lock covers just the pointer swap.
  auto g = std::make_shared<const NUSPGate>(std::move(gate));
  std::lock_guard l(nuspGateMu_);
  nuspGate_ = std::move(g);
}

base::Result<Device::enginePeer> Device::lookupPeer(const std::string& publicKey) {
  auto hex = base64ToHex(publicKey);
  if (!hex) return base::Errorf("invalid pubkey encoding: %w", hex.error());
  wgd::NoisePublicKey key;
  if (auto e = key.FromHex(*hex)) return base::Errorf("invalid pubkey format/length: %w", e);
  std::shared_ptr<wgd::Device> engine;
  {
    std::shared_lock l(mu_);
    engine = device_;
  }
  if (!engine) return base::Error::New("device not started");
  auto peer = engine->LookupPeer(key);
  if (!peer) return base::Errorf("peer not found: %s", publicKey);
  // The engine reference goes out together with the peer, so the engine can't be destroyed by a
  // concurrent stop while the caller sends.
  return enginePeer{std::move(engine), std::move(peer)};
}

base::Error Device::SendTUNControl(const std::string& publicKey, std::span<const uint8_t> payload) {
  auto found = lookupPeer(publicKey);
  if (!found) return found.error();
  found->peer->SendTUNControl(payload);
  // Success means that the peer was found; the send itself reports no result.
  return {};
}

base::Error Device::SendNUSP(const std::string& publicKey, std::span<const uint8_t> payload) {
  auto found = lookupPeer(publicKey);
  if (!found) return found.error();
  if (auto e = found->peer->SendNUSPFragmented(payload, static_cast<int64_t>(wgd::MaxNUSPDatagramSize))) {
    return base::Errorf("send NUSP to peer %s: %w", publicKey, e);
  }
  return {};
}

base::Error Device::SendNUSPToServer(std::span<const uint8_t> payload) {
  std::string key;
  {
    // The lock must be released before SendNUSP, whose lookupPeer locks mu_ again on the same
    // thread.
    std::shared_lock l(mu_);
    key = config_->Server.PublicKey;
  }
  if (key.empty()) return base::Error::New("server public key not configured");
  return SendNUSP(key, payload);
}

}  // namespace rodiravo::device
