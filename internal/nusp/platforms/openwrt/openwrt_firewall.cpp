/*
 * Turns the sections of the UCI firewall package into rows and writes them to the message as rules
 * of Device.Firewall.Chain.1. appendFirewallFields reads the package once and walks its sections
 * in file order: rule, zone, redirect and forwarding sections add a row, while a defaults section
 * adds none and supplies the text behind Device.Firewall.Config. The rows are gathered before
 * anything is written, because the policy and the row count come out ahead of the rules. Rule
 * numbers are positions in that list, so adding or moving a section renumbers the rules after it.
 */
#include "internal/nusp/platforms/openwrt/openwrt_firewall.hpp"

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/common/host_files.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_backend.hpp"
#include "internal/nusp/platforms/common/openwrt_uci.hpp"

namespace rodiravo::nusp::platforms {

namespace {

using base::TrimSpace;

// A missing key reads as empty text, so the parsers below apply their own defaults and callers
// need no presence check.
std::string firewallOption(const std::map<std::string, std::string>& opts, const char* key) {
  auto it = opts.find(key);
  return it == opts.end() ? std::string() : it->second;
}

}  // namespace

openWrtFirewallRule openWrtRuleFromUCISection(const std::string&, const std::string& name,
                                              const std::map<std::string, std::string>& o,
                                              const std::map<std::string, std::vector<std::string>>&) {
  openWrtFirewallRule r;
  // The name option wins over the section's own name; with both empty the description stays empty
  // and is later left out of the message.
  r.Description = firstNonEmpty({firewallOption(o, "name"), name});
  r.Target = mapFirewallTarget(firewallOption(o, "target"));
  // A rule without an enabled option counts as enabled, whereas a missing log option further down
  // means no logging.
  r.Enabled = parseOpenWrtBool(firewallOption(o, "enabled"), true);
  r.Protocol = mapFirewallProtocol(firewallOption(o, "proto"));
  r.IPVersion = mapFirewallFamily(firewallOption(o, "family"));
  std::tie(r.SourceIP, r.SourceMask) = splitFirewallCIDR(firewallOption(o, "src_ip"));
  std::tie(r.DestIP, r.DestMask) = splitFirewallCIDR(firewallOption(o, "dest_ip"));
  r.SourceMAC = std::string(TrimSpace(firewallOption(o, "src_mac")));
  // One option feeds both ends of a range: "8000:8080" gives 8000 and 8080, and a single "22"
  // gives 22 with a maximum of -1.
  r.SourcePort = parseFirewallPortLow(firewallOption(o, "src_port"));
  r.SourcePortMax = parseFirewallPortHigh(firewallOption(o, "src_port"));
  r.DestPort = parseFirewallPortLow(firewallOption(o, "dest_port"));
  r.DestPortMax = parseFirewallPortHigh(firewallOption(o, "dest_port"));
  r.Log = parseOpenWrtBool(firewallOption(o, "log"), false);
  return r;
}

void OpenWrtBackend::appendFirewallFields(Message& m) const {
  auto cfg = uci->reader.readUCIConfig("firewall");
  // Without a readable package nothing is written, not even the chain itself.
  if (!cfg) return;
  std::vector<openWrtFirewallRule> rows;
  std::string policy;
  for (const auto& s : cfg->Sections) {
    const auto& o = s.Options;
    const bool enabled = parseOpenWrtBool(firewallOption(o, "enabled"), true);
    if (s.Type == "rule") {
      rows.push_back(openWrtRuleFromUCISection(s.Type, s.Name, o, s.Lists));
    } else if (s.Type == "zone") {
      openWrtFirewallRule r;
      r.Description = "zone:" + firstNonEmpty({firewallOption(o, "name"), s.Name});
      // A zone row shows the zone's input policy as its target. Fields not set here keep the
      // struct defaults, so protocol and ports read 0, not the -1 a rule section gives for an
      // absent option.
      r.Target = mapFirewallTarget(firewallOption(o, "input"));
      r.Enabled = enabled;
      rows.push_back(std::move(r));
    } else if (s.Type == "redirect") {
      openWrtFirewallRule r;
      r.Description = "redirect:" + firstNonEmpty({firewallOption(o, "name"), s.Name, "redirect"});
      r.Target = "TargetChain";
      r.Enabled = enabled;
      r.Protocol = mapFirewallProtocol(firewallOption(o, "proto"));
      // The destination port of a redirect row is the port the traffic arrives on, src_dport.
      r.DestPort = parseFirewallPortLow(firewallOption(o, "src_dport"));
      r.DestPortMax = parseFirewallPortHigh(firewallOption(o, "src_dport"));
      r.IPVersion = mapFirewallFamily(firewallOption(o, "family"));
      rows.push_back(std::move(r));
    } else if (s.Type == "forwarding") {
      openWrtFirewallRule r;
      r.Description = "fwd:" + std::string(TrimSpace(firewallOption(o, "src"))) + "->" +
                      std::string(TrimSpace(firewallOption(o, "dest")));
      r.Target = "Accept";
      r.Enabled = enabled;
      rows.push_back(std::move(r));
    } else if (s.Type == "defaults") {
      // With several defaults sections the last one decides, even when its input is blank. Upper
      // case lets "drop" and "DROP" map to the same level.
      policy = base::ToUpper(TrimSpace(firewallOption(o, "input")));
    }
  }
  if (!policy.empty()) appendField(m, "Device.Firewall.Config", String(mapFirewallConfigLevel(policy)));
  appendField(m, "Device.Firewall.ChainNumberOfEntries", Uint(1));
  const std::string chain = "Device.Firewall.Chain.1.";
  appendField(m, chain + "Enable", Bool(true));
  appendField(m, chain + "Name", String("openwrt"));
  appendField(m, chain + "Creator", String("Defaults"));
  appendField(m, chain + "RuleNumberOfEntries", Uint(rows.size()));
  for (size_t k = 1; k <= rows.size(); ++k) {
    // Rule numbers start at 1, the vector at 0.
    const auto& r = rows[k - 1];
    const std::string p = base::Sprintf("%sRule.%d.", chain, k);
    // Empty texts are left out of the message, while numbers and flags are written even when they
    // are 0, -1 or false.
    auto str = [&](const char* name, const std::string& v) {
      if (!v.empty()) appendField(m, p + name, String(v));
    };
    appendField(m, p + "Enable", Bool(r.Enabled));
    appendField(m, p + "Status", String(r.Enabled ? "Enabled" : "Disabled"));
    appendField(m, p + "Order", String(std::to_string(k)));
    str("Description", r.Description);
    str("Target", r.Target);
    appendField(m, p + "Protocol", Int(r.Protocol));
    appendField(m, p + "IPVersion", Int(r.IPVersion));
    str("SourceIP", r.SourceIP);
    str("SourceMask", r.SourceMask);
    str("DestIP", r.DestIP);
    str("DestMask", r.DestMask);
    str("SourceMAC", r.SourceMAC);
    appendField(m, p + "SourcePort", Int(r.SourcePort));
    appendField(m, p + "SourcePortRangeMax", Int(r.SourcePortMax));
    appendField(m, p + "DestPort", Int(r.DestPort));
    appendField(m, p + "DestPortRangeMax", Int(r.DestPortMax));
    appendField(m, p + "Log", Bool(r.Log));
  }
}

}  // namespace rodiravo::nusp::platforms
