// The Linux controller: `ip` for addresses, links and routes, `iptables`
// for generic rules, `sysctl` for forwarding.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <map>
#include <set>
#include <tuple>

#include "internal/base/format.hpp"
#include "internal/base/log.hpp"
#include "internal/base/strings.hpp"
#include "internal/netctl/netctl.hpp"

namespace rodiravo::netctl {

namespace {

// Clear finds the tenant firewall again by these names alone, so renaming one would strand the
// chains and jumps an earlier run left behind. The first names the nft chain, the second the
// legacy iptables one.
constexpr char kTenantChain[] = "rodiravo_tenant";
constexpr char kTenantChainLegacy[] = "RODIRAVO-TENANT";

// An interface name as the packet filters take it, or empty when it is not one.
bool plainIfName(const std::string& n) {
  // Fifteen characters is the longest interface name Linux allows. nft joins its arguments into
  // one text before parsing, so "rdv0 accept" would add a word to the rule; its space makes it
  // fail here.
  if (n.empty() || n.size() > 15) return false;
  for (char c : n) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
  }
  return true;
}

// One chain of the listing with its rules. rules and handles run in parallel: rules[i] has
// handles[i], which is -1 where the listing gave no handle. hook and policy stay empty for a chain
// that is only jumped to.
struct nftChain {
  std::string family, table, name, hook, policy;
  std::vector<nlohmann::json> rules;  // the "expr" arrays, with their handles
  std::vector<int64_t> handles;
};
using nftKey = std::tuple<std::string, std::string, std::string>;

struct nftRuleset {
  std::map<nftKey, nftChain> chains;
};

base::Result<nftRuleset> parseNftRuleset(const std::string& text) {
  // With exceptions turned off, bad JSON comes back as a discarded value, and the check below
  // turns it into an error together with JSON of the wrong shape.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("nftables") || !j["nftables"].is_array()) {
    return base::Error::New("nft: unreadable ruleset");
  }
  nftRuleset rs;
  auto str = [](const nlohmann::json& o, const char* k) {
    return o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string();
  };
  for (const auto& item : j["nftables"]) {
    if (!item.is_object()) continue;
    if (item.contains("chain") && item["chain"].is_object()) {
      const auto& c = item["chain"];
      // The key includes family and table because one chain name can stand in several tables.
      // operator[] creates the entry on first use, so a chain and its rules meet in one entry
      // whichever is listed first.
      auto& ch = rs.chains[{str(c, "family"), str(c, "table"), str(c, "name")}];
      ch.family = str(c, "family");
      ch.table = str(c, "table");
      ch.name = str(c, "name");
      ch.hook = str(c, "hook");
      ch.policy = str(c, "policy");
    } else if (item.contains("rule") && item["rule"].is_object()) {
      const auto& r = item["rule"];
      auto& ch = rs.chains[{str(r, "family"), str(r, "table"), str(r, "chain")}];
      ch.rules.push_back(r.contains("expr") ? r["expr"] : nlohmann::json::array());
      ch.handles.push_back(r.contains("handle") && r["handle"].is_number_integer() ? r["handle"].get<int64_t>() : -1);
    }
  }
  return rs;
}

// The chain a rule's verdict jumps or goes to, or empty.
std::string jumpTarget(const nlohmann::json& expr) {
  if (!expr.is_array()) return {};
  // A rule is a list of statements, and the verdict may follow matches or counters:
  // [{"counter":null},{"jump":{"target":"user"}}] gives "user".
  for (const auto& e : expr) {
    if (!e.is_object()) continue;
    for (const char* v : {"jump", "goto"}) {
      if (e.contains(v) && e[v].is_object() && e[v].contains("target") && e[v]["target"].is_string()) {
        return e[v]["target"].get<std::string>();
      }
    }
  }
  return {};
}

