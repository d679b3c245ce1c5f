// Ghost pruning: the vendor controller keeps listing devices that left the
// mesh. A node without a usable name or address whose MAC the daemon's
// live device list lacks is dropped from the forest of one collection, its
// children moving up to its parent. Nothing is stored.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/nusp/platforms/mesh/mesh_topology.hpp"

namespace rodiravo::nusp::platforms {

struct openWrtRouter;

using easyMeshMACSet = std::set<std::string>;  // upper-case colon MACs

easyMeshMACSet easyMeshLiveMACs(std::string_view detail);
bool easyMeshGhostCandidate(const meshNode* n);
bool easyMeshHasGhostCandidates(const meshNodeRef& root);
// In place; an empty live set removes nothing.
void pruneEasyMeshGhosts(const meshNodeRef& root, const easyMeshMACSet& live);
// Reads the live list through the gate (5 minutes) only when a candidate exists.
void pruneEasyMeshGhostsLive(openWrtRouter& b, const base::Context& ctx, const meshNodeRef& root);

}  // namespace rodiravo::nusp::platforms
