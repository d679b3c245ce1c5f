/*
 * Turns an OLT's web API replies and, when a session is given, its command-line output into
 * Device.NUSP_OLT. fields of a Message. CollectOLT writes the fixed fields first, then logs in and
 * reads the system status; if either fails, it ends the run with the reason in Status. The status
 * reply's port list yields online and offline counts, from which collectOLTONUs picks the PON
 * ports to query on the command line. The ids of the rows it writes go to ONURows for use after
 * the run. Later web lists that fail are logged and skipped, so the remaining sections are still
 * collected.
 */
#include "internal/nusp/fiberolt/telemetry.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <set>

#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::nusp::fiberolt {

namespace {

constexpr std::string_view kOLT = "Device.NUSP_OLT.";

std::string p(std::string_view rest) { return std::string(kOLT) + std::string(rest); }
// i is the one-based row number: row("ONU", 2, "Index") gives Device.NUSP_OLT.ONU.2.Index.
std::string row(std::string_view table, size_t i, std::string_view leaf) {
  return base::Sprintf("%s%s.%d.%s", std::string(kOLT), std::string(table), i, std::string(leaf));
}

std::string cut(const std::string& s, size_t n) { return s.size() <= n ? s : s.substr(0, n); }

// One ONU merged from the brief list, the detail reply and the command line. An empty text or a
// zero reading means nothing was reported, and such a reading is left out of the message.
struct onuRow {
  std::string id, portName, sn, status, upTime, configState, memberState;
  double voltage = 0, rx = 0, tx = 0, bias = 0, temp = 0;
  bool ethKnown = false, ethUp = false;
};

}  // namespace

void ONURows::Store(std::vector<std::string> ids) {
  std::lock_guard lock(mu_);
  ids_ = std::move(ids);
}

// Gives nullopt until the first Store, which a caller can tell from a collection that found no
// ONUs. The list is copied under the lock, so a later Store does not disturb the caller.
std::optional<std::vector<std::string>> ONURows::Load() const {
  std::lock_guard lock(mu_);
  return ids_;
}

std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  bool neg = false;
  // from_chars takes a leading minus but no plus, so the sign is handled here. A second sign has
  // to be refused by hand, or "+-5" would pass as -5.
  if (body.front() == '+' || body.front() == '-') {
    neg = body.front() == '-';
    body.remove_prefix(1);
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // The number must use up the whole text, so "12abc" is refused rather than read as 12.
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Go gives ±Inf for overflow (and still an error): not a reading.
    return std::nullopt;
  }
  if (ec != std::errc()) return std::nullopt;
  return neg ? -v : v;
}

