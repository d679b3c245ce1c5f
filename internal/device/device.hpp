// The tunnel device manager: the agent's one handle on the tunnel for one
// run. Start brings the overlay up on the host (TUN with an MTU fitted to
// the link to the hub, its addresses, the engine over the hub-link bind
// with the manager's hooks, the engine text, overlay routes, tenant
// firewall, peer-to-peer client, port mapper, exit-node engine); Stop takes
// it down in reverse. Also here: the TUN-control dispatch, in-tunnel
// sending, the receiver ACL, peer status and local access.
//
// Thread-safe. The manager holds no lock of its own while it calls the
// engine, the network controller, the exit engine or the peer-to-peer
// client; addPeerRoute is the one step that runs an OS command under mu.
// The configuration record is shared with the agent runtime; the manager
// writes interface.mtu and interface.listen_port back into it (under mu).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/result.hpp"
#include "internal/base/shared_mutex.hpp"
#include "internal/config/config.hpp"
#include "internal/device/exit_standin.hpp"
#include "internal/device/local_access.hpp"
#include "internal/device/local_access_forwarder.hpp"
#include "internal/device/peer_info.hpp"
#include "internal/device/receiver_acl.hpp"
#include "internal/device/wireguard/conn/tcp_bind.hpp"
#include "internal/device/wireguard/device/device.hpp"
#include "internal/device/wireguard/tun/netstack/netstack.hpp"
#include "internal/netctl/netctl.hpp"

namespace rodiravo::device {

namespace exit {
struct ExitEngineOptions;
}

using Hook = std::function<void(const wg::device::PeerPtr&, std::span<const uint8_t>)>;

// The host around the manager. Every empty member means the real one.
struct Options {
  // The host TUN (CreateTUNWithRequestedGUID).
  std::function<base::Result<std::shared_ptr<wg::tun::Device>>(const std::string& name, int mtu)> createTUN;
  // The UDP bind placed inside the hub-link fallback (NewWinRingBind).
  std::function<std::shared_ptr<wg::conn::Bind>()> newBind;
  // Options of the hub-link fallback (trusted authorities, clock, dialer).
  wg::conn::FallbackOptions fallback;
  // The secondary user-space stack (CreateNetTUN).
  std::function<base::Result<wg::tun::netstack::NetTUN>(std::span<const base::netip::Addr> addrs, int mtu)>
      createNetstack;
  // MTU of the interface towards the hub and whether its address is IPv6 (hubLinkMTU).
  std::function<std::pair<int, bool>(const std::string& endpoint, int64_t port)> hubLinkMTU;
  // Host names to addresses (the system resolver).
  std::function<base::Result<std::vector<base::netip::Addr>>(const std::string& host)> resolve;
  // The network controller (NewController).
  std::shared_ptr<netctl::Controller> netctl;
  // Time of the engine and of HasActiveHandshake; null: the system clock.
  base::Clock* clock = nullptr;
  // The engine's peer-to-peer client; empty: no client.
  std::function<std::shared_ptr<wg::device::P2PClient>(wg::device::Device&,
                                                       const std::optional<wg::device::NoisePublicKey>&)>
      p2pClient;
  // The run's exit-node engine (NewExitEngineFactory).
  ExitEngineFactory exitEngine;
  // Whether an established direct path to the member with that key stands
  // (tests); empty: the peer-to-peer client's answer. Internet traffic goes
  // to an exit peer only over such a path.
  std::function<bool(const wg::device::NoisePublicKey&)> hasDirectPath;
  // TCP targets of the exit use's reachability probe; empty: 1.1.1.1:443, 8.8.8.8:443.
  std::vector<std::string> exitProbeTargets;
  PortMapperFactory portMapper;
  // Sees every TUN-control payload before the dispatch (test tools).
  Hook tunControlTap;
  // How long Stop waits for the port mapper to end.
  std::chrono::nanoseconds portMapStopWait = std::chrono::seconds(4);
  // LAN sharing's forwarder (empty: the recording stand-in) and the
  // discovery of this host's private LAN subnets (empty: discoverPrivateLANRoutes).
  LocalAccessForwarderFactory localAccessForwarder;
  std::function<base::Result<std::vector<std::string>>(const std::string& tunName)> discoverLAN;
};

// TUN-control action byte.
using TUNControlAction = uint8_t;
// "revoke-exit-node-routing", ..., "unknown(13)".
std::string TUNControlActionString(TUNControlAction a);

// The tenant firewall rules of a run (one per tunnel address that has remote prefixes of its family).
std::vector<netctl::TenantFirewallRule> tenantFirewallRules(const std::string& tunName,
                                                            const std::vector<base::netip::Prefix>& addresses,
                                                            const std::vector<std::string>& allowedIPs);

// The MTU of the host interface that carries traffic to endpoint:port, and
// whether its local address is IPv6; (0, false) when unknown.
std::pair<int, bool> hubLinkMTU(const std::string& endpoint, int64_t port);

class Device : public exitnode::exitNodeController {
 public:
  Device(std::shared_ptr<config::Config> cfg, Options options = {});
  ~Device() override;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  base::Error Start();
  base::Error Stop();
  base::Error Close() { return Stop(); }
  bool IsRunning() const;
  std::string GetTUNName() const;
  // The device's own public key in standard base64.
  std::string GetPublicKey() const;
  // "off" while there is no running engine.
  base::Error HealthCheck() const;

