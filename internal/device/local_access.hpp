// Local access (LAN sharing): the TUN-control payloads that carry who shares
// which private IPv4 subnets, their validation, and the discovery of this
// host's own private LAN subnets. Pure apart from the interface listing.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "internal/base/netip.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::device {

using OwnerKey = std::array<uint8_t, 32>;

inline constexpr int kMaxLocalAccessRoutes = 16;
inline constexpr int kMaxLocalAccessOwners = 32;
inline constexpr int kMaxLocalAccessSnapshotRoutes = 32;

struct localNetworkCandidate {
  std::string InterfaceName;
  bool up = false;
  bool loopback = false;
  bool pointToPoint = false;
  base::netip::Prefix Prefix;  // as the interface reports it, unmasked
  std::string Kind;            // the link kind where the kernel tells it ("veth", "bridge", ...), else empty
};
// Whether a candidate's interface is a virtual one whose subnet is not a LAN to share.
using virtualInterfaceTest = bool (*)(const localNetworkCandidate&);

struct LocalAccessUpdate {
  OwnerKey owner{};
  std::vector<base::netip::Prefix> routes;
};

base::Result<std::vector<uint8_t>> EncodeLocalAccessAdvertisement(const std::vector<std::string>& routes);
base::Result<std::vector<base::netip::Prefix>> parseLocalAccessRoutes(const std::vector<std::string>& routes);
base::Result<LocalAccessUpdate> decodeLocalAccessRouteUpdate(std::span<const uint8_t> payload);
base::Result<OwnerKey> decodeLocalAccessRouteRemoval(std::span<const uint8_t> payload);
base::Result<std::map<OwnerKey, std::vector<std::string>>> decodeLocalAccessSnapshot(std::span<const uint8_t> payload);
base::Result<std::vector<base::netip::Prefix>> decodeLocalAccessRoutes(std::span<const uint8_t> payload, size_t p);

// A masked IPv4 prefix of length 8..32 lying wholly inside one RFC 1918
// block: what this device advertises, discovers or installs.
bool validLocalAccessPrefix(const base::netip::Prefix& p);
// The wire rule: the masked network address is private (the prefix may reach
// past its block). Frames are judged by it; such a route is then skipped alone.
bool privateLocalAccessNetwork(const base::netip::Prefix& p);

base::Result<std::vector<std::string>> discoverPrivateLANRoutes(const std::string& tunName);
// isVirtual: the platform's list (Windows adapters by default).
std::vector<std::string> selectPrivateLANRoutes(const std::vector<localNetworkCandidate>& candidates,
                                                const std::string& tunName,
                                                virtualInterfaceTest isVirtual = nullptr);
bool windowsVirtualAdapter(const std::string& name);
// Linux: bridges and links of container engines, VM managers, Kubernetes and
// overlay networks, and veth/tun/tap links, by name or by link kind.
bool linuxVirtualInterface(const std::string& name, const std::string& kind);
// The kernel's link kinds (IFLA_INFO_KIND) by interface name; empty when
// they cannot be read (or the system has none), and the names alone decide
// then (local_access_<platform>.cpp).
std::map<std::string, std::string> linkKinds();
bool linuxVirtualCandidate(const localNetworkCandidate& c);

// The overlay ranges among the allowed IPs that may reach a shared LAN:
// IPv4 prefixes wholly inside one private block, as a sorted set of texts.
std::vector<std::string> localAccessSourceRoutes(const std::vector<std::string>& allowedIPs);
// Whether the route contains a LAN's network address or lies in a LAN;
// texts that do not parse overlap nothing.
bool routeOverlapsAny(const std::string& route, const std::vector<std::string>& lans);
// Each text parsed as it stands and masked; the first failure names its text.
base::Result<std::vector<base::netip::Prefix>> parsePrefixes(const std::vector<std::string>& texts);

}  // namespace rodiravo::device
