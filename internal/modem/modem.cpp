/*
 * Turns modem records into ordered JSON and back, gives enumeration values their display text, and
 * supplies a controller that reports no modem. Encoding goes through to_json overloads, so an Info
 * pulls in its signal, carrier and neighbor records by itself. Decoding wraps a JSON object in a
 * reader, which fills a record field by field over its defaults and remembers the first failure;
 * the decoders test for it once, at the end. A key added to an encoder needs a matching read in
 * the decoder, or its value is lost on the way back.
 */
#include "internal/modem/modem.hpp"

#include <limits>
#include <string_view>

#include "internal/base/format.hpp"

namespace rodiravo::modem {

// The enumeration is backed by int64_t, so a decoded number such as 11 can be held without being
// listed; the default branch gives it the same text as Unknown.
std::string String(Technology t) {
  switch (t) {
    case Technology::GSM: return "GSM";
    case Technology::GPRS: return "GPRS";
    case Technology::EDGE: return "EDGE";
    case Technology::UMTS: return "UMTS";
    case Technology::HSPA: return "HSPA";
    case Technology::HSPAPlus: return "HSPA+";
    case Technology::LTE: return "LTE";
    case Technology::LTEA: return "LTE-A";
    case Technology::NR5G: return "NR5G";
    case Technology::NR5GNSA: return "NR5G-NSA";
    default: return "Unknown";
  }
}

std::string Generation(Technology t) {
  switch (t) {
    case Technology::GSM: case Technology::GPRS: case Technology::EDGE: return "2G";
    case Technology::UMTS: case Technology::HSPA: case Technology::HSPAPlus: return "3G";
    case Technology::LTE: case Technology::LTEA: return "4G";
    case Technology::NR5G: case Technology::NR5GNSA: return "5G";
    // Covers Unknown and unlisted numbers; the result is empty here, where String would give
    // "Unknown".
    default: return "";
  }
}

std::string String(RegistrationStatus s) {
  switch (s) {
    case RegistrationStatus::Home: return "Home";
    case RegistrationStatus::Searching: return "Searching";
    case RegistrationStatus::Denied: return "Denied";
    case RegistrationStatus::Roaming: return "Roaming";
    // Takes NotRegistered (0), the listed value Unknown (4) and unlisted numbers alike, so the
    // text cannot be turned back into the number.
    default: return "Not Registered";
  }
}

std::string String(SIMStatus s) {
  switch (s) {
    case SIMStatus::Ready: return "Ready";
    case SIMStatus::PINLocked: return "PIN Locked";
    case SIMStatus::Error: return "Error";
    default: return "Absent";
  }
}

namespace {

using oj = nlohmann::ordered_json;

std::string timeText(base::TimePoint t) { return base::FormatRFC3339Nano(t); }

// JSON carries enumerations as their numbers, not their texts, so an unlisted value survives
// encoding and decoding unchanged.
template <class E>
int64_t num(E e) {
  return static_cast<int64_t>(e);
}

// Field readers over one object; the first wrong type is kept as the error.
struct reader {
  // Held by reference: the JSON value must outlive the reader, and the pointers from at() point
  // into it.
  const nlohmann::json& j;
  base::Error err;
  // Common gate of the field readers. A missing key, an explicit null and an earlier failure all
  // give nullptr, and the readers then leave their output as it was, which is how defaults
  // survive.
  const nlohmann::json* at(const char* key) {
    if (err) return nullptr;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void fail(const char* key) {
    if (!err) err = base::Errorf("modem: field %q: wrong type", key);
  }
  void str(const char* key, std::string& out) {
    // Both arms of the conditional must have type void, hence the cast around the assignment;
    // boolean and f64 use the same form.
    if (auto v = at(key)) v->is_string() ? void(out = v->get<std::string>()) : fail(key);
  }
  void boolean(const char* key, bool& out) {
    if (auto v = at(key)) v->is_boolean() ? void(out = v->get<bool>()) : fail(key);
  }
  void i64(const char* key, int64_t& out) {
    if (auto v = at(key)) {
      // Non-negative integers from parsed text are stored as unsigned. One above INT64_MAX, such
      // as 9223372036854775808, would turn negative in the conversion, so it is refused; 5.0 is
      // refused too because it is a floating-point value.
      if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))) {
        out = v->get<int64_t>();
      } else {
        fail(key);
      }
    }
  }
  // Reads into an unsigned field of type U and refuses what does not fit instead of truncating:
  // for uint16_t, 65535 passes while 70000 fails, where a plain cast would have stored 4464.
  template <class U>
  void u(const char* key, U& out) {
    if (auto v = at(key)) {
      if (v->is_number_unsigned() && v->get<uint64_t>() <= std::numeric_limits<U>::max()) {
        out = static_cast<U>(v->get<uint64_t>());
      } else if (v->is_number_integer() && v->get<int64_t>() == 0) {
        // A zero held as a signed integer, which parsing -0 gives, lands here because the unsigned
        // test above rejects it.
        out = 0;
      } else {
        fail(key);
      }
    }
  }
  // Whole numbers are accepted too, so 48 is read as 48.0.
  void f64(const char* key, double& out) {
    if (auto v = at(key)) v->is_number() ? void(out = v->get<double>()) : fail(key);
  }
  template <class E>
  void en(const char* key, E& out) {
    // Seeded with the current value: when i64 finds no key or fails, the cast below writes back
    // what was already there.
    int64_t n = num(out);
    i64(key, n);
    out = static_cast<E>(n);
  }
  void time(const char* key, base::TimePoint& out) {
    if (auto v = at(key)) {
      if (!v->is_string()) return fail(key);
      auto t = base::ParseRFC3339(v->get<std::string>());
      if (!t) return fail(key);
      out = *t;
    }
  }
};