// Tests for the key, not its value, since nft lists a plain drop as {"drop":null}. Conditions are
// not weighed: a rule that drops a single port makes its chain a dropping one.
bool hasDropVerdict(const nlohmann::json& expr) {
  if (!expr.is_array()) return false;
  for (const auto& e : expr) {
    if (e.is_object() && (e.contains("drop") || e.contains("reject"))) return true;
  }
  return false;
}

// Whether traffic entering chain can be dropped there or in a chain it
// jumps to (our own chain aside).
bool chainDrops(const nftRuleset& rs, const nftChain& c, std::set<std::string>& seen) {
  // seen holds the chain names visited so far, so a chain reached by two paths is searched once
  // and the recursion ends.
  if (!seen.insert(c.name).second || c.name == kTenantChain) return false;
  // Only a chain attached to a hook has a policy. A chain entered by a jump returns to its caller
  // at its end.
  if (!c.hook.empty() && c.policy == "drop") return true;
  for (const auto& expr : c.rules) {
    if (hasDropVerdict(expr)) return true;
    const std::string t = jumpTarget(expr);
    if (t.empty()) continue;
    // A jump cannot leave its table, so family and table are c's own. If input jumps to user and
    // user holds a reject, the search goes from input to user and answers true for input.
    auto it = rs.chains.find({c.family, c.table, t});
    if (it != rs.chains.end() && chainDrops(rs, it->second, seen)) return true;
  }
  return false;
}

// Legacy iptables (`iptables -S` of the filter table): a DROP policy on
// INPUT or a DROP or REJECT target anywhere.
bool legacyInputDrops(const std::string& rules) {
  for (const auto& line : base::Split(rules, "\n")) {
    const auto f = base::Fields(line);
    if (f.size() >= 3 && f[0] == "-P" && f[1] == "INPUT" && f[2] == "DROP") return true;
    for (size_t i = 0; i + 1 < f.size(); ++i) {
      if (f[i] == "-j" && (f[i + 1] == "DROP" || f[i + 1] == "REJECT")) return true;
    }
  }
  return false;
}

// Keeps nothing about what it has configured: the host's own tables are the record, so
// TenantFirewallSet and TenantFirewallClear list them afresh on each call.
class linuxController : public Controller {
 public:
  linuxController(base::CommandRunner runner, std::chrono::nanoseconds timeout)
      : run_(std::move(runner)), timeout_(timeout) {}

