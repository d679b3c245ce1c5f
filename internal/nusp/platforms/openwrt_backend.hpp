// The OpenWrt router backend: its options and defaults, the collection
// plan, the Set and Delete dispatch, the ubus call policy and the Wi-Fi
// reload coalescer. Collect runs beside Set and Delete; the fields are
// written only at construction, the shared parts carry their own locks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/clock.hpp"
#include "internal/base/tasks.hpp"
#include "internal/nusp/backend.hpp"
#include "internal/nusp/platforms/capabilities.hpp"
#include "internal/nusp/platforms/openwrt_uci_writer.hpp"
#include "internal/nusp/platforms/platforms.hpp"

namespace rodiravo::nusp::platforms {

std::shared_ptr<DataBackend> newOpenWrtBackendFromOptions(const Options& opts);

// Limit of one external program of the router code when the caller gives
// none: a hanging init script must not hold the agent's action slot.
inline constexpr std::chrono::seconds kOpenWrtCommandTimeout{60};

// Runs the program directly (no shell), stdout and stderr together, for
// at most 60 s unless the caller gives a limit.
base::Result<base::CommandOutput> defaultOpenWrtCommandRunner(const base::Context& ctx, const std::string& program,
                                                              const std::vector<std::string>& args,
                                                              const base::CommandOptions& options);

// (context, object, method, arguments) -> reply data; preferred for every call when set.
using UbusParamCallFunc = std::function<base::Result<std::string>(
    const base::Context& ctx, const std::string& object, const std::string& method, const nlohmann::json& args)>;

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

class OpenWrtBackend : public DataBackend, public Warmer, public Closer {
 public:
  explicit OpenWrtBackend(const OpenWrtBackendOptions& opts);
  ~OpenWrtBackend() override;

  base::Result<Message> Collect(const base::Context& ctx, PathList paths) override;
  base::Error Set(const base::Context& ctx, std::string_view path, const Value& value) override;
  base::Error Delete(const base::Context& ctx, PathList paths) override;
  base::Error Warmup(const base::Context& ctx) override;
  base::Error Close() override;

  Message collectAll(const base::Context& ctx);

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

  // One step of the collection plan; budget 0 runs through runCollector.
  struct planStep {
    std::string source;
    std::chrono::nanoseconds budget{0};
    std::function<base::Error(const base::Context&, Message&)> run;
  };
  using setFamily = std::function<base::Error(const base::Context&, const std::string&, const Value&)>;

  // Fields, written only by the constructor (tests may replace the
  // collectors and setters before first use).
  std::shared_ptr<wifiReloadCoalescer> wifiReload;
  std::string uciConfigDir, statePath, hostnamePath, etcHostnamePath, tzPath, zoneInfoDir, uptimePath, memInfoPath,
      ipv6DisablePath, tcpImplementationPath, openWrtReleasePath, osReleasePath, serialNumberPath, netClassDir,
      dhcpLeasesPath, arpPath;
  std::shared_ptr<const openWrtUbusPolicy> ubus;
  std::string easyMeshTopologyPath;
  std::chrono::nanoseconds easyMeshVerifyInterval, easyMeshStableDuration, easyMeshCommandTimeout;
  base::CommandRunner commandRunner;
  base::Clock* now;
  // The UCI writer, its reader and the Wi-Fi reload hook.
  std::shared_ptr<openWrtUCIWriter> uci;

  // The system facts and the base fields written from them.
  std::function<base::Error(const base::Context&)> collectSnapshot;
  std::function<void(Message&)> writeBaseFields;
  std::vector<planStep> plan;
  // Handlers of the fixed paths, by path.
  std::vector<std::pair<std::string, setFamily>> fixedSetters;
  // Wi-Fi, cellular, mesh, NorvaleMesh, services: asked in this order.
  std::vector<std::pair<std::string, setFamily>> setFamilies;
  // Clears the friendly name or the provisioning code in the state file.
  std::function<base::Error(const std::string& field)> clearStateField;
  // The first cellular discovery and the periodic refresh.
  std::function<void()> startCellularMonitor;
  // The default link-discovery monitor's start.
  std::function<void()> startLinkDiscovery;

 private:
  base::TaskGroup tasks_{"openwrt"};
};

// A null backend gives "nil OpenWrt backend".
base::Result<std::string> callUbusWithTimeout(const OpenWrtBackend* b, const base::Context& ctx,
                                              const std::string& object, const std::string& method,
                                              const nlohmann::json& args, std::chrono::nanoseconds timeout);

}  // namespace rodiravo::nusp::platforms
