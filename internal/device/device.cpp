// Start, Stop and the TUN bring-up of the manager.
#include "internal/device/device.hpp"


#include <cstring>

#include "internal/base/encoding.hpp"
#include "internal/base/env.hpp"
#include "internal/base/format.hpp"
#include "internal/base/interfaces.hpp"
#include "internal/base/log.hpp"
#include "internal/base/sockaddr.hpp"
#include "internal/base/strings.hpp"
#include "internal/config/endpoint.hpp"
#include "internal/device/exit_lan.hpp"
#include "internal/device/exit_run.hpp"
#include "internal/device/wireguard/conn/win_ring_bind.hpp"
#include "internal/device/wireguard/crypto/crypto.hpp"
#include "internal/device/wireguard/device/p2p_client.hpp"
#include "internal/device/wireguard/tun/native.hpp"
#include "internal/portmap/portmap.hpp"

namespace rodiravo::device {

namespace wgd = wg::device;
namespace netip = base::netip;
using namespace std::chrono_literals;

namespace {

// Brings a WireGuard tunnel up on the host and takes it down again. Start builds in layers: the
// host TUN with a fitted MTU, the user-space stack, the bind, the engine with its hooks, then the
// engine text, routes, firewall rules, peer-to-peer client, port mapper and exit engine. What a
// run creates is kept in members under mu_, and Stop moves most of it out under that lock and
// undoes it with the lock released. The running_ flag pairs the two: Start does nothing while it
// is set, Stop does nothing while it is clear. A new step in Start that leaves something on the
// host needs its undo in Stop, and in abortStart if it runs before the engine is up.
constexpr const char* kDefaultTUNName = "norvale0";

// The engine text without its key lines, for the verbose diagnostics.
std::string withoutSecrets(const std::string& text) {
  // Works line by line, so a secret is dropped only when its line begins with one of the two
  // prefixes; a new secret field in the engine text needs its own prefix here.
  std::string out;
  for (const auto& line : base::Split(text, "\n")) {
    if (line.empty() || base::HasPrefix(line, "private_key=") || base::HasPrefix(line, "preshared_key=")) continue;
    out += line + "\n";
  }
  return out;
}

}  // namespace

// Finds the link by asking the OS: it connects a UDP socket to the endpoint, reads back the local
// address that was chosen, and looks for the interface holding it. An MTU of 0 tells startTUNMode
// to leave the configured value alone.
std::pair<int, bool> hubLinkMTU(const std::string& endpoint, int64_t port) {
  if (endpoint.empty()) return {0, false};
  // Host and port as "host:port" or "[host]:port"; otherwise the port is appended.
  std::string host = endpoint, portText;
  if (endpoint.size() > 1 && endpoint[0] == '[') {
    // "[2001:db8::1]:443" gives host 2001:db8::1 and port text 443: the closing bracket is at
    // index 12, so 11 characters are taken from index 1.
    const size_t close = endpoint.find("]:");
    if (close != std::string::npos) {
      host = endpoint.substr(1, close - 1);
      portText = endpoint.substr(close + 2);
    }
  } else if (const size_t colon = endpoint.find(':');
             colon != std::string::npos && endpoint.find(':', colon + 1) == std::string::npos) {
    // Reached only with exactly one colon. A bare IPv6 address such as 2001:db8::1 has several, so
    // it stays whole as the host and takes the port argument.
    host = endpoint.substr(0, colon);
    portText = endpoint.substr(colon + 1);
  }
  // A port written in the endpoint wins over the argument; 51820 is used when neither gives one.
  int64_t p = port > 0 ? port : 51820;
  if (!portText.empty()) {
    // At most five digits get through, so stoll below can neither throw nor overflow.
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) return {0, false};
    p = std::stoll(portText);
  }
  // Five digits still reach 99999: "70000" passes the text check and is refused here, before the
  // cast to 16 bits would wrap it to 4464.
  if (p > 65535) return {0, false};
  std::optional<netip::AddrPort> ap;
  if (auto a = netip::ParseAddr(host)) {
    ap = netip::AddrPort(*a, static_cast<uint16_t>(p));
  } else {
    // A host name: the first address the resolver gives.
    auto addrs = config::LookupHostAddrs(host, 3s);
    if (!addrs || addrs->empty()) return {0, false};
    ap = netip::AddrPort((*addrs)[0], static_cast<uint16_t>(p));
  }
  sockaddr_storage ss{};
  const socklen_t sl = base::ToSockaddr(netip::AddrPort(ap->Addr().Unmap(), ap->Port()), ss);
  if (base::StartSockets()) return {0, false};
  base::OwnedSocket s(base::OpenSocket(ss.ss_family, SOCK_DGRAM, 0));
  // Connecting a datagram socket sends nothing; it only makes the OS choose a route and a local
  // address, which getsockname then reports.
  if (!s.ok() || ::connect(s.s, reinterpret_cast<sockaddr*>(&ss), sl) != 0) return {0, false};
  sockaddr_storage local{};
  socklen_t ll = sizeof local;
  if (::getsockname(s.s, reinterpret_cast<sockaddr*>(&local), &ll) != 0) return {0, false};
  const bool v6 = local.ss_family == AF_INET6 &&
                  !IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
  // The MTU of the interface that holds that address.
  const netip::Addr from = base::FromSockaddr(local).Addr();
  auto list = base::ListInterfaces();
  if (!list) return {0, v6};
  for (const base::HostInterface& i : *list) {
    for (const base::InterfaceAddr& a : i.addrs) {
      // The zone is stripped because a link-local address read from a socket can carry one, and
      // the comparison would then miss the interface's entry.
      if (a.prefix.Addr() == from.WithZone("")) return {i.mtu, v6};
    }
  }
  // The address belongs to no listed interface: the family is known but the MTU is not, and the
  // caller skips the fitting on 0.
  return {0, v6};
}

