// The console's replies: a reply body read as one JSON value, then one of
// the five record decoders (claim, claim-wait message, device code, token,
// registration) chosen by the first byte.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/auth/claim.hpp"
#include "internal/auth/claim_wait.hpp"
#include "internal/auth/login.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rodiravo::auth;
  if (size == 0) return 0;
  const uint8_t which = data[0] % 5;
  auto j = limitDecode(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!j) return 0;
  switch (which) {
    case 0: {
      ClaimConfig c;
      if (!DecodeClaimConfig(*j, c)) (void)nlohmann::ordered_json(c).dump();
      break;
    }
    case 1: {
      claimWaitMessage m;
      if (!DecodeClaimWaitMessage(*j, m)) (void)claimConfig(m);
      break;
    }
    case 2: {
      DeviceCode d;
      (void)DecodeDeviceCode(*j, d);
      break;
    }
    case 3: {
      TokenResponse t;
      (void)DecodeTokenResponse(*j, t);
      break;
    }
    default: {
      RegisterResponse r;
      (void)DecodeRegisterResponse(*j, r);
      break;
    }
  }
  return 0;
}
