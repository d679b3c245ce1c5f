/*
 * Drives both roles of an exit node: offering this host's internet to overlay peers through NAT,
 * and sending this host's own traffic through a chosen peer. The engine calls back through the
 * steps built here: ensureNAT keeps the offer working, and reconcileClient decides when
 * activateLocked or deactivateLocked changes the routes. Peers agree on a use by two-byte control
 * messages, answered in handleControl. The engine's mu guards the shared state, and methods ending
 * in Locked expect it held. The manager's mu_ is taken inside it, so code holding mu_ must not
 * wait for the engine's mu.
 */
#include "internal/device/exit_run.hpp"


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include "internal/base/command.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/format.hpp"
#include "internal/base/interfaces.hpp"
#include "internal/base/log.hpp"
#include "internal/base/random.hpp"
#include "internal/base/sockets.hpp"
#include "internal/base/strings.hpp"
#include "internal/device/exit/userspace_exit.hpp"
#include "internal/exitnode/nat.hpp"
#include "internal/exitnode/routes.hpp"

namespace rodiravo::device {

namespace wgd = wg::device;
namespace netip = base::netip;
using namespace std::chrono_literals;
using exit::exitEngine;

namespace {

constexpr const char* kZeroRoute = "0.0.0.0/0";

// The user-space exit forwarder as the guard holds it.
class userspaceForwarder final : public packetForwarder {
 public:
  explicit userspaceForwarder(std::unique_ptr<exit::userspaceExit> ux) : ux_(std::move(ux)) {}
  void inject(std::span<const uint8_t> pkt) override { ux_->inject(pkt); }
  void close() override { ux_->close(); }

