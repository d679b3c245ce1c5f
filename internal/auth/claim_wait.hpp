// The claim wait: a WebSocket (ws, or wss with certificate verification) on
// which the console pushes the claim. Runs on the caller's thread; the only
// other thread that touches the connection is the context's done callback,
// which only closes it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/auth/claim.hpp"
#include "internal/base/context.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::auth {

// One message on the claim-wait socket: the claim nested, or flat.
struct claimWaitMessage {
  std::string Type;
  std::optional<ClaimConfig> Claim;  // absent or null: none
  ClaimConfig Flat;                  // the same fields at the top level, "claimed" among them
};

base::Error DecodeClaimWaitMessage(const nlohmann::json& j, claimWaitMessage& out);

// The claim a message carries: the nested one when present, else the flat
// members when the top level says claimed, else none.
std::optional<ClaimConfig> claimConfig(const claimWaitMessage& m);

// Time limits of the wait; tests shorten them.
struct ClaimWaitTimings {
  std::chrono::milliseconds handshake{15000};  // dial, proxy, TLS and upgrade
  std::chrono::milliseconds read{90000};       // silence allowed between messages, pings, pongs
  std::size_t max_message = 1 << 20;
  std::chrono::milliseconds write{5000};       // each pong (or close frame) once connected
};

// Blocks until a claimed claim arrives or the connection ends. Without an
// error it returns only a claim whose Claimed is true.
base::Result<ClaimConfig> WaitClaimConfig(const base::Context& ctx, std::string_view serverURL,
                                          std::string_view deviceID, std::string_view publicKey);
base::Result<ClaimConfig> WaitClaimConfig(const base::Context& ctx, std::string_view serverURL,
                                          std::string_view deviceID, std::string_view publicKey,
                                          const ClaimWaitTimings& timings);

}  // namespace rodiravo::auth
