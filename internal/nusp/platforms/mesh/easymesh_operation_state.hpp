// The EasyMesh observer and the state of the last topology operation, as
// the collector and the console actions read them. Both live in the
// backend under one reader-writer lock; the observer is always called after
// that lock is released.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/result.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms {

struct openWrtRouter;
struct meshNode;

struct easyMeshOperationState {
  std::string status, phase, message;
  bool operator==(const easyMeshOperationState&) const = default;
};

// Three empty texts for a null backend.
easyMeshOperationState easyMeshOperationSnapshot(const openWrtRouter* b);
// The NUSP result code of an operation status.
std::string easyMeshOperationCode(std::string_view status);
// The installed observer, read under the read lock (empty: none).
std::function<void(const Message&)> easyMeshObserverOf(const openWrtRouter* b);

// The policy the vendor controller saved (ubus device getTopo), canonical;
// a call without arguments, bounded by the ubus time-out alone.
base::Result<std::string> readEasyMeshTopologyPolicyFromUbus(const openWrtRouter* b, const base::Context& ctx);

// Hop known and 0, no parent id, no parent MAC.
bool meshNodeIsController(const meshNode* n);

}  // namespace rodiravo::nusp::platforms
