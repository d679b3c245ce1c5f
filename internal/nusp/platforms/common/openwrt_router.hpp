// The router backend as its families read it: the clock and the program
// runner, the files they look at, the bus under its call policy, the UCI
// writer, the Wi-Fi inventory, and the state of the mesh and cellular
// families that the backend keeps for its life. The families reach the
// router only through this; the router backend (openwrt/openwrt_backend.hpp)
// is the one router, and the backend assembly makes the families' state, so
// each family sees its own types in full and the router sees them by name
// only.
// Written only at construction (tests may replace parts before first use).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/base/clock.hpp"
#include "internal/base/command.hpp"
#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/linkdiscovery/linkdiscovery.hpp"
#include "internal/nusp/backend.hpp"
#include "internal/nusp/platforms/common/capabilities.hpp"
#include "internal/nusp/platforms/common/openwrt_uci_writer.hpp"
#include "internal/nusp/platforms/common/openwrt_wifi_inventory.hpp"
#include "internal/nusp/platforms/common/platforms.hpp"

namespace rodiravo::nusp::platforms {

// The families' state, complete in their own folders.
class cellularInfoCache;
class easyMeshConsole;
class meshConsoleGate;
struct easyMeshOperations;

// (context, object, method, arguments) -> reply data; preferred for every call when set.
using UbusParamCallFunc = std::function<base::Result<std::string>(
    const base::Context& ctx, const std::string& object, const std::string& method, const nlohmann::json& args)>;

// The ubus call policy: parameter caller, then the plain caller (for calls
// without arguments, or any call when it was injected), then the client.
struct openWrtUbusPolicy {
  std::chrono::nanoseconds timeout = std::chrono::seconds(3);
  UbusCallFunc caller;
  UbusParamCallFunc paramCaller;
  bool callerInjected = false;
  std::shared_ptr<ubus::Client> client;

  base::Result<std::string> call(const base::Context& ctx, const std::string& object, const std::string& method,
                                 const nlohmann::json& args, std::chrono::nanoseconds timeout) const;
};

struct openWrtRouter {
  base::CommandRunner commandRunner;
  base::Clock* now = &base::SystemClock();
  std::string hostnamePath, netClassDir, dhcpLeasesPath;
  std::shared_ptr<const openWrtUbusPolicy> ubus;
  // The UCI writer, its reader and the Wi-Fi reload hook.
  std::shared_ptr<openWrtUCIWriter> uci;

  base::Result<std::string> callUbusWithTimeout(const base::Context& ctx, const std::string& object,
                                                const std::string& method, const nlohmann::json& args,
                                                std::chrono::nanoseconds timeout) const;
  base::Error setUCIOption(const base::Context& ctx, const std::string& package, const std::string& section,
                           const std::string& option, const std::string& value, bool commit,
                           const std::string& reload) const {
    return uci->setUCIOption(ctx, package, section, option, value, commit, reload);
  }
  base::Error deleteUCIOption(const base::Context& ctx, const std::string& package, const std::string& section,
                              const std::string& option, bool commit, const std::string& reload) const {
    return uci->deleteUCIOption(ctx, package, section, option, commit, reload);
  }
  std::string readHostname() const;

  // The Wi-Fi inventory (the backend's Wi-Fi; none before it is made).
  std::shared_ptr<const openWrtWiFiInventory> wifiInventory;
  // Modem records of the cellular sections of "network", kept for the backend's life.
  std::shared_ptr<cellularInfoCache> cellularInfo;

  // EasyMesh: the topology file, the apply timings, the daemon's console
  // (null: none) and the gate every use of it goes through (the address is
  // fixed at construction, never a setting), and the last ApplyTopology
  // with the observer and the apply worker, closed (worker waited for)
  // before the backend's other members go.
  std::string easyMeshTopologyPath;
  std::chrono::nanoseconds easyMeshVerifyInterval{0}, easyMeshStableDuration{0}, easyMeshCommandTimeout{0};
  std::shared_ptr<easyMeshConsole> easyMeshConsoleIO;
  std::shared_ptr<meshConsoleGate> meshConsole;
  std::shared_ptr<easyMeshOperations> easyMesh;
  // The neighbours the mesh collector reads (the default monitor's).
  std::function<linkdiscovery::SnapshotResult()> meshLinkDiscovery = linkdiscovery::DefaultSnapshot;
  // The mesh daemon's files (program, init script, keys, status file,
  // /proc) are looked up under this root ("" is "/").
  std::string norvaleMeshRoot;
  std::chrono::nanoseconds norvaleMeshRestartLimit{std::chrono::seconds(30)};
  std::chrono::nanoseconds norvaleMeshRadioLimit{std::chrono::seconds(60)};

  // The mesh family's operations on the router (mesh/): the maker's mesh
  // daemon (openwrt_norvalemesh.cpp), the EasyMesh operations
  // (easymesh_operations.cpp) and console actions (easymesh_actions.cpp).
  void appendOpenWrtNorvaleMesh(Message& m) const;
  base::Error setOpenWrtNorvaleMeshParam(const base::Context& ctx, const std::string& path, const Value& value) const;
  base::Error RestartNorvaleMesh(const base::Context& ctx);
  base::Result<std::pair<std::string, std::string>> SetNorvaleMeshChannel(const base::Context& ctx,
                                                                          const NorvaleMeshRadioChange& c);
  base::Result<std::pair<std::string, std::string>> SetNorvaleMeshTxPower(const base::Context& ctx,
                                                                          const NorvaleMeshRadioChange& c);
  base::Result<std::pair<std::string, std::string>> runNorvaleMeshRadio(const base::Context& ctx,
                                                                        std::string_view kind,
                                                                        const std::string& iface, uint64_t value,
                                                                        uint64_t revertSeconds, bool probe);
  base::Error StartApplyEasyMeshTopology(const base::Context& ctx, const std::string& topologyJSON);
  base::Error ApplyEasyMeshTopology(const base::Context& ctx, const std::string& topologyJSON);
  void SetEasyMeshObserver(std::function<void(const Message&)> observer);
  base::Error SetEasyMeshMode(const base::Context& ctx, const std::string& mode);
  base::Error RemoveEasyMeshStation(const base::Context& ctx, const std::string& station, const std::string& user);
  base::Result<std::string> RunEasyMeshConsoleAction(const base::Context& ctx, const std::string& action);

 protected:
  openWrtRouter() = default;
  ~openWrtRouter() = default;
};

// A null router gives "nil OpenWrt backend".
base::Result<std::string> callUbusWithTimeout(const openWrtRouter* b, const base::Context& ctx,
                                              const std::string& object, const std::string& method,
                                              const nlohmann::json& args, std::chrono::nanoseconds timeout);

// Ends the EasyMesh machinery once (later applies are refused) and waits,
// on every call, until no apply worker runs (mesh/easymesh_operations.cpp).
base::Error closeEasyMeshOperations(openWrtRouter* b);

}  // namespace rodiravo::nusp::platforms
