// The traffic sampler: once a minute, on its own task, the counters of the
// network interfaces, the firewall rules' hit counters and the hosts the
// bridges learned, with a rolling history of rates per interface and rule;
// and the writer of Device.NUSP_TrafficTelemetry. from its latest reading.
// snapshotAndStart is thread-safe and hands out a private copy. The
// package instance's task is cancelled and joined at process exit.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/tasks.hpp"
#include "internal/nusp/platforms/host/firewall_counters.hpp"
#include "internal/nusp/platforms/common/telemetry_fields.hpp"
#include "internal/nusp/values.hpp"
#include "internal/nusp/wifi_history.hpp"

namespace rodiravo::nusp::platforms {

// History series of the traffic sampler.
enum : uint8_t {
  TrafficMetricRxRate = 16,
  TrafficMetricTxRate = 17,
  TrafficMetricRxPacketRate = 18,
  TrafficMetricTxPacketRate = 19,
  TrafficMetricErrors = 20,
  TrafficMetricDrops = 21,
  TrafficMetricRulePacketRate = 22,
  TrafficMetricRuleByteRate = 23,
};

inline constexpr size_t kTrafficMaxInterfaces = 64;
inline constexpr size_t kTrafficMaxWiredHosts = 256;
inline constexpr size_t kTrafficHistoryDepth = 30;

struct trafficInterfaceSample {
  std::string Name;
  std::string Status;
  int64_t LinkSpeed = 0;
  std::string Duplex;
  wifiIfaceCounters Counters;
  uint32_t RxRate = 0, TxRate = 0, RxPPS = 0, TxPPS = 0;
  bool RatesOK = false;
};

struct wiredHostSample {
  std::array<uint8_t, 6> MAC{};
  std::string Bridge, Port;
  int64_t LinkSpeed = 0;
  std::string Duplex;
  uint32_t Idle = 0;
  bool operator==(const wiredHostSample&) const = default;
};

struct fdbEntry {
  std::array<uint8_t, 6> mac{};
  int portNo = 0;
  uint32_t idleSeconds = 0;
  bool operator==(const fdbEntry&) const = default;
};

struct trafficTelemetrySnapshot {
  bool Sampled = false;
  std::vector<wiredHostSample> WiredHosts;
  Instant LastSample{};
  std::string FirewallSource;
  std::vector<trafficInterfaceSample> Interfaces;
  std::vector<firewallRuleCounter> Rules;
  std::map<std::string, std::vector<WiFiHistorySample>> IfaceHistory, RuleHistory;
};

struct trafficCounterState {
  uint64_t RxBytes = 0, TxBytes = 0, RxPackets = 0, TxPackets = 0, Errors = 0, Drops = 0;
  Instant At{};
};
struct ruleCounterState {
  uint64_t Packets = 0, Bytes = 0;
  Instant At{};
};

// The readers of a pass; link and wiredHosts may be left empty.
struct trafficTelemetryDeps {
  std::string netClassDir;
  std::function<std::vector<std::string>(const std::string& root)> listIfaces;
  std::function<wifiIfaceCounters(const std::string& root, const std::string& name)> counters;
  std::function<std::string(const std::string& root, const std::string& name)> operstate;
  std::function<std::pair<int64_t, std::string>(const std::string& root, const std::string& name)> link;
  std::function<std::vector<wiredHostSample>(const std::string& root)> wiredHosts;
  std::function<std::pair<std::vector<firewallRuleCounter>, std::string>(const base::Context&)> firewall;
};
trafficTelemetryDeps defaultTrafficTelemetryDeps();

class trafficTelemetryCoordinator {
 public:
  // clock must outlive the coordinator.
  trafficTelemetryCoordinator(std::chrono::nanoseconds interval, base::Clock& clock, trafficTelemetryDeps deps);
  ~trafficTelemetryCoordinator();
  trafficTelemetryCoordinator(const trafficTelemetryCoordinator&) = delete;
  trafficTelemetryCoordinator& operator=(const trafficTelemetryCoordinator&) = delete;

  // A copy of the latest reading; the first call fixes the sysfs directory
  // and starts the task.
  trafficTelemetrySnapshot snapshotAndStart(const std::string& netClassDir);
  // The same copy without starting the task (passes driven by the caller).
  trafficTelemetrySnapshot snapshot();
  // One pass, folded into the state.
  void sample(const base::Context& ctx);

 private:
  void loop(const base::Context& ctx);
  trafficTelemetrySnapshot copyLocked() const;

  std::mutex mu_;
  bool started_ = false;
  const std::chrono::nanoseconds interval_;
  base::Clock& clock_;
  trafficTelemetryDeps deps_;
  trafficTelemetrySnapshot current_;
  std::map<std::string, std::vector<WiFiHistorySample>> ifaceHist_, ruleHist_;
  std::map<std::string, Instant> ifaceSeen_, ruleSeen_;
  std::map<std::string, trafficCounterState> prevIface_;
  std::map<std::string, ruleCounterState> prevRule_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::TaskGroup tasks_{"traffic_telemetry"};  // last: joined before the state goes
};

// The process's sampler (60 s, system clock, the default readers).
trafficTelemetryCoordinator& trafficTelemetrySampler();

uint32_t perSecond(uint64_t diff, double seconds, double scale);
std::vector<WiFiHistorySample> appendHistory(std::vector<WiFiHistorySample> hist, WiFiHistorySample s);

std::vector<std::string> listTrafficInterfaces(const std::string& root);
std::string readOperstate(const std::string& root, const std::string& name);
std::pair<int64_t, std::string> readLinkSpeed(const std::string& root, const std::string& name);
std::vector<wiredHostSample> readBridgeHosts(const std::string& root);
std::vector<fdbEntry> parseBridgeFDB(std::span<const uint8_t> data);

// The writer: the sampler's reading (the first call starts it) as fields.
base::Error appendTrafficTelemetryFields(Message& msg, const std::string& netClassDir);
base::Error appendTrafficTelemetrySnapshotFields(Message& msg, const trafficTelemetrySnapshot& snap);

}  // namespace rodiravo::nusp::platforms
