/*
 * Checks how LLDP neighbors, MNDP neighbors and Wi-Fi station lists change the nodes of a small
 * mesh tree. The fixture builds gw with the children me and byID, and kid below me, where me is
 * the router itself. Each run enriches that tree in place, so the tests read the results from the
 * nodes they still hold, and a second run starts from what the first one left.
 */
#include "internal/nusp/platforms/mesh/mesh_evidence.hpp"

#include <gtest/gtest.h>

#include "internal/nusp/platforms/mesh/mesh_testing_test.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_fixture_test.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using testing::dumpMeshForest;
using testing::meshOf;

base::Bytes mac(uint8_t last) { return base::Bytes{0x02, 0, 0, 0, 0, last}; }

struct evidenceFixture {
  testing::openWrtFixture fx;
  std::shared_ptr<OpenWrtBackend> b;
  meshNodeRef gw, me, kid, byID;
  meshStationReader stations;

  evidenceFixture() {
    // With the empty local identity that run passes, the host name is the only thing that can mark
    // a node as the router: "Attic" matches me's " attic " after trimming and ignoring case.
    fx.dir.write("proc/hostname", "Attic\n");
    fx.dir.write("config/wireless",
                 "config wifi-device 'radio0'\n\toption type 'mac80211'\n\n"
                 "config wifi-iface\n\toption device 'radio0'\n\toption mode 'STA'\n\toption ifname 'wlan1'\n\n"
                 "config wifi-iface\n\toption device 'radio0'\n\toption mode 'ap'\n\toption ifname 'wlan0'\n");
    fx.dir.write("net/wlan1/phy80211", "");
    fx.dir.write("net/wlan0/phy80211", "");
    fx.dir.write("net/eth0/address", "02:00:00:00:00:99\n");
    b = fx.backend();
    kid = meshOf("", "02:00:00:00:00:03");
    kid->parentMAC = "02:00:00:00:00:02";
    me = meshOf("", "02:00:00:00:00:02", {kid});
    me->name = " attic ";
    // This node carries its MAC only as an id, in dashed form, so finding it by a station's MAC
    // needs an index that falls back to the id.
    byID = meshOf("02-00-00-00-00-05");
    gw = meshOf("gw", "02:00:00:00:00:01", {me, byID});
    gw->name = "GW";
    // The first station reported on wlan1 is me's own MAC, which cannot be its parent; the second,
    // ending in 01, is gw.
    stations = [](const std::string& ifName) -> base::Result<std::vector<hardwareAddr>> {
      if (ifName == "wlan0") return std::vector<hardwareAddr>{{2, 0, 0, 0, 0, 5}};  // an AP: skipped
      return std::vector<hardwareAddr>{{2, 0, 0, 0, 0, 2}, {2, 0, 0, 0, 0, 1}};
    };
  }
  void run(const std::vector<linkdiscovery::LLDPNeighbor>& lldp, const std::vector<linkdiscovery::MNDPNeighbor>& mndp) {
    enrichOpenWrtMeshEvidenceAs(*b, gw, lldp, mndp, stations, meshLocalIdentity{});
  }
};

linkdiscovery::LLDPNeighbor lldpOn(std::string iface, std::string chassis, base::Bytes source = {}) {
  linkdiscovery::LLDPNeighbor n;
  n.LocalInterface = std::move(iface);
  n.ChassisID = std::move(chassis);
  n.SourceMAC = std::move(source);
  return n;
}

TEST(MeshEvidence, StationLLDPAndMNDP) {
  evidenceFixture f;
  linkdiscovery::MNDPNeighbor lamp;
  lamp.MAC = mac(3);
  lamp.Identity = " lamp ";
  lamp.IPv4 = {base::Bytes{10, 0, 0, 3}};
  linkdiscovery::MNDPNeighbor named;
  named.MAC = mac(1);
  named.Identity = "other";
  // The second neighbor has an unusable chassis ID, so gw is found through its source MAC and
  // becomes me's parent. The third is kid, already a child of me, which gains link details but
  // keeps its parent. The last one leaves byID untouched.
  f.run({lldpOn("eth9", "02:00:00:00:00:01"), lldpOn("eth0", "nope", mac(1)), lldpOn("eth0", "02-00-00-00-00-03"),
         lldpOn("eth0", "02:00:00:00:00:05")},
        {lamp, named, linkdiscovery::MNDPNeighbor{}});
  EXPECT_EQ(dumpMeshForest({f.gw}),
            "id=gw mac=02:00:00:00:00:01 name=GW\n"
            "  mac=02:00:00:00:00:02 name= attic  parentID=gw parentMAC=02:00:00:00:00:01 linkType=Ethernet "
            "linkIface=eth0 discovery=LLDP\n"
            "    mac=02:00:00:00:00:03 name=lamp ip=10.0.0.3 parentMAC=02:00:00:00:00:02 linkType=Ethernet "
            "linkIface=eth0 discovery=LLDP\n"
            "  id=02-00-00-00-00-05\n");
}

TEST(MeshEvidence, StationOnlyAndNodeIndexedByID) {
  evidenceFixture f;
  f.run({}, {});
  EXPECT_EQ(f.me->linkType, "Wi-Fi");
  EXPECT_EQ(f.me->linkIface, "wlan1");
  EXPECT_EQ(f.me->discovery, "nl80211");
  f.stations = [](const std::string&) -> base::Result<std::vector<hardwareAddr>> {
    return std::vector<hardwareAddr>{{2, 0, 0, 0, 0, 5}};
  };
  // The second run replaces the parent found by the first. Since byID has no MAC, parentMAC has to
  // be cleared rather than keep gw's value next to the new parentID.
  f.run({}, {});
  EXPECT_EQ(f.me->parentMAC, "");
  EXPECT_EQ(f.me->parentID, "02-00-00-00-00-05");
}

TEST(MeshEvidence, RouterNotInTopologyChangesNothing) {
  evidenceFixture f;
  // No node is named "cellar", so the router cannot be placed. Even the MNDP name for kid, which
  // does not concern the router's own link, must then stay out.
  f.fx.dir.write("proc/hostname", "cellar\n");
  const std::string before = dumpMeshForest({f.gw});
  linkdiscovery::MNDPNeighbor lamp;
  lamp.MAC = mac(3);
  lamp.Identity = "lamp";
  f.run({lldpOn("eth0", "02:00:00:00:00:01")}, {lamp});
  EXPECT_EQ(dumpMeshForest({f.gw}), before);
  // A null root has to be accepted without a crash.
  enrichOpenWrtMeshEvidence(*f.b, nullptr, {}, {}, f.stations);
}

TEST(MeshEvidence, LaterNodeWithSameMACGetsTheEvidence) {
  evidenceFixture f;
  auto twin = meshOf("twin", "02:00:00:00:00:03");
  // The twin comes after kid in the tree and shares its MAC, so the evidence goes to the later of
  // the two.
  f.gw->children.push_back(twin);
  linkdiscovery::MNDPNeighbor lamp;
  lamp.MAC = mac(3);
  lamp.Identity = "lamp";
  f.run({}, {lamp});
  EXPECT_EQ(twin->name, "lamp");
  EXPECT_EQ(f.kid->name, "");
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