void readSignal(reader& r, SignalQuality& s) {
  r.i64("rssi", s.RSSI), r.i64("rsrp", s.RSRP), r.i64("rsrq", s.RSRQ), r.i64("sinr", s.SINR);
  r.i64("rscp", s.RSCP), r.i64("ecio", s.ECIO), r.i64("csq", s.CSQ), r.i64("bars", s.Bars);
}

// Reads an array of objects, with a fresh reader for each element visited and a callback that
// fills it. A failure inside an element stops the list and is copied to the outer reader, so a bad
// pci is reported as field "pci", while an element that is no object is reported under the list's
// key. Elements before the failure stay in out, so callers must discard the record on error.
template <class T, class F>
void readList(reader& r, const char* key, std::vector<T>& out, F&& one) {
  auto v = r.at(key);
  if (!v) return;
  if (!v->is_array()) return r.fail(key);
  out.clear();
  for (const auto& e : *v) {
    if (!e.is_object()) return r.fail(key);
    reader er{e, {}};
    T x;
    one(er, x);
    if (er.err) {
      r.err = er.err;
      return;
    }
    out.push_back(std::move(x));
  }
}

}  // namespace

// A braced list of pairs that each start with a string becomes a JSON object, and ordered_json
// keeps the keys in the order written.
void to_json(oj& j, const SignalQuality& v) {
  j = oj{{"rssi", v.RSSI}, {"rsrp", v.RSRP}, {"rsrq", v.RSRQ}, {"sinr", v.SINR},
         {"rscp", v.RSCP}, {"ecio", v.ECIO}, {"csq", v.CSQ},   {"bars", v.Bars}};
}

void to_json(oj& j, const CarrierInfo& v) {
  j = oj{{"role", v.Role}, {"rat", v.RAT},   {"band", v.Band}, {"earfcn", v.EARFCN},
         {"pci", v.PCI},   {"bandwidth", v.Bandwidth}, {"rsrp", v.RSRP}, {"rsrq", v.RSRQ},
         {"sinr", v.SINR}, {"cell_id", v.CellID}, {"tac", v.TAC}};
  if (!v.Raw.empty()) j["raw"] = v.Raw;
}

