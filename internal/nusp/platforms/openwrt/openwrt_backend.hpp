// The OpenWrt router backend: its options and defaults, the collection
// plan, the Set and Delete dispatch, the ubus call policy and the Wi-Fi
// reload coalescer. Collect runs beside Set and Delete; the fields are
// written only at construction, the shared parts carry their own locks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/clock.hpp"
#include "internal/base/tasks.hpp"
#include "internal/linkdiscovery/linkdiscovery.hpp"
#include "internal/nusp/backend.hpp"
#include "internal/nusp/platforms/common/capabilities.hpp"
#include "internal/nusp/platforms/common/cellular_monitor.hpp"
#include "internal/nusp/platforms/common/host_state.hpp"
#include "internal/nusp/platforms/common/openwrt_router.hpp"
#include "internal/nusp/platforms/common/openwrt_uci_writer.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_hosts.hpp"
#include "internal/nusp/platforms/common/platforms.hpp"

namespace rodiravo::nusp::platforms {

class openWrtWiFi;
class wifiTelemetryCoordinator;

std::shared_ptr<DataBackend> newOpenWrtBackendFromOptions(const Options& opts);

// Limit of one external program of the router code when the caller gives
// none: a hanging init script must not hold the agent's action slot.
inline constexpr std::chrono::seconds kOpenWrtCommandTimeout{60};

// Runs the program directly (no shell), stdout and stderr together, for
// at most 60 s unless the caller gives a limit.
base::Result<base::CommandOutput> defaultOpenWrtCommandRunner(const base::Context& ctx, const std::string& program,
                                                              const std::vector<std::string>& args,
                                                              const base::CommandOptions& options);

// Turns a burst of Wi-Fi reload requests into one run a delay after the
// last request, and one more run when requests came during a run. The
// timer task holds the coalescer and the job by shared ownership, so a
// pending reload runs even after the backend is gone; the task is joined
// at process end, never detached. Thread-safe.
class wifiReloadCoalescer : public std::enable_shared_from_this<wifiReloadCoalescer> {
 public:
  // clock must outlive every pending run.
  explicit wifiReloadCoalescer(std::chrono::nanoseconds delay, base::Clock& clock = base::SystemClock())
      : delay_(delay), clock_(&clock) {}

  std::chrono::nanoseconds delay() const { return delay_; }
  // Never runs job on the caller's task and never waits for it. While a
  // timer waits, the job of the request that armed it stays the one run.
  void request(std::function<void()> job);
  // A timer waits or a run is going.
  bool busy() {
    std::lock_guard lock(mu_);
    return timer_ || running_;
  }

 private:
  void fire(const std::function<void()>& job);

