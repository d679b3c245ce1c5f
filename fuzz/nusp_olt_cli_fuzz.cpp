// The OLT command-line parsers and value readers: never crash on any output;
// listing rows always carry an id with "/" and an uptime.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/nusp/fiberolt/cli.hpp"
#include "internal/nusp/fiberolt/telemetry.hpp"

using namespace rodiravo::nusp::fiberolt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  for (const auto& r : ParseONUInfos(s)) {
    if (r.ID.find('/') == std::string::npos || r.UpTime.empty()) std::abort();
    (void)ParseUpTime(r.UpTime);
    (void)IsCLIONUID(r.ID);
  }
  auto o = ParseONUOptical(s);
  if (o.EthUp && !o.EthKnown) std::abort();
  (void)ParseTempAlarm(s);
  (void)ParsePercent(s);
  (void)ParseFanRPM(s);
  (void)ParseUpTime(s);
  return 0;
}
