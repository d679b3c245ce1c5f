// Device claim: the claim link, server-URL normalisation, the signed claim
// poll, and the process-wide enrolment HTTP client that the device login
// shares. Functions are safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/http_client.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::auth {

// The console service's base URL used when no server is given (a build setting).
std::string DefaultConsoleURL();

// What the console service hands out for a claimed device.
struct ClaimConfig {
  bool Claimed = false;
  std::string PublicKey;
  std::string AssignedIP;
  std::string ServerKey;
  std::string Endpoint;
  std::vector<std::string> AllowedIPs;
  std::vector<std::string> DNSServers;
  std::int64_t PersistentKeepalive = 0;
  std::int64_t MTU = 0;
  std::int64_t ListenPort = 0;
};

void to_json(nlohmann::ordered_json& j, const ClaimConfig& c);
// Read as every enrolment record is (base::FieldReader's rule), with names
// matched without regard to letter case (KeyMatch::FoldCase), as the
// console's own clients read its replies.
base::Error DecodeClaimConfig(const nlohmann::json& j, ClaimConfig& out);

// The canonical server base URL: scheme (lower case), "://", host and port.
std::string NormalizeServerURL(std::string_view server);
// The host name to show in a claim link, or "".
std::string ClaimHostname(std::string_view name);
// The claim link; its parameters stand in the fragment, never sent to a server.
std::string BuildClaimURL(std::string_view server, std::string_view publicKey,
                          std::string_view hostname);
// The WebSocket URL of the claim wait.
base::Result<std::string> claimWaitURL(std::string_view server, std::string_view publicKey);

// One signed poll of the claim. A reply with Claimed false is no error.
base::Result<ClaimConfig> FetchClaimConfig(const base::Context& ctx, std::string_view serverURL,
                                           std::string_view deviceID, std::string_view publicKey);

// Reply bodies are read only up to this size.
inline constexpr std::size_t kMaxReplyBytes = 1 << 20;

// One JSON value from at most the first kMaxReplyBytes of body; anything
// after that first value is ignored. A blank body is "EOF".
base::Result<nlohmann::json> limitDecode(std::string_view body);

// Process-wide enrolment settings. Changing them replaces the shared client;
// calls already running keep the one they started with.
struct EnrolmentSettings {
  std::string ca_file;             // trust anchors in place of the system store (tests)
  base::Clock* clock = nullptr;    // nullptr: the system clock
  std::ostream* ui = nullptr;      // where the login box goes; nullptr: standard error
};
void SetEnrolmentSettings(EnrolmentSettings s);
EnrolmentSettings CurrentEnrolmentSettings();
// The shared client: 15 s per request, replies cut at kMaxReplyBytes,
// certificate verification always on, up to 10 redirects that never leave https.
std::shared_ptr<const base::HttpClient> EnrolmentHTTPClient();
base::Clock& EnrolmentClock();
// Checks the request's URL and sends it through the shared client; failures
// read "<buildCtx>: <cause>" for a bad URL and "<sendCtx>: <cause>" for the exchange.
base::Result<base::HttpResponse> DoEnrolmentRequest(const base::Context& ctx, const base::HttpRequest& req,
                                                    std::string_view buildCtx, std::string_view sendCtx);

// A URL split as a browser-independent parser does it (Go's rules). Only
// what the enrolment code needs.
struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // with port, brackets kept
  std::string path;    // decoded
  std::string rawQuery;
  bool hasUser = false;
};
base::Result<ParsedURL> parseURL(std::string_view raw);

}  // namespace rodiravo::auth
