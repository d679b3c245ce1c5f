// Release archive reader: any bytes, as a .tar.gz or .zip.
#include <cstddef>
#include <cstdint>

#include "internal/update/archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t got = 0;
  (void)rodiravo::update::extractFromMemory(
      rodiravo::base::ByteView(data, size), "rodiravo",
      [&](std::string_view chunk) {
        got += chunk.size();
        return rodiravo::base::Error{};
      },
      1 << 20);
  if (got > (1u << 20)) __builtin_trap();
  return 0;
}
