/*
 * Turns a vendor's getRealTopo reply into mesh nodes, and a getMode reply into central, not
 * central or undecided. The text is first decoded into a meshJSON tree whose object members are
 * sorted and unique, which the key lookups depend on. For a topology, the wrapper is taken off,
 * vendorWalk builds nodes from whatever spelling of the fields the object uses, and applyLinkHints
 * then fills empty parent hints from link records in the same value. Parents named by hints stay
 * text in the nodes; moving nodes under them is left to mesh_topology. The walks hold pointers
 * into the decoded tree, so it must outlive them and stay unchanged.
 */
#include "internal/nusp/platforms/mesh/mesh_vendor.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <unordered_set>

#include "internal/base/errors.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/openwrt_router.hpp"

namespace rodiravo::nusp::platforms {

// ---- JSON reader ----

namespace {

// A recursive descent reader over a view, so the text must outlive it. All methods share pos_, and
// a false result means stop at once: the value being filled may then be half done. One object
// reads one text, since neither pos_ nor err_ is reset.
class meshJSONReader {
 public:
  explicit meshJSONReader(std::string_view s) : s_(s) {}

  base::Result<meshJSON> read() {
    skipSpace();
    meshJSON v;
    if (!value(v, 0)) return base::Unexpected(base::Error::New("json: " + err_));
    return v;
  }

 private:
  // Returns false so that a caller can report and leave in one statement. The first message is
  // kept, with the offset reached at that moment.
  bool fail(std::string what) {
    if (err_.empty()) err_ = std::move(what) + " at offset " + std::to_string(pos_);
    return false;
  }
  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) pos_++;
  }
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return fail("invalid literal");
    pos_ += word.size();
    return true;
  }

  // Expects pos_ on the first byte of the value; callers skip the space before it. null and false
  // leave part of v untouched and rely on its defaults, so v must be newly made, as it is at each
  // call in this class. depth is the number of containers already open.
  bool value(meshJSON& v, int depth) {
    if (pos_ >= s_.size()) return fail("unexpected end of input");
    switch (s_[pos_]) {
      case '{':
        return object(v, depth + 1);
      case '[':
        return array(v, depth + 1);
      case '"':
        v.kind = meshJSON::kString;
        return string(v.text);
      case 't':
        v.kind = meshJSON::kBool;
        v.boolean = true;
        return literal("true");
      case 'f':
        v.kind = meshJSON::kBool;
        return literal("false");
      case 'n':
        return literal("null");
      default:
        v.kind = meshJSON::kNumber;
        // Numbers stay as text. intFromAny can then read a large integer exactly instead of
        // through a double, and stringFromAny can return an id in the digits the vendor wrote.
        return number(v.text);
    }
  }

  bool object(meshJSON& v, int depth) {
    // Bounds the recursion, and with it the stack a reply can use. The outermost container has
    // depth 1, so exactly kMeshJSONMaxDepth levels are accepted.
    if (depth > kMeshJSONMaxDepth) return fail("nesting too deep");
    v.kind = meshJSON::kObject;
    pos_++;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      pos_++;
      return true;
    }
    for (;;) {
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected object key");
      std::string key;
      if (!string(key)) return false;
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':'");
      pos_++;
      skipSpace();
      meshJSON member;
      if (!value(member, depth)) return false;
      v.members.push_back(meshJSON::member{std::move(key), std::move(member)});
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        // The loop goes back to demanding a key, so a comma before the closing brace is refused.
        pos_++;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        pos_++;
        break;
      }
      return fail("expected ',' or '}'");
    }
    // Sorted by key; of a repeated key the last value stays.
    std::stable_sort(v.members.begin(), v.members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // The stable sort leaves equal keys in the order of the text, so overwriting keeps the last
    // one. {"a":1,"b":2,"a":3} sorts to a1, a3, b2; a3 overwrites the value of a1, b2 moves into
    // the second slot and the third is erased. find relies on the result being sorted and unique.
    auto kept = v.members.begin();  // one past the last member kept
    for (auto it = v.members.begin(); it != v.members.end(); ++it) {
      if (kept != v.members.begin() && std::prev(kept)->first == it->first) {
        std::prev(kept)->second = std::move(it->second);
      } else {
        // Until a repeat has been met, kept and it are the same place, and moving a member onto
        // itself could empty it.
        if (kept != it) *kept = std::move(*it);
        ++kept;
      }
    }
    v.members.erase(kept, v.members.end());
    return true;
  }

  bool array(meshJSON& v, int depth) {
    if (depth > kMeshJSONMaxDepth) return fail("nesting too deep");
    v.kind = meshJSON::kArray;
    pos_++;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      pos_++;
      return true;
    }
    for (;;) {
      skipSpace();
      meshJSON item;
      if (!value(item, depth)) return false;
      v.items.push_back(std::move(item));
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        pos_++;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        pos_++;
        return true;
      }
      return fail("expected ',' or ']'");
    }
  }

  bool digits() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') pos_++;
    return pos_ > start;
  }

  // Checks the JSON grammar without computing a value. After a leading 0 no more integer digits
  // are taken, so "01" inside a list stops at the 1 and the list then misses its comma. value also
  // sends every byte that starts no other kind here, which is why the message speaks of a
  // character.
  bool number(std::string& out) {
    size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') pos_++;
    if (pos_ < s_.size() && s_[pos_] == '0') {
      pos_++;
    } else if (!digits()) {
      return fail("invalid character");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      pos_++;
      if (!digits()) return fail("invalid number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      pos_++;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) pos_++;
      if (!digits()) return fail("invalid number");
    }
    out.assign(s_.substr(start, pos_ - start));
    return true;
  }

  // Reads four hex digits, or returns -1 and leaves pos_ where it was. It records no error itself,
  // because the caller treats a bad first half and a bad second half of a pair differently.
  int hex4() {
    if (pos_ + 4 > s_.size()) return -1;
    int v = 0;
    for (int i = 0; i < 4; i++) {
      char c = s_[pos_ + i];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v << 4 | d;
    }
    pos_ += 4;
    return v;
  }

  bool string(std::string& out) {
    pos_++;  // opening quote
    out.clear();
    while (pos_ < s_.size()) {
      // Plain bytes in one piece: most of a reply is keys and plain texts.
      size_t plain = pos_;
      // The cast matters: where char is signed, the bytes of UTF-8 text from 0x80 up would be
      // negative and count as control characters.
      while (plain < s_.size() && s_[plain] != '"' && s_[plain] != '\\' && static_cast<unsigned char>(s_[plain]) >= 0x20) {
        plain++;
      }
      out.append(s_.data() + pos_, plain - pos_);
      pos_ = plain;
      if (pos_ >= s_.size()) break;
      char c = s_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
      if (pos_ >= s_.size()) break;
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          int u = hex4();
          if (u < 0) return fail("invalid escape");
          char32_t r = static_cast<char32_t>(u);
          if (u >= 0xD800 && u < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
            size_t save = pos_;
            pos_ += 2;
            int lo = hex4();
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
            } else {
              // The second escape is no low half. Going back lets the next turn read it by itself,
              // so a valid character after a stray half is kept and a malformed escape is still
              // reported.
              pos_ = save;
              r = 0xFFFD;
            }
          } else if (u >= 0xD800 && u < 0xE000) {
            // A half without its partner has no UTF-8 form, so the replacement character stands in
            // for it.
            r = 0xFFFD;
          }
          base::AppendRune(out, r);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
    return fail("unterminated string");
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string err_;
};

}  // namespace

