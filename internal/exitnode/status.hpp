// The exit-node status as callers read it (the local API, the command line,
// the tray, the data-model backend: the control API's records), the order
// of the candidates, and the controller interface through which the agent
// runtime and the local API drive a device's exit-node side.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/controlapi/records.hpp"

namespace rodiravo::exitnode {

// The records are the control API's.
using controlapi::ExitCandidate;
using controlapi::ExitNodeStatus;
using controlapi::ExitUse;
using controlapi::ExitUser;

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
