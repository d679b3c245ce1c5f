// The OLT web API answer decoders: never crash or throw on any answer text;
// a decoded brief list keeps only objects, and its rows feed the row readers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/nusp/fiberolt/client.hpp"
#include "internal/nusp/fiberolt/telemetry.hpp"

using namespace rodiravo::nusp::fiberolt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  (void)decodeSysStatus(s);
  (void)decodeSystemLog(s);
  (void)decodeLineProfiles(s);
  (void)decodeOntAuthList(s);
  (void)decodeLoginCode(s);
  (void)decodeTexts(s, {"ip", "mask"});
  (void)decodeRows(s, {"id", "name", "metric"});
  if (auto rows = decodeOntRows(s)) {
    for (const auto& r : *rows) {
      if (!r.is_object()) std::abort();
      (void)RowFloat(r, {"rxpower", "rxPower"});
    }
  }
  if (auto l = decodeOntList(s)) {
    for (const auto& r : l->List) {
      std::string id = RowString(r, {"onuid", "id", "index"});
      (void)ONUPortFromID(id);
      (void)ONUStatus(RowString(r, {"status"}));
    }
  }
  return 0;
}
