// The NUSP runtime: the agent's face towards the controller. It owns the
// NUSP agent over the data-model cache and the backend chain, answers the
// controller's requests that arrive through the tunnel (with a replay table
// for repeated requests), announces the device, and turns cache changes
// into notifications.
//
// Thread-safe: payloads of one peer are handled on many tasks at once.
// Every task the runtime starts holds shared ownership of it, so make it
// with newUSPRuntime and end it with Close, which ends the long Operates
// and waits until each has been answered (bounded: LongCommandStop), then
// sends nothing more.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/agent/backend.hpp"
#include "internal/agent/cache.hpp"
#include "internal/agent/long_commands.hpp"
#include "internal/agent/signal.hpp"
#include "internal/agent/speedtest.hpp"
#include "internal/agent/transfer.hpp"
#include "internal/agent/transport.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/config/config.hpp"
#include "internal/nusp/agent.hpp"
#include "internal/nusp/control_fragment.hpp"

namespace rodiravo::agent {

// What the runtime takes from its surroundings; empty members mean the real ones.
struct RuntimeOptions {
  std::shared_ptr<nusp::DataBackend> Backend;                 // in place of NewBackend
  std::shared_ptr<base::Clock> Clock;                         // the system clock
  std::function<std::string(const std::string&)> StatePath;   // auth::PersistentPath
  std::function<base::Result<std::string>()> SerialNumber;    // auth::PersistentSerialNumber
  std::chrono::nanoseconds RequestTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds RefreshInterval = std::chrono::seconds(60);
  // One speed measurement; empty: the public speed-test service.
  std::function<base::Result<networkSpeedResult>(const base::Context&)> SpeedTest;
  // File transfers: the folder ("" = the temporary directory's "norvale-usp"),
  // the in-tunnel session limits, and the CA file of the HTTP client (tests).
  std::string TransferDir;
  TransferLimits Transfers;
  std::string TransferCAFile;
  // Ends the process after Device.Reboot() / Device.FactoryReset(); a
  // request on processStopRequests when unset.
  std::function<void(int)> Exit;
  // How Close ends the long Operates still running.
  LongCommandStop LongCommands;
};

struct uspRuntimeStats {
  std::atomic<uint64_t> inboundFrames{0}, inboundBytes{0}, inboundRequests{0}, inboundResponses{0},
      unauthorizedRequests{0}, outboundResponses{0}, controlResponseReplays{0}, responseFragmentsSent{0},
      fragmentedResponses{0}, transferFramesSent{0}, transferFrameBytesSent{0}, transferFramesReceived{0},
      transferFrameBytesReceived{0}, transferSessionsStarted{0}, transferSessionsCompleted{0},
      transferSessionsAborted{0}, transferAckTimeouts{0}, transferChunkResends{0}, transferUnknownSessions{0},
      transferPayloadBytes{0}, transferDurationNS{0}, transferDurationMaxNS{0};
  // The controller's requests: received (including those dropped before
  // they could be decoded), run, and dropped because the engine's queue
  // towards the runtime or the request pool was full. received = run + dropped.
  std::atomic<uint64_t> requestsReceived{0}, requestsRun{0};
  std::atomic<uint64_t> droppedRequests{0};
};

struct uspControlReplayKey {
  std::string peer;
  uint64_t request = 0;
  uint64_t sequence = 0;
  auto operator<=>(const uspControlReplayKey&) const = default;
};

using Fingerprint = std::array<uint8_t, 32>;

struct uspControlReplayEntry {
  Fingerprint fingerprint{};
  std::vector<base::Bytes> frames;
  size_t bytes = 0;
  bool read = false;
  std::shared_ptr<oneShotSignal> ready = std::make_shared<oneShotSignal>();
  std::chrono::system_clock::time_point expiresAt{};
};

struct uspControlReplayTicket {
  uspControlReplayKey key;
  Fingerprint fingerprint{};
};

// Exactly one member is set, or none for a method the table does not keep.
struct controlReplayBegin {
  std::optional<uspControlReplayTicket> ticket;
  std::optional<std::vector<base::Bytes>> frames;
  base::Error err;
};

// Sends one datagram back to the peer a payload came from.
using ReplyFunc = std::function<base::Error(base::ByteView)>;

inline constexpr size_t kReplayMaxEntries = 256;
inline constexpr size_t kReplayMaxReadBytes = 524288;
inline constexpr size_t kReplayMaxReadTotal = 2097152;

class uspRuntime : public std::enable_shared_from_this<uspRuntime> {
 public:
  // No configuration: no runtime and no error.
  static base::Result<std::shared_ptr<uspRuntime>> newUSPRuntime(const config::Config* cfg,
                                                                 std::shared_ptr<uspTransport> transport,
                                                                 std::string softwareVersion,
                                                                 RuntimeOptions opts = {});
  // newUSPRuntime's refusals that need no work: a missing transport or controller key.
  static base::Error checkConfig(const config::Config* cfg, const std::shared_ptr<uspTransport>& transport);
  ~uspRuntime();
  uspRuntime(const uspRuntime&) = delete;
  uspRuntime& operator=(const uspRuntime&) = delete;

