/*
 * Turns the station replies of three sources (the device list, hostapd's clients, iwinfo's list)
 * into one AssocEntry form, merges two such lists by MAC, and writes an entry as the fields of an
 * AssociatedDevice row. Counters, rates and levels travel as a value plus a known flag from
 * decoder through merge to row, which keeps a reported zero apart from a missing value. The device
 * and hostapd replies are decoded strictly, so one field of the wrong kind rejects the whole
 * reply. The iwinfo reply is read leniently, from a document that holds its numbers as text.
 */
#include "internal/nusp/platforms/wifi/openwrt_wifi_stations.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "internal/base/errors.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/common/openwrt_uci.hpp"
#include "internal/nusp/platforms/common/openwrt_wifi_rules.hpp"

namespace rodiravo::nusp::platforms {

const base::Error& ErrNotVendorVAP = base::Error::Sentinel("not a vendor (qca-wifi/madwifi) VAP");

namespace {

using json = nlohmann::json;

// Brings a reading into the range of a dBm level before narrowing it: 20 becomes 0 and -200
// becomes -128, so the cast cannot wrap.
int8_t clampDBM(int64_t v) { return static_cast<int8_t>(std::clamp<int64_t>(v, -128, 0)); }

// A non-zero value counts even when its source set no flag; a zero counts only when it was flagged
// as reported.
template <class T>
bool present(T v, bool known) {
  return known || v != 0;
}

// The pointer aims into m and lives no longer than it. A non-object reads as lacking the key, but
// a key that holds null gives a non-null pointer, so callers test is_null themselves.
const json* member(const json& m, std::string_view key) {
  if (!m.is_object()) return nullptr;
  auto it = m.find(key);
  return it == m.end() ? nullptr : &*it;
}

// v must be a binary value, the form in which number texts are stored; get_binary throws on
// another kind.
std::string numberText(const json& v) {
  const auto& b = v.get_binary();
  return std::string(b.begin(), b.end());
}

// Builds a document whose numbers are kept as their literal text (as
// binary values, which no JSON text decodes to), so "-61.5" stays a
// fraction rather than becoming a truncated integer.
class numberTextSax {
 public:
  // Counts open containers: 64 nested ones are accepted and the 65th stops the parse.
  static constexpr size_t kMaxDepth = 64;
  json root;
  std::string error;

  bool null() { return put(json()); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(jsonNumberText(std::to_string(v))); }
  bool number_unsigned(json::number_unsigned_t v) { return put(jsonNumberText(std::to_string(v))); }
  // The parser also reports integers too big for 64 bits through this event, and taking the
  // token's text instead of the double keeps all their digits.
  bool number_float(json::number_float_t, const std::string& s) { return put(jsonNumberText(s)); }
  bool string(std::string& v) { return put(json(std::move(v))); }
  // JSON text never raises this event; false would stop the parse.
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(json::object()); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }
  // The library's messages start with a bracketed id, as in "[json.exception.parse_error.101]
  // parse error"; the id is cut off. The view points into e, so the text is copied into error
  // before returning.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string_view w = e.what();
    if (const size_t p = w.find("] "); p != std::string_view::npos && !w.empty() && w[0] == '[') w.remove_prefix(p + 2);
    error = "json: " + std::string(w);
    return false;
  }

