// The peer-to-peer client of one engine: keeps the device registered with
// the coordinator (the hub's peer), learns the member table, asks for
// direct paths to members this device talks to, punches through NATs with
// authenticated punch datagrams and promotes a proven path to a direct
// engine peer, falling back to the relay when it dies.
//
// Thread-safe. Its tasks (1 control worker, 1 attempt worker, 4 punch
// workers, 2 promotion workers, the 5 s maintenance loop) run on a
// TaskGroup and are joined by Close. Lock order: mu_ before the engine's
// peer-map lock; messages are sent and engine peers changed only with mu_
// released, and engine peers only through configuration text.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/channel.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/shared_mutex.hpp"
#include "internal/base/tasks.hpp"
#include "internal/device/wireguard/device/discovered_peer.hpp"
#include "internal/device/wireguard/device/inband.hpp"
#include "internal/device/wireguard/device/p2p_message.hpp"

namespace rodiravo::wg::device {

class Device;
using UDPAddr = base::netip::AddrPort;
using Time = base::Clock::WallTime;
using AddrKeySet = std::unordered_set<addrKey, addrKeyHash>;

// ---- Address helpers ---------------------------------------------------------

// IPv4 (4 bytes or mapped) as 4 bytes; other addresses unchanged.
UDPAddr normalizeUDPAddr(const UDPAddr& a);
bool isUsablePunchAddr(const UDPAddr& a);
bool isPublicInternetPunchAddr(const UDPAddr& a);
bool isPublicIPv4PunchAddr(const UDPAddr& a);
bool isAssignedOverlayAddr(const UDPAddr& a, const base::netip::Addr& overlay);
// 4 bytes for IPv4 (also mapped), 16 for other IPv6, none otherwise.
std::optional<addrKey> denyKeyForIP(const base::netip::Addr& a);
// IP and port joined by a colon, IPv6 in brackets with its zone.
std::string udpAddrText(const UDPAddr& a);

// ---- Local candidates --------------------------------------------------------

struct p2pLocalInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<base::netip::Addr> ips;
};
bool isSkippedCandidateInterface(std::string_view name, std::string_view tunName);
bool isUsefulLocalCandidateIP(const base::netip::Addr& ip);
bool isUniqueLocalIPv6(const base::netip::Addr& ip);
std::vector<UDPAddr> filterLocalCandidates(const base::netip::Addr& v4Source, const base::netip::Addr& v6Source,
                                           const std::vector<p2pLocalInterface>& ifaces, std::string_view tunName,
                                           uint16_t port);
// The host's interfaces (base's lister) and default-route source addresses
// (p2p_host_linux.cpp, p2p_host_windows.cpp).
std::vector<p2pLocalInterface> hostInterfaces();
base::netip::Addr defaultRouteSource(bool v6);

// ---- NAT classes and spraying --------------------------------------------------

enum class natClass : uint8_t { unknown = 0, public_ = 1, portMapped = 2, portPreserving = 3, portRewriting = 4 };
std::string String(natClass c);
bool easy(natClass c);
bool stableSource(natClass c);
natClass classifyNAT(const UDPAddr& observed, const std::vector<UDPAddr>& candidates, const UDPAddr& local);
std::vector<UDPAddr> sprayPorts(const UDPAddr& observed, int count, int budget, const std::vector<UDPAddr>& targets);

// ---- Punch sessions --------------------------------------------------------------

struct P2PSession {
  uint32_t TargetID = 0;
  NoisePublicKey TargetPubKey;
  UDPAddr LocalAddr;
  UDPAddr ObservedAddr;
  std::vector<UDPAddr> CandidateAddrs;
  base::netip::Addr AssignedIP;
  std::array<uint8_t, 8> Nonce{};
  bool Established = false;
  bool Promoting = false;
  std::array<uint8_t, 8> altNonce{};
  bool hasAltNonce = false;
  Time createdAt{}, promotedAt{}, lastReply{};
  // The completion signal: done is cancelled once by signalDone.
  base::Context done;
  base::CancelFunc cancelDone;
  void signalDone() const { cancelDone(); }
};
using P2PSessionPtr = std::shared_ptr<P2PSession>;

void appendPunchCandidate(std::vector<UDPAddr>& list, const UDPAddr& a, const base::netip::Addr& overlay);
void appendPortPredictionCandidates(std::vector<UDPAddr>& list, const UDPAddr& a, size_t limit,
                                    const base::netip::Addr& overlay);
std::vector<UDPAddr> buildPunchTargets(const P2PSession* s, bool predict);

struct punchPlan {
  natClass own = natClass::unknown;
  natClass member = natClass::unknown;
  std::vector<UDPAddr> targets;
  std::vector<UDPAddr> spray;
  int sweeps = 0;
};
punchPlan planPunch(const P2PSession& s, natClass own, int attempts);
// Wait after pass i of a punch schedule.
std::chrono::milliseconds punchDelayAfterPass(int i);

// The spray of one punch schedule: slices of 32 ports, one sweep at a time
// per client (the shared flag).
struct punchSpray {
  int count = 0;
  int sweepsLeft = 0;
  int next = 0;
  Time nextSweep{};
  bool holds = false;
  std::atomic<bool>* flag = nullptr;
  std::pair<int, int> step(Time now, bool promoting);
  void release();
};