void to_json(oj& j, const NeighborCell& v) {
  j = oj{{"rat", v.RAT}, {"relation", v.Relation}, {"frequency", v.Frequency}, {"pci", v.PCI},
         {"rsrp", v.RSRP}, {"rsrq", v.RSRQ}};
  if (!v.Raw.empty()) j["raw"] = v.Raw;
}

void to_json(oj& j, const GNSSInfo& v) {
  j = oj::object();
  j["enabled"] = v.Enabled;
  j["status"] = v.Status;
  j["latitude"] = v.Latitude;
  j["longitude"] = v.Longitude;
  j["altitude"] = v.Altitude;
  j["speed_kph"] = v.SpeedKPH;
  j["course"] = v.Course;
  j["hdop"] = v.HDOP;
  j["fix_quality"] = v.FixQuality;
  j["satellites_used"] = v.SatellitesUsed;
  j["satellites_in_view"] = v.SatellitesInView;
  j["utc"] = timeText(v.UTC);
  j["last_fix_time"] = timeText(v.LastFixTime);
  j["raw_location"] = v.RawLocation;
  if (!v.NMEA.empty()) j["nmea"] = v.NMEA;
  j["modem_path"] = v.ModemPath;
  j["protocol"] = v.Protocol;
}

void to_json(oj& j, const Info& v) {
  j = oj::object();
  j["model"] = v.Model;
  j["manufacturer"] = v.Manufacturer;
  j["revision"] = v.Revision;
  j["imei"] = v.IMEI;
  j["imsi"] = v.IMSI;
  j["iccid"] = v.ICCID;
  j["msisdn"] = v.MSISDN;
  j["status"] = num(v.Status);
  j["operator"] = v.Operator;
  j["operator_mcc"] = v.OperatorMCC;
  j["operator_mnc"] = v.OperatorMNC;
  j["technology"] = num(v.Technology);
  // The null written below for an empty list counts as a missing key in at(), so decoding gives an
  // empty list again.
  oj techs = oj::array();
  for (auto t : v.SupportedTechnologies) techs.push_back(num(t));
  // An absent list is null, as the record's readers expect.
  j["supported_technologies"] = v.SupportedTechnologies.empty() ? oj(nullptr) : techs;
  j["preferred_technology"] = num(v.PreferredTechnology);
  j["nr_mode"] = v.NRMode;
  j["band"] = v.Band;
  j["cell_id"] = v.CellID;
  j["lac"] = v.LAC;
  j["tac"] = v.TAC;
  j["signal"] = v.Signal;
  j["connected"] = v.Connected;
  j["apn"] = v.APN;
  j["ip_address"] = v.IPAddress;
  j["ipv6_address"] = v.IPv6Address;
  j["dns1"] = v.DNS1;
  j["dns2"] = v.DNS2;
  j["ip_version"] = v.IPVersion;
  j["tx_bytes"] = v.TxBytes;
  j["rx_bytes"] = v.RxBytes;
  j["tx_packets"] = v.TxPackets;
  j["rx_packets"] = v.RxPackets;
  j["tx_errors"] = v.TxErrors;
  j["rx_errors"] = v.RxErrors;
  j["tx_dropped"] = v.TxDropped;
  j["rx_dropped"] = v.RxDropped;
  j["tx_multicast_packets"] = v.TxMulticastPackets;
  j["rx_multicast_packets"] = v.RxMulticastPackets;
  j["tx_broadcast_packets"] = v.TxBroadcastPackets;
  j["rx_broadcast_packets"] = v.RxBroadcastPackets;
  j["rx_unknown_proto_packets"] = v.RxUnknownProtoPackets;
  j["upstream_max_bit_rate"] = v.UpstreamMaxBitRate;
  j["downstream_max_bit_rate"] = v.DownstreamMaxBitRate;
  if (!v.CarrierAggregation.empty()) j["carrier_aggregation"] = v.CarrierAggregation;
  if (!v.NeighborCells.empty()) j["neighbor_cells"] = v.NeighborCells;
  // Zero doubles as no value in this field and the two timing advances: it is left out, and
  // decoding without the key yields the default 0 again.
  if (v.TemperatureC != 0) j["temperature_c"] = v.TemperatureC;
  if (v.LTETimingAdvance != 0) j["lte_timing_advance"] = v.LTETimingAdvance;
  if (v.NR5GTimingAdvance != 0) j["nr5g_timing_advance"] = v.NR5GTimingAdvance;
  j["sms_storage_location"] = v.SMSStorageLocation;
  j["sms_storage_capacity"] = v.SMSStorageCapacity;
  j["sms_storage_used"] = v.SMSStorageUsed;
  j["sim_status"] = num(v.SIMStatus);
  j["sim_slot"] = v.SIMSlot;
  j["modem_functionality"] = v.ModemFunctionality;
  j["interface"] = v.Interface;
  j["protocol"] = v.Protocol;
  j["collected_at"] = timeText(v.CollectedAt);
}

