// Neighbour BSS scans: a scheduler that keeps one state per PHY, starts a
// scan of a PHY in the background when it is due (5 minutes after the last,
// longer after failures) and hands collections copies of the last results;
// and the writer of the EasyMesh DataElements scan results. The scheduler
// is thread-safe; it owns its scan tasks and its destructor cancels and
// joins them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/base/tasks.hpp"
#include "internal/nusp/values.hpp"
#include "internal/nusp/platforms/common/wifi_records.hpp"

namespace rodiravo::nusp::platforms {

struct wifiScanDeps {
  std::function<base::Result<std::vector<ScanEntry>>(const base::Context&, const std::string& ifName)> active;
  // The kernel's scan cache; without it no pre-fill (a passive scheduler needs it).
  std::function<base::Result<std::vector<ScanEntry>>(const std::string& ifName)> cached;
};

struct wifiPHYScanSnapshot {
  int PHY = 0;
  std::string Interface{};
  hardwareAddr RadioMAC{};
  std::string Width{};
  std::vector<ScanEntry> Entries{};
  std::map<uint32_t, SurveyEntry> Survey{};  // by frequency
  base::Clock::WallTime Timestamp{};         // zero: no result yet
  std::chrono::nanoseconds Duration{};
  base::Clock::WallTime LastAttempt{};
  std::string LastError{};
};

class wifiScanCoordinator {
 public:
  static constexpr std::chrono::seconds kInterval{300}, kMaxBackoff{1800}, kActiveLimit{8};
  static constexpr size_t kMaxEntries = 64;

  // passive: the scan is a read of the scan cache; no active scan starts.
  wifiScanCoordinator(wifiScanDeps deps, bool passive, base::Clock& clock = base::SystemClock());
  ~wifiScanCoordinator();
  wifiScanCoordinator(const wifiScanCoordinator&) = delete;
  wifiScanCoordinator& operator=(const wifiScanCoordinator&) = delete;

  // One snapshot per PHY of the inventory, ascending; starts the scans that are due.
  std::vector<wifiPHYScanSnapshot> snapshotsAndTrigger(const std::vector<WirelessInterface>& inventory);
  // Joins the scans started so far (tests).
  void wait();

 private:
  struct state {
    std::string interfaceName;
    hardwareAddr radioMAC;
    std::string width;
    std::vector<ScanEntry> entries;
    std::map<uint32_t, SurveyEntry> survey;
    base::Clock::WallTime timestamp{}, lastAttempt{}, nextAttempt{};
    std::chrono::nanoseconds duration{};
    std::string lastError;
    int failures = 0;
    bool scanning = false;
  };
  void scanPHY(int phy, const std::string& ifName, const std::set<std::string>& own);

  wifiScanDeps deps_;
  const bool passive_;
  base::Clock& clock_;
  std::mutex mu_;
  std::map<int, state> states_;
  base::Context stopCtx_;
  base::CancelFunc stop_;
  base::TaskGroup tasks_{"wifi scan"};
};

// The process's scheduler: passive over the kernel's scan cache.
wifiScanCoordinator& wifiScanSampler();

// Lower-case colon texts of the inventory's valid addresses.
std::set<std::string> ownBSSIDs(const std::vector<WirelessInterface>& inventory);
// Valid, foreign BSSIDs once each (the strongest), strongest first, at most 64.
std::vector<ScanEntry> normalizeScanEntries(const std::vector<ScanEntry>& entries, const std::set<std::string>& own);
uint64_t signalDBMToRCPI(int64_t dbm);
uint64_t noiseDBMToANPI(int64_t noise);

struct dataElementsDevice {
  uint64_t instance = 0;
  hardwareAddr address{};
  bool found = false;
};
// The message's DataElements device with a local ID, or a new instance
// (DeviceNumberOfEntries raised) with the first valid local address.
dataElementsDevice resolveLocalDataElementsDevice(Message& m, const std::vector<WirelessInterface>& inventory);

// Collector: inventory, the process scheduler's snapshots, written.
base::Error appendWiFiScanFields(Message& m);
base::Error appendWiFiScanSnapshotFields(Message& m, const std::vector<WirelessInterface>& inventory,
                                         const std::vector<wifiPHYScanSnapshot>& snapshots);
void appendScanResultFields(Message& m, const std::string& prefix, const wifiPHYScanSnapshot& s);

}  // namespace rodiravo::nusp::platforms