  const std::chrono::nanoseconds delay_;
  base::Clock* clock_;
  std::mutex mu_;
  bool timer_ = false;
  base::Clock::SteadyTime deadline_{};
  bool running_ = false;
  bool again_ = false;
};

// The reply of ubus system board; other members are ignored.
struct openWrtBoardInfo {
  std::string hostname, model, board_name, system, kernel;
  struct releaseInfo {
    std::string distribution, version, revision, target, description;
  } release;
};

// The reply of ubus system info (memory in bytes).
struct openWrtSystemInfo {
  int64_t localtime = 0;
  double uptime = 0;
  uint64_t memTotal = 0, memFree = 0, memAvailable = 0;
};

// The name is not "interface": <windows.h> defines that word.
struct openWrtInterfaceStatus {
  std::string name;
  bool up = false;
};

// The backend's state file: what UCI has no place for.
struct openWrtState {
  std::string FriendlyName;
  std::string ProvisioningCode;
};

// One reading of the router's system facts.
struct openWrtSnapshot {
  openWrtState state;
  openWrtBoardInfo board;
  std::map<std::string, std::string> release;
  std::string hostname;
  int64_t uptimeSeconds = 0;
  uint64_t memTotal = 0, memFree = 0;  // KiB
  bool ipv6Enabled = false;
  std::string tcpImplementation;
  std::string serialNumber;
  base::Clock::WallTime currentLocalTime{};
  std::string localTimeZone;
  bool timeEnabled = false;
  std::string timeStatus;
  int64_t timeClientCount = 0, timeServerCount = 0;
  std::string ulaPrefix;
  int64_t interfaceCount = 0;
  bool firewallEnabled = false;
  base::Clock::WallTime firewallLastChange{};  // zero: unknown
};

// The decoders of the three bus replies; a bad reply is an error.
base::Result<openWrtBoardInfo> decodeOpenWrtBoardInfo(std::string_view data);
base::Result<openWrtSystemInfo> decodeOpenWrtSystemInfo(std::string_view data);
base::Result<std::vector<openWrtInterfaceStatus>> decodeOpenWrtInterfaceDump(std::string_view data);

// The first word of the model, else DISTRIB_ID, the board's distribution, "OpenWrt".
std::string guessOpenWrtManufacturer(const std::map<std::string, std::string>& release, const std::string& model,
                                     const openWrtBoardInfo& board);
// The text UCI stores for a ULA prefix value: a string as sent, a 17-byte
// IPv6 prefix as address/length; other values are refused.
base::Result<std::string> stringifyPrefixValue(const Value& v);

struct OpenWrtBackendOptions {
  std::chrono::nanoseconds WiFiReloadDelay{0};
  std::string UCIConfigDir;
  std::string StatePath;
  std::string HostnamePath;
  std::string EtcHostnamePath;
  std::string TZPath;
  std::string ZoneInfoDir;
  std::string UptimePath;
  std::string MemInfoPath;
  std::string IPv6DisablePath;
  std::string TCPImplementationPath;
  std::string OpenWrtReleasePath;
  std::string OSReleasePath;
  std::string SerialNumberPath;
  std::string NetClassDir;
  std::string DHCPLeasesPath;
  std::string ARPPath;
  std::string UbusURL;
  std::string UbusSessionID;
  std::chrono::nanoseconds UbusTimeout{0};
  UbusCallFunc UbusCaller;
  UbusParamCallFunc UbusParamCaller;
  std::shared_ptr<ubus::Client> UbusClient;
  std::string EasyMeshTopologyPath;
  std::chrono::nanoseconds EasyMeshVerifyInterval{0};
  std::chrono::nanoseconds EasyMeshStableDuration{0};
  std::chrono::nanoseconds EasyMeshCommandTimeout{0};
  base::CommandRunner CommandRunner;
  // The clock (null: the system clock); must outlive the backend and its
  // pending Wi-Fi reload.
  base::Clock* Now = nullptr;
};

class OpenWrtBackend : public openWrtRouter,
                       public DataBackend,
                       public Warmer,
                       public Closer,
                       public NorvaleMeshRestarter,
                       public NorvaleMeshRadioController,
                       public EasyMeshObserverSetter,
                       public EasyMeshTopologyStarter,
                       public EasyMeshTopologyApplier,
                       public EasyMeshModeSetter,
                       public EasyMeshStationRemover,
                       public SpectralCaptureRequester,
                       public EasyMeshConsoleActionRunner {
 public:
  explicit OpenWrtBackend(const OpenWrtBackendOptions& opts);
  ~OpenWrtBackend() override;
  base::Result<bool> RequestSpectralCapture(std::function<void()> done) override;

  base::Result<Message> Collect(const base::Context& ctx, PathList paths) override;
  base::Error Set(const base::Context& ctx, std::string_view path, const Value& value) override;
  base::Error Delete(const base::Context& ctx, PathList paths) override;
  base::Error Warmup(const base::Context& ctx) override;
  base::Error Close() override;

  Message collectAll(const base::Context& ctx);

  // System facts and the base fields.
  openWrtSnapshot readSnapshot(const base::Context& ctx) const;
  void appendBaseFields(Message& m, const openWrtSnapshot& s) const;
  std::pair<openWrtState, base::Error> readState() const;
  base::Result<openWrtBoardInfo> readBoardInfo() const;
  base::Result<openWrtSystemInfo> readSystemInfo() const;
  base::Result<std::vector<openWrtInterfaceStatus>> readNetworkInterfaceDump() const;
  std::map<std::string, std::string> readReleaseInfo() const;
  bool readIPv6Enabled() const;
  struct timeSettings {
    bool enabled = false;
    int64_t clients = 0, servers = 0;
  };
  timeSettings readTimeSettings(const base::Context& ctx) const;
  bool readFirewallEnabled(const base::Context& ctx) const;
  int64_t readInterfaceCount() const;
  std::string readManufacturerOUI() const;

  // The state file and the fixed setters.
  base::Error writeState(const openWrtState& s) const;
  base::Error updateState(const std::function<void(openWrtState&)>& change) const;
  base::Error setTimeEnabled(const base::Context& ctx, bool enable) const;
  base::Error setHostname(const base::Context& ctx, const std::string& name) const;

  // Firewall and services (read from UCI on every call).
  void appendFirewallFields(Message& m) const;
  void appendOpenWrtServiceFields(Message& m) const;
  base::Error setOpenWrtServiceParam(const base::Context& ctx, const std::string& path, const Value& value) const;
  base::Error setOpenWrtTimeServers(const base::Context& ctx, const Value& value) const;
  base::Error setOpenWrtDNSServer(const base::Context& ctx, uint64_t n, const std::string& text) const;
  base::Error setAllOpenWrtDHCPPools(const base::Context& ctx, bool enable) const;
  // Device.NUSP_DNS. from dnsmasq's section of "dhcp": the state, the
  // section reference and the server entries that are not plain addresses.
  struct dnsControlRead;
  dnsControlRead openWrtDNSControl() const;
  void appendOpenWrtDNSControlFields(Message& m) const;
  base::Error setOpenWrtDNSServers(const base::Context& ctx, const Value& value) const;
  base::Error setOpenWrtDHCPPoolOption(const base::Context& ctx, uint64_t n, const std::string& option,
                                       const std::string& text) const;

  // The mesh interfaces, answered by the router's mesh operations.
  base::Error RestartNorvaleMesh(const base::Context& ctx) override;
  base::Result<std::pair<std::string, std::string>> SetNorvaleMeshChannel(const base::Context& ctx,
                                                                          const NorvaleMeshRadioChange& c) override;
  base::Result<std::pair<std::string, std::string>> SetNorvaleMeshTxPower(const base::Context& ctx,
                                                                          const NorvaleMeshRadioChange& c) override;
  base::Error StartApplyEasyMeshTopology(const base::Context& ctx, const std::string& topologyJSON) override;
  base::Error ApplyEasyMeshTopology(const base::Context& ctx, const std::string& topologyJSON) override;
  void SetEasyMeshObserver(std::function<void(const Message&)> observer) override;
  base::Error SetEasyMeshMode(const base::Context& ctx, const std::string& mode) override;
  base::Error RemoveEasyMeshStation(const base::Context& ctx, const std::string& station,
                                    const std::string& user) override;
  base::Result<std::string> RunEasyMeshConsoleAction(const base::Context& ctx, const std::string& action) override;

  // One step of the collection plan; budget 0 runs through runCollector.
  struct planStep {
    std::string source;
    std::chrono::nanoseconds budget{0};
    std::function<base::Error(const base::Context&, Message&)> run;
    // For a budgeted step that must see what the collection assembled
    // before it, the part it sees (none: it starts empty): its run starts
    // from that copy, and the copied fields it left as they were are not
    // stored as its result.
    std::function<Message(const Message& assembled)> seesAssembled = nullptr;
  };
  using setFamily = std::function<base::Error(const base::Context&, const std::string&, const Value&)>;

  // Fields, written only by the constructor (tests may replace the
  // collectors and setters before first use).
  std::shared_ptr<wifiReloadCoalescer> wifiReload;
  std::string uciConfigDir, statePath, etcHostnamePath, tzPath, zoneInfoDir, uptimePath, memInfoPath, ipv6DisablePath,
      tcpImplementationPath, openWrtReleasePath, osReleasePath, serialNumberPath, arpPath;
  // The upstream resolver files, the first that names a server wins.
  std::vector<std::string> resolvAutoPaths = {"/tmp/resolv.conf.d/resolv.conf.auto", "/tmp/resolv.conf.auto"};

  // The system facts and the base fields written from them.
  std::function<openWrtSnapshot(const base::Context&)> collectSnapshot;
  std::function<void(Message&, const openWrtSnapshot&)> writeBaseFields;
  std::vector<planStep> plan;
  // Handlers of the fixed paths, by path.
  std::vector<std::pair<std::string, setFamily>> fixedSetters;
  // Wi-Fi, cellular, mesh, NorvaleMesh, services: asked in this order.
  std::vector<std::pair<std::string, setFamily>> setFamilies;
  // Clears the friendly name or the provisioning code in the state file.
  std::function<base::Error(const std::string& field)> clearStateField;
  // The state file (friendly name, provisioning code).
  std::shared_ptr<hostStateFile> stateFile;
  // The periodic modem discovery, kept for the backend's life.
  std::unique_ptr<cellularWatch> cellular;
  // The first cellular discovery and the periodic refresh.
  std::function<void()> startCellularMonitor;
  // The default link-discovery monitor's start.
  std::function<void()> startLinkDiscovery;
  // The Wi-Fi inventory, writer and settings with their readers; the
  // router's wifiInventory is the same one.
  std::shared_ptr<openWrtWiFi> wifi;
  // The Wi-Fi sampler the telemetry rows read (tests may set one; else the process's).
  std::shared_ptr<wifiTelemetryCoordinator> wifiTelemetry;

  // LAN hosts (openwrt_hosts.cpp): the neighbour table, the Device.IP.
  // Interface. paths and what link discovery adds (nothing by default).
  std::function<base::Result<std::vector<linuxNeighborObservation>>()> routeNeighbors = readRouteNeighbors;
  std::function<std::map<std::string, std::string>()> interfacePaths = [] { return ipInterfacePathByName(); };
  std::function<void(openWrtLANHostMap&)> mergeLinkDiscoveryHosts;
  std::set<std::string> openWrtWiFiInterfaceSet() const;
  std::vector<openWrtLANHost> collectLANHosts(const wifiStationRowMap& stations) const;
  // Device.Hosts., written after every Device.WiFi. row.
  void appendHostFields(Message& m, const wifiStationRowMap& stations) const;

 private:
  // Ends the budgeted collector runs and waits for them.
  void stopCollectorRuns();
  base::TaskGroup tasks_{"openwrt"};
  // The budgeted collector runs read this backend: they are cut off and
  // joined before it goes.
  std::pair<base::Context, base::CancelFunc> runsStop_ = base::WithCancel(base::Background());
  base::TaskGroup collectorRuns_{"collector"};
};

// The wiring of the other families into a router backend, in the backend
// assembly beside the backend choice (backend_assembly.cpp), which may use
// every family: the collection plan with the mesh, Wi-Fi, GNSS and
// link-discovery steps and what link discovery adds to the LAN hosts; the
// mesh family's setter.
void wireOpenWrtCollectors(OpenWrtBackend& b);
OpenWrtBackend::setFamily openWrtMeshSetter(OpenWrtBackend& b);
// The mesh family's state on the router: its console, the console gate and
// the EasyMesh operations.
void wireOpenWrtMeshState(OpenWrtBackend& b);
// Makes b.wifi with the Wi-Fi collector and Set family over it, and
// Device.Hosts. written after the Wi-Fi rows.
void installOpenWrtWiFiHandlers(OpenWrtBackend& b);
// Puts the cellular collector and setter in the plan and the Set families,
// with the modem records they read.
void installOpenWrtCellularHandlers(OpenWrtBackend& b);

// The router backend from its options, every path and timing defaulted.
std::shared_ptr<OpenWrtBackend> NewOpenWrtBackend(const OpenWrtBackendOptions& opts);

}  // namespace rodiravo::nusp::platforms