base::Result<Info> InfoFromJSON(const nlohmann::json& j) {
  // Needed because find() on a non-object simply finds nothing: without this test, [] would decode
  // as an Info full of defaults.
  if (!j.is_object()) return base::Error::New("modem: info must be a JSON object");
  Info v;
  reader r{j, {}};
  r.str("model", v.Model), r.str("manufacturer", v.Manufacturer), r.str("revision", v.Revision);
  r.str("imei", v.IMEI), r.str("imsi", v.IMSI), r.str("iccid", v.ICCID), r.str("msisdn", v.MSISDN);
  r.en("status", v.Status);
  r.str("operator", v.Operator), r.str("operator_mcc", v.OperatorMCC), r.str("operator_mnc", v.OperatorMNC);
  r.en("technology", v.Technology);
  if (auto t = r.at("supported_technologies")) {
    if (!t->is_array()) {
      r.fail("supported_technologies");
    } else {
      for (const auto& e : *t) {
        if (!e.is_number_integer()) {
          r.fail("supported_technologies");
          break;
        }
        v.SupportedTechnologies.push_back(static_cast<Technology>(e.get<int64_t>()));
      }
    }
  }
  r.en("preferred_technology", v.PreferredTechnology);
  r.str("nr_mode", v.NRMode), r.str("band", v.Band);
  r.u("cell_id", v.CellID), r.u("lac", v.LAC), r.u("tac", v.TAC);
  if (auto s = r.at("signal")) {
    if (!s->is_object()) {
      r.fail("signal");
    } else {
      // The nested object has its own reader, so a bad rssi is reported as field "rssi" without
      // mention of signal.
      reader sr{*s, {}};
      readSignal(sr, v.Signal);
      if (sr.err) r.err = sr.err;
    }
  }
  r.boolean("connected", v.Connected);
  r.str("apn", v.APN), r.str("ip_address", v.IPAddress), r.str("ipv6_address", v.IPv6Address);
  r.str("dns1", v.DNS1), r.str("dns2", v.DNS2);
  r.i64("ip_version", v.IPVersion);
  r.u("tx_bytes", v.TxBytes), r.u("rx_bytes", v.RxBytes), r.u("tx_packets", v.TxPackets);
  r.u("rx_packets", v.RxPackets), r.u("tx_errors", v.TxErrors), r.u("rx_errors", v.RxErrors);
  r.u("tx_dropped", v.TxDropped), r.u("rx_dropped", v.RxDropped);
  r.u("tx_multicast_packets", v.TxMulticastPackets), r.u("rx_multicast_packets", v.RxMulticastPackets);
  r.u("tx_broadcast_packets", v.TxBroadcastPackets), r.u("rx_broadcast_packets", v.RxBroadcastPackets);
  r.u("rx_unknown_proto_packets", v.RxUnknownProtoPackets);
  r.u("upstream_max_bit_rate", v.UpstreamMaxBitRate), r.u("downstream_max_bit_rate", v.DownstreamMaxBitRate);
  // The keys cell_id and tac hold text in a carrier record but unsigned numbers in Info, so they
  // need different readers here.
  readList(r, "carrier_aggregation", v.CarrierAggregation, [](reader& c, CarrierInfo& x) {
    c.str("role", x.Role), c.str("rat", x.RAT), c.str("band", x.Band), c.u("earfcn", x.EARFCN), c.u("pci", x.PCI);
    c.str("bandwidth", x.Bandwidth), c.i64("rsrp", x.RSRP), c.i64("rsrq", x.RSRQ), c.i64("sinr", x.SINR);
    c.str("cell_id", x.CellID), c.str("tac", x.TAC), c.str("raw", x.Raw);
  });
  readList(r, "neighbor_cells", v.NeighborCells, [](reader& c, NeighborCell& x) {
    c.str("rat", x.RAT), c.str("relation", x.Relation), c.u("frequency", x.Frequency), c.u("pci", x.PCI);
    c.i64("rsrp", x.RSRP), c.i64("rsrq", x.RSRQ), c.str("raw", x.Raw);
  });
  r.i64("temperature_c", v.TemperatureC), r.i64("lte_timing_advance", v.LTETimingAdvance);
  r.i64("nr5g_timing_advance", v.NR5GTimingAdvance);
  r.str("sms_storage_location", v.SMSStorageLocation);
  r.u("sms_storage_capacity", v.SMSStorageCapacity), r.u("sms_storage_used", v.SMSStorageUsed);
  r.en("sim_status", v.SIMStatus);
  r.i64("sim_slot", v.SIMSlot);
  r.str("modem_functionality", v.ModemFunctionality), r.str("interface", v.Interface), r.str("protocol", v.Protocol);
  r.time("collected_at", v.CollectedAt);
  // After a failure the remaining reads did nothing, so this is the first bad field in the order
  // read above, not in the order of the JSON text.
  if (r.err) return r.err;
  return v;
}

