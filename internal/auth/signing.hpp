// Signed agent requests: three headers that prove a request comes from a
// genuine agent. The signature is HMAC-SHA256, keyed with the agent key, over
// "<unix seconds>:<device id>". Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.hpp"

namespace rodiravo::auth {

inline constexpr std::string_view kHeaderTimestamp = "X-Norvale-Ts";
inline constexpr std::string_view kHeaderDevice = "X-Norvale-Device";
inline constexpr std::string_view kHeaderSignature = "X-Norvale-Sig";

// Header name and value pairs, in the order they are sent.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Lowercase hex (64 digits) of HMAC-SHA256(key, "<unixSeconds>:<deviceId>").
std::string AgentSignature(std::string_view agentKey, std::int64_t unixSeconds,
                           std::string_view deviceId);

// The three signed headers for a fixed key and time (tests, and the wrapper below).
HeaderList SignedAgentHeadersAt(std::string_view agentKey, std::int64_t unixSeconds,
                                std::string_view deviceId);

// The three signed headers, made now with the process's agent key; an
// agent key of the wrong length is an error (LoadAgentKey).
base::Result<HeaderList> signedAgentHeaders(std::string_view deviceId);

}  // namespace rodiravo::auth
