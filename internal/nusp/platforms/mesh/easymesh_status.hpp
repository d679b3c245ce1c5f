// The EasyMesh console's status report ("td s1") read into the router's own
// EasyMesh facts and a device forest, and those facts written as fields.
// The report is the daemon's free text: unknown lines are skipped, and
// nothing here fails on malformed input. Pure, except where noted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/result.hpp"
#include "internal/linkdiscovery/linkdiscovery.hpp"
#include "internal/nusp/platforms/mesh/mesh_topology.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms {

struct openWrtRouter;

struct easyMeshConsoleInterface {
  std::string Name, Medium, MAC, Role, PHY, Network, SSID, BSSID, BSSRole;
};

struct easyMeshConsoleSnapshot {
  std::string role, agentVersion, packageVersion, countryCode, localMAC, localIP, upstreamMAC;
  std::vector<easyMeshConsoleInterface> interfaces;
  meshNodeRef root;
};

// Any standard 48-bit notation (":" or "-" pairs, "." quads) to upper-case
// colon form; else "must be a 48-bit MAC address".
base::Result<std::string> normalizeEasyMeshMAC(std::string_view text);
// A name fit to show for a device, or "" for placeholders, addresses and MACs.
std::string normalizedEasyMeshHostname(std::string_view text);

std::string valueAfterColon(std::string_view line);
std::string normalizedEasyMeshConsoleMAC(std::string_view text);
std::string easyMeshConsoleRole(std::string_view line);
std::optional<easyMeshConsoleInterface> parseEasyMeshConsoleInterface(std::string_view line);
void applyEasyMeshConsoleInterfaceDetail(easyMeshConsoleInterface& iface, std::string_view line);
std::string encodeEasyMeshConsoleInterfaces(const std::vector<easyMeshConsoleInterface>& list);

// Not ok when the text names no local 1905.1 device.
std::optional<easyMeshConsoleSnapshot> parseEasyMeshConsoleStatus(std::string_view text, std::string_view hostName);

// The router's status through the console gate (a minute-old answer
// serves), named with the router's host name and the hints of
// easymesh_hostnames.hpp (mndp: the link-discovery neighbours); not ok without a console,
// on a failed exchange or without a local device line.
std::optional<easyMeshConsoleSnapshot> readEasyMeshConsoleSnapshot(
    openWrtRouter& b, const base::Context& ctx, const std::vector<linkdiscovery::MNDPNeighbor>& mndp = {});

// The snapshot's own facts below prefix; the role is the callers'.
void appendEasyMeshConsoleDetails(Message* m, std::string_view prefix, const easyMeshConsoleSnapshot& s);

}  // namespace rodiravo::nusp::platforms
