// This build has no IP Helper: every operation of the layer fails.
#include "internal/nusp/platforms/windows/osneighbors.hpp"

namespace rodiravo::nusp::platforms {

neighborLayer systemNeighborLayer() { return {}; }

}  // namespace rodiravo::nusp::platforms