std::optional<uint64_t> ParseWhole(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // With digits only, overflow is the one failure left: 18446744073709551616 gives nullopt instead
  // of wrapping to 0.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Trims again after dropping the sign, so "37.9 %" becomes 37.9 and then 37. Unreadable text and
// values outside 0 to 100 give 0, so the caller cannot tell them from a true zero.
uint64_t ParsePercent(std::string_view s) {
  s = base::TrimSpace(s);
  if (base::HasSuffix(s, "%")) s.remove_suffix(1);
  auto v = ParseFloat(base::TrimSpace(s));
  // The range test is negated as a whole so that NaN, which from_chars accepts as the text "nan",
  // fails it too.
  if (!v || !(*v >= 0 && *v <= 100)) return 0;
  return uint64_t(std::trunc(*v));
}

std::optional<double> ParseDecimal(std::string_view s) { return ParseFloat(base::TrimSpace(s)); }

// Reads the digits after the last colon: "Speed:900" gives 900 and "a:b: 12 " gives 12. A text
// starting with STOP, one without a colon and one with no whole number there all give 0.
uint64_t ParseFanRPM(std::string_view s) {
  s = base::TrimSpace(s);
  if (base::HasPrefix(s, "STOP")) return 0;
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return 0;
  return ParseWhole(base::TrimSpace(s.substr(colon + 1))).value_or(0);
}

// Takes the first two readable numbers after the label and skips other words. Without the label or
// without a number the result is nullopt.
std::optional<TempAlarm> ParseTempAlarm(std::string_view s) {
  auto at = s.find("Temperature Alarm:");
  if (at == std::string_view::npos) return std::nullopt;
  std::vector<double> vals;
  for (std::string tok : base::Fields(s.substr(at + std::string_view("Temperature Alarm:").size()))) {
    // The unit comes off in two steps, so both "75'C" and "80C" are reduced to their digits before
    // parsing.
    if (base::HasSuffix(tok, "C")) tok.pop_back();
    if (base::HasSuffix(tok, "'")) tok.pop_back();
    size_t b = tok.find_first_not_of('\'');
    tok = b == std::string::npos ? "" : tok.substr(b, tok.find_last_not_of('\'') - b + 1);
    if (tok.find('(') != std::string::npos) continue;
    auto v = ParseFloat(tok);
    if (!v) continue;
    vals.push_back(*v);
    if (vals.size() == 2) break;
  }
  if (vals.empty()) return std::nullopt;
  double first = vals[0], second = vals.size() > 1 ? vals[1] : 0;
  // The device may print the limits in either order: "-5'C 75'C" becomes high 75, low -5. A second
  // value of 0 causes no swap, as 0 also stands for a missing one.
  if (second != 0 && second > first) return TempAlarm{second, first};
  return TempAlarm{first, second};
}

// The first key that holds a string wins, even an empty one, and the text is trimmed. A number
// does not count, so {"onuid":5} gives an empty result for that key.
std::string RowString(const OntEntry& r, std::initializer_list<std::string_view> keys) {
  if (!r.is_object()) return {};
  for (auto k : keys) {
    auto it = r.find(std::string(k));
    if (it != r.end() && it->is_string()) return std::string(base::TrimSpace(it->get_ref<const std::string&>()));
  }
  return {};
}

std::optional<double> RowFloat(const OntEntry& r, std::initializer_list<std::string_view> keys) {
  if (!r.is_object()) return std::nullopt;
  for (auto k : keys) {
    auto it = r.find(std::string(k));
    if (it == r.end()) continue;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) {
      // Unlike in RowString, a string that is no number does not end the search; the next key
      // spelling is tried.
      if (auto v = ParseFloat(base::TrimSpace(it->get_ref<const std::string&>()))) return v;
    }
  }
  return std::nullopt;
}

// Uses the second part of the id: " 0/01/5 " gives "pon1", as going through a number drops the
// leading zero. An id without a slash, or with port 0 or a negative one, gives an empty name.
std::string ONUPortFromID(std::string_view id) {
  auto parts = base::Split(base::TrimSpace(id), "/");
  if (parts.size() < 2) return {};
  std::string_view n = parts[1];
  bool neg = false;
  if (!n.empty() && (n.front() == '+' || n.front() == '-')) {
    neg = n.front() == '-';
    n.remove_prefix(1);
  }
  auto v = ParseWhole(n);
  if (!v || neg || *v == 0 || *v > uint64_t(INT64_MAX)) return {};
  return "pon" + std::to_string(*v);
}

// An unknown word gives an empty status, which collectOLTONUs treats as not yet known and may fill
// from the command line.
std::string ONUStatus(std::string_view word) {
  std::string w = base::ToLower(base::TrimSpace(word));
  if (w == "1" || w == "up" || w == "active" || w == "online" || w == "working") return "online";
  if (w == "0" || w == "down" || w == "offline" || w == "inactive") return "offline";
  if (w == "initial" || w == "unconfigured") return w;
  return {};
}

