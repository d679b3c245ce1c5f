// Optional capabilities of a platform backend. The agent runtime looks for
// each on the bare backend that NewBackend returns (a run-time check); a
// backend that lacks one does not offer that command.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/nusp/values.hpp"
#include "internal/nusp/transport.hpp"

namespace rodiravo::nusp::platforms {

// Collects what is slow to collect before the first refresh.
class Warmer {
 public:
  // Virtual so that a holder of the interface can delete a backend through it; the same holds for
  // the other classes here.
  virtual ~Warmer() = default;
  virtual base::Error Warmup(const base::Context& ctx) = 0;
};

// Releases what the backend runs; called when the runtime closes.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual base::Error Close() = 0;
};

// A backend that pushes EasyMesh updates from tasks of its own.
class EasyMeshObserverSetter {
 public:
  virtual ~EasyMeshObserverSetter() = default;
  // The observer can be called from the backend's own tasks, so whatever it captures must outlive
  // them and cope with calls from other threads.
  virtual void SetEasyMeshObserver(std::function<void(const nusp::Message&)> observer) = 0;
};

class OSUsersOperator {
 public:
  virtual ~OSUsersOperator() = default;
  // Unlike the OLT and ONU calls, this one returns a message on success. command is a view: an
  // implementation that keeps it after returning must copy the text.
  virtual base::Result<nusp::MessagePtr> OSUsersOperate(const base::Context& ctx, std::string_view command,
                                                        nusp::MessagePtr input) = 0;
};
class OLTOperator {
 public:
  virtual ~OLTOperator() = default;
  virtual base::Error OLTOperate(const base::Context& ctx, std::string_view command, nusp::MessagePtr input) = 0;
};
// Separate from OLTOperator, so a backend can offer either form alone or inherit both.
class OLTDirOperator {
 public:
  virtual ~OLTDirOperator() = default;
  virtual base::Error OLTOperateWithDir(const base::Context& ctx, std::string_view command, const std::string& dir,
                                        nusp::MessagePtr input) = 0;
};
class ONUOperator {
 public:
  virtual ~ONUOperator() = default;
  virtual base::Error ONUOperate(const base::Context& ctx, std::string_view command, nusp::MessagePtr input) = 0;
};
// Split from ONUOperator as the OLT pair is: a class that implements one need not define the
// other's pure virtual method.
class ONUDirOperator {
 public:
  virtual ~ONUDirOperator() = default;
  virtual base::Error ONUOperateWithDir(const base::Context& ctx, std::string_view command, const std::string& dir,
                                        nusp::MessagePtr input) = 0;
};
class SpectralCaptureRequester {
 public:
  virtual ~SpectralCaptureRequester() = default;
  // The bool exists only on success, so check the Result before reading it. Whatever done captures
  // must stay alive until it can no longer be called.
  virtual base::Result<bool> RequestSpectralCapture(std::function<void()> done) = 0;
};
class EasyMeshModeSetter {
 public:
  virtual ~EasyMeshModeSetter() = default;
  virtual base::Error SetEasyMeshMode(const base::Context& ctx, const std::string& mode) = 0;
};
class EasyMeshTopologyStarter {
 public:
  virtual ~EasyMeshTopologyStarter() = default;
  // An implementation that works on after returning must copy topologyJSON, since the reference is
  // only sure to be valid during the call.
  virtual base::Error StartApplyEasyMeshTopology(const base::Context& ctx, const std::string& topologyJSON) = 0;
};
class EasyMeshTopologyApplier {
 public:
  virtual ~EasyMeshTopologyApplier() = default;
  virtual base::Error ApplyEasyMeshTopology(const base::Context& ctx, const std::string& topologyJSON) = 0;
};
class EasyMeshStationRemover {
 public:
  virtual ~EasyMeshStationRemover() = default;
  virtual base::Error RemoveEasyMeshStation(const base::Context& ctx, const std::string& station,
                                            const std::string& user) = 0;
};
class EasyMeshConsoleActionRunner {
 public:
  virtual ~EasyMeshConsoleActionRunner() = default;
  virtual base::Result<std::string> RunEasyMeshConsoleAction(const base::Context& ctx, const std::string& action) = 0;
};

// One change request for both the channel and the transmit power setter, so Value takes its
// meaning from the method it is passed to.
struct NorvaleMeshRadioChange {
  std::string Interface;
  uint64_t Value = 0;
  uint64_t RevertSeconds = 0;
  bool Probe = false;
  // Compares all four members; a member added later takes part without further code.
  bool operator==(const NorvaleMeshRadioChange&) const = default;
};
class NorvaleMeshRestarter {
 public:
  virtual ~NorvaleMeshRestarter() = default;
  virtual base::Error RestartNorvaleMesh(const base::Context& ctx) = 0;
};
class NorvaleMeshRadioController {
 public:
  virtual ~NorvaleMeshRadioController() = default;
  // The value before and after the change.
  virtual base::Result<std::pair<std::string, std::string>> SetNorvaleMeshChannel(const base::Context& ctx,
                                                                                  const NorvaleMeshRadioChange& c) = 0;
  // As for the channel, first is the value before and second the value after, both as text
  // although the request holds a number.
  virtual base::Result<std::pair<std::string, std::string>> SetNorvaleMeshTxPower(const base::Context& ctx,
                                                                                  const NorvaleMeshRadioChange& c) = 0;
};

}  // namespace rodiravo::nusp::platforms
