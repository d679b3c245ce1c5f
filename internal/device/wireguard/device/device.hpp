// The engine: one WireGuard interface in user space. A Device joins a TUN
// to a UDP bind, holds the static key pair, its peers by public key, the
// allowed-IPs trie, the receiver-index table, the cookie checker and rate
// limiter, and the queues, pools and workers of the data path.
//
// Ownership: Device is made by NewDevice and shared; Close joins every task
// it started. Peers are shared: an in-flight packet, an index-table entry
// or a trie lookup keeps its peer alive. Lock order, never reversed: state
// mutex, ipcMutex, net, staticIdentity, peers, then a peer's own locks
// (state, handshake, keypairs); the index table's lock is a leaf. A peer's
// send and receive order locks are held across its sends, so they come
// after its state and before net and everything after it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log_limiter.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/shared_mutex.hpp"
#include "internal/base/work_pool.hpp"
#include "internal/device/wireguard/conn/conn.hpp"
#include "internal/device/wireguard/device/allowedips.hpp"
#include "internal/device/wireguard/device/cookie.hpp"
#include "internal/device/wireguard/device/inband.hpp"
#include "internal/device/wireguard/device/indextable.hpp"
#include "internal/device/wireguard/device/keypair.hpp"
#include "internal/device/wireguard/device/noise_protocol.hpp"
#include "internal/device/wireguard/device/noise_types.hpp"
#include "internal/device/wireguard/device/queues.hpp"
#include "internal/device/wireguard/device/timers.hpp"
#include "internal/device/wireguard/ratelimiter/ratelimiter.hpp"
#include "internal/device/wireguard/tun/tun.hpp"

namespace rodiravo::wg::device {

class Device;
class Peer;
using PeerPtr = std::shared_ptr<Peer>;

inline constexpr size_t kMaxPeers = 1 << 16;
inline constexpr size_t QueueStagedSize = 128;
// Packets the staged queue holds at most, whatever its containers carry: a
// peer waiting for a handshake holds a few MiB, not 128 full batches.
inline constexpr size_t QueueStagedPackets = 1024;
// Containers this small are sealed or opened by the task that has them in
// hand: a lone packet (a ping, an ACK) saves a hand-off each way.
inline constexpr size_t InlineCryptoElements = 2;
inline constexpr size_t QueueOutboundSize = 1024;
inline constexpr size_t QueueInboundSize = 1024;
inline constexpr size_t QueueHandshakeSize = 1024;
inline constexpr int DefaultMTU = 1420;
inline constexpr int MaxContentSize = MaxMessageSize - MessageTransportSize;  // 1984
inline constexpr auto RekeyTimeout = std::chrono::seconds(2);
// Session lifetimes: longer than the published protocol's (reject after
// 300 s, not 180), and handshake retries that in practice never give up.
inline constexpr auto RekeyAfterTime = std::chrono::seconds(120);
inline constexpr uint64_t RekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t RejectAfterMessages = kRejectAfterMessages;
inline constexpr auto RejectAfterTime = std::chrono::seconds(300);
inline constexpr uint32_t RekeyTimeoutJitterMaxMs = 333;
inline constexpr uint32_t MaxTimerHandshakes = 157680000;
inline constexpr auto KeepaliveTimeout = std::chrono::seconds(10);
// Receive-side freshness: reject-after time less keepalive and rekey timeout.
inline constexpr auto ReceiveRekeyAge = RejectAfterTime - KeepaliveTimeout - RekeyTimeout;
inline constexpr auto HandshakeInitationRate = std::chrono::milliseconds(20);
inline constexpr auto UnderLoadAfterTime = std::chrono::seconds(1);

// ---- Logger ----------------------------------------------------------------

// Two printf-style line writers; an empty one discards.
struct Logger {
  std::function<void(const std::string&)> verbose;
  std::function<void(const std::string&)> error;

