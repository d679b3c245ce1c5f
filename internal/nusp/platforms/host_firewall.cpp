#include "internal/nusp/platforms/host_firewall.hpp"

#include <map>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/collector.hpp"
#include "internal/nusp/platforms/message_paths.hpp"
#include "internal/nusp/platforms/openwrt_firewall.hpp"

namespace rodiravo::nusp::platforms {

namespace {

using base::TrimSpace;

// A decimal number of at most 9 digits, or -1.
int64_t plainDecimal(std::string_view t) {
  if (t.empty() || t.size() > 9) return -1;
  int64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

base::Error runIPTables(const base::Context& ctx, const base::CommandRunner& runner,
                        const std::vector<std::string>& args) {
  auto out = runner(ctx, "iptables", args, {});
  if (!out) return out.error();
  return {};
}

struct ruleRef {
  std::string table, chain;
  const iptablesChain* live = nullptr;
};

// The chain of a rule path in the listing; ErrPathNotFound beyond it.
base::Result<ruleRef> chainAt(const std::vector<iptablesChain>& chains, int chain) {
  if (chain < 1 || size_t(chain) > chains.size()) return base::Unexpected(ErrPathNotFound);
  const iptablesChain& c = chains[size_t(chain - 1)];
  const size_t slash = c.name.find('/');
  if (slash == std::string::npos) return base::Unexpected(ErrPathNotFound);
  return ruleRef{c.name.substr(0, slash), c.name.substr(slash + 1), &c};
}

}  // namespace

std::vector<std::string> splitSavedRuleWords(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  bool inWord = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size()) {
        cur += line[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (inWord) words.push_back(std::move(cur));
      cur.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '"') {
      quoted = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      cur += line[++i];
    } else {
      cur += c;
    }
  }
  if (inWord) words.push_back(std::move(cur));
  return words;
}

std::pair<int, int> parseIPTablesPort(std::string_view text) {
  std::vector<std::string> pieces;
  std::string cur;
  for (char c : text) {
    if (c == ':' || c == '-') {
      if (!cur.empty()) pieces.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) pieces.push_back(std::move(cur));
  if (pieces.empty()) return {0, 0};
  auto num = [](const std::string& p) {
    int64_t n = plainDecimal(p);
    return n < 0 ? 0 : int(n);
  };
  const int first = num(pieces[0]);
  return {first, pieces.size() > 1 ? num(pieces[1]) : first};
}

int iptablesIPVersion(const iptablesRule& r) {
  return r.source.find(':') != std::string::npos || r.dest.find(':') != std::string::npos ? 6 : 4;
}

std::vector<iptablesChain> parseIPTablesSave(std::string_view text) {
  std::vector<iptablesChain> chains;
  std::map<std::string, size_t> index;
  std::string table = "filter";
  for (const auto& rawLine : base::Split(text, "\n")) {
    const std::string line(TrimSpace(rawLine));
    if (base::HasPrefix(line, "*")) {
      table = line.substr(1);
      continue;
    }
    const auto words = splitSavedRuleWords(line);
    if (words.size() < 3 || words[0] != "-A") continue;
    const std::string key = table + "/" + words[1];
    auto [it, fresh] = index.try_emplace(key, chains.size());
    if (fresh) chains.push_back({key, {}});
    iptablesRule r;
    r.raw = line;
    for (size_t i = 2; i < words.size(); ++i) {
      const std::string& w = words[i];
      const bool known = w == "-p" || w == "-s" || w == "-d" || w == "-j" || w == "--sport" ||
                         w == "--source-port" || w == "--dport" || w == "--destination-port";
      if (!known) continue;
      const std::string v = i + 1 < words.size() ? words[++i] : std::string();
      if (w == "-p") r.protocol = v;
      if (w == "-s") r.source = v;
      if (w == "-d") r.dest = v;
      if (w == "-j") r.target = v;
      if (w == "--sport" || w == "--source-port") std::tie(r.sourcePort, r.sourcePortMax) = parseIPTablesPort(v);
      if (w == "--dport" || w == "--destination-port") std::tie(r.destPort, r.destPortMax) = parseIPTablesPort(v);
    }
    chains[it->second].rules.push_back(std::move(r));
  }
  return chains;
}

void collectHostFirewallStatic(const base::Context& ctx, const base::CommandRunner& runner, Message* msg) {
  if (!runner || !msg) return;
  auto out = runner(ctx, "iptables-save", {}, {});
  if (!out) {
    if (!isMissingTool(out.error())) logCollectorError("firewall.iptables-save", out.error());
    return;
  }
  if (out->stdout_text.empty()) return;
  const auto chains = parseIPTablesSave(out->stdout_text);
  Message& m = *msg;
  appendField(m, "Device.Firewall.Enable", Bool(true));
  appendField(m, "Device.Firewall.Type", String("Stateful"));
  appendField(m, "Device.Firewall.Config", String("Advanced"));
  appendField(m, "Device.Firewall.ChainNumberOfEntries", Uint(chains.size()));
  for (size_t i = 0; i < chains.size(); ++i) {
    const std::string cp = base::Sprintf("Device.Firewall.Chain.%d.", i + 1);
    const iptablesChain& c = chains[i];
    appendField(m, cp + "Enable", Bool(true));
    appendField(m, cp + "Name", String(c.name));
    appendField(m, cp + "Creator", String("Other"));
    appendField(m, cp + "RuleNumberOfEntries", Uint(c.rules.size()));
    for (size_t j = 0; j < c.rules.size(); ++j) {
      const iptablesRule& r = c.rules[j];
      const std::string rp = cp + base::Sprintf("Rule.%d.", j + 1);
      appendField(m, rp + "Enable", Bool(true));
      appendField(m, rp + "Status", String("Enabled"));
      appendField(m, rp + "Order", String(std::to_string(j + 1)));
      appendField(m, rp + "Description", String(std::string_view(r.raw).substr(0, 256)));
      appendField(m, rp + "Target", String(mapFirewallTarget(r.target)));
      appendField(m, rp + "Protocol", Int(mapFirewallProtocol(r.protocol)));
      appendField(m, rp + "IPVersion", Int(iptablesIPVersion(r)));
      auto addr = [&](const std::string& text, const char* ipLeaf, const char* maskLeaf) {
        if (text.empty() || text == "0.0.0.0/0") return;
        auto [ip, mask] = splitFirewallCIDR(text);
        appendField(m, rp + ipLeaf, String(ip));
        if (!mask.empty()) appendField(m, rp + maskLeaf, String(mask));
      };
      addr(r.source, "SourceIP", "SourceMask");
      addr(r.dest, "DestIP", "DestMask");
      appendField(m, rp + "SourcePort", Int(r.sourcePort));
      appendField(m, rp + "SourcePortRangeMax", Int(r.sourcePortMax));
      appendField(m, rp + "DestPort", Int(r.destPort));
      appendField(m, rp + "DestPortRangeMax", Int(r.destPortMax));
      appendField(m, rp + "Log", Bool(base::ToUpper(r.target) == "LOG"));
    }
  }
}

std::tuple<int, int, std::string, bool> parseFirewallRulePath(std::string_view path) {
  constexpr std::string_view kPrefix = "Device.Firewall.Chain.";
  if (base::HasPrefix(path, kPrefix)) path.remove_prefix(kPrefix.size());
  while (!path.empty() && path.front() == '.') path.remove_prefix(1);
  while (!path.empty() && path.back() == '.') path.remove_suffix(1);
  const auto pieces = base::Split(path, ".");
  if (pieces.size() < 3 || pieces[1] != "Rule") return {0, 0, "", false};
  const int64_t chain = plainDecimal(pieces[0]), rule = plainDecimal(pieces[2]);
  if (chain < 1 || rule < 1) return {0, 0, "", false};
  return {int(chain), int(rule), pieces.size() > 3 ? pieces[3] : std::string(), true};
}

base::Result<std::string> normalizeFirewallTarget(std::string_view text) {
  const std::string t = base::ToLower(TrimSpace(text));
  if (t.empty()) return base::Unexpected(base::Error::New("firewall target is required"));
  for (const char* k : {"accept", "drop", "reject", "return", "log"}) {
    if (t == k) return base::ToUpper(t);
  }
  return base::Unexpected(ErrPathUnsupported);
}

base::Result<std::string> normalizeFirewallProtocol(std::string_view text) {
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"", ""},           {"0", ""},           {"-1", ""},         {"all", ""},      {"any", ""},
      {"1", "icmp"},      {"icmp", "icmp"},    {"2", "igmp"},      {"igmp", "igmp"}, {"6", "tcp"},
      {"tcp", "tcp"},     {"17", "udp"},       {"udp", "udp"},     {"47", "gre"},    {"gre", "gre"},
      {"50", "esp"},      {"esp", "esp"},      {"51", "ah"},       {"ah", "ah"},     {"58", "icmpv6"},
      {"icmpv6", "icmpv6"}, {"ipv6-icmp", "icmpv6"}, {"89", "ospf"}, {"ospf", "ospf"}, {"132", "sctp"},
      {"sctp", "sctp"}};
  const std::string t = base::ToLower(TrimSpace(text));
  if (auto it = kNames.find(t); it != kNames.end()) return it->second;
  // Leading zeros are allowed, so long runs of them must not overflow.
  std::string_view digits = t;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (const int64_t n = plainDecimal(digits); n >= 0 && n <= 255) return std::to_string(n);
  return base::Unexpected(base::Errorf("invalid firewall protocol %q", text));
}

