// The PON driver's ponInfo and data files and the optical PHY texts:
// never crash, at most one field per parameter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/nusp/fiberonu/fiberonu.hpp"

using namespace rodiravo::nusp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  Message m;
  fiberonu::applyPonInfo(m, s);
  fiberonu::applyPonData(m, s);
  if (m.Fields().size() > 10) std::abort();
  (void)fiberonu::parsePhyStatus(s);
  (void)fiberonu::firstFloat(s);
  (void)fiberonu::parseDDMIValue(s, "TX Power");
  std::vector<fiberonu::wanEntry> e = fiberonu::parseIfconfig(s);
  fiberonu::parseWANProc(s, e);
  (void)fiberonu::hexToIP(s);
  return 0;
}
