/*
 * Finds which node of a mesh tree is this router and adds what the router can observe itself: its
 * wireless uplink, the medium of links seen by LLDP, and names and addresses heard by MNDP. The
 * order matters, because the uplink step sets the parent that the LLDP step then uses to decide
 * which end of a link to describe. The device role falls back on the same local node when the
 * router does not report its mode. Nodes are changed in place through raw pointers, so the tree
 * must outlive each call.
 */
#include "internal/nusp/platforms/mesh/mesh_evidence.hpp"

#include <algorithm>

#include "internal/base/netip.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/interfaces.hpp"
#include "internal/nusp/platforms/common/link_discovery.hpp"
#include "internal/nusp/platforms/mesh/mesh_vendor.hpp"
#include "internal/nusp/platforms/common/openwrt_router.hpp"
#include "internal/nusp/platforms/common/openwrt_wifi_inventory.hpp"
#include "internal/nusp/platforms/common/openwrt_wifi_rules.hpp"

namespace rodiravo::nusp::platforms {

// If the interfaces cannot be listed the identity stays empty, and localMeshNode can then match by
// host name only.
meshLocalIdentity readMeshLocalIdentity() {
  meshLocalIdentity self;
  auto ifaces = listOSInterfaces();
  if (!ifaces) return self;
  for (const auto& i : *ifaces) {
    if (i.hardwareAddr.size() == 6) {
      std::array<uint8_t, 6> mac{};
      std::copy(i.hardwareAddr.begin(), i.hardwareAddr.end(), mac.begin());
      self.macs.push_back(canonicalMeshMAC(mac));
    }
    for (const auto& a : i.addrs) {
      auto addr = base::netip::AddrFromSlice(a.ip.data(), a.ip.size());
      // Loopback addresses exist on every host and would prove nothing about which node this is.
      if (!addr.IsValid() || addr.IsLoopback()) continue;
      self.addresses.push_back(addr.Unmap().String());
    }
  }
  return self;
}

meshNode* localMeshNode(const std::vector<meshNode*>& nodes, std::string_view hostname) {
  return localMeshNode(nodes, hostname, readMeshLocalIdentity());
}

// Tries MAC, then host name, then IP address, each over the whole list. A MAC match on the last
// node therefore beats a name match on the first. Null entries are skipped, and nullptr means no
// node matched.
meshNode* localMeshNode(const std::vector<meshNode*>& nodes, std::string_view hostnameIn,
                        const meshLocalIdentity& self) {
  auto listed = [](const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  };
  for (meshNode* n : nodes) {
    if (!n) continue;
    // The id is tried as a MAC only when the mac field is blank.
    const std::string& text = base::TrimSpace(n->mac).empty() ? n->id : n->mac;
    if (auto mac = canonicalMeshMACText(text); !mac.empty() && listed(self.macs, mac)) return n;
  }
  const std::string_view hostname = base::TrimSpace(hostnameIn);
  if (!hostname.empty()) {
    for (meshNode* n : nodes) {
      if (n && base::EqualFold(base::TrimSpace(n->name), hostname)) return n;
    }
  }
  for (meshNode* n : nodes) {
    if (n && listed(self.addresses, std::string(base::TrimSpace(n->ip)))) return n;
  }
  return nullptr;
}

bool meshIdentityValueEqual(std::string_view aIn, std::string_view bIn) {
  std::string_view a = base::TrimSpace(aIn), b = base::TrimSpace(bIn);
  // Two blanks must not count as equal, or a node without a parent would match any node lacking an
  // identity.
  if (a.empty() || b.empty()) return false;
  auto ma = parseMeshMAC(a), mb = parseMeshMAC(b);
  // When both parse as MACs their bytes decide, so a different spelling of the same address still
  // matches.
  if (ma && mb) return *ma == *mb;
  return base::EqualFold(a, b);
}

// Compares both parent fields with both identity fields, because an id may itself hold a MAC: the
// uplink step below stores the parent's MAC in parentID when the parent has no id.
bool meshNodeReferencesParent(const meshNode* child, const meshNode* parent) {
  if (!child || !parent) return false;
  for (const std::string* c : {&child->parentMAC, &child->parentID}) {
    for (const std::string* p : {&parent->mac, &parent->id}) {
      if (meshIdentityValueEqual(*c, *p)) return true;
    }
  }
  return false;
}

meshNode* meshNodeForLLDPNeighbor(const std::unordered_map<std::string, meshNode*>& index,
                                  const linkdiscovery::LLDPNeighbor& n) {
  // The chassis ID is tried first and the frame's source MAC second. A chassis ID that is not a
  // hardware address is skipped, so such neighbours can still be found by the source.
  std::vector<std::string> candidates{n.ChassisID};
  if (!n.SourceMAC.empty()) candidates.push_back(linkdiscovery::macText(n.SourceMAC));
  for (const auto& c : candidates) {
    auto hw = parseHardwareAddr(base::TrimSpace(c));
    if (!hw) continue;
    if (auto it = index.find(hardwareAddrString(*hw)); it != index.end()) return it->second;
  }
  return nullptr;
}

void enrichOpenWrtMeshEvidence(const openWrtRouter& b, const meshNodeRef& root,
                               const std::vector<linkdiscovery::LLDPNeighbor>& lldp,
                               const std::vector<linkdiscovery::MNDPNeighbor>& mndp,
                               const meshStationReader& stations) {
  if (!root) return;
  enrichOpenWrtMeshEvidenceAs(b, root, lldp, mndp, stations, readMeshLocalIdentity());
}

void enrichOpenWrtMeshEvidenceAs(const openWrtRouter& b, const meshNodeRef& root,
                                 const std::vector<linkdiscovery::LLDPNeighbor>& lldp,
                                 const std::vector<linkdiscovery::MNDPNeighbor>& mndp,
                                 const meshStationReader& stations, const meshLocalIdentity& self) {
  if (!root) return;
  const auto nodes = flattenMeshForest(normalizedMeshRoots(root));
  std::unordered_map<std::string, meshNode*> byMAC;
  for (meshNode* n : nodes) {
    const std::string mac = canonicalMeshMACText(base::TrimSpace(n->mac).empty() ? n->id : n->mac);
    // If two nodes share a MAC, the later one in the list takes the entry.
    if (!mac.empty()) byMAC[mac] = n;
  }
  meshNode* local = localMeshNode(nodes, b.readHostname(), self);
  // Without a local node nothing is enriched, not even the names and addresses from MNDP.
  if (!local) return;

  if (b.wifiInventory && stations) {
    for (const auto& [radio, status] : b.wifiInventory->openWrtWirelessRadios()) {
      for (const auto& iface : status.Interfaces) {
        const std::string mode = base::ToLower(configString(iface.Config, {"mode"}));
        // Only client interfaces count: their associated station is the access point above,
        // whereas on an access point the list would hold the clients below.
        if (mode != "sta" && mode != "station" && mode != "client") continue;
        const std::string ifName(base::TrimSpace(iface.IfName));
        if (ifName.empty()) continue;
        auto assoc = stations(ifName);
        if (!assoc) continue;
        for (const auto& hw : *assoc) {
          if (hw.size() != 6) continue;
          auto it = byMAC.find(hardwareAddrString(hw));
          // Stations outside the tree are passed over, and the local node must not become its own
          // parent.
          if (it == byMAC.end() || it->second == local) continue;
          const meshNode* parent = it->second;
          local->parentMAC = parent->mac;
          local->parentID = std::string(base::TrimSpace(parent->id));
          if (local->parentID.empty()) local->parentID = std::string(base::TrimSpace(parent->mac));
          local->linkType = "Wi-Fi";
          local->linkIface = ifName;
          local->discovery = "nl80211";
          // Leaves only the station loop. A later client interface with a match overwrites the
          // parent and link set here.
          break;
        }
      }
    }
  }

  const wifiInterfaceSet wifiSet = b.wifiInventory ? openWrtWiFiInterfaceSet(*b.wifiInventory) : wifiInterfaceSet{};
  for (const auto& n : lldp) {
    meshNode* node = meshNodeForLLDPNeighbor(byMAC, n);
    if (!node || node == local) continue;
    const std::string medium = lldpLinkMedium(b.netClassDir, n.LocalInterface, wifiSet);
    if (medium.empty()) continue;
    // The link is stored on its child end: on local if the neighbour is its parent, on the
    // neighbour if local is the parent. Two nodes without that relation, such as siblings, get
    // nothing.
    meshNode* target = meshNodeReferencesParent(local, node)   ? local
                       : meshNodeReferencesParent(node, local) ? node
                                                               : nullptr;
    if (!target) continue;
    // Replaces the link type, interface and source set by the wireless step, so LLDP wins where
    // both saw the link. The interface is the one on this router, even if target is the neighbour.
    target->linkType = medium;
    target->linkIface = n.LocalInterface;
    target->discovery = "LLDP";
  }

  for (const auto& n : mndp) {
    if (n.MAC.empty()) continue;
    auto it = byMAC.find(canonicalMeshMACText(linkdiscovery::macText(n.MAC)));
    if (it == byMAC.end()) continue;
    meshNode* node = it->second;
    // MNDP only fills gaps: a name or address already in the tree is kept.
    if (node->name.empty()) node->name = std::string(base::TrimSpace(n.Identity));
    if (node->ip.empty() && !n.IPv4.empty()) node->ip = linkdiscovery::ipText(n.IPv4.front());
  }
}

// The router's own answer decides first. If the call fails or its reply has no readable mode, the
// role is derived from the tree.
std::optional<std::string> openWrtDeviceRole(const openWrtRouter& b, const base::Context& ctx,
                                             const meshNodeRef& root) {
  if (auto reply = b.callUbusWithTimeout(ctx, "device", "getMode", nlohmann::json::object(),
                                         std::chrono::nanoseconds::zero())) {
    if (auto central = parseOpenWrtCentralMode(*reply)) return std::string(*central ? "Controller" : "Agent");
  }
  const auto nodes = flattenMeshForest(normalizedMeshRoots(root));
  const meshNode* local = localMeshNode(nodes, b.readHostname());
  // An unknown hop count gives no role, since a default of 0 would look like a controller.
  if (!local || !local->hasHop) return std::nullopt;
  // Controller needs hop 0 and no parent. A node at hop 0 that names a parent is still an Agent.
  if (local->sourceHop != 0 || !base::TrimSpace(local->parentID).empty() ||
      !base::TrimSpace(local->parentMAC).empty()) {
    return std::string("Agent");
  }
  return std::string("Controller");
}

}  // namespace rodiravo::nusp::platforms