base::Result<std::string> normalizeFirewallPort(std::string_view text) {
  const std::string t = base::ToLower(TrimSpace(text));
  if (t.empty() || t == "0" || t == "all" || t == "any") return std::string();
  std::string_view digits = t;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (const int64_t n = plainDecimal(digits); n >= 1 && n <= 65535) return std::to_string(n);
  return base::Unexpected(base::Errorf("invalid firewall port %q", text));
}

base::Result<std::string> normalizeFirewallAddress(std::string_view text) {
  const std::string t(TrimSpace(text));
  const std::string low = base::ToLower(t);
  for (const char* any : {"", "::", "::/0", "all", "any", "0.0.0.0", "0.0.0.0/0"}) {
    if (low == any) return std::string();
  }
  bool bad = t[0] == '-';
  for (unsigned char c : t) bad = bad || c <= ' ' || c == 0x7f;
  if (bad) return base::Unexpected(base::Errorf("invalid firewall address %q", text));
  return t;
}

base::Result<std::pair<std::string, std::string>> firewallLeafArgument(std::string_view leaf, const Value& value) {
  const std::string text = ValueToString(value);
  auto with = [](const char* option, base::Result<std::string> arg) -> base::Result<std::pair<std::string, std::string>> {
    if (!arg) return base::Unexpected(arg.error());
    return std::pair<std::string, std::string>{option, *arg};
  };
  if (leaf == "SourceIP") return with("-s", normalizeFirewallAddress(text));
  if (leaf == "DestIP") return with("-d", normalizeFirewallAddress(text));
  if (leaf == "Protocol") return with("-p", normalizeFirewallProtocol(text));
  if (leaf == "SourcePort") return with("--sport", normalizeFirewallPort(text));
  if (leaf == "DestPort") return with("--dport", normalizeFirewallPort(text));
  if (leaf == "Target") return with("-j", normalizeFirewallTarget(text));
  if (leaf == "Enable") return std::pair<std::string, std::string>{};
  return base::Unexpected(ErrPathUnsupported);
}

