/*
 * Runs one WireGuard engine on a Linux TUN device and turns its callbacks into hooks that a test
 * program can set. Node::Start picks the transport, creates the engine, installs the callbacks,
 * sets key and port, brings the engine up and then gives the TUN its address. Later changes reach
 * the engine as key=value text, and sends look the peer up by key first. Inbound payloads go
 * through deliver to a hook guarded by mu_, while the gate that judges NUSP senders has its own
 * mutex.
 */
#include "tools/testhub/node.hpp"

#include <cstdio>

#include "internal/base/command.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/device/wireguard/conn/std_bind.hpp"
#include "internal/device/wireguard/conn/tcp_bind.hpp"
#include "internal/device/wireguard/tun/native.hpp"
#include "tools/testhub/tls_hub_server.hpp"

namespace rodiravo::tools::testhub {

namespace wgd = wg::device;
using namespace std::chrono_literals;

namespace {

base::Error runIP(const std::vector<std::string>& args) {
  base::CommandOptions o;
  o.timeout = 10s;
  o.merge_stderr = true;
  auto r = base::RunCommand(base::Background(), "ip", args, o);
  return r ? base::Error{} : r.error();
}

}  // namespace

base::Result<wgd::NoisePublicKey> ParseKey(std::string_view hex) {
  wgd::NoisePublicKey k;
  if (auto e = k.FromHex(hex)) return base::Unexpected(base::Wrap(e, "bad key"));
  return k;
}

base::Result<std::unique_ptr<Node>> Node::Start(const NodeOptions& options) {
  // Parsed only to refuse a bad address before a TUN exists; the ip command below gets the
  // original text.
  auto prefix = base::netip::ParsePrefix(options.address);
  if (!prefix) return base::Unexpected(base::Wrap(prefix.error(), "overlay address"));
  auto tunDev = wg::tun::LinuxTun::Create(options.tunName, wg::tun::kDefaultMTU);
  if (!tunDev) return base::Unexpected(base::Wrap(tunDev.error(), "create TUN"));
  std::unique_ptr<Node> n(new Node());
  const wgd::Logger log = wgd::NewLogger(options.logLevel, "(" + options.name + ") ");
  std::shared_ptr<wg::conn::Bind> bind = wg::conn::NewStdNetBind();
  // A certificate wins over a fallback hub when both are set. With neither, the plain UDP bind is
  // used as it is.
  if (!options.tlsCert.empty()) {
    TLSHubOptions t;
    t.certFile = options.tlsCert;
    t.keyFile = options.tlsKey;
    bind = std::make_shared<TLSHubBind>(bind, t);
  } else if (!options.fallbackHub.empty()) {
    auto hub = base::netip::ParseAddrPort(options.fallbackHub);
    if (!hub) return base::Unexpected(base::Wrap(hub.error(), "fallback hub"));
    wg::conn::FallbackOptions f;
    f.caFile = options.fallbackCA;
    auto fb = wg::conn::NewFallbackBind(bind, f);
    fb->SetHub(*hub, options.fallbackHubName);
    bind = fb;
  }
  n->dev_ = wgd::NewDevice(*tunDev, bind, log);
  // The callbacks hold a raw pointer, which stays good when the unique_ptr goes to the caller,
  // because the Node itself does not move.
  Node* self = n.get();
  n->dev_->tunControlHandler = [self](const wgd::PeerPtr& p, std::span<const uint8_t> b) {
    self->deliver("tun-control", p, b);
  };
  n->dev_->nuspHandler = [self](const wgd::PeerPtr& p, std::span<const uint8_t> b) { self->deliver("nusp", p, b); };
  // Without a gate, or with an empty admitted, every sender passes. The local shared_ptr keeps the
  // gate alive through the call even if OnNUSPGate swaps it.
  n->dev_->nuspSenderAdmitted = [self](const wgd::Peer& p) {
    auto g = self->gate();
    return !g || !g->admitted || g->admitted(p.handshake.remoteStatic);
  };
  n->dev_->nuspRefusedHandler = [self](const wgd::PeerPtr& p, std::span<const uint8_t> head, uint64_t size) {
    if (auto g = self->gate(); g && g->refused) g->refused(p, head, size);
  };
  n->dev_->nuspDroppedHandler = [self](const wgd::PeerPtr& p, std::span<const uint8_t> head) {
    if (auto g = self->gate(); g && g->dropped) g->dropped(p, head);
  };

  auto key = wgd::newPrivateKey();
  if (!key) return base::Unexpected(base::Wrap(key.error(), "private key"));
  std::string text = "private_key=" + key->Hex() + "\n";
  text += base::Sprintf("listen_port=%d\n", static_cast<int>(options.listenPort));
  if (auto e = n->dev_->IpcSet(text)) return base::Unexpected(base::Wrap(e, "configure engine"));
  if (auto e = n->dev_->Up()) return base::Unexpected(base::Wrap(e, "engine up"));
  if (options.forward) {
    n->coordinator_ = std::make_shared<Coordinator>(*n->dev_);
    n->dev_->installP2PClient(n->coordinator_);
  }

  if (auto e = runIP({"addr", "add", options.address, "dev", options.tunName})) {
    return base::Unexpected(base::Wrap(e, "overlay address"));
  }
  // Linux combines the all and per-device values: the higher rp_filter applies, and send_redirects
  // is on if either is set, so both need 0. The per-device paths exist only once the TUN has been
  // created.
  if (options.forward) {
    // Forward between members; the TUN is both way in and way out, so no
    // redirects, and no reverse-path filter on the overlay's sources.
    for (const auto& [path, value] : std::vector<std::pair<std::string, std::string>>{
             {"/proc/sys/net/ipv4/ip_forward", "1"},
             {"/proc/sys/net/ipv4/conf/all/send_redirects", "0"},
             {"/proc/sys/net/ipv4/conf/" + options.tunName + "/send_redirects", "0"},
             {"/proc/sys/net/ipv4/conf/all/rp_filter", "0"},
             {"/proc/sys/net/ipv4/conf/" + options.tunName + "/rp_filter", "0"},
         }) {
      if (auto e = base::WriteFile(path, std::string_view(value), 0644)) return base::Unexpected(base::Wrap(e, "forwarding"));
    }
  }
  return n;
}

Node::~Node() { Close(); }

void Node::Close() {
  if (dev_) {
    dev_->Close();
    // Hook tasks may still be calling deliver through the raw pointer, so they must end before the
    // node's members are destroyed.
    dev_->WaitHookTasks();
  }
}

wgd::NoisePublicKey Node::PublicKey() const { return dev_->PublicKey(); }

uint16_t Node::ListenPort() { return dev_->ListenPort(); }

base::Error Node::Configure(const std::string& text) { return dev_->IpcSet(text); }

base::Error Node::SetPeer(const PeerConfig& peer) {
  std::string text = "public_key=" + peer.key.Hex() + "\n";
  if (!peer.endpoint.empty()) text += "endpoint=" + peer.endpoint + "\n";
  text += base::Sprintf("persistent_keepalive_interval=%d\n", peer.keepalive);
  text += "replace_allowed_ips=true\n";
  for (const auto& p : peer.allowedIPs) text += "allowed_ip=" + p + "\n";
  return dev_->IpcSet(text);
}

base::Result<std::string> Node::State() {
  auto text = dev_->IpcGet();
  if (!text) return text;
  // Private and preshared keys stay inside the node.
  std::string out;
  for (const auto& line : base::Split(*text, "\n")) {
    if (line.empty() || base::HasPrefix(line, "private_key=") || base::HasPrefix(line, "preshared_key=")) continue;
    out += line + "\n";
  }
  return out;
}

wgd::PeerPtr Node::lookup(const wgd::NoisePublicKey& key) const { return dev_->LookupPeer(key); }

base::Error Node::SendTUNControl(const wgd::NoisePublicKey& key, std::span<const uint8_t> payload) {
  auto p = lookup(key);
  if (!p) return base::Error::New("no such peer");
  p->SendTUNControl(payload);  // the engine logs what it refuses
  return {};
}

base::Error Node::SendNUSP(const wgd::NoisePublicKey& key, std::span<const uint8_t> payload) {
  auto p = lookup(key);
  if (!p) return base::Error::New("no such peer");
  return p->SendNUSPFragmented(payload, static_cast<int64_t>(wgd::MaxNUSPDatagramSize));
}

base::Error Node::SendNUSPDatagram(const wgd::NoisePublicKey& key, std::span<const uint8_t> datagram) {
  auto p = lookup(key);
  if (!p) return base::Error::New("no such peer");
  return p->SendNUSPDatagram(datagram);
}

void Node::OnMessage(std::function<void(const InboundMessage&)> fn) {
  std::lock_guard l(mu_);
  onMessage_ = std::move(fn);
}

void Node::OnNUSP(NUSPHook fn) {
  std::lock_guard l(mu_);
  onNUSP_ = std::move(fn);
}

void Node::OnNUSPGate(std::shared_ptr<const NUSPGate> g) {
  // A separate mutex, so a sender check does not wait for a message callback running under mu_.
  std::lock_guard l(gateMu_);
  gate_ = std::move(g);
}

std::shared_ptr<const Node::NUSPGate> Node::gate() const {
  std::lock_guard l(gateMu_);
  return gate_;
}

void Node::deliver(const char* kind, const wgd::PeerPtr& peer, std::span<const uint8_t> payload) {
  if (std::string_view(kind) == "nusp") {
    NUSPHook hook;
    {
      // Copy the hook under the lock and call it outside, so that it may itself call OnNUSP and a
      // slow hook holds up no setter.
      std::lock_guard l(mu_);
      hook = onNUSP_;
    }
    if (hook) return hook(peer, payload);
  }
  // NUSP payloads get here only when no hook is set. A null peer yields a default key.
  InboundMessage m{kind, peer ? peer->handshake.remoteStatic : wgd::NoisePublicKey{}, {payload.begin(), payload.end()}};
  std::lock_guard l(mu_);
  // Called with mu_ held, so messages arrive one at a time and the callback must not call
  // OnMessage or OnNUSP, which lock the same mutex.
  if (onMessage_) onMessage_(m);
}

}  // namespace rodiravo::tools::testhub
