/*
 * Works out which node of a mesh topology is the router itself, and from that whether the router
 * acts as controller or agent. The router's identity is read from the OS interfaces as canonical
 * MACs and address texts, then matched against a flat node list by MAC, by host name and last by
 * IP. The role is first asked for over ubus; if that gives no usable answer, the matched node's
 * hop count and parent decide. Two helpers compare identity values and tell whether one node names
 * another as its parent.
 */
#include "internal/nusp/platforms/mesh_evidence.hpp"

#include <algorithm>

#include "internal/base/netip.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/interfaces.hpp"
#include "internal/nusp/platforms/mesh_vendor.hpp"
#include "internal/nusp/platforms/openwrt_backend.hpp"

namespace rodiravo::nusp::platforms {

meshLocalIdentity readMeshLocalIdentity() {
  meshLocalIdentity self;
  auto ifaces = listOSInterfaces();
  // A failed listing yields an empty identity, so only the host name pass can still find the node.
  if (!ifaces) return self;
  for (const auto& i : *ifaces) {
    if (i.hardwareAddr.size() == 6) {
      std::array<uint8_t, 6> mac{};
      std::copy(i.hardwareAddr.begin(), i.hardwareAddr.end(), mac.begin());
      self.macs.push_back(canonicalMeshMAC(mac));
    }
    for (const auto& a : i.addrs) {
      auto addr = base::netip::AddrFromSlice(a.ip.data(), a.ip.size());
      if (!addr.IsValid() || addr.IsLoopback()) continue;
      self.addresses.push_back(addr.Unmap().String());
    }
  }
  return self;
}

meshNode* localMeshNode(const std::vector<meshNode*>& nodes, std::string_view hostname) {
  return localMeshNode(nodes, hostname, readMeshLocalIdentity());
}

meshNode* localMeshNode(const std::vector<meshNode*>& nodes, std::string_view hostnameIn,
                        const meshLocalIdentity& self) {
  auto listed = [](const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  };
  for (meshNode* n : nodes) {
    if (!n) continue;
    // The id stands in for the MAC only when the MAC is blank; a node with a MAC is never matched
    // by its id in this pass.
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
  // Two blanks must not match, or a node without a parent would count as the child of any node
  // lacking an id or MAC.
  if (a.empty() || b.empty()) return false;
  auto ma = parseMeshMAC(a), mb = parseMeshMAC(b);
  if (ma && mb) return *ma == *mb;
  return base::EqualFold(a, b);
}

bool meshNodeReferencesParent(const meshNode* child, const meshNode* parent) {
  if (!child || !parent) return false;
  for (const std::string* c : {&child->parentMAC, &child->parentID}) {
    for (const std::string* p : {&parent->mac, &parent->id}) {
      if (meshIdentityValueEqual(*c, *p)) return true;
    }
  }
  return false;
}

std::optional<std::string> openWrtDeviceRole(const OpenWrtBackend& b, const base::Context& ctx,
                                             const meshNodeRef& root) {
  if (auto reply = b.callUbusWithTimeout(ctx, "device", "getMode", nlohmann::json::object(),
                                         std::chrono::nanoseconds::zero())) {
    if (auto central = parseOpenWrtCentralMode(*reply)) return std::string(*central ? "Controller" : "Agent");
  }
  const auto nodes = flattenMeshForest(normalizedMeshRoots(root));
  const meshNode* local = localMeshNode(nodes, b.readHostname());
  // Without a hop count a sourceHop of 0 says nothing, so no role is claimed.
  if (!local || !local->hasHop) return std::nullopt;
  if (local->sourceHop != 0 || !base::TrimSpace(local->parentID).empty() ||
      !base::TrimSpace(local->parentMAC).empty()) {
    return std::string("Agent");
  }
  return std::string("Controller");
}

}  // namespace rodiravo::nusp::platforms