std::vector<std::string> replaceCLIOption(std::vector<std::string> args, const std::string& option,
                                          const std::string& argument) {
  if (option.empty()) return args;
  auto it = std::find(args.begin(), args.end(), option);
  if (it == args.end()) {
    if (!argument.empty()) {
      args.push_back(option);
      args.push_back(argument);
    }
    return args;
  }
  const size_t at = size_t(it - args.begin());
  if (!argument.empty()) {
    if (at + 1 < args.size()) {
      args[at + 1] = argument;
    } else {
      args.push_back(argument);
    }
  } else {
    args.erase(args.begin() + long(at), args.begin() + long(std::min(at + 2, args.size())));
  }
  return args;
}

base::Result<std::vector<iptablesChain>> liveIPTablesChains(const base::Context& ctx, const base::CommandRunner& runner) {
  auto out = runner(ctx, "iptables-save", {}, {});
  if (!out) return base::Unexpected(out.error());
  return parseIPTablesSave(out->stdout_text);
}

base::Error setHostFirewallRule(const base::Context& ctx, const base::CommandRunner& runner, std::string_view path,
                                const Value& value) {
  auto [chainNo, ruleNo, leaf, ok] = parseFirewallRulePath(TrimSpace(path));
  if (!ok) return ErrPathUnsupported;
  auto chains = liveIPTablesChains(ctx, runner);
  if (!chains) return chains.error();
  auto ref = chainAt(*chains, chainNo);
  if (!ref) return ref.error();
  if (size_t(ruleNo) > ref->live->rules.size()) return ErrPathNotFound;
  const std::string number = std::to_string(ruleNo);
  if (leaf == "Enable") {
    // There is no disabled state: switching a rule off deletes it.
    if (value.AsBool()) return {};
    return runIPTables(ctx, runner, {"-t", ref->table, "-D", ref->chain, number});
  }
  const auto words = splitSavedRuleWords(ref->live->rules[size_t(ruleNo - 1)].raw);
  if (words.size() < 3) return base::Error::New("invalid live iptables rule");
  std::vector<std::string> args = {"-t", ref->table, "-R", ref->chain, number};
  args.insert(args.end(), words.begin() + 2, words.end());
  auto arg = firewallLeafArgument(leaf, value);
  if (!arg) return arg.error();
  args = replaceCLIOption(std::move(args), arg->first, arg->second);
  return runIPTables(ctx, runner, args);
}

