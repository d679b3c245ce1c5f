/*
 * Turns a device id into three request headers: signedAgentHeaders fetches the agent key and the
 * current time, SignedAgentHeadersAt builds the list, and AgentSignature computes the MAC in it.
 */
#include "internal/auth/signing.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include "internal/auth/agent_key.hpp"
#include "internal/auth/claim.hpp"

namespace rodiravo::auth {

std::string AgentSignature(std::string_view agentKey, std::int64_t unixSeconds,
                           std::string_view deviceId) {
  // For time 1700000000 and device "abc" the signed text is "1700000000:abc".
  std::string msg = std::to_string(unixSeconds);
  msg.push_back(':');
  msg.append(deviceId);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), agentKey.data(), static_cast<int>(agentKey.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &macLen);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(macLen * 2);
  for (unsigned int i = 0; i < macLen; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 0x0f]);
  }
  return out;
}

HeaderList SignedAgentHeadersAt(std::string_view agentKey, std::int64_t unixSeconds,
                                std::string_view deviceId) {
  HeaderList h;
  // The time sent must be the very one that was signed, since a verifier rebuilds the text from
  // these headers.
  h.emplace_back(std::string(kHeaderTimestamp), std::to_string(unixSeconds));
  h.emplace_back(std::string(kHeaderDevice), std::string(deviceId));
  h.emplace_back(std::string(kHeaderSignature), AgentSignature(agentKey, unixSeconds, deviceId));
  return h;
}

base::Result<HeaderList> signedAgentHeaders(std::string_view deviceId) {
  auto key = LoadAgentKey();
  if (!key) return key.error();
  const auto now = EnrolmentClock().Now();
  // Whole seconds since the epoch; fractions are dropped.
  const std::int64_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return SignedAgentHeadersAt(*key, secs, deviceId);
}

}  // namespace rodiravo::auth