 private:
  // Places a finished value: as the root when no container is open, otherwise in the innermost
  // open one, under the latest key if that is an object.
  bool put(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      done_ = true;
      return true;
    }
    json& top = *stack_.back();
    if (top.is_object()) {
      // Assignment rather than insertion, so the last value of a repeated key wins.
      top[key_] = std::move(v);
    } else {
      top.push_back(std::move(v));
    }
    return true;
  }
  bool open(json v) {
    if (stack_.size() >= kMaxDepth) {
      error = "json: nesting deeper than " + std::to_string(kMaxDepth);
      return false;
    }
    // The container is first stored in its parent and the stack then points at the stored one, so
    // its children are written in place. Its key has been used by then, which lets the keys of its
    // own members overwrite key_.
    json* slot;
    if (stack_.empty()) {
      root = std::move(v);
      slot = &root;
    } else if (stack_.back()->is_object()) {
      slot = &((*stack_.back())[key_] = std::move(v));
    } else {
      stack_.back()->push_back(std::move(v));
      slot = &stack_.back()->back();
    }
    stack_.push_back(slot);
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }
  // Path of open containers from the root to the innermost. The pointers stay valid because only
  // the innermost container is changed: a parent array can grow, and so move its elements, only
  // after its open child has been popped.
  std::vector<json*> stack_;
  std::string key_;
  bool done_ = false;
};

// Typed fields of the strictly decoded replies: a wrong kind fails the reply.
base::Error wrongType(std::string_view key) { return base::Error::New(base::Sprintf("field %q: wrong type", key)); }

// An absent or null field leaves out untouched. A negative, fractional or textual value is an
// error, and so is one too large for T: 4294967296 fails a 32-bit field instead of being cut to 0.
template <class T>
base::Error optionalUnsigned(const json& obj, std::string_view key, std::optional<T>& out) {
  const json* v = member(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_number_unsigned() || v->get<uint64_t>() > std::numeric_limits<T>::max()) return wrongType(key);
  out = static_cast<T>(v->get<uint64_t>());
  return {};
}

base::Error optionalInt(const json& obj, std::string_view key, std::optional<int64_t>& out) {
  const json* v = member(obj, key);
  if (!v || v->is_null()) return {};
  // Has to come before the is_number_integer test, which is true for unsigned values too; a value
  // above the int64 maximum would otherwise wrap to a negative one.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return wrongType(key);
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  if (!v->is_number_integer()) return wrongType(key);
  out = v->get<int64_t>();
  return {};
}

base::Error optionalBool(const json& obj, std::string_view key, std::optional<bool>& out) {
  const json* v = member(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return wrongType(key);
  out = v->get<bool>();
  return {};
}

base::Error text(const json& obj, std::string_view key, std::string& out) {
  const json* v = member(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return wrongType(key);
  out = v->get<std::string>();
  return {};
}

// {"rx": ..., "tx": ...} of a hostapd client.
template <class T>
base::Error pair(const json& obj, std::string_view key, std::optional<T>& rx, std::optional<T>& tx) {
  const json* v = member(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return wrongType(key);
  if (auto err = optionalUnsigned(*v, "rx", rx)) return err;
  return optionalUnsigned(*v, "tx", tx);
}

base::Result<json> decodeObject(std::string_view reply) {
  auto j = base::ParseJSON(reply);
  if (!j) return base::Unexpected(j.error());
  // A bare null passes as a reply without fields, since member finds nothing in it; each decoder
  // then decides what a missing list means.
  if (!j->is_object() && !j->is_null()) return base::Unexpected(base::Error::New("json: reply is not an object"));
  return j;
}

}  // namespace

// ---- typed readers ----

json jsonNumberText(std::string_view text) {
  return json::binary(json::binary_t::container_type(text.begin(), text.end()));
}

base::Result<json> decodeJSONNumberTexts(std::string_view data) {
  numberTextSax sax;
  // Not strict: the first value counts, whatever follows it.
  const bool ok = json::sax_parse(data.begin(), data.end(), &sax, json::input_format_t::json, false);
  // sax.error stays empty when the parse stops without a message of its own, hence the general
  // text.
  if (!ok) return base::Unexpected(base::Error::New(sax.error.empty() ? "json: invalid reply" : sax.error));
  return std::move(sax.root);
}

// The second half of the pair tells whether the key held a usable integer; when it is false the
// first half is 0 and means nothing.
std::pair<int64_t, bool> configIntKnown(const json& m, std::string_view key) {
  const json* v = member(m, key);
  if (!v || v->is_null()) return {0, false};
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return {0, false};
    return {static_cast<int64_t>(u), true};
  }
  if (v->is_number_integer()) return {v->get<int64_t>(), true};
  if (v->is_number_float()) {
    // Truncation goes toward zero, so -61.5 gives -61. The upper bound is exclusive because 2^63
    // is exact as a double but one more than int64 can hold.
    const double d = std::trunc(v->get<double>());
    // Outside int64 (and NaN) is no integer.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return {0, false};
    return {static_cast<int64_t>(d), true};
  }
  if (v->is_binary()) {
    const auto t = numberText(*v);
    if (t.empty() || t[0] == '+') return {0, false};
    auto n = parseDecimalInt(t);
    return n ? std::pair{*n, true} : std::pair{int64_t{0}, false};
  }
  if (v->is_string()) {
    auto n = parseDecimalInt(base::TrimSpace(v->get_ref<const std::string&>()));
    return n ? std::pair{*n, true} : std::pair{int64_t{0}, false};
  }
  return {0, false};
}

std::pair<uint64_t, bool> configUint64Known(const json& m, std::string_view key) {
  const json* v = member(m, key);
  // Beyond int64 only an unsigned native number or its text can go.
  if (v && v->is_number_unsigned()) return {v->get<uint64_t>(), true};
  auto [n, ok] = configIntKnown(m, key);
  // A negative count is taken as not reported; the cast would turn -1 into the largest uint64.
  if (!ok || n < 0) return {0, false};
  return {static_cast<uint64_t>(n), true};
}

std::pair<uint32_t, bool> configUint32Known(const json& m, std::string_view key) {
  auto [n, ok] = configUint64Known(m, key);
  if (!ok) return {0, false};
  // Too large a value saturates and stays known: 5000000000 is returned as 4294967295. The strict
  // decoders reject the reply in the same case.
  return {static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max())), true};
}

