/*
 * Drops devices from a mesh forest when the daemon's live list does not hold their MAC, and hangs
 * their children on the dropped node's parent. The live entry point looks for a candidate first,
 * reads the detailed list through the console gate only if there is one, and passes the MACs found
 * to a recursive walk. The forest is changed in place. A missing console, a failed read or an
 * empty list leaves it as it was.
 */
#include "internal/nusp/platforms/mesh/easymesh_ghosts.hpp"

#include <chrono>
#include <deque>

#include "internal/base/netip.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/mesh/easymesh_console.hpp"
#include "internal/nusp/platforms/mesh/easymesh_hostnames.hpp"
#include "internal/nusp/platforms/mesh/easymesh_operation_state.hpp"
#include "internal/nusp/platforms/mesh/easymesh_status.hpp"
#include "internal/nusp/platforms/common/openwrt_router.hpp"

namespace rodiravo::nusp::platforms {

namespace {

// Child lists below this depth are left as they are: the forest is the
// vendor's data and may be deep or cyclic.
constexpr int kGhostMaxDepth = 32;

// The id stands in when the MAC field is blank. A node whose identity is no MAC is kept, since its
// absence from the live list proves nothing.
bool isGhost(const meshNode* n, const easyMeshMACSet& live) {
  if (!easyMeshGhostCandidate(n)) return false;
  std::string_view identity = base::TrimSpace(n->mac);
  if (identity.empty()) identity = base::TrimSpace(n->id);
  if (identity.empty()) return false;
  auto mac = normalizeEasyMeshMAC(identity);
  return mac && !live.count(*mac);
}

// Each node is walked and each ghost expanded once, so a forest whose
// lists share or loop back to a node cannot make the walk run on.
void pruneWalk(meshNode* node, int depth, const easyMeshMACSet& live, meshSeenSet& walked) {
  if (!node || depth > kGhostMaxDepth || !walked.insert(node).second) return;
  std::deque<meshNodeRef> queue(node->children.begin(), node->children.end());
  // Two ghosts that list each other would otherwise refill the queue without end.
  meshSeenSet expanded;
  meshForest kept;
  const bool synthetic = isSyntheticMeshRoot(node);
  std::string parentID(base::TrimSpace(node->id));
  if (parentID.empty()) parentID = std::string(base::TrimSpace(node->mac));
  while (!queue.empty()) {
    meshNodeRef c = std::move(queue.front());
    queue.pop_front();
    if (!c) continue;
    if (!isGhost(c.get(), live)) {
      kept.push_back(std::move(c));
      continue;
    }
    if (!expanded.insert(c.get()).second) continue;
    for (const auto& g : c->children) {
      if (!g) continue;
      // Under a synthetic root the lifted children keep the parent fields they had.
      if (!synthetic) {
        g->parentMAC = node->mac;
        g->parentID = parentID;
      }
      // Lifted children join the queue and are tested themselves, so in a chain ghost, ghost, live
      // the live node ends up directly under this one, behind the remaining direct children.
      queue.push_back(g);
    }
  }
  node->children = std::move(kept);
  // The walked set also protects this loop: a child that leads back to this node returns early and
  // cannot replace the list being iterated.
  for (const auto& c : node->children) pruneWalk(c.get(), depth + 1, live, walked);
}

}  // namespace

easyMeshMACSet easyMeshLiveMACs(std::string_view detail) {
  easyMeshMACSet out;
  forEachEasyMeshDetailLine(detail, [&](const std::string& mac, const std::string&, const std::string&) {
    if (auto m = normalizeEasyMeshMAC(mac)) out.insert(*m);
  });
  return out;
}

bool easyMeshGhostCandidate(const meshNode* n) {
  if (!n || meshNodeIsController(n)) return false;
  if (!normalizedEasyMeshHostname(n->name).empty()) return false;
  auto ip = base::netip::ParseAddr(base::TrimSpace(n->ip));
  return !ip || ip->IsUnspecified();
}

bool easyMeshHasGhostCandidates(const meshNodeRef& root) {
  for (const meshNode* n : flattenMeshForest(normalizedMeshRoots(root))) {
    if (easyMeshGhostCandidate(n)) return true;
  }
  return false;
}

void pruneEasyMeshGhosts(const meshNodeRef& root, const easyMeshMACSet& live) {
  // Against an empty set every candidate with a MAC would look gone, for instance after a text
  // without one matching line.
  if (!root || live.empty()) return;
  meshSeenSet walked;
  pruneWalk(root.get(), 0, live, walked);
}

void pruneEasyMeshGhostsLive(openWrtRouter& b, const base::Context& ctx, const meshNodeRef& root) {
  if (!b.easyMeshConsoleIO || !easyMeshHasGhostCandidates(root)) return;
  // Same command and age as the host name lookup, so one exchange can serve both.
  auto detail = b.meshConsole->consoleRead(ctx, b.easyMeshConsoleIO.get(), kEasyMeshDetail, std::chrono::minutes(5));
  if (!detail) return;
  pruneEasyMeshGhosts(root, easyMeshLiveMACs(*detail));
}

}  // namespace rodiravo::nusp::platforms
