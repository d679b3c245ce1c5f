// The exit-node state of one device and its file (exitnode.json): what the
// exit engine installed (NAT, routes) and what it should restore (offer,
// selected exit), so that a restart removes exactly what a crash left.
// Plain values; LoadState and SaveState are thread-safe, a State is not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/errors.hpp"
#include "internal/base/netip.hpp"

namespace rodiravo::exitnode {

using base::netip::Addr;
using base::netip::Prefix;

// "userspace", "nft-fw4", "nft", "iptables", "pf".
using NATBackend = std::string;
inline constexpr const char* kBackendUserspace = "userspace";
inline constexpr const char* kBackendNftFW4 = "nft-fw4";
inline constexpr const char* kBackendNft = "nft";
inline constexpr const char* kBackendIPTables = "iptables";
inline constexpr const char* kBackendPF = "pf";

inline constexpr const char* kModeExit = "exit";
inline constexpr const char* kModeClient = "client";

struct NATPlan {
  NATBackend Backend;
  std::string Mode;
  std::string Tun;
  std::string Uplink;
  std::vector<Prefix> Sources;
  Addr Own;  // invalid: none

  // The plan's names and addresses are fit for the packet-filter commands.
  base::Error validate() const;
  friend bool operator==(const NATPlan&, const NATPlan&) = default;
};

struct NATState {
  NATPlan Plan;
  std::string PFToken;
  std::string PrevForward;  // "1", "0" or empty
  friend bool operator==(const NATState&, const NATState&) = default;
};

// "bypass", "tunnel", "reject".
using RouteKind = std::string;
inline constexpr const char* kRouteBypass = "bypass";
inline constexpr const char* kRouteTunnel = "tunnel";
inline constexpr const char* kRouteReject = "reject";

struct Route {
  Prefix Dst;
  RouteKind Kind;
  // Kind, a blank and the prefix text: two routes are the same when equal.
  std::string Key() const { return Kind + " " + Dst.String(); }
  friend bool operator==(const Route&, const Route&) = default;
};

struct Gateway {
  std::string Interface;
  base::netip::Addr Addr;  // invalid: no next hop
  int64_t IfIndex = 0;
  friend bool operator==(const Gateway&, const Gateway&) = default;
};

struct State {
  bool Offer = false;
  std::string Use;
  std::optional<NATState> NAT;
  std::optional<NATState> ClientNAT;
  std::vector<Route> Routes;
  std::string RouteTun;
  Gateway RouteGW;
  bool ServerHadV4Default = false;
  friend bool operator==(const State&, const State&) = default;
};

// The file's JSON text: keys in field order, two-space indent, a final newline.
std::string EncodeState(const State& st);
// Unknown keys ignored, missing keys keep empty values; any bad value fails.
base::Result<State> DecodeState(std::string_view text);

struct LoadedState {
  State st;
  bool present = false;
  base::Error err;
};
// A missing file: empty, not present, no error. Unreadable: empty, not
// present, the error. Undecodable: empty, present, the error.
LoadedState LoadState(const std::string& path);
// Atomic: a temporary ".exitnode-*.json" beside the path, mode 0600, renamed over it.
base::Error SaveState(const std::string& path, const State& st);

// Checks that a loaded state can safely drive commands: every NAT plan
// validates, routes have known kinds and prefixes of their family, and the
// interface names fit. A state from the file is checked before anything
// runs from it; os is the Host's OS name (Windows keeps aliases with blanks).
base::Error ValidateState(const State& st, const std::string& os);

// An interface name the planners pass to programs.
bool ValidInterfaceName(std::string_view name);

}  // namespace rodiravo::exitnode