namespace {

// The router port mapper (NAT-PMP, then UPnP IGD) behind the manager's seam.
class portmapMapper final : public PortMapper {
 public:
  explicit portmapMapper(portmap::Mapper m) : m_(std::move(m)) {}
  void Run(const base::Context& ctx) override { m_.Run(ctx); }
  // Called from the stopping thread while Run may still be busy on its own, which is why it only
  // sets an atomic flag.
  void Abandon() override { m_.abandoned->store(true); }

 private:
  portmap::Mapper m_;
};

std::unique_ptr<PortMapper> routerPortMapper(uint16_t port, std::function<void(const netip::AddrPort&)> onChange) {
  return std::make_unique<portmapMapper>(portmap::New(port, std::move(onChange)));
}

}  // namespace

// Fills the empty options, so later code can call them without a check. Two stay empty on purpose:
// p2pClient gets its default in Start, and hasDirectPath falls back to the client's own answer.
Device::Device(std::shared_ptr<config::Config> cfg, Options options)
    : config_(std::move(cfg)),
      opts_(std::move(options)),
      clock_(opts_.clock ? opts_.clock : &base::SystemClock()),
      exitGuard_(std::make_shared<exitGuard>(clock_)) {
  if (!opts_.createTUN) {
    opts_.createTUN = [](const std::string& name, int mtu) {
      return wg::tun::CreateTUNWithRequestedGUID(name, std::nullopt, mtu);
    };
  }
  if (!opts_.newBind) opts_.newBind = [] { return wg::conn::NewWinRingBind(); };
  if (!opts_.createNetstack) {
    opts_.createNetstack = [](std::span<const netip::Addr> addrs, int mtu) {
      return wg::tun::netstack::CreateNetTUN(addrs, {}, mtu);
    };
  }
  if (!opts_.hubLinkMTU) opts_.hubLinkMTU = hubLinkMTU;
  if (!opts_.resolve) {
    opts_.resolve = [](const std::string& host) { return config::LookupHostAddrs(host, 30s); };
  }
  if (!opts_.netctl) opts_.netctl = netctl::NewController();
  if (!opts_.portMapper) opts_.portMapper = routerPortMapper;
  if (!opts_.exitEngine) opts_.exitEngine = NewExitEngineFactory();
  if (!opts_.discoverLAN) opts_.discoverLAN = discoverPrivateLANRoutes;
  // The factory receives this object while its constructor is still running, so this comes after
  // the defaults above are in place.
  if (opts_.localAccessForwarder) localAccessForwarder_ = opts_.localAccessForwarder(*this);
  // The LAN is shared through the exit guard's user-space forwarder.
  if (!localAccessForwarder_) localAccessForwarder_ = NewGuardLANForwarderFactory()(*this);
}

Device::~Device() {
  (void)Stop();
  {
    // The stop request is made under the lock, but the join below is not: a task that needs
    // resyncMu_ to finish would otherwise never end.
    std::lock_guard l(resyncMu_);
    resyncTask_.request_stop();
  }
  if (resyncTask_.joinable()) resyncTask_.join();
  std::vector<lateMapper> tasks;
  {
    // The tasks are moved out under the lock and joined without it. The current run's task is
    // added with an empty future, since the join alone decides here.
    std::lock_guard l(portMapTasksMu_);
    tasks.swap(portMapLate_);
    tasks.push_back({std::move(portMapTask_), {}});
  }
  for (auto& t : tasks) {
    // This can block until a mapper that outlived Stop's wait returns from Run; its context was
    // already cancelled by stopPortMapping.
    if (t.task.joinable()) t.task.join();
  }
}

