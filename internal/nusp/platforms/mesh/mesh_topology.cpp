/*
 * Turns a reported forest of mesh nodes into message fields: a protocol header, a row per node and
 * a row per link. appendMeshSnapshot drives it: the labels are normalized, then the forest is
 * deduplicated, capped and rearranged by parent hints, and only then numbered and written. Those
 * steps edit the shared nodes in place, so the forest passed in is changed as well. Row numbers
 * come from the pre-order walk of flattenMeshForest, which must therefore run after the last
 * change of shape. The walks keep their own stacks, and most share a set of seen nodes, so deep
 * chains, shared nodes and cycles all come to an end.
 */
#include "internal/nusp/platforms/mesh/mesh_topology.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "internal/base/log.hpp"

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"

namespace rodiravo::nusp::platforms {
namespace {

std::string topologyTrimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }
std::string lowerTrim(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }
bool hasText(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 2*count hex digits from s into out.
bool readHex(std::string_view s, uint8_t* out, size_t count) {
  // The length must match exactly, so a short or long group fails before anything is read.
  if (s.size() != count * 2) return false;
  for (size_t i = 0; i < count; i++) {
    int hi = hexValue(s[2 * i]), lo = hexValue(s[2 * i + 1]);
    // Earlier bytes are already in out when a bad digit is met, so the caller has to discard out
    // on failure.
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// The order of insertion is kept, because lookups try the keys from first to last.
void addUnique(std::vector<std::string>& keys, std::string k) {
  if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
}

const std::string kNodePrefix = "Device.NUSP_MeshTelemetry.Node.";

}  // namespace

// Takes the tree apart with a list of its own. Left to the default, each node would destroy its
// children from inside its own destructor, and a chain thousands deep could exhaust the stack.
meshNode::~meshNode() {
  if (children.empty()) return;
  meshForest pending = std::move(children);
  while (!pending.empty()) {
    meshNodeRef n = std::move(pending.back());
    pending.pop_back();
    // Only the last reference lets its children go here; others keep them.
    if (n && n.use_count() == 1) {
      for (auto& c : n->children) pending.push_back(std::move(c));
      // n is freed at the end of this pass with an empty list, so its own destructor returns at
      // once.
      n->children.clear();
    }
  }
}

// Accepts six pairs split by ':' or '-', or three groups of four split by dots:
// "02-AA-BB-CC-DD-01" and "02aa.bbcc.dd01" give the same six bytes. Surrounding space is ignored;
// any other shape gives nullopt.
std::optional<std::array<uint8_t, 6>> parseMeshMAC(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  std::array<uint8_t, 6> mac{};
  if (s.size() == 17) {
    const char sep = s[2];
    if (sep != ':' && sep != '-') return std::nullopt;
    for (size_t i = 0; i < 6; i++) {
      // The separator before pair i sits at i * 3 - 1, so at 2, 5, 8, 11 and 14. All must equal
      // the first one, and a mix of ':' and '-' is refused.
      if (i > 0 && s[i * 3 - 1] != sep) return std::nullopt;
      if (!readHex(s.substr(i * 3, 2), &mac[i], 1)) return std::nullopt;
    }
  } else if (s.size() == 14) {
    for (size_t i = 0; i < 3; i++) {
      if (i > 0 && s[i * 5 - 1] != '.') return std::nullopt;
      if (!readHex(s.substr(i * 5, 4), &mac[i * 2], 2)) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // All zeros count as no address; otherwise nodes with an unset MAC would share an identity key
  // and be merged into one.
  if (std::all_of(mac.begin(), mac.end(), [](uint8_t b) { return b == 0; })) return std::nullopt;
  return mac;
}

std::string canonicalMeshMAC(const std::array<uint8_t, 6>& mac) {
  // Called for every node's keys on each walk: no format parsing.
  static constexpr char kHex[] = "0123456789abcdef";
  // Six pairs and five separators make 17 characters. Filling with ':' first leaves only the
  // digits to write.
  std::string out(17, ':');
  for (size_t i = 0; i < 6; i++) {
    out[i * 3] = kHex[mac[i] >> 4];
    out[i * 3 + 1] = kHex[mac[i] & 15];
  }
  return out;
}

std::string canonicalMeshMACText(std::string_view text) {
  auto mac = parseMeshMAC(text);
  return mac ? canonicalMeshMAC(*mac) : std::string();
}

// The first non-blank of id, MAC, name and address, trimmed. The index matters only when all four
// are blank or n is null: index 3 gives "node-3".
std::string meshNodeID(const meshNode* n, int index) {
  if (n) {
    for (const std::string* f : {&n->id, &n->mac, &n->name, &n->ip}) {
      if (!blank(*f)) return topologyTrimmed(*f);
    }
  }
  return "node-" + std::to_string(index);
}

// Strict keys, used to decide that two nodes are one device. The strongest evidence excludes the
// weaker: with a MAC in mac or id, the name is not used, so two devices with the same name and
// different MACs stay apart. A node with nothing but an address gets no key and is never merged by
// identity.
std::vector<std::string> meshDedupeIdentityKeys(const meshNode* n) {
  std::vector<std::string> keys;
  if (!n) return keys;
  if (auto m = canonicalMeshMACText(n->mac); !m.empty()) keys.push_back("mac:" + m);
  if (auto m = canonicalMeshMACText(n->id); !m.empty()) addUnique(keys, "mac:" + m);
  if (!keys.empty()) return keys;
  if (auto id = lowerTrim(n->id); !id.empty()) return {"id:" + id};
  const std::string name = lowerTrim(n->name), ip = lowerTrim(n->ip);
  // The zero byte keeps name and address apart, so "a" with "bc" cannot equal "ab" with "c".
  if (!name.empty() && !ip.empty()) return {"name-address:" + name + std::string(1, '\0') + ip};
  if (!name.empty()) return {"name:" + name};
  return keys;
}

// Loose keys for finding a node by a hint, unlike the strict ones above: every non-blank field
// counts and no prefix tells the kinds apart. Text that is a MAC also adds its canonical form, so
// "02-AA-BB-CC-DD-01" gives both "02-aa-bb-cc-dd-01" and "02:aa:bb:cc:dd:01".
std::vector<std::string> meshIdentityKeys(const meshNode* n) {
  std::vector<std::string> keys;
  if (!n) return keys;
  for (const std::string* f : {&n->id, &n->mac, &n->name, &n->ip}) {
    std::string k = lowerTrim(*f);
    if (k.empty()) continue;
    // Must be computed before k is moved into the list.
    std::string mac = canonicalMeshMACText(k);
    addUnique(keys, std::move(k));
    if (!mac.empty()) addUnique(keys, std::move(mac));
  }
  return keys;
}

// Such a root is only a container for the real nodes. An id, MAC or address makes it a device of
// its own, whatever its name.
bool isSyntheticMeshRoot(const meshNode* n) {
  return n && base::EqualFold(base::TrimSpace(n->name), "Mesh Topology") && blank(n->id) && blank(n->mac) &&
         blank(n->ip);
}

// The first node with a given ID wins, ignoring case, and later ones are dropped without merging
// their data. A list of fewer than two entries is returned as it is, even if its one entry is
// null.
meshForest dedupeMeshChildren(const meshForest& list) {
  if (list.size() < 2) return list;
  meshForest out;
  std::unordered_set<std::string> ids;
  for (const auto& n : list) {
    if (!n) continue;
    if (!ids.insert(base::ToLower(meshNodeID(n.get(), static_cast<int>(out.size()) + 1))).second) continue;
    out.push_back(n);
  }
  return out;
}

meshForest normalizedMeshRoots(const meshNodeRef& root) {
  if (!root) return {};
  if (isSyntheticMeshRoot(root.get())) return dedupeMeshChildren(root->children);
  return {root};
}

// Values already in kept win; other only fills the blanks. Children are not touched here, since
// the visitor below moves them.
void mergeMeshNodeObservation(meshNode* kept, const meshNode* other) {
  if (!kept || !other) return;
  for (auto field : {&meshNode::id, &meshNode::name, &meshNode::mac, &meshNode::ip, &meshNode::role,
                     &meshNode::backhaul, &meshNode::linkType, &meshNode::linkIface, &meshNode::discovery}) {
    if (blank(kept->*field) && !blank(other->*field)) kept->*field = other->*field;
  }
  // 0 means no reading, and of two readings the stronger stays: -75 and -60 give -60, while -60
  // and 0 leave -60.
  if (kept->signal == 0 || (other->signal != 0 && other->signal > kept->signal)) {
    if (other->signal != 0) kept->signal = other->signal;
  }
  // Value and flag are copied together, because a reported hop of 0 is valid and only the flag
  // tells it from none.
  if (!kept->hasHop && other->hasHop) {
    kept->sourceHop = other->sourceHop;
    kept->hasHop = true;
  }
}

namespace {

// Iterative: a vendor forest may be a chain thousands deep.
struct dedupeVisitor {
  // seen holds the nodes already entered, by pointer, and ends cycles; index leads from an
  // identity key to the node that survives for it.
  meshSeenSet seen;
  std::unordered_map<std::string, meshNodeRef> index;

  struct frame {
    // n is the node being visited and kept the survivor of its identity; they are the same when
    // the identity is new.
    meshNodeRef n, kept;
    meshForest children;
    size_t next = 0;
  };

  // The start of a visit: null when n was seen (nothing to walk).
  std::optional<frame> enter(const meshNodeRef& n) {
    if (!n || !seen.insert(n.get()).second) return std::nullopt;
    meshNodeRef kept;
    for (const auto& k : meshDedupeIdentityKeys(n.get())) {
      if (auto it = index.find(k); it != index.end()) {
        kept = it->second;
        break;
      }
    }
    // Copied before the clear below, since the walk still needs the old list while the survivor's
    // list is rebuilt by adopt.
    meshForest children = n->children;
    if (!kept) {
      kept = n;
      kept->children.clear();
    } else if (kept != n) {
      mergeMeshNodeObservation(kept.get(), n.get());
    }
    // The keys are taken again after the merge, as kept may have gained one. If it had only MAC A
    // and the merged node also had MAC B as its id, a later node with B now finds kept too.
    for (auto& k : meshDedupeIdentityKeys(kept.get())) index[std::move(k)] = kept;
    return frame{n, kept, std::move(children), 0};
  }

  static void adopt(const meshNodeRef& kept, const meshNodeRef& got) {
    // A null got is a child that was seen before or merged elsewhere; the survivor stays where it
    // was first met.
    if (!got || got == kept) return;
    if (std::find(kept->children.begin(), kept->children.end(), got) != kept->children.end()) return;
    kept->children.push_back(got);
  }

  // Post-order: a node is handed to its parent's survivor once its own subtree is finished.
  // Returns null when the root itself was seen or merged into an earlier node.
  meshNodeRef visit(const meshNodeRef& root) {
    auto first = enter(root);
    if (!first) return nullptr;
    std::vector<frame> stack;
    stack.push_back(std::move(*first));
    for (;;) {
      frame& top = stack.back();
      if (top.next < top.children.size()) {
        meshNodeRef c = top.children[top.next++];
        // The push may move the frames in memory, so top must not be used after it.
        if (auto f = enter(c)) stack.push_back(std::move(*f));
        continue;
      }
      // Worked out before the pop, which destroys the frame that top refers to.
      meshNodeRef got = top.kept == top.n ? top.n : nullptr;
      stack.pop_back();
      if (stack.empty()) return got;
      adopt(stack.back().kept, got);
    }
  }
};

}  // namespace

// One visitor serves all roots, so a device reported in two trees is merged across them and its
// children gather under the first one. An empty list, or a single root that is null or childless,
// is returned unchanged.
meshForest dedupeMeshForest(const meshForest& roots) {
  if (roots.empty() || (roots.size() == 1 && (!roots[0] || roots[0]->children.empty()))) return roots;
  dedupeVisitor v;
  meshForest out;
  for (const auto& r : roots) {
    if (auto got = v.visit(r)) out.push_back(got);
  }
  return out;
}

// The MAC hint is tried before the ID hint. The result can be n itself when a node names itself as
// parent, and the caller has to check for that.
meshNode* lookupMeshParent(const meshNode* n, const meshKeyIndex& index) {
  if (!n) return nullptr;
  for (const std::string* hint : {&n->parentMAC, &n->parentID}) {
    if (blank(*hint)) continue;
    meshNode probe;
    // The hint goes into all fields so that meshIdentityKeys yields the same key forms the index
    // was built with.
    probe.id = probe.mac = probe.name = probe.ip = *hint;
    for (const auto& k : meshIdentityKeys(&probe)) {
      if (auto it = index.find(k); it != index.end()) return it->second;
    }
  }
  return nullptr;
}

// The first visit decides a node's parent and depth, so a node in two lists belongs to the one
// walked first. Nodes of the starting list get no entry in parents when parent is null.
void indexMeshTree(const meshForest& list, meshNode* parent, int depth, meshParentMap& parents, meshDepthMap& depths,
                   meshSeenSet& seen) {
  // Pre-order, as a recursion would go, on a stack of its own.
  struct frame {
    // Points into the nodes' own lists, so no list may change during the walk.
    const meshForest* list;
    size_t next;
    meshNode* parent;
    int depth;
  };
  std::vector<frame> stack{{&list, 0, parent, depth}};
  while (!stack.empty()) {
    frame& top = stack.back();
    if (top.next >= top.list->size()) {
      stack.pop_back();
      continue;
    }
    const meshNodeRef& n = (*top.list)[top.next++];
    if (!n || !seen.insert(n.get()).second) continue;
    if (top.parent) parents[n.get()] = top.parent;
    depths[n.get()] = top.depth;
    // Stays at the largest int instead of overflowing.
    const int below = top.depth == std::numeric_limits<int>::max() ? top.depth : top.depth + 1;
    stack.push_back(frame{&n->children, 0, n.get(), below});
  }
}

// Moves nodes below the parent their hints name. With roots gw and sat, where sat's parentMAC is
// gw's MAC, sat leaves the roots and becomes a child of gw. A hint that matches no node, names the
// node itself or would close a loop is ignored.
meshForest attachMeshParentHints(const meshForest& rootsIn) {
  meshForest roots = dedupeMeshChildren(rootsIn);
  std::vector<meshNode*> nodes = flattenMeshForest(roots);
  if (nodes.size() < 2) return roots;
  const size_t count = nodes.size();
  std::unordered_map<const meshNode*, size_t> number;
  number.reserve(count);
  for (size_t i = 0; i < count; i++) number.emplace(nodes[i], i);
  meshKeyIndex index;
  // The references that own each node, so a move keeps it alive.
  std::vector<meshNodeRef> owners(count);
  for (const auto& r : roots) {
    if (r) owners[number.at(r.get())] = r;
  }
  // Parent-child pairs present, so an adoption checks in constant time.
  auto edge = [](size_t p, size_t c) { return static_cast<uint64_t>(p) << 32 | c; };
  std::unordered_set<uint64_t> edges;
  // Counts children as the moves go on, as the lists themselves still hold the departed entries
  // until the end.
  std::vector<size_t> liveChildren(count, 0);
  for (size_t i = 0; i < count; i++) {
    meshNode* n = nodes[i];
    // emplace keeps the first node for a key, so when two nodes share a name the earlier in walk
    // order is the match.
    for (auto& k : meshIdentityKeys(n)) index.emplace(std::move(k), n);
    for (const auto& c : n->children) {
      if (!c) continue;
      const size_t ci = number.at(c.get());
      if (!owners[ci]) owners[ci] = c;
      if (edges.insert(edge(i, ci)).second) liveChildren[i]++;
    }
  }
  constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<size_t> parent(count, kNone);
  {
    meshParentMap parents;
    meshDepthMap depths;
    meshSeenSet seen;
    indexMeshTree(roots, nullptr, 0, parents, depths, seen);
    for (const auto& [child, up] : parents) parent[number.at(child)] = number.at(up);
  }
  // Moves are applied to the lists once at the end: a node leaves the list
  // of its first parent (or the roots) and joins its match's.
  std::vector<size_t> leftFrom(count, kNone);
  // Differs from kNone, which in leftFrom means that the node never moved.
  constexpr size_t kRoots = static_cast<size_t>(-2);
  bool moved = false;
  for (size_t i = 0; i < count; i++) {
    meshNode* match = lookupMeshParent(nodes[i], index);
    if (!match) continue;
    const size_t mi = number.at(match);
    const size_t current = parent[i];
    if (mi == i || mi == current) continue;
    // A node without children cannot be its match's ancestor.
    bool cycle = false;
    if (liveChildren[i] > 0) {
      // Climbs from the match through the parents as changed so far. If A and B are roots that
      // name each other, A moves below B first; for B the climb goes from A to B, and the hint is
      // dropped. Accepting it would cut both off from the roots.
      for (size_t up = mi; up != kNone; up = parent[up]) {
        if (up == i) {
          cycle = true;
          break;
        }
      }
    }
    if (cycle) continue;
    if (current != kNone) {
      if (edges.erase(edge(current, i))) liveChildren[current]--;
    }
    leftFrom[i] = current == kNone ? kRoots : current;
    // The pair may exist already when the node was listed under both parents; then only its
    // recorded parent changes.
    if (edges.insert(edge(mi, i)).second) {
      liveChildren[mi]++;
      match->children.push_back(owners[i]);
    }
    parent[i] = mi;
    moved = true;
  }
  if (moved) {
    // Drops only the entries that left: an adopted entry is never the one
    // that left (a node is adopted away from its own parent).
    auto prune = [&](meshForest& list, size_t owner) {
      list.erase(std::remove_if(list.begin(), list.end(),
                                [&](const meshNodeRef& c) {
                                  if (!c) return false;
                                  auto it = number.find(c.get());
                                  // Nodes that never moved have kNone here, which equals no owner,
                                  // so they stay.
                                  return it != number.end() && leftFrom[it->second] == owner &&
                                         parent[it->second] != owner;
                                }),
                 list.end());
    };
    prune(roots, kRoots);
    for (size_t i = 0; i < count; i++) prune(nodes[i]->children, i);
  }
  return dedupeMeshChildren(roots);
}

// Pre-order list of the nodes not yet in seen. The caller owns seen, so several calls can share it
// and list each node once.
std::vector<meshNode*> flattenMeshNodes(meshNode* n, meshSeenSet& seen) {
  std::vector<meshNode*> out;
  std::vector<meshNode*> stack{n};
  while (!stack.empty()) {
    meshNode* cur = stack.back();
    stack.pop_back();
    if (!cur || !seen.insert(cur).second) continue;
    out.push_back(cur);
    // Pushed in reverse so that the first child is popped first, which gives the same order as
    // indexMeshTree.
    for (auto it = cur->children.rbegin(); it != cur->children.rend(); ++it) stack.push_back(it->get());
  }
  return out;
}

std::vector<meshNode*> flattenMeshForest(const meshForest& roots) {
  meshSeenSet seen;
  std::vector<meshNode*> out;
  for (const auto& r : roots) {
    auto part = flattenMeshNodes(r.get(), seen);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// A child listed under two parents counts as two links, but the links below it are counted once.
uint64_t countMeshLinks(const meshNode* n, meshSeenSet& seen) {
  uint64_t count = 0;
  std::vector<const meshNode*> stack{n};
  while (!stack.empty()) {
    const meshNode* cur = stack.back();
    stack.pop_back();
    if (!cur || !seen.insert(cur).second) continue;
    count += cur->children.size();
    for (auto it = cur->children.rbegin(); it != cur->children.rend(); ++it) stack.push_back(it->get());
  }
  return count;
}

uint64_t countMeshLinksForRoots(const meshForest& roots) {
  meshSeenSet seen;
  uint64_t count = 0;
  for (const auto& r : roots) count += countMeshLinks(r.get(), seen);
  return count;
}

// The first match wins, so the order of the tests matters. Blank text gives "" and not "Unknown",
// which lets appendMeshSnapshot tell a missing protocol from an unrecognized one.
std::string normalizeMeshProtocol(std::string_view text) {
  const std::string s = lowerTrim(text);
  if (s.empty()) return "";
  if (hasText(s, "easy")) return "EasyMesh";
  if (hasText(s, "multiap") || hasText(s, "multi-ap")) return "MultiAP";
  if (hasText(s, "openmesh") || hasText(s, "open mesh")) return "OpenMesh";
  if (hasText(s, "802.11s") || hasText(s, "ieee80211s") || hasText(s, "11s")) return "IEEE80211s";
  if (hasText(s, "batman")) return "BATMANAdv";
  if (hasText(s, "olsr")) return "OLSR";
  if (hasText(s, "babel")) return "Babel";
  return "Unknown";
}

// The implementation text is searched first, and "OpenWrt hostapd" gives "OpenWrt". The protocol
// decides only when that text names nothing known, and even then before "Vendor".
std::string normalizeMeshImplementation(std::string_view implementation, std::string_view protocol) {
  const std::string s = lowerTrim(implementation);
  if (hasText(s, "openwrt")) return "OpenWrt";
  if (hasText(s, "hostapd")) return "hostapd";
  if (hasText(s, "wpa")) return "wpa_supplicant";
  if (hasText(s, "mesh11sd")) return "mesh11sd";
  if (hasText(s, "batman")) return "batman-adv";
  if (hasText(s, "olsr")) return "olsrd";
  if (hasText(s, "babel")) return "babeld";
  if (hasText(base::ToLower(protocol), "batman")) return "batman-adv";
  if (!s.empty()) return "Vendor";
  return "Unknown";
}

std::string normalizeMeshRole(std::string_view text) {
  const std::string s = lowerTrim(text);
  if (s.empty()) return "Unknown";
  // "root" must be the whole text, while the other words may stand anywhere in it: "non-root"
  // falls through to "Relay".
  if (hasText(s, "controller") || hasText(s, "center") || hasText(s, "gateway") || s == "root") {
    return "Controller";
  }
  if (hasText(s, "client") || hasText(s, "sta")) return "Client";
  if (hasText(s, "edge")) return "Edge";
  return "Relay";
}

// "" means not recognized, so the caller can try other evidence; "None" is a definite answer.
std::string normalizeMeshLinkType(std::string_view text) {
  const std::string s = lowerTrim(text);
  if (s == "eth" || s == "lan" || s == "wired" || s == "ethernet") return "Ethernet";
  if (s == "wifi" || s == "wlan" || s == "wi-fi" || s == "802.11" || s == "wireless") return "Wi-Fi";
  if (s == "none" || s == "root") return "None";
  return "";
}

// Evidence is tried in order: no parent or a controller role, the stated link type, the backhaul
// code, then a signal reading, which implies radio. An unknown link type with backhaul "eth"
// therefore gives "Ethernet", and "" means that nothing decided.
std::string meshBackhaulLinkTypeForParent(const meshNode* n, bool hasParent) {
  if (!n || !hasParent) return "None";
  if (normalizeMeshRole(n->role) == "Controller") return "None";
  if (auto t = normalizeMeshLinkType(n->linkType); !t.empty()) return t;
  const std::string b = base::ToUpper(base::TrimSpace(n->backhaul));
  if (b == "B" || b == "NONE" || b == "ROOT") return "None";
  if (b == "H" || b == "L" || b == "W" || b == "WIFI" || b == "WI-FI" || b == "WIRELESS") return "Wi-Fi";
  if (b == "ETH" || b == "LAN" || b == "WIRED" || b == "ETHERNET") return "Ethernet";
  if (n->signal != 0) return "Wi-Fi";
  return "";
}

namespace {

std::optional<Value> macValue(std::string_view text) {
  auto mac = parseMeshMAC(text);
  if (!mac) return std::nullopt;
  return MAC(ByteView(mac->data(), mac->size()));
}

std::string nodeRef(uint64_t n) { return kNodePrefix + std::to_string(n) + "."; }

// Keeps the first kMaxMeshNodes nodes (in walk order): the rest are cut
// from every list that holds them.
void limitMeshForest(meshForest& roots) {
  const std::vector<meshNode*> nodes = flattenMeshForest(roots);
  if (nodes.size() <= kMaxMeshNodes) return;
  base::Logf("[USP] Mesh topology: %d nodes reported, the first %d kept", nodes.size(), kMaxMeshNodes);
  const std::unordered_set<const meshNode*> keep(nodes.begin(), nodes.begin() + kMaxMeshNodes);
  auto cut = [&](meshForest& list) {
    list.erase(std::remove_if(list.begin(), list.end(), [&](const meshNodeRef& c) { return c && !keep.count(c.get()); }),
               list.end());
  };
  cut(roots);
  // Only kept nodes are touched here, as the cut ones may already be freed. In walk order a node
  // comes after the one it was reached through, so each kept node is still held by a kept list or
  // the roots.
  for (size_t i = 0; i < kMaxMeshNodes; i++) cut(nodes[i]->children);
}

}  // namespace

// Writes nothing when m is null, or when there is neither a protocol nor a root. A named protocol
// without a root still gets its header, with both counts at 0.
void appendMeshSnapshot(Message* m, std::string_view protocolIn, std::string_view implementation,
                        const meshNodeRef& root, Instant sampleTime) {
  if (!m) return;
  std::string protocol = normalizeMeshProtocol(protocolIn);
  if (protocol.empty()) {
    if (!root) return;
    protocol = "Unknown";
  }
  const std::string impl = normalizeMeshImplementation(implementation, protocol);
  // A default time stands for now.
  if (sampleTime == Instant()) {
    sampleTime = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  const bool multiAP = protocol == "EasyMesh" || protocol == "MultiAP";
  const std::string p = "Device.NUSP_MeshTelemetry.";
  appendField(*m, p + "Enable", Bool(true));
  appendField(*m, p + "Status", String("Collecting"));
  appendField(*m, p + "LastSampleTime", Time(sampleTime));
  appendField(*m, p + "ProtocolNumberOfEntries", Uint(1));
  appendField(*m, p + "Protocol.1.Alias", String("protocol-1"));
  appendField(*m, p + "Protocol.1.Name", String(protocol));
  appendField(*m, p + "Protocol.1.Implementation", String(impl));
  appendField(*m, p + "Protocol.1.Status", String("Running"));
  appendField(*m, p + "Protocol.1.Writable", Bool(false));
  if (multiAP) appendField(*m, p + "Protocol.1.StandardMultiAPReference", String("Device.WiFi.MultiAP."));

  // Duplicates are merged before the cap so that they don't use up its places, and hints come last
  // so that they match only nodes that remain.
  meshForest found = dedupeMeshForest(normalizedMeshRoots(root));
  limitMeshForest(found);
  meshForest roots = attachMeshParentHints(found);
  const std::vector<meshNode*> nodes = flattenMeshForest(roots);
  appendField(*m, p + "NodeNumberOfEntries", Uint(nodes.size()));
  appendField(*m, p + "LinkNumberOfEntries", Uint(countMeshLinksForRoots(roots)));
  if (nodes.empty()) return;

  meshParentMap parents;
  meshDepthMap depths;
  meshSeenSet seen;
  // Indexed after the moves, so that parents and depths describe the final tree.
  indexMeshTree(roots, nullptr, 0, parents, depths, seen);
  std::unordered_map<const meshNode*, uint64_t> numbers;
  const bool deviceRef = multiAP || protocol == "OpenMesh";
  // Counted apart from the node number, as nodes without a MAC get no APDevice row: if only the
  // second of three nodes lacks one, the third is Node 3 but APDevice 2.
  uint64_t apDevices = 0;
  for (size_t i = 0; i < nodes.size(); i++) {
    const meshNode* n = nodes[i];
    const uint64_t num = i + 1;
    numbers[n] = num;
    const meshNode* parent = parents.count(n) ? parents[n] : nullptr;
    const std::string row = kNodePrefix + std::to_string(num) + ".";
    appendField(*m, row + "Alias", String("node-" + std::to_string(num)));
    appendField(*m, row + "NodeID", String(meshNodeID(n, static_cast<int>(num))));
    appendField(*m, row + "Role", String(normalizeMeshRole(n->role)));
    appendField(*m, row + "Status", String("Online"));
    appendField(*m, row + "NeighborCount", Uint(n->children.size()));
    const auto own = macValue(n->mac);
    if (own) appendField(*m, row + "MACAddress", *own);
    // The parent's own MAC when there is a parent, the hint only for a root.
    const auto upMAC = parent ? macValue(parent->mac) : macValue(n->parentMAC);
    // The parent already has its number, since the walk lists it before its children.
    if (parent) appendField(*m, row + "ParentNode", String(nodeRef(numbers[parent])));
    if (upMAC) appendField(*m, row + "ParentMACAddress", *upMAC);
    // A reported hop count wins over the depth in the tree, unless it is negative, which the cast
    // would turn into a huge number.
    const uint64_t hop = n->hasHop && n->sourceHop >= 0 ? static_cast<uint64_t>(n->sourceHop)
                                                         : static_cast<uint64_t>(depths[n]);
    appendField(*m, row + "HopCount", Uint(hop));
    if (!n->name.empty()) appendField(*m, row + "Hostname", String(n->name));
    if (!n->ip.empty()) appendField(*m, row + "Address", String(n->ip));
    appendField(*m, row + "LastSeen", Time(sampleTime));
    if (!own) continue;
    const std::string ap = "Device.WiFi.MultiAP.APDevice." + std::to_string(++apDevices) + ".";
    appendField(*m, "Device.WiFi.DataElements.Network.Device." + std::to_string(num) + ".ID", *own);
    appendField(*m, ap + "MACAddress", *own);
    appendField(*m, ap + "LastContactTime", Time(sampleTime));
    if (deviceRef) {
      appendField(*m, ap + "AssocIEEE1905DeviceRef",
                  String("Device.WiFi.DataElements.Network.Device." + std::to_string(num) + "."));
    }
    if (auto t = meshBackhaulLinkTypeForParent(n, parent != nullptr); !t.empty()) {
      appendField(*m, ap + "BackhaulLinkType", String(t));
    }
    if (upMAC) appendField(*m, ap + "BackhaulMACAddress", *upMAC);
    if (n->signal != 0) {
      // Clamped before scaling: the dBm figure comes from a vendor reply.
      const int64_t rcpi = 2 * std::clamp<int64_t>(n->signal, -110, 0) + 220;
      appendField(*m, ap + "BackhaulSignalStrength", Uint(static_cast<uint64_t>(rcpi)));
    }
  }
  appendField(*m, "Device.WiFi.DataElements.Network.DeviceNumberOfEntries", Uint(nodes.size()));
  appendField(*m, "Device.WiFi.MultiAP.APDeviceNumberOfEntries", Uint(apDevices));
  uint64_t counter = 0;
  meshSeenSet linkSeen;
  // The counter and the seen set are shared by all roots, so link numbers run on from tree to
  // tree.
  for (const auto& r : roots) appendMeshLinks(*m, r.get(), numbers, counter, linkSeen);
}

void appendMeshLinks(Message& m, const meshNode* n, const std::unordered_map<const meshNode*, uint64_t>& numbers,
                     uint64_t& counter, meshSeenSet& seen) {
  // Each link row, then the subtree below its target, as a recursion would.
  struct frame {
    const meshNode* n;
    size_t next;
  };
  if (!n || !seen.insert(n).second) return;
  std::vector<frame> stack{{n, 0}};
  while (!stack.empty()) {
    frame& top = stack.back();
    const meshNode* from = top.n;
    if (top.next >= from->children.size()) {
      stack.pop_back();
      continue;
    }
    const meshNode* c = from->children[top.next++].get();
    if (!c) continue;
    // A link is written only if both ends have a node number, since its references would otherwise
    // lead to no row.
    auto src = numbers.find(from), dst = numbers.find(c);
    if (src != numbers.end() && dst != numbers.end()) {
      const std::string row = "Device.NUSP_MeshTelemetry.Link." + std::to_string(++counter) + ".";
      appendField(m, row + "Alias", String("link-" + std::to_string(counter)));
      appendField(m, row + "SourceNode", String(nodeRef(src->second)));
      appendField(m, row + "TargetNode", String(nodeRef(dst->second)));
      if (auto v = macValue(from->mac)) appendField(m, row + "SourceMACAddress", *v);
      if (auto v = macValue(c->mac)) appendField(m, row + "TargetMACAddress", *v);
      appendField(m, row + "Status", String("Up"));
      // Type, interface, protocol and signal are read from the child, whose fields describe its
      // link up to the parent.
      if (auto t = meshBackhaulLinkTypeForParent(c, true); !t.empty() && t != "None") {
        appendField(m, row + "LinkType", String(t));
      }
      if (!blank(c->linkIface)) appendField(m, row + "InterfaceName", String(topologyTrimmed(c->linkIface)));
      if (!blank(c->discovery)) appendField(m, row + "DiscoveryProtocol", String(topologyTrimmed(c->discovery)));
      if (c->signal != 0) {
        const int64_t s = c->signal;
        // Linear from -100 (0) to -50 (100) and flat beyond: -70 gives 2 * -70 + 200 = 60, and so
        // a metric of 40.
        const int64_t q = s >= -50 ? 100 : s <= -100 ? 0 : 2 * s + 200;
        appendField(m, row + "SignalQuality", Uint(static_cast<uint64_t>(q)));
        appendField(m, row + "Metric", Uint(static_cast<uint64_t>(100 - q)));
      }
    }
    // Checked after the row is written, so a second link to a known node is still reported but its
    // subtree isn't walked again.
    if (seen.insert(c).second) stack.push_back(frame{c, 0});
  }
}

}  // namespace rodiravo::nusp::platforms