  template <class... A>
  void Verbosef(std::string_view format, const A&... args) const {
    if (verbose) verbose(base::Sprintf(format, args...));
  }
  template <class... A>
  void Errorf(std::string_view format, const A&... args) const {
    if (error) error(base::Sprintf(format, args...));
  }
};

// Level 0 silent, 1 errors, 2 errors and verbose lines; each line goes to
// the process log (base::WriteLogText) as "DEBUG: " / "ERROR: " + prefix + date + time + text.
Logger NewLogger(int level, std::string prefix);
inline void DiscardLogf(std::string_view, ...) {}

// ---- Pipeline elements -----------------------------------------------------

using MessageBuffer = std::array<uint8_t, MaxMessageSize>;

struct QueueOutboundElement {
  std::unique_ptr<MessageBuffer> buffer;
  size_t packetOffset = 0;  // packet = buffer[packetOffset, packetOffset+packetLen)
  size_t packetLen = 0;
  uint64_t nonce = 0;
  Keypair* keypair = nullptr;  // held by the container's `keypairs`
  uint32_t msgType = 0;        // 0 = transport data (type 4)
  tun::PendingChecksum csum;   // left by the TUN read, finished before sealing
};

struct QueueInboundElement {
  std::unique_ptr<MessageBuffer> buffer;
  size_t packetOffset = 0;
  size_t packetLen = 0;
  uint64_t counter = 0;
  Keypair* keypair = nullptr;          // held by the container's `keypairs`
  const conn::EndpointPtr* endpoint = nullptr;  // one of the container's `endpoints`
  uint32_t msgType = 0;
  bool opened = false;  // false: not yet opened, or the tag did not verify
};

// Zero bytes that pad a plaintext of length L for a TUN MTU of mtu.
size_t calculatePaddingSize(size_t L, int mtu);

// A peer's elements of one batch. `done` is set by the worker that sealed
// or opened the last element; the peer's sender or receiver waits on it.
// The container holds the references its elements point at, one per
// distinct keypair and endpoint of the batch rather than one per packet:
// counts that the reading task raises and the sending or receiving task
// drops move between processors with every change.
template <class E>
struct ElementsContainer {
  Completion done;
  std::vector<std::unique_ptr<E>> elems;
  std::vector<KeypairPtr> keypairs;
  std::deque<conn::EndpointPtr> endpoints;  // stable addresses as it grows

  Keypair* Hold(const KeypairPtr& kp) {
    if (keypairs.empty() || keypairs.back() != kp) keypairs.push_back(kp);
    return kp.get();
  }
  const conn::EndpointPtr* Hold(const conn::EndpointPtr& ep) {
    if (endpoints.empty() || endpoints.back() != ep) endpoints.push_back(ep);
    return &endpoints.back();
  }
};
using QueueOutboundElementsContainer = ElementsContainer<QueueOutboundElement>;
// Received elements, and what their checks left to do: the packets for the
// TUN (those before `written` taken already) and the sends they call for.
// The receive task leaves these to the peer's receiver when they could wait.
struct QueueInboundElementsContainer : ElementsContainer<QueueInboundElement> {
  std::vector<std::span<uint8_t>> toTUN;
  size_t written = 0;
  bool checked = false;
  bool sendStaged = false;  // a message confirmed the next keypair
  bool freshen = false;     // a valid message: receive-side key freshness
};
using OutboundContainerPtr = std::shared_ptr<QueueOutboundElementsContainer>;
using InboundContainerPtr = std::shared_ptr<QueueInboundElementsContainer>;

struct QueueHandshakeElement {
  uint32_t msgType = 0;
  size_t packetLen = 0;  // the datagram is buffer[0, packetLen)
  conn::EndpointPtr endpoint;
  std::unique_ptr<MessageBuffer> buffer;
};

// A device queue and the wait group of its writers: the queue closes once
// the group reaches zero (the device holds one reference until Close).
template <class T>
struct CountedQueue {
  explicit CountedQueue(size_t cap) : c(cap) {}
  BoundedQueue<T> c;
  WaitGroup wg;
  void start() {
    wg.Add(1);
    wg.OnZero([this] { c.Close(); });
  }
};

// ---- Peer ------------------------------------------------------------------

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  explicit Peer(Device* device);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void Start();
  void Stop();
  void ZeroAndFlushAll();
  void ExpireCurrentKeypairs();
  base::Error SendBuffers(std::span<const std::span<const uint8_t>> bufs);
  void SetEndpointFromPacket(const conn::EndpointPtr& ep);
  void EnableRoaming();
  void markEndpointSrcForClearing();
  // "peer(" + 4 base64 characters + "…" + 4 more + ")".
  std::string String() const;

