// The router's firewall as the data model shows it: the UCI firewall
// package read into one chain of rows (the normalisers of its words are
// common/firewall_words.hpp). Pure functions; thread-safe.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/nusp/platforms/common/firewall_words.hpp"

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

}  // namespace rodiravo::nusp::platforms
