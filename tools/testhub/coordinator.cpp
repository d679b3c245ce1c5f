#include "tools/testhub/coordinator.hpp"

#include "internal/base/random.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::tools::testhub {

namespace wgd = wg::device;
namespace netip = base::netip;

namespace {
// The engine asks isCoordinatorPeer and then hands the message over on the
// same receive task: this is how the sender travels with the message.
thread_local wgd::PeerPtr lastSender;

wgd::NoisePublicKey keyOf(const wgd::Peer& p) {
  std::shared_lock l(p.handshake.mutex);
  return p.handshake.remoteStatic;
}
}  // namespace

bool Coordinator::isCoordinatorPeer(const wgd::PeerPtr& peer) const {
  lastSender = peer;
  return peer != nullptr;
}

bool Coordinator::EnqueueMessage(std::unique_ptr<wgd::P2PMessage> msg) {
  wgd::PeerPtr from = std::move(lastSender);
  lastSender.reset();
  if (!msg || !from) return false;
  wgd::NoisePublicKey claimed;
  claimed.b = msg->PublicKey;
  if (claimed != keyOf(*from)) return false;
  handle(from, *msg);
  return true;
}

netip::AddrPort Coordinator::observed(const wgd::PeerPtr& peer) const {
  std::lock_guard l(peer->endpoint.mu);
  if (!peer->endpoint.val) return {};
  auto ap = netip::ParseAddrPort(peer->endpoint.val->DstToString());
  return ap ? *ap : netip::AddrPort();
}

std::array<uint8_t, 4> Coordinator::overlayOf(const wgd::NoisePublicKey& key) {
  auto text = dev_.IpcGet();
  if (!text) return {};
  bool mine = false;
  for (const auto& line : base::Split(*text, "\n")) {
    if (base::HasPrefix(line, "public_key=")) mine = line.substr(11) == key.Hex();
    if (mine && base::HasPrefix(line, "allowed_ip=") && line.size() > 14 && line.ends_with("/32")) {
      auto a = netip::ParseAddr(line.substr(11, line.size() - 14));
      if (a && a->Is4()) return a->As4();
    }
  }
  return {};
}

void Coordinator::send(const wgd::PeerPtr& to, const wgd::P2PMessage& m) { to->SendP2PControl(wgd::Encode(m)); }

wgd::P2PMessage Coordinator::relayAbout(const member& m, const std::array<uint8_t, 8>& nonce) {
  wgd::P2PMessage r;
  r.Subtype = wgd::P2PSubtypePunchRelay;
  r.TargetID = m.id;
  r.PublicKey = m.key.b;
  r.LocalIP = wgd::p2pWireIP(m.local.Addr());
  r.LocalPort = m.local.Port();
  const auto obs = observed(dev_.LookupPeer(m.key));
  r.ObservedIP = wgd::p2pWireIP(obs.Addr());
  r.ObservedPort = obs.Port();
  r.Nonce = nonce;
  const auto ip = overlayOf(m.key);
  r.Payload.assign(ip.begin(), ip.end());
  const auto c = wgd::EncodeP2PCandidatePayload(m.candidates);
  r.Payload.insert(r.Payload.end(), c.begin(), c.end());
  return r;
}

void Coordinator::handle(const wgd::PeerPtr& from, const wgd::P2PMessage& m) {
  wgd::NoisePublicKey key;
  key.b = m.PublicKey;
  switch (m.Subtype) {
    case wgd::P2PSubtypeRegister: {
      uint32_t id;
      {
        std::lock_guard l(mu_);
        auto& mem = members_[key];
        if (mem.id == 0) mem.id = nextID_++;
        mem.key = key;
        mem.local = netip::AddrPort(wgd::p2pAddrFromWire(m.LocalIP), m.LocalPort);
        mem.candidates = wgd::DecodeP2PCandidatePayload(m.Payload, 0);
        id = mem.id;
      }
      wgd::P2PMessage ack;
      ack.Subtype = wgd::P2PSubtypeRegisterAck;
      ack.TargetID = id;
      const auto obs = observed(from);  // the source of the datagram that carried the registration
      ack.ObservedIP = wgd::p2pWireIP(obs.Addr());
      ack.ObservedPort = obs.Port();
      send(from, ack);
      break;
    }
    case wgd::P2PSubtypePeerList: {
      std::vector<wgd::PeerListEntry> entries;
      std::vector<wgd::PeerNameEntry> names;
      {
        std::lock_guard l(mu_);
        if (!members_.contains(key)) return;
        for (const auto& [k, mem] : members_) {
          if (k == key) continue;
          wgd::PeerListEntry e;
          e.ID = mem.id;
          e.PublicKey = k;
          e.LocalAddr = mem.local;
          if (auto p = dev_.LookupPeer(k)) e.ObservedAddr = observed(p);
          e.P2PCapable = 1;
          entries.push_back(e);
          if (auto n = names_.find(k.Hex()); n != names_.end()) names.push_back({k, n->second});
        }
      }
      for (auto& e : entries) e.AssignedIP = overlayOf(e.PublicKey);
      for (size_t i = 0; i == 0 || i < entries.size(); i += wgd::MaxPeerListEntriesPerMessage) {
        const size_t n = std::min(wgd::MaxPeerListEntriesPerMessage, entries.size() - i);
        wgd::P2PMessage list;
        list.Subtype = wgd::P2PSubtypePeerList;
        list.Payload = wgd::EncodeP2PPeerList(std::span(entries).subspan(i, n));
        send(from, list);
      }
      if (!names.empty()) {
        wgd::P2PMessage nm;
        nm.Subtype = wgd::P2PSubtypePeerNames;
        nm.Payload = wgd::EncodeP2PPeerNames(names);
        send(from, nm);
      }
      break;
    }
    case wgd::P2PSubtypePunchRequest: {
      member a, b;
      {
        std::lock_guard l(mu_);
        auto ia = members_.find(key);
        if (ia == members_.end()) return;
        auto ib = std::find_if(members_.begin(), members_.end(), [&](const auto& kv) { return kv.second.id == m.TargetID; });
        if (ib == members_.end() || ib == ia) return;
        a = ia->second;
        b = ib->second;
      }
      auto peerB = dev_.LookupPeer(b.key);
      if (!peerB) return;
      std::array<uint8_t, 8> nonce;
      base::RandomBytes(nonce);
      send(from, relayAbout(b, nonce));
      send(peerB, relayAbout(a, nonce));
      break;
    }
    default:
      break;
  }
}

void Coordinator::SetName(const wgd::NoisePublicKey& key, const std::string& name) {
  std::lock_guard l(mu_);
  names_[key.Hex()] = name;
}

void Coordinator::Restart() {
  std::lock_guard l(mu_);
  members_.clear();
  nextID_ += 100;
}

std::vector<std::string> Coordinator::Members() {
  std::vector<member> ms;
  {
    std::lock_guard l(mu_);
    for (const auto& [_, m] : members_) ms.push_back(m);
  }
  std::vector<std::string> out;
  for (const auto& m : ms) {
    const auto ip = overlayOf(m.key);
    auto p = dev_.LookupPeer(m.key);
    std::vector<std::string> cands;
    for (const auto& c : m.candidates) cands.push_back(c.String());
    out.push_back(base::Sprintf("%d %s %s %s %s", m.id, m.key.Hex(), netip::AddrFrom4(ip).String(),
                                p ? observed(p).String() : std::string("-"), base::Join(cands, ",")));
  }
  return out;
}

}  // namespace rodiravo::tools::testhub