  // The handshake, run on this peer.
  base::Error BeginSymmetricSession();
  bool ReceivedWithKeypair(const Keypair* kp);
  bool ReceivedWithKeypair(const KeypairPtr& kp) { return ReceivedWithKeypair(kp.get()); }

  // Outbound data path (send.cpp). StagePackets never waits: a full staged
  // queue drops its oldest container. SendStagedPackets may run on any task.
  void StagePackets(OutboundContainerPtr c);
  void SendStagedPackets();
  // Drops everything staged.
  void FlushStagedPackets();
  void SendKeepalive();
  // The initiator's confirmation of a session it just derived: its first
  // transport message, a keepalive unless something went out on it already.
  void ConfirmSession();
  base::Error SendHandshakeInitiation(bool isRetry);
  base::Error SendHandshakeResponse();
  void keepKeyFreshSending();
  void keepKeyFreshReceiving();
  // Whether keepKeyFreshReceiving would start a handshake now.
  bool lastMinuteHandshakeDue();

  // Timer events (timers.cpp), raised by the send and receive paths.
  void timersDataSent();
  void timersDataReceived();
  void timersAnyAuthenticatedPacketSent();
  void timersAnyAuthenticatedPacketReceived();
  void timersHandshakeInitiated();
  void timersHandshakeComplete();
  void timersSessionDerived();
  void timersAnyAuthenticatedPacketTraversal();
  bool timersActive() const;
  void timersStop();

  // In-tunnel control messages (inband_send.cpp). The TUN-control and P2P
  // senders never wait and never fail to their caller; the NUSP senders
  // wait for room in the staged queue.
  void SendTUNControl(std::span<const uint8_t> payload);
  void SendP2PControl(std::span<const uint8_t> payload);
  base::Error SendNUSPFragmented(std::span<const uint8_t> payload, int64_t maxDatagram);
  base::Error SendNUSPDatagram(std::span<const uint8_t> datagram);

  std::atomic<bool> isRunning{false};
  Keypairs keypairs;
  Handshake handshake;
  Device* device;
  WaitGroup stopping;
  std::atomic<uint64_t> txBytes{0};
  std::atomic<uint64_t> rxBytes{0};
  std::atomic<int64_t> lastHandshakeNano{0};
  // Clock time (ns) of the last authenticated packet received; 0 before any.
  std::atomic<int64_t> lastReceivedNano{0};
  struct {
    std::mutex mu;
    conn::EndpointPtr val;
    bool clearSrcOnTx = false;
    bool disableRoaming = false;
  } endpoint;
  struct Timers {
    explicit Timers(Peer* p);
    Timer retransmitHandshake;
    Timer sendKeepalive;
    Timer newHandshake;
    Timer zeroKeyMaterial;
    Timer persistentKeepalive;
    std::atomic<uint32_t> handshakeAttempts{0};
    std::atomic<bool> needAnotherKeepalive{false};
    std::atomic<bool> sentLastMinuteHandshake{false};
    std::atomic<uint64_t> handshakesCompleted{0};
    // Data went out and nothing authenticated came back within the
    // keepalive and rekey timeouts (the new-handshake timer fired).
    std::atomic<bool> dataUnanswered{false};
  } timers;
  std::mutex state;
  struct Queues {
    BoundedQueue<OutboundContainerPtr> staged{QueueStagedSize,
                                              [](const OutboundContainerPtr& c) { return c ? c->elems.size() : 0; }};
    BoundedQueue<OutboundContainerPtr> outbound{QueueOutboundSize};
    BoundedQueue<InboundContainerPtr> inbound{QueueInboundSize};
  } queue;
  CookieGenerator cookieGenerator;
  TrieEntryList<Peer> trieEntries;
  std::atomic<uint32_t> persistentKeepaliveInterval{0};
  // What this peer's in-tunnel messages cost it: hook calls dropped
  // because its lane was full, NUSP messages refused at the sender check or
  // dropped over its reassembly budget.
  struct {
    std::atomic<uint64_t> tunControl{0};
    std::atomic<uint64_t> nusp{0};
    std::atomic<uint64_t> nuspRefused{0};
    std::atomic<uint64_t> nuspOverBudget{0};
  } hookDrops;
  // Message ids of refused NUSP messages already reported (receiver task only).
  struct {
    std::array<uint64_t, nuspRefusedRemembered> ids{};
    size_t next = 0;
    size_t used = 0;
  } nuspRefusedSeen;
  // Bytes of this peer's whole NUSP payloads from their expansion until
  // their hook call ends (at most nuspPeerPayloadBudget).
  std::atomic<uint64_t> nuspPayloadHeld{0};

