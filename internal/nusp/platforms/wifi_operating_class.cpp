/*
 * Lower bounds are tested from high to low and the first match wins, so reordering them changes
 * results.
 */
#include "internal/nusp/platforms/wifi_operating_class.hpp"

namespace rodiravo::nusp::platforms {

int64_t operatingClassForFrequency(int64_t f) {
  if (f >= 5955) return 131;
  if (f >= 5745) return 124;
  if (f >= 5500) return 121;
  if (f >= 5180) return 115;
  if (f == 2484) return 82;
  if (f >= 2412 && f <= 2472) return 81;
  return 0;
}

}  // namespace rodiravo::nusp::platforms
