/*
 * Turns a NATPlan into firewall rules for iptables, nft, OpenWrt's fw4 table or pf, and takes them
 * out again. EnableNAT validates the plan, switches forwarding on for an exit, then calls
 * applyRules; the NATState it returns carries the old forwarding value and any pf token, which
 * DisableNAT needs to undo the work. EnsureNAT checks the same state later and runs applyRules
 * again if rules are gone. Rule text is built by functions that touch nothing, and because
 * install, check and removal derive it from the same plan, a plan must not change while its rules
 * are in place.
 */
#include "internal/exitnode/nat.hpp"

#include <re2/re2.h>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::exitnode {

// DetectBackend wraps this with the OS name, while enableForwarding returns it bare.
const base::Error& ErrNotSupported = base::Error::Sentinel("not supported on this platform");

namespace {

constexpr const char* kIPForward = "/proc/sys/net/ipv4/ip_forward";
constexpr const char* kPfctl = "/sbin/pfctl";
constexpr const char* kSysctl = "/usr/sbin/sysctl";

// Testing the function first keeps an unset Exists from throwing std::bad_function_call.
bool exists(const Host& h, const std::string& p) { return h.Exists && h.Exists(p); }

// The text goes in as it is, so it must not hold a quote itself.
std::string q(const std::string& s) { return "\"" + s + "\""; }

std::string comment(const NATPlan& p) { return "comment " + q(PlanTag(p)); }

std::vector<std::string> sourceTexts(const NATPlan& p) {
  std::vector<std::string> out;
  for (const auto& s : p.Sources) out.push_back(s.Masked().String());
  return out;
}

Cmd nftScript(std::string script) { return Cmd{"nft", {"-f", "-"}, std::move(script)}; }

// Builds "-t nat -A POSTROUTING ..." from a rule. The position 1 belongs to -I alone; -C and -D
// must repeat the rule's own arguments to match it.
std::vector<std::string> iptArgs(const IPTRule& r, const std::string& op, bool withPos) {
  std::vector<std::string> a{"-t", r.Table, op, r.Chain};
  if (withPos) a.push_back("1");
  a.insert(a.end(), r.Args.begin(), r.Args.end());
  return a;
}

bool iptCheck(const Host& h, const std::string& bin, const IPTRule& r) {
  return !h.Run(Cmd{bin, iptArgs(r, "-C", false), ""}).err;
}

// Deletes by rule text and checks with -C before each -D, so an absent rule is no error. Up to
// four copies of a rule are removed. A failed delete ends the work on that rule only; the first
// error is kept and the remaining rules are still tried.
base::Error iptRemove(const Host& h, const NATPlan& p) {
  std::string bin = iptablesBin(h);
  base::Error first;
  for (const auto& r : IPTablesRules(p)) {
    for (int i = 0; i < 4; ++i) {
      if (!iptCheck(h, bin, r)) break;
      auto d = h.Run(Cmd{bin, iptArgs(r, "-D", false), ""});
      if (d.err) {
        if (!first) first = d.err;
        break;
      }
    }
  }
  return first;
}

// ok tells a table that could not be listed from one that holds no tagged rules; both give 0.
int countHandles(const Host& h, const NATPlan& p, bool& ok) {
  auto r = h.Run(Cmd{"nft", {"-a", "list", "table", "inet", "fw4"}, ""});
  ok = !r.err;
  if (!ok) return 0;
  return static_cast<int>(ParseNftHandles(r.output, PlanTag(p)).size());
}

// How closely this looks depends on the backend: iptables checks each rule, nft only that the
// plan's table exists, fw4 the number of tagged rules, and pf that the anchor holds some nat rule.
bool rulesPresent(const Host& h, const NATState& st) {
  const NATPlan& p = st.Plan;
  if (p.Backend == kBackendIPTables) {
    std::string bin = iptablesBin(h);
    for (const auto& r : IPTablesRules(p)) {
      if (!iptCheck(h, bin, r)) return false;
    }
    return true;
  }
  if (p.Backend == kBackendNft) {
    return !h.Run(Cmd{"nft", {"list", "table", "ip", PlanTable(p)}, ""}).err;
  }
  if (p.Backend == kBackendNftFW4) {
    bool ok = false;
    int n = countHandles(h, p, ok);
    if (!ok) return false;
    // Must agree with FW4Script, which writes three rules for a client and three for each source
    // of an exit: two sources make 6. Surplus copies also count as a mismatch and lead to a fresh
    // install.
    int want = p.Mode == kModeClient ? 3 : 3 * static_cast<int>(p.Sources.size());
    return n == want;
  }
  if (p.Backend == kBackendPF) {
    auto r = h.Run(Cmd{kPfctl, {"-a", kPFAnchor, "-s", "nat"}, ""});
    return !r.err && r.output.find("nat on") != std::string::npos;
  }
  return true;
}

}  // namespace

