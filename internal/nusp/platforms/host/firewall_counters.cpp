/*
 * Reads packet and byte counters per firewall rule by running iptables-save, or nft if that gives
 * nothing, and turns either output into the same list of rule records. Both parsers number the
 * rules within their table and chain, then build a hashed key and a readable name from what
 * identifies the rule. topFirewallRules removes repeated keys, limits the list and groups it by
 * table and chain. The commands go through a runner the caller passes in, with runBounded as one
 * that limits time and output.
 */
#include "internal/nusp/platforms/host/firewall_counters.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/base/command.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::nusp::platforms {

namespace {

// Never destroyed: the traffic telemetry sampler's thread may still match
// with them while the program's statics are destroyed at exit.
const RE2& ruleLineRe() {
  // The groups are packets, bytes, chain and the rest of the rule. "[12:3400] -A INPUT -p tcp -j
  // ACCEPT" gives 12, 3400, INPUT and "-p tcp -j ACCEPT".
  static const RE2& re = *new RE2(R"(^\[(\d+):(\d+)\]\s+-A\s+(\S+)\s*(.*)$)");
  return re;
}
const RE2& commentRe() {
  // The first group takes a quoted comment, in which an escaped quote does not end the text; the
  // second takes a bare word. At most one of them is filled.
  static const RE2& re = *new RE2(R"re(--comment\s+(?:"((?:[^"\\]|\\.)*)"|(\S+)))re");
  return re;
}
const RE2& targetRe() {
  // The option must start the text or follow a blank, so the tail of a longer word ending in "-j"
  // does not match.
  static const RE2& re = *new RE2(R"((?:^|\s)-[jg]\s+(\S+))");
  return re;
}
// Compiled at start, as the patterns are shared read-only afterwards.
[[maybe_unused]] const bool kCompiled = (ruleLineRe(), commentRe(), targetRe(), true);

// The patterns pass digits only, so the one failure left is a number too large for 64 bits, which
// leaves v at 0.
uint64_t parseU64(re2::StringPiece s) {
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v, 10);
  return v;
}

std::string ordinalKey(std::string_view table, std::string_view chain) {
  return std::string(table) + "/" + std::string(chain);
}

}  // namespace

base::Result<std::string> runBounded(const base::Context& ctx, const std::string& name,
                                     const std::vector<std::string>& args) {
  return runBoundedWithin(ctx, name, args, std::chrono::seconds(5));
}

base::Result<std::string> runBoundedWithin(const base::Context& ctx, const std::string& name,
                                           const std::vector<std::string>& args, std::chrono::nanoseconds limit) {
  // A program that is not installed ends here with an error, before anything is started.
  auto path = base::LookPath(name);
  if (!path) return base::Unexpected(path.error());
  base::CommandOptions o;
  o.timeout = std::chrono::duration_cast<decltype(o.timeout)>(limit);
  o.output_cap = kFirewallOutputCap;
  auto out = base::RunCommand(ctx, *path, args, o);
  if (!out) return base::Unexpected(out.error());
  return std::move(out->stdout_text);
}

std::pair<std::vector<firewallRuleCounter>, std::string> readFirewallRuleCounters(const base::Context& ctx,
                                                                                  const boundedRunner& run) {
  auto legacy = run(ctx, "iptables-save", {"-c"});
  // Any output at all settles the source: a dump without a single counted rule still returns
  // "iptables" with an empty list, and nft is not tried.
  if (legacy && !legacy->empty()) return {topFirewallRules(parseIPTablesSaveCounters(*legacy)), "iptables"};
  auto nft = run(ctx, "nft", {"-j", "list", "ruleset"});
  if (!nft || nft->empty()) return {{}, "none"};
  return {topFirewallRules(parseNFTJSONCounters(*nft)), "nftables"};
}

std::vector<firewallRuleCounter> parseIPTablesSaveCounters(std::string_view dump) {
  std::vector<firewallRuleCounter> out;
  std::map<std::string, int> ordinals;
  std::string table;
  while (!dump.empty()) {
    size_t nl = dump.find('\n');
    // Without a final newline nl is npos, so the last line takes all that is left and the dump
    // becomes empty, which ends the loop.
    std::string_view line = dump.substr(0, nl);
    dump = nl == std::string_view::npos ? std::string_view() : dump.substr(nl + 1);
    // An overlong line ends the parse, but the rules read before it are kept.
    if (line.size() > kFirewallMaxLine) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::TrimSpace(line);
    if (!line.empty() && line[0] == '*') {
      // A line such as "*filter" names the table for the rules that follow, until the next such
      // line.
      table = std::string(line.substr(1));
      continue;
    }
    // Cheap tests first: the patterns cannot match without these.
    if (line.empty() || line[0] != '[') continue;
    re2::StringPiece pk, by, chain, rest;
    if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), ruleLineRe(), &pk, &by, &chain, &rest)) continue;
    std::string_view chainV(chain.data(), chain.size()), restV(rest.data(), rest.size());
    // Counted for rules with a comment too, so "INPUT #3" is the third matched rule of its chain
    // and not the third unnamed one.
    int ordinal = ++ordinals[ordinalKey(table, chainV)];
    re2::StringPiece quoted, word;
    std::string comment;
    if (rest.find("--comment") != re2::StringPiece::npos && RE2::PartialMatch(rest, commentRe(), &quoted, &word)) {
      auto q = base::TrimSpace(std::string_view(quoted.data(), quoted.size()));
      comment = std::string(q.empty() ? base::TrimSpace(std::string_view(word.data(), word.size())) : q);
    }
    re2::StringPiece target;
    RE2::PartialMatch(rest, targetRe(), &target);
    firewallRuleCounter r;
    // The identity is the rule text without its counters, so the key stays the same from one
    // reading to the next while the numbers grow.
    r.Key = firewallRuleKey(table, chainV, comment, restV);
    r.Table = table;
    r.Chain = std::string(chainV);
    r.Name = cleanFirewallRuleName(comment, chainV, ordinal);
    r.Target = std::string(target.data(), target.size());
    r.Packets = parseU64(pk);
    r.Bytes = parseU64(by);
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

