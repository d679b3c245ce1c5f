// The daemon side of the command line: the launcher, the claim key and the
// claim wait. Shared by connect, genkey and login.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "cmd/rodiravo/commands.hpp"
#include "internal/auth/claim.hpp"
#include "internal/base/context.hpp"
#include "internal/config/config.hpp"

namespace rodiravo::cli {

struct RunOptions {
  std::string configPath;
  bool verbose = false;
  bool autoUpdate = true;
  std::string tunName;
  bool tray = false;
  std::optional<optionalBoolFlag> allowLocalAccess;  // set only when the flag was given
};

// NORVALE_TUN_NAME when non-empty, else "norvale0".
std::string tunNameFromEnv();

struct claimKeyFile {
  std::string private_key, public_key, server_url, claim_url, created_at;
};

std::string resolveClaimServerURL(const std::string& serverURL, const std::string& server, const std::string& portalURL);
std::string buildClaimURL(const std::string& serverURL, const std::string& publicKey);
base::Result<std::pair<std::string, std::string>> generateWireGuardKeyPair();
base::Result<std::pair<claimKeyFile, bool>> loadOrCreateClaimKey(const std::string& path, const std::string& serverURL,
                                                                 bool force);
base::Error writeClaimKeyFile(const std::string& path, const claimKeyFile& k);
base::Result<claimKeyFile> loadClaimKeyFile(const std::string& path);
std::string marshalClaimKey(const claimKeyFile& k);

base::Error configPresent(const std::string& path);
bool claimKeyExists(const std::string& path);

void runAgent(const base::Context& ctx, const RunOptions& opts);
void runWaitClaim(const base::Context& ctx, const std::string& keyPath, const std::string& serverURL,
                  base::Duration poll, const RunOptions& opts);
bool applyClaimedConfig(const base::Context& ctx, const std::string& serverURL, const claimKeyFile& key,
                        const auth::ClaimConfig& claim, const RunOptions& opts);

// Applies the run's overrides to a loaded configuration (verbose, auto
// update, local access when given, TUN mode and name); saves nothing.
void applyRunOverrides(config::Config& cfg, const RunOptions& opts);

// The claim-time local API (the control API's reduced form): starts it and
// returns its stop function. Until the control API is in the tree it is a
// hook that serves nothing.
using ClaimAPIStarter = std::function<std::function<void()>(const std::string& link, const std::string& publicKey)>;
void SetClaimAPIStarter(ClaimAPIStarter s);

}  // namespace rodiravo::cli
