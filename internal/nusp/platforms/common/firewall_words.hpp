// The normalisers of firewall words that the router's UCI rules and the
// host's rule writer share: targets, protocols, families, policies,
// addresses and ports. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace rodiravo::nusp::platforms {

// "Drop", "Accept", "Reject", "Return", "TargetChain" or "" for empty.
std::string mapFirewallTarget(std::string_view text);
// IP protocol number; -1 for any or unreadable.
int mapFirewallProtocol(std::string_view text);
// 4, 6 or -1.
int mapFirewallFamily(std::string_view text);
// Of an upper-cased default input policy: "Low", "High" or "Advanced".
std::string mapFirewallConfigLevel(std::string_view policy);
// "a/m" -> (a, m); no "/" after the first character: (text, "").
std::pair<std::string, std::string> splitFirewallCIDR(std::string_view text);
// 0..65535, else -1.
int parseFirewallPortLow(std::string_view text);
int parseFirewallPortHigh(std::string_view text);

}  // namespace rodiravo::nusp::platforms
