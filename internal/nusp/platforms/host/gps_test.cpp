/*
 * Checks the text side of GNSS readings: status text parsed into a reading, gpsd reports folded
 * into one, and a reading written out as message fields and a location document. No socket or file
 * is involved; the inputs are literals and the tests share no changing state. Parsing and folding
 * produce the same gpsInfo that the writer tests fill by hand, so units and spellings such as km/h
 * and Fix3D have to agree across them.
 */
#include "internal/nusp/platforms/host/gps.hpp"

#include <gtest/gtest.h>

#include "internal/base/timefmt.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using namespace std::chrono_literals;

// The time of the read as passed to the parser, which a reading takes when its text has no usable
// time.
const base::TimePoint kRead = *base::ParseRFC3339("2026-03-01T12:00:00Z");

TEST(GPSStatus, ParseTable) {
  // With some false a null reading is expected and the columns after it are ignored.
  struct Case {
    const char* text;
    bool some;
    double lat, lon, alt, speed;
    int64_t sats;
    const char* fix;
    const char* status;
  };
  // Two forms are covered: one comma-separated line, where position 0, 0 counts, and key=value
  // lines, where it gives no reading. An empty lat falls through to latitude, but a malformed one
  // ends the parse without a reading. A trailing unit is cut, so 120m is 120; a count that is no
  // number gives 0 and one too large stops at INT64_MAX.
  const Case cases[] = {
      {"latitude=- 33.86, longitude=151.2, altitude=58", true, -33.86, 151.2, 58, 0, 0, "2D", "Fix2D"},
      {"latitude=0, longitude=0, altitude=0", true, 0, 0, 0, 0, 0, "2D", "Fix2D"},
      {"latitude=1,longitude=2,altitude=3 extra", true, 1, 2, 3, 0, 0, "2D", "Fix2D"},
      {"lat=0\nlon=0\n", false, 0, 0, 0, 0, 0, "", ""},
      {"lat=1\nlon=2\nalt=120m\nsats=abc\nspeed=12.5\n", true, 1, 2, 120, 12.5, 0, "2D", "Fix2D"},
      {"lat=\nlatitude=12.5\nlng=3\n", true, 12.5, 3, 0, 0, 0, "2D", "Fix2D"},
      {"lat=x\nlatitude=12.5\nlon=3\n", false, 0, 0, 0, 0, 0, "", ""},
      {"lat=1\nlon=2\nfix=1\n", true, 1, 2, 0, 0, 0, "1", "Unknown"},
      {"lat=1\nlon=2\nmode=3d\nused=7\n", true, 1, 2, 0, 0, 7, "3d", "Fix3D"},
      {" LAT = \"1.5\" \nlon='2'\nsatellites=99999999999999999999\n", true, 1.5, 2, 0, 0, INT64_MAX, "2D", "Fix2D"},
      {"lat=1\nlon=2\nstatus=no fix\n", true, 1, 2, 0, 0, 0, "no fix", "NoFix"},
      {"no position here\n", false, 0, 0, 0, 0, 0, "", ""},
      // Out-of-range numbers become infinities, which give no reading.
      {"lat=1e999\nlon=2\n", false, 0, 0, 0, 0, 0, "", ""},
      {"lat=1\nlon=2\nalt=-1e999\n", false, 0, 0, 0, 0, 0, "", ""},
      {"latitude=1e999, longitude=2, altitude=3", false, 0, 0, 0, 0, 0, "", ""},
      {"lat=0x10\nlon=2\n", false, 0, 0, 0, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto g = parseGPSStatus(c.text, kRead);
    ASSERT_EQ(g != nullptr, c.some) << c.text;
    if (!g) continue;
    EXPECT_DOUBLE_EQ(g->lat, c.lat) << c.text;
    EXPECT_DOUBLE_EQ(g->lon, c.lon) << c.text;
    EXPECT_DOUBLE_EQ(g->alt, c.alt) << c.text;
    EXPECT_DOUBLE_EQ(g->speed, c.speed) << c.text;
    EXPECT_EQ(g->satellites, c.sats) << c.text;
    EXPECT_EQ(g->fix, c.fix) << c.text;
    EXPECT_EQ(g->status, c.status) << c.text;
  }
  EXPECT_EQ(parseGPSStatus("lat=1\nlon=2\ntime=yesterday\n", kRead)->timestamp, kRead);
  // 03:04:05.5 at +01:00 is 02:04:05.5 UTC; the fraction is kept.
  EXPECT_EQ(parseGPSStatus("lat=1\nlon=2\ntimestamp=2026-01-02T03:04:05.5+01:00\n", kRead)->timestamp,
            *base::ParseRFC3339("2026-01-02T02:04:05.5Z"));
  // Surrounding blanks and case do not matter; an empty fix is Unknown rather than NoFix.
  for (auto [fix, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {" none ", "NoFix"}, {"0", "NoFix"}, {"NOFIX", "NoFix"}, {"fix2d", "Fix2D"}, {"FIX3D", "Fix3D"}, {"", "Unknown"}}) {
    EXPECT_EQ(gnssStatusFromFix(fix), want) << fix;
  }
}

TEST(GPSDReports, FoldedIntoTheReading) {
  gpsInfo g;
  g.fix = "none";
  applyGPSDReport(g, R"({"class":"TPV","mode":3,"lat":1.5,"lon":2.5,"alt":30.5,"speed":10,"time":"2026-03-01T12:00:01.000Z"})");
  applyGPSDReport(g, R"({"class":"SKY","satellites":[{"PRN":1,"used":true},{"PRN":2,"used":false},{"PRN":3,"used":true}]})");
  applyGPSDReport(g, R"({"class":"SKY","satellites":[{"PRN":1,"used":true},{"PRN":3,"used":true},{"PRN":4,"used":true}]})");
  EXPECT_EQ(g.fix, "3D");
  // gpsd reports metres per second: 10 times 3.6 is 36 km/h.
  EXPECT_DOUBLE_EQ(g.speed, 36);
  EXPECT_EQ(g.satellites, 3);  // the last report's count, not a sum
  // Mode 1 keeps the fix; position and time follow the last report.
  applyGPSDReport(g, R"({"class":"TPV","mode":1,"lat":1.25,"lon":2.25,"altMSL":12})");
  EXPECT_EQ(g.fix, "3D");
  EXPECT_DOUBLE_EQ(g.lat, 1.25);
  // The last report has no alt, so altMSL supplies the height.
  EXPECT_DOUBLE_EQ(g.alt, 12);
  // That report has no time either, and the earlier 12:00:01 is not kept beside the new position.
  EXPECT_EQ(g.timestamp, base::kZeroTime);
  // Other classes, bad JSON and deep nesting change nothing.
  const gpsInfo before = g;
  for (const char* line : {R"({"class":"VERSION","release":"3.22"})", "{not json", R"({"class":"TPV","lat":[[[[[[[[[[1]]]]]]]]]]})",
                           R"({"class":7})", "[]"}) {
    applyGPSDReport(g, line);
  }
  EXPECT_EQ(g.lat, before.lat);
  EXPECT_EQ(g.satellites, before.satellites);
}

// Flattens a message for comparison; when a path occurs twice the later value wins.
std::map<std::string, std::string> fields(const Message& m) {
  std::map<std::string, std::string> out;
  for (const auto& f : m.Fields()) out[f.Path] = ValueToString(f.Val);
  return out;
}

TEST(GNSSWriter, LocationDocument) {
  gpsInfo g;
  g.lat = -33.8688;
  g.lon = 151.2093;
  g.alt = 58;
  g.timestamp = *base::ParseRFC3339("2026-03-01T14:00:00.75+02:00");
  // Six decimals for the position and one for the height; 14:00:00.75 at +02:00 becomes 12:00:00Z,
  // with the fraction dropped.
  EXPECT_EQ(formatLocationDataObject(g),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><presence xmlns=\"urn:ietf:params:xml:ns:pidf\" "
            "entity=\"pres:rodiravo\"><tuple id=\"gps\"><status><geopriv "
            "xmlns=\"urn:ietf:params:xml:ns:pidf:geopriv10\"><location-info><Point xmlns=\"http://www.opengis.net/gml\" "
            "srsName=\"urn:ogc:def:crs:EPSG::4979\"><pos>-33.868800 151.209300 58.0</pos></Point></location-info>"
            "<usage-rules/><method>GPS</method></geopriv></status><timestamp>2026-03-01T12:00:00Z</timestamp></tuple>"
            "</presence>");
  // A height of 0 drops the third coordinate, and a zero timestamp makes the document use the time
  // passed in.
  g.alt = 0;
  g.timestamp = base::kZeroTime;
  const auto doc = formatLocationDataObject(g, kRead);
  EXPECT_NE(doc.find("<pos>-33.868800 151.209300</pos>"), std::string::npos);
  EXPECT_NE(doc.find("<timestamp>2026-03-01T12:00:00Z</timestamp>"), std::string::npos);
}

TEST(GNSSWriter, ReceiverAndLocationFields) {
  const std::string R = "Device.NUSP_GNSS.Receiver.1.", L = "Device.DeviceInfo.Location.1.";
  gpsInfo g;
  g.lat = 1.5;
  g.lon = 2.5;
  g.alt = 30;
  g.speed = 36;
  g.satellites = 7;
  g.fix = "3D";
  g.status = "Fix3D";
  g.source = g.protocol = "gpsd";
  g.timestamp = kRead;
  // Raw sentences are trimmed, and one that is then empty, like RMC here, gets no field.
  g.nmea = {{"GGA", " $GPGGA,1 "}, {"RMC", " "}};
  Message m;
  appendField(m, "Device.NUSP_GNSS.ReceiverNumberOfEntries", Uint(2));  // the cellular collector's
  appendGPSInfo(&m, &g, kRead);
  auto f = fields(m);
  const std::map<std::string, std::string> want = {
      {"Device.NUSP_GNSS.ReceiverNumberOfEntries", "1"},
      {R + "Alias", "cpe-gnss-1"},
      {R + "LocationReference", "Device.DeviceInfo.Location.1."},
      {R + "Enable", "true"},
      {R + "Status", "Fix3D"},
      {R + "Protocol", "gpsd"},
      {R + "Latitude", "1.5"},
      {R + "Longitude", "2.5"},
      {R + "Altitude", "30"},
      {R + "SpeedKPH", "36"},
      {R + "SatellitesUsed", "7"},
      {R + "LastFixTime", "2026-03-01T12:00:00Z"},
      {R + "RawGGA", "$GPGGA,1"},
      {"Device.DeviceInfo.LocationNumberOfEntries", "1"},
      {L + "Source", "GPS"},
      {L + "AcquiredTime", "2026-03-01T12:00:00Z"},
      {L + "DataObject", formatLocationDataObject(g)},
  };
  EXPECT_EQ(f, want);

  // At 0, 0 from a file: the receiver without position, no location row.
  gpsInfo z;
  // The match is exact: Disabled turns Enable off, while the lower-case disabled further down
  // leaves it true.
  z.status = "Disabled";
  Message m2;
  appendGPSInfo(&m2, &z);
  auto f2 = fields(m2);
  EXPECT_EQ(f2[R + "Enable"], "false");
  EXPECT_EQ(f2[R + "Protocol"], "unknown");
  EXPECT_EQ(f2.count(R + "Latitude") + f2.count("Device.DeviceInfo.LocationNumberOfEntries") +
                f2.count(R + "LastFixTime") + f2.count(R + "SpeedKPH") + f2.count(R + "SatellitesUsed"),
            0u);
  // With an empty status the fix decides, and with no protocol the trimmed source takes its place.
  z.status = "";
  z.fix = "2D";
  z.source = " file ";
  Message m3;
  appendGPSInfo(&m3, &z);
  EXPECT_EQ(fields(m3)[R + "Status"], "Fix2D");
  EXPECT_EQ(fields(m3)[R + "Protocol"], "file");
  z.status = "disabled";
  appendGPSInfo(&m3, &z);
  EXPECT_EQ(fields(m3)[R + "Enable"], "true");
  // A null message or reading must be ignored; the test only needs these calls to return.
  appendGPSInfo(nullptr, &z);
  appendGPSInfo(&m3, nullptr);
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