std::string PlanTag(const NATPlan& p) { return "rodiravo-" + p.Mode; }
std::string PlanTable(const NATPlan& p) { return "rodiravo_" + p.Mode; }

bool hasNft(const Host& h) {
  for (const char* p : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"}) {
    if (exists(h, p)) return true;
  }
  return false;
}

// The first path that exists wins. The bare name is the fallback, which leaves the lookup to the
// runner and tells DetectBackend that none of the paths was there.
std::string iptablesBin(const Host& h) {
  for (const char* p : {"/usr/sbin/iptables", "/sbin/iptables", "/usr/sbin/iptables-nft", "/sbin/iptables-nft"}) {
    if (exists(h, p)) return p;
  }
  return "iptables";
}

base::Result<NATBackend> DetectBackend(const Host& h) {
  if (h.OS == "linux") {
    bool nft = hasNft(h);
    // Asked before iptables, because an accept in a separate table cannot lift a drop made by
    // fw4's own forward chain; the rules have to go inside it.
    if (nft && !h.Run(Cmd{"nft", {"list", "table", "inet", "fw4"}, ""}).err) return NATBackend(kBackendNftFW4);
    if (iptablesBin(h) != "iptables") return NATBackend(kBackendIPTables);
    if (nft) return NATBackend(kBackendNft);
    return base::Error::New("neither iptables nor nft is installed");
  }
  if (h.OS == "windows" || h.OS == "darwin") return NATBackend(kBackendUserspace);
  return base::Errorf("exit-node NAT is %w (%s)", ErrNotSupported, h.OS);
}

base::Error NATPlan::validate() const {
  if (!ValidInterfaceName(Tun)) return base::Errorf("invalid tunnel interface %q", Tun);
  if (Mode == kModeExit) {
    if (!ValidInterfaceName(Uplink)) return base::Errorf("invalid uplink interface %q", Uplink);
    if (Sources.empty()) return base::Error::New("no overlay source prefixes");
    for (const auto& s : Sources) {
      // A /0 prefix is refused because it would masquerade every IPv4 source and not just the
      // overlay.
      if (!s.IsValid() || !s.Addr().Is4() || s.Bits() == 0) {
        return base::Errorf("invalid source prefix %s", s.IsValid() ? s.String() : "invalid Prefix");
      }
    }
    return {};
  }
  if (Mode == kModeClient) {
    if (!Own.Is4()) return base::Error::New("client NAT needs the device's overlay IPv4");
    return {};
  }
  return base::Errorf("unknown NAT mode %q", Mode);
}

