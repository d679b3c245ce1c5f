/*
 * Turns JSON text into an easyMeshTopology record and back, and finds such a policy inside larger
 * replies. Text passes through decodeOne and recordFrom, then the range and tree checks of
 * validateEasyMeshTopology, and leaves through encodeEasyMeshTopology with normalized addresses
 * and a fixed member order. The reply search walks objects and lists recursively and puts each
 * candidate through that same validation. The inventory checks compare addresses as plain strings,
 * so they rely on records that were normalized beforehand. The functions share no mutable state.
 */
#include "internal/nusp/platforms/mesh/easymesh_policy.hpp"

#include <charconv>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/mesh/easymesh_status.hpp"
#include "internal/nusp/platforms/mesh/mesh_vendor.hpp"

namespace rodiravo::nusp::platforms {

namespace {

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns s.size() when only white space is left, so the result is still a valid start for substr.
size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && jsonSpace(s[i])) ++i;
  return i;
}

// Where the JSON value starting at i (after white space) ends; npos when the
// input ends first. Only the structure is followed: the decoder judges it.
size_t jsonValueEnd(std::string_view s, size_t i) {
  i = skipSpace(s, i);
  if (i >= s.size()) return std::string_view::npos;
  // One depth counter serves both bracket kinds. For {"a":[1]} 5 the depth goes 1, 2, 1, 0 and the
  // closing brace at index 8 gives 9, leaving " 5" as the rest.
  if (s[i] == '"' || s[i] == '{' || s[i] == '[') {
    int depth = 0;
    bool inString = false;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (inString) {
        if (c == '\\') {
          // Steps over the escaped character, so an escaped quote does not end the string. A
          // backslash at the very end runs past the input and yields npos.
          ++i;
        } else if (c == '"') {
          inString = false;
          // Only a string that is itself the whole value ends here; inside a container the scan
          // goes on to the closing bracket.
          if (depth == 0) return i + 1;
        }
      } else if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth <= 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  while (i < s.size() && !jsonSpace(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}' && s[i] != '{' &&
         s[i] != '[' && s[i] != '"') {
    ++i;
  }
  return i;
}

// One value from text; the rest must be white space alone.
base::Result<meshJSON> decodeOne(std::string_view text, const char* what) {
  auto v = decodeMeshJSON(text);
  if (!v) return base::Unexpected(base::Errorf("%s: %w", what, v.error()));
  size_t end = jsonValueEnd(text, 0);
  // substr throws when its start lies beyond the text, so npos must become the text's size first.
  if (end == std::string_view::npos) end = text.size();
  const std::string_view rest = text.substr(skipSpace(text, end));
  if (rest.empty()) return v;
  // Trailing text fails either way; decoding it only selects the error, a second valid value or
  // the decoder's complaint.
  if (auto more = decodeMeshJSON(rest)) {
    return base::Unexpected(base::Error::New("EasyMesh topology contains multiple JSON values"));
  } else {
    return base::Unexpected(base::Errorf("%s: %w", what, more.error()));
  }
}

base::Error typeError(std::string_view key, std::string_view want) {
  return base::Errorf("cannot decode %s into %s", key, want);
}

base::Error readText(const meshJSON& v, std::string_view key, std::string& out) {
  // A null leaves the target as it was, so the field keeps its default just as if the key were
  // absent.
  if (v.kind == meshJSON::kNull) return {};
  if (v.kind != meshJSON::kString) return typeError(key, "a string");
  out = v.text;
  return {};
}

base::Error readInt(const meshJSON& v, std::string_view key, int64_t& out) {
  if (v.kind == meshJSON::kNull) return {};
  if (v.kind != meshJSON::kNumber) return typeError(key, "an integer");
  const std::string& t = v.text;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole number text must be consumed: 5.0 and 1e3 stop early and are refused, and a value
  // beyond 64 bits is reported through ec.
  if (ec != std::errc() || p != t.data() + t.size()) return typeError(std::string(key) + " " + t, "an integer");
  out = n;
  return {};
}

// Members by name: the exact key first, else one equal ignoring case.
template <class F>
base::Error readMembers(const meshJSON& obj, std::string_view where, const std::vector<std::string_view>& names,
                        bool strict, F&& field) {
  // A null in place of an object counts as one without members, so every field keeps its default.
  if (obj.kind == meshJSON::kNull) return {};
  if (!obj.isObject()) return typeError(where, "an object");
  for (const auto& m : obj.members) {
    std::string_view match;
    for (auto n : names) {
      if (m.first == n) match = n;
    }
    if (match.empty()) {
      for (auto n : names) {
        if (base::EqualFold(m.first, n)) {
          // The callback gets the listed spelling, not the received one, so it can compare names
          // exactly. If two keys differ only in case, both reach the same field and the later
          // member wins.
          match = n;
          break;
        }
      }
    }
    if (match.empty()) {
      // Strict callers refuse unknown keys, while the live inventory match skips them.
      if (strict) return base::Errorf("unknown field %q", m.first);
      continue;
    }
    if (auto e = field(match, m.second)) return e;
  }
  return {};
}

// Missing keys are no error here: the fields keep their defaults, and the range checks are left to
// the caller.
base::Result<easyMeshTopology> recordFrom(const meshJSON& v, bool strict) {
  easyMeshTopology t;
  auto e = readMembers(v, "topology", {"topOptPolicy", "convTimeout", "deviceArray"}, strict,
                       [&](std::string_view k, const meshJSON& mv) -> base::Error {
                         if (k == "topOptPolicy") return readText(mv, k, t.topOptPolicy);
                         if (k == "convTimeout") return readInt(mv, k, t.convTimeout);
                         if (mv.kind == meshJSON::kNull) {
                           t.deviceArray.clear();
                           return {};
                         }
                         if (!mv.isArray()) return typeError(k, "a list");
                         // Starts the list afresh, so a second key matching deviceArray replaces
                         // the earlier nodes instead of adding to them.
                         t.deviceArray.clear();
                         for (const auto& item : mv.items) {
                           easyMeshTopologyNode n;
                           auto ne = readMembers(
                               item, "deviceArray", {"alId", "parentAlId", "bStaLinkBand", "depth", "rssiThresh", "apName"},
                               strict, [&](std::string_view nk, const meshJSON& nv) -> base::Error {
                                 if (nk == "alId") return readText(nv, nk, n.alId);
                                 if (nk == "parentAlId") return readText(nv, nk, n.parentAlId);
                                 if (nk == "bStaLinkBand") return readText(nv, nk, n.bStaLinkBand);
                                 if (nk == "depth") return readInt(nv, nk, n.depth);
                                 if (nk == "rssiThresh") return readInt(nv, nk, n.rssiThresh);
                                 // apName is what remains after the tests above. A new name in the
                                 // list needs its own test before this line, or its value would
                                 // land in apName.
                                 return readText(nv, nk, n.apName);
                               });
                           if (ne) return ne;
                           t.deviceArray.push_back(std::move(n));
                         }
                         return {};
                       });
  if (e) return base::Unexpected(e);
  return t;
}

std::string upperTrim(std::string_view s) { return base::ToUpper(base::TrimSpace(s)); }

}  // namespace

base::Result<easyMeshTopology> decodeEasyMeshTopology(std::string_view text) {
  auto v = decodeOne(text, "decode EasyMesh topology");
  if (!v) return base::Unexpected(v.error());
  auto t = recordFrom(*v, true);
  if (!t) return base::Unexpected(base::Errorf("decode EasyMesh topology: %w", t.error()));
  return t;
}

// ordered_json keeps insertion order, so the order of these assignments is part of the canonical
// text. Changing it makes newly written texts differ from earlier ones for the same policy.
std::string encodeEasyMeshTopology(const easyMeshTopology& t) {
  nlohmann::ordered_json doc;
  doc["topOptPolicy"] = t.topOptPolicy;
  doc["convTimeout"] = t.convTimeout;
  auto arr = nlohmann::ordered_json::array();
  for (const auto& n : t.deviceArray) {
    nlohmann::ordered_json o;
    o["alId"] = n.alId;
    o["parentAlId"] = n.parentAlId;
    o["bStaLinkBand"] = n.bStaLinkBand;
    o["depth"] = n.depth;
    o["rssiThresh"] = n.rssiThresh;
    o["apName"] = n.apName;
    arr.push_back(std::move(o));
  }
  doc["deviceArray"] = std::move(arr);
  return base::EscapeJSONLikeGo(base::DumpOrdered(doc));
}

base::Error validateEasyMeshText(std::string_view name, std::string_view value, int max, bool optional) {
  const std::string_view v = base::TrimSpace(value);
  if (v.empty() && !optional) return base::Errorf("%s is required", name);
  // The limit counts characters, not bytes, so 64 two-byte letters pass a maximum of 64. Validity
  // is tested first.
  if (!base::ValidUTF8(v) || base::RuneCount(v) > size_t(max)) {
    return base::Errorf("%s must be valid UTF-8 with at most %d characters", name, max);
  }
  for (char c : v) {
    // char may be signed; without the cast the bytes of a multi-byte character would be negative
    // and be taken for control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return base::Errorf("%s contains control characters", name);
  }
  return {};
}

base::Result<std::string> validateEasyMeshTopology(std::string_view text) {
  // The size is checked before decoding, which bounds the work spent on one document.
  if (text.empty() || text.size() > kEasyMeshTopologyMaxBytes) {
    return base::Unexpected(base::Errorf("EasyMesh topology must be between 1 and %d bytes", kEasyMeshTopologyMaxBytes));
  }
  auto rec = decodeEasyMeshTopology(text);
  if (!rec) return base::Unexpected(rec.error());
  easyMeshTopology& t = *rec;
  auto fail = [](base::Error e) { return base::Result<std::string>(base::Unexpected(std::move(e))); };

  if (auto e = validateEasyMeshText("topOptPolicy", t.topOptPolicy, 64, false)) return fail(e);
  const std::string policy = base::ToLower(base::TrimSpace(t.topOptPolicy));
  // "manual" is accepted as another word for strict and stored as "strict", so both spellings give
  // the same canonical text.
  if (policy == "strict" || policy == "manual") {
    t.topOptPolicy = "strict";
  } else if (policy == "permissive") {
    t.topOptPolicy = "permissive";
  } else {
    return fail(base::Error::New("topOptPolicy must be strict or permissive"));
  }
  if (t.convTimeout < 1 || t.convTimeout > 3600) return fail(base::Error::New("convTimeout must be between 1 and 3600 seconds"));
  if (t.deviceArray.empty() || t.deviceArray.size() > kEasyMeshTopologyMaxNodes) {
    return fail(base::Errorf("deviceArray must contain between 1 and %d nodes", kEasyMeshTopologyMaxNodes));
  }
  // Maps normalized addresses to nodes inside t.deviceArray. The pointers stay valid because the
  // vector is not resized after this; nodes are only changed in place.
  std::map<std::string, const easyMeshTopologyNode*> byID;
  int roots = 0;
  // The first pass normalizes and indexes all nodes, so the second can resolve a parent that is
  // listed after its child.
  for (size_t i = 0; i < t.deviceArray.size(); ++i) {
    auto& n = t.deviceArray[i];
    auto id = normalizeEasyMeshMAC(n.alId);
    if (!id) return fail(base::Errorf("deviceArray[%d].alId: %w", i, id.error()));
    if (byID.count(*id)) return fail(base::Errorf("deviceArray[%d].alId duplicates %s", i, *id));
    n.alId = *id;
    if (base::EqualFold(base::TrimSpace(n.parentAlId), "NULL")) {
      n.parentAlId = "NULL";
      ++roots;
    } else {
      auto p = normalizeEasyMeshMAC(n.parentAlId);
      if (!p) return fail(base::Errorf("deviceArray[%d].parentAlId: %w", i, p.error()));
      // Both sides are normalized by now, so two spellings of one address still count as the same
      // node.
      if (*p == n.alId) return fail(base::Errorf("deviceArray[%d] cannot parent itself", i));
      n.parentAlId = *p;
    }
    n.bStaLinkBand = upperTrim(n.bStaLinkBand);
    if (n.bStaLinkBand != "6GL" && n.bStaLinkBand != "6GH" && n.bStaLinkBand != "6GHL") {
      return fail(base::Errorf("deviceArray[%d].bStaLinkBand must be 6GL, 6GH, or 6GHL", i));
    }
    // 127 is the deepest level that 128 nodes in a single chain can reach, with the root at 0.
    if (n.depth < 0 || n.depth > 127) return fail(base::Errorf("deviceArray[%d].depth is out of range", i));
    if (n.rssiThresh < -120 || n.rssiThresh > 0) {
      return fail(base::Errorf("deviceArray[%d].rssiThresh must be between -120 and 0", i));
    }
    if (auto e = validateEasyMeshText(base::Sprintf("deviceArray[%d].apName", i), n.apName, 64, true)) return fail(e);
    byID[n.alId] = &n;
  }
  // One root, together with known parents and no cycles below, makes the nodes a single tree.
  if (roots != 1) return fail(base::Error::New("deviceArray must contain exactly one root node"));
  for (const auto& n : t.deviceArray) {
    if (n.parentAlId == "NULL") {
      if (n.depth != 0) return fail(base::Errorf("root node %s must have depth 0", n.alId));
      continue;
    }
    auto parent = byID.find(n.parentAlId);
    if (parent == byID.end()) return fail(base::Errorf("node %s references unknown parent %s", n.alId, n.parentAlId));
    // A child of the root must say 1 and its own child 2; a node that says 2 directly under the
    // root is refused.
    if (n.depth != parent->second->depth + 1) return fail(base::Errorf("node %s depth must be its parent depth plus one", n.alId));
    // Walks up to the root and fails on an address already met. With A at depth 2 under B, and B
    // at depth 1 under A, A passes the depth test, then the walk meets B and A again and reports
    // the cycle.
    std::set<std::string> met{n.alId};
    for (const easyMeshTopologyNode* up = parent->second; up != nullptr;) {
      if (!met.insert(up->alId).second) return fail(base::Errorf("topology contains a parent cycle at %s", up->alId));
      if (up->parentAlId == "NULL") break;
      auto next = byID.find(up->parentAlId);
      // An unknown parent higher up just ends this walk; the node that names it fails its own
      // lookup in the outer loop.
      up = next == byID.end() ? nullptr : next->second;
    }
  }
  return encodeEasyMeshTopology(t);
}

namespace {

const base::Error& kPolicyMissing = base::Error::Sentinel("EasyMesh topology policy is missing from vendor response");

// Compact JSON with members in byte order and numbers as received.
void encodeMeshJSON(const meshJSON& v, std::string& out) {
  switch (v.kind) {
    case meshJSON::kNull: out += "null"; return;
    case meshJSON::kBool: out += v.boolean ? "true" : "false"; return;
    // The received digits are copied, so no conversion can round a number before readInt judges
    // it.
    case meshJSON::kNumber: out += v.text; return;
    // The JSON library adds the quotes and escapes; appending the raw text would break on a quote
    // or backslash.
    case meshJSON::kString: out += base::DumpOrdered(nlohmann::ordered_json(v.text)); return;
    case meshJSON::kArray:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        encodeMeshJSON(v.items[i], out);
      }
      out += ']';
      return;
    case meshJSON::kObject:
      out += '{';
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i) out += ',';
        out += base::DumpOrdered(nlohmann::ordered_json(v.members[i].first));
        out += ':';
        encodeMeshJSON(v.members[i].second, out);
      }
      out += '}';
      return;
  }
}

