// The local control API's reply records as the command line decodes and
// prints them. Decoding keeps the zero value of a missing or null member and
// ignores unknown ones; a member of the wrong type is an error. Encoding
// writes the record's keys in order with its omission rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/errors.hpp"

namespace rodiravo::cli {

using OJson = nlohmann::ordered_json;

struct PeerInfo {
  std::string public_key, assigned_ip, hostname, endpoint;
  uint64_t rx_bytes = 0, tx_bytes = 0;
  bool is_p2p = false;
  std::string p2p_state;
  int64_t last_handshake = 0;
};

struct ExitUse {
  std::string ip, hostname, public_key, state, path, endpoint, reason;
  int64_t since = 0;
};
struct ExitUser {
  std::string ip, hostname;
  int64_t last_seen = 0;
};
struct ExitCandidate {
  std::string ip, hostname, public_key, path, offers;
  bool online = false;
};
struct ExitNodeStatus {
  bool supported = false;
  std::string unsupported_reason;
  bool offering = false;
  std::string backend, offer_error;
  std::vector<ExitUser> users;
  uint64_t refused_packets = 0;
  bool client_supported = false;
  std::optional<ExitUse> using_;
  std::vector<ExitCandidate> candidates;
};

struct ClaimStatus {
  std::string url, public_key;
};

struct StatusResponse {
  bool running = false, device_running = false, tun_mode = false;
  std::string tun_name;
  std::vector<std::string> ips;
  std::string pubkey;
  uint64_t rx_bytes = 0, tx_bytes = 0;
  std::vector<PeerInfo> peers;
  bool exit_node = false;
  std::optional<ExitNodeStatus> exit_node_state;
  bool local_access = false;
  std::string version, commit, server_endpoint, gateway;
  int64_t started_at = 0, uptime_sec = 0;
  bool auto_update = false;
  std::optional<ClaimStatus> claim;
  int64_t hub_last_handshake = 0, hub_handshake_age_sec = 0;
  std::optional<bool> hub_reachable;
  std::string hub_transport;  // "udp" or "tcp"; empty from older daemons
  std::optional<bool> hub_answering;
  int64_t hub_silent_sec = -1;
};

struct ConnectionResponse {
  bool ok = false;
  std::string error;
  bool connected = false;
};

struct ExitNodeResponse {
  bool ok = false;
  std::string error, notice;
  std::optional<ExitNodeStatus> state;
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
  std::vector<PingResult> results;
  std::string error;
};

// Decoding into a record (members of the record only).
base::Error Decode(const nlohmann::json& j, StatusResponse& r);
base::Error Decode(const nlohmann::json& j, ConnectionResponse& r);
base::Error Decode(const nlohmann::json& j, ExitNodeResponse& r);
base::Error Decode(const nlohmann::json& j, AccountsResponse& r);
base::Error Decode(const nlohmann::json& j, PingResponse& r);

OJson Encode(const PeerInfo& r);
OJson Encode(const ExitNodeStatus& r);
OJson Encode(const StatusResponse& r);
OJson Encode(const ConnectionResponse& r);
OJson Encode(const ExitNodeResponse& r);
OJson Encode(const AccountsResponse& r);
OJson Encode(const PingResponse& r);

}  // namespace rodiravo::cli
