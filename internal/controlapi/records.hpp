// The loopback control API's records: what the daemon answers (its status
// with the peer rows and the exit-node state, and the other replies) and
// what the command line and the tray decode, with their one JSON form.
//
// Encoding writes the keys in the record's order with its omission rules,
// so a record decoded from a reply encodes to that reply again. Decoding
// keeps the zero value of a missing or null member and ignores unknown
// ones; a member of the wrong type is an error naming it. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/errors.hpp"

namespace rodiravo::controlapi {

using OJson = nlohmann::ordered_json;

// One row of the peer list; every key always written.
struct PeerInfo {
  std::string PublicKey;   // 64 lowercase hex digits
  std::string AssignedIP;  // dotted IPv4 or empty
  std::string Hostname;
  std::string Endpoint;
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  bool IsP2P = false;
  std::string P2PState;  // "discovered", "trying", "established", "failed", or empty for the hub
  int64_t LastHandshake = 0;  // Unix seconds, 0 when none
  bool operator==(const PeerInfo&) const = default;
};

struct ExitUse {
  std::string ip;
  std::string hostname;
  std::string public_key;
  std::string state;  // "pending", "standby", "active", "disabled"
  std::string path;   // "offline", "relay", "direct"
  std::string endpoint;
  std::string reason;
  int64_t since = 0;
  friend bool operator==(const ExitUse&, const ExitUse&) = default;
};

struct ExitUser {
  std::string ip;
  std::string hostname;
  int64_t last_seen = 0;
  friend bool operator==(const ExitUser&, const ExitUser&) = default;
};

struct ExitCandidate {
  std::string ip;
  std::string hostname;
  std::string public_key;
  std::string path;    // "direct", "relay"
  std::string offers;  // "yes", "no", "unknown"
  bool online = false;
  friend bool operator==(const ExitCandidate&, const ExitCandidate&) = default;
};

struct ExitNodeStatus {
  bool supported = false;
  std::string unsupported_reason;
  bool offering = false;
  std::string backend;
  std::string offer_error;
  std::vector<ExitUser> users;
  uint64_t refused_packets = 0;
  bool client_supported = true;  // decoded as false when missing
  std::optional<ExitUse> using_;  // JSON key "using"
  std::vector<ExitCandidate> candidates;
  friend bool operator==(const ExitNodeStatus&, const ExitNodeStatus&) = default;
};

struct ClaimStatus {
  std::string url, public_key;
  friend bool operator==(const ClaimStatus&, const ClaimStatus&) = default;
};

// The controller's requests: received = run + dropped (plus those in
// flight), and the refused ones of other peers.
struct NUSPRequestCounts {
  uint64_t received = 0, run = 0, dropped = 0, unauthorized = 0;
  friend bool operator==(const NUSPRequestCounts&, const NUSPRequestCounts&) = default;
};

// GET /api/status, members in the reply's key order.
struct StatusResponse {
  bool tun_mode = false;
  std::string tun_name;
  bool running = false, device_running = false;
  bool exit_node = false;
  bool local_access = false;
  std::vector<std::string> ips;  // null when empty
  std::string pubkey;
  uint64_t rx_bytes = 0, tx_bytes = 0;
  std::optional<std::vector<PeerInfo>> peers;  // null while the engine is not running
  std::optional<ExitNodeStatus> exit_node_state;
  std::string version, commit, server_endpoint, gateway;  // left out when empty
  int64_t started_at = 0, uptime_sec = 0;                 // left out when 0
  bool auto_update = false;
  std::optional<ClaimStatus> claim;
  int64_t hub_last_handshake = 0, hub_handshake_age_sec = 0;  // left out when 0
  std::optional<bool> hub_reachable;
  std::string hub_transport;  // "udp" or "tcp"; empty from older daemons
  std::optional<bool> hub_answering;
  int64_t hub_silent_sec = -1;  // left out when below 0
  std::optional<NUSPRequestCounts> nusp_requests;
  friend bool operator==(const StatusResponse&, const StatusResponse&) = default;
};

struct ConnectionResponse {
  bool ok = false;
  std::string error;
  bool connected = false;
};

struct ExitNodeResponse {
  bool ok = false;
  std::string error, notice;
  std::optional<ExitNodeStatus> state;  // null when absent
};

struct Account {
  std::string id, name;
  bool active = false;
  std::string address;
  bool pending = false;
  std::string claim_url;
};

struct AccountsResponse {
  bool ok = false;
  std::string error, notice;
  std::vector<Account> accounts;
  std::optional<Account> added;
};

struct PingResult {
  std::string target, hostname, ip, public_key, path, endpoint, p2p_state;
  int64_t last_handshake = 0;
  int64_t sent = 0, received = 0;
  double loss_pct = 0, min_ms = 0, avg_ms = 0, max_ms = 0, jitter_ms = 0;
};

struct PingResponse {
  int64_t count = 0, interval_ms = 0, timeout_ms = 0;
  std::vector<PingResult> results;  // null when empty (a refused ping)
  std::string error;
};

// Decoding into a record (members of the record only).
base::Error Decode(const nlohmann::json& j, PeerInfo& r);
base::Error Decode(const nlohmann::json& j, ExitNodeStatus& r);
base::Error Decode(const nlohmann::json& j, StatusResponse& r);
base::Error Decode(const nlohmann::json& j, ConnectionResponse& r);
base::Error Decode(const nlohmann::json& j, ExitNodeResponse& r);
base::Error Decode(const nlohmann::json& j, AccountsResponse& r);
base::Error Decode(const nlohmann::json& j, PingResponse& r);

OJson Encode(const PeerInfo& r);
OJson Encode(const ExitUse& r);
OJson Encode(const ExitNodeStatus& r);
OJson Encode(const StatusResponse& r);
OJson Encode(const ConnectionResponse& r);
OJson Encode(const ExitNodeResponse& r);
OJson Encode(const AccountsResponse& r);
OJson Encode(const PingResponse& r);

}  // namespace rodiravo::controlapi