  base::Error AddrAdd(const std::string& ifname, const base::netip::Prefix& prefix) override {
    return ip({"addr", "add", prefix.String(), "dev", ifname});
  }
  base::Error AddrDel(const std::string& ifname, const base::netip::Prefix& prefix) override {
    return ip({"addr", "del", prefix.String(), "dev", ifname});
  }
  base::Error Close() override { return {}; }
  base::Error FirewallDeleteRule(const FirewallRule& rule) override {
    // -C exits with an error when no such rule exists, so a failed check ends the call as success.
    // -D removes one matching copy per call.
    if (!exec("iptables", ruleArgs("-C", rule))) return {};  // not there
    return exec("iptables", ruleArgs("-D", rule)).error();
  }
  base::Error FirewallEnsureRule(const FirewallRule& rule) override {
    // -A appends without looking for duplicates; the check first is what lets callers repeat this
    // without piling up copies.
    if (exec("iptables", ruleArgs("-C", rule))) return {};
    return exec("iptables", ruleArgs("-A", rule)).error();
  }
  base::Error IPForwardingSet(bool on) override {
    // Covers IPv4 only, and sysctl -w changes the running kernel, so the setting does not outlast
    // a reboot.
    return exec("sysctl", {"-w", std::string("net.ipv4.ip_forward=") + (on ? "1" : "0")}).error();
  }
  base::Error LinkSetDown(const std::string& ifname) override { return ip({"link", "set", "dev", ifname, "down"}); }
  base::Error LinkSetMTU(const std::string& ifname, int mtu) override {
    return ip({"link", "set", "dev", ifname, "mtu", std::to_string(mtu)});
  }
  base::Error LinkSetUp(const std::string& ifname) override { return ip({"link", "set", "dev", ifname, "up"}); }
  base::Error RouteDel(const std::string& ifname, const base::netip::Prefix& prefix) override {
    return ip({family(prefix), "route", "del", prefix.String(), "dev", ifname});
  }
  base::Result<DefaultRoute> RouteGetDefault() override {
    auto r = exec("ip", {"-4", "route", "show", "default"});
    if (!r) return r.error();
    for (const auto& line : base::Split(r->stdout_text, "\n")) {
      auto f = base::Fields(line);
      DefaultRoute d;
      for (size_t i = 0; i + 1 < f.size(); ++i) {
        if (f[i] == "via") {
          if (auto a = base::netip::ParseAddr(f[i + 1])) d.Gateway = *a;
        } else if (f[i] == "dev") {
          d.Interface = f[i + 1];
        }
      }
      // The first usable line wins; metrics are not compared.
      if (!f.empty() && f[0] == "default" && !d.Interface.empty()) return d;
    }
    return base::Error::New("no default route");
  }
  base::Error RouteReplace(const std::string& ifname, const base::netip::Prefix& prefix) override {
    return ip({family(prefix), "route", "replace", prefix.String(), "dev", ifname});
  }
  base::Error TenantFirewallClear(const std::vector<TenantFirewallRule>& rules) override {
    // Clearing carries on after a failure, to remove as much as it can, and returns the first
    // error it kept.
    base::Error first;
    if (auto rs = nftList()) {
      if (auto e = clearNft(*rs)) first = e;
    }
    if (legacyIptables()) {
      for (const auto& ifname : interfaces(rules)) {
        // Each -D deletes one copy of the jump, so this repeats until iptables finds none. Only
        // interfaces named in rules are searched, so the caller passes the rules it gave to
        // TenantFirewallSet.
        while (exec("iptables", {"-w", "5", "-D", "INPUT", "-i", ifname, "-j", kTenantChainLegacy})) {
        }
      }
      // -F fails when the chain does not exist, which means there is nothing to delete and is no
      // error. -X refuses a chain that still has rules or jumps to it, hence jumps first, then
      // flush, then delete.
      if (exec("iptables", {"-w", "5", "-F", kTenantChainLegacy})) {
        if (auto e = exec("iptables", {"-w", "5", "-X", kTenantChainLegacy}).error(); e && !first) first = e;
      }
    }
    return first;
  }
  base::Error TenantFirewallSet(const std::vector<TenantFirewallRule>& rules) override {
    // Names are checked before any command runs, so a bad one in any rule leaves the host's
    // filters as they were.
    for (const auto& r : rules) {
      if (!plainIfName(r.Interface)) return base::Errorf("tenant firewall: bad interface name %q", r.Interface);
    }
    if (rules.empty()) return ErrTenantFirewallNotNeeded;
    // Start from a clean state: what a crashed run left is replaced.
    (void)TenantFirewallClear(rules);
    bool done = false;
    // This listing has to come after the clean-up: an earlier one would still show the jumps and
    // chains just removed.
    if (auto rs = nftList()) {
      for (const auto& [key, c] : rs->chains) {
        if (c.hook != "input" || (c.family != "ip" && c.family != "ip6" && c.family != "inet")) continue;
        // Starts empty for each input chain. If two of them jump to the same dropping chain, a
        // shared set would count it as visited for the second and leave that one closed.
        std::set<std::string> seen;
        if (!chainDrops(*rs, c, seen)) continue;
        auto added = openNftChain(c, rules);
        if (!added) return added.error();
        // False means no rule fits the table's family, such as IPv6 addresses alone against an ip
        // table; the chain is then left alone and does not count as opened.
        if (*added) {
          base::Logf("[TUN] Tenant firewall: nft %s %s chain %s drops input; accepting the tenant's ranges on %s first",
                     c.family, c.table, c.name, rules.front().Interface);
          done = true;
        }
      }
    }
    // Legacy iptables keeps its rules in tables the nft listing does not show, so it is examined
    // separately, and both parts can apply on one host.
    if (legacyIptables()) {
      auto list = exec("iptables", {"-w", "5", "-S"});
      if (list && legacyInputDrops(list->stdout_text)) {
        if (auto e = openLegacy(rules)) return e;
        base::Logf("[TUN] Tenant firewall: iptables INPUT drops; accepting the tenant's ranges on %s first",
                   rules.front().Interface);
        done = true;
      }
    }
    // The "not needed" answer is an error value too, so callers have to tell it from a real
    // failure with base::Is.
    return done ? base::Error() : ErrTenantFirewallNotNeeded;
  }
  base::Result<WiFiCapabilities> WiFiGetCapabilities(const std::string&) override {
    return base::Error::New("Wi-Fi capabilities are not implemented on linux");
  }
  base::Result<std::vector<WiFiStationInfo>> WiFiGetStations(const std::string&) override {
    return base::Error::New("Wi-Fi stations are not implemented on linux");
  }

