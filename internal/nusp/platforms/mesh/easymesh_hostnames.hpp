// Names for the EasyMesh devices the console reports without one, from
// hints in order of trust: the stored policy's access-point names, the DHCP
// leases, MNDP announcements and the daemon's detailed device list.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/linkdiscovery/linkdiscovery.hpp"
#include "internal/nusp/platforms/mesh/mesh_topology.hpp"

namespace rodiravo::nusp::platforms {

struct openWrtRouter;

// Names of one enrichment pass; names are normalised and never empty.
struct easyMeshHostnameHints {
  std::map<std::string, std::string> byMAC;  // upper-case colon MAC
  std::map<std::string, std::string> byIP;   // canonical address text
  std::set<std::string> ambiguousIP;         // claimed by two different names
  // The first name for a MAC wins; an address two names claim gets none.
  void add(std::string_view mac, std::string_view address, std::string_view name);
};

void applyEasyMeshHostnameHints(const meshNodeRef& root, const easyMeshHostnameHints& hints);
bool easyMeshTopologyHasUnnamedNodes(const meshNodeRef& root);
// Each line of the daemon's detailed device list ("td dtt detail") as its
// MAC, address and name.
using easyMeshDetailLineFunc =
    std::function<void(const std::string& mac, const std::string& address, const std::string& name)>;
void forEachEasyMeshDetailLine(std::string_view detail, const easyMeshDetailLineFunc& fn);
easyMeshHostnameHints parseEasyMeshConsoleTopologyHostnames(std::string_view detail);

// From the policy file, the leases file and the given MNDP neighbours.
void enrichEasyMeshConsoleHostnames(openWrtRouter& b, const meshNodeRef& root,
                                    const std::vector<linkdiscovery::MNDPNeighbor>& mndp);
// From the daemon's detailed list (through the gate), only while a node lacks a name.
void enrichEasyMeshConsoleTreeHostnames(openWrtRouter& b, const base::Context& ctx, const meshNodeRef& root);

}  // namespace rodiravo::nusp::platforms
