/*
 * Pins down the mesh model and its writer with small forests built by hand. The model cases check
 * identity keys, normalised words and text dumps of forests after duplicates are merged and parent
 * hints are then followed, in that order. The writer cases hand one root to appendMeshSnapshot and
 * look fields up by their full path, so they fix the numbering of rows as well as the values in
 * them. Each test builds its own nodes and messages; the one thing they share is the constant
 * sample time.
 */
#include "internal/nusp/platforms/mesh/mesh_topology.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/nusp/platforms/mesh/mesh_vendor.hpp"

#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/mesh/mesh_testing_test.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using testing::dumpMeshForest;
using testing::fieldMap;
using testing::meshOf;

// Fixed, so that the expected LastSampleTime text can be written out: 1700000000 seconds after the
// epoch is 2023-11-14T22:13:20Z.
const Instant kT = Instant(std::chrono::seconds(1700000000));

// Covers the three accepted forms and the refusals. One separator has to be used throughout, so a
// colon text with a single hyphen is refused, as are five bytes, eight bytes, a digit outside
// hexadecimal and the all-zero address.
TEST(MeshModel, ParseMeshMAC) {
  struct {
    const char* in;
    const char* want;  // "" : refused
  } cases[] = {
      {" 02:1A:11:F0:00:01 ", "02:1a:11:f0:00:01"},
      {"02-1a-11-f0-00-01", "02:1a:11:f0:00:01"},
      {"021a.11f0.0001", "02:1a:11:f0:00:01"},
      {"00:00:00:00:00:00", ""},
      {"02:1a:11:f0:00", ""},
      {"02:1a-11:f0:00:01", ""},
      {"02:1a:11:f0:00:01:02:03", ""},
      {"02:1a:11:f0:00:0g", ""},
      {"021a.11f0-0001", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalMeshMACText(c.in), c.want) << c.in;
}

TEST(MeshModel, IdentityKeys) {
  meshNode nameAddr;
  nameAddr.name = " Box ";
  nameAddr.ip = "10.0.0.2";
  // The key holds a NUL between name and address, so its length is given: 13 for the prefix, 3 for
  // "box", 1 for the NUL and 8 for the address make 25. The literal is split after the NUL because
  // "\010" would be read as one octal escape.
  EXPECT_EQ(meshDedupeIdentityKeys(&nameAddr), std::vector<std::string>{std::string("name-address:box\0" "10.0.0.2", 25)});
  meshNode both;
  both.mac = "02:00:00:00:00:01";
  both.id = "02-00-00-00-00-02";
  // An id that parses as a MAC gives a key of the same kind as the mac field, in canonical form,
  // with the mac field first. Two records of one device can thus meet even if one source put the
  // address in the id.
  EXPECT_EQ(meshDedupeIdentityKeys(&both),
            (std::vector<std::string>{"mac:02:00:00:00:00:01", "mac:02:00:00:00:00:02"}));
  EXPECT_TRUE(meshDedupeIdentityKeys(nullptr).empty());
  meshNode empty;
  EXPECT_TRUE(meshDedupeIdentityKeys(&empty).empty());
  EXPECT_EQ(meshNodeID(&empty, 7), "node-7");

  meshNode look;
  look.id = "AP-1";
  look.mac = "02-00-00-00-00-01";
  look.name = "ap-1";
  // Lookup keys are folded and free of repeats: the id "AP-1" and the name "ap-1" make one key.
  // The MAC is there both as written and in canonical form, so a hint in either spelling finds the
  // node.
  EXPECT_EQ(meshIdentityKeys(&look), (std::vector<std::string>{"ap-1", "02-00-00-00-00-01", "02:00:00:00:00:01"}));
}

TEST(MeshModel, NormalisersAndBackhaul) {
  EXPECT_EQ(normalizeMeshRole("root"), "Controller");
  // The bare word "root" means a controller, but the same word followed by "AP" means a relay, so
  // the longer text must not be caught by the rule for the shorter one.
  EXPECT_EQ(normalizeMeshRole("Root AP"), "Relay");
  EXPECT_EQ(normalizeMeshRole("station"), "Client");
  EXPECT_EQ(normalizeMeshRole(" "), "Unknown");
  EXPECT_EQ(normalizeMeshProtocol("mesh11sd"), "IEEE80211s");
  // EasyMesh wins over the batman name that stands in the same text.
  EXPECT_EQ(normalizeMeshProtocol("EasyMesh over batman"), "EasyMesh");
  EXPECT_EQ(normalizeMeshProtocol("zigbee"), "Unknown");
  // Empty text stays empty while an unrecognised word becomes "Unknown". findProtocol in
  // mesh_vendor.cpp tests for both results and passes over either.
  EXPECT_EQ(normalizeMeshProtocol(""), "");
  EXPECT_EQ(normalizeMeshImplementation("", "BATMANAdv"), "batman-adv");
  EXPECT_EQ(normalizeMeshImplementation("", "EasyMesh"), "Unknown");
  EXPECT_EQ(normalizeMeshImplementation("acme", "EasyMesh"), "Vendor");

  meshNode n;
  EXPECT_EQ(meshBackhaulLinkTypeForParent(&n, false), "None");
  n.role = "gateway";
  // A gateway reports no backhaul even when it has a parent.
  EXPECT_EQ(meshBackhaulLinkTypeForParent(&n, true), "None");
  n.role = "agent";
  n.backhaul = "w";
  EXPECT_EQ(meshBackhaulLinkTypeForParent(&n, true), "Wi-Fi");
  n.backhaul = "wlan";
  // "wlan" alone settles nothing here; the signal reading set next is what makes the same node
  // Wi-Fi.
  EXPECT_EQ(meshBackhaulLinkTypeForParent(&n, true), "");
  n.signal = -60;
  EXPECT_EQ(meshBackhaulLinkTypeForParent(&n, true), "Wi-Fi");
  n.backhaul = "wifi";
  n.linkType = "LAN";
  // The link type outranks both the backhaul text and the signal, which is still -60 at this
  // point.
  EXPECT_EQ(meshBackhaulLinkTypeForParent(&n, true), "Ethernet");
}

TEST(MeshModel, SyntheticRootUnfolds) {
  auto a = meshOf("a"), b = meshOf("b");
  auto root = meshOf("");
  root->name = "mesh topology";
  root->children = {a, b};
  // The comparison is of shared pointers, so the same node objects have to come back, not equal
  // copies.
  EXPECT_EQ(normalizedMeshRoots(root), (meshForest{a, b}));
  // An address turns the placeholder into a real device, which then stays as the one root instead
  // of being unfolded.
  root->ip = "10.0.0.1";
  EXPECT_EQ(normalizedMeshRoots(root), meshForest{root});
  EXPECT_TRUE(normalizedMeshRoots(nullptr).empty());
}

// The ids match ignoring case. The first node stays as it was and the second goes together with
// its child; joining the two subtrees is the work of dedupeMeshForest, tested below.
TEST(MeshModel, DedupeChildrenDropsRepeatedIDsWithSubtree) {
  auto first = meshOf("Node"), second = meshOf("NODE", "", {meshOf("kid")});
  auto out = dedupeMeshChildren({nullptr, first, second});
  EXPECT_EQ(out, meshForest{first});
}

// One device is seen under p1 by its MAC and under p2 by an id that spells the same MAC. The
// merged node stays where it was first met, gains the id and name it lacked, takes the stronger
// signal (-50 over -70) and joins the children, with x kept once. The parent MAC of the second
// sighting does not appear in the result.
TEST(MeshModel, SameDeviceUnderTwoParents) {
  auto dupA = meshOf("", "02:00:00:00:00:0a", {meshOf("x")});
  dupA->signal = -70;
  auto dupB = meshOf("02-00-00-00-00-0A", "", {meshOf("x"), meshOf("y")});
  dupB->name = "sat";
  dupB->signal = -50;
  dupB->parentMAC = "02:00:00:00:00:99";
  auto p1 = meshOf("p1", "", {dupA}), p2 = meshOf("p2", "", {dupB});
  auto root = meshOf("", "", {p1, p2});
  root->name = "Mesh Topology";
  auto roots = attachMeshParentHints(dedupeMeshForest(normalizedMeshRoots(root)));
  EXPECT_EQ(dumpMeshForest(roots),
            "id=p1\n"
            "  id=02-00-00-00-00-0A mac=02:00:00:00:00:0a name=sat signal=-50\n"
            "    id=x\n"
            "    id=y\n"
            "id=p2\n");
}

// Nodes with nothing but a name merge when the names match ignoring case, and the first spelling
// stays. With an address the key is name and address together, so the two cameras remain apart.
TEST(MeshModel, NameOnlyMergeAndNameAddressKept) {
  auto a = meshOf(""), b = meshOf("");
  a->name = "Box";
  b->name = "box";
  auto c = meshOf(""), d = meshOf("");
  c->name = d->name = "cam";
  c->ip = "10.0.0.2";
  d->ip = "10.0.0.3";
  auto roots = dedupeMeshForest({meshOf("r", "", {a, b, c, d})});
  EXPECT_EQ(dumpMeshForest(roots), "id=r\n  name=Box\n  name=cam ip=10.0.0.2\n  name=cam ip=10.0.0.3\n");
}

TEST(MeshModel, ParentHints) {
  // A root whose parentID names another node moves under it; a hint at a
  // descendant, or at itself, changes nothing.
  auto child = meshOf("c", "02:00:00:00:00:0c");
  auto top = meshOf("t", "02:00:00:00:00:01", {child});
  top->parentMAC = "02:00:00:00:00:0C";
  auto other = meshOf("o");
  other->name = "Office";
  auto mover = meshOf("m", "02:00:00:00:00:0d");
  // The hint is in the parentID field but matches the other node's name, ignoring case.
  mover->parentID = "OFFICE";
  auto self = meshOf("s", "02:00:00:00:00:0e");
  self->parentMAC = "02-00-00-00-00-0e";
  auto roots = attachMeshParentHints({top, other, mover, self});
  EXPECT_EQ(dumpMeshForest(roots),
            "id=t mac=02:00:00:00:00:01 parentMAC=02:00:00:00:00:0C\n"
            "  id=c mac=02:00:00:00:00:0c\n"
            "id=o name=Office\n"
            "  id=m mac=02:00:00:00:00:0d parentID=OFFICE\n"
            "id=s mac=02:00:00:00:00:0e parentMAC=02-00-00-00-00-0e\n");
  // The links are t to c and o to m. The two refused hints, from t to its own child and from s to
  // itself, add none.
  EXPECT_EQ(countMeshLinksForRoots(roots), 2u);
}

TEST(MeshModel, HintCycleStops) {
  auto a = meshOf("a"), b = meshOf("b");
  a->parentID = "b";
  b->parentID = "a";
  auto roots = attachMeshParentHints({a, b});
  // a moves under b; b's hint would close a loop.
  EXPECT_EQ(dumpMeshForest(roots), "id=b parentID=a\n  id=a parentID=b\n");
}

TEST(MeshModel, LinkCountOfRepairedForest) {
  auto roots = attachMeshParentHints(dedupeMeshForest(
      {meshOf("r1", "", {meshOf("a"), meshOf("b", "", {meshOf("c")})}), meshOf("r2")}));
  EXPECT_EQ(flattenMeshForest(roots).size(), 5u);
  // In a repaired forest every node except a root has one link to its parent: five nodes less two
  // roots gives three.
  EXPECT_EQ(countMeshLinksForRoots(roots), 3u);
}

// ---- writer ----

TEST(MeshWriter, NothingWithoutProtocolOrRoot) {
  Message m;
  appendMeshSnapshot(&m, " ", "OpenWrt", nullptr, kT);
  EXPECT_TRUE(m.Fields().empty());
  // The message is used again, which works because the first call, with a blank protocol and no
  // root, wrote nothing. A root alone is enough to write rows, under the protocol name "Unknown".
  appendMeshSnapshot(&m, "", "OpenWrt", meshOf("x"), kT);
  auto f = fieldMap(m);
  EXPECT_EQ(f["Device.NUSP_MeshTelemetry.Protocol.1.Name"], "Unknown");
  EXPECT_EQ(f.count("Device.NUSP_MeshTelemetry.Protocol.1.StandardMultiAPReference"), 0u);

  Message e;
  // A known protocol without a root still writes its own row, and the zero counts that go with it.
  appendMeshSnapshot(&e, "EasyMesh", "OpenWrt", nullptr, kT);
  EXPECT_EQ(testing::dumpMessage(e),
            "Device.NUSP_MeshTelemetry.Enable=true\n"
            "Device.NUSP_MeshTelemetry.Status=Collecting\n"
            "Device.NUSP_MeshTelemetry.LastSampleTime=2023-11-14T22:13:20Z\n"
            "Device.NUSP_MeshTelemetry.ProtocolNumberOfEntries=1\n"
            "Device.NUSP_MeshTelemetry.Protocol.1.Alias=protocol-1\n"
            "Device.NUSP_MeshTelemetry.Protocol.1.Name=EasyMesh\n"
            "Device.NUSP_MeshTelemetry.Protocol.1.Implementation=OpenWrt\n"
            "Device.NUSP_MeshTelemetry.Protocol.1.Status=Running\n"
            "Device.NUSP_MeshTelemetry.Protocol.1.Writable=false\n"
            "Device.NUSP_MeshTelemetry.Protocol.1.StandardMultiAPReference=Device.WiFi.MultiAP.\n"
            "Device.NUSP_MeshTelemetry.NodeNumberOfEntries=0\n"
            "Device.NUSP_MeshTelemetry.LinkNumberOfEntries=0\n");
}

// A line of three, A over B over C, in which B has no MAC and a blank name. It shows which rows B
// still gets and how the numbering of the two Wi-Fi tables drifts apart.
TEST(MeshWriter, ChainNumbersAndGoldenRows) {
  auto c = meshOf("C", "02:00:00:00:00:03");
  c->signal = -75;
  c->linkIface = " wlan0 ";
  c->discovery = "nl80211";
  auto b = meshOf("B", "", {c});
  b->name = "  ";
  auto a = meshOf("A", "02:00:00:00:00:01", {b});
  a->role = "controller";
  Message m;
  appendMeshSnapshot(&m, "EasyMesh", "OpenWrt", a, kT);
  auto f = fieldMap(m);
  const std::string n = "Device.NUSP_MeshTelemetry.Node.";
  EXPECT_EQ(f[n + "1.HopCount"], "0");
  EXPECT_EQ(f[n + "2.HopCount"], "1");
  EXPECT_EQ(f[n + "3.HopCount"], "2");
  EXPECT_EQ(f[n + "1.NeighborCount"], "1");
  EXPECT_EQ(f[n + "3.NeighborCount"], "0");
  EXPECT_EQ(f[n + "2.Hostname"], "  ");
  EXPECT_EQ(f[n + "2.Role"], "Unknown");
  EXPECT_EQ(f[n + "1.Role"], "Controller");
  EXPECT_EQ(f[n + "3.ParentNode"], n + "2.");
  // B has no MAC: C gets no parent MAC, B no AP device row.
  EXPECT_EQ(f.count(n + "3.ParentMACAddress"), 0u);
  EXPECT_EQ(f.count("Device.WiFi.DataElements.Network.Device.2.ID"), 0u);
  EXPECT_EQ(f["Device.WiFi.DataElements.Network.Device.3.ID"], "02:00:00:00:00:03");
  // AP device rows number just the nodes with a MAC, so C is row 2 there but keeps its node number
  // 3 in the DataElements table. The reference has to use the node number.
  EXPECT_EQ(f["Device.WiFi.MultiAP.APDevice.2.AssocIEEE1905DeviceRef"], "Device.WiFi.DataElements.Network.Device.3.");
  EXPECT_EQ(f["Device.WiFi.MultiAP.APDevice.2.BackhaulLinkType"], "Wi-Fi");
  // Twice the distance from -110 dBm: 2 * (-75 + 110) = 70.
  EXPECT_EQ(f["Device.WiFi.MultiAP.APDevice.2.BackhaulSignalStrength"], "70");
  EXPECT_EQ(f["Device.WiFi.MultiAP.APDevice.1.BackhaulLinkType"], "None");
  EXPECT_EQ(f["Device.WiFi.DataElements.Network.DeviceNumberOfEntries"], "3");
  EXPECT_EQ(f["Device.WiFi.MultiAP.APDeviceNumberOfEntries"], "2");
  EXPECT_EQ(f["Device.NUSP_MeshTelemetry.LinkNumberOfEntries"], "2");
  const std::string l = "Device.NUSP_MeshTelemetry.Link.";
  EXPECT_EQ(f[l + "1.SourceNode"], n + "1.");
  EXPECT_EQ(f[l + "1.TargetNode"], n + "2.");
  EXPECT_EQ(f.count(l + "1.LinkType"), 0u);
  EXPECT_EQ(f[l + "2.SignalQuality"], "50");
  EXPECT_EQ(f[l + "2.Metric"], "50");
  EXPECT_EQ(f[l + "2.InterfaceName"], "wlan0");
  EXPECT_EQ(f[l + "2.DiscoveryProtocol"], "nl80211");
  EXPECT_EQ(f[l + "2.LinkType"], "Wi-Fi");
  EXPECT_EQ(f.count(l + "2.SourceMACAddress"), 0u);
  EXPECT_EQ(f[l + "2.TargetMACAddress"], "02:00:00:00:00:03");
}

// S moves under X by its hint and lands after Z, so the pre-order is R, X, Z, S, Y: the whole
// subtree of X comes before its sibling Y. Link rows follow the same order, so with one root link
// k points at node k + 1.
TEST(MeshWriter, PreOrderAndHintMovedRoot) {
  auto x = meshOf("X", "02:00:00:00:00:0b", {meshOf("Z")});
  auto r = meshOf("R", "02:00:00:00:00:0a", {x, meshOf("Y")});
  auto second = meshOf("S", "02:00:00:00:00:0c");
  second->parentMAC = "02:00:00:00:00:0B";
  auto root = meshOf("", "", {r, second});
  root->name = "Mesh Topology";
  Message m;
  appendMeshSnapshot(&m, "MultiAP", "OpenWrt", root, kT);
  auto f = fieldMap(m);
  const std::string n = "Device.NUSP_MeshTelemetry.Node.";
  EXPECT_EQ(f[n + "1.NodeID"], "R");
  EXPECT_EQ(f[n + "2.NodeID"], "X");
  EXPECT_EQ(f[n + "3.NodeID"], "Z");
  EXPECT_EQ(f[n + "4.NodeID"], "S");
  EXPECT_EQ(f[n + "5.NodeID"], "Y");
  EXPECT_EQ(f[n + "4.ParentMACAddress"], "02:00:00:00:00:0b");
  EXPECT_EQ(f["Device.NUSP_MeshTelemetry.LinkNumberOfEntries"], "4");
  const std::string l = "Device.NUSP_MeshTelemetry.Link.";
  EXPECT_EQ(f[l + "2.TargetNode"], n + "3.");
  EXPECT_EQ(f[l + "3.TargetNode"], n + "4.");
  EXPECT_EQ(f[l + "4.TargetNode"], n + "5.");
}

TEST(MeshWriter, RootHintMACAndHopCounts) {
  auto root = meshOf("R", "02:00:00:00:00:0a", {meshOf("a"), meshOf("b"), meshOf("c")});
  // No node has this MAC, so the root stays a root, yet the rows still report the address the
  // source gave.
  root->parentMAC = "02:00:00:00:00:ff";
  root->children[0]->hasHop = true;
  // A reported hop count replaces the depth. A negative one does not, and neither does a figure
  // without hasHop such as the 7 below; both fall back to depth 1.
  root->children[0]->sourceHop = 4;
  root->children[1]->hasHop = true;
  root->children[1]->sourceHop = -1;
  root->children[2]->sourceHop = 7;
  Message m;
  appendMeshSnapshot(&m, "EasyMesh", "OpenWrt", root, kT);
  auto f = fieldMap(m);
  EXPECT_EQ(f["Device.NUSP_MeshTelemetry.Node.1.ParentMACAddress"], "02:00:00:00:00:ff");
  EXPECT_EQ(f["Device.WiFi.MultiAP.APDevice.1.BackhaulMACAddress"], "02:00:00:00:00:ff");
  EXPECT_EQ(f["Device.NUSP_MeshTelemetry.Node.2.HopCount"], "4");
  EXPECT_EQ(f["Device.NUSP_MeshTelemetry.Node.3.HopCount"], "1");
  EXPECT_EQ(f["Device.NUSP_MeshTelemetry.Node.4.HopCount"], "1");
}

TEST(MeshWriter, SignalConversions) {
  // Quality is 2 * (dBm + 100) held to 0..100, metric is 100 less quality, and the last column is
  // 2 * (dBm + 110) held to 0..220. For -75 that gives 50, 50 and 70. The figures just past half
  // the 64-bit range are there because doubling them would overflow.
  struct {
    int64_t dBm;
    const char* quality;
    const char* metric;
    const char* rcpi;
  } cases[] = {
      {-40, "100", "0", "140"}, {-50, "100", "0", "120"}, {-60, "80", "20", "100"}, {-75, "50", "50", "70"},
      {-99, "2", "98", "22"},   {-100, "0", "100", "20"}, {-110, "0", "100", "0"}, {-120, "0", "100", "0"},
      {10, "100", "0", "220"},
      // Extreme vendor figures saturate instead of wrapping.
      {INT64_MAX, "100", "0", "220"}, {INT64_MAX / 2 + 1, "100", "0", "220"}, {INT64_MIN, "0", "100", "0"},
      {INT64_MIN / 2 - 1, "0", "100", "0"},
  };
  for (const auto& c : cases) {
    auto kid = meshOf("k", "02:00:00:00:00:02");
    kid->signal = c.dBm;
    Message m;
    appendMeshSnapshot(&m, "EasyMesh", "OpenWrt", meshOf("r", "02:00:00:00:00:01", {kid}), kT);
    auto f = fieldMap(m);
    EXPECT_EQ(f["Device.NUSP_MeshTelemetry.Link.1.SignalQuality"], c.quality) << c.dBm;
    EXPECT_EQ(f["Device.NUSP_MeshTelemetry.Link.1.Metric"], c.metric) << c.dBm;
    EXPECT_EQ(f["Device.WiFi.MultiAP.APDevice.2.BackhaulSignalStrength"], c.rcpi) << c.dBm;
  }
}

TEST(MeshWriter, ZeroSampleTimeIsNow) {
  Message m;
  const auto before = std::chrono::system_clock::now();
  appendMeshSnapshot(&m, "EasyMesh", "OpenWrt", meshOf("r", "02:00:00:00:00:01"), Instant());
  auto t = m.Get("Device.NUSP_MeshTelemetry.LastSampleTime")->AsTime();
  EXPECT_GE(t, std::chrono::time_point_cast<std::chrono::nanoseconds>(before));
  // The sample time and both per-node times must be one reading of the clock, not three taken a
  // moment apart.
  EXPECT_EQ(m.Get("Device.NUSP_MeshTelemetry.Node.1.LastSeen")->AsTime(), t);
  EXPECT_EQ(m.Get("Device.WiFi.MultiAP.APDevice.1.LastContactTime")->AsTime(), t);
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