base::Result<std::string> extractValue(const meshJSON& v) {
  if (v.isObject()) {
    // An object with all three keys is taken as the policy itself, so its validation error is
    // returned instead of a search of its other members.
    if (v.find("topOptPolicy") && v.find("convTimeout") && v.find("deviceArray")) {
      std::string text;
      encodeMeshJSON(v, text);
      return validateEasyMeshTopology(text);
    }
    // Wrappers are tried in this order, not in the reply's order. A failing one does not stop the
    // search, so a valid policy under "result" is found even if "data" holds something else.
    for (const char* key : {"data", "topology", "topo", "response", "result"}) {
      if (const meshJSON* m = v.find(key)) {
        if (auto r = extractValue(*m)) return r;
      }
    }
  } else if (v.isArray()) {
    // Lists are searched from the end, so of two valid policies the last one wins.
    for (auto it = v.items.rbegin(); it != v.items.rend(); ++it) {
      if (auto r = extractValue(*it)) return r;
    }
  } else if (v.kind == meshJSON::kString) {
    // A string must hold the policy document itself. Wrappers inside it are not opened: a text
    // such as {"data":{}} fails on the unknown field.
    auto r = validateEasyMeshTopology(base::TrimSpace(v.text));
    if (r) return r;
  }
  // Errors of the candidates tried above are dropped, and the caller sees only that no policy was
  // found.
  return base::Unexpected(kPolicyMissing);
}

}  // namespace