// A JSON text member, or nullopt for another type.
std::optional<std::string> textOf(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Gives nullopt for a missing member, a fraction, a text or a negative number, so a bad counter is
// not mistaken for zero.
std::optional<uint64_t> unsignedOf(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  int64_t v = it->get<int64_t>();
  if (v < 0) return std::nullopt;
  return uint64_t(v);
}

// Never destroyed, like the patterns above: the sampler's thread may still
// parse a dump at exit.
const std::map<std::string, std::string, std::less<>>& verdicts() {
  static const auto& table = *new std::map<std::string, std::string, std::less<>>{
      {"accept", "ACCEPT"}, {"drop", "DROP"}, {"reject", "REJECT"}, {"return", "RETURN"},
      {"dnat", "DNAT"}, {"snat", "SNAT"}, {"masquerade", "MASQUERADE"}, {"redirect", "REDIRECT"}};
  return table;
}

}  // namespace

std::vector<firewallRuleCounter> parseNFTJSONCounters(std::string_view dump) {
  std::vector<firewallRuleCounter> out;
  std::map<std::string, int> ordinals;
  // Item by item: a large ruleset is never held whole as a document.
  const base::Error err = base::ForEachJSONArrayElement(dump, "nftables", 64, [&](size_t, const nlohmann::json& item) {
    // An empty error means "go on": items that are not rules, such as tables and chains, are
    // passed over without ending the walk.
    if (!item.is_object()) return base::Error();
    auto ruleIt = item.find("rule");
    if (ruleIt == item.end() || !ruleIt->is_object()) return base::Error();
    const auto& rule = *ruleIt;
    // A member of the wrong type makes the rule undecodable.
    auto family = rule.contains("family") ? textOf(rule, "family") : std::optional<std::string>("");
    auto tableName = rule.contains("table") ? textOf(rule, "table") : std::optional<std::string>("");
    auto chain = rule.contains("chain") ? textOf(rule, "chain") : std::optional<std::string>("");
    auto comment = rule.contains("comment") ? textOf(rule, "comment") : std::optional<std::string>("");
    std::optional<int64_t> handle = 0;
    if (auto h = rule.find("handle"); h != rule.end()) {
      // A handle above INT64_MAX would not fit the signed type, so it is treated like a wrong
      // type. A missing handle stays 0.
      handle = h->is_number_integer() && !(h->is_number_unsigned() && h->get<uint64_t>() > uint64_t(INT64_MAX))
                   ? std::optional<int64_t>(h->get<int64_t>())
                   : std::nullopt;
    }
    auto exprIt = rule.find("expr");
    bool exprOK = exprIt == rule.end() || exprIt->is_null() || exprIt->is_array();
    if (!family || !tableName || !chain || !comment || !handle || !exprOK) return base::Error();
    bool exprItemsOK = true;
    std::string target;
    std::optional<std::pair<uint64_t, uint64_t>> counter;
    if (exprIt != rule.end() && exprIt->is_array()) {
      // Statements are read in order, and a later verdict or counter replaces an earlier one.
      for (const auto& st : *exprIt) {
        if (!st.is_object()) {
          exprItemsOK = false;
          break;
        }
        for (const auto& [name, val] : st.items()) {
          if (name == "jump" || name == "goto") {
            if (val.is_object()) {
              if (auto t = textOf(val, "target")) target = *t;
            }
          } else if (auto v = verdicts().find(name); v != verdicts().end()) {
            target = v->second;
          } else if (name == "counter" && val.is_object()) {
            auto p = unsignedOf(val, "packets"), b = unsignedOf(val, "bytes");
            if (p && b) counter = std::pair{*p, *b};
          }
        }
      }
    }
    // A rule without a counter has nothing to report. It leaves before the numbering, so ordinals
    // count just the rules that are returned.
    if (!exprItemsOK || !counter) return base::Error();
    // Gives a name such as "inet filter"; trimming removes the stray blank when either part is
    // empty.
    std::string table(base::TrimSpace(*family + " " + *tableName));
    int ordinal = ++ordinals[ordinalKey(table, *chain)];
    firewallRuleCounter r;
    // The handle identifies the rule here, in place of the rule text used for iptables.
    r.Key = firewallRuleKey(table, *chain, *comment, std::to_string(*handle));
    r.Table = table;
    r.Chain = *chain;
    r.Name = cleanFirewallRuleName(*comment, *chain, ordinal);
    r.Target = target;
    r.Packets = counter->first;
    r.Bytes = counter->second;
    out.push_back(std::move(r));
    return base::Error();
  });
  // A dump that is no ruleset as a whole gives no rules, as before it was read.
  if (err) return {};
  return out;
}

