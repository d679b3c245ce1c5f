// The EasyMesh topology policy: validation to one canonical text (two
// policies are the same exactly when their texts are equal), the search for
// it in the vendor's replies, the check against the live mesh, and the
// controller defaults written before it is saved. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/nusp/platforms/mesh/mesh_topology.hpp"

namespace rodiravo::nusp::platforms {

struct easyMeshTopologyNode {
  std::string alId, parentAlId, bStaLinkBand;
  int64_t depth = 0;
  int64_t rssiThresh = 0;
  std::string apName;
};

struct easyMeshTopology {
  std::string topOptPolicy;
  int64_t convTimeout = 0;
  std::vector<easyMeshTopologyNode> deviceArray;
};

inline constexpr size_t kEasyMeshTopologyMaxBytes = 65536;
inline constexpr size_t kEasyMeshTopologyMaxNodes = 128;

// The canonical text of a valid document.
base::Result<std::string> validateEasyMeshTopology(std::string_view text);
base::Error validateEasyMeshText(std::string_view name, std::string_view value, int max, bool optional);
// The document as record, unknown keys refused; no range checks.
base::Result<easyMeshTopology> decodeEasyMeshTopology(std::string_view text);
std::string encodeEasyMeshTopology(const easyMeshTopology& t);

// The policy inside a vendor reply (wrapped, listed or stored as a string).
base::Result<std::string> extractEasyMeshTopologyPolicy(std::string_view reply);

base::Error validateEasyMeshTopologyInventory(const easyMeshTopology& t, const meshNodeRef& root);
bool easyMeshPolicyMatchesLiveInventory(std::string_view policy, const meshNodeRef& root);
base::Result<std::string> applyEasyMeshControllerDefaults(easyMeshTopology* t);

}  // namespace rodiravo::nusp::platforms
