// The EasyMesh vendor stack's bus replies: a small JSON reader that keeps
// numbers as their literal text and refuses deep nesting, the tolerant
// reader of getRealTopo into a mesh forest, the getMode reader, the
// router's own node and the link evidence of the router. Pure except the
// readers that take the backend; no state between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/result.hpp"
#include "internal/nusp/platforms/mesh/mesh_topology.hpp"

namespace rodiravo::nusp::platforms {

struct openWrtRouter;

// One decoded JSON value; numbers hold their literal text, object
// members are sorted by key (a repeated key keeps its last value).
struct meshJSON {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = kNull;
  bool boolean = false;
  std::string text;  // number literal or string
  std::vector<meshJSON> items;
  struct member;
  std::vector<member> members;

  bool isObject() const { return kind == kObject; }
  bool isArray() const { return kind == kArray; }
  // The member with exactly that key.
  const meshJSON* find(std::string_view key) const;
};

struct meshJSON::member {
  std::string first;
  meshJSON second;
};

// Nesting deeper than this is not decodable.
inline constexpr int kMeshJSONMaxDepth = 64;

// The first JSON value of text (bytes after it are ignored).
base::Result<meshJSON> decodeMeshJSON(std::string_view text);

// The exact key first, else the first member equal ignoring case.
const meshJSON* lookupAnyCI(const meshJSON& object, std::string_view key);
std::string stringFromAny(const meshJSON& v);
std::optional<int64_t> intFromAny(const meshJSON& v);

struct openWrtMeshLinkHint {
  std::string source, target;
};

struct openWrtRealTopo {
  std::string protocol;
  meshNodeRef root;
  bool ok = false;
};

openWrtRealTopo parseOpenWrtRealTopo(std::string_view reply);
meshNodeRef collapseMeshContainer(const meshForest& list);
std::vector<openWrtMeshLinkHint> extractOpenWrtMeshLinkHints(const meshJSON& v);

// ubus device getRealTopo; an empty reply is an error.
base::Result<std::string> readOpenWrtRealTopo(const openWrtRouter& b, const base::Context& ctx);

// getMode: central (controller) or not; none when the reply says neither.
std::optional<bool> parseOpenWrtCentralMode(std::string_view reply);
std::optional<bool> centralModeFromAny(const meshJSON& v);

}  // namespace rodiravo::nusp::platforms