base::Result<std::string> extractEasyMeshTopologyPolicy(std::string_view reply) {
  if (base::TrimSpace(reply).empty()) return base::Unexpected(base::Error::New("empty EasyMesh topology policy"));
  auto v = decodeOne(reply, "decode EasyMesh topology policy");
  if (!v) {
    // decodeOne reports multiple values without the context that its other errors already carry,
    // so it is added here. The test depends on that message's wording; change both together.
    if (base::HasPrefix(v.error().Text(), "EasyMesh topology contains")) {
      return base::Unexpected(base::Errorf("decode EasyMesh topology policy: %w", v.error()));
    }
    return base::Unexpected(v.error());
  }
  return extractValue(*v);
}

base::Error validateEasyMeshTopologyInventory(const easyMeshTopology& t, const meshNodeRef& root) {
  std::set<std::string> live;
  for (const meshNode* n : flattenMeshForest(normalizedMeshRoots(root))) {
    std::string_view id = base::TrimSpace(n->mac);
    // The id stands in for an empty MAC. Nodes whose chosen text is no valid address are left out
    // and do not count below.
    if (id.empty()) id = base::TrimSpace(n->id);
    if (auto m = normalizeEasyMeshMAC(id)) live.insert(*m);
  }
  // Without this check an empty deviceArray would match an empty inventory.
  if (live.empty()) return base::Error::New("apply EasyMesh topology: live node inventory is unavailable");
  // Equal counts plus the membership test below mean equal sets, provided the alIds in t are
  // distinct, which validateEasyMeshTopology ensures.
  if (t.deviceArray.size() != live.size()) {
    return base::Errorf("apply EasyMesh topology: requested %d nodes, but the live controller reports %d",
                        t.deviceArray.size(), live.size());
  }
  for (const auto& n : t.deviceArray) {
    if (!live.count(n.alId)) return base::Errorf("apply EasyMesh topology: node %s is not present in the live mesh", n.alId);
  }
  return {};
}

