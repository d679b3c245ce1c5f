// The exit-node status records as callers read them (the local API, the
// command line, the tray, the data-model backend), their JSON, and the
// controller interface through which the agent runtime and the local API
// drive a device's exit-node side. Plain values; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::exitnode {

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
  bool client_supported = true;
  std::optional<ExitUse> using_;  // JSON key "using"
  std::vector<ExitCandidate> candidates;
  friend bool operator==(const ExitNodeStatus&, const ExitNodeStatus&) = default;
};

// Keys in record order; empty optional keys left out.
nlohmann::ordered_json ToJSON(const ExitUse& u);
nlohmann::ordered_json ToJSON(const ExitUser& u);
nlohmann::ordered_json ToJSON(const ExitCandidate& c);
nlohmann::ordered_json ToJSON(const ExitNodeStatus& s);
// Decoding for the command line and tray; unknown keys ignored.
base::Result<ExitNodeStatus> DecodeExitNodeStatus(const nlohmann::json& j);

// Best first: offering, online, direct; equal ranks by address, numerically.
void sortCandidates(std::vector<ExitCandidate>& c);

// A device's exit-node side as the agent runtime and the local API use it.
class exitNodeController {
 public:
  virtual ~exitNodeController() = default;
  virtual base::Error ClearExitNode() = 0;
  virtual ExitNodeStatus ExitStatus() = 0;
  virtual base::Error SetExitOffer(bool on) = 0;
  // The exit status after the wait (none when nothing is selected), or the error.
  virtual base::Result<std::optional<ExitUse>> UseExitNode(const std::string& target,
                                                           std::chrono::nanoseconds wait) = 0;
};

}  // namespace rodiravo::exitnode
