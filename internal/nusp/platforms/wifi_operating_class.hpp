// The global operating class of a Wi-Fi frequency, as the controller reads
// scan results. Pure.
#pragma once

#include <cstdint>

namespace rodiravo::nusp::platforms {

// 81, 82, 115, 121, 124 or 131; 0 for a frequency with no class. The 5 GHz
// rows are the controller's coarse groups (5260-5320 MHz in 115, 5825-5885
// MHz in 124), not the finer IEEE classes; 5005-5179 MHz get none.
int64_t operatingClassForFrequency(int64_t mhz);

}  // namespace rodiravo::nusp::platforms
