// The local control API: the loopback HTTP server through which the command
// line and the tray read the daemon's state and change it, and the reduced
// server that answers status questions while the device waits to be claimed.
//
// Thread-safe. Requests run on the server's pool; the backend's operations
// are called from several requests at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agent/api_http.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/config/config.hpp"
#include "internal/device/peer_info.hpp"

namespace rodiravo::agent {

// The part of an exit use the routes read.
struct ExitUseResult {
  std::string State;
  std::string Reason;
};

// The exit-node engine's operations as the local API drives them.
class ExitController {
 public:
  virtual ~ExitController() = default;
  // The exit-node status record as written to JSON (keys in its order).
  virtual nlohmann::ordered_json ExitStatus() = 0;
  virtual base::Error SetExitOffer(bool on) = 0;
  // The use's state, or none.
  virtual base::Result<std::optional<ExitUseResult>> UseExitNode(const std::string& target,
                                                                 std::chrono::nanoseconds wait) = 0;
  virtual base::Error ClearExitNode() = 0;
};

// The status of a device without exit-node engine.
nlohmann::ordered_json noExitNodeStatus();

// The ICMP latency probe behind the ping route.
struct ProbeOptions {
  int Count = 0;
  std::chrono::nanoseconds Interval{0};
  std::chrono::nanoseconds Timeout{0};
};
struct ProbeResult {
  int Sent = 0;
  int Received = 0;
  std::chrono::nanoseconds Min{0}, Max{0}, Avg{0}, Jitter{0};
};
using PingProbeFunc = std::function<base::Result<std::map<std::string, ProbeResult>>(
    const base::Context& ctx, const std::vector<std::string>& addrs, const ProbeOptions& opts)>;
// The package-level probe: the ICMP probe of wifiprobe unless a test swaps
// it (nullptr puts the ICMP probe back).
void SetPingProbe(PingProbeFunc probe);
PingProbeFunc CurrentPingProbe();

// The agent's operations as the API uses them.
class APIBackend {
 public:
  virtual ~APIBackend() = default;
  // A copy of the running configuration.
  virtual config::Config ConfigSnapshot() = 0;
  virtual bool IsRunning() = 0;
  virtual bool DeviceRunning() = 0;
  virtual std::string PublicKey() = 0;
  virtual base::Result<std::pair<uint64_t, uint64_t>> TransferStats() = 0;
  // The peer rows; none when no tunnel device manager or no engine.
  virtual std::optional<std::vector<device::PeerInfo>> Peers() = 0;
  // The hub link (transport, answering); none while no engine runs.
  virtual std::optional<device::HubLinkStatus> HubLink() { return std::nullopt; }
  virtual base::Error Connect() = 0;
  virtual base::Error Disconnect() = 0;
  virtual base::Error SetLocalAccess(bool on) = 0;
  // None: the routes report the status of a device without exit nodes.
  virtual std::shared_ptr<ExitController> Exit() = 0;
  // The controller's requests (received = run + dropped) and the refused
  // ones of other peers; none while no NUSP runtime serves.
  struct RequestCounts {
    uint64_t received = 0, run = 0, dropped = 0, unauthorized = 0;
  };
  virtual std::optional<RequestCounts> NUSPRequests() { return std::nullopt; }
};

struct APIServerOptions {
  std::string Version;
  std::string Commit;
  // Identifies the caller of a guarded route; empty: the kernel's socket owner.
  std::function<base::Result<uint32_t>(const tcpFourTuple&)> CallerUID;
  std::shared_ptr<base::Clock> Clock;  // the status reply's ages; none: the system clock
  // The host name for claim links; empty: the OS's.
  std::function<std::string()> Hostname;
  // The first pause before binding again when every port was taken
  // (doubling up to a minute); zero: 1 s.
  std::chrono::nanoseconds RetryPause{0};
};

// "server" for the hub's row, "direct" for an established member with an
// endpoint, else "relay".
std::string PeerPath(const device::PeerInfo& p);

// Method POST, X-Norvale-Control exactly "1", no Origin.
bool controlAllowed(const apiRequest& r);

// When the process started (status replies; an account switch keeps it).
std::chrono::system_clock::time_point processStartTime();

class APIServer {
 public:
  // The full server over backend (none: status-only answers as at claim time).
  static std::unique_ptr<APIServer> NewAPIServer(std::shared_ptr<APIBackend> backend, APIServerOptions opts = {});
  ~APIServer();
  APIServer(const APIServer&) = delete;
  APIServer& operator=(const APIServer&) = delete;

  // Binds a port (the search from NRV_IPC_PORT up to 9100), publishes it
  // and serves. Failures are logged; always succeeds. When every port is
  // taken it tries again on a thread of its own, with growing pauses,
  // until it binds or stops.
  base::Error Start();
  // Graceful shutdown within 2 s.
  base::Error Stop();
  // The bound port, 0 when none.
  int Port() const;
  // Connections open now (for tests).
  size_t Connections() const;

  // The request handler (public for the fuzz target and tests).
  apiReply Handle(const apiRequest& r);

 private:
  struct claimInfo {
    std::string URL, PublicKey;
  };
  APIServer() = default;
  friend std::function<base::Error()> StartClaimAPI(const std::string&, const std::string&, APIServerOptions);

  apiReply route(const apiRequest& r);
  std::optional<apiReply> guard(const apiRequest& r);
  apiReply handleStatus(const apiRequest& r);
  apiReply handleClaimStatus(const apiRequest& r);
  apiReply connectionReply(const base::Error& err);
  apiReply exitReply(int status, const base::Error& err, const std::string& notice);
  nlohmann::ordered_json exitStatus();
  apiReply handleExitNode(const apiRequest& r);
  apiReply handleAccounts(const apiRequest& r);
  apiReply accountsReply(const base::Error& err, const std::string& notice, const nlohmann::ordered_json* added);
  apiReply handlePing(const apiRequest& r);

  std::shared_ptr<APIBackend> backend_;
  APIServerOptions opts_;
  std::optional<claimInfo> claim_;
  std::unique_ptr<httpServer> newHTTP();
  void serve(std::unique_ptr<httpServer> http, int port);

  mutable std::mutex mu_;  // http_, once serving
  std::unique_ptr<httpServer> http_;
  bool started_ = false;
  std::thread retry_;
  base::CancelFunc retryCancel_;
};

// The claim-time server: only GET /api/status, with the claim link and key.
// Returns the function that stops it within 2 s.
std::function<base::Error()> StartClaimAPI(const std::string& claimURL, const std::string& claimPublicKey,
                                           APIServerOptions opts = {});

// Pieces of the ping route, visible for tests.
struct pingTarget {
  std::string Text;
  std::string IP;
  std::optional<device::PeerInfo> Peer;
};
bool peerMatches(const std::string& text, const device::PeerInfo& p);
base::Result<std::vector<pingTarget>> resolvePingTargets(const std::vector<std::string>& texts,
                                                         const std::vector<device::PeerInfo>& peers);

}  // namespace rodiravo::agent
