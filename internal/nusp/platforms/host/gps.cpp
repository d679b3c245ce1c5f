/*
 * Obtains a position from gpsd or a status file and writes it into a message as receiver and
 * location fields. A collection takes whatever the cache holds and may start a background refresh;
 * the refresh asks gpsd first and turns to the files only when that gives no reading. Both sources
 * build a gpsInfo that becomes read-only once returned, so the cache and its callers can share it
 * without copying. Latitude and longitude both 0 stand for no position in the gpsd path, the
 * key=value parser and the writers. The cache's mutex guards its reading, its times and the
 * running flag, but is not held while a source is read.
 */
#include "internal/nusp/platforms/host/gps.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "internal/base/fds.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/sockets.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"

namespace rodiravo::nusp::platforms {

using Steady = std::chrono::steady_clock;

// ---- cache ----

gnssCache::gnssCache(Collect collect, Now now) : collect_(std::move(collect)), now_(std::move(now)) {
  // The default argument is an empty function, which would throw when called, so the steady clock
  // is filled in here.
  if (!now_) now_ = [] { return Steady::now(); };
}

// The refresh task uses this object through its captured pointer, so it must end before the
// members go away.
gnssCache::~gnssCache() { (void)tasks_.Wait(); }

gpsReading gnssCache::take() {
  std::lock_guard lock(mu_);
  // The interval counts from the end of the last refresh, whether or not that one found a reading.
  // The first call is due at once.
  const bool due = !refreshedAt_ || now_() - *refreshedAt_ >= kGNSSRefreshEvery;
  if (due && !running_) {
    // Set under the lock before the task starts, so that two callers at the same moment cannot
    // both start one.
    running_ = true;
    tasks_.Go([this] { refresh(); });
  }
  // This is the reading from before the refresh just started, so the first call returns null and a
  // later one gets the result.
  return reading_;
}

// Runs the collector without the lock, so take() can go on handing out the old reading meanwhile,
// and locks only to store the result.
void gnssCache::refresh() {
  gpsReading r;
  // An exception that escaped here would leave running_ set, and take() would then start no
  // further refresh.
  try {
    r = collect_();
  } catch (...) {
    r = nullptr;  // a fault still ends the refresh
  }
  std::lock_guard lock(mu_);
  const auto now = now_();
  if (r) {
    reading_ = std::move(r);
    // An empty refresh leaves this time alone, so the age is that of the last good reading. Read
    // at 0 s, it survives empty refreshes ending at 12 s and 24 s and is dropped by one ending at
    // 36 s.
    readAt_ = now;
  } else if (!reading_ || now - readAt_ >= kGNSSFixStaleAfter) {
    reading_ = nullptr;
  }
  // Set after a failure too, so an absent receiver is tried again only after the full interval.
  refreshedAt_ = now;
  running_ = false;
}

void collectGPSFrom(gnssCache& cache, Message& msg) {
  if (auto r = cache.take()) appendGPSInfo(&msg, r.get());
}

void collectGPSStatic(Message& msg) {
  // Destroyed at exit, which joins a running refresh.
  static gnssCache cache(collectGPSInfo);
  collectGPSFrom(cache, msg);
}

gpsReading collectGPSInfoFrom(const gpsdOptions& gpsd, const std::vector<std::string>& files) {
  // The files are read only after gpsd has failed, so a slow gpsd delays them by up to its own
  // time limits.
  if (auto g = gpsFromGPSD(gpsd)) return g;
  return gpsFromFile(files);
}

gpsReading collectGPSInfo() { return collectGPSInfoFrom({}, kGPSStatusFiles); }

// ---- gpsd ----

namespace {

// Guards against infinities as well as NaN: a number too large for a double, such as 1e999, is
// parsed as infinity.
bool finite3(double a, double b, double c) { return std::isfinite(a) && std::isfinite(b) && std::isfinite(c); }

// Splits the socket's byte stream into lines, keeping the bytes after a newline for the next call.
// It borrows the socket, and the caller closes it.
class lineReader {
 public:
  explicit lineReader(base::PollSocket fd) : fd_(fd) {}
  // The next line before the deadline; nullopt on time-out, end or error.
  // Lines longer than kMaxGPSDLine are dropped whole.
  std::optional<std::string> next(Steady::time_point deadline) {
    for (;;) {
      // Buffered lines are handed out before the deadline is looked at, so lines that have already
      // arrived are not lost when time runs out.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        // This newline ends an oversized line whose start was thrown away, so what stands before
        // it is only a tail and not a report.
        if (skipping_) {
          skipping_ = false;
          continue;
        }
        return line;
      }
      // Reached only with no newline in the buffer, so it measures an unfinished line. Clearing it
      // bounds the memory a peer can take up by never ending its line.
      if (buf_.size() > kMaxGPSDLine) {
        buf_.clear();
        skipping_ = true;
      }
      // Worked out anew on each turn, so many small chunks cannot stretch the wait. Less than a
      // whole millisecond left counts as expired.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      const int rc = base::PollSockets(&p, 1, static_cast<int>(left));
      if (rc < 0 && base::SocketWouldBlock(base::LastSocketError())) continue;
      if (rc <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, static_cast<int>(sizeof chunk), 0);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  base::PollSocket fd_;
  std::string buf_;
  bool skipping_ = false;
};

// Opens a TCP connection within connectLimit and returns a socket that the caller must close, or
// kNoSocket. The socket stays non-blocking, which is why the reader polls before it receives.
base::PollSocket connectWithin(const gpsdOptions& o) {
  if (base::StartSockets()) return base::kNoSocket;
  const base::PollSocket fd = base::OpenNonBlockingSocket(AF_INET, SOCK_STREAM, 0);
  if (fd == base::kNoSocket) return base::kNoSocket;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(o.port);
  // inet_pton takes only numeric IPv4 addresses and does no name lookup, so "localhost" is
  // translated by hand and other host names fail.
  if (::inet_pton(AF_INET, o.host == "localhost" ? "127.0.0.1" : o.host.c_str(), &a.sin_addr) != 1) {
    base::CloseSocket(fd);
    return base::kNoSocket;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (!base::SocketConnectPending(base::LastSocketError())) {
      base::CloseSocket(fd);
      return base::kNoSocket;
    }
    // A pending connect makes the socket writable on success and on failure alike, so SO_ERROR
    // must be read to tell the two apart.
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t el = sizeof err;
    if (base::PollSockets(&p, 1, static_cast<int>(o.connectLimit.count())) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &el) != 0 || err != 0) {
      base::CloseSocket(fd);
      return base::kNoSocket;
    }
  }
  return fd;
}

}  // namespace

// Folds one report into g. A line that is not a JSON object with a text class changes nothing, and
// classes other than TPV and SKY are passed over.
void applyGPSDReport(gpsInfo& g, std::string_view line) {
  auto j = base::ParseJSON(line, 8);
  if (!j || !j->is_object()) return;
  const auto cls = j->find("class");
  if (cls == j->end() || !cls->is_string()) return;
  // A missing or non-numeric member reads as 0, which the callers take as not known.
  auto num = [&](const char* k) -> double {
    auto it = j->find(k);
    return it != j->end() && it->is_number() ? it->get<double>() : 0.0;
  };
  auto has = [&](const char* k) {
    auto it = j->find(k);
    return it != j->end() && it->is_number();
  };
  if (*cls == "TPV") {
    // Each TPV overwrites position, speed and time, so the last one in the window counts. One
    // without a position sets both coordinates to 0, and if it is the last, gpsFromGPSD gives no
    // reading.
    g.lat = num("lat");
    g.lon = num("lon");
    // gpsd 3.22 sends "alt"; later releases only "altMSL"/"altHAE".
    g.alt = has("alt") ? num("alt") : num("altMSL");
    // gpsd reports metres per second and the reading holds km/h: 10 becomes 36.
    g.speed = num("speed") * 3.6;
    g.timestamp = base::kZeroTime;
    if (auto t = j->find("time"); t != j->end() && t->is_string()) {
      if (auto tp = base::ParseRFC3339(t->get<std::string>())) g.timestamp = *tp;
    }
    const double mode = num("mode");
    if (mode == 2) g.fix = "2D";
    if (mode == 3) g.fix = "3D";
  } else if (*cls == "SKY") {
    // gpsd sends one SKY a cycle: the last one's used count is the fix's.
    auto sats = j->find("satellites");
    // A SKY without a satellite list leaves the earlier count as it was.
    if (sats == j->end() || !sats->is_array()) return;
    int64_t used = 0;
    for (const auto& s : *sats) {
      if (s.is_object()) {
        auto u = s.find("used");
        if (u != s.end() && u->is_boolean() && u->get<bool>()) ++used;
      }
    }
    g.satellites = used;
  }
}

// Waits for the greeting, switches reports on and gathers them until the window ends or the
// connection closes. Connection and greeting have a limit each, so with the defaults a call can
// take about 2 + 2 + 1.5 = 5.5 s.
gpsReading gpsFromGPSD(const gpsdOptions& o) {
  const base::PollSocket fd = connectWithin(o);
  if (fd == base::kNoSocket) return nullptr;
  // Closes the socket on each return from here on.
  base::OwnedSocket c(fd);
  lineReader lines(fd);
  if (!lines.next(Steady::now() + o.connectLimit)) return nullptr;  // no greeting
  const std::string watch = "?WATCH={\"enable\":true,\"json\":true}\n";
  if (::send(fd, watch.data(), static_cast<int>(watch.size()), base::kSendNoSignal) != static_cast<ssize_t>(watch.size())) {
    return nullptr;
  }
  auto g = std::make_shared<gpsInfo>();
  // Stays "none" unless a TPV reports mode 2 or 3.
  g->fix = "none";
  g->status = "Searching";
  g->source = "gpsd";
  g->protocol = "gpsd";
  const auto end = Steady::now() + o.window;
  while (auto line = lines.next(end)) applyGPSDReport(*g, *line);
  // The outcome of this request is ignored, since the reports have been gathered by now.
  const std::string stop = "?WATCH={\"enable\":false}\n";
  (void)::send(fd, stop.data(), static_cast<int>(stop.size()), base::kSendNoSignal);
  if (g->lat == 0 && g->lon == 0) return nullptr;
  if (!finite3(g->lat, g->lon, g->alt)) return nullptr;
  // Replaces "Searching" once a position is known: "3D" becomes "Fix3D", and "none" becomes
  // "NoFix".
  g->status = gnssStatusFromFix(g->fix);
  return g;
}

// ---- status files ----

gpsReading gpsFromFile(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    auto r = gpsFromStatusFile(p);
    if (!r) continue;
    // The parsed reading is const, so the source fields are set on a copy.
    auto g = std::make_shared<gpsInfo>(*r);
    g->source = "file";
    g->protocol = "file";
    g->modemPath = p;
    return g;
  }
  return nullptr;
}

