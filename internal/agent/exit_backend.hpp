// Device.NUSP_ExitNode.: the exit-node feature in the data model, as a
// decorator in the chain of data backends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/errors.hpp"
#include "internal/nusp/backend.hpp"

namespace rodiravo::agent {

// The exit-node status as the backend reads it (the fields it writes).
struct ExitUseView {
  std::string ip, hostname, state, path, reason;
};
struct ExitCandidateView {
  std::string ip, hostname, offers, path;
  bool online = false;
};
struct ExitNodeStatusView {
  bool supported = false;
  std::string unsupported_reason;
  bool offering = false;
  std::string backend;
  std::string offer_error;
  size_t users = 0;  // number of current users
  bool client_supported = false;
  std::optional<ExitUseView> using_;
  std::vector<ExitCandidateView> candidates;
};

// What the tunnel device manager offers for the exit node.
class exitNodeController {
 public:
  virtual ~exitNodeController() = default;
  virtual base::Error ClearExitNode() = 0;
  virtual ExitNodeStatusView ExitStatus() = 0;
  virtual base::Error SetExitOffer(bool on) = 0;
  // The returned ExitUse is not needed here: only the error.
  virtual base::Error UseExitNode(const std::string& peerIPv4, std::chrono::nanoseconds wait) = 0;
};

std::shared_ptr<nusp::DataBackend> newExitNodeBackend(std::shared_ptr<nusp::DataBackend> inner,
                                                      std::shared_ptr<exitNodeController> exit);

bool exitNodePathsRequested(nusp::PathList paths);
bool exitNodeFieldRequested(std::string_view param, nusp::PathList paths);
void appendExitNodeFields(nusp::Message& msg, const ExitNodeStatusView& st);

}  // namespace rodiravo::agent
