// Operate commands of the NUSP runtime: routing by exact command path to
// the runtime's own handlers and to capabilities of the bare platform
// backend, the NorvaleMesh commands, and the input lookup they share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/result.hpp"
#include "internal/nusp/backend.hpp"
#include "internal/nusp/transport.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::agent {

class persistentDataModelCache;

// Capabilities a platform backend may offer (found by a run-time check).
class OSUsersOperator {
 public:
  virtual ~OSUsersOperator() = default;
  virtual base::Result<nusp::MessagePtr> OSUsersOperate(const base::Context& ctx, std::string_view command,
                                                        nusp::MessagePtr input) = 0;
};
class OLTOperator {
 public:
  virtual ~OLTOperator() = default;
  virtual base::Error OLTOperate(const base::Context& ctx, std::string_view command, nusp::MessagePtr input) = 0;
};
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
class ONUDirOperator {
 public:
  virtual ~ONUDirOperator() = default;
  virtual base::Error ONUOperateWithDir(const base::Context& ctx, std::string_view command, const std::string& dir,
                                        nusp::MessagePtr input) = 0;
};
class SpectralCaptureRequester {
 public:
  virtual ~SpectralCaptureRequester() = default;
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

struct NorvaleMeshRadioChange {
  std::string Interface;
  uint64_t Value = 0;
  uint64_t RevertSeconds = 0;
  bool Probe = false;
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
  virtual base::Result<std::pair<std::string, std::string>> SetNorvaleMeshTxPower(const base::Context& ctx,
                                                                                  const NorvaleMeshRadioChange& c) = 0;
};

// The input lookup: for each name, a field with that exact path, else the
// first whose path ends in "." + name; the first name found decides.
std::string cellularInputString(const nusp::Message* input, std::initializer_list<std::string_view> names);
int64_t cellularInputInt(const nusp::Message* input, int64_t def, std::initializer_list<std::string_view> names);

nusp::Message easyMeshOperationStatus(std::string_view text);
nusp::Message norvaleMeshOperationStatus(std::string_view text);
base::Result<NorvaleMeshRadioChange> norvaleMeshRadioInput(std::string_view command, const nusp::Message* input);

// Command recovery for a path naming a cellular interface object.
std::string normalizeCellularOperationHint(std::string_view hint);
std::string cellularOperateCommandFallback(std::string_view path, const nusp::Message* input);

struct OperateOptions {
  std::shared_ptr<nusp::DataBackend> backend;  // the bare platform backend
  std::string transferDir;
  std::shared_ptr<persistentDataModelCache> cache;  // may be null
  // Ends the process (reboot, factory reset); std::exit when unset.
  std::function<void(int)> exit;
  std::chrono::nanoseconds restartDelay = std::chrono::seconds(2);
  // The configuration file in use, removed by a factory reset besides the
  // two files of the configuration folder.
  std::string configFile;
  // Cellular commands: runs one (index, command, input) → status, message, output.
  std::function<std::tuple<std::string, std::string, std::string>(int, const std::string&, nusp::MessagePtr)> cellular;
};

// handleOperate's logic, separate from the runtime so it can be tested over fakes.
class uspOperator {
 public:
  explicit uspOperator(OperateOptions o) : o_(std::move(o)) {}
  base::Result<nusp::MessagePtr> handleOperate(const base::Context& ctx, std::string_view command,
                                               nusp::MessagePtr input);
  base::Result<nusp::MessagePtr> handleNorvaleMeshOperate(const base::Context& ctx, std::string_view command,
                                                          nusp::MessagePtr input);
  // Removes the factory-reset files; the error names any that stayed.
  base::Error tryFactoryReset() const;

 private:
  base::Result<nusp::MessagePtr> handleSpectralCapture();
  base::Result<nusp::MessagePtr> handleEasyMesh(const base::Context& ctx, const std::string& cmd,
                                                const nusp::MessagePtr& input, bool* handled);
  void restartLater(bool factoryReset);
  OperateOptions o_;
};

}  // namespace rodiravo::agent