bool Device::IsRunning() const {
  std::shared_lock l(mu_);
  return running_;
}

std::string Device::GetTUNName() const {
  std::shared_lock l(mu_);
  return tunName_;
}

std::shared_ptr<wgd::Device> Device::engine() const {
  // Uses wgMu_ rather than mu_, so a reader does not wait while mu_ is held across an OS command.
  // The returned pointer keeps the engine alive for the caller even if it is closed meanwhile.
  std::lock_guard l(wgMu_);
  return wg_;
}

std::shared_ptr<wg::conn::FallbackBind> Device::hubBind() const {
  std::shared_lock l(mu_);
  return bind_;
}

std::vector<std::string> Device::systemRoutes() const {
  std::shared_lock l(mu_);
  return systemRoutes_;
}

base::Error Device::HealthCheck() const {
  std::shared_lock l(mu_);
  // Stop closes the engine but leaves device_ set, so a null check alone would report a stopped
  // tunnel as healthy.
  if (!device_ || device_->IsClosed()) return base::Error::New("off");
  return {};
}

std::string Device::GetPublicKey() const {
  // No readable key: the public key of the zero scalar.
  auto sk = config_->PrivateKeyValue();
  const base::WireGuardKey zero;
  std::array<uint8_t, 32> pk{};
  wg::crypto::X25519Base(pk, sk ? sk->Bytes() : zero.Bytes());
  return base::Base64Encode(pk);
}

// ---- Start and Stop --------------------------------------------------------