bool easyMeshPolicyMatchesLiveInventory(std::string_view policy, const meshNodeRef& root) {
  if (policy.empty() || !root) return false;
  auto v = decodeOne(policy, "decode EasyMesh topology");
  if (!v) return false;
  // Neither ranges nor spelling are checked on this path, so the policy should already be
  // canonical text for its addresses to match.
  auto t = recordFrom(*v, false);
  return t && !validateEasyMeshTopologyInventory(*t, root);
}

base::Result<std::string> applyEasyMeshControllerDefaults(easyMeshTopology* t) {
  if (t == nullptr) return base::Unexpected(base::Error::New("EasyMesh topology is unavailable"));
  bool hasRoot = false;
  // Looks for the exact "NULL" that validation writes. The check precedes every assignment, so a
  // failure leaves the record unchanged.
  for (const auto& n : t->deviceArray) hasRoot = hasRoot || n.parentAlId == "NULL";
  if (!hasRoot) return base::Unexpected(base::Error::New("EasyMesh topology has no controller root"));
  // These values replace whatever was requested; addresses, parents, depths and names stay. All of
  // them lie within the validator's limits, so a record that was valid before still is.
  t->topOptPolicy = "strict";
  t->convTimeout = 120;
  for (auto& n : t->deviceArray) {
    n.rssiThresh = -70;
    n.bStaLinkBand = "6GHL";
  }
  return encodeEasyMeshTopology(*t);
}

}  // namespace rodiravo::nusp::platforms