  // Sending inside the tunnel; keys in standard base64.
  void SetNUSPHandler(Hook hook);
  // The engine's NUSP sender check and where refused messages (first bytes,
  // announced size) and dropped ones (first bytes) are reported; none set:
  // every peer is admitted.
  struct NUSPGate {
    std::function<bool(const wg::device::NoisePublicKey&)> admitted;
    std::function<void(const wg::device::PeerPtr&, std::span<const uint8_t>, uint64_t)> refused;
    std::function<void(const wg::device::PeerPtr&, std::span<const uint8_t>)> dropped;
  };
  void SetNUSPGate(NUSPGate gate);
  base::Error SendTUNControl(const std::string& publicKey, std::span<const uint8_t> payload);
  base::Error SendNUSP(const std::string& publicKey, std::span<const uint8_t> payload);
  base::Error SendNUSPToServer(std::span<const uint8_t> payload);
  bool IsServerConnected() { return HasActiveHandshake(); }

  // Peer status.
  std::vector<PeerInfo> GetDetailedPeers();
  // None while no engine runs.
  std::optional<HubLinkStatus> HubLink();
  // (received, sent).
  base::Result<std::pair<uint64_t, uint64_t>> GetTransferStats();
  bool HasActiveHandshake();

  // Exit-node entry points (the exit engine of this run, if any).
  base::Result<std::optional<exitnode::ExitUse>> UseExitNode(const std::string& target,
                                                             std::chrono::nanoseconds wait) override;
  base::Error ClearExitNode() override;
  base::Error SetExitOffer(bool on) override;
  exitnode::ExitNodeStatus ExitStatus() override;
  // A packet handed to the tunnel engine as if read from the TUN (read lock).
  bool injectOutbound(std::span<const uint8_t> pkt);
  // Whether this host's LAN is shared through the LAN forwarder (read lock).
  bool localAccessShared() const;
  bool hasDirectPath(const wg::device::NoisePublicKey& key) const;
  std::shared_ptr<ExitEngine> exitEngine() const;
  const std::shared_ptr<exitGuard>& guard() const { return exitGuard_; }

  // LAN sharing (local_access_manager.cpp). Enable returns the shared
  // routes; callers serialise Enable and Disable.
  base::Result<std::vector<std::string>> EnableLocalAccess();
  base::Error DisableLocalAccess();
  // OS routes installed for other members' LANs (sorted text).
  std::vector<std::string> localAccessRoutes() const;
  const std::shared_ptr<LocalAccessForwarder>& localAccessForwarder() const { return localAccessForwarder_; }
  // Whether the lowercase- or uppercase-hex key is the configured hub's.
  bool isServerTUNControlPeer(const std::string& keyHex);

  // The engine's hooks (public for the tests and the fuzz target).
  void handleTUNControl(const wg::device::PeerPtr& peer, std::span<const uint8_t> payload);
  void handleNUSP(const wg::device::PeerPtr& peer, std::span<const uint8_t> payload);
  void handlePunch(const wg::device::PeerPtr& peer, std::span<const uint8_t> payload);
  void addPeerRoute(const base::netip::Addr& ip);
  base::Error applyReceiverACL(std::span<const uint8_t> payload);
  // A direct path came up or went back to the relay: other members' LANs
  // are routed anew on a task of the manager's (never blocks).
  void onDirectPathChange();
  // Gives the last complete relay-only set to a client (none: nothing).
  void handOverRelayOnly(wg::device::P2PClient* client);
  base::Result<ReceiverACLSet> ingestReceiverACLChunk(std::span<const uint8_t> payload, bool& complete);

  // The engine of the current (or last) run; null before the first start.
  std::shared_ptr<wg::device::Device> engine() const;
  // The hub-link bind of the current run.
  std::shared_ptr<wg::conn::FallbackBind> hubBind() const;
  // OS routes this run added.
  std::vector<std::string> systemRoutes() const;
  std::string getPeerHostname(const std::string& keyHex);