base::Error deleteHostFirewallRuleAt(const base::Context& ctx, const base::CommandRunner& runner, std::string_view raw) {
  std::string_view path = TrimSpace(raw);
  if (!path.empty() && path.back() == '.') path.remove_suffix(1);
  auto [chainNo, ruleNo, leaf, ok] = parseFirewallRulePath(path);
  if (!ok || !leaf.empty()) return ErrPathUnsupported;
  auto chains = liveIPTablesChains(ctx, runner);
  if (!chains) return chains.error();
  auto ref = chainAt(*chains, chainNo);
  if (!ref) return ref.error();
  if (size_t(ruleNo) > ref->live->rules.size()) return ErrPathNotFound;
  return runIPTables(ctx, runner, {"-t", ref->table, "-D", ref->chain, std::to_string(ruleNo)});
}

base::Result<std::vector<std::string>> addHostFirewallRuleTo(const base::Context& ctx, const base::CommandRunner& runner,
                                                             std::string_view objectPath, const MessagePtr& message) {
  constexpr std::string_view kHead = "Device.Firewall.Chain.", kTail = ".Rule.";
  if (!base::HasPrefix(objectPath, kHead) || !base::HasSuffix(objectPath, kTail) ||
      objectPath.size() < kHead.size() + kTail.size()) {
    return base::Unexpected(ErrPathUnsupported);
  }
  const int64_t chainNo = plainDecimal(objectPath.substr(kHead.size(), objectPath.size() - kHead.size() - kTail.size()));
  if (chainNo < 1) return base::Unexpected(ErrPathUnsupported);
  auto chains = liveIPTablesChains(ctx, runner);
  if (!chains) return base::Unexpected(chains.error());
  auto ref = chainAt(*chains, int(chainNo));
  if (!ref) return base::Unexpected(ref.error());
  std::vector<std::string> args = {"-t", ref->table, "-A", ref->chain};
  if (message) {
    for (const auto& f : message->Fields()) {
      const size_t dot = f.Path.rfind('.');
      const std::string leaf = dot == std::string::npos ? f.Path : f.Path.substr(dot + 1);
      auto arg = firewallLeafArgument(leaf, f.Val);
      if (!arg) return base::Unexpected(arg.error());
      if (!arg->first.empty() && !arg->second.empty()) {
        args.push_back(arg->first);
        args.push_back(arg->second);
      }
    }
  }
  if (std::find(args.begin(), args.end(), "-j") == args.end()) {
    args.push_back("-j");
    args.push_back("ACCEPT");
  }
  if (auto err = runIPTables(ctx, runner, args)) return base::Unexpected(err);
  return std::vector<std::string>{
      base::Sprintf("Device.Firewall.Chain.%d.Rule.%d.", chainNo, ref->live->rules.size() + 1)};
}

}  // namespace rodiravo::nusp::platforms
