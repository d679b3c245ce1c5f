/*
 * Hands out the last topology operation's state and the installed observer, and holds small
 * helpers shared by the mesh code. State and observer are copied under the backend's reader-writer
 * lock, so callers work on their copies without holding it.
 */
#include "internal/nusp/platforms/mesh/easymesh_operation_state.hpp"

#include <mutex>
#include <shared_mutex>

#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/mesh/easymesh_operations.hpp"
#include "internal/nusp/platforms/mesh/easymesh_policy.hpp"
#include "internal/nusp/platforms/mesh/mesh_topology.hpp"
#include "internal/nusp/platforms/common/openwrt_router.hpp"

namespace rodiravo::nusp::platforms {

easyMeshOperationState easyMeshOperationSnapshot(const openWrtRouter* b) {
  if (!b || !b->easyMesh) return {};
  std::shared_lock lock(b->easyMesh->mu);
  return b->easyMesh->state;
}

// Case and outer blanks do not matter. Any other status, including an empty one, maps to the agent
// error.
std::string easyMeshOperationCode(std::string_view status) {
  const std::string s = base::ToLower(base::TrimSpace(status));
  if (s == "error") return "NUSP_DEVICE_REJECTED";
  if (s == "pending") return "NUSP_OPERATION_PENDING";
  if (s == "success") return "NUSP_OPERATION_SUCCEEDED";
  return "NUSP_AGENT_ERROR";
}

std::function<void(const Message&)> easyMeshObserverOf(const openWrtRouter* b) {
  if (!b || !b->easyMesh) return {};
  std::shared_lock lock(b->easyMesh->mu);
  // A caller holding this copy may still invoke the old observer after it has been replaced.
  return b->easyMesh->observer;
}

void openWrtRouter::SetEasyMeshObserver(std::function<void(const Message&)> observer) {
  std::unique_lock lock(easyMesh->mu);
  easyMesh->observer = std::move(observer);
}

base::Result<std::string> readEasyMeshTopologyPolicyFromUbus(const openWrtRouter* b, const base::Context& ctx) {
  if (!b) return base::Unexpected(base::Error::New("nil OpenWrt backend"));
  auto reply = b->callUbusWithTimeout(ctx, "device", "getTopo", nlohmann::json::object(),
                                      std::chrono::nanoseconds::zero());
  if (!reply) return base::Unexpected(reply.error());
  // The canonical form lets callers compare policies as plain strings.
  return extractEasyMeshTopologyPolicy(*reply);
}

bool meshNodeIsController(const meshNode* n) {
  // hasHop keeps a hop that was not reported from passing as hop 0.
  return n && n->hasHop && n->sourceHop == 0 && base::TrimSpace(n->parentID).empty() &&
         base::TrimSpace(n->parentMAC).empty();
}

}  // namespace rodiravo::nusp::platforms
