/*
 * Takes a device from no credentials to a readable configuration. RunDeviceFlow gets a device
 * code, shows the login box and polls until there is an access token; RegisterDevice trades that
 * token for a sealed configuration, and OpenSealedConfig decrypts it. The last step needs the same
 * token and the nonce returned in Registration, or decryption fails. Replies pass through
 * limitDecode and a Decode function that fills its output only on success. No state is kept here
 * between calls, so the caller carries token and nonce along.
 */
#include "internal/auth/login.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>

#include "internal/auth/claim.hpp"
#include "internal/auth/identity.hpp"
#include "internal/auth/signing.hpp"
#include "internal/auth/terminal_qr.hpp"
#include "internal/base/fds.hpp"
#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::auth {

using base::Error;
using base::Errorf;
using nlohmann::json;

// Compared by identity through base::Is, not by text. RunDeviceFlow handles ErrSlowDown itself by
// polling less often; the other two end the login.
const Error& ErrSlowDown = Error::Sentinel("slow_down: reduce poll frequency");
const Error& ErrAuthorizationDenied = Error::Sentinel("authorization was denied by the user");
// Comes from two places: a token poll refused with "peer_limit_exceeded" and a 403 from
// registration.
const Error& ErrDeviceLimit = Error::Sentinel(
    "account has reached its device limit \u2014 upgrade your plan or remove an existing device");

namespace {

// Five attempts mean at most four pauses, 1 + 4 + 9 + 16 = 30 seconds of waiting in all.
constexpr int kDeviceCodeAttempts = 5;
constexpr std::int64_t kDefaultInterval = 5;
constexpr std::int64_t kDefaultLifetime = 300;

// The path brings its own leading slash, so all trailing slashes of the portal URL are dropped;
// with or without them the result is the same.
std::string endpoint(std::string_view portalURL, std::string_view path) {
  while (!portalURL.empty() && portalURL.back() == '/') portalURL.remove_suffix(1);
  return std::string(portalURL).append(path);
}

// Go's platform names, fixed when the program is built. A Unix that is not listed reports "linux".
const char* goOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "linux";
#endif
}

// Describes the build, not the machine: a 32-bit x86 build on a 64-bit system still reports "386".
const char* goArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__mips__) && defined(__MIPSEL__)
  // Must be tested before the plain MIPS case, since __mips__ is defined for both byte orders.
  return "mipsle";
#elif defined(__mips__)
  return "mips";
#else
  return "unknown";
#endif
}

std::string hostName() { return base::Hostname(); }

