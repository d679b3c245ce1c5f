// The account store's files as found on disk: "index.json" and a pending
// account's ".key" file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/accounts/accounts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rodiravo::accounts;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)decodeIndex(text);
  (void)decodePendingKey(text);
  return 0;
}
