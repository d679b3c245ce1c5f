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
#include "internal/nusp/platforms/capabilities.hpp"
#include "internal/nusp/platforms/desktop.hpp"
#include "internal/nusp/platforms/host_state.hpp"
#include "internal/nusp/platforms/platforms.hpp"

namespace rodiravo::nusp::fiberolt {
class Client;
}

namespace rodiravo::nusp::platforms {

// Limit of one external command run by the default runner when the caller
// gives none.
inline constexpr std::chrono::seconds kDefaultCommandTimeout{30};

// Runs the program directly (search path, no shell), stdout and stderr
// together; a failure reads "<program> <args>: <cause>: <trimmed output>".
base::Result<base::CommandOutput> defaultCommandRunner(const base::Context& ctx, const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       const base::CommandOptions& options);

// Runs the program at path; a failure names it as program.
base::Result<base::CommandOutput> runDescribed(const base::Context& ctx, const std::string& path,
                                               const std::string& program, const std::vector<std::string>& args,
                                               const base::CommandOptions& options);

// The arguments that run a PowerShell expression.
inline std::vector<std::string> powershellArgs(const std::string& expr) { return {"-NoProfile", "-Command", expr}; }

// Whether the kernel clock is synchronised: (synchronised, known). Replaceable for tests.
extern std::function<std::pair<bool, bool>()> readKernelClockSync;

// The host's NTP client as detected (empty name: none).
struct ntpClientRecord {
  std::string name;
  bool running = false;
  std::vector<std::string> servers;
  int pid = 0;
};

class hostBackend : public DataBackend, public DataAdder, public Warmer {
 public:
  hostBackend(Kind kind, const Options& opts);

  base::Result<Message> Collect(const base::Context& ctx, PathList paths) override;
  base::Error Set(const base::Context& ctx, std::string_view path, const Value& value) override;
  base::Error Delete(const base::Context& ctx, PathList paths) override;
  base::Result<std::vector<std::string>> Add(const base::Context& ctx, std::string_view objectPath,
                                             const MessagePtr& message) override;
  base::Error Warmup(const base::Context& ctx) override;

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

  // Desktop hosts: the probe's collection turned into the data model, the
  // newest snapshot, and the Set paths the probe owns (handled, error).
  Message collectDesktop(const base::Context& ctx, const desktopSnapshot& snap);
  desktopSnapshotPtr lastDesktopSnapshot(const base::Context& ctx);
  std::pair<bool, base::Error> setDesktop(const base::Context& ctx, const std::string& path, const Value& value);
  // The probe (windows only; tests may set one before the first call).
  std::shared_ptr<desktopProbe> desktop;

  hostStateFile& state() { return state_; }
  const Kind& kind() const { return kind_; }

  // One named collector of the collection and the kinds it runs for (empty: all).
  struct namedCollector {
    std::string source;
    std::vector<std::string> kinds;
    std::function<base::Error(const base::Context&, Message&, base::Clock::WallTime)> run;
  };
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
  // The service-manager bus route of the host-name and time writers; the
  // answer "systemd D-Bus API unavailable" sends the writer to the commands.
  std::function<base::Error(const base::Context&, const std::string& what, const std::string& value)> busRoute;

 private:
  template <typename C>
  bool runsFor(const C& c) const {
    return c.kinds.empty() || std::find(c.kinds.begin(), c.kinds.end(), kind_) != c.kinds.end();
  }
  std::string productClass() const;
  ntpClientRecord ntpClient();
  base::Clock::WallTime now() { return clock_->Now(); }
  std::string property(const std::string& key);

  const Kind kind_;
  hostStateFile state_;
  base::Clock* clock_;
  std::vector<namedCollector> collectors_;
  std::vector<desktopCollector> desktopCollectors_;
  std::once_flag oltOnce_;
  std::shared_ptr<fiberolt::Client> olt_;
  std::mutex desktopMu_;
  desktopSnapshotPtr desktopLast_;
};

// The host backend for a kind (unknown kinds are built as "linux").
std::shared_ptr<hostBackend> newHostBackend(const Kind& kind, const Options& opts);

}  // namespace rodiravo::nusp::platforms
