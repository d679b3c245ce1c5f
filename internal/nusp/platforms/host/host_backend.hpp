// The data backend of every device that is not an OpenWrt router: desktops,
// servers, Android hosts, OLTs and ONUs. Collect may run on several tasks
// at once; it changes nothing in the backend. Host-state changes go
// through the state file's update lock.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/command.hpp"
#include "internal/nusp/backend.hpp"
#include "internal/nusp/osusers/osusers.hpp"
#include "internal/nusp/platforms/common/capabilities.hpp"
#include "internal/nusp/platforms/common/cellular_monitor.hpp"
#include "internal/nusp/platforms/common/desktop.hpp"
#include "internal/nusp/platforms/common/host_commands.hpp"
#include "internal/nusp/platforms/common/host_state.hpp"
#include "internal/nusp/platforms/common/platforms.hpp"

namespace rodiravo::nusp::fiberolt {
class Client;
class CLI;
class ONURows;
}
namespace rodiravo::nusp::fiberonu {
struct Host;
}

namespace rodiravo::nusp::platforms {

class ntpEnv;
class wifiTelemetryCoordinator;

// The host's NTP client as detected (empty name: none).
struct ntpClientRecord {
  std::string name;
  bool running = false;
  std::vector<std::string> servers;
  int pid = 0;
  std::string conf;  // the file the client reads; empty: its layout's default
};

class hostBackend : public DataBackend,
                    public DataAdder,
                    public Warmer,
                    public OLTOperator,
                    public OLTDirOperator,
                    public OSUsersOperator,
                    public ONUOperator,
                    public ONUDirOperator,
                    public SpectralCaptureRequester {
 public:
  hostBackend(Kind kind, const Options& opts);

  base::Result<Message> Collect(const base::Context& ctx, PathList paths) override;
  base::Error Set(const base::Context& ctx, std::string_view path, const Value& value) override;
  base::Error Delete(const base::Context& ctx, PathList paths) override;
  base::Result<std::vector<std::string>> Add(const base::Context& ctx, std::string_view objectPath,
                                             const MessagePtr& message) override;
  base::Error Warmup(const base::Context& ctx) override;
  base::Result<bool> RequestSpectralCapture(std::function<void()> done) override;

  Message collectAll(const base::Context& ctx);

  // Readers of the host's identity and system values.
  std::string readHostname(const base::Context& ctx);
  std::string readManufacturer(const base::Context& ctx);
  std::string readModelName(const base::Context& ctx);
  std::string readHardwareVersion(const base::Context& ctx);
  std::string readSoftwareVersion(const base::Context& ctx);
  std::string readSerialNumber(const base::Context& ctx);
  std::pair<uint64_t, uint64_t> readMemory(const base::Context& ctx);
  int64_t readUptimeSeconds(const base::Context& ctx);
  std::string readTCPImplementation();
  std::string readLocalTimeZone(const base::Context& ctx);
  std::pair<bool, bool> readTimeEnabled(const base::Context& ctx);
  std::pair<bool, bool> readIPv6Enabled(const base::Context& ctx);
  uint64_t readInterfaceCount();
  std::string readManufacturerOUI();
  std::string readSysinfoValue(const std::string& key);
  std::string commandOutput(const base::Context& ctx, const std::string& program,
                            const std::vector<std::string>& args = {});

  // Writers of the host's own settings.
  base::Error setHostname(const base::Context& ctx, std::string_view name);
  base::Error setTimeZone(const base::Context& ctx, std::string_view zone);
  base::Error setTimeEnabled(const base::Context& ctx, bool enabled);
  // Runs one command through the backend's runner; only its error counts.
  base::Error runCommand(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args);

  // The Set of Device.IP.Interface.{i}.Enable and .MaxMTUSize.
  base::Error setIPInterfaceParam(const base::Context& ctx, std::string_view path, const Value& value);
  base::Result<std::vector<std::string>> addProvisionedONU(const base::Context& ctx, const MessagePtr& message);
  base::Error setOLTParam(const base::Context& ctx, std::string_view path, const Value& value);
  // The OLT web-API client, made once on first use.
  fiberolt::Client& oltClient();
  // OLT commands; refused unless the kind is "olt". Upgrade() reads its
  // image from dir (the plain form: the system temporary directory).
  base::Error OLTOperate(const base::Context& ctx, std::string_view command, MessagePtr input) override;
  base::Error OLTOperateWithDir(const base::Context& ctx, std::string_view command, const std::string& dir,
                                MessagePtr input) override;
  bool oltEnabled() const;
  void collectOLTStatic(const base::Context& ctx, Message& m);
  // A new command-line session on the OLT's host, port 23.
  std::unique_ptr<fiberolt::CLI> oltCLI() const;
  // The ONU's collector, its switch and its commands (kind "onu" only).
  void collectONUStatic(const base::Context& ctx, Message& m);
  bool onuEnabled() const;
  base::Error setONUParamDirect(std::string_view path, const std::function<base::Error(bool)>& store, const Value& v);
  base::Error ONUOperate(const base::Context& ctx, std::string_view command, nusp::MessagePtr input) override;
  base::Error ONUOperateWithDir(const base::Context& ctx, std::string_view command, const std::string& dir,
                                nusp::MessagePtr input) override;
  // Where the ONU code finds the host's files and programs (none: the real host).
  std::shared_ptr<fiberonu::Host> onuHost;

  // Desktop hosts: the probe's collection turned into the data model, the
  // newest snapshot, and the Set paths the probe owns (handled, error).
  Message collectDesktop(const base::Context& ctx, const desktopSnapshot& snap);
  desktopSnapshotPtr lastDesktopSnapshot(const base::Context& ctx);
  std::pair<bool, base::Error> setDesktop(const base::Context& ctx, const std::string& path, const Value& value);
  // The probe (windows only; tests may set one before the first call).
  std::shared_ptr<desktopProbe> desktop;
  // The periodic modem discovery, kept for the backend's life.
  std::unique_ptr<cellularWatch> cellular;

  // Device.NUSP_OSUsers.: the account backend of the kind (none but on
  // windows), its collection and the eight commands.
  std::shared_ptr<osusers::Backend> osUsersFor();
  void collectOSUsers(const base::Context& ctx, Message& m);
  base::Result<MessagePtr> OSUsersOperate(const base::Context& ctx, std::string_view command,
                                          MessagePtr input) override;
  // The account backend of a windows host (tests may set one; else the process's).
  std::shared_ptr<osusers::Backend> osUsers;
  // The Wi-Fi sampler of the telemetry collector (tests may set one; else the process's).
  std::shared_ptr<wifiTelemetryCoordinator> wifiTelemetry;
  // The NTP client control (Linux and ONU hosts with an ntpEnv). Each
  // operation takes the client as detected; every change drops the scan.
  ntpClientRecord ntpClient();
  base::Error setNTPServerList(const base::Context& ctx,
                               const std::function<std::vector<std::string>(const ntpClientRecord&)>& servers);
  base::Error applyNTPServers(const base::Context& ctx, const std::vector<std::string>& servers,
                              const ntpClientRecord& client);
  base::Error restartNTPService(const base::Context& ctx, const ntpClientRecord& client);
  base::Error restartBusyboxNTPd(const base::Context& ctx, const std::vector<std::string>& servers,
                                 const ntpClientRecord& client);
  base::Error setNTPServiceEnabled(const base::Context& ctx, bool enable, const ntpClientRecord& client);
  // Once per backend: a hand-started busybox ntpd gets the recorded servers back.
  void reapplyPersistedNTP(const base::Context& ctx, const ntpClientRecord& client);
  std::string ntpInitScript(const std::string& client) const;
  base::Error persistNTPServers(const std::vector<std::string>& servers);
  // Built with the default runner; tests may set one on fixture paths.
  std::shared_ptr<ntpEnv> ntp;
  // The server a busybox ntpd starts with when no list is known.
  std::string ntpPoolServer = "pool.ntp.org";

  hostStateFile& state() { return state_; }
  const Kind& kind() const { return kind_; }

  // One named collector of the collection and the kinds it runs for (empty: all).
  struct namedCollector {
    std::string source;
    std::vector<std::string> kinds;
    std::function<base::Error(const base::Context&, Message&, base::Clock::WallTime)> run;
  };
  friend std::vector<namedCollector> hostCollectors(hostBackend& b);
  // The collectors in their order; tests may replace one's work.
  std::vector<namedCollector>& collectors() { return collectors_; }
  // The sources that run for this backend's kind, in order.
  std::vector<std::string> activeCollectorSources() const;
  // The collectors of the desktop collection, in their order.
  struct desktopCollector {
    std::string source;
    std::vector<std::string> kinds;
    std::function<base::Error(const base::Context&, Message&, const desktopSnapshot&)> run;
  };
  std::vector<desktopCollector>& desktopCollectors() { return desktopCollectors_; }

  // Settings, fixed at construction.
  std::string hostnamePath, uptimePath, memInfoPath, ipv6DisablePath, tcpImplementationPath, osReleasePath,
      serialNumberPath, machineIDPath, deviceModelPath, deviceVendorPath, deviceVersionPath, buildPropPath,
      timezonePath, oltReleasePath, sysinfoPath, onuReleasePath, netClassDir;
  std::string oltAPIURL, oltAPIUser, oltAPIPassword;
  base::CommandRunner commandRunner;
  bool useSystemd = false;
  bool hasNTPEnv = false;
  std::function<base::Error(const std::string&)> linkSetUp, linkSetDown;
  std::function<base::Error(const std::string&, int)> linkSetMTU;
  interfaceLister listInterfaces;
  // The host-control, OS-feature and ONU services that the Set, Delete and
  // Add dispatch hands paths to. Each answers "nusp: path unsupported"
  // until its service is built in.
  std::function<base::Error(const base::Context&, std::string_view, const Value&)> setHostFirewallParam;
  std::function<base::Error(const base::Context&, std::string_view)> deleteHostFirewallRule;
  std::function<base::Result<std::vector<std::string>>(const base::Context&, std::string_view, const MessagePtr&)>
      addHostFirewallRule;
  std::function<base::Error(const base::Context&, const Value&)> setDNSServers, setNTPServers;
  std::function<base::Error(const base::Context&, int, const std::string&)> setNTPServerIndex;
  // (path, enable callback, value)
  std::function<base::Error(std::string_view, const std::function<base::Error(bool)>&, const Value&)> setONUParam;
  std::function<base::Error(std::string_view, const Value&)> setOSUsersParam, setNeighborsParam;
  // Device.NUSP_Neighbors. from the OS neighbour cache (none: not written).
  std::function<void(const base::Context&, Message&, const desktopSnapshot&)> collectOSNeighbors;
  // The service-manager bus route of the host-name and time writers; the
  // answer "systemd D-Bus API unavailable" sends the writer to the commands.
  std::function<base::Error(const base::Context&, const std::string& what, const std::string& value)> busRoute;

 private:
  template <typename C>
  bool runsFor(const C& c) const {
    return c.kinds.empty() || std::find(c.kinds.begin(), c.kinds.end(), kind_) != c.kinds.end();
  }
  std::string productClass() const;
  base::Error collectDNSControl(const base::Context& ctx, Message& m);
  base::Error stopBusyboxNTPd(const base::Context& ctx, const ntpClientRecord& client);
  base::Clock::WallTime now() { return clock_->Now(); }
  std::string property(const std::string& key);

  const Kind kind_;
  hostStateFile state_;
  base::Clock* clock_;
  std::vector<namedCollector> collectors_;
  std::vector<desktopCollector> desktopCollectors_;
  std::once_flag oltOnce_;
  std::once_flag ntpReapplyOnce_;
  std::shared_ptr<fiberolt::Client> olt_;
  std::shared_ptr<fiberolt::ONURows> oltRows_;
  std::mutex desktopMu_;
  desktopSnapshotPtr desktopLast_;
};

// The wiring of the other families into a host backend, in the backend
// assembly beside the backend choice (backend_assembly.cpp), which may use
// every family: the collectors in their order, Wi-Fi, cellular and link
// discovery included, the desktop probe of the kind (null: none) and the
// Windows neighbour collector.
std::vector<hostBackend::namedCollector> hostCollectors(hostBackend& b);
std::shared_ptr<desktopProbe> hostDesktopProbe(const Kind& kind);
// The neighbour collector and its "neighbors" switch (stored in the OS
// feature-switch file) over the system's IP Helper layer, timed by clock.
void wireHostNeighbors(hostBackend& b, base::Clock& clock);

// The kinds run as Linux hosts: "linux", "android" and "onu".
const std::vector<std::string>& linuxLikeKinds();
// Every kind but "windows", whose hosts have none of the POSIX programs
// (iptables-save, nft, uname) some collectors read.
const std::vector<std::string>& posixKinds();
inline bool isLinuxLike(const Kind& k) {
  const auto& kinds = linuxLikeKinds();
  return std::find(kinds.begin(), kinds.end(), k) != kinds.end();
}

// The host of an OLT web address ("" when none): scheme and path dropped; a
// bracketed IPv6 host keeps its brackets.
std::string cliHostFromURL(std::string_view url);

// The last account command's result, shared by every host backend of the process.
const osusers::Recorder& osUsersRecorder();

// The host backend for a kind (unknown kinds are built as "linux").
std::shared_ptr<hostBackend> newHostBackend(const Kind& kind, const Options& opts);

}  // namespace rodiravo::nusp::platforms