gpsReading gpsFromStatusFile(const std::string& path) {
  const int fd = base::OpenPlainFd(path);
  if (fd < 0) return nullptr;
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } c{fd};
  base::FdInfo st;
  // The facts are taken from the open descriptor and not from the path, so the file checked is the
  // one read below even if the path is replaced in between.
  if (!base::FdFacts(fd, st) || !st.regular || !st.trusted) return nullptr;
  std::string text;
  char buf[4096];
  // A status file is a few lines; more than 64 KiB is not one.
  while (text.size() <= 64 * 1024) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return nullptr;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  // The loop goes on at exactly 64 KiB to see whether more follows, so a file of 65536 bytes is
  // accepted and one of 65537 is refused.
  if (text.size() > 64 * 1024) return nullptr;
  return parseGPSStatus(text, std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

namespace {

// Accepts a value only if the whole text is a number: "-3.5" and "1e3" pass, while "12abc", "inf"
// and "0x10" do not.
std::optional<double> parseFloat(std::string s) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  // Decimal only: no hex, no words.
  if (s.find_first_not_of("0123456789+-.eE") != std::string::npos) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;  // out of range: ±HUGE_VAL, the nearest extreme
}

// Takes the keys in order of preference and skips blank values, so an empty "lat" gives way to
// "latitude". The pointer leads into kv and is valid as long as that entry is.
const std::string* firstValue(const std::map<std::string, std::string>& kv, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = kv.find(k);
    if (it != kv.end() && !base::TrimSpace(it->second).empty()) return &it->second;
  }
  return nullptr;
}

}  // namespace