  // Ends and answers the long Operates, then cancels the runtime's context
  // and closes a closable platform backend; nothing is sent after it.
  void Close();
  bool Closed() const { return closed_.load(); }
  size_t LongCommandsRunning() const { return long_ ? long_->Running() : 0; }

  // The NUSP handler registered with the tunnel device manager.
  void HandlePeerPacket(const wg::device::PeerPtr& peer, std::span<const uint8_t> payload);
  base::Error handleFrameFromPeer(const std::string& peer, base::ByteView payload, const ReplyFunc& reply);
  // A message the engine refused at the sender check (a peer other than the
  // controller), seen only by its first bytes and announced size: a
  // request is answered "unauthorized", nothing else is done for it.
  void HandleRefusedPacket(const wg::device::PeerPtr& peer, std::span<const uint8_t> head, uint64_t size);
  void handleRefusedFrame(const std::string& peer, base::ByteView head, uint64_t size, const ReplyFunc& reply);
  // A payload of the controller that the engine dropped (its queue full).
  void NoteDroppedPacket(std::span<const uint8_t> head);
  bool isControllerPeer(std::string_view peer) const;
  bool dispatchResponse(const nusp::USPAgentResponse& resp);

  controlReplayBegin beginControlReplay(const base::Context& ctx, const std::string& peer,
                                        const nusp::USPAgentRequest& request);
  void completeControlReplay(const std::optional<uspControlReplayTicket>& ticket, const std::vector<base::Bytes>& frames);
  void abortControlReplay(const std::optional<uspControlReplayTicket>& ticket);
  base::Error replyControlResponse(const ReplyFunc& reply, const nusp::USPAgentRequest& request,
                                   nusp::USPAgentResponse response);
  base::Error replyControlPayload(const ReplyFunc& reply, base::ByteView payload, const nusp::USPAgentRequest& request);
  base::Error sendControlFrames(const ReplyFunc& reply, const std::vector<base::Bytes>& frames,
                                const nusp::USPAgentRequest& request);

  // Onboarding: the init task's body, one attempt, one announcement.
  void runInit(const base::Context& ctx);
  // The daily speed test; returns when ctx ends or stop closes.
  void runNetworkSpeedMonitor(const base::Context& ctx, oneShotSignal* stop);
  networkSpeedManager* SpeedManager() const { return speed_.get(); }
  base::Error initializeOnce(const base::Context& ctx);
  base::Error emitOnBoardRequest(const base::Context& ctx);
  base::Error SendUSPNotify(const base::Context& ctx, base::ByteView frame);
  void emitDataModelChanges(const nusp::Message& previous, const nusp::Message& current);
  void handleEasyMeshUpdate(const nusp::Message& msg);

  // File transfers (transfer.cpp, transfer_session.cpp).
  base::Error handleTransferControlRequest(const base::Context& ctx, const std::string& peer, const ReplyFunc& reply,
                                           const nusp::USPAgentRequest& request);
  base::Error handleTransferStreamFrame(const std::string& peer, const nusp::USPTransferStreamFrame& frame);
  base::Result<nusp::USPTransferResult> handleUpload(const base::Context& ctx, const nusp::USPTransferRequest& req);
  base::Result<nusp::USPTransferResult> handleDownload(const base::Context& ctx, const nusp::USPTransferRequest& req);
  std::string transferDirectory() const;
  const std::shared_ptr<uspTransferSessions>& Transfers() const { return transfers_; }