std::pair<uint64_t, bool> configNestedUint64Known(const json& m, std::string_view outer, std::string_view inner,
                                                  std::string_view flat) {
  // The nested form goes first, for example rx.bytes before rx_bytes. The flat key is tried when
  // the outer object is missing and also when its inner value is unusable.
  if (const json* o = member(m, outer); o && o->is_object()) {
    if (auto r = configUint64Known(*o, inner); r.second) return r;
  }
  return configUint64Known(m, flat);
}

std::pair<uint32_t, bool> configNestedUint32Known(const json& m, std::string_view outer, std::string_view inner,
                                                  std::string_view flat) {
  auto [n, ok] = configNestedUint64Known(m, outer, inner, flat);
  if (!ok) return {0, false};
  return {static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max())), true};
}

bool configAnyBool(const json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_float()) return v->get<double>() != 0;
  // In a document of number texts a JSON 1 or 0 arrives here as binary: "0" is false and other
  // texts are true.
  if (v->is_binary()) return numberText(*v) != "0";
  if (v->is_string()) return parseOpenWrtBool(v->get_ref<const std::string&>(), false);
  return false;
}

// ---- merge ----

namespace {

// What `in` lacks it takes from `old`.
void fillFrom(AssocEntry& in, const AssocEntry& old) {
  if (in.OperatingStandard.empty()) in.OperatingStandard = old.OperatingStandard;
  // State and flag move together, so an entry never pairs its own state with the flag of the other
  // source.
  if (!in.AuthenticationKnown) {
    in.AuthenticationKnown = old.AuthenticationKnown;
    in.Authenticated = old.Authenticated;
  }
  auto fill = [](auto& v, bool& known, auto ov, bool oknown) {
    // A flagged zero in the newer entry stays: RxBytes 0 with its flag set is not replaced by an
    // older 500, while an unflagged 0 is.
    if (!present(v, known)) v = ov, known = oknown;
  };
  fill(in.Signal, in.SignalKnown, old.Signal, old.SignalKnown);
  fill(in.SignalAvg, in.SignalAvgKnown, old.SignalAvg, old.SignalAvgKnown);
  fill(in.Noise, in.NoiseKnown, old.Noise, old.NoiseKnown);
  fill(in.Inactive, in.InactiveKnown, old.Inactive, old.InactiveKnown);
  fill(in.ConnectedTime, in.ConnectedTimeKnown, old.ConnectedTime, old.ConnectedTimeKnown);
  fill(in.RxPackets, in.RxPacketsKnown, old.RxPackets, old.RxPacketsKnown);
  fill(in.TxPackets, in.TxPacketsKnown, old.TxPackets, old.TxPacketsKnown);
  fill(in.RxBytes, in.RxBytesKnown, old.RxBytes, old.RxBytesKnown);
  fill(in.TxBytes, in.TxBytesKnown, old.TxBytes, old.TxBytesKnown);
  fill(in.TxRetries, in.TxRetriesKnown, old.TxRetries, old.TxRetriesKnown);
  fill(in.TxFailed, in.TxFailedKnown, old.TxFailed, old.TxFailedKnown);
  fill(in.RxRate, in.RxRateKnown, old.RxRate, old.RxRateKnown);
  fill(in.TxRate, in.TxRateKnown, old.TxRate, old.TxRateKnown);
  fill(in.ExpectedThroughput, in.ExpectedThroughputKnown, old.ExpectedThroughput, old.ExpectedThroughputKnown);
  // No flag is consulted for these, so 0 stands for not reported and gives way to the older value.
  if (in.RxMCS == 0) in.RxMCS = old.RxMCS;
  if (in.TxMCS == 0) in.TxMCS = old.TxMCS;
  if (in.RxNSS == 0) in.RxNSS = old.RxNSS;
  if (in.TxNSS == 0) in.TxNSS = old.TxNSS;
  if (in.AssociationID == 0) in.AssociationID = old.AssociationID;
  mergeWiFiModulation(in, old);
  // Names both contributors, the older first: "x" merged with a newer "y" gives "x+y", and equal
  // names are not doubled.
  if (!old.Source.empty() && !in.Source.empty() && old.Source != in.Source) {
    in.Source = old.Source + "+" + in.Source;
  } else if (in.Source.empty()) {
    in.Source = old.Source;
  }
}

// The low bit of the first byte marks a group address, which no station can own, so 01:... and
// ff:... are dropped while locally administered 02:... stays. The length test comes first because
// an empty address has no byte 0.
bool keepable(const AssocEntry& e) { return e.MAC.size() == 6 && !(e.MAC[0] & 1); }

}  // namespace