 private:
  static std::string family(const base::netip::Prefix& p) { return p.Addr().Is6() ? "-6" : "-4"; }
  static std::vector<std::string> ruleArgs(const char* op, const FirewallRule& r) {
    // -w 5 waits up to five seconds for the lock that iptables processes share, rather than
    // failing at once when another one holds it.
    std::vector<std::string> a = {"-w", "5", "-t", r.Table, op, r.Chain};
    a.insert(a.end(), r.Args.begin(), r.Args.end());
    return a;
  }
  base::Result<base::CommandOutput> exec(const std::string& program, const std::vector<std::string>& args) {
    base::CommandOptions o;
    o.timeout = timeout_;
    o.merge_stderr = true;
    return run_(base::Background(), program, args, o);
  }
  base::Error ip(const std::vector<std::string>& args) { return exec("ip", args).error(); }

  // The distinct valid interface names in order of first appearance, so two rules on rdv0, one per
  // address family, yield a single jump.
  static std::vector<std::string> interfaces(const std::vector<TenantFirewallRule>& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) {
      if (plainIfName(r.Interface) && std::find(out.begin(), out.end(), r.Interface) == out.end()) {
        out.push_back(r.Interface);
      }
    }
    return out;
  }
  // Empty when nft cannot be run or its output cannot be read; both callers then pass over their
  // nft part and go on to iptables.
  std::optional<nftRuleset> nftList() {
    auto r = exec("nft", {"-j", "list", "ruleset"});
    if (!r) return std::nullopt;
    auto rs = parseNftRuleset(r->stdout_text);
    if (!rs) return std::nullopt;
    return std::move(*rs);
  }
  // iptables that is not the nft front end (whose rules nft already sees).
  bool legacyIptables() {
    // iptables -V names its back end in parentheses, "(legacy)" or "(nf_tables)".
    auto v = exec("iptables", {"-V"});
    return v && v->stdout_text.find("legacy") != std::string::npos;
  }
  base::Error clearNft(const nftRuleset& rs) {
    base::Error first;
    auto keep = [&](base::Error e) {
      if (e && !first) first = std::move(e);
    };
    // Looks in each table that holds a chain of our name, whatever rules the caller passed. Within
    // it, jumps are deleted by handle, and a handle stays valid when other rules go.
    for (const auto& [key, c] : rs.chains) {
      if (c.name != kTenantChain) continue;
      for (const auto& [okey, other] : rs.chains) {
        if (other.family != c.family || other.table != c.table) continue;
        for (size_t i = 0; i < other.rules.size(); ++i) {
          if (jumpTarget(other.rules[i]) != kTenantChain || other.handles[i] < 0) continue;
          keep(exec("nft", {"delete", "rule", c.family, c.table, other.name, "handle",
                            std::to_string(other.handles[i])})
                   .error());
        }
      }
      // nft refuses to delete a chain that still holds rules or is a jump's target, so the order
      // is jumps, contents, chain.
      keep(exec("nft", {"flush", "chain", c.family, c.table, kTenantChain}).error());
      keep(exec("nft", {"delete", "chain", c.family, c.table, kTenantChain}).error());
    }
    return first;
  }
  // Our chain in c's table with an accept per rule and range that fits the
  // table's family, and a jump to it first in c. False when none fits.
  base::Result<bool> openNftChain(const nftChain& c, const std::vector<TenantFirewallRule>& rules) {
    std::vector<std::vector<std::string>> accepts;
    for (const auto& r : rules) {
      const bool v6 = r.Local.Is6() && !r.Local.Is4In6();
      if ((c.family == "ip" && v6) || (c.family == "ip6" && !v6)) continue;
      const std::string fam = v6 ? "ip6" : "ip";
      for (const auto& p : r.Remote) {
        // Source and destination in one rule must be of the same family, so ranges of the other
        // one are passed over.
        if ((p.Addr().Is6() && !p.Addr().Is4In6()) != v6) continue;
        accepts.push_back({"add", "rule", c.family, c.table, kTenantChain, "iifname", r.Interface, fam, "saddr",
                           p.Masked().String(), fam, "daddr", r.Local.Unmap().String(), "accept"});
      }
    }
    if (accepts.empty()) return false;
    // Adding a chain that exists is no error in nft, so two dropping input chains in one table
    // share ours.
    if (auto e = exec("nft", {"add", "chain", c.family, c.table, kTenantChain}).error()) return e;
    for (const auto& a : accepts) {
      if (auto e = exec("nft", a).error()) return e;
    }
    // The jump goes in last, once the accepts are in place, and "insert" puts it at the head of c,
    // before the rules that drop. iifname compares the name, so the rule still fits an interface
    // that is recreated.
    for (const auto& ifname : interfaces(rules)) {
      if (auto e = exec("nft", {"insert", "rule", c.family, c.table, c.name, "iifname", ifname, "jump", kTenantChain})
                       .error()) {
        return e;
      }
    }
    return true;
  }
  base::Error openLegacy(const std::vector<TenantFirewallRule>& rules) {
    (void)exec("iptables", {"-w", "5", "-N", kTenantChainLegacy});  // may exist
    // Emptying the chain matters when -N found it already there: old accepts would otherwise stay
    // next to the new ones.
    if (auto e = exec("iptables", {"-w", "5", "-F", kTenantChainLegacy}).error()) return e;
    for (const auto& r : rules) {
      // iptables filters IPv4 only, so IPv6 addresses and ranges are left out.
      if (!r.Local.Unmap().Is4()) continue;
      for (const auto& p : r.Remote) {
        if (!p.Addr().Unmap().Is4()) continue;
        if (auto e = exec("iptables", {"-w", "5", "-A", kTenantChainLegacy, "-i", r.Interface, "-s",
                                       p.Masked().String(), "-d", r.Local.Unmap().String(), "-j", "ACCEPT"})
                         .error()) {
          return e;
        }
      }
    }
    // Position 1 puts the jump ahead of the host's own INPUT rules.
    for (const auto& ifname : interfaces(rules)) {
      if (auto e = exec("iptables", {"-w", "5", "-I", "INPUT", "1", "-i", ifname, "-j", kTenantChainLegacy}).error()) {
        return e;
      }
    }
    return {};
  }

  base::CommandRunner run_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace

std::shared_ptr<Controller> NewLinuxController(base::CommandRunner runner, std::chrono::nanoseconds timeout) {
  return std::make_shared<linuxController>(std::move(runner), timeout);
}

IPHelper HostIPHelper() { return {}; }
std::shared_ptr<Controller> NewController() { return NewLinuxController(); }

}  // namespace rodiravo::netctl
