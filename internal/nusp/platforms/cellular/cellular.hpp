// Cellular modem discovery: the record tests shared by the cellular
// collectors, the discovery pass with its coalescing, and the monitor that
// each platform backend owns so a data-model read never waits for modem
// hardware. The monitor is thread-safe; the free functions are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/result.hpp"
#include "internal/base/shared_mutex.hpp"
#include "internal/base/tasks.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/modem/modem.hpp"
#include "internal/nusp/platforms/common/cellular_monitor.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms {

using ModemControllerFactory = std::function<std::unique_ptr<modem::Controller>()>;
// The factory every cellular user takes its controller from; holds modem::New.
extern ModemControllerFactory newModemController;
// newModemController's controller, or none when the factory is unset.
std::unique_ptr<modem::Controller> makeModemController();

bool validDigitString(std::string_view s, size_t minLen, size_t maxLen);
// What follows the last "/" once trailing ones are dropped ("/" stays "/").
std::string cellularLastPathElement(std::string_view s);
bool hasCellularModemTelemetryData(std::string_view devicePath, const modem::Info* info);
bool hasCellularRuntimeData(const modem::Info* info);
// Any traffic counter or bit rate set.
bool cellularAnyCounter(const modem::Info& info);
void mergeCellularStats(modem::Info* dst, const modem::Info* src);
std::string cellularModemIdentity(std::string_view devicePath, const modem::Info* info);
bool cellularControlCapable(std::string_view devicePath, const modem::Info& info);

std::vector<cellularEntry> coalesceCellularEntries(const std::vector<cellularEntry>& in);
base::Result<std::vector<cellularEntry>> discoverCellularEntriesWithController(modem::Controller* c);
// A failed pass is logged under "cellular.discover" and gives no entries.
std::vector<cellularEntry> collectCellularEntriesWithController(modem::Controller* c);
std::vector<cellularEntry> collectCellularEntries();

// The periodic modem discovery of one backend. Its tasks (the ticker, the
// first pass, the reads' background passes) are owned and joined by the
// destructor, since backends are rebuilt on an account switch.
class cellularMonitor : public cellularWatch {
 public:
  struct Options {
    ModemControllerFactory newController;  // newModemController when unset
    std::chrono::nanoseconds interval = std::chrono::seconds(60);
    std::chrono::nanoseconds maxAge = std::chrono::seconds(120);
    int64_t clearAfterEmptyScans = 3;
    base::Clock* clock = nullptr;  // the system clock when unset; must outlive the monitor
  };
  explicit cellularMonitor(Options o);
  ~cellularMonitor() override;
  cellularMonitor(const cellularMonitor&) = delete;
  cellularMonitor& operator=(const cellularMonitor&) = delete;

  void start() override;
  std::vector<cellularEntry> refresh() override;
  base::Error warmup(const base::Context& ctx) override;
  cellularSnapshot snapshotWithState() override;

 private:
  std::vector<cellularEntry> copyEntries() const;
  // A pass from the task queue; queued says it clears passQueued_.
  std::vector<cellularEntry> runPass(bool queued);

  Options o_;
  base::Clock& clock_;
  mutable base::SharedMutex mu_;
  std::unique_ptr<modem::Controller> controller_;
  std::vector<cellularEntry> entries_;
  std::string state_ = "Unknown";
  base::TimePoint lastDiscovery_ = base::kZeroTime;
  // When a pass is due: from the monotonic clock, which no step moves.
  std::optional<base::Clock::SteadyTime> lastPass_;
  base::TimePoint lastSeen_ = base::kZeroTime;
  int64_t consecutiveEmpties_ = 0;
  bool started_ = false;
  bool refreshing_ = false;
  // A background pass is queued but has not begun: a snapshot queues no
  // second one (it would run after the first and count another pass).
  bool passQueued_ = false;
  bool closing_ = false;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::TaskGroup tasks_{"cellular monitor"};
};

bool cellularHasSIM(const modem::Info* info);
// "Valid", "Blocked", "Error" or "None": the SIM state of the SIM and USIM rows.
std::string simStatusText(modem::SIMStatus s);

// The interface row Device.Cellular.Interface.{row}. with its USIM, Stats
// and SMS counts, and inside it the telemetry row of the same number;
// returns the row prefix. Nothing is written for a missing record or a row
// below 1.
std::string setCellularInterfaceFields(Message& m, int64_t row, std::string_view devicePath, const modem::Info* info);
// Device.NUSP_CellularTelemetry.Interface.{row}. with its carrier and
// neighbour-cell rows. The row count keeps the larger of its value and row.
void appendCellularTelemetryFields(Message& m, int64_t row, std::string_view devicePath, const modem::Info* info);
// "Standalone", "NonStandalone" or "Unknown".
std::string cellularNRMode(const modem::Info& info);
// Access-technology texts in input order, repeats and "Unknown" dropped; an
// empty input gives the 2G to 4G default.
Value cellularTechList(const std::vector<modem::Technology>& techs);
std::string cellularNetworkName(const modem::Info& info);
Value cellularAvailableNetworks(const modem::Info* info);
std::string cellularInterfaceName(const modem::Info& info, std::string_view devicePath, int64_t row);
void setCellularStats(Message& m, const std::string& prefix, const modem::Info& info);
bool cellularSMSCapable(std::string_view devicePath, const modem::Info* info);
// The operations a control row offers: seven, or ten with the SMS ones.
std::string cellularSupportedOperations(std::string_view devicePath, const modem::Info* info);
// Device.TrustedElements.SIM.{index}. and Device.NUSP_CellularControl.Interface.{index}.;
// nothing for a missing record or an index below 1.
void setTrustedSIMFields(Message& m, int64_t index, const modem::Info* info);
void setCellularControlFields(Message& m, int64_t index, std::string_view devicePath, const modem::Info* info);
// Writes the cellular summary objects and, per kept modem, its interface
// and telemetry rows, presence, SIM reference, SIM row, control row, SMS
// store and access point.
void collectCellularSnapshotWithState(Message& m, const std::vector<cellularEntry>& entries, std::string_view state,
                                      base::TimePoint lastDiscovery, base::TimePoint lastSeen,
                                      int64_t consecutiveEmpties);
// "Present" or "Absent" from the entries alone, timed now (the router's form).
void collectCellularSnapshot(Message& m, const std::vector<cellularEntry>& entries, base::TimePoint now);
// One discovery pass with a fresh controller.
void collectCellularStatic(Message& m, base::TimePoint now);
// The host's collector: the monitor's own state, or a one-shot pass without one.
void collectCellularFromMonitor(Message& m, cellularWatch* monitor, base::TimePoint now);

}  // namespace rodiravo::nusp::platforms