 private:
  std::unique_ptr<exit::userspaceExit> ux_;
};

std::optional<netip::Addr> overlayV4(const wgd::DiscoveredPeer& p) {
  if (p.AssignedIP.Is4()) return p.AssignedIP;
  if (p.AssignedIP.Is4In6()) return p.AssignedIP.Unmap();
  return std::nullopt;
}

std::optional<netip::Addr> endpointAddr(std::string_view text) {
  auto ap = netip::ParseAddrPort(text);
  if (!ap) return std::nullopt;
  return ap->Addr().Unmap();
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::string senderHex(const wgd::PeerPtr& peer) {
  std::shared_lock hs(peer->handshake.mutex);
  return peer->handshake.remoteStatic.Hex();
}

int64_t unixSeconds(base::Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// One address of an interface with its prefix length, and the far end of a
// point-to-point link.
struct interfacePrefix {
  std::string name;
  bool up = false;
  bool pointToPoint = false;
  netip::Prefix prefix;
  bool masked = false;  // the system gave a mask (else prefix is the address alone)
  netip::Addr peer;
};

// Every IPv4 and IPv6 address of every interface, up or not.
std::vector<interfacePrefix> interfacePrefixes() {
  std::vector<interfacePrefix> out;
  auto list = base::ListInterfaces();
  if (!list) return out;
  for (const base::HostInterface& i : *list) {
    for (const base::InterfaceAddr& a : i.addrs) {
      if (!a.prefix.IsValid()) continue;
      out.push_back({i.name, i.up, i.pointToPoint, a.prefix, a.masked, i.pointToPoint ? a.peer : netip::Addr()});
    }
  }
  return out;
}

// Masked prefixes of the up, not point-to-point interfaces other than tun.
exitnode::OnLinkTest onLinkFunc(const std::string& tun) {
  // The networks are read once and shared by the copies of the returned function, so the test
  // keeps answering for the interfaces of that moment. activateLocked builds a new one on each run
  // and so sees a changed network.
  auto nets = std::make_shared<std::vector<netip::Prefix>>();
  for (const auto& i : interfacePrefixes()) {
    if (!i.masked || !i.up || i.pointToPoint || i.name == tun) continue;
    nets->push_back(i.prefix.Masked());
  }
  return [nets](const netip::Addr& a) {
    for (const auto& p : *nets) {
      if (p.Contains(a)) return true;
    }
    return false;
  };
}

// This host's own networks, what exit users must not reach: every
// interface's prefixes (so its LANs, their broadcasts and its own
// addresses), and the far ends of its point-to-point links. A prefix of
// length 0 would hide the whole internet; its address alone is kept.
std::vector<netip::Prefix> hostNetworkPrefixes() {
  std::vector<netip::Prefix> out;
  auto add = [&](const netip::Prefix& p) {
    if (p.IsValid() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  for (const auto& i : interfacePrefixes()) {
    const netip::Addr a = i.prefix.Addr();
    add(i.prefix.Bits() > 0 ? i.prefix.Masked() : netip::PrefixFrom(a, a.BitLen()));
    if (i.peer.IsValid()) add(netip::PrefixFrom(i.peer, i.peer.BitLen()));
  }
  return out;
}

// The socket does not block, so connect either ends at once or stays pending, and only the pending
// case waits, for at most limit. Nothing is sent: a completed handshake is the whole answer.
base::Error tcpConnect(const std::string& target, std::chrono::milliseconds limit) {
  auto ap = netip::ParseAddrPort(target);
  if (!ap || !ap->Addr().Unmap().Is4()) return base::Errorf("dial tcp4 %s: bad address", target);
  if (base::Error e = base::StartSockets()) return base::Errorf("dial tcp4 %s: %w", target, e);
  base::OwnedSocket fd(base::OpenNonBlockingSocket(AF_INET, SOCK_STREAM, 0));
  if (!fd.ok()) return base::Errorf("dial tcp4 %s: %s", target, base::SocketErrorText());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ap->Port());
  auto b = ap->Addr().Unmap().As4();
  std::memcpy(&sa.sin_addr, b.data(), 4);
  base::Error err;
  if (::connect(fd.s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (const int code = base::LastSocketError(); !base::SocketConnectPending(code)) {
      err = base::Errorf("dial tcp4 %s: %s", target, base::SocketErrorText(code));
    } else {
      pollfd p{fd.s, POLLOUT, 0};
      int n = base::PollSockets(&p, 1, static_cast<int>(limit.count()));
      // Writable does not yet mean connected, since a refused connect ends the wait too; SO_ERROR
      // tells them apart. If the poll itself failed, soerr is still 0 and the last socket error is
      // reported.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (n == 0) {
        err = base::Errorf("dial tcp4 %s: i/o timeout", target);
      } else if (n < 0 ||
                 ::getsockopt(fd.s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len) != 0 || soerr != 0) {
        err = base::Errorf("dial tcp4 %s: %s", target, base::SocketErrorText(soerr ? soerr : base::LastSocketError()));
      }
    }
  }
  return err;
}

}  // namespace

// Turns the key=value text of IpcGet into one record per public_key. Lines before the first
// public_key, lines without = and unknown keys are skipped, and a key that appears twice starts
// again from an empty record. A line over 64 KiB ends the parse, and the peers read up to then are
// returned.
std::map<std::string, ipcPeer> parseIPCPeers(std::string_view text) {
  std::map<std::string, ipcPeer> out;
  ipcPeer* cur = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.size() > 64 * 1024) break;
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "public_key") {
      // std::map does not move its nodes, so cur stays valid while later peers are added.
      cur = &(out[std::string(v)] = ipcPeer{});
      continue;
    }
    if (!cur) continue;
    if (k == "endpoint") {
      cur->endpoint = std::string(v);
    } else if (k == "allowed_ip") {
      cur->allowedIPs.emplace_back(v);
    } else if (k == "last_handshake_time_sec") {
      int64_t n = 0;
      bool ok = !v.empty();
      size_t i = (ok && (v[0] == '-' || v[0] == '+')) ? 1 : 0;
      if (i == v.size()) ok = false;
      // The bound is checked before the multiply, so n * 10 + 9 cannot overflow int64_t. One bad
      // character spoils the whole value: 1700 gives 1700 and -5 gives -5, but 17x, a lone sign
      // and an empty value give 0, which reconcileClient takes as no handshake.
      for (; ok && i < v.size(); ++i) {
        if (v[i] < '0' || v[i] > '9' || n > (INT64_MAX - 9) / 10) {
          ok = false;
          break;
        }
        n = n * 10 + (v[i] - '0');
      }
      cur->lastHandshake = ok ? (v[0] == '-' ? -n : n) : 0;
    }
  }
  return out;
}

// One reachable target is enough. They are tried in order with 4 seconds each, so two silent ones
// take about 8 seconds, too long to wait with the engine's mu held. The result is the last
// failure, or no probe target for an empty list.
base::Error probeInternet(const std::vector<std::string>& targets) {
  base::Error last = base::Error::New("no probe target");
  for (const auto& t : targets) {
    last = tcpConnect(t, 4000ms);
    if (!last) return {};
  }
  return last;
}

std::string routeSummary(const std::vector<exitnode::Route>& routes) {
  int t = 0, b = 0, r = 0;
  for (const auto& x : routes) {
    if (x.Kind == exitnode::kRouteTunnel) ++t;
    if (x.Kind == exitnode::kRouteBypass) ++b;
    if (x.Kind == exitnode::kRouteReject) ++r;
  }
  return base::Sprintf("%d tunnel, %d bypass, %d ipv6-block", t, b, r);
}

bool routeExists(const base::Error& e) {
  if (!e) return false;
  const std::string t = e.Text();
  return t.find("File exists") != std::string::npos || t.find("already exists") != std::string::npos;
}

// The engine holds these callbacks while exitRun holds the engine, so each captures a weak
// pointer; a strong one would close a cycle that keeps both alive. Once the record is gone a step
// does nothing, and enableOffer then reports success.
exit::ExitSteps exitRun::steps(const std::weak_ptr<exitRun>& weak) {
  exit::ExitSteps s;
  s.enableOffer = [weak](exitEngine& e) -> base::Error {
    if (auto r = weak.lock()) return r->enableOffer(e);
    return {};
  };
  s.ensureNAT = [weak](exitEngine& e) {
    if (auto r = weak.lock()) r->ensureNAT(e);
  };
  s.refreshOwn = [weak](exitEngine&) {
    if (auto r = weak.lock()) r->refreshOwnNetworks();
  };
  s.reconcileClient = [weak](exitEngine& e) {
    if (auto r = weak.lock()) r->reconcileClient(e);
  };
  s.queryDirectPeers = [weak](exitEngine&) {
    if (auto r = weak.lock()) r->queryDirectPeers();
  };
  s.deactivateLocked = [weak](exitEngine& e, const std::string& why) {
    if (auto r = weak.lock()) r->deactivateLocked(e, why);
  };
  s.onNewUser = [weak](exitEngine&, const netip::Addr& a) {
    if (auto r = weak.lock()) r->onNewUser(a);
  };
  return s;
}

ExitEngineFactory NewExitEngineFactory(exit::ExitEngineOptions opts) {
  return [opts = std::move(opts)](Device& m) -> std::shared_ptr<ExitEngine> {
    auto run = std::make_shared<exitRun>(m);
    exit::ExitEngineOptions o = opts;
    // The forward check runs a real command and sends real packets, so it is off when the caller
    // supplied its own host. This has to be read before o is moved into startExitEngine.
    run->checkForward_ = !o.host.has_value();
    if (!o.clock) o.clock = m.clock_;
    exit::ExitSteps real = exitRun::steps(run);
    if (!o.steps.enableOffer) o.steps.enableOffer = real.enableOffer;
    if (!o.steps.ensureNAT) o.steps.ensureNAT = real.ensureNAT;
    if (!o.steps.reconcileClient) o.steps.reconcileClient = real.reconcileClient;
    if (!o.steps.refreshOwn) o.steps.refreshOwn = real.refreshOwn;
    if (!o.steps.queryDirectPeers) o.steps.queryDirectPeers = real.queryDirectPeers;
    if (!o.steps.deactivateLocked) o.steps.deactivateLocked = real.deactivateLocked;
    if (!o.steps.onNewUser) o.steps.onNewUser = real.onNewUser;
    exit::startExitEngine(*run, std::move(o));
    return run;
  };
}

exitRun::~exitRun() {
  // The engine keeps a reference to us: it must not outlive this record.
  if (engine_) exit::stopExitEngine(*this);
  stopUserspaceExit();
  m_.exitGuard_->waitAnnouncements();
  (void)tasks_.Wait();
}

std::shared_ptr<exitEngine> exitRun::engine() const {
  std::lock_guard l(m_.exitMu_);
  return engine_;
}

void exitRun::go(std::function<void()> fn) { tasks_.Go(std::move(fn)); }

// ---- Manager access -------------------------------------------------------------

exitRun::cfgView exitRun::cfg() const {
  std::shared_lock l(m_.mu_);
  const config::Config& c = *m_.config_;
  cfgView v;
  v.hubKey = std::string(base::TrimSpace(c.Server.PublicKey));
  v.hubAllowed.assign(c.Server.AllowedIPs.begin(), c.Server.AllowedIPs.end());
  v.addresses.assign(c.Interface.Addresses.begin(), c.Interface.Addresses.end());
  v.mtu = static_cast<int>(c.Interface.MTU);
  return v;
}

std::string exitRun::hubHex() const {
  std::shared_lock l(m_.mu_);
  auto k = m_.config_->ServerKeyValue();
  return k ? k->Hex() : std::string();
}

std::shared_ptr<wgd::Device> exitRun::wg() const {
  std::shared_lock l(m_.mu_);
  return m_.device_;
}

std::vector<wgd::DiscoveredPeer> exitRun::listed() const {
  auto d = wg();
  if (!d) return {};
  auto* c = d->P2P();
  return c ? c->GetDiscoveredPeers() : std::vector<wgd::DiscoveredPeer>{};
}

std::optional<wgd::DiscoveredPeer> exitRun::discoveredByIP(const netip::Addr& a) const {
  for (auto& p : listed()) {
    if (auto ip = overlayV4(p); ip && *ip == a) return p;
  }
  return std::nullopt;
}

bool exitRun::direct(const wgd::DiscoveredPeer& p) const {
  return p.State == wgd::P2PState::Established && m_.hasDirectPath(p.PublicKey);
}

void exitRun::sendToDirectPeers(std::span<const uint8_t> msg) const {
  auto d = wg();
  if (!d || !d->P2P()) return;
  for (const auto& p : d->P2P()->GetDiscoveredPeers()) {
    if (!direct(p)) continue;
    if (auto peer = d->LookupPeer(p.PublicKey)) peer->SendTUNControl(msg);
  }
}

std::string exitRun::nameOf(const wgd::NoisePublicKey& k) const { return m_.getPeerHostname(k.Hex()); }

std::optional<std::map<std::string, ipcPeer>> exitRun::ipcPeers() const {
  // nullopt means that the device could not be asked, which is not the same as an empty map, a
  // device without peers.
  auto d = wg();
  if (!d) return std::nullopt;
  auto text = d->IpcGet();
  if (!text) return std::nullopt;
  return parseIPCPeers(*text);
}

std::string exitRun::configFilePath() { return m_.config_->FilePath(); }

bool exitRun::exitNodeEnabled() {
  std::shared_lock l(m_.mu_);
  return m_.config_->ExitNode.Enabled;
}

void exitRun::setGuardNewUser(std::function<void(const netip::Addr&)> fn) { m_.exitGuard_->setNewUser(std::move(fn)); }

void exitRun::setGuardSharing(bool on) { m_.exitGuard_->setSharing(on); }

void exitRun::publishExitEngine(std::shared_ptr<exitEngine> e) {
  std::lock_guard l(m_.exitMu_);
  engine_ = std::move(e);
  m_.exit_ = shared_from_this();
}

std::shared_ptr<exitEngine> exitRun::takeExitEngine() {
  // Locals are destroyed in reverse order, so self goes after the lock. If it held the last
  // reference, ~exitRun runs then and not under exitMu_.
  std::shared_ptr<ExitEngine> self;  // released after the lock
  std::lock_guard l(m_.exitMu_);
  if (m_.exit_.get() == this) self = std::move(m_.exit_);
  return std::move(engine_);
}

std::string exitRun::tunName() { return m_.GetTUNName(); }

bool exitRun::injectOutbound(std::span<const uint8_t> pkt) { return m_.injectOutbound(pkt); }

base::Error exitRun::sendTUNControl(const std::string& publicKey, std::span<const uint8_t> payload) {
  return m_.SendTUNControl(publicKey, payload);
}

bool exitRun::localAccessShared() { return m_.localAccessShared(); }

// The new-user callback is taken out first, so the guard reports no more users to a record that is
// being stopped. The engine stops before the waits at the end, because its steps could otherwise
// start further tasks behind them.
void exitRun::Stop() {
  m_.exitGuard_->setNewUser(nullptr);
  exit::stopExitEngine(*this);
  stopUserspaceExit();
  m_.exitGuard_->resetUsers();
  m_.exitGuard_->waitAnnouncements();
  (void)tasks_.Wait();
}

// ---- Offer ------------------------------------------------------------------------

std::vector<netip::Prefix> exitRun::overlaySources() {
  cfgView c = cfg();
  std::vector<netip::Prefix> out;
  auto add = [&](const netip::Prefix& p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  auto keep = [](const netip::Prefix& p) { return p.Addr().Is4() && p.Bits() >= 1 && p.Bits() <= 31; };
  for (const auto& s : c.hubAllowed) {
    auto p = netip::ParsePrefix(base::TrimSpace(s));
    if (p && keep(p->Masked())) add(p->Masked());
  }
  for (const auto& p : c.addresses) {
    if (keep(p.Masked())) add(p.Masked());
  }
  if (out.empty()) {
    for (const auto& p : c.addresses) {
      if (p.Addr().Is4()) add(netip::PrefixFrom(p.Addr(), 24).Masked());
    }
  }
  return out;
}

// The new forwarder is built before the swap, so a failed build leaves the guard as it was, and
// the old one is closed after it has been replaced. The callback keeps a bare Device pointer, so
// the forwarder must be closed before the manager goes; Stop and the destructor see to that.
base::Error exitRun::startUserspaceExitLocked() {
  Device* dev = &m_;
  auto ux = exit::newUserspaceExit(cfg().mtu, [dev](std::span<const uint8_t> pkt) { return dev->injectOutbound(pkt); });
  if (!ux) return base::Errorf("userspace exit: %w", ux.error());
  auto old = m_.exitGuard_->swapExit(std::make_shared<userspaceForwarder>(std::move(*ux)));
  if (old) old->close();
  return {};
}

void exitRun::stopUserspaceExit() {
  if (auto old = m_.exitGuard_->swapExit(nullptr)) old->close();
}

// Turns sharing on, or does nothing if it is on with its NAT in place. A failure puts its text in
// offerErr for fillStatus and leaves e.st unchanged, so an offer that is marked on but has no NAT
// is tried again by ensureNAT.
base::Error exitRun::enableOffer(exitEngine& e) {
  std::unique_lock lk(e.mu);
  if (e.st.Offer && e.st.NAT) return {};
  auto backend = e.natBackend();
  if (!backend) {
    e.offerErr = backend.error().Text();
    return backend.error();
  }
  const std::string tun = tunName();
  const auto sources = overlaySources();
  exitnode::NATState state;
  if (*backend == exitnode::kBackendUserspace) {
    if (auto err = startUserspaceExitLocked()) {
      e.offerErr = err.Text();
      return err;
    }
    state.Plan = {exitnode::kBackendUserspace, exitnode::kModeExit, tun, "host", sources, {}};
  } else {
    auto gw = exitnode::DefaultGateway(e.host, tun);
    if (!gw) {
      e.offerErr = "no default route: " + gw.error().Text();
      return base::Errorf("find uplink: %w", gw.error());
    }
    auto st = exitnode::EnableNAT(e.host, {*backend, exitnode::kModeExit, tun, gw->Interface, sources, {}});
    if (!st) {
      e.offerErr = st.error().Text();
      return st.error();
    }
    state = std::move(*st);
  }
  e.st.NAT = state;
  e.st.Offer = true;
  e.offerErr.clear();
  startForwardCheckLocked(e);
  // The host's own networks reach the guard before sharing is switched on, so sharing does not
  // start with an old list.
  m_.exitGuard_->setOwn(hostNetworkPrefixes());
  m_.exitGuard_->setSharing(true);
  base::Logf("[EXIT] Exit-node sharing ON: %s NAT for %v out of %s", state.Plan.Backend, state.Plan.Sources,
             state.Plan.Uplink);
  go([self = shared_from_this()] { self->announceOffer(true); });
  return {};
}

// Needs e.st.NAT to be set; both callers check it. The state is cleared on every path, also when
// DisableNAT returns an error, so a caller that wants the plan afterwards must copy it first.
base::Error exitRun::disableNATLocked(exitEngine& e) {
  if (e.st.NAT->Plan.Backend == exitnode::kBackendUserspace) {
    stopUserspaceExit();
    e.st.NAT.reset();
    return {};
  }
  exitnode::NATState copy = *e.st.NAT;
  // Removing the exit NAT must leave forwarding on while local access needs it.
  if (localAccessShared()) copy.PrevForward.clear();
  base::Error err = exitnode::DisableNAT(e.host, copy);
  e.st.NAT.reset();
  return err;
}

base::Error exitRun::disableOffer(exitEngine& e) {
  std::lock_guard lk(e.mu);
  e.st.Offer = false;
  e.offerErr.clear();
  // The new generation makes a forward check that is still running discard its result, so it
  // cannot bring back an error for an offer that is off.
  e.forwardGen += 1;
  e.forwardPending = false;
  e.forwardErr.clear();
  m_.exitGuard_->setSharing(false);
  m_.exitGuard_->resetUsers();
  base::Error err;
  if (e.st.NAT) err = disableNATLocked(e);
  base::Logf("[EXIT] Exit-node sharing OFF");
  go([self = shared_from_this()] { self->announceOffer(false); });
  return err;
}

base::Error exitRun::SetExitOffer(bool on) {
  auto e = engine();
  if (!e) return base::Error::New("tunnel is not running");
  base::Error err = on ? enableOffer(*e) : disableOffer(*e);
  e->save();
  return err;
}

void exitRun::refreshOwnNetworks() {
  // Addresses come and go (DHCP, a new LAN, a new uplink): users stay off
  // every current network, re-read each tick while sharing.
  if (!m_.exitGuard_->sharing()) return;
  auto nets = hostNetworkPrefixes();
  if (nets != m_.exitGuard_->own()) m_.exitGuard_->setOwn(std::move(nets));
}

// One pass that brings NAT back in line with the offer: it starts a missing one, restarts a lost
// user-space forwarder, follows a moved uplink or puts removed rules back. The client masquerade
// is looked at last, whatever the state of the offer.
void exitRun::ensureNAT(exitEngine& e) {
  std::unique_lock lk(e.mu);
  if (!e.st.NAT) {
    if (e.st.Offer) {
      // enableOffer locks e.mu itself, so the lock is let go here and taken again for the client
      // part below. The state may change in between, and ClientNAT is therefore read only after
      // relocking.
      lk.unlock();
      if (!enableOffer(e)) e.save();
      lk.lock();
    }
  } else if (e.st.NAT->Plan.Backend == exitnode::kBackendUserspace) {
    if (!m_.exitGuard_->hasExit()) {
      if (auto err = startUserspaceExitLocked()) base::Logf("[EXIT] Restarting the userspace exit failed: %v", err);
    }
  } else {
    auto gw = exitnode::DefaultGateway(e.host, tunName());
    // With no gateway, or one without an interface name, the pass goes on to the rule check below,
    // so a short loss of the default route does not tear the NAT down.
    if (gw && !gw->Interface.empty() && gw->Interface != e.st.NAT->Plan.Uplink) {
      base::Logf("[EXIT] Uplink changed %s -> %s; moving exit NAT", e.st.NAT->Plan.Uplink, gw->Interface);
      // Copied because disableNATLocked clears e.st.NAT. If EnableNAT then fails, NAT stays empty
      // while Offer stays on, and the next pass starts over through enableOffer.
      exitnode::NATPlan plan = e.st.NAT->Plan;
      (void)disableNATLocked(e);
      plan.Uplink = gw->Interface;
      auto st = exitnode::EnableNAT(e.host, plan);
      if (!st) {
        e.offerErr = st.error().Text();
        base::Logf("[EXIT] Re-enabling exit NAT failed: %v", st.error());
      } else {
        e.st.NAT = std::move(*st);
        startForwardCheckLocked(e);
      }
      e.saveLocked();
    } else {
      // A failed check is repeated on later passes until it succeeds, so the offer recovers by
      // itself once forwarding works again. A check that is still running is not doubled.
      if (!e.forwardErr.empty() && !e.forwardPending) startForwardCheckLocked(e);
      auto r = exitnode::EnsureNAT(e.host, &*e.st.NAT);
      if (!r) {
        base::Logf("[EXIT] Restoring exit NAT rules failed: %v", r.error());
      } else if (*r) {
        base::Logf("[EXIT] Exit NAT rules were removed externally; restored");
        e.saveLocked();
      }
    }
  }
  if (e.st.ClientNAT) {
    auto r = exitnode::EnsureNAT(e.host, &*e.st.ClientNAT);
    if (r && *r) base::Logf("[EXIT] Client masquerade rules restored");
  }
}

void exitRun::announceOffer(bool on) {
  const std::string hub = cfg().hubKey;
  if (!hub.empty()) {
    const uint8_t msg[2] = {4, static_cast<uint8_t>(on ? 1 : 0)};
    (void)m_.SendTUNControl(hub, msg);
  }
  const uint8_t status[2] = {11, static_cast<uint8_t>(on ? 1 : 0)};
  sendToDirectPeers(status);
}

void exitRun::queryDirectPeers() {
  const uint8_t q[2] = {10, 2};
  sendToDirectPeers(q);
}

void exitRun::onNewUser(const netip::Addr& a) {
  std::string name;
  if (auto p = discoveredByIP(a)) name = nameOf(p->PublicKey);
  base::Logf("[EXIT] Peer %s (%s) is using this device as its exit node", a.String(),
             name.empty() ? std::string("unknown host") : name);
}

// The second byte of a message is its value. Action 10 asks: 0 ends a use, 1 requests one, and
// another value, such as the 2 from queryDirectPeers, only asks for the state. Action 11 answers,
// with bit 0 for offering and bit 1 for granted. Messages from the hub, messages under two bytes
// and those from a sender whose key does not parse are dropped.
void exitRun::handleControl(const wgd::PeerPtr& peer, uint8_t action, std::span<const uint8_t> payload) {
  if (!peer || m_.isServerTUNControlPeer(peer)) return;
  wgd::NoisePublicKey key;
  if (key.FromHex(senderHex(peer)) || payload.size() < 2) return;
  auto e = engine();
  if (!e) return;
  std::string name = nameOf(key);
  if (name.empty()) name = "unknown host";
  const std::string who = peer->String();
  const uint8_t v = payload[1];
  if (action == 10) {
    bool offering;
    {
      std::lock_guard lk(e->mu);
      offering = e->st.Offer && e->st.NAT.has_value();
    }
    uint8_t flags = offering ? 1 : 0;
    if (v == 0) {
      base::Logf("[EXIT] Peer %s (%s) stopped using this device as exit node", who, name);
    } else if (v == 1) {
      if (offering) {
        base::Logf("[EXIT] Peer %s (%s) requested this device as exit node: granted", who, name);
        flags = 3;
      } else {
        base::Logf("[EXIT] Peer %s (%s) requested this device as exit node: refused (exit-node is off here)", who,
                   name);
      }
    }
    // Action 10 is answered whatever its value. While this device offers, a request gets 3 and a
    // query or a stop gets 1; while it does not, the answer is 0.
    const uint8_t answer[2] = {11, flags};
    peer->SendTUNControl(answer);
    return;
  }
  if (action == 11) {
    {
      std::lock_guard lk(e->mu);
      // offered keeps the last answer of each peer, whereas granted follows only the chosen one. 3
      // grants and 0 withdraws, but 1 leaves granted as it was, since it says only that the peer
      // offers.
      e->offered[key.b] = (v & 1) != 0;
      if (key.b == e->useKey && !e->st.Use.empty()) {
        if (v & 2) {
          e->granted = true;
        } else if (!(v & 1)) {
          e->granted = false;
        }
      }
    }
    e->poke();
  }
}

// ---- Use selection ----------------------------------------------------------------

std::string exitRun::currentUseIP() {
  auto e = engine();
  if (!e) return "";
  std::lock_guard l(e->mu);
  return e->st.Use;
}

std::string exitRun::ipForKey(const wgd::NoisePublicKey& key) {
  for (const auto& p : listed()) {
    if (p.PublicKey == key) {
      if (auto ip = overlayV4(p)) return ip->String();
    }
  }
  return "";
}

// Takes an overlay IPv4 address or a host name, compared without regard to case. Several matches
// are an error like none: two devices named nas must be told apart by address. A returned peer has
// an overlay IPv4 address, which is why UseExitNode can dereference overlayV4 without a check.
base::Result<wgd::DiscoveredPeer> exitRun::resolveTarget(const std::string& target) const {
  const std::string t(base::TrimSpace(target));
  if (t.empty()) return base::Error::New("missing exit node VPN IP");
  for (const auto& a : cfg().addresses) {
    if (a.Addr().String() == t) return base::Error::New("a device cannot be its own exit node");
  }
  auto d = wg();
  if (!d || !d->P2P()) return base::Error::New("peer discovery is not running");
  std::vector<wgd::DiscoveredPeer> hits;
  for (const auto& p : d->P2P()->GetDiscoveredPeers()) {
    auto ip = overlayV4(p);
    if (!ip) continue;
    const std::string name = nameOf(p.PublicKey);
    if (ip->String() == t || (!name.empty() && base::EqualFold(name, t))) hits.push_back(p);
  }
  if (hits.size() == 1) return hits[0];
  if (hits.size() > 1) return base::Errorf("%q matches %d peers; use the VPN IP", t, hits.size());
  return base::Errorf("no peer %s in this network (see `rodiravo peers`)", t);
}

// Tells the chosen peer, with action 10 and value 0, that its use ends. The peer is found by
// useKey, so callers must run this before they clear or replace that key.
void exitRun::releaseLocked(exitEngine& e) {
  wgd::NoisePublicKey k;
  k.b = e.useKey;
  if (k.IsZero()) return;
  auto d = wg();
  if (!d) return;
  if (auto p = d->LookupPeer(k)) {
    const uint8_t msg[2] = {10, 0};
    p->SendTUNControl(msg);
  }
}

void exitRun::setPhaseLocked(exitEngine& e, const exitnode::ClientPhase& p, const std::string& why) {
  if (p == e.phase && why == e.reason) return;
  if (!e.st.Use.empty() && p != exitnode::kPhaseOff) {
    if (why.empty()) {
      base::Logf("[EXIT] Exit node %s: %s", e.st.Use, p);
    } else {
      base::Logf("[EXIT] Exit node %s: %s (%s)", e.st.Use, p, why);
    }
  }
  e.setPhaseLocked(p, why);
}

// Selects the exit, then waits for the engine to bring it up. The routes are the work of
// reconcileClient; here the state is set, the engine is poked and the status is read every 250 ms.
// At the deadline the status is returned in whatever phase it is, so a wait of 0 gives a single
// look, and the selection stays. A refusal clears it.
base::Result<std::optional<exitnode::ExitUse>> exitRun::UseExitNode(const std::string& target,
                                                                    std::chrono::nanoseconds wait) {
  auto e = engine();
  if (!e) return base::Error::New("tunnel is not running");
  const std::string& os = e->host.OS;
  if (os != "darwin" && os != "linux" && os != "windows") {
    return base::Errorf("exit-node client mode is not supported on %s", os);
  }
  auto m = resolveTarget(target);
  if (!m) return m.error();
  const std::string a = overlayV4(*m)->String();
  {
    std::lock_guard lk(e->mu);
    // The old exit is taken down and told while useKey still names it. Choosing the current exit
    // again skips this block and the next, so a working connection is not interrupted.
    if (!e->st.Use.empty() && e->st.Use != a) {
      deactivateLocked(*e, "switching exit node");
      releaseLocked(*e);
    }
    if (e->st.Use != a) {
      e->st.Use = a;
      e->useKey = m->PublicKey.b;
      e->granted = false;
      e->disabledReason.clear();
      e->tickPanics = 0;
      // An earlier no from this peer would be taken as a refusal by the loop below, so it is
      // forgotten and the peer has to answer anew. Zeroed times let the next pass act at once
      // instead of sitting out the 30-second retry delay.
      e->offered.erase(m->PublicKey.b);
      e->retryAt = e->lastRequest = e->lastTry = {};
      e->phase = exitnode::kPhaseOff;
    }
    e->saveLocked();
  }
  const std::string name = nameOf(m->PublicKey);
  base::Logf("[EXIT] Exit node set to %s (%s)", a, name.empty() ? std::string("unknown host") : name);
  e->poke();
  const auto deadline = e->clock.Now() + std::chrono::duration_cast<base::Clock::WallTime::duration>(wait);
  for (;;) {
    std::optional<exitnode::ExitUse> st;
    bool refused = false;
    {
      std::lock_guard lk(e->mu);
      st = useStatusLocked(*e);
      auto it = e->offered.find(e->useKey);
      refused = it != e->offered.end() && !it->second;
    }
    if (!st) return base::Error::New("exit node was cleared");
    // Checked outside the block above because ClearExitNode locks e->mu itself.
    if (refused) {
      (void)ClearExitNode();
      return base::Errorf("%s has not enabled exit-node; run `sudo rodiravo exit-node on` on that device", a);
    }
    if (st->state == exitnode::kPhaseActive || e->clock.Now() >= deadline) return st;
    e->poke();
    (void)e->clock.SleepFor(base::Background(), 250ms);
  }
}

base::Error exitRun::ClearExitNode() {
  auto e = engine();
  if (!e) return base::Error::New("tunnel is not running");
  std::string was;
  {
    std::lock_guard lk(e->mu);
    was = e->st.Use;
    deactivateLocked(*e, "comeback");
    releaseLocked(*e);
    e->st.Use.clear();
    e->useKey = {};
    e->granted = false;
    e->disabledReason.clear();
    e->tickPanics = 0;
    e->phase = exitnode::kPhaseOff;
    e->reason.clear();
    e->saveLocked();
  }
  if (!was.empty()) base::Logf("[EXIT] Stopped using exit node %s; normal routing restored", was);
  return {};
}

// One pass over the client side: it gathers what is known of the chosen peer, asks NextPhase, and
// installs or removes routes to match. In the active phase activateLocked runs again on each pass,
// which is how changed endpoints, gateways and networks are followed.
void exitRun::reconcileClient(exitEngine& e) {
  std::lock_guard lk(e.mu);
  const auto now = e.clock.Now();
  if (e.st.Use.empty()) {
    if (!e.st.Routes.empty()) deactivateLocked(e, "not in use");
    return;
  }
  auto useAddr = netip::ParseAddr(e.st.Use);
  if (!useAddr) {
    e.st.Use.clear();
    return;
  }
  auto m = discoveredByIP(*useAddr);
  bool isDirect = false;
  base::Clock::WallTime hs{};
  std::optional<bool> offer;
  std::optional<std::map<std::string, ipcPeer>> peers;
  if (m) {
    // The same overlay address can turn up with another key. A grant belongs to the key that gave
    // it, so it is dropped here.
    if (m->PublicKey.b != e.useKey) {
      e.useKey = m->PublicKey.b;
      e.granted = false;
    }
    if (auto it = e.offered.find(e.useKey); it != e.offered.end()) offer = it->second;
    peers = ipcPeers();
    auto d = wg();
    wgd::PeerPtr peer = d ? d->LookupPeer(m->PublicKey) : nullptr;
    isDirect = direct(*m) && peer;
    if (isDirect && peers) {
      auto it = peers->find(m->PublicKey.Hex());
      if (it != peers->end() && it->second.lastHandshake > 0) {
        hs = base::Clock::WallTime(std::chrono::seconds(it->second.lastHandshake));
      }
    }
    // Losing the direct path voids the grant, and a new attempt at one starts at most once in 10
    // seconds, as a task outside the engine's mu. With a direct path but no grant, the request
    // (10, 1) is sent again after 5 seconds or more, until an answer with bit 1 arrives.
    if (!isDirect) {
      e.granted = false;
      if (now - e.lastTry > 10s) {
        e.lastTry = now;
        const uint32_t id = m->ID;
        go([d, id] {
          if (d && d->P2P()) (void)d->P2P()->tryP2PByID(id);
        });
      }
    } else if (!e.granted && now - e.lastRequest >= 5s) {
      e.lastRequest = now;
      if (peer) {
        const uint8_t msg[2] = {10, 1};
        peer->SendTUNControl(msg);
      }
    }
  }
  auto next = exitnode::NextPhase(m.has_value(), isDirect, hs, offer, e.granted, now);
  if (next.phase != exitnode::kPhaseActive) {
    if (!e.st.Routes.empty() || e.allowedSet) deactivateLocked(e, next.reason);
    setPhaseLocked(e, next.phase, next.reason);
    return;
  }
  if (now < e.retryAt) return;
  base::Error err = activateLocked(e, *m, peers ? *peers : std::map<std::string, ipcPeer>{});
  if (err) {
    e.retryAt = now + 30s;
    deactivateLocked(e, err.Text());
    setPhaseLocked(e, exitnode::kPhaseStandby, err.Text());
    return;
  }
  setPhaseLocked(e, exitnode::kPhaseActive, "");
}

// ---- Activation -----------------------------------------------------------------

void exitRun::deleteRoutesLocked(exitEngine& e, const std::function<bool(const exitnode::Route&)>& sel) {
  // Removes the selected routes in the reverse order of their installation. The commands are built
  // from RouteTun and RouteGW, the values the routes were installed with, so activateLocked must
  // delete before it stores new ones there. A failed removal is logged, and the route leaves the
  // list all the same.
  std::vector<exitnode::Route> keep;
  for (auto it = e.st.Routes.rbegin(); it != e.st.Routes.rend(); ++it) {
    if (!sel(*it)) continue;
    auto cmd = exitnode::routeCmd(e.host.OS, it->Dst, it->Kind, false, e.st.RouteTun, e.st.RouteGW);
    if (!cmd) continue;
    auto r = e.host.Run(*cmd);
    if (r.err) base::Logf("[EXIT] Warning: removing %s: %v", it->Dst.String(), r.err);
  }
  for (const auto& r : e.st.Routes) {
    if (!sel(r)) keep.push_back(r);
  }
  e.st.Routes = std::move(keep);
}

void exitRun::enableClientNATLocked(exitEngine& e, const std::string& tun) {
  // Masquerades LAN hosts behind this device, using its first IPv4 address. This is an extra:
  // without an address or a backend, or when EnableNAT fails, ClientNAT stays empty, the
  // activation still succeeds, and a later run of activateLocked tries again.
  netip::Addr own;
  for (const auto& p : cfg().addresses) {
    if (p.Addr().Is4()) {
      own = p.Addr();
      break;
    }
  }
  if (!own.IsValid()) return;
  auto backend = exitnode::DetectBackend(e.host);
  if (!backend) return;
  auto st = exitnode::EnableNAT(e.host, {*backend, exitnode::kModeClient, tun, "", {}, own});
  if (!st) {
    base::Logf("[EXIT] Note: LAN hosts behind this device will not use the exit node (masquerade failed: %v)",
               st.error());
    return;
  }
  e.st.ClientNAT = std::move(*st);
}

void exitRun::startForwardCheckLocked(exitEngine& e) {
  // Each start takes a new generation, which also outdates a check still running. Where no check
  // applies, the old pending mark and error have to be cleared, or fillStatus would go on showing
  // the offer as off.
  e.forwardGen += 1;
  if (!checkForward_ || !e.st.NAT || e.st.NAT->Plan.Backend == exitnode::kBackendUserspace) {
    e.forwardPending = false;
    e.forwardErr.clear();
    return;
  }
  e.forwardPending = true;
  const uint64_t gen = e.forwardGen;
  const exitnode::NATPlan plan = e.st.NAT->Plan;
  std::weak_ptr<exitEngine> weak = e.shared_from_this();
  go([self = shared_from_this(), weak, gen, plan] {
    base::Error err = self->checkForward(plan);
    auto eng = weak.lock();
    if (!eng) return;
    std::lock_guard lk(eng->mu);
    if (gen != eng->forwardGen) return;
    eng->forwardPending = false;
    const std::string was = eng->forwardErr;
    eng->forwardErr = err ? err.Text() : "";
    if (err && was != eng->forwardErr) base::Logf("[EXIT] Warning: exit-node sharing does not work: %v", err);
    if (!err && !was.empty()) base::Logf("[EXIT] Forwarded traffic leaves by %s again", plan.Uplink);
  });
}

namespace {

// Internet checksum over the pseudo header (both addresses, protocol 6, segment length) and the
// segment, in big-endian 16-bit words with an odd last byte padded by zero. Carries are folded
// until none is left: 0x2fffe becomes 0x10000 and then 1, so one fold would not do. The checksum
// field inside seg must be zero on entry.
uint16_t tcpChecksum(const std::array<uint8_t, 4>& src, const std::array<uint8_t, 4>& dst,
                     std::span<const uint8_t> seg) {
  uint32_t acc = 0;
  auto add = [&](const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) acc += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) acc += static_cast<uint32_t>(p[n - 1] << 8);
  };
  add(src.data(), 4);
  add(dst.data(), 4);
  acc += 6 + static_cast<uint32_t>(seg.size());
  add(seg.data(), seg.size());
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(~acc);
}

// An IPv4 TCP segment without options or data.
std::vector<uint8_t> tcpPacket(const netip::Addr& src, uint16_t sport, const netip::Addr& dst, uint16_t dport,
                               uint32_t seq, uint32_t ack, uint8_t flags) {
  std::vector<uint8_t> p(40, 0);
  p[0] = 0x45;
  p[3] = 40;
  p[6] = 0x40;  // don't fragment
  p[8] = 64;
  p[9] = 6;
  const auto s4 = src.As4(), d4 = dst.As4();
  std::memcpy(&p[12], s4.data(), 4);
  std::memcpy(&p[16], d4.data(), 4);
  uint32_t acc = 0;
  for (size_t i = 0; i < 20; i += 2) acc += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  const uint16_t ipsum = static_cast<uint16_t>(~acc);
  p[10] = static_cast<uint8_t>(ipsum >> 8);
  p[11] = static_cast<uint8_t>(ipsum);
  uint8_t* t = &p[20];
  t[0] = static_cast<uint8_t>(sport >> 8);
  t[1] = static_cast<uint8_t>(sport);
  t[2] = static_cast<uint8_t>(dport >> 8);
  t[3] = static_cast<uint8_t>(dport);
  for (int i = 0; i < 4; ++i) {
    t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    t[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
  }
  t[12] = 5 << 4;
  t[13] = flags;
  t[14] = 0xfa;  // window 64240
  t[15] = 0xf0;
  // Has to come last: it covers the ports, sequence numbers, flags and window written above, and a
  // field changed after it would get the segment dropped as corrupt.
  const uint16_t sum = tcpChecksum(s4, d4, {t, 20});
  t[16] = static_cast<uint8_t>(sum >> 8);
  t[17] = static_cast<uint8_t>(sum);
  return p;
}

// The device the kernel chose in `ip route get` output ("... dev X ...").
std::string routeDevice(const std::string& out) {
  const auto f = base::Fields(out);
  for (size_t i = 0; i + 1 < f.size(); ++i) {
    if (f[i] == "dev") return std::string(f[i + 1]);
  }
  return "";
}

}  // namespace

// What a user's traffic meets: a SYN from an overlay source, written into
// the TUN as if a peer had sent it, must be routed out of the uplink the
// NAT was planned for and be answered (SYN-ACK or reset) through it.
base::Error exitRun::checkForward(const exitnode::NATPlan& plan) {
  std::shared_ptr<exitGuardTUN> tun;
  {
    std::shared_lock l(m_.mu_);
    tun = std::dynamic_pointer_cast<exitGuardTUN>(m_.tunDev_);
  }
  if (!tun) return {};  // no host TUN to forward from
  netip::Addr src;
  for (const auto& p : plan.Sources) {
    if (!p.Addr().Is4() || p.Bits() < 1 || p.Bits() > 30) continue;
    auto b = p.Masked().Addr().As4();
    uint32_t v = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                 static_cast<uint32_t>(b[2]) << 8 | b[3];
    v |= (p.Bits() == 32 ? 0u : (0xffffffffu >> p.Bits())) - 1;  // the last host of the range
    src = netip::AddrFrom4({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    break;
  }
  if (!src.IsValid()) return {};
  std::vector<std::string> targets = m_.opts_.exitProbeTargets;
  if (targets.empty()) targets = {"1.1.1.1:443", "8.8.8.8:443"};
  base::Error last = base::Error::New("no probe target");
  for (const auto& t : targets) {
    auto ap = netip::ParseAddrPort(t);
    if (!ap || !ap->Addr().Is4()) continue;
    const netip::Addr dst = ap->Addr();
    // Policy routing or a more specific route may send users elsewhere.
    base::CommandOptions co;
    co.timeout = 5s;
    co.merge_stderr = true;
    auto rt = base::RunCommand(base::Background(), "ip",
                               {"-4", "route", "get", dst.String(), "from", src.String(), "iif", plan.Tun}, co);
    if (rt) {
      const std::string dev = routeDevice(rt->stdout_text);
      if (!dev.empty() && dev != plan.Uplink) {
        return base::Errorf("forwarded traffic to %s leaves by %s, not by the uplink %s", dst.String(), dev,
                            plan.Uplink);
      }
    }
    auto probe = std::make_shared<forwardProbe>();
    probe->src = src;
    probe->dst = dst;
    probe->sport = static_cast<uint16_t>(40000 + base::RandomU32() % 20000);
    probe->dport = ap->Port();
    const uint32_t seq = base::RandomU32();
    // The guard has to know the probe before the SYN is written, or a quick answer could go
    // uncounted. The ways out below take it back.
    m_.exitGuard_->setProbe(probe);
    bool answered = false;
    // The same SYN (flag 0x02) goes out up to three times, 1.5 seconds apart, so one lost packet
    // does not fail the check. A silent target costs about 4.5 seconds.
    for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
      if (auto err = tun->writeHost(tcpPacket(src, probe->sport, dst, probe->dport, seq, 0, 0x02))) {
        m_.exitGuard_->setProbe(nullptr);
        return base::Errorf("forward check: %w", err);
      }
      const auto end = std::chrono::steady_clock::now() + 1500ms;
      while (std::chrono::steady_clock::now() < end && probe->answers.load() == 0) {
        if (!engine()) break;  // stopping: the answer no longer matters
        std::this_thread::sleep_for(20ms);
      }
      answered = probe->answers.load() > 0;
    }
    m_.exitGuard_->setProbe(nullptr);
    // A reset passes as well as a SYN-ACK, because either shows that packets travel both ways. The
    // closing reset (0x04) carries seq + 1, as the SYN used up one sequence number.
    if (answered) {
      // A SYN-ACK leaves a half-open connection at the target: reset it.
      if (probe->flags.load() & 0x02) (void)tun->writeHost(tcpPacket(src, probe->sport, dst, probe->dport, seq + 1, 0, 0x04));
      return {};
    }
    last = base::Errorf("no answer from %s through the uplink %s: forwarded traffic does not get out (is another "
                        "firewall dropping it?)",
                        t, plan.Uplink);
  }
  return last;
}

void exitRun::startProbeLocked(exitEngine& e) {
  // Tests the internet through the new routes in a task. The generation and the exit's address tie
  // the result to this activation, and finishProbeLocked drops it if either has changed. A failure
  // shows up in the log and the status; the routes stay.
  e.probeGen += 1;
  e.probeErr.clear();
  const uint64_t gen = e.probeGen;
  const std::string use = e.st.Use;
  std::vector<std::string> targets = m_.opts_.exitProbeTargets;
  if (targets.empty()) targets = {"1.1.1.1:443", "8.8.8.8:443"};
  std::weak_ptr<exitEngine> weak = e.shared_from_this();
  go([self = shared_from_this(), weak, gen, use, targets] {
    base::Error err = probeInternet(targets);
    if (auto eng = weak.lock()) {
      std::lock_guard lk(eng->mu);
      self->finishProbeLocked(*eng, gen, use, err);
    }
  });
}

void exitRun::finishProbeLocked(exitEngine& e, uint64_t gen, const std::string& use, const base::Error& err) {
  if (gen != e.probeGen || use != e.st.Use) return;
  if (err) {
    e.probeErr = "routes are in but the internet is not reachable through the exit (" + err.Text() +
                 "); check NAT/forwarding on the exit device";
    base::Logf("[EXIT] Warning: exit node %s: %s", use, e.probeErr);
  } else {
    e.probeErr.clear();
    base::Logf("[EXIT] Exit node %s: internet reachable through the exit", use);
  }
}

base::Error exitRun::activateLocked(exitEngine& e, const wgd::DiscoveredPeer& m,
                                    const std::map<std::string, ipcPeer>& peers) {
  const std::string tun = tunName();
  exitnode::Gateway gw;
  // When no default route is found, the gateway recorded by an earlier run serves, so an exit in
  // use survives a short gap. With neither, bypass routes would have nowhere to lead, and the
  // activation fails.
  if (auto g = exitnode::DefaultGateway(e.host, tun)) {
    gw = *g;
  } else if (e.st.RouteGW.Interface.empty() && !e.st.RouteGW.Addr.IsValid()) {
    return base::Errorf("cannot find the physical default route: %v", g.error());
  } else {
    gw = e.st.RouteGW;
  }
  const std::string k = m.PublicKey.Hex();
  const bool fresh = e.st.Routes.empty();
  // Bypass routes lead through the physical gateway. When that changes they are removed with the
  // old values, and DiffRoutes then finds them absent and has them added through the new gateway.
  if (!fresh && (!(gw == e.st.RouteGW) || tun != e.st.RouteTun)) {
    base::Logf("[EXIT] Default route changed (%s via %s -> %s via %s); re-pinning tunnel endpoints",
               e.st.RouteGW.Addr.IsValid() ? e.st.RouteGW.Addr.String() : std::string(), e.st.RouteGW.Interface,
               gw.Addr.IsValid() ? gw.Addr.String() : std::string(), gw.Interface);
    deleteRoutesLocked(e, [](const exitnode::Route& r) { return r.Kind == exitnode::kRouteBypass; });
  }
  // Bypass addresses: engine endpoints (the hub's and the exit's pinned), then listed members' addresses.
  const std::string hub = hubHex();
  // Without a bypass, packets to these endpoints would follow the tunnel routes into the very
  // tunnel they carry. addrs gets them all; pinned repeats those of the hub and the exit, whose
  // routes must succeed further down.
  std::vector<netip::Addr> addrs, pinned;
  for (const auto& [key, p] : peers) {
    auto a = endpointAddr(p.endpoint);
    if (!a) continue;
    addrs.push_back(*a);
    if (key == hub || key == k) pinned.push_back(*a);
  }
  for (const auto& p : listed()) {
    std::vector<netip::AddrPort> all = {p.ObservedAddr, p.LocalAddr};
    all.insert(all.end(), p.CandidateAddrs.begin(), p.CandidateAddrs.end());
    for (const auto& ap : all) {
      if (!ap.IsValid()) continue;
      netip::Addr a = ap.Addr().Unmap();
      if (exitnode::IsInternet(a)) addrs.push_back(a);
    }
  }
  auto onLink = onLinkFunc(tun);
  const bool block6 = exitnode::CanBlockIPv6(pinned, onLink);
  if (!block6 && fresh) {
    base::Logf("[EXIT] Warning: the hub or exit peer is reached over IPv6; IPv6 is not blocked and may bypass the exit node");
  }
  std::vector<netip::Prefix> overlay;
  for (const auto& s : cfg().hubAllowed) {
    auto p = netip::ParsePrefix(base::TrimSpace(s));
    if (p && p->Bits() >= 1) overlay.push_back(p->Masked());
  }
  const auto plan = exitnode::PlanClientRoutes(addrs, onLink, overlay, block6, 0);
  if (fresh) {
    if (auto it = peers.find(hub); it != peers.end()) e.st.ServerHadV4Default = contains(it->second.allowedIPs, kZeroRoute);
  }
  const auto diff = exitnode::DiffRoutes(e.st.Routes, plan);
  for (const auto& r : diff.del) {
    deleteRoutesLocked(e, [&](const exitnode::Route& x) { return x.Dst == r.Dst && x.Kind == r.Kind; });
  }
  e.st.RouteTun = tun;
  e.st.RouteGW = gw;
  auto mp = peers.find(k);
  if (mp == peers.end() || !contains(mp->second.allowedIPs, kZeroRoute)) {
    auto d = wg();
    base::Error err = d ? d->IpcSet(base::Sprintf("public_key=%s\nupdate_only=true\nallowed_ip=%s\n", k, kZeroRoute))
                        : base::Error::New("device not started");
    if (err) return base::Errorf("route 0.0.0.0/0 to the exit peer: %v", err);
    e.allowedSet = true;
  }
  bool changed = !diff.del.empty();
  for (const auto& r : diff.add) {
    base::Error err;
    auto cmd = exitnode::routeCmd(e.host.OS, r.Dst, r.Kind, true, tun, gw);
    if (!cmd) {
      err = cmd.error();
    } else {
      err = e.host.Run(*cmd).err;
      if (routeExists(err)) {
        // A bypass that exists already is used as it is and not recorded, so deactivation does not
        // remove a route that this run did not add.
        if (r.Kind == exitnode::kRouteBypass) continue;
        // An existing tunnel or blocking route is replaced, as it may lead elsewhere. The delete
        // drops -interface and the value after it, so that it is not tied to our TUN and can match
        // the route on another interface.
        if (auto del = exitnode::routeCmd(e.host.OS, r.Dst, r.Kind, false, tun, gw)) {
          std::vector<std::string> args;
          for (size_t i = 0; i < del->Args.size(); ++i) {
            if (del->Args[i] == "-interface") {
              ++i;
              continue;
            }
            args.push_back(del->Args[i]);
          }
          del->Args = std::move(args);
          (void)e.host.Run(*del);
        }
        err = e.host.Run(*cmd).err;
      }
    }
    // A missing tunnel route would let part of the traffic bypass the exit, and a missing pin
    // would send the tunnel's own packets into the tunnel, so both end the activation. Other
    // failures only warn; the route stays out of e.st.Routes, and a later run finds it absent and
    // tries again.
    if (err) {
      if (r.Kind == exitnode::kRouteTunnel) return base::Errorf("install %s via %s: %v", r.Dst.String(), tun, err);
      if (r.Kind == exitnode::kRouteBypass &&
          std::find(pinned.begin(), pinned.end(), r.Dst.Addr()) != pinned.end()) {
        return base::Errorf("pin %s to the physical gateway: %v", r.Dst.Addr().String(), err);
      }
      base::Logf("[EXIT] Warning: %s: %v", r.Dst.String(), err);
      continue;
    }
    e.st.Routes.push_back(r);
    changed = true;
  }
  if (e.host.OS == "linux" && !e.st.ClientNAT) enableClientNATLocked(e, tun);
  if (fresh) {
    base::Logf("[EXIT] Internet traffic now goes through exit node %s (endpoint %s, gateway %s via %s, routes %s)",
               e.st.Use, mp == peers.end() ? std::string() : mp->second.endpoint,
               gw.Addr.IsValid() ? gw.Addr.String() : std::string(), gw.Interface, routeSummary(e.st.Routes));
    startProbeLocked(e);
  }
  if (changed || fresh) e.saveLocked();
  return {};
}

void exitRun::deactivateLocked(exitEngine& e, const std::string& why) {
  if (e.st.Routes.empty() && !e.st.ClientNAT && !e.allowedSet) return;
  deleteRoutesLocked(e, [](const exitnode::Route& r) { return r.Kind != exitnode::kRouteBypass; });
  if (auto d = wg()) {
    const std::string hub = hubHex();
    if (auto peers = ipcPeers()) {
      for (const auto& [key, p] : *peers) {
        if (key == hub || !contains(p.allowedIPs, kZeroRoute)) continue;
        std::string text = base::Sprintf("public_key=%s\nupdate_only=true\nreplace_allowed_ips=true\n", key);
        for (const auto& a : p.allowedIPs) {
          if (a != kZeroRoute) text += "allowed_ip=" + a + "\n";
        }
        if (auto err = d->IpcSet(text)) base::Logf("[EXIT] Warning: removing 0.0.0.0/0 from peer: %v", err);
      }
    }
    if (e.st.ServerHadV4Default && !hub.empty()) {
      (void)d->IpcSet(base::Sprintf("public_key=%s\nupdate_only=true\nallowed_ip=%s\n", hub, kZeroRoute));
    }
  }
  e.allowedSet = false;
  e.st.ServerHadV4Default = false;
  deleteRoutesLocked(e, [](const exitnode::Route&) { return true; });
  if (e.st.ClientNAT) {
    (void)exitnode::DisableNAT(e.host, *e.st.ClientNAT);
    e.st.ClientNAT.reset();
  }
  if (why == "comeback") e.granted = false;
  // A probe still running belongs to routes that are gone; the new generation drops its result.
  e.probeGen += 1;
  e.probeErr.clear();
  base::Logf("[EXIT] Normal routing restored (%s)", why);
  e.saveLocked();
}

// ---- Status ---------------------------------------------------------------------

std::optional<exitnode::ExitUse> exitRun::useStatusLocked(exitEngine& e) {
  // A chosen exit whose phase is still off is shown as pending. The probe's error fills the reason
  // only while active and when there is no other. The path is offline for a peer that is not
  // listed, relay for a listed one, and direct once a direct path exists.
  if (!e.st.Use.empty()) {
    exitnode::ExitUse u;
    u.ip = e.st.Use;
    u.state = e.phase == exitnode::kPhaseOff ? std::string(exitnode::kPhasePending) : e.phase;
    u.reason = e.reason;
    if (e.phase == exitnode::kPhaseActive && u.reason.empty()) u.reason = e.probeErr;
    u.since = unixSeconds(e.since);
    u.path = "offline";
    if (auto a = netip::ParseAddr(e.st.Use)) {
      if (auto m = discoveredByIP(*a)) {
        u.public_key = m->PublicKey.Hex();
        u.hostname = nameOf(m->PublicKey);
        u.path = "relay";
        if (direct(*m)) {
          u.path = "direct";
          if (m->Endpoint) u.endpoint = m->Endpoint->DstToString();
        }
      }
    }
    return u;
  }
  if (!e.disabledReason.empty()) {
    exitnode::ExitUse u;
    u.state = "disabled";
    u.reason = e.disabledReason;
    u.since = unixSeconds(e.since);
    u.path = "offline";
    return u;
  }
  return std::nullopt;
}

std::optional<exitnode::ExitUse> exitRun::useStatus(exitEngine& e) {
  std::lock_guard lk(e.mu);
  return useStatusLocked(e);
}

void exitRun::fillStatus(exitnode::ExitNodeStatus& s) {
  auto e = engine();
  if (!e) return;
  std::map<std::array<uint8_t, 32>, bool> offered;
  {
    std::lock_guard lk(e->mu);
    s.offering = e->st.Offer && e->st.NAT.has_value();
    if (e->st.NAT) s.backend = e->st.NAT->Plan.Backend;
    s.offer_error = e->offerErr;
    // On only once forwarded traffic was seen to get out.
    if (s.offering && e->forwardPending) {
      // Changes only the reported status; the offer and its NAT stay as they are. An error from
      // offerErr takes precedence over the text of the check.
      s.offering = false;
      if (s.offer_error.empty()) s.offer_error = "checking that forwarded traffic gets out";
    } else if (s.offering && !e->forwardErr.empty()) {
      s.offering = false;
      if (s.offer_error.empty()) s.offer_error = e->forwardErr;
    }
    s.using_ = useStatusLocked(*e);
    offered = e->offered;
  }
  s.refused_packets = m_.exitGuard_->dropped();
  const auto members = listed();
  if (s.offering) {
    for (const auto& [a, seen] : m_.exitGuard_->recentUsers(600s)) {
      exitnode::ExitUser u{a.String(), "", seen};
      for (const auto& p : members) {
        if (auto ip = overlayV4(p); ip && *ip == a) {
          u.hostname = nameOf(p.PublicKey);
          break;
        }
      }
      s.users.push_back(std::move(u));
    }
    std::sort(s.users.begin(), s.users.end(), [](const auto& x, const auto& y) { return x.ip < y.ip; });
  }
  auto d = wg();
  if (!d || !d->P2P()) return;
  const auto now = e->clock.Now();
  for (const auto& p : members) {
    auto ip = overlayV4(p);
    if (!ip) continue;
    exitnode::ExitCandidate c;
    c.ip = ip->String();
    c.public_key = p.PublicKey.Hex();
    c.hostname = nameOf(p.PublicKey);
    c.path = direct(p) ? "direct" : "relay";
    auto it = offered.find(p.PublicKey.b);
    // unknown means that no answer from this peer is on record; UseExitNode also brings this about
    // when it forgets an old one.
    c.offers = it == offered.end() ? "unknown" : (it->second ? "yes" : "no");
    c.online = now - p.LastSeen < 360s || c.path == "direct";
    s.candidates.push_back(std::move(c));
  }
  exitnode::sortCandidates(s.candidates);
}

exitnode::ExitNodeStatus Device::ExitStatus() {
  exitnode::ExitNodeStatus s;
  s.client_supported = true;
  // Asks the system itself, so it works without a running engine. Only ErrNotSupported makes the
  // host unsupported; another detection error leaves supported true, and the engine's own state is
  // then filled in if there is one.
  auto backend = exitnode::DetectBackend(exitnode::SystemHost());
  if (!backend && base::Is(backend.error(), exitnode::ErrNotSupported)) {
    s.supported = false;
    s.unsupported_reason = backend.error().Text();
  } else {
    s.supported = true;
  }
  if (auto e = exitEngine()) e->fillStatus(s);
  return s;
}

}  // namespace rodiravo::device