// The flag tells a real 0 from no value. Only the first key with a non-blank value is tried: if
// that value does not parse, the later keys are not consulted.
std::pair<double, bool> parseFloatValue(const std::map<std::string, std::string>& kv,
                                        std::initializer_list<const char*> keys) {
  const std::string* v = firstValue(kv, keys);
  if (!v) return {0, false};
  std::string s(base::TrimSpace(*v));
  // Drops a unit for metres written right behind the number: "520.5m" gives 520.5.
  if (!s.empty() && s.back() == 'm') s.pop_back();
  auto f = parseFloat(s);
  if (!f) return {0, false};
  return {*f, true};
}

std::pair<int64_t, bool> parseIntValue(const std::map<std::string, std::string>& kv,
                                       std::initializer_list<const char*> keys) {
  const std::string* v = firstValue(kv, keys);
  if (!v) return {0, false};
  const std::string s(base::TrimSpace(*v));
  // Indexing s[0] needs a non-empty text, which firstValue guarantees by skipping blank values. A
  // sign alone is refused below, as is "7.5".
  const size_t digits = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (s.size() == digits || s.find_first_not_of("0123456789", digits) != std::string::npos) return {0, false};
  errno = 0;
  const long long n = std::strtoll(s.c_str(), nullptr, 10);  // saturates out of range
  return {static_cast<int64_t>(n), true};
}

