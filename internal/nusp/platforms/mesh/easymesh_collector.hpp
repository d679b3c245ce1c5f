// The router's EasyMesh picture for each collection: its role, the forest
// from the vendor controller or else from the daemon's console, pruned of
// ghosts and enriched with the router's own link evidence, written as
// Device.NUSP_MeshTelemetry. with the one EasyMesh object. Reports nothing
// and never fails: each missing source only narrows what is written.
#pragma once

#include <optional>
#include <string>

#include "internal/base/context.hpp"
#include "internal/nusp/platforms/mesh/easymesh_status.hpp"
#include "internal/nusp/platforms/mesh/mesh_topology.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms {

struct openWrtRouter;

void appendOpenWrtMeshTopology(openWrtRouter& b, const base::Context& ctx, Message& m);
// The role alone: an empty "Partial" EasyMesh snapshot and the object.
void appendOpenWrtRoleOnlyEasyMesh(openWrtRouter& b, const base::Context& ctx, Message& m, const std::string& role,
                                   const easyMeshConsoleSnapshot* console);
// Device.NUSP_MeshTelemetry.EasyMesh.1. after the mesh snapshot; root and
// console may be null.
void appendOpenWrtEasyMeshDevice(const openWrtRouter& b, const base::Context& ctx, Message& m,
                                 const std::string& role, const meshNodeRef& root,
                                 const easyMeshConsoleSnapshot* console, bool topologyFromConsole);

}  // namespace rodiravo::nusp::platforms