// The one source of iptables rules for install, check and removal, so a changed argument here
// means rules installed earlier are no longer found. A client gets one rule, an exit three for
// each source.
std::vector<IPTRule> IPTablesRules(const NATPlan& p) {
  std::vector<IPTRule> out;
  if (p.Mode == kModeClient) {
    // Traffic that already carries the device's own overlay address needs no translation; whatever
    // else leaves through the tunnel takes that address on.
    out.push_back({"nat", "POSTROUTING", false, {"-o", p.Tun, "!", "-s", p.Own.String() + "/32", "-j", "MASQUERADE"}});
    return out;
  }
  for (const auto& s : sourceTexts(p)) {
    out.push_back({"nat", "POSTROUTING", false, {"-s", s, "-o", p.Uplink, "-j", "MASQUERADE"}});
    // The FORWARD rules are inserted at the top so that they come before a drop already in the
    // chain. Replies are let back in only for connections that conntrack knows.
    out.push_back({"filter", "FORWARD", true, {"-i", p.Tun, "-o", p.Uplink, "-s", s, "-j", "ACCEPT"}});
    out.push_back({"filter",
                   "FORWARD",
                   true,
                   {"-i", p.Uplink, "-o", p.Tun, "-d", s, "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-j",
                    "ACCEPT"}});
  }
  return out;
}

std::string NftTableScript(const NATPlan& p) {
  std::string t = PlanTable(p);
  // Declaring the table empty first lets the delete succeed even when there was none. nft applies
  // the whole script as one transaction, so running it again replaces the old rules without a gap.
  std::string s = base::Sprintf("table ip %s {\n}\ndelete table ip %s\ntable ip %s {\n", t, t, t);
  // Priority -5 puts this chain ahead of ordinary filter chains at 0; the postrouting chain's 100
  // is the usual place for source NAT.
  s += "\tchain forward {\n\t\ttype filter hook forward priority -5; policy accept;\n";
  if (p.Mode == kModeClient) {
    s += base::Sprintf("\t\toifname %s accept\n", q(p.Tun));
    s += base::Sprintf("\t\tiifname %s ct state established,related accept\n", q(p.Tun));
  } else {
    for (const auto& src : sourceTexts(p)) {
      s += base::Sprintf("\t\tiifname %s oifname %s ip saddr %s accept\n", q(p.Tun), q(p.Uplink), src);
      s += base::Sprintf("\t\tiifname %s oifname %s ip daddr %s ct state established,related accept\n", q(p.Uplink),
                         q(p.Tun), src);
    }
  }
  s += "\t}\n\tchain postrouting {\n\t\ttype nat hook postrouting priority 100; policy accept;\n";
  if (p.Mode == kModeClient) {
    s += base::Sprintf("\t\toifname %s ip saddr != %s masquerade\n", q(p.Tun), p.Own.String());
  } else {
    for (const auto& src : sourceTexts(p)) s += base::Sprintf("\t\toifname %s ip saddr %s masquerade\n", q(p.Uplink), src);
  }
  s += "\t}\n}\n";
  return s;
}

// Adds to the firewall's own chains instead of making a table. Each rule is inserted at the head
// of its chain, ahead of the existing ones, and ends in the plan's comment, by which
// ParseNftHandles finds it again.
std::string FW4Script(const NATPlan& p) {
  std::string c = comment(p), s;
  if (p.Mode == kModeClient) {
    s += base::Sprintf("insert rule inet fw4 forward oifname %s counter accept %s\n", q(p.Tun), c);
    s += base::Sprintf("insert rule inet fw4 forward iifname %s ct state established,related counter accept %s\n",
                       q(p.Tun), c);
    s += base::Sprintf("insert rule inet fw4 srcnat oifname %s ip saddr != %s counter masquerade %s\n", q(p.Tun),
                       p.Own.String(), c);
    return s;
  }
  for (const auto& src : sourceTexts(p)) {
    s += base::Sprintf("insert rule inet fw4 forward iifname %s oifname %s ip saddr %s counter accept %s\n", q(p.Tun),
                       q(p.Uplink), src, c);
    s += base::Sprintf(
        "insert rule inet fw4 forward iifname %s oifname %s ip daddr %s ct state established,related counter accept "
        "%s\n",
        q(p.Uplink), q(p.Tun), src, c);
    s += base::Sprintf("insert rule inet fw4 srcnat oifname %s ip saddr %s counter masquerade %s\n", q(p.Uplink), src, c);
  }
  return s;
}