// A binary search by exact key, valid because the reader sorts members by the same comparison. The
// pointer leads into this object and lasts as long as the object is left alone.
const meshJSON* meshJSON::find(std::string_view key) const {
  auto it = std::lower_bound(members.begin(), members.end(), key,
                             [](const auto& m, std::string_view k) { return m.first < k; });
  if (it == members.end() || it->first != key) return nullptr;
  return &it->second;
}

base::Result<meshJSON> decodeMeshJSON(std::string_view text) { return meshJSONReader(text).read(); }

// The exact spelling wins. Otherwise the first member equal ignoring case is taken, in sorted
// order, where capitals come first: asked for "mac", an object with "MAC" and "Mac" gives "MAC".
const meshJSON* lookupAnyCI(const meshJSON& object, std::string_view key) {
  if (!object.isObject()) return nullptr;
  if (const meshJSON* v = object.find(key)) return v;
  for (const auto& [k, v] : object.members) {
    if (base::EqualFold(k, key)) return &v;
  }
  return nullptr;
}

// Null, objects and arrays give empty text, which the callers below treat like a missing field.
std::string stringFromAny(const meshJSON& v) {
  switch (v.kind) {
    case meshJSON::kBool:
      return v.boolean ? "true" : "false";
    case meshJSON::kNumber:
    case meshJSON::kString:
      return v.text;
    default:
      return "";
  }
}

