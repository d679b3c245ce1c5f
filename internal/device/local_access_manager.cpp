// The manager's side of local access: sharing this host's LAN through the
// forwarder, and routing other members' LANs as the hub's updates, removals
// and snapshots say, through the hub peer or the owner's direct peer.
#include <set>

#include "internal/base/encoding.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"
#include "internal/device/device.hpp"

namespace rodiravo::device {

namespace netip = base::netip;

std::vector<std::string> localAccessSourceRoutes(const std::vector<std::string>& allowedIPs) {
  std::set<std::string> set;
  for (const auto& text : allowedIPs) {
    auto p = netip::ParsePrefix(base::TrimSpace(text));
    if (!p) continue;
    const auto m = p->Masked();
    // Wholly inside one private block: a wider range would open the LAN to public sources.
    if (m.Bits() > 0 && validLocalAccessPrefix(m)) set.insert(m.String());
  }
  return {set.begin(), set.end()};
}

bool routeOverlapsAny(const std::string& route, const std::vector<std::string>& lans) {
  auto r = netip::ParsePrefix(route);
  if (!r) return false;
  const auto rm = r->Masked();
  for (const auto& text : lans) {
    auto l = netip::ParsePrefix(text);
    if (!l) continue;
    const auto lm = l->Masked();
    if (rm.Contains(lm.Addr()) || lm.Contains(rm.Addr())) return true;
  }
  return false;
}

base::Result<std::vector<netip::Prefix>> parsePrefixes(const std::vector<std::string>& texts) {
  std::vector<netip::Prefix> out;
  for (const auto& t : texts) {
    auto p = netip::ParsePrefix(t);
    if (!p) return base::Errorf("local access route %q: %w", t, p.error());
    out.push_back(p->Masked());
  }
  return out;
}

bool Device::isServerTUNControlPeer(const std::string& keyHex) {
  std::string text;
  {
    std::shared_lock l(mu_);
    text = std::string(base::TrimSpace(config_->Server.PublicKey));
  }
  auto raw = base::Base64Decode(text);
  if (!raw || raw->size() != 32) return false;
  return base::EqualFold(base::HexEncode(*raw), keyHex);
}

std::vector<std::string> Device::localAccessRoutes() const {
  std::shared_lock l(mu_);
  return localAccessRoutes_;
}

// ---- Sharing this host's LAN -------------------------------------------------

base::Result<std::vector<std::string>> Device::EnableLocalAccess() {
  std::string tunName;
  std::vector<std::string> allowed;
  {
    std::shared_lock l(mu_);
    if (localAccessShared_) return localAccessPublished_;
    tunName = tunName_;
    allowed = config_->Server.AllowedIPs;
  }
  auto lan = opts_.discoverLAN(tunName);
  if (!lan) return lan.error();
  if (lan->empty()) return base::Error::New("no directly connected private IPv4 LAN subnet found");
  const auto sources = localAccessSourceRoutes(allowed);
  if (sources.empty()) return base::Error::New("no private IPv4 overlay source range is configured");
  if (auto e = enableLocalAccessOS(tunName, *lan, sources)) return e;
  std::unique_lock l(mu_);
  localAccessShared_ = true;
  localAccessPublished_ = *lan;
  localAccessSources_ = sources;
  return *lan;
}

base::Error Device::DisableLocalAccess() {
  std::string tunName;
  std::vector<std::string> lan, sources;
  {
    std::shared_lock l(mu_);
    if (!localAccessShared_) return {};
    tunName = tunName_;
    lan = localAccessPublished_;
    sources = localAccessSources_;
  }
  (void)disableLocalAccessOS(tunName, lan, sources);
  std::unique_lock l(mu_);
  localAccessShared_ = false;
  localAccessPublished_.clear();
  localAccessSources_.clear();
  return {};
}

base::Error Device::enableLocalAccessOS(const std::string& tunName, const std::vector<std::string>& lan,
                                        const std::vector<std::string>& sources) {
  auto lanPrefixes = parsePrefixes(lan);
  if (!lanPrefixes) return lanPrefixes.error();
  auto sourcePrefixes = parsePrefixes(sources);
  if (!sourcePrefixes) return sourcePrefixes.error();
  if (auto e = localAccessForwarder_->Enable(tunName, *lanPrefixes, *sourcePrefixes)) return e;
  base::Logf("[LAN] Sharing %v with the network through this host's sockets", lan);
  return {};
}

base::Error Device::disableLocalAccessOS(const std::string& tunName, const std::vector<std::string>& lan,
                                         const std::vector<std::string>& sources) {
  // These are the lists a successful enable parsed; anything else is skipped.
  auto lenient = [](const std::vector<std::string>& texts) {
    std::vector<netip::Prefix> out;
    for (const auto& t : texts) {
      if (auto p = netip::ParsePrefix(t)) out.push_back(p->Masked());
    }
    return out;
  };
  return localAccessForwarder_->Disable(tunName, lenient(lan), lenient(sources));
}

Device::localAccessStopState Device::takeLocalAccessForStop() {
  // The sync lock too: a sync under way would otherwise store its routes
  // after Stop took them, and they would never be removed.
  std::lock_guard sync(localAccessSyncMu_);
  std::unique_lock l(mu_);
  localAccessStopState s;
  s.shared = localAccessShared_;
  s.published = localAccessPublished_;
  s.sources = localAccessSources_;
  s.routes.swap(localAccessRoutes_);
  localAccessByOwner_.clear();
  localAccessDirect_.clear();
  return s;
}

void Device::stopLocalAccess(const std::string& tunName, const localAccessStopState& s) {
  for (const auto& r : s.routes) {
    if (auto e = removeRouteOS(tunName, r)) base::Logf("[TUN] Warning: failed to remove route %s on stop: %v", r, e);
  }
  if (!s.shared) return;
  if (auto e = disableLocalAccessOS(tunName, s.published, s.sources)) {
    base::Logf("[TUN] Warning: failed to disable local-access sharing on stop: %v", e);
  }
  std::unique_lock l(mu_);
  localAccessShared_ = false;
  localAccessPublished_.clear();
  localAccessSources_.clear();
}

// ---- Other members' LANs -------------------------------------------------------

void Device::handleLocalAccessControl(TUNControlAction action, std::span<const uint8_t> payload) {
  // A frame that does not decode changes nothing.
  if (action == 7) {
    auto u = decodeLocalAccessRouteUpdate(payload);
    if (!u) {
      base::Logf("[TUN] Invalid local-access route update: %v", u.error());
    } else if (auto e = applyLocalAccessRouteUpdate(u->owner, u->routes)) {
      base::Logf("[TUN] Failed to apply local-access routes: %v", e);
    }
  } else if (action == 8) {
    auto owner = decodeLocalAccessRouteRemoval(payload);
    if (!owner) {
      base::Logf("[TUN] Invalid local-access route removal: %v", owner.error());
    } else if (auto e = removeLocalAccessRouteUpdate(*owner)) {
      base::Logf("[TUN] Failed to remove local-access routes: %v", e);
    }
  } else if (action == 9) {
    auto snapshot = decodeLocalAccessSnapshot(payload);
    if (!snapshot) {
      base::Logf("[TUN] Invalid local-access route snapshot: %v", snapshot.error());
    } else if (auto e = applyLocalAccessSnapshot(*snapshot)) {
      base::Logf("[TUN] Failed to sync local-access routes: %v", e);
    }
  }
}

base::Error Device::applyLocalAccessRouteUpdate(const OwnerKey& owner, const std::vector<netip::Prefix>& prefixes) {
  {
    std::unique_lock l(mu_);
    if (localAccessByOwner_.size() >= static_cast<size_t>(kMaxLocalAccessOwners) &&
        !localAccessByOwner_.count(owner)) {
      return base::Error::New("too many tenant local-access advertisers");
    }
    auto& routes = localAccessByOwner_[owner];
    routes.clear();
    for (const auto& p : prefixes) routes.push_back(p.String());
  }
  return syncLocalAccessRoutes();
}

base::Error Device::removeLocalAccessRouteUpdate(const OwnerKey& owner) {
  {
    std::unique_lock l(mu_);
    localAccessByOwner_.erase(owner);
  }
  return syncLocalAccessRoutes();
}

base::Error Device::applyLocalAccessSnapshot(const std::map<OwnerKey, std::vector<std::string>>& snapshot) {
  {
    std::unique_lock l(mu_);
    if (localAccessByOwner_ == snapshot) return {};
    localAccessByOwner_ = snapshot;
  }
  return syncLocalAccessRoutes();
}

// Each shared route goes to the peer that carries this device's packets to
// its owner: the owner's direct peer while a direct path to it stands (the
// owner's engine then holds this device's address on its own direct peer
// and takes this device's packets from that peer only), else the hub peer.
// A member the hub pins to the relay or denies has no direct path, so its
// routes stay with the hub.
base::Error Device::syncLocalAccessRoutes() {
  std::lock_guard sync(localAccessSyncMu_);
  std::map<OwnerKey, std::vector<std::string>> byOwner;
  std::map<std::string, OwnerKey> wasDirect;
  std::vector<std::string> installed, allowed, overlay;
  std::string hubKey, tunName;
  std::shared_ptr<wg::device::Device> engine;
  {
    std::shared_lock l(mu_);
    byOwner = localAccessByOwner_;
    wasDirect = localAccessDirect_;
    for (const auto& a : config_->Interface.Addresses) overlay.push_back(a.Masked().String());
    installed = localAccessRoutes_;
    hubKey = config_->Server.PublicKey;
    allowed = config_->Server.AllowedIPs;
    tunName = tunName_;
    if (running_) engine = device_;
  }
  // The frames pass a route whose network address is private; one that
  // reaches past its private block gets neither an allowed IP nor an OS route.
  std::set<std::string> unionSet;
  for (const auto& [owner, routes] : byOwner) {
    for (const auto& r : routes) {
      auto p = netip::ParsePrefix(r);
      if (p && validLocalAccessPrefix(p->Masked())) unionSet.insert(r);
    }
  }
  const std::vector<std::string> all(unionSet.begin(), unionSet.end());
  std::vector<std::string> lan;
  if (auto l = opts_.discoverLAN(tunName)) lan = std::move(*l);
  std::vector<std::string> wanted;
  for (const auto& r : all) {
    if (!routeOverlapsAny(r, lan)) wanted.push_back(r);
  }
  // A route two owners share goes direct when one of them is direct. One
  // that overlaps the overlay network stays with the hub: on a direct peer
  // it would outrank the hub peer's route to other members' addresses.
  std::map<std::string, OwnerKey> direct;
  for (const auto& [owner, routes] : byOwner) {
    wg::device::NoisePublicKey key;
    key.b = owner;
    if (routes.empty() || !engine || !hasDirectPath(key) || !engine->LookupPeer(key)) continue;
    for (const auto& r : routes) {
      if (unionSet.count(r) && !routeOverlapsAny(r, overlay)) direct.emplace(r, owner);
    }
  }

  auto hex = base64ToHex(hubKey);
  if (!hex) return base::Errorf("decode server public key: %w", hex.error());
  // Direct peers first, so that a route moving off the hub is never
  // without a peer; update_only, as a path that just went leaves no peer
  // to recreate (its end runs another sync).
  std::string text;
  std::map<OwnerKey, std::vector<std::string>> perPeer;
  for (const auto& [r, owner] : direct) perPeer[owner].push_back(r);
  for (const auto& [owner, routes] : perPeer) {
    text += base::Sprintf("public_key=%s\nupdate_only=true\n", base::HexEncode(owner));
    for (const auto& r : routes) text += base::Sprintf("allowed_ip=%s\n", r);
  }
  text += base::Sprintf("public_key=%s\nreplace_allowed_ips=true\n", *hex);
  if (allowed.empty()) {
    // What Start gives the hub peer without configured allowed IPs; the sync must not drop it.
    text += "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n";
  }
  for (const auto& a : allowed) text += base::Sprintf("allowed_ip=%s\n", a);
  for (const auto& r : all) {
    if (!direct.count(r)) text += base::Sprintf("allowed_ip=%s\n", r);
  }
  // A route a direct peer held that no owner shares any more leaves it; one
  // that moved to the hub or another peer has been taken over already.
  for (const auto& [r, owner] : wasDirect) {
    if (unionSet.count(r)) continue;
    text += base::Sprintf("public_key=%s\nupdate_only=true\nallowed_ip=-%s\n", base::HexEncode(owner), r);
  }
  if (!engine) return base::Error::New("device not started");
  if (auto e = engine->IpcSet(text)) return base::Errorf("apply tenant local-access routes to server peer: %w", e);
  {
    std::unique_lock l(mu_);
    localAccessDirect_ = std::move(direct);
  }

  auto has = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  for (const auto& r : installed) {
    if (has(wanted, r)) continue;
    if (auto e = removeRouteOS(tunName, r)) return base::Errorf("remove local-access route %s: %w", r, e);
  }
  for (const auto& r : wanted) {
    if (has(installed, r)) continue;
    if (auto e = addRouteOS(tunName, r)) return base::Errorf("add local-access route %s: %w", r, e);
  }
  std::unique_lock l(mu_);
  localAccessRoutes_ = std::move(wanted);
  return {};
}

void Device::onDirectPathChange() {
  std::lock_guard l(resyncMu_);
  if (resyncTask_.get_stop_token().stop_requested()) return;
  resyncPending_ = true;
  if (!resyncTask_.joinable()) {
    resyncTask_ = std::jthread([this](std::stop_token stop) { localAccessResyncLoop(stop); });
  }
  resyncCv_.notify_one();
}

void Device::localAccessResyncLoop(std::stop_token stop) {
  std::unique_lock l(resyncMu_);
  for (;;) {
    if (!resyncCv_.wait(l, stop, [&] { return resyncPending_; })) return;
    resyncPending_ = false;
    l.unlock();
    bool routed;
    {
      std::shared_lock m(mu_);
      routed = running_ && (!localAccessByOwner_.empty() || !localAccessDirect_.empty());
    }
    if (routed) {
      if (auto e = syncLocalAccessRoutes()) base::Logf("[TUN] Failed to sync local-access routes: %v", e);
    }
    l.lock();
  }
}

}  // namespace rodiravo::device