 private:
  friend class exitRun;
  friend class guardLANForwarder;
  friend ExitEngineFactory NewExitEngineFactory(exit::ExitEngineOptions opts);
  base::Result<std::shared_ptr<wg::tun::Device>> startTUNMode(const std::vector<base::netip::Addr>& addrs);
  void cleanupTUNMode();
  base::Error applyConfig();
  base::Error setupTUNInterface(const std::string& name, const std::vector<base::netip::Prefix>& prefixes);
  base::Error setTUNMTUOS(const std::string& name, int mtu);
  base::Error addRouteOS(const std::string& name, const std::string& prefix);
  base::Error removeRouteOS(const std::string& name, const std::string& prefix);
  void startPortMapping(const std::shared_ptr<wg::device::Device>& engine);
  void stopPortMapping();
  void startExitEngine();
  void stopExitEngine();
  // Closes what a start failing at TUN, engine text or engine up had opened.
  void abortStart(const std::shared_ptr<wg::device::Device>& engine);
  bool isServerTUNControlPeer(const wg::device::PeerPtr& peer);
  // Local access: actions 7, 8 and 9 from the hub, the owner map and its sync.
  void handleLocalAccessControl(TUNControlAction action, std::span<const uint8_t> payload);
  base::Error applyLocalAccessRouteUpdate(const OwnerKey& owner, const std::vector<base::netip::Prefix>& prefixes);
  base::Error removeLocalAccessRouteUpdate(const OwnerKey& owner);
  base::Error applyLocalAccessSnapshot(const std::map<OwnerKey, std::vector<std::string>>& snapshot);
  base::Error syncLocalAccessRoutes();
  void localAccessResyncLoop(std::stop_token stop);
  base::Error enableLocalAccessOS(const std::string& tunName, const std::vector<std::string>& lan,
                                  const std::vector<std::string>& sources);
  base::Error disableLocalAccessOS(const std::string& tunName, const std::vector<std::string>& lan,
                                   const std::vector<std::string>& sources);
  // Stop's share: takes the state under mu (step 3), then removes the
  // routes and ends sharing (steps 6 and 7).
  struct localAccessStopState {
    bool shared = false;
    std::vector<std::string> published, sources, routes;
  };
  localAccessStopState takeLocalAccessForStop();
  void stopLocalAccess(const std::string& tunName, const localAccessStopState& s);
  base::Result<wg::device::NoisePublicKey> serverNoiseKey();
  // A peer points at its engine without owning it: the engine is held with
  // it, so a Stop on another thread cannot free the engine under a send.
  struct enginePeer {
    std::shared_ptr<wg::device::Device> engine;
    wg::device::PeerPtr peer;
  };
  base::Result<enginePeer> lookupPeer(const std::string& publicKey);
  void clearExitIfDenied(const AddrKeySet& set);
  std::string hubKeyHex();

  std::shared_ptr<config::Config> config_;
  Options opts_;
  base::Clock* clock_;

  mutable base::SharedMutex mu_;
  std::shared_ptr<wg::device::Device> device_;
  std::shared_ptr<wg::conn::FallbackBind> bind_;
  std::shared_ptr<wg::tun::Device> tunDev_;
  bool running_ = false;
  std::optional<base::CancelFunc> portMapCancel_;
  std::shared_future<void> portMapDone_;
  // Port-mapper tasks, joined at destruction (one that outlived Stop's wait too).
  // The current run's mapper task, and those that outlived Stop's wait
  // (joined once done, at the next start or stop, or by the destructor).
  std::mutex portMapTasksMu_;
  std::shared_ptr<PortMapper> portMapMapper_;
  std::jthread portMapTask_;
  struct lateMapper {
    std::jthread task;
    std::shared_future<void> done;
  };
  std::vector<lateMapper> portMapLate_;
  void reapPortMappersLocked();
  std::string tunName_;
  Hook nuspHook_;
  // Its own lock: the engine's receivers read it for every NUSP message,
  // and mu is held across OS commands.
  mutable std::mutex nuspGateMu_;
  std::shared_ptr<const NUSPGate> nuspGate_;
  Hook punchHook_;
  base::SharedMutex peerHostnamesMu_;
  std::map<std::string, std::string> peerHostnames_;
  std::shared_ptr<wg::tun::Device> nativeTun_;
  std::vector<std::string> systemRoutes_;
  std::vector<netctl::TenantFirewallRule> tenantFirewallRules_;
  mutable std::mutex exitMu_;
  std::shared_ptr<ExitEngine> exit_;
  std::shared_ptr<exitGuard> exitGuard_;
  receiverACLAssembly acl_;
  std::shared_ptr<wg::tun::netstack::NetTUN> netstack_;

  // LAN sharing, under mu_; localAccessSyncMu_ is taken before mu_.
  bool localAccessShared_ = false;
  std::vector<std::string> localAccessPublished_;
  std::vector<std::string> localAccessSources_;
  std::map<OwnerKey, std::vector<std::string>> localAccessByOwner_;
  std::vector<std::string> localAccessRoutes_;
  // The routes the last sync gave to an owner's direct peer, with that owner.
  std::map<std::string, OwnerKey> localAccessDirect_;
  std::mutex localAccessSyncMu_;
  std::shared_ptr<LocalAccessForwarder> localAccessForwarder_;

  // The engine for readers that take no lock of ours.
  mutable std::mutex wgMu_;
  std::shared_ptr<wg::device::Device> wg_;

  // Re-syncs after direct-path changes, started at the first one; last, so
  // that it is joined before the members it uses go.
  std::mutex resyncMu_;
  std::condition_variable_any resyncCv_;
  bool resyncPending_ = false;
  std::jthread resyncTask_;
};

}  // namespace rodiravo::device
