/*
 * Applies EasyMesh topology policies and verifies them by reading them back, promotes this device
 * to controller and removes stations. A policy is first checked against the live topology, then
 * written and compared with what the device saved, either on a worker or on the caller's thread.
 * One mutex guards the operation state, the observer, the closed flag and the worker count;
 * observers are called after it is released. Only one background operation may be pending, and
 * closing refuses new ones, cancels the running one and waits for it.
 */
#include "internal/nusp/platforms/mesh/easymesh_operations.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/mesh/easymesh_status.hpp"
#include "internal/nusp/platforms/mesh/mesh_evidence.hpp"
#include "internal/nusp/platforms/mesh/mesh_vendor.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/common/openwrt_router.hpp"

namespace rodiravo::nusp::platforms {

namespace {

// Rethrowing is the way to get the type back from an exception_ptr. The pointer must not be null,
// which holds for callers inside a catch block.
std::string panicText(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return std::string("panic: ") + e.what();
  } catch (...) {
    return "panic: unknown fault";
  }
}

// Records the state and pushes it outside the lock.
void setEasyMeshOperationResult(easyMeshOperations& ops, std::string_view status, std::string_view phase,
                                std::string_view message) {
  easyMeshOperationState s{std::string(status), std::string(phase), shortEasyMeshOperationMessage(message)};
  easyMeshObserver observer;
  {
    std::unique_lock lock(ops.mu);
    ops.state = s;
    // Copied together with the state change but called after the lock is gone: an observer that
    // asks for the operation snapshot takes the same mutex and would otherwise block itself.
    observer = ops.observer;
  }
  notifyEasyMeshObserver(observer, easyMeshOperationMessage(s));
}

void notifyEasyMeshSavedTopology(const openWrtRouter& b, const std::string& text) {
  if (text.empty()) return;
  notifyEasyMeshObserver(easyMeshObserverOf(&b), easyMeshSavedTopologyMessage(text));
}

base::Error persistEasyMeshTopologyPolicy(const openWrtRouter& b, const base::Context& ctx, const std::string& text,
                                          const easyMeshProgress& progress, const easyMeshTopology& record) {
  base::Error setErr;
  if (auto r = callUbusWithTimeout(&b, ctx, "device", "setTopo", nlohmann::json{{"data", text}},
                                   b.easyMeshCommandTimeout);
      !r) {
    // Kept and not returned yet, because the read-back decides whether the policy was saved.
    setErr = r.error();
  }
  if (progress) progress("Converging", std::string(kEasyMeshConvergingMessage));
  auto readback = readEasyMeshTopologyPolicyFromUbus(&b, ctx);
  // An exact text comparison works because both sides are in canonical form.
  if (readback && *readback == text) {
    // A lost setTopo reply is no failure once the policy reads back.
    notifyEasyMeshSavedTopology(b, *readback);
    return {};
  }
  // Each Join puts its error in front, so the text lists the setTopo failure, the getTopo failure
  // and then the mismatch. A failed read is passed on as an empty policy.
  base::Error err = easyMeshTopologyReadbackError(record, readback ? *readback : std::string());
  if (!readback) err = base::Join({base::Errorf("device.getTopo failed: %w", readback.error()), err});
  if (setErr) err = base::Join({base::Errorf("device.setTopo failed: %w", setErr), err});
  return err;
}

// The body of the apply worker: whatever happens, the state leaves Pending.
void runEasyMeshTopologyOperation(const openWrtRouter& b, easyMeshOperations& ops, const std::string& text,
                                  const easyMeshTopology& record) {
  base::Error err;
  // An exception that got past this point would leave the state at Pending, and every later start
  // request would be turned down.
  try {
    // Uses the context of the operations, not that of the request, so the work outlives the
    // request and is ended by closing.
    err = applyAndVerifyEasyMeshTopology(
        b, ops.ctx, text,
        [&ops](const std::string& phase, const std::string& message) {
          setEasyMeshOperationResult(ops, "Pending", phase, message);
        },
        record);
  } catch (...) {
    err = base::Error::New(panicText(std::current_exception()));
  }
  try {
    if (err) {
      setEasyMeshOperationResult(ops, "Error", "Failed", err.Text());
    } else {
      setEasyMeshOperationResult(ops, "Success", "Complete", kEasyMeshCompleteMessage);
    }
  } catch (...) {
    // Out of memory while recording: keep at least the state honest.
    std::unique_lock lock(ops.mu);
    // Written directly, without the observer, since building and sending a message is what may
    // just have failed.
    ops.state = {"Error", "Failed", "panic: recording the outcome failed"};
  }
}

// Accepts 1 to 32 ASCII letters, digits, dots, underscores and hyphens, whatever the locale:
// "wlan0.sta-1" passes, "wlan0 sta" does not.
bool validEasyMeshStation(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// ---- the operation state ----

easyMeshOperations::easyMeshOperations() { std::tie(ctx, cancel) = base::WithCancel(base::Background()); }

easyMeshOperations::~easyMeshOperations() {
  // Cancelled before the wait so that a worker in the middle of a call is told to stop, and waited
  // for because it still uses these members.
  cancel();
  (void)tasks.Wait();
}

Message easyMeshOperationMessage(const easyMeshOperationState& s) {
  Message m;
  appendField(m, "Device.NUSP_MeshTelemetry.EasyMesh.1.LastOperationStatus", String(s.status));
  appendField(m, "Device.NUSP_MeshTelemetry.EasyMesh.1.LastOperationCode", String(easyMeshOperationCode(s.status)));
  appendField(m, "Device.NUSP_MeshTelemetry.EasyMesh.1.LastOperationPhase", String(s.phase));
  appendField(m, "Device.NUSP_MeshTelemetry.EasyMesh.1.LastOperationMessage", String(s.message));
  return m;
}

Message easyMeshSavedTopologyMessage(const std::string& policy) {
  Message m;
  appendField(m, "Device.NUSP_MeshTelemetry.EasyMesh.1.TopologyJSON", String(policy));
  return m;
}

std::string shortEasyMeshOperationMessage(std::string_view message) {
  std::string_view t = base::TrimSpace(message);
  if (t.size() <= kEasyMeshOperationMessageMax) return std::string(t);
  // t[n] is the first byte cut off and exists because the text is longer than the limit. If it is
  // a continuation byte, n moves back to the lead byte, so a two-byte character straddling the
  // limit is dropped whole and the result is one byte shorter.
  size_t n = kEasyMeshOperationMessageMax;
  // Never end inside a UTF-8 sequence: the controller gets valid text.
  while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) --n;
  return std::string(t.substr(0, n));
}

void notifyEasyMeshObserver(const easyMeshObserver& observer, const Message& m) {
  if (!observer) return;
  // Swallowing the exception matters to callers: thrown from the Accepted message, it would leave
  // the state Pending and the worker counted, with no worker ever started.
  try {
    observer(m);
  } catch (...) {
    // The observer's failure is its own business.
  }
}

// ---- the policy round trip ----

base::Result<preparedEasyMeshTopology> prepareEasyMeshTopology(const openWrtRouter& b, const base::Context& ctx,
                                                               std::string_view text) {
  // The text is checked before the device is asked anything, so a malformed policy costs no ubus
  // call.
  auto canonical = validateEasyMeshTopology(text);
  if (!canonical) return base::Unexpected(canonical.error());
  auto record = decodeEasyMeshTopology(*canonical);
  if (!record) return base::Unexpected(base::Errorf("decode normalized EasyMesh topology: %w", record.error()));
  auto raw = readOpenWrtRealTopo(b, ctx);
  if (!raw) return base::Unexpected(base::Errorf("verify EasyMesh controller role: %w", raw.error()));
  const auto topo = parseOpenWrtRealTopo(*raw);
  if (!topo.ok || !topo.root) {
    return base::Unexpected(base::Error::New("verify EasyMesh controller role: topology is unavailable"));
  }
  // An unknown role fails this comparison as well; only a confirmed controller gets through.
  if (openWrtDeviceRole(b, ctx, topo.root) != std::optional<std::string>("Controller")) {
    return base::Unexpected(base::Error::New("apply EasyMesh topology: device is not the active controller"));
  }
  if (auto e = validateEasyMeshTopologyInventory(*record, topo.root)) return base::Unexpected(e);
  // The defaults go in after the inventory check, and the text returned here is what is later sent
  // and compared with the read-back.
  auto withDefaults = applyEasyMeshControllerDefaults(&*record);
  if (!withDefaults) return base::Unexpected(withDefaults.error());
  return preparedEasyMeshTopology{std::move(*withDefaults), std::move(*record)};
}

base::Error applyAndVerifyEasyMeshTopology(const openWrtRouter& b, const base::Context& ctx,
                                           const std::string& text, const easyMeshProgress& progress,
                                           const easyMeshTopology& record) {
  if (progress) progress("Applying", std::string(kEasyMeshApplyingMessage));
  return persistEasyMeshTopologyPolicy(b, ctx, text, progress, record);
}

// Called when the read-back failed or differs, and picks the most specific reason. Equal
// convTimeout values mean the difference lies elsewhere in the policy; with 30 requested and 60
// saved, both numbers are reported.
base::Error easyMeshTopologyReadbackError(const easyMeshTopology& requested, const std::string& readback) {
  if (base::TrimSpace(readback).empty()) {
    return base::Error::New("device.setTopo returned, but device.getTopo did not return a saved policy");
  }
  auto got = decodeEasyMeshTopology(readback);
  if (!got) return base::Error::New("device.setTopo returned, but device.getTopo did not match the requested policy");
  if (got->convTimeout == requested.convTimeout) {
    return base::Error::New("device.setTopo returned, but device.getTopo reports a different topology graph");
  }
  return base::Errorf(
      "device.setTopo did not persist the requested policy: requested convTimeout=%d, device.getTopo reports "
      "convTimeout=%d",
      requested.convTimeout, got->convTimeout);
}

// ---- the operations of the backend ----

base::Error openWrtRouter::StartApplyEasyMeshTopology(const base::Context& ctx, const std::string& topologyJSON) {
  // Runs on the caller before any state changes, so a bad request is answered directly and the
  // lock is not held during device calls.
  auto prepared = prepareEasyMeshTopology(*this, ctx, topologyJSON);
  if (!prepared) return prepared.error();
  easyMeshOperations& ops = *easyMesh;
  easyMeshOperationState accepted{"Pending", "Accepted", std::string(kEasyMeshAcceptedMessage)};
  easyMeshObserver observer;
  {
    std::unique_lock lock(ops.mu);
    // Test and change share one lock: two requests may both pass the preparation, but only one can
    // move the state to Pending.
    if (ops.state.status == "Pending") return base::Error::New("an EasyMesh topology operation is already converging");
    if (ops.closed || ops.ctx.IsDone()) return base::Error::New("EasyMesh topology controller is shutting down");
    ops.state = accepted;
    observer = ops.observer;
    ++ops.workers;  // counted before Close can look
  }
  // Sent before the worker starts, so the observer sees Accepted ahead of Applying.
  notifyEasyMeshObserver(observer, easyMeshOperationMessage(accepted));
  auto ended = [&ops] {
    std::unique_lock lock(ops.mu);
    --ops.workers;
    // Notified while the lock is held, so a closing thread cannot wake, return and let the
    // condition variable be destroyed before this call is done with it.
    ops.idle.notify_all();
  };
  try {
    ops.tasks.Go([this, &ops, ended, p = std::move(*prepared)] {
      runEasyMeshTopologyOperation(*this, ops, p.text, p.record);
      // Counted down last: until then the worker still uses the backend and the operation state.
      ended();
    });
  } catch (...) {
    // No thread: the request fails, and the state must not stay Pending.
    const std::string why = panicText(std::current_exception());
    setEasyMeshOperationResult(ops, "Error", "Failed", why);
    ended();
    return base::Errorf("start EasyMesh apply worker: %s", why);
  }
  return {};
}

// Runs on the caller's thread and records no operation state; the observer hears only of a policy
// that was saved.
base::Error openWrtRouter::ApplyEasyMeshTopology(const base::Context& ctx, const std::string& topologyJSON) {
  auto prepared = prepareEasyMeshTopology(*this, ctx, topologyJSON);
  if (!prepared) return prepared.error();
  return applyAndVerifyEasyMeshTopology(*this, ctx, prepared->text, nullptr, prepared->record);
}

base::Error closeEasyMeshOperations(openWrtRouter* b) {
  if (b == nullptr || !b->easyMesh) return {};
  easyMeshOperations& ops = *b->easyMesh;
  bool first = false;
  {
    std::unique_lock lock(ops.mu);
    first = !ops.closed;
    ops.closed = true;
  }
  // After the flag no worker can be counted; the cancel runs outside the
  // lock since the worker's cancellation callbacks run on this task.
  if (first) ops.cancel();
  std::unique_lock lock(ops.mu);
  // The wait releases the mutex, which the worker needs to record its outcome and count itself
  // down. Calling this from an observer running on the worker would never return, as that worker
  // is still counted.
  ops.idle.wait(lock, [&ops] { return ops.workers == 0; });
  return {};
}

base::Error openWrtRouter::SetEasyMeshMode(const base::Context& ctx, const std::string& mode) {
  const std::string m = base::ToLower(base::TrimSpace(mode));
  if (m != "controller" && m != "cn") {
    return base::Error::New("DAV 12.2 only supports controller promotion through device.setMode");
  }
  auto raw = readOpenWrtRealTopo(*this, ctx);
  if (!raw) return base::Errorf("verify EasyMesh controller before promotion: %w", raw.error());
  const auto topo = parseOpenWrtRealTopo(*raw);
  if (!topo.ok || !topo.root) return base::Error::New("verify EasyMesh controller before promotion: topology is unavailable");
  const auto roots = normalizedMeshRoots(topo.root);
  const auto nodes = flattenMeshForest(roots);
  const meshNode* local = localMeshNode(nodes, readHostname());
  // Without knowing which node is this device, neither check below could tell it from another
  // controller.
  if (local == nullptr) {
    return base::Error::New("verify EasyMesh controller before promotion: local node is not identifiable");
  }
  // Already being the controller counts as success and sends nothing. This comes before the search
  // for a rival, so a second controller does not turn it into an error.
  if (meshNodeIsController(local)) return {};
  for (const meshNode* n : nodes) {
    if (n != local && meshNodeIsController(n)) {
      return base::Error::New(
          "promotion blocked: another EasyMesh controller is active; DAV 12.2 has no safe controller handover RPC");
    }
  }
  if (auto r = callUbusWithTimeout(ctx, "device", "setMode", nlohmann::json{{"mode", 1}}, ubus->timeout); !r) {
    return base::Errorf("promote EasyMesh controller: %w", r.error());
  }
  return {};
}

base::Error openWrtRouter::RemoveEasyMeshStation(const base::Context& ctx, const std::string& station,
                                                 const std::string& user) {
  const std::string s(base::TrimSpace(station));
  if (!validEasyMeshStation(s)) return base::Error::New("EasyMesh station must be a valid interface name");
  // The device is sent the normalised MAC, not the caller's spelling.
  auto mac = normalizeEasyMeshMAC(user);
  if (!mac) return base::Errorf("EasyMesh user: %w", mac.error());
  if (auto r = callUbusWithTimeout(ctx, "device", "rmStation", nlohmann::json{{"station", s}, {"user", *mac}},
                                   ubus->timeout);
      !r) {
    return base::Errorf("remove EasyMesh station: %w", r.error());
  }
  return {};
}

}  // namespace rodiravo::nusp::platforms