std::vector<AssocEntry> mergeWiFiAssociations(const std::vector<AssocEntry>& first,
                                              const std::vector<AssocEntry>& second) {
  // Entries of second take precedence and first only fills their gaps. The map makes the result
  // ordered by station key, not by input order.
  std::map<std::string, AssocEntry> byKey;
  for (const auto& e : first) {
    // emplace keeps the entry already there, so of duplicates within first the earliest stays.
    if (keepable(e)) byKey.emplace(wifiStationKey(e.MAC), e);
  }
  for (const auto& e : second) {
    if (!keepable(e)) continue;
    // A station repeated within second also lands on an existing entry, and its later reading is
    // merged over the earlier one.
    auto [it, added] = byKey.emplace(wifiStationKey(e.MAC), e);
    if (added) continue;
    // Works on a copy, because the stored entry is still needed as the source of the missing
    // values until fillFrom returns.
    AssocEntry in = e;
    fillFrom(in, it->second);
    it->second = std::move(in);
  }
  std::vector<AssocEntry> out;
  out.reserve(byKey.size());
  for (auto& [_, e] : byKey) out.push_back(std::move(e));
  return out;
}

// ---- device getStaList ----

base::Result<std::vector<openWrtWiFiStation>> decodeOpenWrtWiFiStations(std::string_view reply) {
  auto j = decodeObject(reply);
  if (!j) return base::Unexpected(j.error());
  const json* list = member(*j, "station");
  // A missing list is an error, while an empty array is a valid answer meaning no stations.
  if (!list || list->is_null()) return base::Unexpected(base::Error::New("device.getStaList missing station array"));
  if (!list->is_array()) return base::Unexpected(wrongType("station"));
  std::vector<openWrtWiFiStation> out;
  for (const auto& e : *list) {
    if (e.is_null()) {
      // A null element becomes a blank station, which mapOpenWrtWiFiStations later drops for its
      // empty interface name.
      out.emplace_back();
      continue;
    }
    if (!e.is_object()) return base::Unexpected(wrongType("station"));
    openWrtWiFiStation s;
    // Each read runs only while err is empty, so the first bad field is the one reported.
    base::Error err;
    if (!err) err = text(e, "mac", s.MAC);
    if (!err) err = text(e, "iface", s.Iface);
    if (!err) err = optionalInt(e, "rssi", s.RSSI);
    if (!err) err = optionalInt(e, "noise", s.Noise);
    if (!err) err = optionalUnsigned(e, "inactive", s.Inactive);
    if (!err) err = optionalUnsigned(e, "connected_time", s.ConnectedTime);
    if (!err) err = optionalUnsigned(e, "rx_packets", s.RxPackets);
    if (!err) err = optionalUnsigned(e, "tx_packets", s.TxPackets);
    if (!err) err = optionalUnsigned(e, "rx_bytes", s.RxBytes);
    if (!err) err = optionalUnsigned(e, "tx_bytes", s.TxBytes);
    if (!err) err = optionalUnsigned(e, "tx_retries", s.TxRetries);
    if (!err) err = optionalUnsigned(e, "tx_failed", s.TxFailed);
    if (!err) err = optionalUnsigned(e, "rx_rate", s.RxRate);
    if (!err) err = optionalUnsigned(e, "tx_rate", s.TxRate);
    if (err) return base::Unexpected(err);
    out.push_back(std::move(s));
  }
  return out;
}

