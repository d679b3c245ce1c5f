// Speed-test server list and the speed-test state file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/agent/speedtest.hpp"
#include "internal/agent/speedtest_client.hpp"

// Feeds the same bytes to both decoders and traps if a parsed server list holds more than 1000
// entries; a rejected input is a normal outcome.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = rodiravo::agent::parseSpeedTestServers(text);
  if (list && list->size() > 1000) __builtin_trap();
  (void)rodiravo::agent::decodeNetworkSpeedResult(text);
  return 0;
}