namespace {

// from_chars does not accept a plus sign, so one is removed first; the second test then stops
// "+-5" from being read as -5. The whole text must be used up, so "12a", a lone sign and a number
// past 64 bits all give nothing.
std::optional<int64_t> meshParseDecimalInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return std::nullopt;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Accepts a number, or the first whole integer inside a string. A number that is no plain integer
// goes through a double and loses its fraction: 1e3 gives 1000 and -61.7 gives -61.
std::optional<int64_t> intFromAny(const meshJSON& v) {
  if (v.kind == meshJSON::kNumber) {
    if (auto i = meshParseDecimalInt(v.text)) return i;
    double d = std::strtod(v.text.c_str(), nullptr);
    d = std::trunc(d);
    // Past the 64-bit range the nearest end is taken.
    if (!(d < 9.2233720368547758e18)) return std::numeric_limits<int64_t>::max();
    if (!(d > -9.2233720368547758e18)) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (v.kind != meshJSON::kString) return std::nullopt;
  const std::string& s = v.text;
  size_t i = 0;
  while (i < s.size()) {
    auto keep = [&](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+'; };
    while (i < s.size() && !keep(s[i])) i++;
    size_t start = i;
    while (i < s.size() && keep(s[i])) i++;
    if (i > start) {
      // Runs are made of digits and signs. "-61 dBm" gives -61; in "5-6 7" the run "5-6" is no
      // integer, so it is skipped whole and 7 is the answer.
      if (auto n = meshParseDecimalInt(std::string_view(s).substr(start, i - start))) return n;
    }
  }
  return std::nullopt;
}

// ---- key lists ----

namespace {

// The names one field goes by in vendor replies, in order of preference.
// A walk asks an object for every list of a node's fields, so a list finds
// all its members in one pass over the object: for each name the member
// lookupAnyCI would give (the exact key, else the first equal ignoring
// case).
class keyList {
 public:
  // Sizes the fixed arrays in resolve. The longest list below, kHintTargetKeys, has 35 names.
  static constexpr size_t kMaxKeys = 40;
  static constexpr size_t kMaxKeyLength = 32;
  // Entry i: lookupAnyCI(obj, (*this)[i]); entries from size() on are null.
  using found = std::array<const meshJSON*, kMaxKeys>;

  // The lists below stay within kMaxKeys names of at most kMaxKeyLength
  // bytes; a name past either would never be found.
  keyList(std::initializer_list<std::string_view> keys) : keys_(keys), size_(std::min(keys_.size(), kMaxKeys)) {
    for (size_t i = 0; i < size_; ++i) {
      if (keys_[i].size() > kMaxKeyLength) continue;
      byFolded_.emplace_back(base::ToLower(keys_[i]), i);
      longest_ = std::max(longest_, keys_[i].size());
    }
    // Brings names that fold to the same text next to each other, such as "alId" and "alid", so
    // that resolve can fill them all from one search. keys_ holds views, so the names given must
    // live as long as the list; the literals below do.
    std::sort(byFolded_.begin(), byFolded_.end());
  }
  auto begin() const { return keys_.begin(); }
  auto end() const { return keys_.end(); }
  size_t size() const { return size_; }
  std::string_view operator[](size_t i) const { return keys_[i]; }

  // Goes over the members once and searches the sorted folded names for each. With "nodeId"
  // wanted, the member "NODEID" fills the entry first and a later "nodeId" replaces it, since an
  // exact match outranks one that differs in case. One member may fill several entries. The
  // pointers lead into obj.
  found resolve(const meshJSON& obj) const {
    found out{};
    if (!obj.isObject()) return out;
    std::array<bool, kMaxKeys> exact{};
    char buf[kMaxKeyLength];
    for (const auto& [k, v] : obj.members) {
      // This test also keeps the folding loop inside buf, because longest_ counts just the names
      // that fit kMaxKeyLength.
      if (k.size() > longest_) continue;  // EqualFold needs equal lengths
      for (size_t j = 0; j < k.size(); ++j) buf[j] = (k[j] >= 'A' && k[j] <= 'Z') ? char(k[j] + 32) : k[j];
      const std::string_view key(buf, k.size());
      auto at = std::lower_bound(byFolded_.begin(), byFolded_.end(), key,
                                 [](const auto& e, std::string_view f) { return std::string_view(e.first) < f; });
      for (; at != byFolded_.end() && at->first == key; ++at) {
        const size_t i = at->second;
        if (k == keys_[i]) {
          if (!exact[i]) out[i] = &v, exact[i] = true;
        } else if (!out[i]) {
          out[i] = &v;
        }
      }
    }
    return out;
  }

 private:
  std::vector<std::string_view> keys_;
  size_t size_;
  std::vector<std::pair<std::string, size_t>> byFolded_;  // folded name, index; sorted
  size_t longest_ = 0;
};

// The order in each list decides: firstStringCI takes the first name with a text that is not
// blank, so an object with both "id" and "device_id" is known by "id".
const keyList kIdentityKeys = {"id",     "node_id", "nodeId", "device_id",  "deviceId",
                               "al_id",  "alId",    "alid",   "ieee1905id", "ieee1905_id"};
const keyList kMACKeys = {"mac",   "macaddr", "mac_address", "macAddress",   "bssid",      "al_mac",
                          "alMac", "almac",   "backhaul_mac", "backhaulMac", "backhaulMAC"};
const keyList kNameKeys = {"hostname",   "host",          "name",         "alias", "device_name",
                           "deviceName", "friendly_name", "friendlyName", "label"};
const keyList kAddressKeys = {"ip", "ipaddr", "ip_address", "ipAddress", "ipv4", "address", "lan_ip", "lanIP"};
const keyList kRoleKeys = {"role", "type", "device_role", "deviceRole", "mode", "node_type", "nodeType"};
const keyList kSignalKeys = {"rssi",     "signal",         "signal_strength", "signalStrength",
                             "backhaul_signal", "backhaulSignal", "rx_signal",  "rxSignal"};
const keyList kParentKeys = {"parent",       "parent_id",          "parentId",         "parent_node",
                             "parentNode",   "parent_al_id",       "parentAlId",       "parentAlID",
                             "parent_ieee1905_id", "parentIEEE1905ID", "uplink",       "uplink_id",
                             "uplinkId",     "upstream",           "upstream_id",      "upstreamId",
                             "backhaul_parent", "backhaulParent"};
const keyList kParentMACKeys = {"pMac",          "pmac",         "parent_mac",  "parentMac",
                                "parent_mac_address", "parentMacAddress", "parent_al_mac", "parentAlMac",
                                "parentALMAC",   "uplink_mac",   "uplinkMac",   "upstream_mac",
                                "upstreamMac",   "backhaul_parent_mac", "backhaulParentMAC"};
const keyList kHopKeys = {"hops", "hop", "hop_count", "hopCount"};
const keyList kBackhaulKeys = {"backhaul", "backhaul_type", "backhaulType", "backhaul_media", "backhaulMedia"};
const keyList kProtocolKeys = {"protocol", "mesh_protocol", "meshProtocol", "mesh_type", "meshType", "standard"};
const keyList kUnwrapKeys = {"response", "data", "topology", "topo"};
// A name here has two effects. buildNode walks the member for children, and through containerKeys
// the same word, used as a key, is no longer taken for a device's id or role.
const keyList kChildKeys = {"topology",         "topo",            "data",        "root",          "controller",
                            "gateway",          "device",          "devices",     "node",          "nodes",
                            "children",         "child",           "childs",      "agents",        "ap_devices",
                            "apDevices",        "mesh_nodes",      "meshNodes",   "downlink_devices",
                            "downlinkDevices",  "connected_devices", "connectedDevices"};
const keyList kHintParentKeys = {
    "parent",        "parent_id",       "parentId",    "parent_node",        "parentNode",
    "parent_mac",    "parentMac",       "parent_mac_address", "parentMacAddress", "parent_al_mac",
    "parentAlMac",   "uplink",          "uplink_id",   "uplinkId",           "uplink_mac",
    "uplinkMac",     "upstream",        "upstream_id", "upstreamId",         "upstream_mac",
    "upstreamMac",   "backhaul_parent", "backhaulParent", "backhaul_parent_mac", "backhaulParentMAC"};
const keyList kHintChildKeys = {"id",          "node_id",  "nodeId",   "device_id", "deviceId",    "al_id",
                                "alId",        "ieee1905_id", "mac",   "macaddr",   "mac_address", "macAddress",
                                "al_mac",      "alMac",    "backhaul_mac", "backhaulMac", "child", "child_id",
                                "childId",     "child_mac", "childMac", "slave",    "slave_mac",   "agent",
                                "agent_mac"};
const keyList kHintSourceKeys = {"source", "source_id", "sourceId", "source_mac", "sourceMac", "src",   "src_id",
                                 "srcId",  "src_mac",   "srcMac",   "from",       "from_id",   "fromId", "from_mac",
                                 "fromMac", "local",    "local_id", "localId",    "local_mac", "localMac"};
const keyList kHintTargetKeys = {
    "target",      "target_id",     "targetId",    "target_mac",   "targetMac",   "dst",          "dst_id",
    "dstId",       "dst_mac",       "dstMac",      "to",           "to_id",       "toId",         "to_mac",
    "toMac",       "remote",        "remote_id",   "remoteId",     "remote_mac",  "remoteMac",    "neighbor",
    "neighbor_id", "neighborId",    "neighbor_mac", "neighborMac", "neighbour",   "neighbour_id", "neighbourId",
    "neighbour_mac", "neighbourMac", "child",      "child_id",     "childId",     "child_mac",    "childMac"};
const keyList kNestedIdentityKeys = {"id",          "node_id",   "nodeId",   "device_id", "deviceId",   "al_id",
                                     "alId",        "ieee1905_id", "mac",    "macaddr",   "mac_address", "macAddress",
                                     "al_mac",      "alMac",     "backhaul_mac", "backhaulMac", "hostname", "name",
                                     "ip",          "ipaddr",    "ip_address", "ipAddress"};

using keySet = std::unordered_set<std::string>;

keySet lowerSet(std::initializer_list<const keyList*> lists, std::initializer_list<std::string_view> extra = {}) {
  keySet out;
  for (const keyList* l : lists) {
    for (auto k : *l) out.insert(base::ToLower(k));
  }
  for (auto k : extra) out.insert(std::string(k));
  return out;
}

const keySet& containerKeys() {
  static const keySet s = lowerSet({&kChildKeys});
  return s;
}
// Names whose object is a map of devices rather than one device. The asked key is folded before
// the search, so entries must be in lower case: "meshNodes" is found as "meshnodes".
const keySet& collectionKeys() {
  static const keySet s = {"child",      "childs",          "children",         "nodes",          "agents",
                           "devices",    "apdevices",       "ap_devices",       "meshnodes",      "mesh_nodes",
                           "downlinkdevices", "downlink_devices", "connecteddevices", "connected_devices"};
  return s;
}
// Keys that describe the node itself. Without this set a field such as "device_id" or "node_type"
// would pass looksLikeNodeKey, and buildNode would walk it for children. The extra words are
// stored as given, so they must be in lower case.
const keySet& scalarKeys() {
  static const keySet s = lowerSet({&kIdentityKeys, &kMACKeys, &kNameKeys, &kAddressKeys, &kRoleKeys, &kSignalKeys,
                                    &kParentKeys, &kParentMACKeys, &kHopKeys, &kProtocolKeys},
                                   {"backhaul", "backhaul_type", "backhaultype", "state", "status"});
  return s;
}

std::string keyClass(std::string_view key) { return base::ToLower(base::TrimSpace(key)); }
bool isContainerKey(std::string_view key) { return containerKeys().count(keyClass(key)) > 0; }
bool isCollectionKey(std::string_view key) { return collectionKeys().count(keyClass(key)) > 0; }
bool isScalarKey(std::string_view key) { return scalarKeys().count(keyClass(key)) > 0; }

bool has(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

bool looksLikeNodeKey(std::string_view key) {
  if (parseMeshMAC(key)) return true;
  const std::string k = keyClass(key);
  for (auto w : {"node", "device", "agent", "ap", "mesh", "controller", "gateway", "client"}) {
    if (has(k, w)) return true;
  }
  return false;
}

// The order matters: "controller_node" contains "node" too and must come out as a controller, and
// "client_node" as a client. "root" counts just as the whole key.
std::string roleFromHint(std::string_view key) {
  const std::string k = keyClass(key);
  if (has(k, "controller") || has(k, "gateway") || k == "root") return "controller";
  if (has(k, "client")) return "client";
  if (has(k, "agent") || has(k, "node") || has(k, "ap")) return "agent";
  return "";
}

// A name whose value is blank, null or a container is passed over for the next: {"id":"
// ","node_id":"7"} gives "7".
std::string firstStringCI(const meshJSON& obj, const keyList& keys) {
  const auto found = keys.resolve(obj);
  for (size_t i = 0, n = keys.size(); i < n; ++i) {
    if (const meshJSON* v = found[i]) {
      std::string s(base::TrimSpace(stringFromAny(*v)));
      if (!s.empty()) return s;
    }
  }
  return "";
}

// Nothing found is kept apart from 0, because a hop count of 0 is a real reading and marks the
// controller in buildNode.
std::optional<int64_t> firstPresentIntCI(const meshJSON& obj, const keyList& keys) {
  const auto found = keys.resolve(obj);
  for (size_t i = 0, n = keys.size(); i < n; ++i) {
    if (const meshJSON* v = found[i]) {
      if (auto got = intFromAny(*v)) return got;
    }
  }
  return std::nullopt;
}

// The value may be a text or an object describing the device, as in "parent":{"mac":...}. Such an
// object is searched before the next name of the list is tried.
std::string firstMeshIdentityCI(const meshJSON& obj, const keyList& keys) {
  const auto found = keys.resolve(obj);
  for (size_t i = 0, n = keys.size(); i < n; ++i) {
    const meshJSON* v = found[i];
    if (!v) continue;
    std::string s(base::TrimSpace(stringFromAny(*v)));
    if (!s.empty()) return s;
    if (v->isObject()) {
      if (s = firstStringCI(*v, kNestedIdentityKeys); !s.empty()) return s;
    }
  }
  return "";
}

// Counts steps into the JSON, not hops between devices. A device at depth 0 finds the items of its
// "children" list at depth 2, so a chain nested that way is read to nine devices. Devices in one
// flat list that name their parents are not held back by it.
constexpr int kMaxNodeDepth = 16;

// A role or a signal is enough by itself. Parent hints and a backhaul text are not, so an object
// with nothing else counts as a container.
bool hasIdentity(const meshNode& n) {
  auto b = [](const std::string& s) { return base::TrimSpace(s).empty(); };
  return !b(n.id) || !b(n.name) || !b(n.mac) || !b(n.ip) || !b(n.role) || n.signal != 0;
}

// One walk of a vendor reply. An object that yields nothing is not walked
// again (the fallback over all members of a map meets the members its
// first walk met), nested containers are unfolded where they land and
// the walk stops making nodes at kMaxMeshNodes.
class vendorWalk {
 public:
  // Gives one node for a value, or null for a scalar, for null and past the depth limit. Several
  // devices in an array come back under one synthetic root, which land unfolds in the caller's
  // list. Items get an empty key because the array's own key names the list, not a device.
  meshNodeRef nodeFromAny(const meshJSON& v, std::string_view key, int depth) {
    if (depth > kMaxNodeDepth || v.kind == meshJSON::kNull) return nullptr;
    if (v.isObject()) return nodeFromMap(v, key, depth);
    if (!v.isArray()) return nullptr;
    meshForest nodes;
    for (const auto& item : v.items) land(nodes, nodeFromAny(item, "", depth + 1));
    return collapseMeshContainer(nodes);
  }

  meshForest childrenFromAny(const meshJSON& v, std::string_view key, int depth) {
    meshForest out;
    if (v.isObject()) {
      if (!isCollectionKey(key)) {
        if (auto n = nodeFromMap(v, key, depth)) {
          land(out, n);
          return out;
        }
      }
      // Reached for a collection, or for an object that yielded no node. The members are read as a
      // map from key to device, so in "devices":{"02:00:00:00:00:0b":{...}} the key gives the id
      // and the MAC.
      for (const auto& [k, member] : v.members) land(out, nodeFromAny(member, k, depth + 1));
    } else if (v.isArray()) {
      for (const auto& item : v.items) land(out, nodeFromAny(item, "", depth + 1));
    }
    return out;
  }

  // Remembers objects that gave nothing. The key and the depth belong to the memo because both
  // affect the result: the key can supply an id or a role, and the depth decides how far the walk
  // may still go. A null caused by the node limit may be remembered too, since made_ does not go
  // down.
  meshNodeRef nodeFromMap(const meshJSON& obj, std::string_view keyIn, int depth) {
    if (depth > kMaxNodeDepth) return nullptr;
    const std::string key(base::TrimSpace(keyIn));
    const memoKey memo{&obj, depth, key};
    if (empty_.count(memo)) return nullptr;
    auto got = buildNode(obj, key, depth);
    if (!got) empty_.insert(memo);
    return got;
  }

 private:
  struct memoKey {
    const meshJSON* obj;
    int depth;
    std::string key;
    bool operator==(const memoKey& o) const { return obj == o.obj && depth == o.depth && key == o.key; }
  };
  struct memoHash {
    size_t operator()(const memoKey& k) const {
      return std::hash<const void*>()(k.obj) ^ (std::hash<std::string>()(k.key) * 31 + static_cast<size_t>(k.depth));
    }
  };

  // A container's members take its place; a synthetic root is one.
  static void land(meshForest& out, const meshNodeRef& n) {
    if (!n) return;
    if (isSyntheticMeshRoot(n.get())) {
      for (const auto& c : n->children) {
        if (c) out.push_back(c);
      }
      return;
    }
    out.push_back(n);
  }

  // Builds one node from an object: what the key says, then the fields, then the children. The
  // key's meaning is tried in order: a container word says nothing, a MAC is both id and address,
  // a role word gives the role and other text is the id. "02-00-00-00-00-0B" becomes
  // 02:00:00:00:00:0b, "gateway_1" gives a controller and "kitchen" an id.
  meshNodeRef buildNode(const meshJSON& obj, const std::string& key, int depth) {
    std::string keyID, keyMAC, keyRole;
    if (!key.empty() && !isContainerKey(key)) {
      if (auto mac = canonicalMeshMACText(key); !mac.empty()) {
        keyID = keyMAC = mac;
      } else if (auto role = roleFromHint(key); !role.empty()) {
        keyRole = role;
      } else {
        keyID = key;
      }
    }
    auto n = std::make_shared<meshNode>();
    // What the key supplied outranks the object's own fields; the same holds for the MAC and the
    // role below.
    n->id = base::TrimSpace(keyID).empty() ? firstStringCI(obj, kIdentityKeys) : std::string(base::TrimSpace(keyID));
    n->mac = base::TrimSpace(keyMAC).empty() ? firstStringCI(obj, kMACKeys) : keyMAC;
    if (n->mac.empty()) n->mac = canonicalMeshMACText(n->id);
    n->name = firstStringCI(obj, kNameKeys);
    n->ip = firstStringCI(obj, kAddressKeys);
    n->role = !base::TrimSpace(keyRole).empty() ? keyRole : firstStringCI(obj, kRoleKeys);
    n->signal = firstPresentIntCI(obj, kSignalKeys).value_or(0);
    n->parentID = firstStringCI(obj, kParentKeys);
    n->parentMAC = firstStringCI(obj, kParentMACKeys);
    if (auto hop = firstPresentIntCI(obj, kHopKeys)) {
      n->sourceHop = *hop;
      n->hasHop = true;
    }
    n->backhaul = firstStringCI(obj, kBackhaulKeys);
    // With no role given, hop 0 marks the controller and other counts an agent. This must come
    // before hasIdentity, as the role set here can be what makes the object a node.
    if (n->role.empty() && n->hasHop) n->role = n->sourceHop != 0 ? "agent" : "controller";
    if (n->parentMAC.empty()) n->parentMAC = canonicalMeshMACText(n->parentID);
    const bool identity = hasIdentity(*n);
    // Counted before the children, so the limit keeps the nodes nearest the top.
    if (identity) {
      // Containers are not counted, and reaching the limit skips the node with its whole subtree.
      // The message is logged once for each walk.
      if (made_ >= kMaxMeshNodes) {
        if (!limitLogged_) {
          limitLogged_ = true;
          base::Logf("[USP] Mesh topology: the vendor reply names more than %d nodes; the rest are skipped",
                     kMaxMeshNodes);
        }
        return nullptr;
      }
      made_++;
    }
    meshForest children;
    auto add = [&](const meshForest& more) { children.insert(children.end(), more.begin(), more.end()); };
    const auto childValues = kChildKeys.resolve(obj);
    for (size_t i = 0, n = kChildKeys.size(); i < n; ++i) {
      if (childValues[i]) add(childrenFromAny(*childValues[i], kChildKeys[i], depth + 1));
    }
    // Vendor keys outside the list, such as a MAC or "node_1", may hold devices too. Container
    // keys are left out because the loop above has dealt with them, and scalar keys because they
    // are this node's fields.
    for (const auto& [k, v] : obj.members) {
      if (!isScalarKey(k) && !isContainerKey(k) && looksLikeNodeKey(k)) add(childrenFromAny(v, k, depth + 1));
    }
    n->children = dedupeMeshChildren(children);
    // An object that names no device disappears and its children stand for it: none give null, one
    // gives itself and more give a synthetic root.
    if (!identity) return collapseMeshContainer(n->children);
    if (n->id.empty() && !n->mac.empty()) n->id = n->mac;
    return n;
  }

  // Keyed by address, so one vendorWalk belongs to one decoded tree: in another tree the same
  // address could be a different object.
  std::unordered_set<memoKey, memoHash> empty_;
  size_t made_ = 0;
  bool limitLogged_ = false;
};

// Returns a reference to v or to a part of it, so the decoded tree must be kept while the result
// is in use.
const meshJSON& unwrapRealTopo(const meshJSON& v) {
  if (!v.isObject()) return v;
  // Over JSON-RPC, ubus answers with "result":[status, data], so the topology is item 1.
  if (const meshJSON* r = v.find("result"); r && r->isArray() && r->items.size() >= 2) return r->items[1];
  const auto inner = kUnwrapKeys.resolve(v);
  for (size_t i = 0, n = kUnwrapKeys.size(); i < n; ++i) {
    // A wrapper counts only if a trial walk finds a node in it; otherwise devices standing beside
    // it in v would be lost. The trial has a vendorWalk of its own, so its nodes do not use up the
    // limit of the real walk.
    if (inner[i] && vendorWalk().nodeFromAny(*inner[i], kUnwrapKeys[i], 0)) return *inner[i];
  }
  return v;
}

// Searches an object's own protocol names first, then its members in key order, depth first.
// Unrecognised values are passed over, so a vendor word near the top does not hide a known
// protocol deeper down. The reader's nesting limit bounds the recursion.
std::string findProtocol(const meshJSON& v) {
  if (v.isObject()) {
    const auto found = kProtocolKeys.resolve(v);
    for (size_t i = 0, n = kProtocolKeys.size(); i < n; ++i) {
      if (const meshJSON* p = found[i]) {
        std::string name = normalizeMeshProtocol(stringFromAny(*p));
        if (!name.empty() && name != "Unknown") return name;
      }
    }
    for (const auto& [k, member] : v.members) {
      if (auto name = findProtocol(member); !name.empty()) return name;
    }
  } else if (v.isArray()) {
    for (const auto& item : v.items) {
      if (auto name = findProtocol(item); !name.empty()) return name;
    }
  }
  return "";
}

// Reads an object as one link, parent first. A parent and child pair is preferred; failing that,
// the source is taken as the parent, so {"from":"A","to":"B"} puts B under A. The ends are
// compared as text, so two spellings of one MAC get through here and are caught in applyLinkHints.
std::optional<openWrtMeshLinkHint> hintFromMap(const meshJSON& obj) {
  if (auto parent = firstMeshIdentityCI(obj, kHintParentKeys); !parent.empty()) {
    auto child = firstMeshIdentityCI(obj, kHintChildKeys);
    if (!child.empty() && child != parent) return openWrtMeshLinkHint{parent, child};
  }
  auto source = firstMeshIdentityCI(obj, kHintSourceKeys), target = firstMeshIdentityCI(obj, kHintTargetKeys);
  if (!source.empty() && !target.empty() && source != target) return openWrtMeshLinkHint{source, target};
  return std::nullopt;
}

// Looks at every object of the value, devices included, and is not held to kMaxNodeDepth. Hints
// come out in the order met, which matters because the first to fill a node's field keeps it.
void collectHints(const meshJSON& v, std::vector<openWrtMeshLinkHint>& out) {
  if (v.isObject()) {
    if (auto h = hintFromMap(v)) out.push_back(*h);
    for (const auto& [k, member] : v.members) collectHints(member, out);
  } else if (v.isArray()) {
    for (const auto& item : v.items) collectHints(item, out);
  }
}

// A hint does not say whether its text is an id, a MAC, a name or an address. Putting it in all
// four fields makes meshIdentityKeys produce the same forms of key as the index was built from.
meshNode* lookupHintNode(const std::string& text, const meshKeyIndex& index) {
  meshNode probe;
  probe.id = probe.mac = probe.name = probe.ip = text;
  for (const auto& k : meshIdentityKeys(&probe)) {
    if (auto it = index.find(k); it != index.end()) return it->second;
  }
  return nullptr;
}

// Fills hints for devices already found; a link to an unknown device adds no node. The index holds
// plain pointers, which stay good because root owns the nodes.
void applyLinkHints(const meshNodeRef& root, const meshJSON& v) {
  if (!root) return;
  auto hints = extractOpenWrtMeshLinkHints(v);
  if (hints.empty()) return;
  meshKeyIndex index;
  for (meshNode* n : flattenMeshForest(normalizedMeshRoots(root))) {
    // emplace leaves an existing key alone, so of two nodes sharing one, the first in forest order
    // answers to it.
    for (auto& k : meshIdentityKeys(n)) index.emplace(std::move(k), n);
  }
  for (const auto& h : hints) {
    meshNode* parent = lookupHintNode(h.source, index);
    meshNode* child = lookupHintNode(h.target, index);
    if (!parent || !child || parent == child) continue;
    // Just empty fields are filled, so what the device said about itself outranks a link record,
    // and an earlier record outranks a later one.
    if (child->parentMAC.empty()) child->parentMAC = parent->mac;
    if (child->parentID.empty()) child->parentID = meshNodeID(parent, 1);
  }
}

}  // namespace

meshNodeRef collapseMeshContainer(const meshForest& listIn) {
  meshForest list = dedupeMeshChildren(listIn);
  list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
  if (list.empty()) return nullptr;
  if (list.size() == 1) return list[0];
  auto root = std::make_shared<meshNode>();
  // isSyntheticMeshRoot has to recognise this node for land and normalizedMeshRoots to unfold it.
  // Its id, MAC and address stay empty, since an address would make it a real device.
  root->name = "Mesh Topology";
  root->role = "controller";
  root->children = std::move(list);
  return root;
}

std::vector<openWrtMeshLinkHint> extractOpenWrtMeshLinkHints(const meshJSON& v) {
  std::vector<openWrtMeshLinkHint> out;
  collectHints(v, out);
  return out;
}

// Text that does not decode and a reply with neither nodes nor a protocol both return an empty
// result with ok false. A protocol alone is enough for ok, so root may be null even then. value
// points into decoded, which therefore has to live to the end of the function.
openWrtRealTopo parseOpenWrtRealTopo(std::string_view reply) {
  auto decoded = decodeMeshJSON(reply);
  if (!decoded) return {};
  const meshJSON& value = unwrapRealTopo(*decoded);
  openWrtRealTopo out;
  out.protocol = findProtocol(value);
  out.root = vendorWalk().nodeFromAny(value, "", 0);
  // After the walk, because the hints are written into the nodes it made.
  applyLinkHints(out.root, value);
  out.ok = out.root || !out.protocol.empty();
  if (!out.ok) return {};
  return out;
}

base::Result<std::string> readOpenWrtRealTopo(const openWrtRouter& b, const base::Context& ctx) {
  auto reply = b.callUbusWithTimeout(ctx, "device", "getRealTopo", nlohmann::json::object(),
                                     std::chrono::nanoseconds::zero());
  if (!reply) return reply;
  // A call can succeed and still bring back nothing; that becomes an error here rather than text
  // the parser would refuse without a reason.
  if (base::TrimSpace(*reply).empty()) {
    return base::Unexpected(base::Error::New("openwrt mesh topology: empty getRealTopo response"));
  }
  return reply;
}

// ---- getMode ----

std::optional<bool> centralModeFromAny(const meshJSON& v) {
  // True is central, false is not, and nothing means undecided, which lets a caller try the next
  // place. Numbers are compared as written, so 1 decides and 1.0 does not.
  switch (v.kind) {
    case meshJSON::kNumber:
      if (v.text == "1") return true;
      if (v.text == "2") return false;
      return std::nullopt;
    case meshJSON::kObject: {
      if (const meshJSON* r = v.find("result"); r && r->isArray() && r->items.size() >= 2) {
        // An undecided result does not end the search: the names below are still tried on the
        // outer object.
        if (auto c = centralModeFromAny(r->items[1])) return c;
      }
      for (auto k : {"mode", "device_mode", "deviceMode", "role", "device_role", "deviceRole"}) {
        if (const meshJSON* m = lookupAnyCI(v, k)) {
          // The first name that decides wins, not the first one present, so an unrecognised "mode"
          // does not hide a usable "role".
          if (auto c = centralModeFromAny(*m)) return c;
        }
      }
      return std::nullopt;
    }
    case meshJSON::kArray:
      for (const auto& item : v.items) {
        if (auto c = centralModeFromAny(item)) return c;
      }
      return std::nullopt;
    case meshJSON::kString: {
      const std::string s = base::ToLower(base::TrimSpace(v.text));
      // Whole words are compared after trimming and folding: " Root " is central, while "root ap"
      // matches nothing and stays undecided.
      for (auto w : {"cn", "cap", "root", "central", "controller", "central-node", "central_node"}) {
        if (s == w) return true;
      }
      for (auto w : {"re", "rn", "leaf", "agent", "relay", "client", "extender", "satellite"}) {
        if (s == w) return false;
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// A reply that does not decode and one that names no known mode both give nothing, so the caller
// cannot tell them apart.
std::optional<bool> parseOpenWrtCentralMode(std::string_view reply) {
  auto v = decodeMeshJSON(reply);
  if (!v) return std::nullopt;
  return centralModeFromAny(*v);
}

}  // namespace rodiravo::nusp::platforms
