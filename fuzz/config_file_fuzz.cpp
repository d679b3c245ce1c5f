// The configuration readers take whatever text a file or the login
// registration's sealed configuration holds: JSON, then the INI fallback,
// and the account store's quick inspection of the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/accounts/accounts.hpp"
#include "internal/base/log.hpp"
#include "internal/base/result.hpp"
#include "internal/config/config.hpp"
#include "internal/config/device_id.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rodiravo;
  static const bool once = [] {
    base::SetLogSink([](std::string_view) {});
    config::SetDeviceIDSources({[] { return base::Result<std::string>(std::string("fuzz")); }, {}, {}});
    return true;
  }();
  (void)once;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = config::UnmarshalJSON(text)) {
    auto out = config::MarshalJSON(*c);
    if (!out) __builtin_trap();
    // What we write must read back the same.
    auto again = config::UnmarshalJSON(*out);
    if (!again || *config::MarshalJSON(*again) != *out) __builtin_trap();
  }
  config::Config ini = config::parseTraditionalWireGuardConfig(text);
  (void)config::MarshalJSON(ini);
  (void)accounts::inspect(text);
  (void)accounts::cleanName(text);
  return 0;
}