base::Error Device::Start() {
  {
    std::unique_lock l(mu_);
    if (running_) return {};
    // Set before the work begins, so a second caller cannot build a second tunnel; it returns
    // without error at once, even if the first call is still busy.
    running_ = true;
  }
  config::Config& cfg = *config_;

  std::vector<netip::Addr> addrs;
  for (const auto& p : cfg.Interface.Addresses) addrs.push_back(p.Addr());
  auto tunDev = startTUNMode(addrs);
  if (!tunDev) {
    std::unique_lock l(mu_);
    // Cleared again so that a later Start can try anew; without this it would return success with
    // no tunnel.
    running_ = false;
    return base::Errorf("create tun: %w", tunDev.error());
  }
  {
    std::unique_lock l(mu_);
    tunDev_ = *tunDev;
  }

  int level = 1;
  if (base::LookupEnv("LOG_LEVEL").value_or("") == "debug" || cfg.Verbose) level = 2;
  const wgd::Logger logger = wgd::NewLogger(level, base::Sprintf("(%s) ", cfg.DeviceID));

  auto bind = wg::conn::NewFallbackBind(opts_.newBind(), opts_.fallback);
  {
    std::unique_lock l(mu_);
    bind_ = bind;
  }

  auto engine = wgd::NewDevice(*tunDev, bind, logger, opts_.clock);
  engine->DisableSomeRoamingForBrokenMobileSemantics();
  // The hooks below hold a bare pointer to this manager or to its gate, so the engine must be done
  // with them before the manager goes. Stop and abortStart therefore close the engine and then
  // call WaitHookTasks.
  engine->nuspHandler = [this](const wgd::PeerPtr& p, std::span<const uint8_t> b) { handleNUSP(p, b); };
  // Copies the shared pointer under the lock and lets the callback run outside it. A gate replaced
  // meanwhile stays alive until the running call ends, and a callback may set a new gate without
  // deadlock.
  auto gate = [this] {
    std::lock_guard l(nuspGateMu_);
    return nuspGate_;
  };
  engine->nuspSenderAdmitted = [gate](const wgd::Peer& p) {
    auto g = gate();
    // With no gate, or a gate without an admitted function, the sender is let in.
    return !g || !g->admitted || g->admitted(p.handshake.remoteStatic);
  };
  engine->nuspRefusedHandler = [gate](const wgd::PeerPtr& p, std::span<const uint8_t> head, uint64_t size) {
    if (auto g = gate(); g && g->refused) g->refused(p, head, size);
  };
  engine->nuspDroppedHandler = [gate](const wgd::PeerPtr& p, std::span<const uint8_t> head) {
    if (auto g = gate(); g && g->dropped) g->dropped(p, head);
  };
  engine->punchHandler = [this](const wgd::PeerPtr& p, std::span<const uint8_t> b) { handlePunch(p, b); };
  engine->tunControlHandler = [this](const wgd::PeerPtr& p, std::span<const uint8_t> b) { handleTUNControl(p, b); };
  engine->addPeerRouteHandler = [this](const netip::Addr& ip) { addPeerRoute(ip); };
  auto newClient = opts_.p2pClient ? opts_.p2pClient
                                   : [](wgd::Device& d, const std::optional<wgd::NoisePublicKey>& key) {
                                       return wgd::NewP2PClient(d, key);
                                     };
  // The relay-only set that came before the client is in force before its
  // first attempt; one that comes while it starts is handed over after.
  engine->newP2PClient = [this, newClient](wgd::Device& d, const std::optional<wgd::NoisePublicKey>& key) {
    // The factory may return no client, hence the null check before the handler is set.
    auto c = newClient(d, key);
    if (c) c->SetDirectPathHandler([this] { onDirectPathChange(); });
    handOverRelayOnly(c.get());
    return c;
  };
  {
    std::unique_lock l(mu_);
    // Must come before applyConfig, which writes the key and the text through device_. The same
    // pointer goes into wg_ for readers that use engine().
    device_ = engine;
  }
  {
    std::lock_guard l(wgMu_);
    wg_ = engine;
  }

  // The engine gets its key, port and peer before Up, and a failure in either step goes through
  // abortStart, which closes what is open and clears running_.
  if (auto e = applyConfig()) {
    abortStart(engine);
    return e;
  }
  if (auto e = engine->Up()) {
    abortStart(engine);
    return base::Errorf("device up: %w", e);
  }

  std::string tunName = GetTUNName();
  for (const auto& entry : cfg.Server.AllowedIPs) {
    auto p = netip::ParsePrefix(base::TrimSpace(entry));
    if (!p) {
      base::Logf("[TUN] Warning: invalid AllowedIP route %q: %v", entry, p.error());
      continue;
    }
    const netip::Prefix masked = p->Masked();
    if (masked.Bits() == 0) continue;  // default routes stay with the host
    if (auto e = addRouteOS(tunName, masked.String())) {
      base::Logf("Warning: failed to add OS route for AllowedIP %s: %v", masked.String(), e);
      continue;
    }
    std::unique_lock l(mu_);
    // Only routes that were really added are recorded, so Stop does not try to remove one that
    // failed here.
    systemRoutes_.push_back(masked.String());
  }

  auto rules = tenantFirewallRules(tunName, cfg.Interface.Addresses, cfg.Server.AllowedIPs);
  if (!rules.empty()) {
    auto e = opts_.netctl->TenantFirewallSet(rules);
    if (base::Is(e, netctl::ErrTenantFirewallNotNeeded)) {
      // Nothing on this host drops the tunnel's traffic: no rule was added.
      base::Logf("[TUN] Tenant firewall: nothing to open on %s (the host's input path does not drop tunnel traffic)",
                 tunName);
    } else {
      {
        std::unique_lock l(mu_);
        // Kept even when the call returned an error, so that Stop also clears rules that were
        // applied only in part.
        tenantFirewallRules_ = rules;
      }
      if (e) {
        base::Logf("[TUN] Warning: could not configure tenant firewall access: %v", e);
      } else {
        base::Logf("[TUN] Configured tenant firewall access on %s for %d tunnel address(es)", tunName, rules.size());
      }
    }
  }

  if (!cfg.Server.PublicKey.empty()) {
    auto key = cfg.ServerKeyValue();
    if (!key) {
      if (base::Is(key.error(), base::ErrKeyLength)) return base::Errorf("parse P2P coordinator key: %w", key.error());
      return base::Errorf("decode P2P coordinator key: %w", key.error());
    }
    engine->StartP2P(wgd::NoisePublicKey::FromKey(*key));
  } else {
    engine->StartP2P(std::nullopt);
  }
  handOverRelayOnly(engine->P2P());

  // Comes after StartP2P, because the mapper starts only if the engine has a client to receive the
  // mapped address.
  startPortMapping(engine);
  startExitEngine();
  // The application-firewall allowance has no work on this platform.

  auto state = engine->IpcGet();
  if (!state) {
    base::Logf("Warning: failed to get IPC state for diagnostics: %v", state.error());
  } else {
    base::Logf("WireGuard device up. Peer endpoint: %s:%d, Listen port: %d", cfg.Server.Endpoint, cfg.Server.Port,
               cfg.Interface.ListenPort);
    if (state->find("public_key=") == std::string::npos) base::Logf("WARNING: No peers configured in WireGuard device!");
    if (cfg.Verbose) base::Logf("IPC state:\n%s", withoutSecrets(*state));
  }
  return {};
}