std::string PFRules(const NATPlan& p) {
  std::string s;
  // The parentheses make pf follow the interface's current address, so the rule outlives an
  // address change.
  for (const auto& src : sourceTexts(p)) s += base::Sprintf("nat on %s inet from %s to any -> (%s)\n", p.Uplink, src, p.Uplink);
  return s;
}

// Remembers the last chain header and pairs it with each tagged line below. Under "chain srcnat
// {", a line ending in comment "rodiravo-exit" # handle 12 gives {srcnat, 12}. Tagged lines
// without a handle are left out, so the listing must be made with nft -a.
std::vector<NftHandle> ParseNftHandles(std::string_view listing, std::string_view tag) {
  static const RE2 chainRe(R"(^\s*chain\s+(\S+)\s*\{)");
  static const RE2 handleRe(R"(#\s*handle\s+(\d+)\s*$)");
  std::string cmt = "comment \"" + std::string(tag) + "\"";
  std::vector<NftHandle> out;
  std::string chain;
  bool seen = false;
  for (const auto& line : base::Split(listing, "\n")) {
    std::string name;
    if (RE2::PartialMatch(line, chainRe, &name)) {
      chain = name;
      seen = true;
      continue;
    }
    if (!seen || line.find(cmt) == std::string::npos) continue;
    int64_t n = 0;
    if (RE2::PartialMatch(line, handleRe, &n)) out.push_back({chain, n});
  }
  return out;
}

// Returns how many tagged rules the listing held, not how many deletes succeeded; 0 also stands
// for a table that could not be listed.
int removeFW4(const Host& h, const NATPlan& p) {
  auto r = h.Run(Cmd{"nft", {"-a", "list", "table", "inet", "fw4"}, ""});
  if (r.err) return 0;
  auto handles = ParseNftHandles(r.output, PlanTag(p));
  for (const auto& hd : handles) {
    (void)h.Run(Cmd{"nft", {"delete", "rule", "inet", "fw4", hd.Chain, "handle", std::to_string(hd.Handle)}, ""});
  }
  return static_cast<int>(handles.size());
}

// Returns the value to remember: "1" when forwarding was already on, "0" when this call switched
// it on. Only "0" makes DisableNAT switch it off again.
base::Result<std::string> enableForwarding(const Host& h) {
  if (h.OS == "linux") {
    auto cur = h.ReadFile(kIPForward);
    if (!cur) return cur.error();
    if (base::TrimSpace(*cur) == "1") return std::string("1");
    if (base::Error e = h.WriteFile(kIPForward, "1")) return e;
    return std::string("0");
  }
  if (h.OS == "darwin") {
    auto r = h.Run(Cmd{kSysctl, {"-n", "net.inet.ip.forwarding"}, ""});
    if (r.err) return r.err;
    if (base::TrimSpace(r.output) == "1") return std::string("1");
    auto w = h.Run(Cmd{kSysctl, {"-w", "net.inet.ip.forwarding=1"}, ""});
    if (w.err) return w.err;
    return std::string("0");
  }
  return ErrNotSupported;
}

base::Error restoreForwarding(const Host& h) {
  if (h.OS == "linux") return h.WriteFile(kIPForward, "0");
  if (h.OS == "darwin") return h.Run(Cmd{kSysctl, {"-w", "net.inet.ip.forwarding=0"}, ""}).err;
  return {};
}