 private:
  static void expiredRetransmitHandshake(Peer& p);
  static void expiredSendKeepalive(Peer& p);
  static void expiredNewHandshake(Peer& p);
  static void expiredZeroKeyMaterial(Peer& p);
  static void expiredPersistentKeepalive(Peer& p);
  friend class Device;
  // Stop, and refuse every later Start: the peer has left the device.
  void stopRemoved();
  // After stopRemoved: the queues refuse what is handed over late and give
  // back what they hold.
  void closeQueues();
  void stopLocked();
  bool removed_ = false;  // under state
  void routineSequentialSender(int maxBatchSize);
  void routineSequentialReceiver(int maxBatchSize);
  void sendContainer(OutboundContainerPtr c);
  bool sendMayStall();
  // A keepalive into the staged queue when it is empty.
  void stageKeepalive();
  // An opened container: checkReceived runs the checks and hands control
  // messages on, and never waits on the TUN or the network; finishReceived
  // makes the sends and the TUN write they left. Without mayWait (the
  // receive task) it stops short of anything that could wait and returns
  // false: the rest is for the peer's receiver.
  void checkReceived(QueueInboundElementsContainer& c);
  bool finishReceived(QueueInboundElementsContainer& c, bool mayWait);
  // The receive task's hand-over of one peer's batch: opened and delivered
  // from here when nothing of the peer is queued and nothing would wait.
  void takeReceived(InboundContainerPtr c);
  std::thread sender_, receiver_;
  // sendOrder_ is held while counters are taken and the messages handed on:
  // to the sender's queue, or to the wire from the task that sealed a small
  // batch when nothing of this peer is queued before it. receiveOrder_ keeps
  // the receive side's deliveries and hand-overs in order the same way. The
  // counts are the containers handed to the sender and the receiver not yet
  // done. initiating_ is held by a task that starts a handshake because
  // nothing could be sent. Stop takes all three once the peer is marked
  // stopped: work under way ends first, and later work finds it stopped.
  std::mutex sendOrder_, receiveOrder_, initiating_;
  std::atomic<size_t> sendQueued_{0}, receiveQueued_{0};
};

using AllowedIPs = BasicAllowedIPs<Peer>;

// ---- Device ----------------------------------------------------------------

enum class deviceState : uint32_t { Down = 0, Up = 1, Closed = 2 };
std::string DeviceStateString(uint32_t s);

class Device {
 public:
  Device(std::shared_ptr<tun::Device> tunDevice, std::shared_ptr<conn::Bind> bind, Logger logger,
         base::Clock* clock);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  base::Error Up();
  base::Error Down();
  void Close();
  bool IsClosed() const { return deviceStateNow() == deviceState::Closed; }
  bool IsUp() const { return deviceStateNow() == deviceState::Up; }
  deviceState deviceStateNow() const { return static_cast<deviceState>(state.state.load()); }

