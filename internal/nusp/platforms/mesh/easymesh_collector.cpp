/*
 * Gathers role, link evidence, console snapshot and the vendor topology reply, then writes the
 * best mesh picture they allow. A usable vendor reply comes first, the console's tree second, and
 * a bare role last; with none of them nothing is written. The tree is pruned and enriched before
 * it is written, because the message is filled in order from its state at that moment. The first
 * two paths and the role-only one end in the same device writer, which adds the EasyMesh object,
 * its operations and the last operation's outcome.
 */
#include "internal/nusp/platforms/mesh/easymesh_collector.hpp"

#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/mesh/easymesh_ghosts.hpp"
#include "internal/nusp/platforms/mesh/easymesh_operation_state.hpp"
#include "internal/nusp/platforms/mesh/easymesh_policy.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/mesh/mesh_evidence.hpp"
#include "internal/nusp/platforms/mesh/mesh_vendor.hpp"
#include "internal/nusp/platforms/common/openwrt_router.hpp"
#include "internal/nusp/platforms/common/openwrt_wifi_inventory.hpp"

namespace rodiravo::nusp::platforms {

namespace {

const std::string kMesh = "Device.NUSP_MeshTelemetry.";
// Built from kMesh during static initialisation, so it has to stay below it.
const std::string kEasyMeshObject = kMesh + "EasyMesh.1.";

Instant nowOf(const openWrtRouter& b) { return std::chrono::time_point_cast<std::chrono::nanoseconds>(b.now->Now()); }

// The MACs of the stations on one station interface, from the backend's reader.
meshStationReader stationReader(const openWrtRouter& b) {
  // No inventory means a null reader, which callers of this function have to accept.
  if (!b.wifiInventory) return nullptr;
  // The lambda holds a plain pointer, so the reader must not outlive the backend's inventory; here
  // it is used within one call.
  const openWrtWiFiInventory* wifi = b.wifiInventory.get();
  return [wifi](const std::string& ifName) -> base::Result<std::vector<hardwareAddr>> {
    auto list = wifi->readIWInfoAssociations(ifName);
    // The error is passed on, which keeps a failed read distinct from an interface with no
    // stations (an empty list).
    if (!list) return base::Unexpected(list.error());
    std::vector<hardwareAddr> out;
    out.reserve(list->size());
    for (const auto& e : *list) out.push_back(e.MAC);
    return out;
  };
}

}  // namespace

void appendOpenWrtMeshTopology(openWrtRouter& b, const base::Context& ctx, Message& m) {
  std::optional<std::string> role = openWrtDeviceRole(b, ctx, nullptr);
  const linkdiscovery::SnapshotResult links = b.meshLinkDiscovery ? b.meshLinkDiscovery() : linkdiscovery::SnapshotResult{};
  std::optional<easyMeshConsoleSnapshot> console = readEasyMeshConsoleSnapshot(b, ctx, links.mndp);
  // The console's role only fills a gap; a role the device reported itself wins.
  if (!role && console && !console->role.empty()) role = console->role;

  openWrtRealTopo topo;
  // A failed or blank reply is not parsed and leaves the choice to the console and role paths
  // below.
  if (auto reply = readOpenWrtRealTopo(b, ctx); reply && !base::TrimSpace(*reply).empty()) {
    topo = parseOpenWrtRealTopo(*reply);
  }
  if (topo.ok) {
    std::string protocol = topo.protocol;
    // A tree without a protocol name counts as EasyMesh. Without a tree the name stays empty, and
    // the function returns after the snapshot.
    if (protocol.empty() && topo.root) protocol = "EasyMesh";
    const bool agentFromConsole = console && role && *role == "Agent";
    meshNodeRef tree = topo.root;
    // On an Agent the console's tree replaces the vendor's, provided the console has one.
    if (agentFromConsole && console->root) tree = console->root;
    if (console) pruneEasyMeshGhostsLive(b, ctx, tree);
    enrichOpenWrtMeshEvidence(b, tree, links.lldp, links.mndp, stationReader(b));
    appendMeshSnapshot(&m, protocol, "OpenWrt", tree, nowOf(b));
    if (protocol != "EasyMesh") return;
    // Written before the role is settled. If a role is found, appendOpenWrtEasyMeshDevice appends
    // the same field again with 1.
    appendField(m, kMesh + "EasyMeshNumberOfEntries", Uint(0));
    // A second attempt, this time with the tree to judge by; the first one ran before any tree
    // existed.
    if (!role) role = openWrtDeviceRole(b, ctx, tree);
    if (!role) return;
    appendOpenWrtEasyMeshDevice(b, ctx, m, *role, tree, console ? &*console : nullptr, agentFromConsole);
    return;
  }
  if (console && console->root) {
    appendMeshSnapshot(&m, "EasyMesh", "OpenWrt", console->root, nowOf(b));
    // A missing role becomes an empty string, which is neither "Controller" nor "Agent", so
    // ApplyTopology and SetMode are not offered.
    appendOpenWrtEasyMeshDevice(b, ctx, m, role.value_or(""), console->root, &*console, true);
    return;
  }
  if (role) appendOpenWrtRoleOnlyEasyMesh(b, ctx, m, *role, nullptr);
}

void appendOpenWrtRoleOnlyEasyMesh(openWrtRouter& b, const base::Context& ctx, Message& m, const std::string& role,
                                   const easyMeshConsoleSnapshot* console) {
  appendMeshSnapshot(&m, "EasyMesh", "OpenWrt", nullptr, nowOf(b));
  appendField(m, kMesh + "Status", String("Partial"));
  appendOpenWrtEasyMeshDevice(b, ctx, m, role, nullptr, console, console != nullptr);
}

void appendOpenWrtEasyMeshDevice(const openWrtRouter& b, const base::Context& ctx, Message& m,
                                 const std::string& role, const meshNodeRef& root,
                                 const easyMeshConsoleSnapshot* console, bool topologyFromConsole) {
  std::string saved;
  // A failed read and an empty policy both leave saved empty, and neither counts as a mismatch
  // below.
  if (auto policy = readEasyMeshTopologyPolicyFromUbus(&b, ctx)) saved = *policy;
  const bool controller = role == "Controller";
  // Only a controller can be degraded: without a tree, or with a saved policy the live tree
  // doesn't match. A controller with a tree and no saved policy is "Running".
  const bool degraded = controller && (!root || (!saved.empty() && !easyMeshPolicyMatchesLiveInventory(saved, root)));

  std::vector<std::string> ops;
  if (controller && root) ops.emplace_back("ApplyTopology");
  ops.emplace_back("RemoveStation");
  if (role == "Agent") ops.emplace_back("SetMode");
  if (console) {
    // These names must match the action table in easymesh_actions.cpp. An Agent with a console
    // gets
    // "RemoveStation,SetMode,RefreshTopology,DiscoverNeighbors,AnnounceTopology,RefreshRadioCapabilities".
    for (const char* a : {"RefreshTopology", "DiscoverNeighbors", "AnnounceTopology", "RefreshRadioCapabilities"}) {
      ops.emplace_back(a);
    }
  }

  appendField(m, kMesh + "EasyMeshNumberOfEntries", Uint(1));
  appendField(m, kMesh + "Protocol.1.Implementation", String("Vendor"));
  appendField(m, kMesh + "Protocol.1.PrimaryObject", String(kEasyMeshObject));
  appendField(m, kMesh + "Protocol.1.Writable", Bool(true));
  appendField(m, kEasyMeshObject + "Alias", String(base::ToLower(role)));
  appendField(m, kEasyMeshObject + "Status", String(degraded ? "Degraded" : "Running"));
  appendField(m, kEasyMeshObject + "ProtocolReference", String(kMesh + "Protocol.1."));
  appendField(m, kEasyMeshObject + "Implementation", String("device.ubus"));
  appendField(m, kEasyMeshObject + "Role", String(role));
  appendField(m, kEasyMeshObject + "Writable", Bool(true));
  appendField(m, kEasyMeshObject + "SupportedOperations", String(base::Join(ops, ",")));
  if (!saved.empty()) appendField(m, kEasyMeshObject + "TopologyJSON", String(saved));
  if (console) appendEasyMeshConsoleDetails(&m, kEasyMeshObject, *console);
  appendField(m, kEasyMeshObject + "TopologySource", String(topologyFromConsole ? "ezcmd.td.s1" : "device.getRealTopo"));
  const easyMeshOperationState op = easyMeshOperationSnapshot(&b);
  // An empty status leaves out all four LastOperation fields instead of writing them blank.
  if (!op.status.empty()) {
    appendField(m, kEasyMeshObject + "LastOperationStatus", String(op.status));
    appendField(m, kEasyMeshObject + "LastOperationCode", String(easyMeshOperationCode(op.status)));
    appendField(m, kEasyMeshObject + "LastOperationPhase", String(op.phase));
    appendField(m, kEasyMeshObject + "LastOperationMessage", String(op.message));
  }
}

}  // namespace rodiravo::nusp::platforms