// Can be run over a partly installed plan: iptables skips rules that are present, nft and pf
// replace their table or anchor content, and fw4 clears its tagged rules first.
base::Error applyRules(const Host& h, NATState& st) {
  const NATPlan& p = st.Plan;
  if (p.Backend == kBackendIPTables) {
    std::string bin = iptablesBin(h);
    for (const auto& r : IPTablesRules(p)) {
      if (iptCheck(h, bin, r)) continue;
      auto a = h.Run(Cmd{bin, r.Insert ? iptArgs(r, "-I", true) : iptArgs(r, "-A", false), ""});
      if (a.err) return base::Errorf("iptables: %w", a.err);
    }
    return {};
  }
  if (p.Backend == kBackendNft) {
    auto r = h.Run(nftScript(NftTableScript(p)));
    if (r.err) return base::Errorf("nft: %w", r.err);
    return {};
  }
  if (p.Backend == kBackendNftFW4) {
    // An insert adds a further copy each time, so the old set has to go first.
    removeFW4(h, p);
    auto r = h.Run(nftScript(FW4Script(p)));
    if (r.err) return base::Errorf("nft fw4: %w", r.err);
    return {};
  }
  if (p.Backend == kBackendPF) {
    if (p.Mode != kModeExit) return {};
    auto r = h.Run(Cmd{kPfctl, {"-a", kPFAnchor, "-f", "-"}, PFRules(p)});
    if (r.err) return base::Errorf("load pf anchor %s: %w", kPFAnchor, r.err);
    // pfctl -E takes a counted reference and prints its token. With a token already held, a
    // re-install asks for no second one, which leaves DisableNAT a single reference to release.
    if (st.PFToken.empty()) {
      auto e = h.Run(Cmd{kPfctl, {"-E"}, ""});
      if (e.err) return base::Errorf("enable pf: %w", e.err);
      static const RE2 tokenRe(R"((?m)^Token\s*:\s*(\d+))");
      std::string tok;
      if (RE2::PartialMatch(e.output, tokenRe, &tok)) st.PFToken = tok;
    }
    return {};
  }
  return base::Errorf("unknown NAT backend %q", p.Backend);
}

base::Result<NATState> EnableNAT(const Host& h, const NATPlan& plan) {
  if (plan.Backend == kBackendUserspace) return NATState{plan, "", ""};
  // Comes before the first change to the system, so a refused plan leaves nothing to undo.
  if (base::Error e = plan.validate()) return e;
  NATState st{plan, "", ""};
  if (plan.Mode == kModeExit) {
    auto prev = enableForwarding(h);
    if (!prev) return base::Errorf("enable IP forwarding: %w", prev.error());
    // Recorded before the rules go in, because the roll-back below reads it to restore forwarding.
    st.PrevForward = *prev;
  }
  if (base::Error e = applyRules(h, st)) {
    (void)DisableNAT(h, st);
    return e;
  }
  return st;
}

base::Error DisableNAT(const Host& h, const NATState& st) {
  const NATPlan& p = st.Plan;
  if (p.Backend == kBackendUserspace) return {};
  base::Error err;
  if (p.Backend == kBackendIPTables) {
    err = iptRemove(h, p);
  } else if (p.Backend == kBackendNft) {
    (void)h.Run(Cmd{"nft", {"delete", "table", "ip", PlanTable(p)}, ""});
  } else if (p.Backend == kBackendNftFW4) {
    removeFW4(h, p);
  } else if (p.Backend == kBackendPF) {
    err = h.Run(Cmd{kPfctl, {"-a", kPFAnchor, "-F", "all"}, ""}).err;
    if (!st.PFToken.empty()) (void)h.Run(Cmd{kPfctl, {"-X", st.PFToken}, ""});
  }
  // Runs even when removing the rules failed, and the earlier error is the one reported.
  // Forwarding that was on before, or that a client plan never touched, stays as it is.
  if (st.PrevForward == "0") {
    base::Error r = restoreForwarding(h);
    if (!err) err = r;
  }
  return err;
}

base::Result<bool> EnsureNAT(const Host& h, NATState* st) {
  if (!st || st->Plan.Backend == kBackendUserspace) return false;
  if (rulesPresent(h, *st)) return false;
  base::Error e = applyRules(h, *st);
  if (e) return e;
  return true;
}

}  // namespace rodiravo::exitnode
