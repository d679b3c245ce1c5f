// The cellular uplinks of an OpenWrt router's "network" configuration: the
// collector that reports them as interface and access-point rows, the
// per-device cache of modem records it reads them through, and the setter
// that writes their settings back.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/tasks.hpp"
#include "internal/modem/modem.hpp"
#include "internal/nusp/platforms/cellular/cellular.hpp"
#include "internal/nusp/platforms/common/openwrt_uci.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms {

struct openWrtRouter;

// Modem records by device path. A first lookup reads synchronously; an entry
// 60 s old is served as it is while one background read per path replaces
// it. The background reads are owned and joined by the destructor.
// Thread-safe; the mutex is never held during a modem read.
class cellularInfoCache {
 public:
  struct Options {
    ModemControllerFactory newController;  // newModemController when unset
    base::Clock* clock = nullptr;          // the system clock when unset; must outlive the cache
  };
  cellularInfoCache();
  explicit cellularInfoCache(Options o);
  ~cellularInfoCache();
  cellularInfoCache(const cellularInfoCache&) = delete;
  cellularInfoCache& operator=(const cellularInfoCache&) = delete;

  // A copy of the path's record (or none) and the error of its read.
  std::pair<std::optional<modem::Info>, base::Error> get(modem::Controller* c, const std::string& devicePath);
  void store(const std::string& devicePath, const std::optional<modem::Info>& info, base::Error err);
  std::unique_ptr<modem::Controller> newController() const;

 private:
  struct entry {
    std::optional<modem::Info> info;
    base::Error err;
    base::Clock::SteadyTime at{};  // ages from the monotonic clock
    bool refreshing = false;
  };
  void refreshInBackground(const std::string& devicePath);

  Options o_;
  base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, entry> entries_;
  base::TaskGroup tasks_{"cellular info"};
};

bool isOpenWrtCellularSection(const openWrtUCISection& s);
std::vector<std::string> openWrtCellularDeviceCandidates(const openWrtUCISection& s);
std::string firstOpenWrtCellularNetdev(const openWrtUCISection& s);
Value openWrtCellularAPNType(const openWrtUCISection& s);

// Fills the record's zero counters, bit rates and connected flag from the
// network device's sysfs directory under netClassDir.
void enrichOpenWrtCellularNetStats(const std::string& netClassDir, modem::Info& info, const openWrtUCISection& s);
// The modem record of a section and the device path it was found under.
std::pair<std::optional<modem::Info>, std::string> collectOpenWrtCellularInfo(const openWrtRouter& b,
                                                                              modem::Controller* c,
                                                                              const openWrtUCISection& s);
// The collector "openwrt.cellular.config".
void appendOpenWrtCellularConfig(const openWrtRouter& b, Message& m);

// The setter of Device.Cellular.Interface.{i}.Enable and the access-point
// parameters; ErrPathUnsupported for a path that is not its own.
base::Error setOpenWrtCellularParam(const openWrtRouter& b, const base::Context& ctx, const std::string& path,
                                    const Value& v);
// The UCI reference of the index-th cellular section (with an apn), "" when none.
std::string openWrtCellularSection(const openWrtRouter& b, uint64_t index);
std::string openWrtCellularAPNSection(const openWrtRouter& b, uint64_t index);
struct cellularAPNOption {
  std::string option, text;  // an empty option: accepted, nothing written
};
base::Result<cellularAPNOption> openWrtCellularAPNOptionValue(std::string_view param, const Value& v);

}  // namespace rodiravo::nusp::platforms
