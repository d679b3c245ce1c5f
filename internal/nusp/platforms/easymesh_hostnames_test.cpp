/*
 * Checks how unnamed mesh nodes get host names. Hints are gathered by MAC and by IP address, then
 * applied to a tree, where they fill only nodes without a usable name. The backend case works in
 * two stages: the saved policy, the DHCP leases and the discovered neighbours come first, and the
 * console's detail listing is asked only for what is still unnamed.
 */
#include "internal/nusp/platforms/mesh/easymesh_hostnames.hpp"

#include <gtest/gtest.h>

#include "internal/nusp/platforms/mesh/easymesh_console.hpp"
#include "internal/nusp/platforms/mesh/mesh_testing_test.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_backend.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_fixture_test.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using testing::dumpMeshForest;
using testing::meshOf;

meshNodeRef hostDev(const std::string& mac, const std::string& ip, const std::string& name = "") {
  auto n = meshOf(mac, mac);
  n->ip = ip;
  n->name = name;
  return n;
}

TEST(EasyMeshHostnames, HintsAndApply) {
  easyMeshHostnameHints h;
  // A MAC keeps the first name it was given, and the hyphenated form below counts as the same MAC.
  h.add("02:00:00:00:00:01", "", "first");
  h.add("02-00-00-00-00-01", "10.0.0.1", "second");  // the MAC keeps its first name
  h.add("", "10.0.0.2", "Laptop");
  h.add("", "::ffff:10.0.0.2", "LAPTOP");  // same name in other case: not ambiguous
  h.add("", "10.0.0.3", "a");
  h.add("", "10.0.0.3", "b");
  h.add("", "10.0.0.3", "a");  // stays ambiguous
  // In a lease file "*" stands for an unknown name, so this entry must reach neither map. That
  // leaves byMAC with its single entry.
  h.add("02:00:00:00:00:09", "10.0.0.9", "*");
  EXPECT_EQ(h.byMAC.size(), 1u);
  // The IPv4-mapped form falls on the same key as the plain address. Here the later spelling
  // replaces the earlier one, unlike with MACs.
  EXPECT_EQ(h.byIP.at("10.0.0.2"), "LAPTOP");
  EXPECT_EQ(h.byIP.count("10.0.0.3"), 0u);
  EXPECT_EQ(h.ambiguousIP.count("10.0.0.3"), 1u);
  EXPECT_EQ(h.byIP.count("10.0.0.9"), 0u);

  auto root = meshOf("", "", {hostDev("02:00:00:00:00:01", "", "02:00:00:00:00:01"), hostDev("02:00:00:00:00:02", "10.0.0.2"),
                              hostDev("02:00:00:00:00:03", "10.0.0.3", "unknown"), hostDev("02:00:00:00:00:04", "10.0.0.2", "Desk")});
  EXPECT_TRUE(easyMeshTopologyHasUnnamedNodes(root));
  applyEasyMeshHostnameHints(root, h);
  EXPECT_EQ(root->children[0]->name, "first");   // a MAC text is no name
  EXPECT_EQ(root->children[1]->name, "LAPTOP");  // by address
  EXPECT_EQ(root->children[2]->name, "");        // ambiguous: the placeholder is cleared
  EXPECT_EQ(root->children[3]->name, "Desk");    // a usable name stays
}

// Marks before the MAC and spaces after the name are dropped. The hyphenated MAC is not accepted
// in a listing, though add() takes one, and the last device has no name field, so two of the four
// lines give hints.
TEST(EasyMeshHostnames, DetailListing) {
  auto h = parseEasyMeshConsoleTopologyHostnames(
      "td dtt detail\r\n"
      "  @ === 02:AA:00:00:00:01 - 192.168.1.1 - x - Main Gateway  \r\n"
      "02:aa:00:00:00:02 - 192.168.1.2 - y - Hall\r\n"
      "02-aa-00-00-00-03 - 192.168.1.3 - z - Hyphens\r\n"
      "02:aa:00:00:00:04 - 192.168.1.4 - w\r\n@\r\n");
  EXPECT_EQ(h.byMAC, (std::map<std::string, std::string>{{"02:AA:00:00:00:01", "Main Gateway"}, {"02:AA:00:00:00:02", "Hall"}}));
  EXPECT_EQ(h.byIP.size(), 2u);
}

// Answers "td dtt detail" with a fixed listing, counting the exchanges.
class detailConsole : public easyMeshConsole {
 public:
  base::Result<std::string> Run(const base::Context&, easyMeshConsoleCommand c) override {
    // Counted before the command is checked, so an unexpected command shows up in the count as
    // well.
    ++runs;
    if (c != kEasyMeshDetail) return base::Unexpected(base::Error::New("unexpected command"));
    return std::string("02:00:00:00:00:05 - 10.0.0.5 - x - FromDetail\n");
  }
  int runs = 0;
};

TEST(EasyMeshHostnames, BackendSources) {
  testing::openWrtFixture fx;
  // The policy's apName wins over the lease for the same MAC.
  fx.dir.write("etc/topo.json",
               R"({"result":{"topOptPolicy":"strict","convTimeout":60,"deviceArray":[)"
               R"({"alId":"02:00:00:00:00:01","parentAlId":"NULL","bStaLinkBand":"6GL","depth":0,"rssiThresh":-50,"apName":"Attic AP"}]}})");
  fx.dir.write("tmp/dhcp.leases",
               "1700000000 02:00:00:00:00:01 10.0.0.1 attic-lease *\n"
               "1700000000 02:00:00:00:00:02 10.0.0.2 kitchen 01:02:00:00:00:00:02\n"
               "1700000000 02:00:00:00:00:07 10.0.0.7 * *\n"
               "short line\n");
  auto b = fx.backend();
  linkdiscovery::MNDPNeighbor mt;
  mt.MAC = {0x02, 0, 0, 0, 0, 0x03};
  mt.Identity = "MikroTik";
  mt.IPv4 = {{10, 0, 0, 3}};

  auto root = hostDev("02:00:00:00:00:0F", "10.0.0.15", "Gateway");
  // Each child tests one source: 01 the policy over its lease, 02 the lease, matched by MAC as the
  // node has no address, 03 the neighbour, and 05 none of these.
  root->children = {hostDev("02:00:00:00:00:01", "10.0.0.1"), hostDev("02:00:00:00:00:02", ""), hostDev("02:00:00:00:00:03", ""),
                    hostDev("02:00:00:00:00:05", "")};
  enrichEasyMeshConsoleHostnames(*b, root, {mt});
  EXPECT_EQ(root->children[0]->name, "Attic AP");
  EXPECT_EQ(root->children[1]->name, "kitchen");
  EXPECT_EQ(root->children[2]->name, "MikroTik");
  // This node has to stay unnamed, as it is the reason for the next call to ask the console.
  EXPECT_EQ(root->children[3]->name, "");

  auto con = std::make_shared<detailConsole>();
  b->easyMeshConsoleIO = con;
  enrichEasyMeshConsoleTreeHostnames(*b, base::Background(), root);
  EXPECT_EQ(root->children[3]->name, "FromDetail");
  EXPECT_EQ(con->runs, 1);
  // Everyone named: the listing is not asked for again.
  b->meshConsole->consoleInvalidate();
  // The cache was just dropped, so an unchanged count shows that the request was skipped and not
  // merely answered from the cache.
  enrichEasyMeshConsoleTreeHostnames(*b, base::Background(), root);
  EXPECT_EQ(con->runs, 1);
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
