/*
 * Checks the stub controller, the enumeration texts and both JSON decoders against fixed
 * expectations. The round trips encode a record, print it to text and parse it again before
 * decoding, so the decoder sees numbers in the form the parser stores them; operator== then
 * compares all fields at once. The error cases compare whole messages, so rewording an error in
 * the code breaks them.
 */
#include "internal/modem/modem.hpp"

#include <gtest/gtest.h>

namespace rodiravo::modem {
namespace {

TEST(Modem, StubFindsNothingAndRefusesReads) {
  auto c = New();
  auto d = c->Discover();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->empty());
  for (const char* path : {"", "/dev/cdc-wdm0", "/org/freedesktop/ModemManager1/Modem/0", "wwan0"}) {
    auto i = c->GetInfo(path);
    ASSERT_FALSE(i) << path;
    EXPECT_EQ(i.error().Text(), "modem: not supported on this platform");
  }
  EXPECT_EQ(dynamic_cast<ControlController*>(c.get()), nullptr);
  // An Error converts to true when it holds a failure, so false here is success.
  EXPECT_FALSE(c->Close());
}

TEST(Modem, EnumerationTexts) {
  // Each number is cast to all three enumerations. 4 is a listed registration value that still
  // reads "Not Registered", while 11 and -1 are listed in none and reach the default branches.
  struct {
    int64_t n;
    const char *tech, *reg, *sim;
  } cases[] = {
      {0, "Unknown", "Not Registered", "Absent"}, {1, "GSM", "Home", "Ready"},
      {2, "GPRS", "Searching", "PIN Locked"},     {3, "EDGE", "Denied", "Error"},
      {4, "UMTS", "Not Registered", "Absent"},    {5, "HSPA", "Roaming", "Absent"},
      {6, "HSPA+", "Not Registered", "Absent"},   {8, "LTE-A", "Not Registered", "Absent"},
      {10, "NR5G-NSA", "Not Registered", "Absent"}, {11, "Unknown", "Not Registered", "Absent"},
      {-1, "Unknown", "Not Registered", "Absent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(static_cast<Technology>(c.n)), c.tech) << c.n;
    EXPECT_EQ(String(static_cast<RegistrationStatus>(c.n)), c.reg) << c.n;
    EXPECT_EQ(String(static_cast<SIMStatus>(c.n)), c.sim) << c.n;
  }
}

TEST(Modem, InfoJSONKeysOmissionsAndRoundTrip) {
  Info empty;
  nlohmann::ordered_json j = empty;
  for (const char* omitted : {"carrier_aggregation", "neighbor_cells", "temperature_c", "lte_timing_advance",
                              "nr5g_timing_advance"}) {
    EXPECT_FALSE(j.contains(omitted)) << omitted;
  }
  EXPECT_EQ(j.begin().key(), "model");
  EXPECT_EQ(j["collected_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["sim_status"], 0);

  Info v;
  v.IMEI = "490154203237518";
  v.Status = RegistrationStatus::Roaming;
  v.Technology = Technology::NR5GNSA;
  v.SupportedTechnologies = {Technology::LTE, Technology::NR5G};
  // Largest value the 16-bit field holds; the TAC below is above INT32_MAX, so signed 32-bit
  // handling would show up.
  v.LAC = 65535;
  v.TAC = 4000000000u;
  v.Signal.RSRP = -95;
  v.Signal.Bars = 3;
  v.CarrierAggregation = {{"PCC", "LTE", "B3", 1300, 7, "20MHz", -90, -9, 12, "1a2b", "0x10", "line"}};
  v.NeighborCells = {{"LTE", "intra", 1300, 8, -101, -12, ""}};
  v.TemperatureC = 41;
  v.SIMStatus = SIMStatus::PINLocked;
  // The extra 5 nanoseconds are lost unless the time text keeps full precision.
  v.CollectedAt = base::TimePoint(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(5);
  nlohmann::ordered_json full = v;
  EXPECT_EQ(full["status"], 5);
  EXPECT_EQ(full["technology"], 10);
  EXPECT_EQ(full["carrier_aggregation"][0]["raw"], "line");
  EXPECT_FALSE(full["neighbor_cells"][0].contains("raw"));
  EXPECT_EQ(full["signal"]["rsrp"], -95);
  // Parsing stores the non-negative numbers as unsigned, the form the reader wants for unsigned
  // fields.
  auto back = InfoFromJSON(nlohmann::json::parse(full.dump()));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, v);
}

TEST(Modem, DecodeErrorsNameTheField) {
  // 70000 is too large for the 16-bit lac and -1 has no unsigned form; both count as a wrong type.
  // For the nested signal the message names the inner key.
  struct {
    const char* json;
    const char* err;
  } cases[] = {
      {R"({"imei": 5})", R"(modem: field "imei": wrong type)"},
      {R"({"lac": 70000})", R"(modem: field "lac": wrong type)"},
      {R"({"tx_bytes": -1})", R"(modem: field "tx_bytes": wrong type)"},
      {R"({"signal": {"rssi": "x"}})", R"(modem: field "rssi": wrong type)"},
      {R"({"carrier_aggregation": [1]})", R"(modem: field "carrier_aggregation": wrong type)"},
      {R"({"collected_at": "yesterday"})", R"(modem: field "collected_at": wrong type)"},
      {R"([])", "modem: info must be a JSON object"},
  };
  for (const auto& c : cases) {
    auto r = InfoFromJSON(nlohmann::json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().Text(), c.err);
  }
  // An unknown key is skipped whatever its type, and null counts as missing, so neither is an
  // error.
  auto ok = InfoFromJSON(nlohmann::json::parse(R"({"model": "X", "unknown": [1], "imsi": null})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Model, "X");

  GNSSInfo g;
  g.Status = "Fix";
  g.Latitude = 48.5;
  g.NMEA = {{"GGA", "$GPGGA,..."}};
  nlohmann::ordered_json gj = g;
  auto gb = GNSSInfoFromJSON(nlohmann::json::parse(gj.dump()));
  ASSERT_TRUE(gb);
  EXPECT_EQ(*gb, g);
  EXPECT_FALSE(nlohmann::ordered_json(GNSSInfo{}).contains("nmea"));
}

}  // namespace
}  // namespace rodiravo::modem
