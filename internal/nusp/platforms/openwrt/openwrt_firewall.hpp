// The router's firewall as the data model shows it: the UCI firewall
// package read into one chain of rows, and the normalisers of targets,
// protocols, families, policies, addresses and ports that the host
// firewall shares. Pure functions; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rodiravo::nusp::platforms {

struct openWrtFirewallRule {
  std::string Description;
  std::string Target;
  bool Enabled = false;
  int Protocol = 0;
  int IPVersion = 0;
  std::string SourceIP, SourceMask, DestIP, DestMask;
  std::string SourceMAC;
  int SourcePort = 0, SourcePortMax = 0, DestPort = 0, DestPortMax = 0;
  bool Log = false;
};

// The row of a UCI rule section (its lists are not read).
openWrtFirewallRule openWrtRuleFromUCISection(const std::string& type, const std::string& name,
                                              const std::map<std::string, std::string>& options,
                                              const std::map<std::string, std::vector<std::string>>& lists);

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
