// Operate commands of the NUSP runtime: routing by exact command path to
// the runtime's own handlers and to capabilities of the bare platform
// backend, the NorvaleMesh commands, and the input lookup they share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/result.hpp"
#include "internal/modem/modem.hpp"
#include "internal/nusp/backend.hpp"
#include "internal/nusp/event.hpp"
#include "internal/nusp/platforms/capabilities.hpp"
#include "internal/nusp/transport.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::agent {

class persistentDataModelCache;

// Capabilities a platform backend may offer (found by a run-time check).
using OSUsersOperator = nusp::platforms::OSUsersOperator;
using OLTOperator = nusp::platforms::OLTOperator;
using OLTDirOperator = nusp::platforms::OLTDirOperator;
using ONUOperator = nusp::platforms::ONUOperator;
using ONUDirOperator = nusp::platforms::ONUDirOperator;
using SpectralCaptureRequester = nusp::platforms::SpectralCaptureRequester;
using EasyMeshModeSetter = nusp::platforms::EasyMeshModeSetter;
using EasyMeshTopologyStarter = nusp::platforms::EasyMeshTopologyStarter;
using EasyMeshTopologyApplier = nusp::platforms::EasyMeshTopologyApplier;
using EasyMeshStationRemover = nusp::platforms::EasyMeshStationRemover;
using EasyMeshConsoleActionRunner = nusp::platforms::EasyMeshConsoleActionRunner;
using NorvaleMeshRadioChange = nusp::platforms::NorvaleMeshRadioChange;
using NorvaleMeshRestarter = nusp::platforms::NorvaleMeshRestarter;
using NorvaleMeshRadioController = nusp::platforms::NorvaleMeshRadioController;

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

// Cellular commands: (index, command, input) → status, message, output.
using CellularRunner =
    std::function<std::tuple<std::string, std::string, std::string>(int, const std::string&, nusp::MessagePtr)>;
// Sends one event to the network's controller.
using CellularEmitter = std::function<base::Error(const base::Context&, const nusp::USPEvent&)>;

std::tuple<std::string, std::string, std::string> runCellularOperate(int index, const std::string& command,
                                                                     nusp::MessagePtr input);
// The input ModemPath, else the index-th discovered modem (else the first).
std::string cellularOperateDevicePath(modem::Controller* c, const nusp::Message* input, int index);
// LastCommandStatus, LastCommandOutput (at most 4096 bytes, whole characters)
// and, when output is set, SMSInboxJSON of interface index.
nusp::Message cellularOperateStatus(int index, std::string_view status, std::string_view message,
                                    std::string_view output);
std::string cellularGNSSOutput(const modem::GNSSInfo* g);
// The inbox's last rows that fit in limit bytes; "[]" for long non-JSON.
std::string capSMSInboxJSON(std::string_view text, int64_t limit);
// 3.5 s, or the request's time left less 750 ms, within 0 and 3.5 s.
std::chrono::nanoseconds cellularOperateWaitBudget(const base::Context& ctx);
// Requests waiting on the merged run under key ("1.ListSMS"); for tests.
int cellularOperateFlightWaiters(const std::string& key);

// The deadline of an Operate request for the command: its own limit when
// that is longer than a request's usual one, else zero.
std::chrono::nanoseconds operateRequestLimit(std::string_view command);

// The commands of the long class (upgrades, backups, restores): they run
// on a pool of their own, so a full one never keeps out a reboot.
bool operateIsLong(std::string_view command);
// Commands a stop must not cut halfway (firmware and flash writes).
bool operateMustNotBeCut(std::string_view command);

// Commands that must not run twice at once (firmware upgrades, restores,
// the topology apply): one slot per group; a second caller is refused.
class exclusiveCommands {
 public:
  class Slot {
   public:
    Slot(exclusiveCommands* owner, std::string group) : owner_(owner), group_(std::move(group)) {}
    Slot(Slot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), group_(std::move(o.group_)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->leave(group_);
    }

   private:
    exclusiveCommands* owner_;
    std::string group_;
  };
  // The group's slot, or "<command> refused: <running> is still running".
  base::Result<Slot> Enter(const std::string& group, const std::string& command);

 private:
  void leave(const std::string& group);
  std::mutex mu_;
  std::map<std::string, std::string> running_;  // group -> command
};
// The process's table: a group stands for a device of this host (its OLT,
// its ONU, its mesh), so it holds across agent restarts and account
// switches, and past a stop that left a firmware write running.
exclusiveCommands& processExclusiveCommands();

struct OperateOptions {
  std::shared_ptr<nusp::DataBackend> backend;  // the bare platform backend
  std::string transferDir;
  std::shared_ptr<persistentDataModelCache> cache;  // may be null
  // Ends the process (reboot, factory reset); a request on
  // processStopRequests when unset.
  std::function<void(int)> exit;
  std::chrono::nanoseconds restartDelay = std::chrono::seconds(2);
  // The configuration file in use, removed by a factory reset besides the
  // two files of the configuration folder.
  std::string configFile;
  // Runs one cellular command; runCellularOperate when unset.
  CellularRunner cellular;
  // ValueChange events of cellular results; none are sent when unset.
  CellularEmitter emit;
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
  base::Result<nusp::MessagePtr> handleCellularOperate(const base::Context& ctx, int index, const std::string& name,
                                                       nusp::MessagePtr input);
  base::Result<nusp::MessagePtr> handleEasyMesh(const base::Context& ctx, const std::string& cmd,
                                                const nusp::MessagePtr& input, bool* handled);
  void restartLater(bool factoryReset);
  static exclusiveCommands& exclusive() { return processExclusiveCommands(); }
  OperateOptions o_;
};

}  // namespace rodiravo::agent