std::map<std::string, std::vector<AssocEntry>> mapOpenWrtWiFiStations(const std::vector<openWrtWiFiStation>& list) {
  std::map<std::string, std::vector<AssocEntry>> out;
  for (const auto& s : list) {
    const auto iface = std::string(base::TrimSpace(s.Iface));
    // Without an interface name the station cannot be assigned to an access point.
    if (iface.empty()) continue;
    auto mac = parseHardwareAddr(base::TrimSpace(s.MAC));
    // The all-zero address is taken here; the LAN-host list ignores it.
    if (!mac || mac->size() != 6 || ((*mac)[0] & 1)) continue;
    AssocEntry e;
    e.MAC = *mac;
    if (s.RSSI) e.Signal = clampDBM(*s.RSSI), e.SignalKnown = true;
    if (s.Noise) e.Noise = clampDBM(*s.Noise), e.NoiseKnown = true;
    auto copy = [](const auto& from, auto& to, bool& known) {
      // The flag is set only when the reply carried the field, so a reported 0 arrives as known.
      if (from) to = *from, known = true;
    };
    copy(s.Inactive, e.Inactive, e.InactiveKnown);
    copy(s.ConnectedTime, e.ConnectedTime, e.ConnectedTimeKnown);
    copy(s.RxPackets, e.RxPackets, e.RxPacketsKnown);
    copy(s.TxPackets, e.TxPackets, e.TxPacketsKnown);
    copy(s.RxBytes, e.RxBytes, e.RxBytesKnown);
    copy(s.TxBytes, e.TxBytes, e.TxBytesKnown);
    copy(s.TxRetries, e.TxRetries, e.TxRetriesKnown);
    copy(s.TxFailed, e.TxFailed, e.TxFailedKnown);
    copy(s.RxRate, e.RxRate, e.RxRateKnown);
    copy(s.TxRate, e.TxRate, e.TxRateKnown);
    out[iface].push_back(std::move(e));
  }
  return out;
}

