/*
 * Checks the pruning of ghosts: devices in the vendor's tree that have neither a usable address
 * nor a usable name and are missing from the console's live listing. The cases build small trees
 * by hand, prune them in place and compare the result as dumped text or by node pointer. Most pass
 * in a set of MACs parsed from a fixed listing. The last goes through the backend, where the
 * listing comes from the console and is cached against the fixture's clock.
 */
#include "internal/nusp/platforms/mesh/easymesh_ghosts.hpp"

#include <gtest/gtest.h>

#include "internal/nusp/platforms/mesh/easymesh_operation_state.hpp"
#include "internal/nusp/platforms/mesh/easymesh_testing_test.hpp"
#include "internal/nusp/platforms/mesh/mesh_testing_test.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_backend.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_fixture_test.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using testing::dumpMeshForest;
using testing::meshOf;

meshNodeRef dev(const std::string& mac, const std::string& ip, const std::string& name, meshForest children = {}) {
  auto n = meshOf(mac, mac, std::move(children));
  n->ip = ip;
  n->name = name;
  return n;
}

// The hop count is left at 0 and only marked as known. Together with the absent parent, that is
// what exempts this node from being a candidate.
meshNodeRef controllerNode(meshForest children) {
  auto n = dev("02:00:00:00:00:01", "0.0.0.0", "", std::move(children));  // nameless, yet never a ghost
  n->hasHop = true;
  return n;
}

meshNodeRef syntheticRoot(meshForest children) {
  auto n = meshOf("", "", std::move(children));
  n->name = "Mesh Topology";
  return n;
}

// Two addresses count here. The marks before a MAC are skipped, while the echoed command and the
// line with the malformed MAC yield nothing.
const char* kLive =
    "td dtt detail\r\n"
    "@ 02:00:00:00:00:01 - 192.168.1.1 - 5G - Gateway\r\n"
    "  == 02:00:00:00:00:02 - 192.168.1.2 - 5G - Attic\r\n"
    "zz:00:00:00:00:0f - 192.168.1.9 - 5G - Broken\r\n";