// A 32-bit FNV-1a hash over the four parts. A change to their order or to the separator would give
// every rule a new key.
std::string firewallRuleKey(std::string_view table, std::string_view chain, std::string_view comment,
                            std::string_view identity) {
  uint32_t h = 2166136261u;
  auto mix = [&h](std::string_view s) {
    // Read as unsigned, because a negative char would be sign-extended and change the upper bits
    // of the hash.
    for (unsigned char c : s) {
      h ^= c;
      h *= 16777619u;
    }
  };
  // The length is given because a view built from the bare literal would be empty. The zero byte
  // keeps "ab" with "c" apart from "a" with "bc".
  const std::string_view zero("\0", 1);
  mix(table);
  mix(zero);
  mix(chain);
  mix(zero);
  mix(comment);
  mix(zero);
  mix(identity);
  return base::Sprintf("fw-%08x", h);
}

std::string cleanFirewallRuleName(std::string_view comment, std::string_view chain, int ordinal) {
  std::string_view s = base::TrimSpace(comment);
  // The forms with a blank come first so that the blank goes too: "!fw3: Allow-DNS" becomes
  // "Allow-DNS". A comment of just "!fw4: " is trimmed, then stripped to nothing, and falls back
  // to the chain name and ordinal.
  for (std::string_view p : {"!fw3: ", "!fw4: ", "!fw3:", "!fw4:"}) {
    if (base::HasPrefix(s, p)) s.remove_prefix(p.size());
  }
  if (!s.empty() && s != "!fw3" && s != "!fw4") return std::string(s);
  return base::Sprintf("%s #%d", chain, ordinal);
}

std::vector<firewallRuleCounter> topFirewallRules(std::vector<firewallRuleCounter> rules) {
  std::vector<firewallRuleCounter> out;
  std::set<std::string> seen;
  for (auto& r : rules) {
    // The first rule with a key wins. The set stores its own copy of the key before the rule is
    // moved away.
    if (seen.insert(r.Key).second) out.push_back(std::move(r));
  }
  auto generated = [](const firewallRuleCounter& r) { return r.Name.find(" #") != std::string::npos; };
  // Named rules come before generated names such as "INPUT #3", and within each group the busier
  // rule comes first. This order decides what the limit below cuts off.
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    bool ga = generated(a), gb = generated(b);
    if (ga != gb) return !ga;
    return a.Packets > b.Packets;
  });
  if (out.size() > kFirewallMaxRules) out.resize(kFirewallMaxRules);
  // Grouping comes after the cut so that it does not affect which rules survive. The sort is
  // stable, so within a chain named and busy rules stay in front.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.Table != b.Table) return a.Table < b.Table;
    return a.Chain < b.Chain;
  });
  return out;
}

}  // namespace rodiravo::nusp::platforms
