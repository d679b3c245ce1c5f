// The EasyMesh operations of a router: ApplyTopology (asynchronous through
// an apply worker that pushes every change of the last operation's state,
// or synchronous), promotion to controller and station removal. The
// vendor's controller is reached over ubus object "device". The state and
// the observer sit behind one reader-writer lock; the observer is never
// called while it is held.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/base/shared_mutex.hpp"
#include "internal/base/tasks.hpp"
#include "internal/nusp/platforms/mesh/easymesh_operation_state.hpp"
#include "internal/nusp/platforms/mesh/easymesh_policy.hpp"
#include "internal/nusp/platforms/mesh/mesh_topology.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms {

struct openWrtRouter;

using easyMeshObserver = std::function<void(const Message&)>;

// The asynchronous machinery of one backend. The backend closes it before
// any of its own members go, so a running worker may use them.
struct easyMeshOperations {
  easyMeshOperations();
  ~easyMeshOperations();

  base::SharedMutex mu;  // over state, observer, cancelled and workers
  easyMeshOperationState state;
  easyMeshObserver observer;
  base::Context ctx;  // lives as long as the backend; cancelled by Close
  base::CancelFunc cancel;
  bool closed = false;
  int workers = 0;  // apply workers counted and not yet ended
  std::condition_variable_any idle;
  base::TaskGroup tasks{"easymesh apply"};
};

// The fixed texts of the operation state.
inline constexpr std::string_view kEasyMeshAcceptedMessage = "Topology accepted; applying the vendor topology policy";
inline constexpr std::string_view kEasyMeshApplyingMessage =
    "The controller is saving the topology through device.setTopo";
inline constexpr std::string_view kEasyMeshConvergingMessage =
    "The controller is verifying the saved policy through device.getTopo";
inline constexpr std::string_view kEasyMeshCompleteMessage = "Topology was saved and verified by device.getTopo";
inline constexpr size_t kEasyMeshOperationMessageMax = 256;

// The four state fields, or the saved policy, as a fresh message.
Message easyMeshOperationMessage(const easyMeshOperationState& s);
Message easyMeshSavedTopologyMessage(const std::string& policy);
// Trimmed, cut to 256 bytes without splitting a character.
std::string shortEasyMeshOperationMessage(std::string_view message);

// The canonical text with the controller defaults and its record, once the
// document is valid, this router is the active controller and the node set
// is the live one.
struct preparedEasyMeshTopology {
  std::string text;
  easyMeshTopology record;
};
base::Result<preparedEasyMeshTopology> prepareEasyMeshTopology(const openWrtRouter& b, const base::Context& ctx,
                                                               std::string_view text);

using easyMeshProgress = std::function<void(const std::string& phase, const std::string& message)>;
base::Error applyAndVerifyEasyMeshTopology(const openWrtRouter& b, const base::Context& ctx,
                                           const std::string& text, const easyMeshProgress& progress,
                                           const easyMeshTopology& record);
base::Error easyMeshTopologyReadbackError(const easyMeshTopology& requested, const std::string& readback);

// Calls the observer in this task; a fault inside it stays there.
void notifyEasyMeshObserver(const easyMeshObserver& observer, const Message& m);

}  // namespace rodiravo::nusp::platforms
