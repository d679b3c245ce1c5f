// The EasyMesh console actions the controller can invoke: each sends its
// console commands, reads the status again and pushes the new picture to
// the EasyMesh observer, so the effect shows before the next collection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/nusp/platforms/mesh/easymesh_console.hpp"
#include "internal/nusp/platforms/mesh/easymesh_status.hpp"

namespace rodiravo::nusp::platforms {

struct openWrtRouter;

// The console command of an action (name trimmed, letter case counts);
// RefreshTopology is the clean refresh and has none of its own.
std::optional<easyMeshConsoleCommand> easyMeshConsoleActionCommand(std::string_view name);
// "td discovery", "td notify", 2 s, then a full collection pushed (when an
// observer is installed), read with every cached console answer dropped.
base::Error refreshEasyMeshTopologyClean(openWrtRouter& b, const base::Context& ctx);
// Pushes the snapshot's facts (nothing without a root or an observer).
void notifyEasyMeshConsoleSnapshot(const openWrtRouter& b, const easyMeshConsoleSnapshot& s);

}  // namespace rodiravo::nusp::platforms