// ---- hostapd get_clients ----

base::Result<openWrtHostapdClients> decodeOpenWrtHostapdClients(std::string_view reply) {
  auto j = decodeObject(reply);
  if (!j) return base::Unexpected(j.error());
  openWrtHostapdClients out;
  std::optional<int64_t> freq;
  if (auto err = optionalInt(*j, "freq", freq)) return base::Unexpected(err);
  out.Frequency = freq.value_or(0);
  const json* clients = member(*j, "clients");
  // Clients stays unset here, which keeps "no list in the reply" distinct from the empty map of a
  // reply that lists nobody.
  if (!clients || clients->is_null()) return out;
  if (!clients->is_object()) return base::Unexpected(wrongType("clients"));
  out.Clients.emplace();
  for (auto it = clients->begin(); it != clients->end(); ++it) {
    const json& c = it.value();
    openWrtHostapdClient x;
    // A null client keeps its default fields and still gets an entry; its address is the key.
    if (!c.is_null()) {
      if (!c.is_object()) return base::Unexpected(wrongType(it.key()));
      base::Error err;
      if (!err) err = optionalBool(c, "auth", x.Auth);
      if (!err) err = optionalBool(c, "assoc", x.Assoc);
      if (!err) err = optionalBool(c, "authorized", x.Authorized);
      for (auto [k, dst] : {std::pair{"ht", &x.HT}, {"vht", &x.VHT}, {"he", &x.HE}, {"eht", &x.EHT}}) {
        std::optional<bool> b;
        if (!err) err = optionalBool(c, k, b);
        *dst = b.value_or(false);
      }
      if (!err) err = optionalInt(c, "signal", x.Signal);
      if (!err) err = pair(c, "bytes", x.RxBytes, x.TxBytes);
      if (!err) err = pair(c, "packets", x.RxPackets, x.TxPackets);
      if (!err) err = pair(c, "rate", x.RxRate, x.TxRate);
      if (err) return base::Unexpected(err);
    }
    (*out.Clients)[it.key()] = x;
  }
  return out;
}

std::vector<AssocEntry> associationsFromHostapdPayload(const openWrtHostapdClients& p) {
  std::vector<AssocEntry> out;
  if (!p.Clients) return out;
  for (const auto& [key, c] : *p.Clients) {
    // Only an explicit false drops the client; one without the field counts as associated.
    if (c.Assoc && !*c.Assoc) continue;
    auto mac = validClientMAC(key);
    if (!mac) continue;
    AssocEntry e;
    e.MAC = *mac;
    // The authorized flag outranks auth: a client with auth true and authorized false is reported
    // as not authenticated.
    if (c.Authorized) {
      e.Authenticated = *c.Authorized, e.AuthenticationKnown = true;
    } else if (c.Auth) {
      e.Authenticated = *c.Auth, e.AuthenticationKnown = true;
    } else {
      // Assumed, not reported: the flag stays false, so the row omits the state and a merge
      // replaces it with the other source's.
      e.Authenticated = true;
    }
    // Goes from newest to oldest because a client can carry several flags: ht, vht and he together
    // give "ax".
    if (c.EHT) {
      e.OperatingStandard = "be";
    } else if (c.HE) {
      e.OperatingStandard = "ax";
    } else if (c.VHT) {
      e.OperatingStandard = "ac";
    } else if (c.HT) {
      e.OperatingStandard = "n";
    } else if (p.Frequency >= 4900) {
      // Without a flag the channel frequency decides: 5180 gives "a" and 2412 gives "g". A
      // frequency of 0 leaves the standard empty, for a merge to fill.
      e.OperatingStandard = "a";
    } else if (p.Frequency > 0) {
      e.OperatingStandard = "g";
    }
    if (c.Signal) e.Signal = clampDBM(*c.Signal), e.SignalKnown = true;
    auto copy = [](const auto& from, auto& to, bool& known) {
      if (from) to = *from, known = true;
    };
    copy(c.RxPackets, e.RxPackets, e.RxPacketsKnown);
    copy(c.TxPackets, e.TxPackets, e.TxPacketsKnown);
    copy(c.RxBytes, e.RxBytes, e.RxBytesKnown);
    copy(c.TxBytes, e.TxBytes, e.TxBytesKnown);
    copy(c.RxRate, e.RxRate, e.RxRateKnown);
    copy(c.TxRate, e.TxRate, e.TxRateKnown);
    out.push_back(std::move(e));
  }
  return out;
}