base::Result<GNSSInfo> GNSSInfoFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Error::New("modem: GNSS reading must be a JSON object");
  GNSSInfo v;
  reader r{j, {}};
  r.boolean("enabled", v.Enabled), r.str("status", v.Status);
  r.f64("latitude", v.Latitude), r.f64("longitude", v.Longitude), r.f64("altitude", v.Altitude);
  r.f64("speed_kph", v.SpeedKPH), r.f64("course", v.Course), r.f64("hdop", v.HDOP);
  r.str("fix_quality", v.FixQuality);
  r.i64("satellites_used", v.SatellitesUsed), r.i64("satellites_in_view", v.SatellitesInView);
  r.time("utc", v.UTC), r.time("last_fix_time", v.LastFixTime);
  r.str("raw_location", v.RawLocation);
  // An object of string values; one value of another type fails the whole reading under the key
  // nmea, whatever its inner key was.
  if (auto n = r.at("nmea")) {
    if (!n->is_object()) {
      r.fail("nmea");
    } else {
      for (auto it = n->begin(); it != n->end(); ++it) {
        if (!it->is_string()) {
          r.fail("nmea");
          break;
        }
        v.NMEA[it.key()] = it->get<std::string>();
      }
    }
  }
  r.str("modem_path", v.ModemPath), r.str("protocol", v.Protocol);
  if (r.err) return r.err;
  return v;
}

namespace {

// Finds no modem and offers no commands.
class stubController final : public Controller {
 public:
  base::Error Close() override { return {}; }
  base::Error Connect(const std::string&, const std::string&) override { return unsupported(); }
  base::Error Disconnect(const std::string&) override { return unsupported(); }
  base::Result<std::vector<std::string>> Discover() override { return std::vector<std::string>{}; }
  // Fails instead of returning an empty optional, which the interface reserves for a path the
  // caller should skip.
  base::Result<std::optional<Info>> GetInfo(const std::string&) override { return unsupported(); }
  base::Result<SignalQuality> GetSignal(const std::string&) override { return unsupported(); }

 private:
  static base::Error unsupported() { return base::Error::New("modem: not supported on this platform"); }
};

}  // namespace

// The caller owns the new instance. Its class does not derive from ControlController, so a
// dynamic_cast to that type gives nullptr.
std::unique_ptr<Controller> New() { return std::make_unique<stubController>(); }

}  // namespace rodiravo::modem
