// No neighbour table is read here: the host list takes nothing from it.
#include "internal/nusp/platforms/common/lan_hosts.hpp"

namespace rodiravo::nusp::platforms {

base::Result<std::vector<linuxNeighborObservation>> readRouteNeighbors() {
  return std::vector<linuxNeighborObservation>{};
}

}  // namespace rodiravo::nusp::platforms