// ---- iwinfo assoclist ----

base::Result<std::vector<AssocEntry>> decodeIWInfoAssociationsKnown(std::string_view reply) {
  auto j = decodeJSONNumberTexts(reply);
  if (!j) return base::Unexpected(j.error());
  const json* list = member(*j, "results");
  // Also reached when "results" exists but is not an array.
  if (!list || !list->is_array()) list = member(*j, "assoclist");
  if (!list || !list->is_array()) return base::Unexpected(base::Error::New("missing iwinfo association results"));
  std::vector<AssocEntry> out;
  for (const auto& s : *list) {
    // Unusable entries are skipped one by one, and an unreadable field only stays unknown, so one
    // odd station does not cost the others.
    if (!s.is_object()) continue;
    auto mac = validClientMAC(configString(s, {"mac", "bssid"}));
    if (!mac) continue;
    AssocEntry e;
    e.MAC = *mac;
    auto dbm = [&](const char* key, int8_t& v, bool& known) {
      auto [n, ok] = configIntKnown(s, key);
      if (ok) v = clampDBM(n), known = true;
    };
    dbm("signal", e.Signal, e.SignalKnown);
    dbm("signal_avg", e.SignalAvg, e.SignalAvgKnown);
    dbm("noise", e.Noise, e.NoiseKnown);
    // tie stores value and flag from one read, so the two always agree; a missing key gives 0 and
    // false.
    std::tie(e.Inactive, e.InactiveKnown) = configUint32Known(s, "inactive");
    std::tie(e.ConnectedTime, e.ConnectedTimeKnown) = configUint32Known(s, "connected_time");
    std::tie(e.RxBytes, e.RxBytesKnown) = configNestedUint64Known(s, "rx", "bytes", "rx_bytes");
    std::tie(e.TxBytes, e.TxBytesKnown) = configNestedUint64Known(s, "tx", "bytes", "tx_bytes");
    std::tie(e.RxPackets, e.RxPacketsKnown) = configNestedUint32Known(s, "rx", "packets", "rx_packets");
    std::tie(e.TxPackets, e.TxPacketsKnown) = configNestedUint32Known(s, "tx", "packets", "tx_packets");
    std::tie(e.RxRate, e.RxRateKnown) = configNestedUint32Known(s, "rx", "rate", "rx_rate");
    std::tie(e.TxRate, e.TxRateKnown) = configNestedUint32Known(s, "tx", "rate", "tx_rate");
    std::tie(e.TxRetries, e.TxRetriesKnown) = configNestedUint32Known(s, "tx", "retries", "tx_retries");
    std::tie(e.TxFailed, e.TxFailedKnown) = configNestedUint32Known(s, "tx", "failed", "tx_failed");
    // Rate details come from the nested object alone; a reply with just flat keys leaves them at
    // their defaults.
    if (const json* rx = member(s, "rx"); rx && rx->is_object()) e.RxRateInfo = iwinfoUbusRateInfo(*rx);
    if (const json* tx = member(s, "tx"); tx && tx->is_object()) e.TxRateInfo = iwinfoUbusRateInfo(*tx);
    // A key present with null still reports a state (false).
    if (const json* a = member(s, "authorized")) {
      e.AuthenticationKnown = true, e.Authenticated = configAnyBool(a);
    } else if (const json* b = member(s, "authenticated")) {
      // Read only when "authorized" is absent. With "authorized" null and "authenticated" true the
      // state is false.
      e.AuthenticationKnown = true, e.Authenticated = configAnyBool(b);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// ---- AssociatedDevice row ----

void appendWiFiAssociatedDeviceFields(Message& m, const std::string& p, base::Clock::WallTime now,
                                      const AssocEntry& e) {
  // p is prepended as it stands, so it must already end in a dot. Values that are not present are
  // left out of the message rather than written as 0.
  appendField(m, p + "MACAddress", MAC(e.MAC));
  if (!e.OperatingStandard.empty()) appendField(m, p + "OperatingStandard", String(e.OperatingStandard));
  if (e.AuthenticationKnown) appendField(m, p + "AuthenticationState", Bool(e.Authenticated));
  appendField(m, p + "Active", Bool(true));
  // Directions are seen from the access point: what it transmits is the station's downlink, what
  // it receives the uplink.
  if (present(e.TxRate, e.TxRateKnown)) appendField(m, p + "LastDataDownlinkRate", Uint(e.TxRate));
  if (present(e.RxRate, e.RxRateKnown)) appendField(m, p + "LastDataUplinkRate", Uint(e.RxRate));
  if (present(e.ConnectedTime, e.ConnectedTimeKnown)) {
    // The start is counted back from now: 90 seconds connected at 14:00:00 gives 13:58:30.
    const auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(now) - std::chrono::seconds(e.ConnectedTime);
    appendField(m, p + "AssociationTime", Time(Instant(at.time_since_epoch())));
  }
  // The average is preferred over the last reading: -60 average and -55 last writes -60. A level
  // of 0 is never written, since readings clamped to 0 are not plausible levels.
  const bool avg = present(e.SignalAvg, e.SignalAvgKnown) && e.SignalAvg < 0;
  const int8_t s = avg ? e.SignalAvg : e.Signal;
  const bool sOK = avg || (present(e.Signal, e.SignalKnown) && e.Signal < 0);
  if (sOK) appendField(m, p + "SignalStrength", Int(s));
  if (present(e.Noise, e.NoiseKnown) && e.Noise < 0) {
    appendField(m, p + "Noise", Int(e.Noise));
    // Signal -60 over noise -95 gives 35. A signal below the noise writes no SNR, as the negative
    // difference would wrap in the unsigned cast.
    if (sOK && s >= e.Noise) appendField(m, p + "SNR", Uint(static_cast<uint64_t>(s - e.Noise)));
  }
  if (present(e.TxBytes, e.TxBytesKnown)) appendField(m, p + "Stats.BytesSent", Uint(e.TxBytes));
  if (present(e.RxBytes, e.RxBytesKnown)) appendField(m, p + "Stats.BytesReceived", Uint(e.RxBytes));
  if (present(e.TxPackets, e.TxPacketsKnown)) appendField(m, p + "Stats.PacketsSent", Uint(e.TxPackets));
  if (present(e.RxPackets, e.RxPacketsKnown)) appendField(m, p + "Stats.PacketsReceived", Uint(e.RxPackets));
  if (present(e.TxFailed, e.TxFailedKnown)) {
    // One counter of failed transmissions feeds both fields, so they always hold the same number.
    appendField(m, p + "Stats.ErrorsSent", Uint(e.TxFailed));
    appendField(m, p + "Stats.FailedRetransCount", Uint(e.TxFailed));
  }
  if (present(e.TxRetries, e.TxRetriesKnown)) appendField(m, p + "Stats.RetransCount", Uint(e.TxRetries));
}

}  // namespace rodiravo::nusp::platforms
