// The host's live IPv4 rules as Device.Firewall.: read with iptables-save,
// changed one rule at a time with iptables through the backend's runner.
// Nothing is kept between calls; the functions are safe on any task.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/command.hpp"
#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/nusp/backend.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms {

struct iptablesRule {
  std::string raw;
  std::string target, protocol, source, dest;
  int sourcePort = 0, sourcePortMax = 0, destPort = 0, destPortMax = 0;
  // A "!" before the match: the rule matches everything but it.
  bool protocolNeg = false, sourceNeg = false, destNeg = false, sourcePortNeg = false, destPortNeg = false;
  // A multiport list as saved ("22,80,443"), which the ports above show by
  // its first entry only; empty for one port or one range.
  std::string sourcePortList, destPortList;
};

struct iptablesChain {
  std::string name;  // "table/chain"; nftables: "family table/chain"
  std::vector<iptablesRule> rules;
  bool nft = false;  // read from nftables: served read-only
};

// The words of a saved rule line; double-quoted words (iptables-save quotes
// comments holding blanks) lose their quotes and backslash escapes.
// With maxWords, only the first maxWords of them.
std::vector<std::string> splitSavedRuleWords(std::string_view line, size_t maxWords = 0);
std::vector<iptablesChain> parseIPTablesSave(std::string_view text);
// The rule words after "-A chain" with one match or the target changed
// (an empty argument removes the option with its "!"); every other match
// and the target stay. A new target drops the old target's options.
base::Result<std::vector<std::string>> rewriteRuleWords(const std::vector<std::string>& words,
                                                        const std::string& option, const std::string& argument);
// Longest listing read: far more rules than a host holds in practice.
inline constexpr size_t kIPTablesListingCap = size_t(256) << 20;
std::pair<int, int> parseIPTablesPort(std::string_view text);
int iptablesIPVersion(const iptablesRule& r);

// The rules of `nft -j list ruleset` in the same model: the text of each
// rule as its description, its matches, negations and verdict. A field
// read of the wrong type is an error naming the item and the field.
base::Result<std::vector<iptablesChain>> parseNFTRuleset(std::string_view json);

// Writes Device.Firewall. from the live listing, or nothing; never fails.
void collectHostFirewallStatic(const base::Context& ctx, const base::CommandRunner& runner, Message* msg);

// (chain number, rule number, leaf, ok).
std::tuple<int, int, std::string, bool> parseFirewallRulePath(std::string_view path);
// (option, argument); an empty argument removes the option.
base::Result<std::pair<std::string, std::string>> firewallLeafArgument(std::string_view leaf, const Value& value);
std::vector<std::string> replaceCLIOption(std::vector<std::string> args, const std::string& option,
                                          const std::string& argument);
base::Result<std::string> normalizeFirewallTarget(std::string_view text);
base::Result<std::string> normalizeFirewallProtocol(std::string_view text);
base::Result<std::string> normalizeFirewallPort(std::string_view text);
// Controller text never reaches iptables where it could read as an option.
base::Result<std::string> normalizeFirewallAddress(std::string_view text);

// The whole iptables-save listing; a cut one is an error.
base::Result<std::string> readIPTablesListing(const base::Context& ctx, const base::CommandRunner& runner);
// The whole `nft -j list ruleset`; a cut one is an error.
base::Result<std::string> readNFTRuleset(const base::Context& ctx, const base::CommandRunner& runner);
// The iptables rules, then those of nftables tables iptables does not show.
// A change that addresses chain number `chain` reads nft only when iptables'
// chains do not reach it (0: always).
base::Result<std::vector<iptablesChain>> liveIPTablesChains(const base::Context& ctx, const base::CommandRunner& runner,
                                                            int chain = 0);
base::Error setHostFirewallRule(const base::Context& ctx, const base::CommandRunner& runner, std::string_view path,
                                const Value& value);
base::Error deleteHostFirewallRuleAt(const base::Context& ctx, const base::CommandRunner& runner, std::string_view path);
base::Result<std::vector<std::string>> addHostFirewallRuleTo(const base::Context& ctx, const base::CommandRunner& runner,
                                                             std::string_view objectPath, const MessagePtr& message);

}  // namespace rodiravo::nusp::platforms
