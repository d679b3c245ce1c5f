// URL texts from settings and the console: the URL parser, the server-URL
// normalisation, the claim-wait URL and the redaction used in error texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/auth/claim.hpp"
#include "internal/base/http_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rodiravo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)auth::parseURL(text);
  (void)auth::NormalizeServerURL(text);
  (void)auth::claimWaitURL(text, "pk");
  (void)auth::BuildClaimURL(text, "pk", "host");
  const std::string redacted = base::RedactURL(text);
  // Redaction never grows a URL by more than the marker, nor keeps a password.
  if (redacted.size() > text.size() + 5) __builtin_trap();
  return 0;
}