struct p2pPromotionJob {
  uint32_t peerID = 0;
  P2PSessionPtr session;
  NoisePublicKey publicKey;
  base::netip::Addr assignedIP;
  conn::EndpointPtr endpoint;
  std::shared_ptr<Peer> relayPeer;
  Time startedAt{};
};

struct p2pDirectTeardown {
  NoisePublicKey publicKey;
  base::netip::Addr assignedIP;
  std::shared_ptr<Peer> relayPeer;
};

struct p2pPunchJob {
  uint32_t peerID = 0;
  P2PSessionPtr session;
  std::vector<uint8_t> packet;
  std::vector<conn::EndpointPtr> targets, spray;
  int sweeps = 0;
};

struct p2pControlEvent {
  std::unique_ptr<P2PMessage> message;  // none: a punch or a path note
  std::vector<uint8_t> punch;
  UDPAddr addr;
  std::optional<NoisePublicKey> unanswered;  // NoteUnansweredPath
  base::netip::Addr relayed;                 // NoteRelayedSource
};

struct p2pDestination {
  uint32_t peerID = 0;
  std::shared_ptr<std::atomic<int64_t>> gate;
};
struct p2pDestinationIndex {
  std::unordered_map<uint32_t, p2pDestination> byIP;  // IPv4 in network order as a number
};

// What the client reaches outside the engine; every empty member is the real one.
struct P2PClientOptions {
  base::Clock* clock = nullptr;  // the engine's clock
  // Sends one encoded coordinator message on the peer (SendP2PControl).
  std::function<void(const std::shared_ptr<Peer>&, const std::vector<uint8_t>&)> sendControl;
  // Sends one datagram on the engine's bind.
  std::function<void(const conn::EndpointPtr&, std::span<const uint8_t>)> sendUDP;
  std::function<std::vector<p2pLocalInterface>()> interfaces;
  std::function<base::netip::Addr(bool v6)> routeSource;
};

class P2PClientImpl final : public P2PClient {
 public:
  P2PClientImpl(Device& dev, const std::optional<NoisePublicKey>& coordinator, P2PClientOptions opts);
  ~P2PClientImpl() override;

  // Engine side.
  void Start() override;
  void Close() override;
  bool isCoordinatorPeer(const PeerPtr& peer) const override;
  bool EnqueueMessage(std::unique_ptr<P2PMessage> msg) override;
  bool EnqueuePunch(std::span<const uint8_t> body, const UDPAddr& from) override;
  void ObserveDestination(std::span<const uint8_t> dst) override;
  void NoteUnansweredPath(const Peer& peer) override;
  void NoteRelayedSource(const Peer& peer, std::span<const uint8_t> src) override;

  // Manager and exit-node side.
  std::vector<DiscoveredPeer> GetDiscoveredPeers() const override;
  std::string PeerName(const NoisePublicKey& key) const override;
  void SetExtraCandidates(std::vector<UDPAddr> candidates) override;
  std::vector<base::netip::Addr> TearDownDeniedDirectPeers(const AddrKeySet& denied) override;
  std::vector<base::netip::Addr> ApplyRelayOnly(const AddrKeySet& pinned) override;
  bool tryP2PByID(uint32_t id) override;
  bool TryP2P(uint32_t id) { return tryP2PByID(id); }
  // Whether the member with this key has an established direct path.
  bool HasDirectPath(const NoisePublicKey& key) const override;
  void SetDirectPathHandler(std::function<void()> onChange) override;

  // Message handling (the control worker; public for tests and the fuzz target).
  void HandleMessage(const P2PMessage& m);
  void HandlePunch(std::span<const uint8_t> body, const UDPAddr& from);
  void handleRegisterAck(const P2PMessage& m);
  void handlePeerList(const P2PMessage& m);
  void handlePeerNames(const P2PMessage& m);
  void handlePunchRelay(const P2PMessage& m);

  // Registration and maintenance.
  void registerNow();
  bool registerDue(Time now);
  void maintenanceTick();
  std::vector<UDPAddr> collectLocalCandidates(uint16_t port);
  bool directKeepaliveDue(DiscoveredPeer& p, uint64_t tx, Time now);
  // A dead direct path: the member goes back to the relay at once.
  void handleDeadPath(const std::optional<NoisePublicKey>& key, const base::netip::Addr& relayed);
  p2pDirectTeardown fallBackToRelayLocked(DiscoveredPeer& p, Time t);

  // Attempts.
  bool queueP2PAttempt(uint32_t id);
  bool isRelayPinnedOrDeniedLocked(const base::netip::Addr& ip) const;
  void dropOrphanCandidate(const p2pPromotionJob& job);

  // Punching.
  void holePunch(const p2pPunchJob& job);
  bool failPunchSessionIfCurrentLocked(DiscoveredPeer* p, const P2PSessionPtr& s, Time now);
  std::vector<uint8_t> makePunchPacket(const P2PSession& s) const;
  std::vector<uint8_t> makeOuterPunchPacket(const P2PSession& s) const;
  bool verifyPunchMAC(std::span<const uint8_t> body, const NoisePublicKey& key) const;
  std::vector<conn::EndpointPtr> parsePunchTargets(const std::vector<UDPAddr>& addrs) const;

