// Hit counters of the firewall's rules, from the legacy dump
// (iptables-save -c) or else the nftables JSON dump, with stable keys and
// readable names. Used by the traffic sampler's task; the parsers are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::nusp::platforms {

struct firewallRuleCounter {
  std::string Key, Table, Chain, Name, Target;
  uint64_t Packets = 0, Bytes = 0;
  uint32_t PPS = 0, Kbps = 0;  // filled by the sampler
  bool RatesOK = false;
  bool operator==(const firewallRuleCounter&) const = default;
};

inline constexpr size_t kFirewallOutputCap = 4 << 20;
inline constexpr size_t kFirewallMaxLine = 1 << 20;
inline constexpr size_t kFirewallMaxRules = 64;

// Runs a program found on the search path with a 5 s limit; standard output
// only, its first 4 MiB (the rest is read and dropped, so the program is
// not stopped by the cap), standard error discarded.
base::Result<std::string> runBounded(const base::Context& ctx, const std::string& name,
                                     const std::vector<std::string>& args);
// The same with another limit (tests on a busy machine).
base::Result<std::string> runBoundedWithin(const base::Context& ctx, const std::string& name,
                                           const std::vector<std::string>& args, std::chrono::nanoseconds limit);

using boundedRunner =
    std::function<base::Result<std::string>(const base::Context&, const std::string&, const std::vector<std::string>&)>;

// (rules, "iptables" | "nftables" | "none").
std::pair<std::vector<firewallRuleCounter>, std::string> readFirewallRuleCounters(
    const base::Context& ctx, const boundedRunner& run = runBounded);

std::vector<firewallRuleCounter> parseIPTablesSaveCounters(std::string_view dump);
std::vector<firewallRuleCounter> parseNFTJSONCounters(std::string_view dump);
std::string firewallRuleKey(std::string_view table, std::string_view chain, std::string_view comment,
                            std::string_view identity);
std::string cleanFirewallRuleName(std::string_view comment, std::string_view chain, int ordinal);
std::vector<firewallRuleCounter> topFirewallRules(std::vector<firewallRuleCounter> rules);

}  // namespace rodiravo::nusp::platforms