// Ignores case and surrounding blanks, so " fix3d " gives "Fix3D". Text outside these lists, an
// empty one included, gives "Unknown".
std::string gnssStatusFromFix(std::string_view fix) {
  const std::string f = base::ToUpper(base::TrimSpace(fix));
  if (f == "0" || f == "NONE" || f == "NOFIX" || f == "NO FIX") return "NoFix";
  if (f == "2D" || f == "FIX2D") return "Fix2D";
  if (f == "3D" || f == "FIX3D") return "Fix3D";
  return "Unknown";
}

// Understands two layouts: a single line with latitude, longitude and altitude, which returns at
// once, and key=value lines, which are gathered first and evaluated after the loop.
gpsReading parseGPSStatus(std::string_view text, base::TimePoint readAt) {
  std::map<std::string, std::string> kv;
  for (const auto& raw : base::Split(text, "\n")) {
    std::string line = raw;
    // Joins a minus sign to its number, since the number parsers refuse a gap: "- 3.5" becomes
    // "-3.5". Repeating it closes wider gaps too.
    for (size_t at; (at = line.find("- ")) != std::string::npos;) line.replace(at, 2, "-");
    line = std::string(base::TrimSpace(line));
    if (line.empty()) continue;
    if (base::HasPrefix(line, "latitude=")) {
      double la = 0, lo = 0, al = 0;
      // A blank in the format matches any amount of white space or none, so the commas may be
      // spaced freely. With fewer than three numbers the line falls through and is read as
      // key=value.
      if (std::sscanf(line.c_str(), "latitude=%lf , longitude=%lf , altitude=%lf", &la, &lo, &al) == 3) {
        if (!finite3(la, lo, al)) return nullptr;
        auto g = std::make_shared<gpsInfo>();
        g->lat = la;
        g->lon = lo;
        g->alt = al;
        g->fix = "2D";
        g->status = "Fix2D";
        g->timestamp = readAt;
        return g;
      }
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = base::ToLower(base::TrimSpace(std::string_view(line).substr(0, eq)));
    std::string_view val = base::TrimSpace(std::string_view(line).substr(eq + 1));
    while (!val.empty() && (val.front() == '"' || val.front() == '\'')) val.remove_prefix(1);
    while (!val.empty() && (val.back() == '"' || val.back() == '\'')) val.remove_suffix(1);
    // A key that occurs again replaces the earlier value. Keys are in lower case by now, as the
    // lookups below expect.
    kv[key] = std::string(val);
  }
  auto [lat, latOK] = parseFloatValue(kv, {"lat", "latitude"});
  auto [lon, lonOK] = parseFloatValue(kv, {"lon", "lng", "longitude"});
  // Both coordinates are required, and a pair of zeros counts as no position. A single 0, on the
  // equator or the prime meridian, is accepted.
  if (!latOK || !lonOK || (lat == 0 && lon == 0)) return nullptr;
  auto g = std::make_shared<gpsInfo>();
  g->lat = lat;
  g->lon = lon;
  g->alt = parseFloatValue(kv, {"alt", "altitude", "height"}).first;
  if (!finite3(g->lat, g->lon, g->alt)) return nullptr;
  g->speed = parseFloatValue(kv, {"speed"}).first;
  g->satellites = parseIntValue(kv, {"satellites", "sats", "used"}).first;
  // The time of reading stands in unless the file carries a valid RFC 3339 time.
  g->timestamp = readAt;
  if (const std::string* t = firstValue(kv, {"time", "timestamp", "acquiredtime"})) {
    if (auto tp = base::ParseRFC3339(base::TrimSpace(*t))) g->timestamp = *tp;
  }
  const std::string* fix = firstValue(kv, {"fix", "mode", "status"});
  // A file that gives a position but no fix is taken as a 2D fix.
  g->fix = fix ? *fix : "2D";
  g->status = gnssStatusFromFix(g->fix);
  return g;
}

// ---- writer ----

void appendGNSSFields(Message& msg, const gpsInfo& g) {
  const std::string p = "Device.NUSP_GNSS.Receiver.1.";
  // Puts the receiver's path in front of each name. Most optional values below are written only
  // when they are not 0 or empty, so a missing field means not known.
  auto f = [&](const char* name, Value v) { appendField(msg, p + name, std::move(v)); };
  appendField(msg, "Device.NUSP_GNSS.ReceiverNumberOfEntries", Uint(1));
  f("Alias", String("cpe-gnss-1"));
  f("LocationReference", String("Device.DeviceInfo.Location.1."));
  f("Enable", Bool(g.status != "Disabled"));
  std::string status(base::TrimSpace(g.status));
  f("Status", String(status.empty() ? gnssStatusFromFix(g.fix) : status));
  std::string proto(base::TrimSpace(g.protocol));
  // The protocol falls back to the source and then to "unknown", so the field is always written.
  if (proto.empty()) proto = std::string(base::TrimSpace(g.source));
  f("Protocol", String(proto.empty() ? "unknown" : proto));
  if (!g.modemPath.empty()) f("ModemPath", String(g.modemPath));
  if (!(g.lat == 0 && g.lon == 0)) {
    f("Latitude", Float(g.lat));
    f("Longitude", Float(g.lon));
  }
  // A NaN is "not 0" and is written, as any other value.
  if (g.alt != 0) f("Altitude", Float(g.alt));
  if (g.speed != 0) f("SpeedKPH", Float(g.speed));
  if (g.course != 0) f("Course", Float(g.course));
  if (g.hdop != 0) f("HDOP", Float(g.hdop));
  if (!g.fixQuality.empty()) f("FixQuality", String(g.fixQuality));
  if (g.satellites > 0) f("SatellitesUsed", Uint(static_cast<uint64_t>(g.satellites)));
  if (g.satellitesInView > 0) f("SatellitesInView", Uint(static_cast<uint64_t>(g.satellitesInView)));
  if (g.utc != base::kZeroTime) f("UTC", Time(g.utc));
  if (g.timestamp != base::kZeroTime) f("LastFixTime", Time(g.timestamp));
  if (!g.rawLocation.empty()) f("RawLocation", String(g.rawLocation));
  for (const char* s : {"GGA", "RMC", "GSA", "GSV"}) {
    auto it = g.nmea.find(s);
    if (it == g.nmea.end()) continue;
    std::string v(base::TrimSpace(it->second));
    // The sentence type becomes part of the field name, such as RawGGA.
    if (!v.empty()) f((std::string("Raw") + s).c_str(), String(v));
  }
}

std::string formatLocationDataObject(const gpsInfo& g, base::TimePoint now) {
  base::TimePoint t = g.timestamp;
  if (t == base::kZeroTime) {
    t = now != base::kZeroTime ? now
                               : std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  // The order is latitude, longitude, height, as EPSG 4979 defines it. For 48.1, 11.5 and 520 the
  // text is "48.100000 11.500000 520.0"; an altitude of 0 is left out.
  std::string pos = base::Sprintf("%.6f %.6f", g.lat, g.lon);
  if (g.alt != 0) pos += base::Sprintf(" %.1f", g.alt);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"pres:rodiravo\">"
         "<tuple id=\"gps\"><status>"
         "<geopriv xmlns=\"urn:ietf:params:xml:ns:pidf:geopriv10\"><location-info>"
         "<Point xmlns=\"http://www.opengis.net/gml\" srsName=\"urn:ogc:def:crs:EPSG::4979\"><pos>" +
         pos +
         "</pos></Point></location-info><usage-rules/><method>GPS</method></geopriv>"
         "</status><timestamp>" +
         base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t)) + "</timestamp></tuple></presence>";
}

void appendGPSInfo(Message* msg, const gpsInfo* g, base::TimePoint now) {
  if (!msg || !g) return;
  appendGNSSFields(*msg, *g);
  // Without a position the receiver's fields have still been written, but no location entry is
  // announced.
  if (g->lat == 0 && g->lon == 0) return;
  appendField(*msg, "Device.DeviceInfo.LocationNumberOfEntries", Uint(1));
  const std::string p = "Device.DeviceInfo.Location.1.";
  appendField(*msg, p + "Source", String("GPS"));
  if (g->timestamp != base::kZeroTime) appendField(*msg, p + "AcquiredTime", Time(g->timestamp));
  appendField(*msg, p + "DataObject", String(formatLocationDataObject(*g, now)));
}

}  // namespace rodiravo::nusp::platforms
