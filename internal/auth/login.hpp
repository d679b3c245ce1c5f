// Device login: the OAuth 2.0 device authorization grant against the
// console's portal, and the credential registration whose reply carries the
// agent configuration sealed with ChaCha20-Poly1305 under a key derived from
// the access token. Everything runs on the caller's thread; the only waits
// (retry pause, poll interval) end early when the context ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::auth {

// Recognised through any wrapping.
extern const base::Error& ErrSlowDown;             // "slow_down: reduce poll frequency"
extern const base::Error& ErrAuthorizationDenied;  // "authorization was denied by the user"
extern const base::Error& ErrDeviceLimit;          // the account may not add this device

struct DeviceCode {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;
  std::int64_t ExpiresIn = 0;  // seconds; 0 or less becomes 300
  std::int64_t Interval = 0;   // seconds; 0 or less becomes 5
};

struct TokenResponse {
  std::string AccessToken;
  std::string TokenType;
  std::int64_t ExpiresIn = 0;
  std::string Error;
  std::string ErrorDescription;
};

struct RegisterRequest {
  std::string Hostname;
  std::string OS;
  std::string Arch;
  std::uint64_t Nonce = 0;
};

struct RegisterResponse {
  std::vector<std::uint8_t> EncryptedConfig;
  std::string Token;
  std::string ServerURL;
  std::string HandoffURL;
};

void to_json(nlohmann::ordered_json& j, const DeviceCode& v);
void to_json(nlohmann::ordered_json& j, const TokenResponse& v);
void to_json(nlohmann::ordered_json& j, const RegisterRequest& v);
void to_json(nlohmann::ordered_json& j, const RegisterResponse& v);
base::Error DecodeDeviceCode(const nlohmann::json& j, DeviceCode& out);
base::Error DecodeTokenResponse(const nlohmann::json& j, TokenResponse& out);
base::Error DecodeRegisterResponse(const nlohmann::json& j, RegisterResponse& out);

// Asks for a device code (five attempts on server errors, with pauses of
// 1, 4, 9 and 16 s).
base::Result<DeviceCode> StartHTTPDeviceFlow(const base::Context& ctx, std::string_view portalURL,
                                             std::string_view clientID);
// One token poll; an empty token without error means still pending.
base::Result<std::string> PollHTTPDeviceFlow(const base::Context& ctx, std::string_view portalURL,
                                             std::string_view clientID, std::string_view deviceCode);
// The whole grant: code, login box, polling until a token, a refusal or expiry.
base::Result<std::string> RunDeviceFlow(const base::Context& ctx, std::string_view portalURL,
                                        std::string_view clientID);

struct Registration {
  RegisterResponse Response;
  std::uint64_t Nonce = 0;
};
// Registers the device with the access token (signed, bearer-authorised).
base::Result<Registration> RegisterDevice(const base::Context& ctx, std::string_view portalURL,
                                          std::string_view accessToken, std::string_view deviceID);

// Opens the sealed configuration: key SHA-256 of the token, nonce the
// registration nonce as 8 little-endian bytes and 4 zero bytes, no
// associated data. Returns the INI text.
base::Result<std::string> OpenSealedConfig(std::string_view accessToken, std::uint64_t nonce,
                                           const std::vector<std::uint8_t>& sealed);

}  // namespace rodiravo::auth
