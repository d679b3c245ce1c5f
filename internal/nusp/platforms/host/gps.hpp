// The GNSS reading: a process-wide cache refreshed in the background at
// most once per 10 s from gpsd (localhost:2947), else from the status
// files, and its writer of Device.NUSP_GNSS.Receiver.1. and
// Device.DeviceInfo.Location.1. A collection never waits for a receiver.
// The cache is thread-safe; a cached reading is never changed.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/tasks.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms {

struct gpsInfo {
  double lat = 0, lon = 0, alt = 0;
  double speed = 0;  // km/h
  double course = 0, hdop = 0;
  int64_t satellites = 0, satellitesInView = 0;
  std::string fix, status, fixQuality, source, modemPath, protocol, rawLocation;
  std::map<std::string, std::string> nmea;
  base::TimePoint timestamp = base::kZeroTime;
  base::TimePoint utc = base::kZeroTime;
};

using gpsReading = std::shared_ptr<const gpsInfo>;

class gnssCache {
 public:
  using Collect = std::function<gpsReading()>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  explicit gnssCache(Collect collect, Now now = {});
  ~gnssCache();  // joins a running refresh
  gnssCache(const gnssCache&) = delete;
  gnssCache& operator=(const gnssCache&) = delete;

  // Starts a refresh when due and none runs; returns the cached reading.
  gpsReading take();
  void refresh();

 private:
  Collect collect_;
  Now now_;
  std::mutex mu_;
  gpsReading reading_;
  std::optional<std::chrono::steady_clock::time_point> refreshedAt_;
  // When the cached reading was read: a refresh that finds none keeps it
  // until it is kGNSSFixStaleAfter old (one missed report is no lost fix).
  std::chrono::steady_clock::time_point readAt_{};
  bool running_ = false;
  base::TaskGroup tasks_{"gnss"};
};

inline constexpr auto kGNSSRefreshEvery = std::chrono::seconds(10);
inline constexpr auto kGNSSFixStaleAfter = std::chrono::seconds(30);

// The collector: writes the process cache's reading, if any.
void collectGPSStatic(Message& msg);
void collectGPSFrom(gnssCache& cache, Message& msg);

struct gpsdOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 2947;
  // Longer than a 1 Hz receiver's report interval, so a window always
  // holds a report.
  std::chrono::milliseconds window{1500};
  // Bounds the connection and the greeting: a silent peer cannot hold the refresh.
  std::chrono::milliseconds connectLimit{2000};
};
inline constexpr size_t kMaxGPSDLine = 16 * 1024;

gpsReading collectGPSInfo();
gpsReading collectGPSInfoFrom(const gpsdOptions& gpsd, const std::vector<std::string>& files);
gpsReading gpsFromGPSD(const gpsdOptions& opts = {});
// The status files in order; the first usable one wins.
inline const std::vector<std::string> kGPSStatusFiles = {"/tmp/gps_info.txt", "/tmp/gpsdata", "/var/run/gps_info.txt"};
gpsReading gpsFromFile(const std::vector<std::string>& paths = kGPSStatusFiles);
// Read only a regular file (not a link) owned by root or us and not
// writable by group or others: a planted file would set our location.
gpsReading gpsFromStatusFile(const std::string& path);
gpsReading parseGPSStatus(std::string_view text, base::TimePoint readAt);
std::pair<double, bool> parseFloatValue(const std::map<std::string, std::string>& kv,
                                        std::initializer_list<const char*> keys);
std::pair<int64_t, bool> parseIntValue(const std::map<std::string, std::string>& kv,
                                       std::initializer_list<const char*> keys);
std::string gnssStatusFromFix(std::string_view fix);

// One gpsd report line folded into the reading under construction.
void applyGPSDReport(gpsInfo& g, std::string_view line);

void appendGPSInfo(Message* msg, const gpsInfo* g, base::TimePoint now = base::kZeroTime);
void appendGNSSFields(Message& msg, const gpsInfo& g);
// now: the document's time when the reading has none (zero: the clock's).
std::string formatLocationDataObject(const gpsInfo& g, base::TimePoint now = base::kZeroTime);

}  // namespace rodiravo::nusp::platforms
