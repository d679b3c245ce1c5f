/*
 * Answers each read of the PON chip's state with one shared sentinel error, never a PONState.
 */
#include "internal/nusp/fiberonu/sdk.hpp"

namespace rodiravo::nusp::fiberonu::sdk {

base::Result<PONState> ReadPONState() {
  static const base::Error& kNoBinding = base::Error::Sentinel("sdk: built without the native PON SDK binding");
  return base::Unexpected(kNoBinding);
}

}  // namespace rodiravo::nusp::fiberonu::sdk