  base::Error BindUpdate();
  base::Error BindClose();
  base::Error BindSetMark(uint32_t mark);
  uint16_t ListenPort();
  // Sets the listen port used by the next BindUpdate.
  void SetListenPort(uint16_t port);
  int BatchSize();

  base::Error SetPrivateKey(const NoisePrivateKey& sk);
  NoisePublicKey PublicKey() const;
  bool IsUnderLoad();

  // The configuration text of key=value lines (uapi.cpp). Errors carry an
  // ipc::IPCError code; any task may call these.
  base::Error IpcSetOperation(std::istream& in);
  base::Error IpcSet(std::string_view text);
  base::Error IpcGetOperation(std::ostream& out);
  base::Result<std::string> IpcGet();

  base::Result<PeerPtr> NewPeer(const NoisePublicKey& pk);
  PeerPtr LookupPeer(const NoisePublicKey& pk) const;
  void RemovePeer(const NoisePublicKey& pk);
  void RemoveAllPeers();
  size_t PeerCount() const;
  // What waits in the data path's queues at this moment: batches in the
  // workers' queues, and over all peers the staged packets and the batches
  // their senders and receivers have yet to finish.
  struct QueueDepths {
    size_t encryption = 0, decryption = 0, handshake = 0;
    size_t stagedPackets = 0, outbound = 0, inbound = 0;
  };
  QueueDepths Depths() const;
  void DisableSomeRoamingForBrokenMobileSemantics();

  // Handshake messages (MACs are added by the sender).
  base::Result<MessageInitiation> CreateMessageInitiation(const PeerPtr& peer);
  PeerPtr ConsumeMessageInitiation(const MessageInitiation& msg);
  base::Result<MessageResponse> CreateMessageResponse(const PeerPtr& peer);
  PeerPtr ConsumeMessageResponse(const MessageResponse& msg);

  // Pools.
  std::unique_ptr<MessageBuffer> GetMessageBuffer() { return pool->messageBuffers.Get(); }
  void PutMessageBuffer(std::unique_ptr<MessageBuffer> b) { pool->messageBuffers.Put(std::move(b)); }
  std::unique_ptr<QueueOutboundElement> NewOutboundElement();
  // n new elements appended to out, taken from the pools in one go.
  void NewOutboundElements(size_t n, std::vector<std::unique_ptr<QueueOutboundElement>>& out);
  void PutOutboundElement(std::unique_ptr<QueueOutboundElement> e);
  void PutInboundElement(std::unique_ptr<QueueInboundElement> e);
  OutboundContainerPtr GetOutboundElementsContainer();
  InboundContainerPtr GetInboundElementsContainer();
  void PutOutboundElementsContainer(OutboundContainerPtr c);
  void PutInboundElementsContainer(InboundContainerPtr c);
  void flushInboundQueue(BoundedQueue<InboundContainerPtr>& q);
  void flushOutboundQueue(BoundedQueue<OutboundContainerPtr>& q);

  base::Clock& clock() const { return *clock_; }
  const std::shared_ptr<TimerScheduler>& timerScheduler() const { return timerScheduler_; }
  // Answers a refused handshake message with a cookie reply, straight to
  // its source (send.cpp).
  base::Error SendHandshakeCookie(const QueueHandshakeElement& e);
  const Logger& log() const { return log_; }

