/*
 * Keeps the backend's EasyMesh operation state and its observer behind one mutex,
 * easyMeshOperationMu. Readers take it shared and leave with a copy, so a caller can compare
 * states or run the observer without holding the lock, while the setter takes it exclusively. The
 * other helpers turn a status text into a result code, read the saved policy back through
 * device.getTopo and recognise a controller node in the topology.
 */
#include "internal/nusp/platforms/easymesh_operation_state.hpp"

#include <mutex>
#include <shared_mutex>

#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/easymesh_policy.hpp"
#include "internal/nusp/platforms/mesh_topology.hpp"
#include "internal/nusp/platforms/openwrt_backend.hpp"

namespace rodiravo::nusp::platforms {

easyMeshOperationState easyMeshOperationSnapshot(const OpenWrtBackend* b) {
  if (!b) return {};
  std::shared_lock lock(b->easyMeshOperationMu);
  return b->easyMeshOperation;
}

// Case and outer blanks do not count, so " ERROR " gives NUSP_DEVICE_REJECTED; an empty or unknown
// status falls through to NUSP_AGENT_ERROR.
std::string easyMeshOperationCode(std::string_view status) {
  const std::string s = base::ToLower(base::TrimSpace(status));
  if (s == "error") return "NUSP_DEVICE_REJECTED";
  if (s == "pending") return "NUSP_OPERATION_PENDING";
  if (s == "success") return "NUSP_OPERATION_SUCCEEDED";
  return "NUSP_AGENT_ERROR";
}

std::function<void(const Message&)> easyMeshObserverOf(const OpenWrtBackend* b) {
  if (!b) return {};
  std::shared_lock lock(b->easyMeshOperationMu);
  return b->easyMeshObserver;
}

void OpenWrtBackend::SetEasyMeshObserver(std::function<void(const Message&)> observer) {
  std::unique_lock lock(easyMeshOperationMu);
  easyMeshObserver = std::move(observer);
}

base::Result<std::string> readEasyMeshTopologyPolicyFromUbus(const OpenWrtBackend* b, const base::Context& ctx) {
  if (!b) return base::Unexpected(base::Error::New("nil OpenWrt backend"));
  auto reply = b->callUbusWithTimeout(ctx, "device", "getTopo", nlohmann::json::object(),
                                      std::chrono::nanoseconds::zero());
  if (!reply) return base::Unexpected(reply.error());
  return extractEasyMeshTopologyPolicy(*reply);
}

// A node without a reported hop does not pass as hop 0, and a hop 0 node that names a parent by ID
// or MAC is refused too.
bool meshNodeIsController(const meshNode* n) {
  return n && n->hasHop && n->sourceHop == 0 && base::TrimSpace(n->parentID).empty() &&
         base::TrimSpace(n->parentMAC).empty();
}

}  // namespace rodiravo::nusp::platforms
