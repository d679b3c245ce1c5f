// The mesh topology model: the node record every mesh source produces,
// the pure forest operations (identity, duplicate merging, parent repair
// from hints, flattening, counting), the vocabulary normalisers and the
// writer of Device.NUSP_MeshTelemetry. with its Wi-Fi mirrors. Nothing
// here does input or output or keeps state; a forest belongs to one task.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms {

struct meshNode;
using meshNodeRef = std::shared_ptr<meshNode>;
using meshForest = std::vector<meshNodeRef>;

// One observed mesh device. Texts are kept as the source wrote them;
// comparisons trim and fold.
struct meshNode {
  std::string id, name, mac, ip;
  int64_t signal = 0;  // dBm, 0: no reading
  std::string role;
  std::string parentID, parentMAC;  // hints, not links
  int64_t sourceHop = 0;
  bool hasHop = false;
  std::string backhaul, linkType, linkIface, discovery;
  meshForest children;  // null entries are skipped everywhere
  // Releases a deep subtree without recursing (a vendor chain may be
  // thousands of nodes deep, a router's thread stack 128 KiB).
  ~meshNode();
};

using meshSeenSet = std::unordered_set<const meshNode*>;
using meshParentMap = std::unordered_map<const meshNode*, meshNode*>;
using meshDepthMap = std::unordered_map<const meshNode*, int>;
using meshKeyIndex = std::unordered_map<std::string, meshNode*>;

// The most nodes one topology reading keeps (a router's memory is small).
inline constexpr size_t kMaxMeshNodes = 4096;

// Six bytes in colon, hyphen or dotted form; not all zero.
std::optional<std::array<uint8_t, 6>> parseMeshMAC(std::string_view text);
std::string canonicalMeshMAC(const std::array<uint8_t, 6>& mac);
// The canonical text when text parses, else "".
std::string canonicalMeshMACText(std::string_view text);

std::string meshNodeID(const meshNode* n, int index);
std::vector<std::string> meshDedupeIdentityKeys(const meshNode* n);
std::vector<std::string> meshIdentityKeys(const meshNode* n);
bool isSyntheticMeshRoot(const meshNode* n);

meshForest dedupeMeshChildren(const meshForest& list);
meshForest normalizedMeshRoots(const meshNodeRef& root);
void mergeMeshNodeObservation(meshNode* kept, const meshNode* other);
meshForest dedupeMeshForest(const meshForest& roots);
meshNode* lookupMeshParent(const meshNode* n, const meshKeyIndex& index);
void indexMeshTree(const meshForest& list, meshNode* parent, int depth, meshParentMap& parents, meshDepthMap& depths,
                   meshSeenSet& seen);
meshForest attachMeshParentHints(const meshForest& roots);
std::vector<meshNode*> flattenMeshNodes(meshNode* n, meshSeenSet& seen);
std::vector<meshNode*> flattenMeshForest(const meshForest& roots);
uint64_t countMeshLinks(const meshNode* n, meshSeenSet& seen);
uint64_t countMeshLinksForRoots(const meshForest& roots);

std::string normalizeMeshProtocol(std::string_view text);
std::string normalizeMeshImplementation(std::string_view implementation, std::string_view protocol);
std::string normalizeMeshRole(std::string_view text);
std::string normalizeMeshLinkType(std::string_view text);
std::string meshBackhaulLinkTypeForParent(const meshNode* n, bool hasParent);

// Writes one topology reading into m (the forest is repaired in place).
// A zero sample time means now.
void appendMeshSnapshot(Message* m, std::string_view protocol, std::string_view implementation,
                        const meshNodeRef& root, Instant sampleTime);
// The link rows of one subtree; counter is shared by one snapshot.
void appendMeshLinks(Message& m, const meshNode* n, const std::unordered_map<const meshNode*, uint64_t>& numbers,
                     uint64_t& counter, meshSeenSet& seen);

}  // namespace rodiravo::nusp::platforms