  struct {
    std::atomic<uint32_t> state{0};
    WaitGroup stopping;
    std::mutex mu;
  } state;
  struct {
    WaitGroup stopping;
    // Taken before mu by whatever closes or opens the bind: one at a time,
    // and mu is let go while the receive tasks wind down (they send, and
    // sending takes mu).
    std::mutex change;
    mutable base::SharedMutex mu;
    std::shared_ptr<conn::Bind> bind;
    uint16_t port = 0;
    uint32_t fwmark = 0;
    bool brokenRoaming = false;
  } net;
  struct {
    mutable base::SharedMutex mu;
    NoisePrivateKey privateKey;
    NoisePublicKey publicKey;
  } staticIdentity;
  struct {
    mutable base::SharedMutex mu;
    std::unordered_map<NoisePublicKey, PeerPtr, NoisePublicKeyHash> keyMap;
  } peers;
  struct {
    std::atomic<int64_t> underLoadUntil{0};
    ratelimiter::Ratelimiter limiter;
  } rate;
  AllowedIPs allowedips;
  IndexTable indexTable;
  CookieChecker cookieChecker;
  struct Pools {
    explicit Pools(Device* d);
    WaitPool<QueueInboundElementsContainer, InboundContainerPtr> inboundElementsContainer;
    WaitPool<QueueOutboundElementsContainer, OutboundContainerPtr> outboundElementsContainer;
    WaitPool<MessageBuffer> messageBuffers;
    WaitPool<QueueInboundElement> inboundElements;
    WaitPool<QueueOutboundElement> outboundElements;
  };
  std::unique_ptr<Pools> pool;
  struct {
    CountedQueue<OutboundContainerPtr> encryption{QueueOutboundSize};
    CountedQueue<InboundContainerPtr> decryption{QueueInboundSize};
    CountedQueue<QueueHandshakeElement> handshake{QueueHandshakeSize};
  } queue;
  struct {
    std::shared_ptr<tun::Device> device;
    std::atomic<int32_t> mtu{0};
  } tun;
  base::SharedMutex ipcMutex;

  // Hooks set once by the manager before the device goes up.
  std::function<void(const PeerPtr&, std::span<const uint8_t>)> nuspHandler;
  std::function<void(const PeerPtr&, std::span<const uint8_t>)> punchHandler;
  std::function<void(const PeerPtr&, std::span<const uint8_t>)> tunControlHandler;
  std::function<void(const base::netip::Addr&)> addPeerRouteHandler;
  // Who may have NUSP messages joined, expanded and handed to nuspHandler;
  // unset: every peer. Asked on the peer's receiving task for every type-8
  // message, before anything is kept, so it must be cheap and never block.
  std::function<bool(const Peer&)> nuspSenderAdmitted;
  // A NUSP message of a refused peer, at most once per message id, at its
  // first fragment (index 0) or its one datagram: the first bytes of its
  // payload (at most nuspRefusedHeadSize, expanded from that fragment
  // alone) and the size it announces. Runs on the hook pool.
  std::function<void(const PeerPtr&, std::span<const uint8_t> head, uint64_t size)> nuspRefusedHandler;
  // A whole NUSP payload of an admitted peer whose hook call was dropped
  // (its lane full), with its first bytes; on the receiving task, so it must
  // only count.
  std::function<void(const PeerPtr&, std::span<const uint8_t> head)> nuspDroppedHandler;

  // In-tunnel messages, injection and the receiver deny set (inband.cpp,
  // inject.cpp; the data path's entry points are listed in inband.hpp).
  bool InjectOutbound(std::span<const uint8_t> packet);
  void SetReceiverACLDenySet(const std::vector<std::vector<uint8_t>>& entries, const NoisePublicKey& hubKey);
  bool receiverACLDrop(const Peer* peer, std::span<const uint8_t> src) const;
  // A whole payload, nullopt while fragments are missing, or an error.
  base::Result<std::optional<std::vector<uint8_t>>> consumeNUSPPayload(const PeerPtr& peer,
                                                                       std::span<const uint8_t> plaintext);
  void pruneExpiredNUSPFragmentsLocked(std::chrono::steady_clock::time_point now);
  // Drops every partial message of a peer that has left the device.
  void dropNUSPFragmentsOf(const PeerPtr& peer);
  void receiveTUNControl(const PeerPtr& peer, std::span<const uint8_t> plaintext);
  void receiveNUSP(const PeerPtr& peer, std::span<const uint8_t> plaintext);
  // A type-8 message of a peer the sender check refused: nothing is kept.
  void refuseNUSP(const PeerPtr& peer, std::span<const uint8_t> plaintext);
  void receiveP2PControl(const PeerPtr& peer, std::span<const uint8_t> plaintext);
  void receivePunch(std::span<const uint8_t> datagram, const conn::EndpointPtr& from);
  // The client, or null before it is installed and after Close; the
  // object itself lives as long as the device.
  P2PClient* P2P() const { return p2pClient.load(std::memory_order_acquire); }
  // Publishes and starts the client once; nothing on a closed device.
  void installP2PClient(std::shared_ptr<P2PClient> client);
  // Builds the device's client through newP2PClient (set before Up; none
  // means no client) for the coordinator's key, or without one, and
  // installs it.
  void StartP2P(const std::optional<NoisePublicKey>& coordinator);
  std::function<std::shared_ptr<P2PClient>(Device&, const std::optional<NoisePublicKey>&)> newP2PClient;
  // Waits until every hook task started so far has finished (tests, stop).
  void WaitHookTasks() { hooks_.Wait(); }
  base::WorkPool& hookPool() { return hooks_; }

