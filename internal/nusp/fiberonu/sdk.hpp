// Reader of the PON chip's own state. This build carries no binding to the
// chip's native library, so ReadPONState always fails.
#pragma once

#include <cstdint>

#include "internal/base/result.hpp"

namespace rodiravo::nusp::fiberonu::sdk {

struct PONState {
  uint32_t ActivationState = 0;  // 0 inactive, 1..5 O1..O5
  uint32_t RxSync = 0;
  uint32_t Reserved1 = 0;
  uint32_t Reserved2 = 0;
  uint32_t EqualizationDelay = 0;
  uint32_t GemRx = 0;
  uint32_t GemTx = 0;
  uint32_t RxCrcErrors = 0;
  uint32_t GemHecErrors = 0;
};

// The receive-sync register's low nibble reads 1010 when in sync.
inline bool RxSyncOK(uint32_t reg) { return (reg & 0xF) == 0xA; }

base::Result<PONState> ReadPONState();

}  // namespace rodiravo::nusp::fiberonu::sdk
