// Release signature file and key texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/update/signature.hpp"

// Reads the same bytes as a signature file and as a release key, then checks any parsed signature
// over them, using a value-initialised key if none parsed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sig = rodiravo::update::parseSignatureFile(text);
  auto key = rodiravo::update::parseReleaseKey(text);
  if (sig) {
    rodiravo::update::ReleaseKey k{};
    (void)rodiravo::update::verifyReleaseSignature(key ? *key : k, *sig, text);
  }
  return 0;
}
