// Helpers of the mesh tests: building nodes, a text form of a forest and
// of a message for golden comparisons.
#pragma once

#include <string>
#include <vector>

#include "internal/nusp/platforms/mesh/mesh_topology.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms::testing {

// Only the id, MAC and children are set, and every other field keeps its default. The children are
// shared references, so a test can still compare the nodes it passed in by pointer.
inline meshNodeRef meshOf(std::string id, std::string mac = "", meshForest children = {}) {
  auto n = std::make_shared<meshNode>();
  n->id = std::move(id);
  n->mac = std::move(mac);
  n->children = std::move(children);
  return n;
}

// Recurses without a seen set, so the forest must have no cycles; a node under two parents is
// printed twice.
inline void dumpMeshNode(const meshNode* n, int depth, std::string& out) {
  out += std::string(depth * 2, ' ');
  if (!n) {
    out += "<null>\n";
    return;
  }
  // Empty fields are left out, so golden text lists only what is set.
  auto add = [&](const char* k, const std::string& v) {
    if (!v.empty()) out += std::string(k) + "=" + v + " ";
  };
  add("id", n->id);
  add("mac", n->mac);
  add("name", n->name);
  add("ip", n->ip);
  add("role", n->role);
  if (n->signal) add("signal", std::to_string(n->signal));
  add("parentID", n->parentID);
  add("parentMAC", n->parentMAC);
  // Printed even when it is 0, because hasHop and not the value tells whether a hop was given.
  if (n->hasHop) add("hop", std::to_string(n->sourceHop));
  add("backhaul", n->backhaul);
  add("linkType", n->linkType);
  add("linkIface", n->linkIface);
  add("discovery", n->discovery);
  if (!out.empty() && out.back() == ' ') out.pop_back();
  out += "\n";
  for (const auto& c : n->children) dumpMeshNode(c.get(), depth + 1, out);
}

inline std::string dumpMeshForest(const meshForest& roots) {
  std::string out;
  for (const auto& r : roots) dumpMeshNode(r.get(), 0, out);
  return out;
}

// Keeps the order of Fields(), so a golden text also pins the order of appending.
inline std::string dumpMessage(const Message& m) {
  std::string out;
  for (const auto& f : m.Fields()) out += f.Path + "=" + ValueToString(f.Val) + "\n";
  return out;
}

}  // namespace rodiravo::nusp::platforms::testing