std::optional<uint64_t> ParseUpTime(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.empty() || s == "-") return std::nullopt;
  // A bare number is taken as seconds, and this is the one way to get 0 as a result.
  if (auto v = ParseWhole(s)) return v;
  std::string digits;
  uint64_t sum = 0;
  // Adds up digit runs by the unit letter after them: "1d2h" is 1 * 86400 + 2 * 3600 = 93600. Any
  // other character drops the run, so "5 days" loses its 5 at the space. Digits left at the end
  // are ignored: "2h30" gives 7200.
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      continue;
    }
    uint64_t unit = c == 'd' ? 86400 : c == 'h' ? 3600 : c == 'm' ? 60 : c == 's' ? 1 : 0;
    if (unit) {
      if (auto v = ParseWhole(digits)) sum += *v * unit;
    }
    digits.clear();
  }
  if (sum == 0) return std::nullopt;
  return sum;
}

// Needs exactly two slashes with digits before, between and after them, and does not trim. A line
// break has to be refused because the id is joined into a command: "0/1/7\r\nreboot" would be sent
// as two lines.
bool IsCLIONUID(std::string_view id) {
  int parts = 0;
  size_t run = 0;
  for (char c : id) {
    if (c >= '0' && c <= '9') {
      ++run;
    } else if (c == '/' && run > 0) {
      ++parts;
      run = 0;
    } else {
      return false;
    }
  }
  return parts == 2 && run > 0;
}

