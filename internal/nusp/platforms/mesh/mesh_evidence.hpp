// What the router itself knows about its place in the mesh: which node
// of a topology is this router (by its interfaces' hardware and assigned
// addresses, else its host name) and its EasyMesh role, asked of the
// vendor stack and else read off its own node. Stateless.
#pragma once

#include <functional>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/result.hpp"
#include "internal/linkdiscovery/linkdiscovery.hpp"
#include "internal/nusp/platforms/common/wifi_records.hpp"
#include "internal/nusp/platforms/mesh/mesh_topology.hpp"

namespace rodiravo::nusp::platforms {

struct openWrtRouter;

// The router's own identities: canonical six-byte MACs and the texts of
// its assigned non-loopback addresses.
struct meshLocalIdentity {
  std::vector<std::string> macs;
  std::vector<std::string> addresses;
};
// From the OS interface list (all interfaces, up or down); empty on failure.
meshLocalIdentity readMeshLocalIdentity();

// With the OS's identities, or with the given ones.
meshNode* localMeshNode(const std::vector<meshNode*>& nodes, std::string_view hostname);
meshNode* localMeshNode(const std::vector<meshNode*>& nodes, std::string_view hostname, const meshLocalIdentity& self);

bool meshIdentityValueEqual(std::string_view a, std::string_view b);
bool meshNodeReferencesParent(const meshNode* child, const meshNode* parent);

// The MACs of the stations associated on a Wi-Fi interface.
using meshStationReader = std::function<base::Result<std::vector<hardwareAddr>>(const std::string& ifName)>;

// Adds the router's own evidence to the forest in place: the parent its
// station interfaces are associated with, the medium of LLDP-heard links
// to its parent or children, names and addresses MNDP announces. Nothing
// happens when the router is not in the topology. stations may be null.
void enrichOpenWrtMeshEvidence(const openWrtRouter& b, const meshNodeRef& root,
                               const std::vector<linkdiscovery::LLDPNeighbor>& lldp,
                               const std::vector<linkdiscovery::MNDPNeighbor>& mndp,
                               const meshStationReader& stations);
// With the router's identities given (tests).
void enrichOpenWrtMeshEvidenceAs(const openWrtRouter& b, const meshNodeRef& root,
                                 const std::vector<linkdiscovery::LLDPNeighbor>& lldp,
                                 const std::vector<linkdiscovery::MNDPNeighbor>& mndp,
                                 const meshStationReader& stations, const meshLocalIdentity& self);
meshNode* meshNodeForLLDPNeighbor(const std::unordered_map<std::string, meshNode*>& index,
                                  const linkdiscovery::LLDPNeighbor& n);

// "Controller" or "Agent"; none when neither getMode nor the topology says.
std::optional<std::string> openWrtDeviceRole(const openWrtRouter& b, const base::Context& ctx,
                                             const meshNodeRef& root);

}  // namespace rodiravo::nusp::platforms