  // Promotion and fallback.
  base::Error prepareDirectPeer(const base::netip::Addr& ip, const std::string& endpoint, const NoisePublicKey& key);
  base::Error startDirectKeepalive(const NoisePublicKey& key);
  void validateAndPromote(const p2pPromotionJob& job);
  base::Error activateDirectPeer(const base::netip::Addr& ip, const NoisePublicKey& key);
  void failDirectPromotion(const base::Error& err, const p2pPromotionJob& job);
  std::shared_ptr<Peer> relayPeerForIP(const base::netip::Addr& ip) const;
  void restoreRelayRoute(const base::netip::Addr& ip, const std::shared_ptr<Peer>& relay);
  void teardownDirect(const p2pDirectTeardown& t);

  // Member table (mu_ held for writing).
  bool renumberPeerLocked(uint32_t newID, const NoisePublicKey& key);
  bool forgetUnlistedPeersLocked(Time t);
  void rebuildIndexesLocked();
  void setRetryGateLocked(DiscoveredPeer& p);
  void discardSessionLocked(uint32_t id);
  void removeSessionLocked(const P2PSessionPtr& s);
  void failPeerLocked(DiscoveredPeer& p, Time now);

  // Read-outs for tests.
  uint32_t myID() const;
  std::shared_ptr<const p2pDestinationIndex> destinations() const { return destinations_.load(); }
  std::shared_ptr<std::atomic<int64_t>> gateOf(uint32_t id) const;
  P2PSessionPtr sessionOf(uint32_t id) const;
  uint64_t droppedControl() const { return droppedControl_.load(); }
  size_t attemptsQueued() const { return attemptQueue_.Size(); }
  size_t punchesQueued() const { return punchQueue_.Size(); }
  size_t controlQueued() const { return controlQueue_.Size(); }
  size_t promotionsQueued() const { return promotionQueue_.Size(); }
  std::optional<p2pPromotionJob> takePromotion() { return promotionQueue_.TryRecv(); }
  std::optional<p2pPunchJob> takePunchJob() { return punchQueue_.TryRecv(); }
  uint64_t droppedAttempts() const { return droppedAttempts_.load(); }
  base::Clock& clock() const { return *clock_; }
  int64_t unixNano() const;

 private:
  void sendToServer(const P2PMessage& m);
  void sendP2PMessage(const std::shared_ptr<Peer>& peer, const P2PMessage& m);
  void sendUDP(const conn::EndpointPtr& ep, std::span<const uint8_t> b);
  std::string tunName() const;
  void controlWorker();
  void attemptWorker();
  void punchWorker();
  void promotionWorker();
  bool sessionCurrentLocked(const p2pPromotionJob& job) const;
  void noteDirectPathsChanged();

  Device& dev_;
  P2PClientOptions opts_;
  base::Clock* clock_;
  std::atomic<std::shared_ptr<const std::vector<UDPAddr>>> extraCandidates_;
  std::atomic<bool> reregister_{false};
  std::atomic<int64_t> lastRegister_{0};
  std::atomic<int64_t> lastRelayedNote_{0};
  std::atomic<bool> spraying_{false};
  std::atomic<bool> trimLogged_{false};
  std::mutex directPathHandlerMu_;
  std::function<void()> directPathHandler_;

  mutable base::SharedMutex mu_;
  uint32_t myID_ = 0;
  NoisePublicKey myPublicKey_;
  NoisePublicKey serverPeerKey_;
  UDPAddr localAddr_, observedAddr_;
  std::vector<UDPAddr> registered_;
  std::unordered_map<uint32_t, DiscoveredPeer> peers_;
  std::unordered_map<uint32_t, P2PSessionPtr> sessions_;
  std::unordered_map<NoisePublicKey, uint32_t, NoisePublicKeyHash> peerKeyIndex_;
  P2PNameTable peerNames_;
  std::unordered_map<uint32_t, std::shared_ptr<std::atomic<int64_t>>> attemptGates_;
  std::unordered_map<uint64_t, P2PSessionPtr> sessionByNonce_;
  std::atomic<std::shared_ptr<const p2pDestinationIndex>> destinations_;
  std::optional<AddrKeySet> relayPinned_;

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::once_flag startOnce_, closeOnce_;
  base::TaskGroup workers_{"[P2P]"};
  base::Channel<p2pControlEvent> controlQueue_{256};
  base::Channel<uint32_t> attemptQueue_{256};
  base::Channel<p2pPunchJob> punchQueue_{128};
  base::Channel<p2pPromotionJob> promotionQueue_{128};
  std::atomic<uint64_t> droppedControl_{0};
  std::atomic<uint64_t> droppedAttempts_{0};
};

std::shared_ptr<P2PClient> NewP2PClient(Device& dev, const std::optional<NoisePublicKey>& coordinator,
                                        P2PClientOptions opts = {});

}  // namespace rodiravo::wg::device