void Device::abortStart(const std::shared_ptr<wgd::Device>& engine) {
  // The engine closes its TUN (through the guard's wrapper) and its bind;
  // the stack goes too, as the process can hold only one.
  engine->Close();
  engine->WaitHookTasks();
  cleanupTUNMode();
  std::shared_ptr<wg::tun::netstack::NetTUN> stack;
  {
    std::unique_lock l(mu_);
    running_ = false;
    // Taken out under the lock and closed after it is released, so closing the stack cannot hold
    // up readers of mu_.
    stack = std::move(netstack_);
  }
  if (stack && stack->device) (void)stack->device->Close();
}

base::Error Device::Stop() {
  {
    std::unique_lock l(mu_);
    if (!running_) return {};
    // Cleared first, so a repeated Stop, such as the one in the destructor, returns at once.
    running_ = false;
  }
  stopPortMapping();

  std::shared_ptr<wgd::Device> engine;
  std::shared_ptr<wg::tun::Device> tunDev;
  std::vector<std::string> routes;
  std::vector<netctl::TenantFirewallRule> rules;
  std::shared_ptr<wg::tun::netstack::NetTUN> stack;
  std::string tunName;
  const localAccessStopState localAccess = takeLocalAccessForStop();
  {
    std::unique_lock l(mu_);
    engine = device_;
    tunDev = tunDev_;
    // Swapping leaves the members empty, so the next run starts with no routes or rules of this
    // one and they are not removed twice.
    routes.swap(systemRoutes_);
    rules.swap(tenantFirewallRules_);
    stack = std::move(netstack_);
    tunName = tunName_;
  }
  // The exit engine stops while the tunnel engine, the routes and the TUN still stand, so its own
  // teardown can still use them.
  stopExitEngine();
  if (!rules.empty()) {
    if (auto e = opts_.netctl->TenantFirewallClear(rules)) {
      base::Logf("[TUN] Warning: failed to remove tenant firewall rules: %v", e);
    }
  }
  for (const auto& r : routes) {
    if (auto e = removeRouteOS(tunName, r)) base::Logf("[TUN] Warning: failed to remove route %s on stop: %v", r, e);
  }
  stopLocalAccess(tunName, localAccess);
  cleanupTUNMode();
  // The engine closes the TUN it was given, so tunDev is closed directly only when no engine was
  // ever made.
  if (engine) {
    engine->Close();
    engine->WaitHookTasks();
  } else if (tunDev) {
    (void)tunDev->Close();
  }
  // The process holds one user-space stack; the next start builds its own.
  if (stack && stack->device) (void)stack->device->Close();
  base::Logf("Stopped device");
  return {};
}

// ---- Port mapper and exit engine --------------------------------------------

void Device::startPortMapping(const std::shared_ptr<wgd::Device>& engine) {
  // Without a client there is nobody to give the mapped address to, and with listen port 0 there
  // is nothing to map.
  if (config_->DisablePortMapping || !engine->P2P() || engine->ListenPort() == 0 || !opts_.portMapper) return;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::promise<void> done;
  {
    std::unique_lock l(mu_);
    // The cancel function also marks that a mapper was started: stopPortMapping returns early when
    // it finds none.
    portMapCancel_ = cancel;
    portMapDone_ = done.get_future().share();
  }
  // A mapper can outlive Stop's wait, so its callback holds the engine weakly; a late report then
  // finds no engine, or no client, and is dropped.
  std::weak_ptr<wgd::Device> weak = engine;
  auto mapper = opts_.portMapper(engine->ListenPort(), [weak](const netip::AddrPort& mapped) {
    auto e = weak.lock();
    auto* client = e ? e->P2P() : nullptr;
    if (!client) return;
    // An invalid address reports that no mapping stands, so the earlier candidate is withdrawn.
    if (!mapped.Addr().IsValid()) {
      client->SetExtraCandidates({});
    } else {
      client->SetExtraCandidates({mapped});
    }
  });
  // Shared between the task that runs it and stopPortMapping, which may have to call Abandon while
  // Run is still going.
  std::shared_ptr<PortMapper> shared(std::move(mapper));
  std::lock_guard l(portMapTasksMu_);
  reapPortMappersLocked();
  portMapMapper_ = shared;
  portMapTask_ = std::jthread([ctx = ctx, mapper = shared, done = std::move(done)]() mutable {
    if (mapper) mapper->Run(ctx);
    // Set as the last act of the task, so once the future is ready a join waits only for the
    // thread to exit. With no mapper it is set straight away.
    done.set_value();
  });
}

