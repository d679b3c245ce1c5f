// The ways a device without a configuration gets one from the console:
// from a claim (the console hands out the hub parameters), or from a login
// whose registration reply carries the configuration sealed under a key
// derived from the access token. None of these saves the result; the
// caller does.
#pragma once

#include <optional>
#include <string_view>

#include "internal/auth/claim.hpp"
#include "internal/base/context.hpp"
#include "internal/base/result.hpp"
#include "internal/config/config.hpp"

namespace rodiravo::config {

// Builds and validates a configuration from a claim. portalURL is the
// normalised server URL the claim came from; the keys are the claim key
// pair in base64. A validation error comes back without added context.
base::Result<Config> LoadFromClaimConfig(std::string_view portalURL, std::string_view privateKey,
                                         std::string_view publicKey,
                                         const std::optional<auth::ClaimConfig>& claim);

// The device login in the browser, then registration with its token.
base::Result<Config> LoadFromDeviceFlow(const base::Context& ctx, std::string_view portalURL);

// Registration with an access token the user already has.
base::Result<Config> LoadFromToken(const base::Context& ctx, std::string_view portalURL,
                                   std::string_view accessToken);

// Registers this device with the token and opens the sealed configuration
// of the reply. The result is not validated; the agent does that at start.
base::Result<Config> registerAndDecryptConfig(const base::Context& ctx, std::string_view portalURL,
                                              std::string_view accessToken);

}  // namespace rodiravo::config