TEST(EasyMeshGhosts, LiveListAndCandidates) {
  EXPECT_EQ(easyMeshLiveMACs(kLive), (easyMeshMACSet{"02:00:00:00:00:01", "02:00:00:00:00:02"}));
  EXPECT_TRUE(easyMeshLiveMACs("no devices\n").empty());

  struct {
    meshNodeRef n;
    bool want;
  } cases[] = {
      {dev("02:00:00:00:00:09", " 0.0.0.0 ", ""), true},
      {dev("02:00:00:00:00:09", "::", "unknown"), true},  // a placeholder is no name
      {dev("02:00:00:00:00:09", "not an address", ""), true},
      {dev("02:00:00:00:00:09", "", "Kitchen"), false},
      {dev("02:00:00:00:00:09", "192.168.1.20", ""), false},
      {controllerNode({}), false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(easyMeshGhostCandidate(c.n.get()), c.want) << (c.n ? c.n->ip + "/" + c.n->name : "null");
  }
  auto child = dev("02:00:00:00:00:0a", "0.0.0.0", "");
  child->hasHop = true;
  child->parentMAC = "02:00:00:00:00:01";  // hop 0 with a parent: not the controller
  EXPECT_TRUE(easyMeshGhostCandidate(child.get()));
}

TEST(EasyMeshGhosts, PruneMovesChildrenUp) {
  const easyMeshMACSet live = easyMeshLiveMACs(kLive);
  // Two nested ghosts under a real parent; the lower one's child and a
  // surviving sibling of each kind stay.
  auto build = [] {
    auto grandchild = dev("02:00:00:00:00:02", "192.168.1.2", "Attic");
    auto lower = dev("02-00-00-00-00-0C", "", "", {grandchild});
    auto upper = dev("02:00:00:00:00:0b", "0.0.0.0", "", {lower});
    auto addressed = dev("02:00:00:00:00:0d", "192.168.1.20", "");
    auto noIdentity = dev("", "", "unknown");
    auto real = dev("02:00:00:00:00:03", "192.168.1.3", "Hall", {upper, nullptr, addressed, noIdentity});
    return controllerNode({real});
  };
  auto root = build();
  pruneEasyMeshGhosts(root, live);
  // Attic climbs past both ghosts to Hall, takes Hall as its parent in both fields, and lands
  // behind the surviving siblings although its ghost stood first.
  EXPECT_EQ(dumpMeshForest({root}),
            "id=02:00:00:00:00:01 mac=02:00:00:00:00:01 ip=0.0.0.0 hop=0\n"
            "  id=02:00:00:00:00:03 mac=02:00:00:00:00:03 name=Hall ip=192.168.1.3\n"
            "    id=02:00:00:00:00:0d mac=02:00:00:00:00:0d ip=192.168.1.20\n"
            "    name=unknown\n"
            "    id=02:00:00:00:00:02 mac=02:00:00:00:00:02 name=Attic ip=192.168.1.2 "
            "parentID=02:00:00:00:00:03 parentMAC=02:00:00:00:00:03\n");

  auto untouched = build();
  const std::string before = dumpMeshForest({untouched});
  pruneEasyMeshGhosts(untouched, {});  // an empty listing removes nothing
  EXPECT_EQ(dumpMeshForest({untouched}), before);
}

TEST(EasyMeshGhosts, LoopsInTheVendorForestEnd) {
  // A ghost listed as its own child, and a real node listed twice.
  auto ghost = dev("02:00:00:00:00:0b", "0.0.0.0", "");
  auto shared = dev("02:00:00:00:00:02", "192.168.1.2", "Attic");
  // The walk must neither raise the ghost into its own place nor follow the way back from the
  // shared node to the root. The shared node ends up in the root twice, once as listed and once
  // raised from the ghost, as duplicates are not merged.
  ghost->children = {ghost, shared};
  auto root = controllerNode({ghost, shared});
  shared->children = {root};
  pruneEasyMeshGhosts(root, easyMeshLiveMACs(kLive));
  ASSERT_EQ(root->children.size(), 2u);
  EXPECT_EQ(root->children[0], shared);
  EXPECT_EQ(root->children[1], shared);
  shared->children.clear();  // break the loop so the nodes are freed
  ghost->children.clear();
}

// The synthetic root has no MAC to hand down, so a raised node keeps its old parent fields, unlike
// one raised to a real device.
TEST(EasyMeshGhosts, UnderASyntheticRoot) {
  auto orphan = dev("02:00:00:00:00:02", "192.168.1.2", "Attic");
  orphan->parentMAC = "02:00:00:00:00:0b";
  auto ghost = dev("02:00:00:00:00:0b", "0.0.0.0", "", {orphan});
  auto root = syntheticRoot({controllerNode({}), ghost});
  pruneEasyMeshGhosts(root, easyMeshLiveMACs(kLive));
  ASSERT_EQ(root->children.size(), 2u);
  EXPECT_EQ(root->children[0]->mac, "02:00:00:00:00:01");  // the controller stays
  EXPECT_EQ(root->children[1], orphan);                    // a top-level device now
  EXPECT_EQ(orphan->parentMAC, "02:00:00:00:00:0b");       // with its old parent fields
}

TEST(EasyMeshGhosts, LiveReadsTheListOnlyForCandidates) {
  testing::openWrtFixture fx;
  auto b = fx.backend();
  auto con = std::make_shared<testing::tableConsole>();
  b->easyMeshConsoleIO = con;
  con->answer(kEasyMeshDetail, kLive);
  auto ctx = base::Background();

  auto clean = controllerNode({dev("02:00:00:00:00:03", "192.168.1.3", "Hall")});
  // Hall has a name and an address, so there is no candidate and the console must not be asked.
  pruneEasyMeshGhostsLive(*b, ctx, clean);
  EXPECT_EQ(con->count(kEasyMeshDetail), 0);

  auto ghost = dev("02:00:00:00:00:0b", "0.0.0.0", "");
  auto root = controllerNode({ghost});
  pruneEasyMeshGhostsLive(*b, ctx, root);
  EXPECT_TRUE(root->children.empty());
  // The same ghost is put back so that the second run has a candidate again.
  root->children = {ghost};
  fx.clock.Advance(std::chrono::minutes(4));
  pruneEasyMeshGhostsLive(*b, ctx, root);  // served from the gate's cache
  EXPECT_TRUE(root->children.empty());
  EXPECT_EQ(con->count(kEasyMeshDetail), 1);

  con->drop(kEasyMeshDetail);
  // Six minutes have now passed since the listing was read. The cached copy, still good after
  // four, must have expired, or the ghost would be pruned without the console's answer.
  fx.clock.Advance(std::chrono::minutes(2));
  root->children = {ghost};
  pruneEasyMeshGhostsLive(*b, ctx, root);  // a failed listing prunes nothing
  EXPECT_EQ(root->children.size(), 1u);
  // Having no console counts like a failed listing: the ghost stays.
  b->easyMeshConsoleIO = nullptr;
  pruneEasyMeshGhostsLive(*b, ctx, root);
  EXPECT_EQ(root->children.size(), 1u);
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