// Builds the table in three passes over rows keyed by id: the web brief list, the command-line
// lists, then details per ONU. A failed source is passed over, so the rows hold whatever the
// others gave.
std::vector<std::string> collectOLTONUs(const base::Context& ctx, Client& c, CLI* cli,
                                        const std::map<std::string, uint64_t>& onlineByPort,
                                        const std::map<std::string, uint64_t>& offlineByPort, Message& m) {
  std::map<std::string, onuRow> rows;
  auto brief = c.OntListBrife(ctx);
  if (!brief) base::Logf("[OLT] ontlist: %v", brief.error());
  for (const auto& e : brief ? brief->List : std::vector<OntEntry>{}) {
    std::string id = RowString(e, {"onuid", "id", "index"});
    if (id.empty()) continue;
    std::string port = RowString(e, {"ponPort", "portName", "pon_port"});
    // A repeated id reuses its row, and the port found first is kept.
    auto [it, fresh] = rows.try_emplace(id);
    onuRow& r = it->second;
    if (fresh) {
      r.id = id;
      r.portName = port;
    } else if (r.portName.empty() && !port.empty()) {
      r.portName = port;
    }
    if (r.portName.empty()) r.portName = ONUPortFromID(id);
    r.sn = RowString(e, {"sn", "serial", "serialNumber"});
    r.status = ONUStatus(RowString(e, {"status", "state", "runstate", "runState"}));
  }

  if (cli) {
    auto above0 = [](const std::map<std::string, uint64_t>& t, const std::string& k) {
      auto it = t.find(k);
      return it != t.end() && it->second > 0;
    };
    for (int n = 1; n <= 8; ++n) {
      std::string name = "pon" + std::to_string(n);
      // Ports without a count above zero are skipped to save two commands each. An offline count
      // alone is enough to have both lists read.
      if (!above0(onlineByPort, name) && !above0(offlineByPort, name)) continue;
      std::string range = base::Sprintf("0/%d/1-0/%d/64", n, n);
      for (const char* which : {"online", "offline"}) {
        std::string cmd = std::string("show ont info ") + which + " " + range;
        auto out = cli->Run(cmd);
        if (!out) {
          base::Logf("[OLT] cli %q: %v", cmd, out.error());
          continue;
        }
        for (const auto& info : ParseONUInfos(*out)) {
          auto [it, fresh] = rows.try_emplace(info.ID);
          onuRow& r = it->second;
          std::string port = ONUPortFromID(info.ID);
          if (fresh) {
            r.id = info.ID;
            r.portName = port;
          } else if (r.portName.empty() && !port.empty()) {
            r.portName = port;
          }
          if (r.sn.empty()) r.sn = info.SN;
          // For an ONU in both lists the offline answer comes second and replaces uptime and
          // configuration state, while serial number, member state and status keep the first value
          // found.
          r.upTime = info.UpTime;
          r.configState = info.ConfigState;
          if (r.memberState.empty()) r.memberState = info.MemberState;
          if (r.status.empty()) r.status = which;
        }
      }
    }
  }

  // std::map keeps the ids in byte order already.
  size_t detailed = 0;
  for (auto& [id, r] : rows) {
    // Limits the detail requests and optical commands to the first 32 ids in map order. Rows
    // beyond that are still written, with what the lists gave.
    if (detailed++ >= 32) break;
    if (auto d = c.OntDetail(ctx, id)) {
      if (auto v = RowFloat(*d, {"rxpower", "rxPower", "rxpwr", "rxPwr"})) r.rx = *v;
      if (auto v = RowFloat(*d, {"txpower", "txPower", "txpwr", "txPwr"})) r.tx = *v;
    }
    // Only a plain id may enter a command line.
    if (cli && IsCLIONUID(id)) {
      if (auto out = cli->Run("show ont optical-info " + id)) {
        ONUOptical o = ParseONUOptical(*out);
        // A nonzero command-line reading replaces the web one. With -21.5 from the web and -20.4
        // here, rx ends as -20.4, while a reading missing here keeps its web value.
        if (o.Voltage != 0) r.voltage = o.Voltage;
        if (o.RX != 0) r.rx = o.RX;
        if (o.TX != 0) r.tx = o.TX;
        if (o.Bias != 0) r.bias = o.Bias;
        if (o.Temp != 0) r.temp = o.Temp;
        r.ethKnown = o.EthKnown;
        r.ethUp = o.EthUp;
      }
    }
  }

  uint64_t onlineRows = 0;
  std::vector<std::string> ids;
  size_t i = 0;
  for (const auto& [id, r] : rows) {
    // Rows count from 1 in map order and ids is filled in the same pass, so ids[i - 1] belongs to
    // ONU.i.
    ++i;
    ids.push_back(id);
    if (r.status == "online") ++onlineRows;
    // A row whose status no source could tell is reported as offline, and so as not enabled below.
    // "initial" and "unconfigured" count as enabled.
    std::string status = r.status.empty() ? "offline" : r.status;
    m.Set(row("ONU", i, "Index"), String(r.id));
    m.Set(row("ONU", i, "PONPort"), String(r.portName));
    m.Set(row("ONU", i, "SerialNumber"), String(r.sn));
    m.Set(row("ONU", i, "Status"), String(status));
    m.Set(row("ONU", i, "Enable"), Bool(status != "offline"));
    if (auto up = ParseUpTime(r.upTime)) m.Set(row("ONU", i, "UpTime"), Uint(*up));
    if (!r.configState.empty()) m.Set(row("ONU", i, "ConfigState"), String(r.configState));
    if (!r.memberState.empty()) m.Set(row("ONU", i, "RunState"), String(r.memberState));
    if (r.rx != 0) m.Set(row("ONU", i, "RxPower"), Float(r.rx));
    if (r.tx != 0) m.Set(row("ONU", i, "TxPower"), Float(r.tx));
    if (r.voltage != 0) m.Set(row("ONU", i, "Voltage"), Float(r.voltage));
    if (r.bias != 0) m.Set(row("ONU", i, "BiasCurrent"), Float(r.bias));
    if (r.temp != 0) m.Set(row("ONU", i, "Temperature"), Float(r.temp));
    if (r.ethKnown) m.Set(row("ONU", i, "EthPortUp"), Bool(r.ethUp));
  }
  uint64_t online = 0;
  // The ports' own online counts are preferred; the rows are counted when those add up to 0, as
  // when the status reply lists no ports.
  for (const auto& [_, n] : onlineByPort) online += n;
  if (online == 0) online = onlineRows;
  m.Set(p("ONUNumberOfEntries"), Uint(rows.size()));
  m.Set(p("TotalONUs"), Uint(rows.size()));
  m.Set(p("OnlineONUs"), Uint(online));
  return ids;
}

