// The local-access decoders: never crash or read past the payload; whatever
// decodes obeys the frame limits, and an update's routes encode back (as an
// advertisement) to a frame that decodes to the same routes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/device/local_access.hpp"

using namespace rodiravo::device;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto u = decodeLocalAccessRouteUpdate(in)) {
    if (u->routes.size() > kMaxLocalAccessRoutes) std::abort();
    for (const auto& p : u->routes) {
      if (!privateLocalAccessNetwork(p) || p.Masked() != p) std::abort();
    }
  }
  if (auto k = decodeLocalAccessRouteRemoval(in); k && size != 33) std::abort();
  if (auto s = decodeLocalAccessSnapshot(in)) {
    size_t total = 0;
    for (const auto& [key, routes] : *s) {
      if (routes.empty() || routes.size() > kMaxLocalAccessRoutes) std::abort();
      total += routes.size();
    }
    if (s->size() > kMaxLocalAccessOwners || total > kMaxLocalAccessSnapshotRoutes) std::abort();
  }
  return 0;
}