void Device::reapPortMappersLocked() {
  // Must be called with portMapTasksMu_ held. A wait of zero only polls the future: unfinished
  // tasks stay in the list, finished ones are joined and removed.
  std::erase_if(portMapLate_, [](lateMapper& m) {
    if (m.done.valid() && m.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    if (m.task.joinable()) m.task.join();
    return true;
  });
}

void Device::stopPortMapping() {
  std::optional<base::CancelFunc> cancel;
  std::shared_future<void> done;
  {
    std::unique_lock l(mu_);
    cancel.swap(portMapCancel_);
    done = std::move(portMapDone_);
  }
  if (!cancel) return;
  (*cancel)();
  // Waits for portMapStopWait at most, with no lock held, so a slow router cannot block other
  // users of mu_ or hold up Stop for good.
  const bool ended = !done.valid() || done.wait_for(opts_.portMapStopWait) == std::future_status::ready;
  std::lock_guard l(portMapTasksMu_);
  auto mapper = std::move(portMapMapper_);
  std::jthread task = std::move(portMapTask_);
  if (ended) {
    if (task.joinable()) task.join();
  } else {
    // Still busy at the gateway: it must not undo what the next run maps.
    if (mapper) mapper->Abandon();
    portMapLate_.push_back({std::move(task), done});
  }
  reapPortMappersLocked();
}

void Device::startExitEngine() {
  if (!opts_.exitEngine) return;
  // The factory runs before the lock is taken, since it gets this manager and may call
  // exitEngine(), which locks the same non-recursive mutex.
  auto e = opts_.exitEngine(*this);
  std::lock_guard l(exitMu_);
  exit_ = std::move(e);
}

void Device::stopExitEngine() {
  std::shared_ptr<ExitEngine> e;
  {
    std::lock_guard l(exitMu_);
    // Moving the pointer out makes new exit calls answer that the tunnel is not running, while the
    // engine is stopped outside the lock.
    e = std::move(exit_);
  }
  if (e) e->Stop();
}

std::shared_ptr<ExitEngine> Device::exitEngine() const {
  std::lock_guard l(exitMu_);
  return exit_;
}

base::Result<std::optional<exitnode::ExitUse>> Device::UseExitNode(const std::string& target,
                                                                   std::chrono::nanoseconds wait) {
  // The copy keeps the exit engine alive through the call, which may last up to the wait, even if
  // Stop drops the member meanwhile.
  auto e = exitEngine();
  if (!e) return base::Error::New("tunnel is not running");
  return e->UseExitNode(target, wait);
}

base::Error Device::SetExitOffer(bool on) {
  auto e = exitEngine();
  if (!e) return base::Error::New("tunnel is not running");
  return e->SetExitOffer(on);
}

bool Device::injectOutbound(std::span<const uint8_t> pkt) {
  std::shared_lock l(mu_);
  return device_ && device_->InjectOutbound(pkt);
}

base::Error Device::ClearExitNode() {
  auto e = exitEngine();
  if (!e) return base::Error::New("tunnel is not running");
  return e->ClearExitNode();
}

// ---- TUN bring-up ------------------------------------------------------------

base::Result<std::shared_ptr<wg::tun::Device>> Device::startTUNMode(const std::vector<netip::Addr>& addrs) {
  base::Logf("Initializing system TUN mode for exit node functionality...");
  config::Config& cfg = *config_;
  std::string name = cfg.Interface.TUNName.empty() ? kDefaultTUNName : cfg.Interface.TUNName;

  auto [link, v6] = opts_.hubLinkMTU(cfg.Server.Endpoint, cfg.Server.Port);
  if (link > 0) {
    // The tunnel's own headers must fit in the link: 20 (IPv4) or 40 (IPv6), 8 for UDP and 32 for
    // WireGuard data. A 1400-byte link over IPv4 leaves 1340; a 1500-byte one over IPv6 leaves
    // 1420.
    int64_t fitted = v6 ? link - 80 : link - 60;
    // 1280 is the smallest MTU IPv6 allows on a link.
    fitted = std::max<int64_t>(fitted, 1280);
    const int64_t ceiling = cfg.Interface.MTU > 0 ? cfg.Interface.MTU : 1420;
    // The ceiling is applied after the floor, so a configured MTU of 1200 stays 1200. With none
    // configured, a 1500-byte IPv4 link gives 1440, cut to 1420.
    fitted = std::min(fitted, ceiling);
    if (fitted != cfg.Interface.MTU) {
      base::Logf("Tunnel MTU %d -> %d to fit the %d-byte link to the hub", cfg.Interface.MTU, fitted, link);
      std::unique_lock l(mu_);
      cfg.Interface.MTU = fitted;
    }
  }

  auto native = opts_.createTUN(name, static_cast<int>(cfg.Interface.MTU));
  if (!native) return base::Errorf("create native TUN device: %w", native.error());
  // The name is read back from the device because the host may have given another than the one
  // asked for; addresses, routes and firewall rules depend on the real one.
  name = (*native)->Name().value_or("");
  exitGuard_->setTenant(cfg.Interface.Addresses, cfg.Server.AllowedIPs);
  {
    std::unique_lock l(mu_);
    nativeTun_ = *native;
    tunName_ = name;
  }
  base::Logf("Created TUN interface: %s", name);

  // Address and MTU failures are only logged, so Start carries on with the TUN it has.
  if (auto e = setupTUNInterface(name, cfg.Interface.Addresses)) {
    base::Logf("Warning: failed to setup TUN interface networking: %v", e);
  }
  // Uses the MTU the device reports, not the one requested, so that the OS setting agrees with the
  // device.
  if (auto mtu = (*native)->MTU()) {
    if (auto e = setTUNMTUOS(name, *mtu)) base::Logf("Warning: failed to set MTU %d on %s: %v", *mtu, name, e);
  }

  // The second stack is optional: if it cannot be built, netstack_ stays empty and the tunnel runs
  // without it.
  auto stack = opts_.createNetstack(addrs, static_cast<int>(cfg.Interface.MTU));
  if (!stack) {
    base::Logf("Warning: hybrid virtstack creation failed: %v",
               base::Errorf("could not create virtstack: %v", stack.error()));
  } else {
    {
      std::unique_lock l(mu_);
      netstack_ = std::make_shared<wg::tun::netstack::NetTUN>(std::move(*stack));
    }
    base::Logf("Initialized secondary userspace virtstack for P2P acceleration");
  }
  base::Logf("TUN mode initialized successfully on %s", name);
  // The engine gets the TUN wrapped in the exit guard, so its packets pass through the guard,
  // while nativeTun_ keeps the bare device for cleanupTUNMode.
  return std::shared_ptr<wg::tun::Device>(std::make_shared<exitGuardTUN>(*native, exitGuard_));
}

void Device::cleanupTUNMode() {
  base::Logf("Cleaning up TUN mode...");
  std::shared_ptr<wg::tun::Device> native;
  {
    std::unique_lock l(mu_);
    // Moved out, so a second cleanup finds nothing to close.
    native = std::move(nativeTun_);
  }
  if (native) (void)native->Close();
  base::Logf("TUN mode cleanup complete");
}

base::Error Device::setupTUNInterface(const std::string& name, const std::vector<netip::Prefix>& prefixes) {
  if (prefixes.empty()) return base::Error::New("no addresses provided for tun interface");
  for (const auto& p : prefixes) {
    base::Logf("[TUN] Assigning IP %s to interface %s", p.String(), name);
    // Stops at the first failure: addresses already assigned stay, and later ones are not tried.
    if (auto e = opts_.netctl->AddrAdd(name, p)) return base::Errorf("add addr %s: %w", p.String(), e);
  }
  return {};
}

base::Error Device::setTUNMTUOS(const std::string& name, int mtu) {
  if (mtu <= 0) return {};
  base::Logf("[TUN] Setting MTU %d on interface %s", mtu, name);
  return opts_.netctl->LinkSetMTU(name, mtu);
}

base::Error Device::addRouteOS(const std::string& name, const std::string& text) {
  auto p = netip::ParsePrefix(text);
  if (!p) return base::Errorf("invalid prefix %s: %w", text, p.error());
  const auto m = p->Masked();
  base::Logf("[TUN] Adding route %s via %s", m.String(), name);
  return opts_.netctl->RouteReplace(name, m);
}

base::Error Device::removeRouteOS(const std::string& name, const std::string& text) {
  auto p = netip::ParsePrefix(text);
  if (!p) return base::Errorf("invalid prefix %s: %w", text, p.error());
  // Masked the same way as in addRouteOS, so the prefix removed is the one that was installed.
  const auto m = p->Masked();
  base::Logf("[TUN] Removing route %s via %s", m.String(), name);
  return opts_.netctl->RouteDel(name, m);
}

// ---- Engine configuration text -------------------------------------------------

base::Error Device::applyConfig() {
  config::Config& cfg = *config_;
  auto sk = cfg.PrivateKeyValue();
  if (!sk) return base::Errorf("invalid private key: %w", sk.error());

  std::string hubAddr = cfg.Server.Endpoint;
  // Only a host name is resolved; a literal address is used as it stands, and an empty endpoint
  // skips both this and SetHub below.
  if (!hubAddr.empty() && !netip::ParseAddr(hubAddr)) {
    auto addrs = opts_.resolve(hubAddr);
    if (!addrs) return base::Errorf("resolve endpoint %q: %w", cfg.Server.Endpoint, addrs.error());
    if (addrs->empty()) return base::Errorf("no addresses found for endpoint %q", cfg.Server.Endpoint);
    hubAddr = (*addrs)[0].String();
    base::Logf("Resolved endpoint %s -> %s", cfg.Server.Endpoint, hubAddr);
  }
  auto bind = hubBind();
  if (auto a = netip::ParseAddr(hubAddr); bind && a) {
    bind->SetHub(netip::AddrPort(*a, static_cast<uint16_t>(cfg.Server.Port)), cfg.Server.Endpoint);
  }

  int64_t port = cfg.Interface.ListenPort;
  if (port != 0) {
    (void)base::StartSockets();
    // Tests the port by binding it on all IPv4 addresses. The socket closes at the end of this
    // block, which frees the port before the engine opens its own.
    base::OwnedSocket probe(base::OpenSocket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (!probe.ok() || ::bind(probe.s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      base::Logf("Port %d in use, using random port", port);
      std::unique_lock l(mu_);
      // Zero lets the system pick a port, and writing it back keeps the shared configuration from
      // naming a port the tunnel does not use.
      cfg.Interface.ListenPort = 0;
      port = 0;
    }
  }

  // The private key goes to the engine as a key, never as text, so no
  // copy of it outlives this call.
  std::string text = base::Sprintf("listen_port=%d\n", port);
  text += "replace_peers=true\n";
  if (!cfg.Server.PublicKey.empty()) {
    auto pk = cfg.ServerKeyValue();
    if (!pk) return base::Errorf("invalid public key: %w", pk.error());
    text += "public_key=" + pk->Hex() + "\n";
    auto a = netip::ParseAddr(hubAddr);
    // An IPv6 address needs brackets to keep its colons apart from the port: 2001:db8::1 with port
    // 51820 becomes [2001:db8::1]:51820.
    const std::string host = a && a->Is6() ? "[" + hubAddr + "]" : hubAddr;
    text += base::Sprintf("endpoint=%s:%d\n", host, cfg.Server.Port);
    // An empty list means the hub may carry any address inside the engine. No OS route follows
    // from it, as Start adds routes only for listed entries.
    if (cfg.Server.AllowedIPs.empty()) {
      text += "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n";
    } else {
      for (const auto& ip : cfg.Server.AllowedIPs) text += base::Sprintf("allowed_ip=%s\n", ip);
    }
    // A packet every 20 seconds keeps NAT and firewall state towards the hub open while the tunnel
    // is idle.
    text += "persistent_keepalive_interval=20\n";
  }
  if (auto e = device_->SetPrivateKey(wgd::NoisePrivateKey::FromKey(*sk))) return e;
  return device_->IpcSet(text);
}

// ---- Tenant firewall rules ---------------------------------------------------

std::vector<netctl::TenantFirewallRule> tenantFirewallRules(const std::string& tunName,
                                                            const std::vector<netip::Prefix>& addresses,
                                                            const std::vector<std::string>& allowedIPs) {
  std::vector<std::string> v4, v6;
  for (const auto& text : allowedIPs) {
    auto p = netip::ParsePrefix(base::TrimSpace(text));
    if (!p) continue;
    const auto m = p->Masked();
    // A default route would open the firewall to every source, so it makes no rule; unreadable
    // entries are skipped above.
    if (m.Bits() == 0 || m.Addr().IsUnspecified() || m.Addr().IsMulticast()) continue;
    auto& set = m.Addr().Is6() ? v6 : v4;
    const std::string s = m.String();
    if (std::find(set.begin(), set.end(), s) == set.end()) set.push_back(s);
  }
  // Sorting makes the rules independent of the order in the configuration.
  std::sort(v4.begin(), v4.end());
  std::sort(v6.begin(), v6.end());
  std::vector<netctl::TenantFirewallRule> out;
  for (const auto& a : addresses) {
    const netip::Addr local = a.Addr().Unmap();
    if (!local.IsValid() || local.IsUnspecified() || local.IsMulticast()) continue;
    const auto& set = local.Is6() ? v6 : v4;
    if (set.empty()) continue;
    netctl::TenantFirewallRule r{tunName, local, {}};
    // The parse can be dereferenced unchecked because the text was written by Prefix::String
    // above.
    for (const auto& s : set) r.Remote.push_back(*netip::ParsePrefix(s));
    out.push_back(std::move(r));
  }
  return out;
}

bool Device::hasDirectPath(const wg::device::NoisePublicKey& key) const {
  // A supplied function replaces the client's answer altogether; otherwise no engine or no client
  // means no direct path.
  if (opts_.hasDirectPath) return opts_.hasDirectPath(key);
  auto wg = engine();
  return wg && wg->P2P() && wg->P2P()->HasDirectPath(key);
}

}  // namespace rodiravo::device
