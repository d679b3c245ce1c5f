/*
 * Flattens one reading of the Wi-Fi sampler into message fields: general status first, then
 * numbered rows for radios, stations and uplinks. Radio rows are written before the others because
 * the row numbers given to them become the references in station and uplink rows. Links to the
 * standard Device.WiFi. objects and missing network names are looked up in fields the message
 * already holds, so those must be appended before this code runs. Many values are left out when
 * unknown, so a reader can tell a missing reading from a zero. A history that cannot be written
 * stops the work with an error, and the fields appended until then stay in the message.
 */
#include "internal/nusp/platforms/wifi/wifi_telemetry_writer.hpp"

#include <charconv>
#include <optional>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/common/openwrt_wifi_rules.hpp"
#include "internal/nusp/platforms/wifi/openwrt_wifi_stations.hpp"
#include "internal/nusp/platforms/common/telemetry_fields.hpp"
#include "internal/nusp/platforms/wifi/wifi_modulation.hpp"
#include "internal/nusp/platforms/wifi/wifi_telemetry_sampler.hpp"

namespace rodiravo::nusp::platforms {
namespace {

// Ends with a dot, so row and field names are appended to it directly.
constexpr std::string_view kRoot = "Device.NUSP_WiFiTelemetry.";

Value timeValue(base::Clock::WallTime t) { return Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(t)); }

// Rounds down, so 1999 ns becomes 1 and anything under a microsecond 0. Negative durations give 0,
// since the cast to unsigned would turn them into huge values.
uint64_t latencyMicros(std::chrono::nanoseconds d) { return d.count() <= 0 ? 0 : uint64_t(d.count() / 1000); }

// The first 6 bytes, zero-filled when shorter.
Value mac6(const hardwareAddr& a) {
  std::vector<uint8_t> b(6, 0);
  // The smaller size bounds the copy on both sides: a short address leaves zeros at the end and a
  // longer one is cut after six bytes.
  std::copy_n(a.begin(), std::min<size_t>(a.size(), 6), b.begin());
  return MAC(b);
}

// Trims before cutting to 64 bytes, so leading blanks don't use up the room. Blank input gives an
// empty string, which the callers take as a reason to leave the field out.
std::string sourceText(std::string_view s) { return std::string(base::TrimSpace(s).substr(0, 64)); }

// n of "<head>n.<tail>" exactly; none otherwise.
std::optional<int> rowIndex(std::string_view path, std::string_view head, std::string_view tail) {
  // The length test keeps head and tail from sharing characters. "Device.WiFi.Radio.Name" starts
  // with the radio head and ends with ".Name", but its 22 characters are fewer than the 23 of both
  // parts, and the subtraction below would wrap.
  if (!base::HasPrefix(path, head) || !base::HasSuffix(path, tail) || path.size() <= head.size() + tail.size()) {
    return std::nullopt;
  }
  const std::string_view n = path.substr(head.size(), path.size() - head.size() - tail.size());
  int v = 0;
  auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
  // Requires the number to fill the whole gap. For "Device.WiFi.Radio.1.Stats.Name" parsing stops
  // at the dot after 1, so the deeper path is refused. Overflow is reported through ec, and
  // from_chars accepts a minus sign, hence the last test.
  if (ec != std::errc() || p != n.data() + n.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

void appendLatencyFields(Message& m, const std::string& p, const wifiLatency& l) {
  // Known can be true with no answers at all. The average is then written as 0 beside a success
  // count of 0, so the count has to be read along with the times.
  if (!l.Known) return;
  appendField(m, p + "LatencyAverage", Uint(latencyMicros(l.Avg)));
  appendField(m, p + "LatencyMinimum", Uint(latencyMicros(l.Min)));
  appendField(m, p + "LatencyMaximum", Uint(latencyMicros(l.Max)));
  appendField(m, p + "LatencyJitter", Uint(latencyMicros(l.Jitter)));
  appendField(m, p + "LatencySuccessCount", Uint(uint64_t(std::max(l.Success, 0))));
  appendField(m, p + "LatencyLostCount", Uint(uint64_t(std::max(l.Lost, 0))));
}

void appendAirtimeFields(Message& m, const std::string& p, const wifiAirtime& a) {
  // Each direction has its own flag, so one may appear without the other.
  if (a.TxKnown) appendField(m, p + "TxAirtimePermille", Uint(a.Tx));
  if (a.RxKnown) appendField(m, p + "RxAirtimePermille", Uint(a.Rx));
}

std::map<std::string, int> wifiRadioIndexByName(const Message& m) {
  std::map<std::string, int> out;
  for (const auto& f : m.Fields()) {
    auto n = rowIndex(f.Path, "Device.WiFi.Radio.", ".Name");
    if (!n) continue;
    const std::string name(base::TrimSpace(ValueToString(f.Val)));
    // Blank names are skipped; when two rows share a name, the one later in the message wins.
    if (!name.empty()) out[name] = *n;
  }
  return out;
}

// Maps both radio names and SSID interface names to a Device.WiFi.Radio path. Names and lower
// layers are first collected by row number and joined afterwards, because the message may hold the
// two fields of a row in either order.
std::map<std::string, std::string> wifiRadioReferencesByInterface(const Message& m) {
  std::map<std::string, std::string> out;
  for (const auto& [name, n] : wifiRadioIndexByName(m)) out[name] = base::Sprintf("Device.WiFi.Radio.%d.", n);
  std::map<int, std::string> names, lower;
  for (const auto& f : m.Fields()) {
    if (auto n = rowIndex(f.Path, "Device.WiFi.SSID.", ".Name")) {
      names[*n] = std::string(base::TrimSpace(ValueToString(f.Val)));
    } else if (auto l = rowIndex(f.Path, "Device.WiFi.SSID.", ".LowerLayers")) {
      std::string v(base::TrimSpace(ValueToString(f.Val)));
      // LowerLayers may be a list, possibly written with brackets and quotes; the first item
      // counts. A value of ["Device.WiFi.Radio.2.","x"] is cut at the comma and then stripped to
      // Device.WiFi.Radio.2. with its final dot.
      v = v.substr(0, v.find(','));
      const auto b = v.find_first_not_of("[]\" "), e = v.find_last_not_of("[]\" ");
      // A value made up of nothing but stripped characters has no first position, and substr would
      // throw if given npos.
      v = b == std::string::npos ? "" : v.substr(b, e - b + 1);
      if (base::HasPrefix(v, "Device.WiFi.Radio.")) lower[*l] = v;
    }
  }
  for (const auto& [n, name] : names) {
    auto l = lower.find(n);
    // try_emplace keeps what is there, so a radio's own name wins over an SSID interface of the
    // same name, and the lowest row wins among equal interface names.
    if (!name.empty() && l != lower.end()) out.try_emplace(name, l->second);
  }
  return out;
}

std::map<std::string, std::string> wifiSSIDByInterface(const Message& m) {
  std::map<int, std::string> names, ssids;
  for (const auto& f : m.Fields()) {
    if (auto n = rowIndex(f.Path, "Device.WiFi.SSID.", ".Name")) {
      names[*n] = std::string(base::TrimSpace(ValueToString(f.Val)));
    } else if (auto s = rowIndex(f.Path, "Device.WiFi.SSID.", ".SSID")) {
      // Not trimmed, unlike the interface name, because spaces can be part of a network name.
      ssids[*s] = ValueToString(f.Val);
    }
  }
  std::map<std::string, std::string> out;
  for (const auto& [n, name] : names) {
    auto s = ssids.find(n);
    // Rows are visited in ascending order and assignment overwrites, so the highest row wins when
    // an interface name repeats.
    if (!name.empty() && s != ssids.end() && !s->second.empty()) out[name] = s->second;
  }
  return out;
}

// Writes one uplink row under the prefix p. A radioIndex of 0 means the uplink's radio has no row,
// and the reference is then left out.
void appendWiFiUplinkFields(Message& m, const std::string& p, int radioIndex,
                            const std::map<std::string, std::string>& ssidByInterface, const wifiTelemetryUplink& u) {
  const auto& e = u.Entry;
  appendField(m, p + "Alias", String("uplink-" + u.Interface));
  appendField(m, p + "Interface", String(u.Interface));
  if (radioIndex > 0) appendField(m, p + "Radio", String(base::Sprintf("%sRadio.%d.", kRoot, radioIndex)));
  appendField(m, p + "BSSID", mac6(e.MAC));
  std::string ssid = u.SSID;
  // The link's own SSID comes first; the message's SSID rows are consulted only when it is empty.
  if (ssid.empty()) {
    if (auto it = ssidByInterface.find(u.Interface); it != ssidByInterface.end()) ssid = it->second;
  }
  if (!ssid.empty()) appendField(m, p + "SSID", String(ssid));
  if (u.Frequency > 0) appendField(m, p + "FrequencyMHz", Uint(uint64_t(u.Frequency)));
  if (u.Bandwidth > 0) appendField(m, p + "BandwidthMHz", Uint(uint64_t(u.Bandwidth)));
  // Needs both the flag and a negative value, so a known reading of 0 or more is left out. Station
  // rows look at the sign alone.
  if (e.SignalKnown && e.Signal < 0) appendField(m, p + "SignalStrength", Int(e.Signal));
  if (e.NoiseKnown && e.Noise < 0) appendField(m, p + "Noise", Int(e.Noise));
  if (e.TxRateKnown) appendField(m, p + "TxRateKbps", Uint(e.TxRate));
  if (e.RxRateKnown) appendField(m, p + "RxRateKbps", Uint(e.RxRate));
  if (e.ConnectedTimeKnown) appendField(m, p + "ConnectedTime", Uint(e.ConnectedTime));
  if (u.ThroughputKnown) {
    appendField(m, p + "DownlinkThroughput", Uint(u.Downlink));
    appendField(m, p + "UplinkThroughput", Uint(u.Uplink));
  }
  appendAirtimeFields(m, p, u.Airtime);
  // Byte totals come from the interface's counters, whereas the retransmissions below come from
  // the association entry.
  if (u.Counters.OK) {
    appendField(m, p + "BytesSent", Uint(u.Counters.TxBytes));
    appendField(m, p + "BytesReceived", Uint(u.Counters.RxBytes));
  }
  if (e.TxRetriesKnown) appendField(m, p + "Retransmissions", Uint(e.TxRetries));
  if (auto s = sourceText(e.Source); !s.empty()) appendField(m, p + "Source", String(s));
  appendWiFiModulationFields(m, p, e);
  appendField(m, p + "CollectedAt", timeValue(u.CollectedAt));
}

base::Error appendWiFiTelemetrySnapshotFields(Message& m, const wifiTelemetrySnapshot& s) {
  const std::string root(kRoot);
  // The 60 and the 30 below repeat the sampler's kInterval and kMaxHistory as plain numbers.
  // Changing those constants means changing these too.
  appendField(m, root + "SampleIntervalSeconds", Uint(60));
  appendField(m, root + "HistoryDepth", Uint(30));
  appendField(m, root + "LastError", String(s.LastError.substr(0, 256)));
  appendField(m, root + "LatencyMethod", String(s.LatencyMethod.empty() ? "none" : s.LatencyMethod));
  if (s.LastSample != base::Clock::WallTime{}) appendField(m, root + "LastSampleTime", timeValue(s.LastSample));
  std::string status = "Collecting";
  if (s.Sampled) {
    // Radios outweigh an error: a pass that listed radios but could not measure latency is still
    // Ready, with the reason in LastError. Error is left for a supported system with no radios and
    // an error text.
    status = !s.Supported ? "Unsupported" : (!s.Radios.empty() || s.LastError.empty()) ? "Ready" : "Error";
  }
  appendField(m, root + "Status", String(status));
  // Before the first pass the row counts are left out altogether, so nobody reads them as zero
  // radios or stations.
  if (!s.Sampled) return {};
  appendField(m, root + "RadioNumberOfEntries", Uint(s.Radios.size()));
  appendField(m, root + "StationNumberOfEntries", Uint(s.Stations.size()));
  appendField(m, root + "UplinkNumberOfEntries", Uint(s.Uplinks.size()));

  // Built once, before the rows: the fields appended below have a different prefix and cannot
  // change the result.
  const auto refs = wifiRadioReferencesByInterface(m);
  std::map<std::string, int> radioRow;
  for (size_t i = 0; i < s.Radios.size(); ++i) {
    const auto& r = s.Radios[i];
    const std::string p = base::Sprintf("%sRadio.%d.", root, i + 1);
    radioRow[r.Name] = int(i + 1);
    appendField(m, p + "Alias", String("cpe-wifi-" + r.Name));
    appendField(m, p + "Interface", String(r.Name));
    auto ref = refs.find(r.Name);
    // Tries the radio's own name, then its interfaces in order, and stops at the first one with a
    // reference. The loop does not run when the name was already found.
    for (size_t k = 0; ref == refs.end() && k < r.Interfaces.size(); ++k) ref = refs.find(r.Interfaces[k]);
    if (ref != refs.end()) appendField(m, p + "RadioReference", String(ref->second));
    appendField(m, p + "Driver", String(r.Driver.empty() ? "unknown" : r.Driver));
    if (r.Frequency > 0) {
      appendField(m, p + "OperatingFrequency", Uint(uint64_t(r.Frequency)));
      if (auto ch = wifiChannelForFrequency(r.Frequency); ch > 0) appendField(m, p + "Channel", Uint(uint64_t(ch)));
    }
    if (r.ChannelWidth > 0) appendField(m, p + "ChannelWidth", Uint(uint64_t(r.ChannelWidth)));
    if (r.CenterFrequency > 0) appendField(m, p + "CenterFrequency", Uint(uint64_t(r.CenterFrequency)));
    // Radio noise is an int, so -129 passes here although an association entry's int8_t cannot
    // hold it. Zero and above count as no reading.
    if (r.Noise >= -129 && r.Noise <= -1) appendField(m, p + "Noise", Int(r.Noise));
    if (r.TxPower > 0) appendField(m, p + "TransmitPower", Int(r.TxPower));
    if (r.UtilKnown) appendField(m, p + "ChannelUtilization", Uint(uint64_t(std::max(r.Utilization, 0))));
    if (r.Distance > 0) appendField(m, p + "ConfiguredDistance", Uint(uint64_t(r.Distance)));
    // Written even when the distance itself was left out, and then possibly empty.
    appendField(m, p + "DistanceSource", String(r.DistanceSource));
    appendField(m, p + "StationCount", Uint(uint64_t(std::max(r.StationCount, 0))));
    if (r.Counters.OK) {
      const auto& c = r.Counters;
      appendField(m, p + "BytesSent", Uint(c.TxBytes));
      appendField(m, p + "BytesReceived", Uint(c.RxBytes));
      appendField(m, p + "PacketsSent", Uint(c.TxPackets));
      appendField(m, p + "PacketsReceived", Uint(c.RxPackets));
      appendField(m, p + "ErrorsSent", Uint(c.TxErrors));
      appendField(m, p + "ErrorsReceived", Uint(c.RxErrors));
      appendField(m, p + "DiscardPacketsSent", Uint(c.TxDropped));
      appendField(m, p + "DiscardPacketsReceived", Uint(c.RxDropped));
    }
    if (r.ThroughputKnown) {
      appendField(m, p + "DownlinkThroughput", Uint(r.Downlink));
      appendField(m, p + "UplinkThroughput", Uint(r.Uplink));
    }
    appendLatencyFields(m, p, r.Latency);
    appendField(m, p + "CollectedAt", timeValue(r.CollectedAt));
    if (auto h = s.RadioHistory.find(r.Name); h != s.RadioHistory.end()) {
      // Ends the whole write, so the remaining radios and all stations and uplinks are missing
      // after an error here.
      if (auto err = appendHistoryField(m, p, h->second)) return base::Errorf("radio %s history: %w", r.Name, err);
    }
  }

  for (size_t i = 0; i < s.Stations.size(); ++i) {
    const auto& st = s.Stations[i];
    const auto& e = st.Entry;
    const std::string p = base::Sprintf("%sStation.%d.", root, i + 1);
    const std::string key = wifiStationKey(e.MAC);
    std::string alias = "sta-";
    for (char ch : key) {
      // Drops the separators: a key of 02:00:00:00:00:01 gives the alias sta-020000000001.
      if (ch != ':') alias += ch;
    }
    appendField(m, p + "Alias", String(alias));
    appendField(m, p + "MACAddress", mac6(e.MAC));
    if (st.IP && st.IP->IsValid()) appendField(m, p + "IPAddress", String(st.IP->String()));
    appendField(m, p + "Interface", String(st.Interface));
    // A station's radio may have been cut by the sampler's limit of 16 radios. The station row is
    // kept and just lacks this reference.
    if (auto r = radioRow.find(st.Radio); r != radioRow.end()) {
      appendField(m, p + "Radio", String(base::Sprintf("%sRadio.%d.", root, r->second)));
    }
    if (auto src = sourceText(e.Source); !src.empty()) appendField(m, p + "Source", String(src));
    const bool sig = e.Signal < 0, noise = e.Noise < 0;
    if (sig) appendField(m, p + "SignalStrength", Int(e.Signal));
    if (noise) appendField(m, p + "Noise", Int(e.Noise));
    // Noise above the signal would give a negative ratio, so the field is left out; equal values
    // give 0. With -60 and -95 the result is 35.
    if (sig && noise && e.Noise <= e.Signal) appendField(m, p + "SNR", Int(e.Signal - e.Noise));
    // A zero rate is written only if flagged as known, while a nonzero rate is written even
    // without the flag.
    if (e.TxRateKnown || e.TxRate != 0) appendField(m, p + "TxRate", Uint(e.TxRate));
    if (e.RxRateKnown || e.RxRate != 0) appendField(m, p + "RxRate", Uint(e.RxRate));
    if (e.ExpectedThroughputKnown || e.ExpectedThroughput != 0) {
      appendField(m, p + "ExpectedThroughput", Uint(e.ExpectedThroughput));
    }
    if (st.ThroughputKnown) {
      appendField(m, p + "DownlinkThroughput", Uint(st.Downlink));
      appendField(m, p + "UplinkThroughput", Uint(st.Uplink));
    }
    appendAirtimeFields(m, p, st.Airtime);
    if (e.TxBytesKnown) appendField(m, p + "BytesSent", Uint(e.TxBytes));
    if (e.RxBytesKnown) appendField(m, p + "BytesReceived", Uint(e.RxBytes));
    if (e.TxRetriesKnown) appendField(m, p + "Retransmissions", Uint(e.TxRetries));
    if (e.ConnectedTimeKnown) appendField(m, p + "ConnectedTime", Uint(e.ConnectedTime));
    if (e.InactiveKnown) appendField(m, p + "InactiveTime", Uint(e.Inactive));
    if (st.Distance > 0) appendField(m, p + "EstimatedDistance", Uint(uint64_t(st.Distance)));
    appendField(m, p + "DistanceMethod", String(st.Distance > 0 ? "fspl" : "none"));
    appendLatencyFields(m, p, st.Latency);
    appendWiFiModulationFields(m, p, e);
    appendField(m, p + "CollectedAt", timeValue(st.CollectedAt));
    if (auto h = s.StationHist.find(key); h != s.StationHist.end()) {
      // The message fields of earlier rows are not taken back, and the uplinks after this loop are
      // not written.
      if (auto err = appendHistoryField(m, p, h->second)) return base::Errorf("station %s history: %w", key, err);
    }
  }

  const auto ssids = wifiSSIDByInterface(m);
  for (size_t i = 0; i < s.Uplinks.size(); ++i) {
    const auto& u = s.Uplinks[i];
    auto r = radioRow.find(u.Radio);
    // Passes 0 for a radio without a row, which suppresses the reference. Row numbers start at 1,
    // so the two cannot be confused.
    appendWiFiUplinkFields(m, base::Sprintf("%sUplink.%d.", root, i + 1), r == radioRow.end() ? 0 : r->second, ssids, u);
  }
  return {};
}

// Here root is the directory given to the sampler, not the field prefix. A null sampler means the
// process's own. The call does not wait for a pass: it may start the task and write only the
// general fields with status Collecting, the rows following on a later call.
base::Error appendWiFiTelemetryFields(Message& m, const std::string& root, wifiTelemetryCoordinator* sampler) {
  return appendWiFiTelemetrySnapshotFields(m, (sampler ? *sampler : wifiTelemetrySampler()).snapshotAndStart(root));
}

}  // namespace rodiravo::nusp::platforms
