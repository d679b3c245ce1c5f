/*
 * Turns the wireless and network UCI packages into Device.NUSP_MeshTelemetry. fields, and turns
 * writes to those fields back into UCI options. Reading gives each matching section a row number
 * in its own table plus a Protocol number shared by both tables, and links the two rows to each
 * other. Writing takes the row number from the path, finds the section again with the same filter
 * and order, checks the value and maps it to an option name and text. A row number is only a
 * position in the current configuration, so both directions must filter and count alike.
 */
#include "internal/nusp/platforms/mesh/mesh_config.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/backend.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/common/openwrt_router.hpp"
#include "internal/nusp/platforms/common/openwrt_uci.hpp"
#include "internal/nusp/platforms/common/openwrt_wifi_inventory.hpp"

namespace rodiravo::nusp::platforms {
namespace {

const std::string kMeshPrefix = "Device.NUSP_MeshTelemetry.";
// The three prefixes below are built from kMeshPrefix at start-up. Within one source file such
// constants are initialised from top to bottom, so kMeshPrefix has to stay first.
const std::string kProtocolPrefix = kMeshPrefix + "Protocol.";
const std::string k80211sPrefix = kMeshPrefix + "IEEE80211s.";
const std::string kBatmanPrefix = kMeshPrefix + "BATMANAdv.";

std::string meshConfigTrimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A missing option and an empty one both come back as "", so callers cannot tell them apart.
std::string option(const openWrtUCISection& s, const std::string& name) {
  auto it = s.Options.find(name);
  return it == s.Options.end() ? std::string() : it->second;
}

// Setters and row builders share this filter. Changing what it accepts renumbers the IEEE80211s
// rows for both.
bool isMeshPoint(const openWrtUCISection& s) {
  return s.Type == "wifi-iface" && base::EqualFold(base::TrimSpace(option(s, "mode")), "mesh");
}
bool isBatman(const openWrtUCISection& s) {
  return s.Type == "interface" && base::EqualFold(base::TrimSpace(option(s, "proto")), "batadv");
}
bool isDisabled(const openWrtUCISection& s) { return parseOpenWrtBool(option(s, "disabled"), false); }

// Accepts plain decimal digits only. std::from_chars skips no blanks, so callers trim first; "12a"
// fails because the whole text must be consumed, and a number beyond 64 bits fails through ec.
std::optional<uint64_t> parseUintText(std::string_view s) {
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> parseIntText(std::string_view s) {
  // std::from_chars does not take a leading plus, so one is removed by hand. The second check
  // refuses "+-5", which would otherwise be read as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// This and the next three helpers leave the field out when the option is missing or blank, so a
// row shows only what the configuration sets. The two numeric ones also drop text that does not
// parse.
void setStringOption(Message& m, const std::string& path, std::string_view text) {
  if (auto t = meshConfigTrimmed(text); !t.empty()) appendField(m, path, String(t));
}
void setBoolOption(Message& m, const std::string& path, std::string_view text) {
  if (auto t = meshConfigTrimmed(text); !t.empty()) appendField(m, path, Bool(parseOpenWrtBool(t, false)));
}
void setUintOption(Message& m, const std::string& path, std::string_view text) {
  if (auto v = parseUintText(base::TrimSpace(text))) appendField(m, path, Uint(*v));
}
void setIntOption(Message& m, const std::string& path, std::string_view text) {
  if (auto v = parseIntText(base::TrimSpace(text))) appendField(m, path, Int(*v));
}

std::vector<openWrtUCISection> readSections(const openWrtRouter& b, const std::string& package) {
  auto cfg = b.uci->reader.readUCIConfig(package);
  // A package that cannot be read counts as one without sections: the row builder adds nothing for
  // it and the setters find no section.
  if (!cfg) return {};
  return std::move(cfg->Sections);
}

// p numbers the Protocol row across both kinds, row numbers the entry within its own table. With p
// = 3, batman true and row = 1, Protocol.3. points to BATMANAdv.1. through PrimaryObject; the
// caller writes the matching ProtocolReference back.
void writeProtocolRow(Message& m, uint64_t p, bool batman, bool disabled, uint64_t row) {
  const std::string prefix = kProtocolPrefix + std::to_string(p) + ".";
  appendField(m, prefix + "Alias", String("protocol-" + std::to_string(p)));
  appendField(m, prefix + "Name", String(batman ? "BATMANAdv" : "IEEE80211s"));
  appendField(m, prefix + "Implementation", String(batman ? "batman-adv" : "OpenWrt"));
  appendField(m, prefix + "Status", String(disabled ? "Disabled" : "Running"));
  appendField(m, prefix + "Writable", Bool(true));
  appendField(m, prefix + "PrimaryObject", String((batman ? kBatmanPrefix : k80211sPrefix) + std::to_string(row) + "."));
}

bool hasPath(const Message* m, const std::string& path) { return m && m->Get(path).has_value(); }

}  // namespace

// These are exactly the paths appendOpenWrtMeshConfig looks up in its assembled argument, so this
// smaller message can be passed there in place of the full one. A new lookup there needs its path
// added here.
Message meshAssembledView(const Message& assembled) {
  Message out;
  for (const auto& f : assembled.Fields()) {
    if (base::HasPrefix(f.Path, kProtocolPrefix) || f.Path == kMeshPrefix + "Status" ||
        f.Path == kMeshPrefix + "LastSampleTime") {
      out.Set(f.Path, f.Val);
    }
  }
  return out;
}

// Takes the highest number plus one and does not fill gaps: rows 1 and 4 give 5. A null message or
// one without Protocol rows gives 1. Paths without a dot after the number, and numbers that are
// zero, negative or unreadable, are passed over.
uint64_t nextMeshProtocolIndex(const Message* m) {
  uint64_t top = 0;
  if (m) {
    for (const auto& f : m->Fields()) {
      if (!base::HasPrefix(f.Path, kProtocolPrefix)) continue;
      std::string_view rest = std::string_view(f.Path).substr(kProtocolPrefix.size());
      auto dot = rest.find('.');
      if (dot == std::string_view::npos) continue;
      if (auto n = parseIntText(rest.substr(0, dot)); n && *n > 0) top = std::max(top, static_cast<uint64_t>(*n));
    }
  }
  return top + 1;
}

// The result is the 1-based place of the device among the sorted radio names, and 0 means not
// found: with radio0 and radio1, "radio1" gives 2. The sort compares text, so radio10 comes before
// radio2.
uint64_t radioIndexForDevice(const openWrtRouter& b, std::string_view deviceIn) {
  const std::string device = meshConfigTrimmed(deviceIn);
  if (device.empty() || !b.wifiInventory) return 0;
  auto radios = b.wifiInventory->readWirelessRadioStatus();
  // The configuration stands in when the live status fails or lists no radios, so a reference can
  // still be built then.
  if (!radios || radios->empty()) radios = b.wifiInventory->readWirelessRadioStatusFromUCI();
  if (!radios) return 0;
  std::vector<std::string> names;
  for (const auto& [name, r] : *radios) {
    if (!base::TrimSpace(name).empty()) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  auto it = std::find(names.begin(), names.end(), device);
  return it == names.end() ? 0 : static_cast<uint64_t>(it - names.begin()) + 1;
}

// Reduces a UCI encryption text to one of the four values the setter accepts, or "unknown". For
// example "sae-mixed" becomes "sae", "psk2+ccmp" becomes "psk2" and "psk+ccmp" becomes
// "psk-mixed".
std::string normalizeOpenWrtMeshEncryption(std::string_view text) {
  const std::string s = base::ToLower(base::TrimSpace(text));
  if (s.empty()) return "unknown";
  if (s == "none" || s == "sae" || s == "psk2" || s == "psk-mixed") return s;
  // The order of these searches matters: "psk2" contains "psk", so the general search has to come
  // last, and a text naming both sae and psk2 counts as sae.
  if (s.find("sae") != std::string::npos) return "sae";
  if (s.find("psk2") != std::string::npos) return "psk2";
  if (s.find("psk") != std::string::npos) return "psk-mixed";
  return "unknown";
}

void appendOpenWrtMeshConfig(const openWrtRouter& b, const base::Context& ctx, Message* mp,
                             const Message* assembled) {
  if (!mp) return;
  Message& m = *mp;
  const auto wireless = readSections(b, "wireless");
  const auto network = readSections(b, "network");
  // Starts above the Protocol numbers in both messages, since m may already hold rows that
  // assembled lacks. If assembled ends at 2 and m at 3, the first new row is 4.
  uint64_t p = std::max(nextMeshProtocolIndex(assembled), nextMeshProtocolIndex(&m));
  // j and k restart at 1 for their own tables, while p runs on from the wireless loop into the
  // network loop.
  uint64_t j = 0, k = 0;
  for (const auto& s : wireless) {
    if (!isMeshPoint(s)) continue;
    // Disabled sections are counted too. Skipping them would shift the later rows away from the
    // sections the setters find.
    j++;
    const bool disabled = isDisabled(s);
    writeProtocolRow(m, p, false, disabled, j);
    const std::string row = k80211sPrefix + std::to_string(j) + ".";
    const std::string name = meshConfigTrimmed(s.Name);
    appendField(m, row + "Alias", String(name.empty() ? "ieee80211s-" + std::to_string(j) : name));
    appendField(m, row + "Enable", Bool(!disabled));
    appendField(m, row + "Status", String(disabled ? "Down" : "Up"));
    appendField(m, row + "ProtocolReference", String(kProtocolPrefix + std::to_string(p) + "."));
    const std::string device = meshConfigTrimmed(option(s, "device"));
    // Index 0 means the radio was not found; the reference is then left out instead of pointing to
    // a row 0.
    if (uint64_t r = radioIndexForDevice(b, device)) {
      appendField(m, row + "RadioReference", String("Device.WiFi.Radio." + std::to_string(r) + "."));
    }
    std::string ifname = meshConfigTrimmed(option(s, "ifname"));
    // An unnamed section without ifname leaves this empty, and setStringOption then writes no
    // InterfaceName.
    if (ifname.empty()) ifname = name;
    setStringOption(m, row + "InterfaceName", ifname);
    setStringOption(m, row + "Network", option(s, "network"));
    std::string meshID = meshConfigTrimmed(option(s, "mesh_id"));
    if (meshID.empty()) meshID = meshConfigTrimmed(option(s, "ssid"));
    setStringOption(m, row + "MeshID", meshID);
    appendField(m, row + "Encryption", String(normalizeOpenWrtMeshEncryption(option(s, "encryption"))));
    // The channel belongs to the radio's section, not to the mesh point, so it is read through
    // device. A text such as "auto" is not a number and yields no Channel field.
    if (!device.empty()) setUintOption(m, row + "Channel", b.uci->reader.readUCIValue(ctx, "wireless", device, "channel"));
    setBoolOption(m, row + "MeshForwarding", option(s, "mesh_fwding"));
    setBoolOption(m, row + "MeshNoLearn", option(s, "mesh_nolearn"));
    setIntOption(m, row + "MeshRSSIThreshold", option(s, "mesh_rssi_threshold"));
    setUintOption(m, row + "MeshMaxPeerLinks", option(s, "mesh_max_peer_links"));
    setUintOption(m, row + "MeshMaxRetries", option(s, "mesh_max_retries"));
    setUintOption(m, row + "MeshHWMPRootMode", option(s, "mesh_hwmp_rootmode"));
    setBoolOption(m, row + "MeshGateAnnouncements", option(s, "mesh_gate_announcements"));
    setBoolOption(m, row + "MeshConnectedToGate", option(s, "mesh_connected_to_gate"));
    setBoolOption(m, row + "MeshConnectedToAS", option(s, "mesh_connected_to_as"));
    setUintOption(m, row + "MeshTTL", option(s, "mesh_ttl"));
    // No peer rows are added here, so the count starts at zero.
    appendField(m, row + "PeerNumberOfEntries", Uint(0));
    p++;
  }
  for (const auto& s : network) {
    if (!isBatman(s)) continue;
    // k counts batman-adv interfaces only, in file order, which is the numbering
    // openWrtBatmanSection uses to find them again.
    k++;
    const bool disabled = isDisabled(s);
    writeProtocolRow(m, p, true, disabled, k);
    const std::string row = kBatmanPrefix + std::to_string(k) + ".";
    const std::string name = meshConfigTrimmed(s.Name);
    appendField(m, row + "Alias", String(name.empty() ? "batman-adv-" + std::to_string(k) : name));
    appendField(m, row + "Enable", Bool(!disabled));
    appendField(m, row + "Status", String(disabled ? "Down" : "Up"));
    appendField(m, row + "ProtocolReference", String(kProtocolPrefix + std::to_string(p) + "."));
    // The section name comes first here, unlike for mesh points, where the ifname option wins.
    // With neither set, the zero-based default applies: the first interface, k = 1, becomes bat0.
    std::string ifname = name;
    if (ifname.empty()) ifname = meshConfigTrimmed(option(s, "ifname"));
    if (ifname.empty()) ifname = "bat" + std::to_string(k - 1);
    appendField(m, row + "InterfaceName", String(ifname));
    setStringOption(m, row + "RoutingAlgorithm", option(s, "routing_algo"));
    setBoolOption(m, row + "AggregatedOGMs", option(s, "aggregated_ogms"));
    setBoolOption(m, row + "Fragmentation", option(s, "fragmentation"));
    setStringOption(m, row + "GatewayMode", option(s, "gw_mode"));
    setStringOption(m, row + "GatewayBandwidth", option(s, "gw_bandwidth"));
    setUintOption(m, row + "GatewaySelectionClass", option(s, "gw_sel_class"));
    setUintOption(m, row + "OrigInterval", option(s, "orig_interval"));
    setBoolOption(m, row + "BridgeLoopAvoidance", option(s, "bridge_loop_avoidance"));
    setBoolOption(m, row + "DistributedARPTable", option(s, "distributed_arp_table"));
    setBoolOption(m, row + "MulticastMode", option(s, "multicast_mode"));
    setUintOption(m, row + "MulticastFanout", option(s, "multicast_fanout"));
    setUintOption(m, row + "HopPenalty", option(s, "hop_penalty"));
    setBoolOption(m, row + "APIsolation", option(s, "ap_isolation"));
    setStringOption(m, row + "IsolationMark", option(s, "isolation_mark"));
    // The tables these four counts describe get no rows from the configuration, so each starts at
    // zero.
    for (const char* t : {"Originator", "Neighbor", "TranslationTable", "Gateway"}) {
      appendField(m, row + t + "NumberOfEntries", Uint(0));
    }
    p++;
  }
  // Without any mesh section nothing has been added to m, and it stays so: no Enable, no status
  // and no zero counts.
  if (j == 0 && k == 0) return;
  appendField(m, kMeshPrefix + "Enable", Bool(true));
  // A status already gathered, in either message, wins over this placeholder.
  if (!hasPath(assembled, kMeshPrefix + "Status") && !hasPath(&m, kMeshPrefix + "Status")) {
    appendField(m, kMeshPrefix + "Status", String("Collecting"));
  }
  appendField(m, kMeshPrefix + "IEEE80211sNumberOfEntries", Uint(j));
  appendField(m, kMeshPrefix + "BATMANAdvNumberOfEntries", Uint(k));
  // p is one past the last number used, and rows from assembled are included. With Protocol rows 1
  // and 2 present and one row of each kind added, p ends at 5 and the count is 4.
  appendField(m, kMeshPrefix + "ProtocolNumberOfEntries", Uint(p - 1));
  if (!hasPath(assembled, kMeshPrefix + "LastSampleTime") && !hasPath(&m, kMeshPrefix + "LastSampleTime")) {
    appendField(m, kMeshPrefix + "LastSampleTime", Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                                         b.now->Now())));
  }
}

// ---- settings ----

std::optional<meshIndexedPath> parseIndexedMeshPath(std::string_view pathIn, std::string_view prefix) {
  // Only prefix, number, dot and one parameter name pass: under the IEEE80211s. prefix, "2.MeshID"
  // gives index 2 and "MeshID". Index 0, a bare "2." and deeper paths such as "2.Peer.1" give
  // nullopt.
  std::string_view path = base::TrimSpace(pathIn);
  if (!base::HasPrefix(path, prefix)) return std::nullopt;
  std::string_view rest = path.substr(prefix.size());
  auto dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto n = parseIntText(rest.substr(0, dot));
  if (!n || *n <= 0) return std::nullopt;
  std::string param = meshConfigTrimmed(rest.substr(dot + 1));
  if (param.empty() || param.find('.') != std::string::npos) return std::nullopt;
  return meshIndexedPath{static_cast<uint64_t>(*n), std::move(param)};
}

namespace {

using optionResult = base::Result<std::pair<std::string, std::string>>;

base::Unexpected meshError(std::string text) { return base::Unexpected(base::Error::New(std::move(text))); }

// Bytes below 0x20 and DEL end up in generated daemon configurations.
bool hasControl(std::string_view s) {
  // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would be
  // negative and wrongly count as below 0x20.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// Text of a string-like value; numbers and booleans carry none.
std::string valueText(const Value& v) {
  // The empty result makes the string checks refuse such values; a number sent as MeshID, for
  // instance, fails as empty.
  switch (v.Tag) {
    case TypeTag::kNull:
    case TypeTag::kFalse:
    case TypeTag::kTrue:
    case TypeTag::kUint:
    case TypeTag::kInt:
    case TypeTag::kFloat:
    case TypeTag::kTime:
    case TypeTag::kList:
      return "";
    default:
      return v.AsString();
  }
}

// inverted serves Enable, which is stored as the opposite option disabled: true gives "0" and
// false gives "1". Only real booleans pass; a number 1 or a text "true" is an error.
base::Result<std::string> boolText(const std::string& name, const Value& v, bool inverted) {
  if (v.Tag != TypeTag::kTrue && v.Tag != TypeTag::kFalse) {
    return meshError(base::Sprintf("nusp openwrt mesh %s must be boolean", name));
  }
  return std::string((v.AsBool() != inverted) ? "1" : "0");
}

// Both the length check and the text returned use the trimmed form. The limit counts bytes, so a
// name with multi-byte characters reaches it with fewer characters.
base::Result<std::string> boundedNonEmptyString(const std::string& name, size_t maxLen, const Value& v,
                                                bool refuseControl) {
  std::string t = meshConfigTrimmed(valueText(v));
  if (t.empty()) return meshError(base::Sprintf("nusp openwrt mesh %s must not be empty", name));
  if (refuseControl && hasControl(t)) {
    return meshError(base::Sprintf("nusp openwrt mesh %s contains control characters", name));
  }
  if (t.size() > maxLen) return meshError(base::Sprintf("nusp openwrt mesh %s length must be <= %d", name, maxLen));
  return t;
}

// The comparison is exact after trimming, so "SAE" is refused although the reading side would
// lower its case.
base::Result<std::string> enumString(const std::string& name, std::initializer_list<std::string_view> allowed,
                                     const Value& v) {
  std::string t = meshConfigTrimmed(valueText(v));
  for (auto a : allowed) {
    if (t == a) return t;
  }
  return meshError(base::Sprintf("nusp openwrt mesh %s=%q is unsupported", name, t));
}

// max == 0 means no upper limit: (1, 0) accepts any number from 1 up and (0, 0) any unsigned
// number. The number is printed anew, so "007" is written as "7".
base::Result<std::string> boundedUintString(const std::string& name, uint64_t min, uint64_t max, const Value& v) {
  auto n = parseUintText(base::TrimSpace(ValueToString(v)));
  if (!n) return meshError(base::Sprintf("nusp openwrt mesh %s must be an unsigned integer", name));
  if (max == 0 && *n < min) return meshError(base::Sprintf("nusp openwrt mesh %s must be >= %d", name, min));
  if (max > 0 && (*n < min || *n > max)) {
    return meshError(base::Sprintf("nusp openwrt mesh %s must be between %d and %d", name, min, max));
  }
  return std::to_string(*n);
}

// Here max is a true bound even when it is 0, as the range -255..0 for MeshRSSIThreshold needs.
// The convention of boundedUintString must not be carried over.
base::Result<std::string> boundedIntString(const std::string& name, int64_t min, int64_t max, const Value& v) {
  auto n = parseIntText(base::TrimSpace(ValueToString(v)));
  if (!n) return meshError(base::Sprintf("nusp openwrt mesh %s must be an integer", name));
  if (*n < min || *n > max) {
    return meshError(base::Sprintf("nusp openwrt mesh %s must be between %d and %d", name, min, max));
  }
  return std::to_string(*n);
}

// Joins the option name to a checked text and hands a failed check on unchanged, so the value
// tables below stay one line per parameter.
optionResult pairOf(const char* option, base::Result<std::string> text) {
  if (!text) return base::Unexpected(text.error());
  return std::make_pair(std::string(option), std::move(*text));
}

// Keeps two counts: seen is 1-based over matching sections, position is 0-based over all sections
// of the type, as UCI's @type[index] form expects. If an access point precedes an unnamed mesh
// point, n = 1 gives "@wifi-iface[1]". n = 0 matches nothing and gives "".
std::string meshSectionRef(const std::vector<openWrtUCISection>& sections, const char* type,
                           bool (*match)(const openWrtUCISection&), uint64_t n) {
  uint64_t seen = 0;
  int position = -1;
  for (const auto& s : sections) {
    // Must run before the filter, or sections that do not match would be missing from the
    // position.
    if (s.Type == type) position++;
    if (!match(s) || ++seen != n) continue;
    if (!s.Name.empty()) return s.Name;
    return base::Sprintf("@%s[%d]", type, position);
  }
  return "";
}

// The pointer refers into the caller's vector and is valid only while that vector lives unchanged.
const openWrtUCISection* nthSection(const std::vector<openWrtUCISection>& sections,
                                    bool (*match)(const openWrtUCISection&), uint64_t n) {
  uint64_t seen = 0;
  for (const auto& s : sections) {
    if (match(s) && ++seen == n) return &s;
  }
  return nullptr;
}

// The key goes to the file or over the bus, never onto a command line,
// where the process list and the command's error text would show it.
base::Error setSecretUCIOption(const openWrtRouter& b, const base::Context& ctx, const std::string& section,
                               const std::string& option, const std::string& value) {
  const auto fileErr = b.uci->writeUCIOptionViaFile("wireless", section, option, value);
  // The bus is tried only after the file write has failed. An error is returned only if both ways
  // fail, and it carries their two causes.
  if (fileErr) {
    if (auto busErr = b.uci->setUCIOptionViaUbus(ctx, "wireless", section, option, value, true)) {
      return base::Errorf("nusp openwrt mesh Key: file=%v ubus=%v", fileErr, busErr);
    }
  }
  // Reached once one of the two writes has succeeded, so nothing is applied after a double
  // failure.
  b.uci->applyUCIChange(ctx, "wireless", section, option, "", "wifi");
  return {};
}

}  // namespace

// Uses the same package, filter and order as the row loop, so n is the row number shown there.
// Adding, removing or reordering sections between a read and a write can make n mean another
// section.
std::string openWrtMeshIfaceSection(const openWrtRouter& b, uint64_t n) {
  return meshSectionRef(readSections(b, "wireless"), "wifi-iface", isMeshPoint, n);
}

std::string openWrtBatmanSection(const openWrtRouter& b, uint64_t n) {
  return meshSectionRef(readSections(b, "network"), "interface", isBatman, n);
}

std::string openWrtMeshRadioSection(const openWrtRouter& b, uint64_t n) {
  // The vector has to stay in a local variable, since s points into it.
  const auto sections = readSections(b, "wireless");
  const openWrtUCISection* s = nthSection(sections, isMeshPoint, n);
  return s ? meshConfigTrimmed(option(*s, "device")) : std::string();
}

// Each half is "0x" with 1 to 8 hex digits, hence the lengths 3 to 10 and at most 32 bits.
// "0x1/0xff" passes; "0X1/0xff", a missing mask and blanks around the slash do not. A second slash
// falls into the right half and fails the digit test.
bool validIsolationMark(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  for (std::string_view half : {s.substr(0, slash), s.substr(slash + 1)}) {
    if (half.size() < 3 || half.size() > 10 || half.substr(0, 2) != "0x") return false;
    for (char c : half.substr(2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
  }
  return true;
}

// Maps a parameter to its UCI option and checked text without touching the router. Parameters that
// are only reported, such as Alias, Status or RadioReference, have no entry and end in
// ErrPathUnsupported.
optionResult openWrtIEEE80211sOptionValue(const std::string& name, const Value& v) {
  if (name == "Enable") return pairOf("disabled", boolText(name, v, true));
  if (name == "MeshID") return pairOf("mesh_id", boundedNonEmptyString(name, 32, v, true));
  if (name == "Network") return pairOf("network", boundedNonEmptyString(name, 64, v, true));
  if (name == "Encryption") return pairOf("encryption", enumString(name, {"none", "sae", "psk2", "psk-mixed"}, v));
  if (name == "Key") {
    // Taken as sent, blanks included; never echoed.
    std::string key = valueText(v);
    // The length counts bytes of the untrimmed text. A value that is not text arrives here as ""
    // and fails the same check.
    if (key.size() < 8 || key.size() > 64) return meshError("nusp openwrt mesh Key length must be 8..64");
    if (hasControl(key)) return meshError("nusp openwrt mesh Key contains control characters");
    return std::make_pair(std::string("key"), std::move(key));
  }
  if (name == "Channel") return pairOf("channel", boundedUintString(name, 1, 233, v));
  if (name == "MeshForwarding") return pairOf("mesh_fwding", boolText(name, v, false));
  if (name == "MeshNoLearn") return pairOf("mesh_nolearn", boolText(name, v, false));
  if (name == "MeshRSSIThreshold") return pairOf("mesh_rssi_threshold", boundedIntString(name, -255, 0, v));
  if (name == "MeshMaxPeerLinks") return pairOf("mesh_max_peer_links", boundedUintString(name, 0, 0, v));
  if (name == "MeshMaxRetries") return pairOf("mesh_max_retries", boundedUintString(name, 0, 0, v));
  if (name == "MeshHWMPRootMode") return pairOf("mesh_hwmp_rootmode", boundedUintString(name, 0, 4, v));
  if (name == "MeshGateAnnouncements") return pairOf("mesh_gate_announcements", boolText(name, v, false));
  if (name == "MeshConnectedToGate") return pairOf("mesh_connected_to_gate", boolText(name, v, false));
  if (name == "MeshConnectedToAS") return pairOf("mesh_connected_to_as", boolText(name, v, false));
  if (name == "MeshTTL") return pairOf("mesh_ttl", boundedUintString(name, 1, 255, v));
  return base::Unexpected(ErrPathUnsupported);
}

// Works like the mesh point table, with its own limits. InterfaceName is reported in the row but
// has no entry here, so it cannot be set.
optionResult openWrtBatmanOptionValue(const std::string& name, const Value& v) {
  if (name == "Enable") return pairOf("disabled", boolText(name, v, true));
  if (name == "RoutingAlgorithm") return pairOf("routing_algo", enumString(name, {"BATMAN_IV", "BATMAN_V"}, v));
  if (name == "AggregatedOGMs") return pairOf("aggregated_ogms", boolText(name, v, false));
  if (name == "Fragmentation") return pairOf("fragmentation", boolText(name, v, false));
  if (name == "GatewayMode") return pairOf("gw_mode", enumString(name, {"off", "client", "server"}, v));
  if (name == "GatewayBandwidth") return pairOf("gw_bandwidth", boundedNonEmptyString(name, 64, v, true));
  if (name == "GatewaySelectionClass") return pairOf("gw_sel_class", boundedUintString(name, 0, 256, v));
  if (name == "OrigInterval") return pairOf("orig_interval", boundedUintString(name, 1, 0, v));
  if (name == "BridgeLoopAvoidance") return pairOf("bridge_loop_avoidance", boolText(name, v, false));
  if (name == "DistributedARPTable") return pairOf("distributed_arp_table", boolText(name, v, false));
  if (name == "MulticastMode") return pairOf("multicast_mode", boolText(name, v, false));
  if (name == "MulticastFanout") return pairOf("multicast_fanout", boundedUintString(name, 0, 0, v));
  if (name == "HopPenalty") return pairOf("hop_penalty", boundedUintString(name, 0, 255, v));
  if (name == "APIsolation") return pairOf("ap_isolation", boolText(name, v, false));
  if (name == "IsolationMark") {
    std::string t = valueText(v);
    if (!validIsolationMark(t)) return meshError("nusp openwrt mesh IsolationMark must be 0x<value>/0x<mask>");
    return std::make_pair(std::string("isolation_mark"), std::move(t));
  }
  return base::Unexpected(ErrPathUnsupported);
}

// Picks the table by prefix, resolves the row to a section, checks the value and writes one
// option. Nothing is written until both the section and the value have passed.
base::Error setOpenWrtMeshParam(const openWrtRouter& b, const base::Context& ctx, const std::string& path,
                                const Value& value) {
  if (base::HasPrefix(path, k80211sPrefix)) {
    auto ip = parseIndexedMeshPath(path, k80211sPrefix);
    if (!ip) return ErrPathUnsupported;
    // Handled apart because the option sits in the radio's section. Other interfaces on the same
    // radio share that channel, so they move with it.
    if (ip->param == "Channel") {
      auto text = boundedUintString(ip->param, 1, 233, value);
      if (!text) return text.error();
      const std::string radio = openWrtMeshRadioSection(b, ip->index);
      if (radio.empty()) return ErrPathUnsupported;
      return b.setUCIOption(ctx, "wireless", radio, "channel", *text, true, "wifi");
    }
    // The section is looked up before the value is checked, so a row that does not exist gives
    // ErrPathUnsupported even when the value is bad too.
    const std::string ref = openWrtMeshIfaceSection(b, ip->index);
    if (ref.empty()) return ErrPathUnsupported;
    auto ov = openWrtIEEE80211sOptionValue(ip->param, value);
    if (!ov) return ov.error();
    // This branch has to stay ahead of the general write below, which would take the key down the
    // ordinary path.
    if (ip->param == "Key") return setSecretUCIOption(b, ctx, ref, ov->first, ov->second);
    return b.setUCIOption(ctx, "wireless", ref, ov->first, ov->second, true, "wifi");
  }
  if (base::HasPrefix(path, kBatmanPrefix)) {
    auto ip = parseIndexedMeshPath(path, kBatmanPrefix);
    if (!ip) return ErrPathUnsupported;
    const std::string ref = openWrtBatmanSection(b, ip->index);
    if (ref.empty()) return ErrPathUnsupported;
    auto ov = openWrtBatmanOptionValue(ip->param, value);
    if (!ov) return ov.error();
    // These options live in the network package, so the network init script is named here where
    // the wireless writes name "wifi".
    return b.setUCIOption(ctx, "network", ref, ov->first, ov->second, true, "/etc/init.d/network");
  }
  return ErrPathUnsupported;
}

}  // namespace rodiravo::nusp::platforms