  nuspFragmentState nuspFragments;
  std::mutex p2pMu;
  std::atomic<P2PClient*> p2pClient{nullptr};
  std::shared_ptr<P2PClient> p2pOwner;  // under p2pMu; never cleared
  receiverDenyHolder aclReceiverDeny;

  void PopulatePools();
  void RoutineTUNEventReader();

  // One element of the encryption and decryption workers: writes the
  // transport header, pads and seals in place; opens in place.
  void encryptElement(QueueOutboundElement& e);
  void decryptElement(QueueInboundElement& e);

 private:
  friend class Peer;
  base::Error changeState(deviceState want);
  base::Error upLocked();
  base::Error downLocked();
  base::Error closeBindLocked(std::unique_lock<base::SharedMutex>& l);
  // Takes the peer out of the map and the trie (peer map held for
  // writing); finishRemoval stops it once every device lock is released.
  PeerPtr removePeerLocked(const NoisePublicKey& key);
  void finishRemoval(const PeerPtr& peer);
  std::vector<PeerPtr> peerSnapshot() const;
  void routineEncryption(int id);
  void routineDecryption(int id);
  void routineHandshake(int id);
  void handshakeElement(QueueHandshakeElement& e);
  void routineReadFromTUN();
  void routineReceiveIncoming(int batchSize, conn::ReceiveFunc fn);
  void startTask(std::function<void()> fn);
  void joinTasks();

  Logger log_;
  base::Clock* clock_;
  std::shared_ptr<TimerScheduler> timerScheduler_;
  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;
  std::vector<std::thread> receiveTasks_;
  std::thread eventReader_;
  void noteHookDrop(const Peer& peer, const char* kind);

 public:
  // Lines that outside input can cause: a first line per kind and key, then
  // counts (base::LogLimiter).
  template <class... A>
  void limitedErrorf(std::string_view key, std::string_view format, const A&... args) {
    limited(log_.error, key, format, base::Sprintf(format, args...));
  }
  template <class... A>
  void limitedVerbosef(std::string_view key, std::string_view format, const A&... args) {
    if (log_.verbose) limited(log_.verbose, key, format, base::Sprintf(format, args...));
  }
  base::LogLimiter& lineLimiter() { return lines_; }

 private:
  void limited(const std::function<void(const std::string&)>& sink, std::string_view key, std::string_view kind,
               std::string text);
  base::LogLimiter lines_{std::chrono::seconds(5), [c = clock_] { return c->SteadyNow(); }};
  // Last, so it is drained and joined first: hook calls use the rest.
  struct drainedPool : base::WorkPool {
    using base::WorkPool::WorkPool;
    ~drainedPool() { Close(true); }
  };
  drainedPool hooks_{"hook", kHookWorkers};
};

// Builds a device in state down and starts its workers. clock may be null
// (the system clock).
std::shared_ptr<Device> NewDevice(std::shared_ptr<tun::Device> tunDevice, std::shared_ptr<conn::Bind> bind,
                                  Logger logger, base::Clock* clock = nullptr);

}  // namespace rodiravo::wg::device