void CollectOLT(const base::Context& ctx, Client& c, CLI* cli, bool enabled, Message& m, ONURows* onuRows) {
  m.Set(p("Installed"), Bool(true));
  m.Set(p("Platform"), String("olt"));
  m.Set(p("SupportedOperations"), String("Reboot, FactoryRestore, ONU.Reboot, ONU.Reset, ONU.Enable, ONU.Disable"));
  m.Set(p("Enable"), Bool(enabled));
  // The counts start at 0 so that a disabled or failed run still carries them. A later Set of the
  // same path replaces the value.
  m.Set(p("AlarmNumberOfEntries"), Uint(0));
  m.Set(p("PONPortNumberOfEntries"), Uint(0));
  m.Set(p("ONUNumberOfEntries"), Uint(0));
  if (!enabled) {
    m.Set(p("Status"), String("disabled"));
    return;
  }
  // The web calls below share one limit of 15 seconds, so a slow early step leaves less time for
  // the later ones.
  auto [dctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(15));
  // Cancels the context on each way out of the function, the early returns included.
  struct canceller {
    base::CancelFunc f;
    ~canceller() { f(); }
  } done{cancel};

  if (auto err = c.EnsureLogin(dctx)) {
    m.Set(p("Status"), String("login_error"));
    m.Set(p("StatusDetail"), String(cut(err.Text(), 256)));
    base::Logf("[OLT] login: %v", err);
    return;
  }
  auto st = c.GetSysStatus(dctx);
  if (!st) {
    m.Set(p("Status"), String("api_error"));
    m.Set(p("StatusDetail"), String(cut(st.error().Text(), 256)));
    base::Logf("[OLT] sysstatus: %v", st.error());
    return;
  }
  m.Set(p("Status"), String("ok"));
  m.Set(p("StatusDetail"), String(""));
  // Written once login and status have succeeded, so a message without this field comes from a run
  // that was disabled or failed.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  m.Set(p("LastCollectTime"), Uint(uint64_t(now.count())));

  m.Set(p("CpuPercent"), Uint(ParsePercent(st->CPUPercent)));
  m.Set(p("MemoryPercent"), Uint(ParsePercent(st->MemoryPercent)));
  if (auto v = ParseDecimal(st->Temp1Value)) m.Set(p("Temperature"), Float(*v));
  if (auto v = ParseDecimal(st->Temp2Value)) m.Set(p("PonTemperature"), Float(*v));
  // ParseFanRPM gives 0 both for a stopped fan and for unreadable text, so FanSpeed is left out in
  // either case.
  if (auto v = ParseFanRPM(st->Fan1); v > 0) m.Set(p("FanSpeed"), Uint(v));
  if (auto v = ParseWhole(base::TrimSpace(st->RunTime))) m.Set(p("Uptime"), Uint(*v));

  std::map<std::string, uint64_t> online, offline;
  size_t ports = 0;
  for (const auto& port : st->Ports) {
    std::string name(base::TrimSpace(port.PortName));
    if (name.empty()) continue;
    // Counts named ports only, so a blank entry in the reply leaves no gap in the row numbers.
    size_t i = ++ports;
    m.Set(row("PONPort", i, "Name"), String(name));
    // The prefixes are case-sensitive: "GE2" is typed as "other".
    std::string type = base::HasPrefix(name, "pon")   ? "pon"
                       : base::HasPrefix(name, "xge") ? "xge"
                       : base::HasPrefix(name, "ge")  ? "ge"
                                                      : "other";
    m.Set(row("PONPort", i, "Type"), String(type));
    m.Set(row("PONPort", i, "Status"), String(base::TrimSpace(port.PortStatus) == "1" ? "up" : "down"));
    if (auto v = ParseWhole(base::TrimSpace(port.PortSpeed))) m.Set(row("PONPort", i, "Speed"), Uint(*v));
    if (auto v = ParseWhole(base::TrimSpace(port.Online))) {
      m.Set(row("PONPort", i, "OnlineONUs"), Uint(*v));
      online[name] = *v;
    }
    // The total is written only if the offline count is readable; a missing online count adds 0.
    // With 3 online and 2 offline it is 5. Online has to be read first, since its map entry is
    // used here.
    if (auto v = ParseWhole(base::TrimSpace(port.Offline))) {
      offline[name] = *v;
      auto it = online.find(name);
      m.Set(row("PONPort", i, "TotalONUs"), Uint(*v + (it == online.end() ? 0 : it->second)));
    }
  }
  m.Set(p("PONPortNumberOfEntries"), Uint(ports));

  auto ids = collectOLTONUs(dctx, c, cli, online, offline, m);
  // Reached only after login and status succeeded, so a failed run leaves the ids of the earlier
  // collection in place.
  if (onuRows) onuRows->Store(std::move(ids));

  if (auto log = c.SystemLog(dctx)) {
    // At most the first 64 log entries are written, and the entry count is the capped number, not
    // the device's.
    size_t n = std::min<size_t>(log->size(), 64);
    m.Set(p("SyslogNumberOfEntries"), Uint(n));
    for (size_t i = 0; i < n; ++i) {
      const auto& e = (*log)[i];
      m.Set(row("Syslog", i + 1, "Time"), String(e.LogTime));
      m.Set(row("Syslog", i + 1, "Type"), String(e.LogType));
      m.Set(row("Syslog", i + 1, "Message"), String(base::TrimSpace(e.LogTips)));
    }
  } else {
    base::Logf("[OLT] syslog: %v", log.error());
  }
  // On failure not even the count is written, so a list that could not be read differs from an
  // empty one, whose count is 0.
  if (auto profiles = c.LineProfiles(dctx)) {
    m.Set(p("LineProfileNumberOfEntries"), Uint(profiles->size()));
    for (size_t i = 0; i < profiles->size(); ++i) {
      const auto& e = (*profiles)[i];
      m.Set(row("LineProfile", i + 1, "ID"), String(e.ProfileID));
      m.Set(row("LineProfile", i + 1, "Name"), String(e.ProfileName));
      m.Set(row("LineProfile", i + 1, "ONTType"), String(e.ONTType));
      m.Set(row("LineProfile", i + 1, "MappingMode"), String(e.MappingMode));
      m.Set(row("LineProfile", i + 1, "TrafficMode"), String(e.TrafficMode));
    }
  } else {
    base::Logf("[OLT] lineprofiles: %v", profiles.error());
  }
  if (auto auth = c.OntAuthList(dctx)) {
    m.Set(p("ProvisionedONUNumberOfEntries"), Uint(auth->size()));
    for (size_t i = 0; i < auth->size(); ++i) {
      const auto& e = (*auth)[i];
      m.Set(row("ProvisionedONU", i + 1, "OnuID"), String(e.OnuID));
      m.Set(row("ProvisionedONU", i + 1, "Mode"), String(e.Mode));
      m.Set(row("ProvisionedONU", i + 1, "Info"), String(e.Info));
      m.Set(row("ProvisionedONU", i + 1, "LineID"), String(e.LineID));
      m.Set(row("ProvisionedONU", i + 1, "Desc"), String(e.Desc));
    }
  } else {
    base::Logf("[OLT] provisioned onus: %v", auth.error());
  }

  CollectOLTNetwork(dctx, c, m);

  if (cli) {
    if (auto out = cli->Run("show alarm temperature")) {
      if (auto t = ParseTempAlarm(*out)) {
        m.Set(p("TemperatureAlarmHigh"), Float(t->high));
        m.Set(p("TemperatureAlarmLow"), Float(t->low));
      }
    }
  }
}

}  // namespace rodiravo::nusp::fiberolt