// Standard base64; the trailing "=" padding may be there or not, as the
// console's own clients accept it; line breaks are skipped.
base::Result<std::vector<std::uint8_t>> decodeStdBase64(std::string_view in) {
  // Line breaks go first, so padding is counted correctly and the position in an error counts
  // characters without them.
  std::string s;
  s.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  std::size_t pad = 0;
  while (pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  // "QQ==" has pad 2 and bare 2, is cut to "QQ" and gives one byte. "QUJD=" has pad 1 and bare 4,
  // so its "=" stays, the decoder stops there and the error names byte 4.
  const std::size_t bare = s.size() - pad;
  // Only the padding the last group can have: one or two after two digits, one after three.
  if (pad == 0 || (bare % 4 == 2 && pad <= 2) || (bare % 4 == 3 && pad == 1)) s.resize(bare);
  // Three bytes for each full group of four and three spare for a partial one: 6 characters
  // reserve 6 bytes and need 4.
  std::vector<std::uint8_t> out(s.size() / 4 * 3 + 3);
  std::size_t outLen = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports success even when it stops at a foreign character, so
  // the end must be compared with the input's end as well.
  if (sodium_base642bin(out.data(), out.size(), s.data(), s.size(), nullptr, &outLen, &end,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      end != s.data() + s.size()) {
    const std::size_t at = end ? static_cast<std::size_t>(end - s.data()) : 0;
    return Errorf("illegal base64 data at input byte %d", at);
  }
  out.resize(outLen);
  return out;
}

// Writes the padding, which decodeStdBase64 accepts but does not require.
std::string encodeStdBase64(const std::vector<std::uint8_t>& b) {
  std::string out(sodium_base64_encoded_len(b.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), b.data(), b.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// The form is taken by value because the device code loop sends the same one again on each retry.
// The two context strings label a failure to build the request and a failure to send it.
base::Result<base::HttpResponse> postForm(const base::Context& ctx, const std::string& url,
                                          std::vector<std::pair<std::string, std::string>> form,
                                          std::string_view buildCtx, std::string_view sendCtx) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body = base::EncodeForm(std::move(form));
  return DoEnrolmentRequest(ctx, req, buildCtx, sendCtx);
}

}  // namespace

// ordered_json keeps the keys in the order assigned here, where plain json would sort them.
void to_json(nlohmann::ordered_json& j, const DeviceCode& v) {
  j = nlohmann::ordered_json::object();
  j["device_code"] = v.DeviceCode;
  j["user_code"] = v.UserCode;
  j["verification_uri"] = v.VerificationURI;
  j["verification_uri_complete"] = v.VerificationURIComplete;
  j["expires_in"] = v.ExpiresIn;
  j["interval"] = v.Interval;
}

// Empty fields are written too, so "error" is present even on success.
void to_json(nlohmann::ordered_json& j, const TokenResponse& v) {
  j = nlohmann::ordered_json::object();
  j["access_token"] = v.AccessToken;
  j["token_type"] = v.TokenType;
  j["expires_in"] = v.ExpiresIn;
  j["error"] = v.Error;
  j["error_description"] = v.ErrorDescription;
}

void to_json(nlohmann::ordered_json& j, const RegisterRequest& v) {
  j = nlohmann::ordered_json::object();
  j["hostname"] = v.Hostname;
  j["os"] = v.OS;
  j["arch"] = v.Arch;
  // Written as an unsigned integer with all 64 bits. The other side has to seal with exactly this
  // value, so it must not be rounded on the way.
  j["nonce"] = v.Nonce;
}

void to_json(nlohmann::ordered_json& j, const RegisterResponse& v) {
  j = nlohmann::ordered_json::object();
  // JSON strings cannot hold arbitrary bytes, hence base64.
  j["encrypted_config"] = encodeStdBase64(v.EncryptedConfig);
  j["token"] = v.Token;
  j["server_url"] = v.ServerURL;
  j["handoff_url"] = v.HandoffURL;
}

// Fields are read into a local value that is moved out only when the reader has no error, so a
// failed decode leaves the caller's object as it was. Key names match regardless of case.
Error DecodeDeviceCode(const json& j, DeviceCode& out) {
  if (!j.is_object()) return Error::New("json: cannot unmarshal non-object into a device code");
  DeviceCode v;
  base::FieldReader r(j, "DeviceCode", base::KeyMatch::FoldCase);
  r.String("device_code", v.DeviceCode);
  r.String("user_code", v.UserCode);
  r.String("verification_uri", v.VerificationURI);
  r.String("verification_uri_complete", v.VerificationURIComplete);
  r.Int("expires_in", v.ExpiresIn);
  r.Int("interval", v.Interval);
  if (r.Err()) return r.Err();
  out = std::move(v);
  return {};
}

// An OAuth error reply decodes without failure here: its "error" field is data for
// PollHTTPDeviceFlow to judge.
Error DecodeTokenResponse(const json& j, TokenResponse& out) {
  if (!j.is_object()) return Error::New("json: cannot unmarshal non-object into a token response");
  TokenResponse v;
  base::FieldReader r(j, "TokenResponse", base::KeyMatch::FoldCase);
  r.String("access_token", v.AccessToken);
  r.String("token_type", v.TokenType);
  r.Int("expires_in", v.ExpiresIn);
  r.String("error", v.Error);
  r.String("error_description", v.ErrorDescription);
  if (r.Err()) return r.Err();
  out = std::move(v);
  return {};
}

Error DecodeRegisterResponse(const json& j, RegisterResponse& out) {
  if (!j.is_object()) return Error::New("json: cannot unmarshal non-object into a register response");
  RegisterResponse v;
  std::string sealed;
  base::FieldReader r(j, "RegisterResponse", base::KeyMatch::FoldCase);
  r.String("encrypted_config", sealed);
  // Checked before the base64 step, so a field of the wrong type is reported as such.
  if (r.Err()) return r.Err();
  // A missing or empty field passes and leaves EncryptedConfig empty; RegisterDevice is the one
  // that refuses it.
  if (!sealed.empty()) {
    auto bytes = decodeStdBase64(sealed);
    if (!bytes) return bytes.error();
    v.EncryptedConfig = std::move(*bytes);
  }
  r.String("token", v.Token);
  r.String("server_url", v.ServerURL);
  r.String("handoff_url", v.HandoffURL);
  if (r.Err()) return r.Err();
  out = std::move(v);
  return {};
}

base::Result<DeviceCode> StartHTTPDeviceFlow(const base::Context& ctx, std::string_view portalURL,
                                             std::string_view clientID) {
  std::vector<std::pair<std::string, std::string>> form = {
      {"client_id", std::string(clientID)},
      {"scope", "openid profile email"},
  };
  // The device id is optional at this stage. If it cannot be made the login goes on without it,
  // whereas RegisterDevice cannot do without the agent key.
  if (auto id = HashedDeviceID(); id && !id->empty()) form.emplace_back("device_id", *id);
  const std::string url = endpoint(portalURL, "/oauth/device/code");
  base::Clock& clock = EnrolmentClock();

  for (int attempt = 1; attempt <= kDeviceCodeAttempts; ++attempt) {
    auto resp = postForm(ctx, url, form, "build device code request", "device code request");
    // A failed request ends the flow at once; only replies with status 500 or above are tried
    // again.
    if (!resp) return resp.error();
    if (resp->status == 200) {
      auto j = limitDecode(resp->body);
      DeviceCode dc;
      Error derr = j ? DecodeDeviceCode(*j, dc) : j.error();
      if (derr) return Errorf("decode device code response: %w", derr);
      // Polling needs the device code and the person logging in needs the user code, so neither
      // may be missing.
      if (dc.DeviceCode.empty() || dc.UserCode.empty()) {
        return Error::New("invalid device code response (missing fields)");
      }
      // A zero or negative value would make a tight poll loop or end the
      // flow before its first poll: both take the defaults.
      if (dc.Interval <= 0) dc.Interval = kDefaultInterval;
      if (dc.ExpiresIn <= 0) dc.ExpiresIn = kDefaultLifetime;
      return dc;
    }
    // Cut to 512 bytes so that a long error page does not flood the message or the log.
    const std::string text(base::TrimSpace(std::string_view(resp->body).substr(0, 512)));
    // Repeating the request would not help here; this also catches success and redirect codes
    // other than 200.
    if (resp->status < 500) {
      return Errorf("device code endpoint returned %d: %s", resp->status, text);
    }
    // Tested before the pause, so the last failure returns without a wait.
    if (attempt == kDeviceCodeAttempts) {
      return Errorf("device code endpoint returned %d after %d attempts", resp->status, kDeviceCodeAttempts);
    }
    const int waitSecs = attempt * attempt;
    base::Logf("Portal not ready (%d): %s \u2014 retrying in %s (attempt %d/%d)", resp->status, text,
               std::to_string(waitSecs) + "s", attempt, kDeviceCodeAttempts);
    // Returns an error when the context ends during the pause, which stops the retries.
    if (Error e = clock.SleepFor(ctx, std::chrono::seconds(waitSecs))) return e;
  }
  // The fifth attempt returns inside the loop, so control does not get here.
  return Error::New("unreachable");
}

base::Result<std::string> PollHTTPDeviceFlow(const base::Context& ctx, std::string_view portalURL,
                                             std::string_view clientID, std::string_view deviceCode) {
  auto resp = postForm(ctx, endpoint(portalURL, "/oauth/token"),
                       {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                        {"device_code", std::string(deviceCode)},
                        {"client_id", std::string(clientID)}},
                       "build token poll request", "token poll request");
  if (!resp) return resp.error();
  // The body is decoded before the status is looked at, because OAuth reports pending and refused
  // logins as JSON in an error reply.
  auto j = limitDecode(resp->body);
  TokenResponse tr;
  Error derr = j ? DecodeTokenResponse(*j, tr) : j.error();
  if (derr) return Errorf("decode token response: %w", derr);
  // Both are needed: a 200 without a token falls through to the error checks.
  if (resp->status == 200 && !tr.AccessToken.empty()) return tr.AccessToken;
  if (tr.Error.empty()) return Errorf("token endpoint returned %d with no error field", resp->status);
  // The empty string can stand for "still pending" because the success path returns only a
  // non-empty token.
  if (tr.Error == "authorization_pending") return std::string();
  if (tr.Error == "slow_down") return ErrSlowDown;
  if (tr.Error == "access_denied") {
    // The description works as a reason code here, matched exactly; any other text goes into a
    // general error.
    if (tr.ErrorDescription == "user_denied") return ErrAuthorizationDenied;
    if (tr.ErrorDescription == "peer_limit_exceeded") return ErrDeviceLimit;
    return Errorf("access denied: %s", tr.ErrorDescription);
  }
  if (tr.Error == "expired_token") return Error::New("device code expired \u2014 please start a new login");
  return Errorf("token error %q: %s", tr.Error, tr.ErrorDescription);
}

base::Result<std::string> RunDeviceFlow(const base::Context& ctx, std::string_view portalURL,
                                        std::string_view clientID) {
  auto dc = StartHTTPDeviceFlow(ctx, portalURL, clientID);
  if (!dc) return Errorf("start device flow: %w", dc.error());
  // The complete URI is preferred when the server sends one. The reference points into dc, which
  // lives until the function returns.
  const std::string& url = dc->VerificationURIComplete.empty() ? dc->VerificationURI
                                                               : dc->VerificationURIComplete;
  if (std::ostream* ui = CurrentEnrolmentSettings().ui) {
    printDeviceAuthUI(*ui, url, dc->UserCode);
  } else {
    printDeviceAuthUI(url, dc->UserCode);
  }
  base::Clock& clock = EnrolmentClock();
  // StartHTTPDeviceFlow already bounds both values; keep the bound here for
  // codes built by other callers.
  const std::int64_t lifetime = dc->ExpiresIn > 0 ? dc->ExpiresIn : kDefaultLifetime;
  // Measured on the steady clock, so setting the system time during a login neither shortens nor
  // extends it.
  const auto deadline = clock.SteadyNow() + std::chrono::seconds(lifetime);
  auto wait = std::chrono::seconds(dc->Interval > 0 ? dc->Interval : kDefaultInterval);
  for (;;) {
    if (Error e = ctx.Err()) return e;
    // With a lifetime of 300 and an interval of 5, and requests that take no time, polls run at 0,
    // 5 and so on up to 300; the check at 305 ends the flow.
    if (clock.SteadyNow() > deadline) return Error::New("device code expired \u2014 please try again");
    auto token = PollHTTPDeviceFlow(ctx, portalURL, clientID, dc->DeviceCode);
    if (!token) {
      // Anything but slow_down is final, including a failed request.
      if (!base::Is(token.error(), ErrSlowDown)) return token.error();
      // The increase stays for the rest of the login: after two slow_down replies an interval of 5
      // has become 15.
      wait += std::chrono::seconds(5);
    } else if (!token->empty()) {
      return *token;
    }
    if (Error e = clock.SleepFor(ctx, wait)) return e;
  }
}

base::Result<Registration> RegisterDevice(const base::Context& ctx, std::string_view portalURL,
                                          std::string_view accessToken, std::string_view deviceID) {
  std::uint64_t nonce = 0;
  unsigned char rnd[8];
  if (RAND_bytes(rnd, sizeof rnd) == 1) {
    // Puts rnd[0] in the lowest byte whatever the machine's byte order.
    for (int i = 7; i >= 0; --i) nonce = (nonce << 8) | rnd[i];
  } else {
    nonce = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
  }
  RegisterRequest rr{hostName(), goOS(), goArch(), nonce};
  std::string body;
  try {
    // The strict handler throws on text that is not valid UTF-8, which a host name may contain;
    // the catch turns that into an ordinary error.
    body = nlohmann::ordered_json(rr).dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Errorf("marshal register request: %w", Error::New(e.what()));
  }
  base::HttpRequest req;
  req.method = "POST";
  req.url = endpoint(portalURL, "/api/agent/credentials");
  std::string_view token = accessToken;
  // A line break inside the token would end the Authorization header early and start another one.
  if (token.find_first_of("\r\n") != std::string_view::npos) {
    return Errorf("build register request: %w", Error::New("invalid access token"));
  }
  req.body = std::move(body);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  // Made before sending, so a bad agent key fails here without a request.
  auto signedHeaders = signedAgentHeaders(deviceID);
  if (!signedHeaders) return Errorf("build register request: %w", signedHeaders.error());
  for (auto& h : *signedHeaders) req.headers.push_back(std::move(h));
  auto resp = DoEnrolmentRequest(ctx, req, "build register request", "register request");
  if (!resp) return resp.error();
  switch (resp->status) {
    case 200:
    case 201: {
      auto j = limitDecode(resp->body);
      Registration reg;
      Error derr = j ? DecodeRegisterResponse(*j, reg.Response) : j.error();
      if (derr) return Errorf("decode register response: %w", derr);
      // Without sealed bytes there is nothing to open, so a success status alone is not enough.
      if (reg.Response.EncryptedConfig.empty()) {
        return Error::New("register response missing encrypted_config");
      }
      // The caller needs this exact nonce for OpenSealedConfig and cannot get it from the reply.
      reg.Nonce = nonce;
      return reg;
    }
    case 401:
      return Error::New("registration rejected (401): invalid or expired login token");
    case 403:
      return ErrDeviceLimit;
    default:
      return Errorf("register endpoint returned %d", resp->status);
  }
}

base::Result<std::string> OpenSealedConfig(std::string_view accessToken, std::uint64_t nonce,
                                           const std::vector<std::uint8_t>& sealed) {
  unsigned char key[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(accessToken.data()), accessToken.size(), key);
  unsigned char iv[crypto_aead_chacha20poly1305_IETF_NPUBBYTES] = {0};
  // Nonce 0x0102030405060708 gives the bytes 08 07 06 05 04 03 02 01, followed by the four zero
  // bytes from the initialiser.
  for (int i = 0; i < 8; ++i) iv[i] = static_cast<unsigned char>(nonce >> (8 * i));
  // Input shorter than the 16-byte tag would make the subtraction below wrap to a huge size.
  // Exactly 16 bytes is allowed and holds an empty text.
  if (sealed.size() < crypto_aead_chacha20poly1305_IETF_ABYTES) {
    sodium_memzero(key, sizeof key);
    return Error::New("chacha20poly1305: message authentication failed");
  }
  std::string plain(sealed.size() - crypto_aead_chacha20poly1305_IETF_ABYTES, '\0');
  unsigned long long plainLen = 0;
  // The tag is checked as part of decryption, so a wrong token, a wrong nonce or a changed byte
  // all end in the same error.
  const int rc = crypto_aead_chacha20poly1305_ietf_decrypt(
      reinterpret_cast<unsigned char*>(plain.data()), &plainLen, nullptr, sealed.data(), sealed.size(),
      nullptr, 0, iv, key);
  // Wiped before the result is looked at, so the key leaves the stack on success and failure
  // alike.
  sodium_memzero(key, sizeof key);
  if (rc != 0) return Error::New("chacha20poly1305: message authentication failed");
  plain.resize(plainLen);
  return plain;
}

}  // namespace rodiravo::auth