  nusp::USPAgent& Agent() { return *agent_; }
  const std::shared_ptr<persistentDataModelCache>& Cache() const { return cache_; }
  const uspRuntimeStats& Stats() const { return stats_; }
  const std::string& DeviceID() const { return deviceID_; }
  const std::string& ControllerKeyHex() const { return controllerPublicKeyHex_; }
  bool Ready() const { return initState_.load() == 1; }
  // True once the warm-up task has ended.
  bool WarmupDone() const { return warmupDone_.Closed(); }
  size_t ReplayEntries();

 private:
  uspRuntime() = default;
  void trimReadReplayLocked(const uspControlReplayKey& key);
  void startWarmup();
  void initTransfers(const RuntimeOptions& opts, const std::string& configFile);
  void registerTransferHandlers(nusp::USPAgentOptions& ao);
  // From the replay check to the sent answer, under rctx (timeout long);
  // a long command runs under its own contexts instead.
  base::Error serveControlRequest(const base::Context& rctx, const std::string& peer, const ReplyFunc& reply,
                                  const nusp::USPAgentRequest& req, std::chrono::nanoseconds timeout, bool& dropped,
                                  const longCommands::Command* command = nullptr);
  // Queues a request whose command runs past a request's deadline.
  base::Error serveLongOperate(const std::string& peer, const ReplyFunc& reply, nusp::USPAgentRequest req,
                               const std::string& command, std::chrono::nanoseconds timeout);
  base::Result<std::vector<base::Bytes>> fragmentControlPayload(base::ByteView payload,
                                                                const nusp::USPAgentRequest& request);

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<uspTransport> transport_;
  std::shared_ptr<nusp::USPAgent> agent_;
  std::shared_ptr<persistentDataModelCache> cache_;
  std::shared_ptr<nusp::DataBackend> rawBackend_;
  std::shared_ptr<networkSpeedManager> speed_;
  std::shared_ptr<base::Clock> clock_;
  std::string controllerPublicKeyHex_;
  std::string deviceID_;
  std::string softwareVersion_;
  std::string transferDir_;
  std::shared_ptr<uspTransferSessions> transfers_;
  std::shared_ptr<uspHttpTransfers> httpTransfers_;
  std::shared_ptr<class uspOperator> operator_;
  std::chrono::nanoseconds requestTimeout_{std::chrono::seconds(5)};
  std::shared_ptr<longCommands> long_;
  LongCommandStop longStop_;
  std::atomic<bool> closed_{false};
  uspRuntimeStats stats_;
  std::atomic<uint64_t> nextID_{0};
  std::mutex controlReplayMu_;
  std::map<uspControlReplayKey, std::shared_ptr<uspControlReplayEntry>> controlReplay_;
  std::atomic<int32_t> initState_{0};
  oneShotSignal initReady_;
  base::Context warmupCtx_;  // done when the warm-up ends
  base::CancelFunc warmupEnded_;
  oneShotSignal warmupDone_;
  std::atomic<bool> warmupStarted_{false};
};

// 64 lowercase hex digits of a standard base64 key; "" for a blank text.
base::Result<std::string> normalizeWGPublicKeyToHex(std::string_view text);
base::Result<Fingerprint> nuspControlRequestFingerprint(const nusp::USPAgentRequest& request);
std::vector<base::Bytes> selectControlFrames(const std::vector<base::Bytes>& frames,
                                             const nusp::FragmentIndexSet& indices);
// Path to text (NUL bytes removed) of what changed; none when either is empty.
std::optional<std::map<std::string, std::string>> changedDataModelParams(const nusp::Message* previous,
                                                                         const nusp::Message* current);
bool safeDataModelEventPath(std::string_view path);
// The wait after the attempt-th failed announcement (from 1), and its group.
std::pair<int, std::chrono::seconds> initBackoff(int attempt);
nusp::USPProtocolInfo runtimeProtocolInfo();

}  // namespace rodiravo::agent
