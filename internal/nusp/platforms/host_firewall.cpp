/*
 * Reads a host's live packet filter rules, presents them as numbered Device.Firewall entries, and
 * turns changes to those entries back into single iptables commands. Both directions start from a
 * fresh listing: iptables-save text is parsed first, then nft's JSON adds the tables iptables did
 * not show. Chain and rule numbers are one-based positions in that combined list, so collection
 * and changes must build it in the same order. A change resolves its path to a table, chain and
 * rule number, edits the words of the saved line, and hands them to iptables. Chains that came
 * from nft can be read but not changed.
 */
#include "internal/nusp/platforms/host_firewall.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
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

// Runs one change command and drops its output, so callers learn of a failure only through the
// runner's error.
base::Error runIPTables(const base::Context& ctx, const base::CommandRunner& runner,
                        const std::vector<std::string>& args) {
  auto out = runner(ctx, "iptables", args, {});
  if (!out) return out.error();
  return {};
}

// iptables-save names a protocol as /etc/protocols does (l2tp, udplite,
// mobility-header, ...), beyond the names of the shared table; the file is
// read once per collection or change, and only when a rule needs it.
class protocolNumbers {
 public:
  int operator()(std::string_view name) {
    if (const int n = mapFirewallProtocol(name); n >= 0) return n;
    const std::string t = base::ToLower(TrimSpace(name));
    if (t.empty() || t == "all" || t == "any") return -1;
    if (!loaded_) load();
    const auto it = names_.find(t);
    return it == names_.end() ? -1 : it->second;
  }

 private:
  void load() {
    // Set before the read, so a host whose file cannot be read is not asked again for every
    // further rule.
    loaded_ = true;
    // iptables' own names, for a host without the file.
    names_ = {{"udplite", 136}, {"mh", 135}, {"mobility-header", 135}};
    auto text = base::ReadFile("/etc/protocols");
    if (!text) return;
    for (const auto& line : base::Split(*text, "\n")) {
      // Anything from "#" on is a comment; without one, find gives npos and the whole line is
      // kept. A line "l2tp 115 L2TP" splits into a name, a number and aliases, and the number is
      // at index 1.
      const auto words = base::Fields(std::string_view(line).substr(0, line.find('#')));
      const int64_t n = words.size() >= 2 ? plainDecimal(words[1]) : -1;
      if (n < 0 || n > 255) continue;
      for (size_t i = 0; i < words.size(); ++i) {
        // The name and its aliases get the same number. emplace leaves an existing key alone, so
        // the names set above and earlier lines win over later ones.
        if (i != 1) names_.emplace(base::ToLower(words[i]), int(n));
      }
    }
  }
  bool loaded_ = false;
  // Keys are lower case, as the lookup lowers the name it is given.
  std::map<std::string, int, std::less<>> names_;
};

// A rule path's chain, with its key split into table and chain for iptables' -t option and chain
// argument. live points into the vector given to chainAt, so that vector must outlive this struct
// and stay unmodified.
struct ruleRef {
  std::string table, chain;
  const iptablesChain* live = nullptr;
};

// The chain of a rule path in the listing; ErrPathNotFound beyond it.
base::Result<ruleRef> chainAt(const std::vector<iptablesChain>& chains, int chain) {
  if (chain < 1 || size_t(chain) > chains.size()) return base::Unexpected(ErrPathNotFound);
  const iptablesChain& c = chains[size_t(chain - 1)];
  // Keys are built as table, slash, chain, so the first slash divides them: "nat/PREROUTING" gives
  // "nat" and "PREROUTING".
  const size_t slash = c.name.find('/');
  if (slash == std::string::npos) return base::Unexpected(ErrPathNotFound);
  return ruleRef{c.name.substr(0, slash), c.name.substr(slash + 1), &c};
}

}  // namespace

// Undoes the quoting of iptables-save, so that each word can be passed on as one argument. The
// input --comment "ssh \"lan\"" gives two words, the second being ssh "lan" with its inner quotes.
// With maxWords set, splitting stops as soon as that many words are complete; 0 means no limit.
std::vector<std::string> splitSavedRuleWords(std::string_view line, size_t maxWords) {
  std::vector<std::string> words;
  std::string cur;
  bool inWord = false, quoted = false;
  for (size_t i = 0; i < line.size() && (maxWords == 0 || words.size() < maxWords); ++i) {
    const char c = line[i];
    if (quoted) {
      // Inside quotes a backslash makes the next character literal, so an escaped quote does not
      // end the word.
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
    // Set before the quote is looked at, so a quoted empty value still yields a word; dropping it
    // would shift the option's value onto the next word.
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

// Splits at ":" or "-", since iptables and nft write ranges differently. "1024:2048" gives {1024,
// 2048} and "80" gives {80, 80}, so a single port is a range whose ends are equal. A piece that is
// not a plain number, such as a service name, becomes 0.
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

// A colon occurs in IPv6 addresses and not in IPv4 ones, so either address decides. A rule that
// names no address is reported as 4.
int iptablesIPVersion(const iptablesRule& r) {
  return r.source.find(':') != std::string::npos || r.dest.find(':') != std::string::npos ? 6 : 4;
}

namespace {

// One option of a saved rule: its "!" (when negated), the option word and
// its value words, as indexes into the word list.
struct ruleToken {
  static constexpr size_t kNone = size_t(-1);
  size_t neg = kNone;
  size_t opt = 0;
  size_t first = 0, last = 0;
  // The "!" may stand before the option or, in the old form, after it. The smaller index is
  // therefore where the whole clause starts, and erasing from there takes the negation along.
  size_t begin() const { return neg == kNone ? opt : std::min(neg, opt); }
};

// Options whose value is one word whatever it looks like (a comment may
// read "-j"); any other long option takes the words up to the next option.
bool oneWordOption(std::string_view w) {
  // The short options checked here are single letters that take exactly one value.
  if (w.size() == 2 && w[0] == '-' && std::string_view("psdjgiomt").find(w[1]) != std::string_view::npos) return true;
  for (const char* k : {"--comment", "--log-prefix", "--nflog-prefix", "--source", "--src", "--destination", "--dst",
                        "--protocol", "--jump", "--goto", "--in-interface", "--out-interface", "--match", "--sport",
                        "--dport", "--source-port", "--destination-port", "--sports", "--dports", "--source-ports",
                        "--destination-ports", "--ports"}) {
    if (w == k) return true;
  }
  return false;
}

bool isOptionWord(std::string_view w) { return w.size() > 1 && w[0] == '-'; }

// The options of a rule's words from `from` on; ok is false when a word
// belongs to no option (a line this parser does not understand).
std::vector<ruleToken> tokenizeRule(const std::vector<std::string>& words, size_t from, bool* ok) {
  std::vector<ruleToken> out;
  size_t neg = ruleToken::kNone;
  bool clean = true;
  for (size_t i = from; i < words.size();) {
    const std::string& w = words[i];
    if (w == "!") {
      neg = i++;
      continue;
    }
    if (!isOptionWord(w)) {
      clean = false;
      ++i;
      continue;
    }
    ruleToken t;
    t.neg = neg;
    neg = ruleToken::kNone;
    t.opt = i++;
    t.first = i;
    if (oneWordOption(w)) {
      // The old form "-s ! addr" negates inside the value.
      if (i + 1 < words.size() && words[i] == "!") {
        t.neg = i;
        t.first = ++i;
      }
      // The value is taken without looking at it, so a comment reading "-j" does not start a new
      // option.
      if (i < words.size()) ++i;
    } else if (w != "-f") {
      while (i < words.size() && !isOptionWord(words[i]) && words[i] != "!") ++i;
    }
    t.last = i;
    out.push_back(t);
  }
  if (neg != ruleToken::kNone) clean = false;
  if (ok) *ok = clean;
  return out;
}

bool oneOf(std::string_view w, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (w == n) return true;
  }
  return false;
}

// Multiport gives a list ("80,443") or ranges; the first entry stands for it.
std::pair<int, int> multiportFirst(std::string_view v) {
  const size_t comma = v.find(',');
  return parseIPTablesPort(v.substr(0, comma));
}

}  // namespace

namespace {

// Each "-A" line of a listing with its chain key (table "/" chain), in
// listing order; words holds the line's words, the first maxWords of them
// when maxWords is not 0.
template <class F>
void eachSavedRule(std::string_view text, size_t maxWords, std::vector<std::string>& words, F&& rule) {
  // Rules seen before a "*" line are counted in the filter table, which is also iptables' default
  // table.
  std::string table = "filter", key;
  // Line by line in place: the listing is never copied whole.
  for (size_t pos = 0; pos <= text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = TrimSpace(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (base::HasPrefix(line, "*")) {
      table = std::string(line.substr(1));
      continue;
    }
    if (!base::HasPrefix(line, "-A")) continue;
    words = splitSavedRuleWords(line, maxWords);
    if (words.size() < 3 || words[0] != "-A") continue;
    key.assign(table).append("/").append(words[1]);
    rule(line, key);
  }
}

}  // namespace

// Turns iptables-save text into chains in the order in which their first rule appears, and that
// order gives the chain numbers. Declaration lines such as ":INPUT ACCEPT [0:0]" are passed over,
// so a chain with no rules gets no number.
std::vector<iptablesChain> parseIPTablesSave(std::string_view text) {
  std::vector<iptablesChain> chains;
  std::map<std::string, size_t, std::less<>> index;
  std::vector<std::string> words;
  // A first pass counts each chain's rules, so their records are allocated
  // once at their size (growing them doubled the peak).
  std::vector<size_t> counts;
  // Three words are enough for the helper's length check to decide as it does on the full line, so
  // both passes visit the same rules and the lookup in the second pass finds its key.
  eachSavedRule(text, 3, words, [&](std::string_view, const std::string& key) {
    auto [it, fresh] = index.try_emplace(key, chains.size());
    if (fresh) chains.push_back({key, {}}), counts.push_back(0);
    ++counts[it->second];
  });
  for (size_t i = 0; i < chains.size(); ++i) chains[i].rules.reserve(counts[i]);
  eachSavedRule(text, 0, words, [&](std::string_view line, const std::string& key) {
    auto it = index.find(key);
    iptablesRule r;
    // The line is kept as saved, because a later change splits it again and edits only one clause,
    // leaving options this parser does not model in place.
    r.raw = std::string(line);
    // Starts at word 2, after "-A" and the chain name. When an option occurs twice, the later one
    // overwrites the earlier, and rewriteRuleWords likewise picks the last.
    for (const ruleToken& t : tokenizeRule(words, 2, nullptr)) {
      const std::string& w = words[t.opt];
      const std::string v = t.first < t.last ? words[t.first] : std::string();
      const bool neg = t.neg != ruleToken::kNone;
      if (oneOf(w, {"-p", "--protocol"})) {
        r.protocol = v;
        r.protocolNeg = neg;
      } else if (oneOf(w, {"-s", "--source", "--src"})) {
        r.source = v;
        r.sourceNeg = neg;
      } else if (oneOf(w, {"-d", "--destination", "--dst"})) {
        r.dest = v;
        r.destNeg = neg;
      } else if (oneOf(w, {"-j", "--jump"})) {
        r.target = v;
      } else if (oneOf(w, {"--sport", "--source-port"})) {
        std::tie(r.sourcePort, r.sourcePortMax) = parseIPTablesPort(v);
        r.sourcePortNeg = neg;
        // A single port or range leaves no list, so keepFlattenedParts treats the rule as a range.
        r.sourcePortList.clear();
      } else if (oneOf(w, {"--dport", "--destination-port"})) {
        std::tie(r.destPort, r.destPortMax) = parseIPTablesPort(v);
        r.destPortNeg = neg;
        r.destPortList.clear();
      } else if (oneOf(w, {"--sports", "--source-ports"})) {
        std::tie(r.sourcePort, r.sourcePortMax) = multiportFirst(v);
        r.sourcePortNeg = neg;
        // The list is kept only when it has a comma. "80,443" shows port 80 and keeps the list,
        // while "1000:2000" is held completely by the two range ends and can be changed like a
        // plain range.
        r.sourcePortList = v.find(',') != std::string::npos ? v : std::string();
      } else if (oneOf(w, {"--dports", "--destination-ports"})) {
        std::tie(r.destPort, r.destPortMax) = multiportFirst(v);
        r.destPortNeg = neg;
        r.destPortList = v.find(',') != std::string::npos ? v : std::string();
      } else if (w == "--ports") {
        std::tie(r.sourcePort, r.sourcePortMax) = multiportFirst(v);
        r.destPort = r.sourcePort;
        r.destPortMax = r.sourcePortMax;
        r.sourcePortNeg = r.destPortNeg = neg;
        // One list for both directions: neither port can change alone.
        r.sourcePortList = r.destPortList = v;
      }
    }
    chains[it->second].rules.push_back(std::move(r));
  });
  return chains;
}

// Edits one clause of a rule and leaves the others as they were; body holds the words after "-A
// CHAIN". A non-empty argument replaces the option's value or appends the option, and an empty one
// removes the clause. An existing "!" stays when the value is replaced, so a negated match remains
// negated. Words that cannot be tokenized fully are refused, since their clause borders are
// unknown.
base::Result<std::vector<std::string>> rewriteRuleWords(const std::vector<std::string>& body, const std::string& option,
                                                        const std::string& argument) {
  std::vector<std::string> words = body;
  if (option.empty()) return words;
  bool clean = true;
  auto tokens = tokenizeRule(words, 0, &clean);
  if (!clean) return base::Unexpected(base::Error::New("invalid live iptables rule"));
  using names = std::vector<std::string_view>;
  // The listing may hold a long or alternative spelling, so all spellings of the option are looked
  // for. The spelling found is kept, and only its value changes.
  names same = {option}, multi;
  if (option == "-s") same = {"-s", "--source", "--src"};
  if (option == "-d") same = {"-d", "--destination", "--dst"};
  if (option == "-p") same = {"-p", "--protocol"};
  if (option == "-j") same = {"-j", "--jump"};
  if (option == "--sport") same = {"--sport", "--source-port"}, multi = {"--sports", "--source-ports"};
  if (option == "--dport") same = {"--dport", "--destination-port"}, multi = {"--dports", "--destination-ports"};
  auto in = [](std::string_view w, const names& list) { return std::find(list.begin(), list.end(), w) != list.end(); };
  const ruleToken* at = nullptr;
  bool isMulti = false;
  for (const auto& t : tokens) {
    if (in(words[t.opt], same)) at = &t;
  }
  // Multiport options are tried only when the rule has no plain port option. A value written there
  // stays under "--dports" or "--sports", which accept a single port too.
  if (!at && !multi.empty()) {
    for (const auto& t : tokens) {
      if (in(words[t.opt], multi)) at = &t, isMulti = true;
      if (words[t.opt] == "--ports") {
        return base::Unexpected(base::Error::New("the rule matches one port list for both directions"));
      }
    }
  }
  // With no such clause, an empty argument already describes the rule, so the words go back
  // unchanged.
  if (!at) {
    if (!argument.empty()) {
      words.push_back(option);
      words.push_back(argument);
    }
    return words;
  }
  const ruleToken t = *at;
  if (!argument.empty()) {
    // Decided before the value is overwritten below, as the comparison needs the old target.
    const bool newTarget = option == "-j" && (t.first >= t.last || words[t.first] != argument);
    if (t.first < t.last) {
      words[t.first] = argument;
    } else {
      words.insert(words.begin() + long(t.first), argument);
    }
    // With the same target its options still apply and are kept, so writing ACCEPT over ACCEPT
    // changes nothing. If a value had to be inserted, the token indexes no longer match the words
    // and must not be used further.
    if (!newTarget || t.first >= t.last) return words;
    // The old target's options follow it up to the next match or main option.
    const size_t from = t.first + 1;
    // In "-p tcp -j REJECT --reject-with icmp-port-unreachable" the target is word 3, so from is 4
    // and the following option extends to to 6. Changing to DROP erases words 4 and 5 and leaves
    // "-p tcp -j DROP"; DROP would not accept the reject option.
    size_t to = from;
    for (const auto& u : tokens) {
      if (u.opt < from) continue;
      const std::string& w = words[u.opt];
      // A negated option, a short option or a new match belongs to the rule itself and not to the
      // old target, so the scan ends there.
      if (u.neg != ruleToken::kNone || !base::HasPrefix(w, "--") || oneOf(w, {"--match", "--jump", "--goto"})) break;
      to = u.last;
    }
    words.erase(words.begin() + long(from), words.begin() + long(to));
    return words;
  }
  if (option == "-j") return base::Unexpected(base::Error::New("firewall target is required"));
  // Erases from the "!" or the option, whichever comes first, through the last value word. A "!"
  // left behind would negate the next option.
  words.erase(words.begin() + long(t.begin()), words.begin() + long(t.last));
  if (isMulti) {
    // A multiport match left without ports is refused by iptables: drop it.
    auto rest = tokenizeRule(words, 0, nullptr);
    for (size_t k = 0; k < rest.size(); ++k) {
      const auto& m = rest[k];
      if (!oneOf(words[m.opt], {"-m", "--match"}) || m.first >= m.last || words[m.first] != "multiport") continue;
      bool used = false;
      for (size_t j = k + 1; j < rest.size() && !oneOf(words[rest[j].opt], {"-m", "--match", "-j", "--jump"}); ++j) {
        used = used || oneOf(words[rest[j].opt], {"--sports", "--dports", "--ports", "--source-ports", "--destination-ports"});
      }
      if (!used) words.erase(words.begin() + long(m.begin()), words.begin() + long(m.last));
      break;
    }
  }
  return words;
}

namespace {

// nft's own words for a value: an address prefix, a range, a set.
std::string nftValueText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_object()) {
    if (auto p = v.find("prefix"); p != v.end() && p->is_object()) {
      return nftValueText(p->value("addr", nlohmann::json())) + "/" + nftValueText(p->value("len", nlohmann::json()));
    }
    if (auto r = v.find("range"); r != v.end() && r->is_array() && r->size() == 2) {
      return nftValueText((*r)[0]) + "-" + nftValueText((*r)[1]);
    }
    if (auto st = v.find("set"); st != v.end() && st->is_array()) {
      std::string out = "{ ";
      for (size_t i = 0; i < st->size(); ++i) out += (i ? ", " : "") + nftValueText((*st)[i]);
      return out + " }";
    }
  }
  return v.dump();
}

// The first port of a port value (a number, a range, a set of either).
std::pair<int, int> nftPorts(const nlohmann::json& v) {
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    return n >= 0 && n <= 65535 ? std::pair<int, int>{int(n), int(n)} : std::pair<int, int>{0, 0};
  }
  if (v.is_object()) {
    if (auto r = v.find("range"); r != v.end() && r->is_array() && r->size() == 2) {
      return {nftPorts((*r)[0]).first, nftPorts((*r)[1]).first};
    }
    if (auto st = v.find("set"); st != v.end() && st->is_array() && !st->empty()) return nftPorts((*st)[0]);
  }
  if (v.is_string()) return parseIPTablesPort(v.get<std::string>());
  return {0, 0};
}

// The left side of a match as nft words ("tcp dport", "meta l4proto").
base::Result<std::string> nftLeftText(const nlohmann::json& l) {
  if (l.is_object()) {
    auto p = base::FindObjectOr(l, "payload");
    if (!p) return base::Unexpected(p.error());
    if (*p) {
      auto proto = base::GetStringOr(**p, "protocol", "");
      if (!proto) return base::Unexpected(proto.error());
      auto field = base::GetStringOr(**p, "field", "");
      if (!field) return base::Unexpected(field.error());
      return *proto + " " + *field;
    }
    auto m = base::FindObjectOr(l, "meta");
    if (!m) return base::Unexpected(m.error());
    if (*m) {
      auto key = base::GetStringOr(**m, "key", "");
      if (!key) return base::Unexpected(key.error());
      return "meta " + *key;
    }
  }
  return nftValueText(l);
}

// Reads one rule's statements; a field this reader uses holding a value of
// another type is an error naming it. Statements of no known form are
// passed over.
base::Error nftRule(const nlohmann::json& expr, iptablesRule& r) {
  std::string text, verdict;
  bool log = false;
  for (const auto& st : expr) {
    if (!st.is_object()) continue;
    for (const auto& [name, val] : st.items()) {
      if (name == "match") {
        if (!val.is_object()) return base::WrongTypeError(name, "object", val);
        const auto l = val.find("left"), rt = val.find("right");
        auto leftText = nftLeftText(l == val.end() ? nlohmann::json() : *l);
        if (!leftText) return base::Wrap(leftText.error(), "left");
        const std::string& left = *leftText;
        // A static null lets right be a reference in both cases, so a large set on the right side
        // is not copied.
        static const nlohmann::json kNull;
        const nlohmann::json& right = rt == val.end() ? kNull : *rt;
        auto opText = base::GetStringOr(val, "op", "==");
        if (!opText) return opText.error();
        const std::string& op = *opText;
        const bool neg = op == "!=";
        text += left + (op == "==" || op == "in" ? " " : " " + op + " ") + nftValueText(right) + " ";
        if (left == "ip saddr" || left == "ip6 saddr") {
          r.source = nftValueText(right);
          r.sourceNeg = neg;
        } else if (left == "ip daddr" || left == "ip6 daddr") {
          r.dest = nftValueText(right);
          r.destNeg = neg;
        } else if (left == "meta l4proto" || left == "ip protocol" || left == "ip6 nexthdr") {
          r.protocol = nftValueText(right);
          r.protocolNeg = neg;
        } else if (base::HasSuffix(left, " sport") || base::HasSuffix(left, " dport")) {
          const std::string proto = left.substr(0, left.find(' '));
          // A port match implies its protocol, but one already set by an earlier statement is
          // kept. "th" means any transport header and so names no protocol.
          if (r.protocol.empty() && proto != "th") r.protocol = proto;
          if (base::HasSuffix(left, " sport")) {
            std::tie(r.sourcePort, r.sourcePortMax) = nftPorts(right);
            r.sourcePortNeg = neg;
          } else {
            std::tie(r.destPort, r.destPortMax) = nftPorts(right);
            r.destPortNeg = neg;
          }
        }
        continue;
      }
      // Statements without a field of their own, such as a counter, still appear by name in the
      // description.
      text += name + " ";
      if (name == "accept" || name == "drop" || name == "reject" || name == "return" || name == "masquerade" ||
          name == "snat" || name == "dnat") {
        verdict = base::ToUpper(name);
      } else if (name == "jump" || name == "goto") {
        if (!val.is_object()) return base::WrongTypeError(name, "object", val);
        auto target = base::GetStringOr(val, "target", "");
        if (!target) return base::Wrap(target.error(), name);
        verdict = *target;
        text += verdict + " ";
      } else if (name == "log") {
        log = true;
      }
    }
  }
  // Logging does not end a rule, so a verdict takes precedence and LOG is shown only for a rule
  // that has none.
  r.target = !verdict.empty() ? verdict : log ? "LOG" : "";
  r.raw += std::string(TrimSpace(text));
  return {};
}

}  // namespace

// Blank input is an empty ruleset and not an error. Items that are not rules are passed over, and
// a wrongly typed field in a rule fails the whole parse with the item's index in the message.
base::Result<std::vector<iptablesChain>> parseNFTRuleset(std::string_view json) {
  std::vector<iptablesChain> chains;
  if (TrimSpace(json).empty()) return chains;
  std::map<std::string, size_t, std::less<>> index;
  // Item by item: a large ruleset is never held whole as a document.
  auto err = base::ForEachJSONArrayElement(json, "nftables", 64, [&](size_t at, const nlohmann::json& item) {
    auto wrap = [at](const base::Error& e) { return base::Wrap(e, base::Sprintf("item %d", at)); };
    if (!item.is_object()) return base::Error();
    auto rule = base::FindObjectOr(item, "rule");
    if (!rule) return wrap(rule.error());
    if (!*rule) return base::Error();
    auto family = base::GetStringOr(**rule, "family", "");
    if (!family) return wrap(family.error());
    auto table = base::GetStringOr(**rule, "table", "");
    if (!table) return wrap(table.error());
    auto chain = base::GetStringOr(**rule, "chain", "");
    if (!chain) return wrap(chain.error());
    // The family is part of the key, as tables of different families may share a name: "inet
    // filter/input" and "ip filter/input" are separate chains. readLiveRules compares the part
    // before the slash with the tables iptables listed.
    const std::string key = *family + " " + *table + "/" + *chain;
    auto comment = base::GetStringOr(**rule, "comment", "");
    if (!comment) return wrap(comment.error());
    auto expr = base::FindArrayOr(**rule, "expr");
    if (!expr) return wrap(expr.error());
    auto [it, fresh] = index.try_emplace(key, chains.size());
    // The last value marks the chain as nft's own, which is what the change functions test before
    // they refuse it.
    if (fresh) chains.push_back({key, {}, true});
    iptablesRule r;
    r.raw = key + ": ";
    if (*expr) {
      // A rule without statements skips this step but is still recorded, so it keeps its place in
      // the numbering.
      if (auto e = nftRule(**expr, r)) return wrap(e);
    }
    if (!comment->empty()) r.raw += " comment " + base::Quote(*comment);
    r.raw.shrink_to_fit();
    chains[it->second].rules.push_back(std::move(r));
    return base::Error();
  });
  if (err) return base::Unexpected(base::Wrap(err, "nft ruleset"));
  return chains;
}

namespace {

struct liveRules {
  std::vector<iptablesChain> chains;
  bool listed = false;      // iptables-save gave a listing, even one without rules
  base::Error missing;      // iptables-save is not there
  base::Error nftFailure;   // nft failed otherwise
};

// iptables' chains, then those of the nftables tables iptables does not
// show: a host filtering with nft natively, alone or beside iptables.
// iptables-nft's own tables ("ip filter", ...) are listed once, by iptables.
// needChain: the chain number a change addresses (0: all chains); nft is
// not asked when iptables' own chains reach it.
base::Result<liveRules> readLiveRules(const base::Context& ctx, const base::CommandRunner& runner, int needChain = 0) {
  liveRules out;
  auto listing = readIPTablesListing(ctx, runner);
  std::set<std::string, std::less<>> shown;
  if (listing) {
    // Text without rules still counts as a listing, so the collector can report a firewall with
    // zero chains instead of nothing.
    out.listed = !listing->empty();
    out.chains = parseIPTablesSave(*listing);
    const std::string_view all = *listing;
    for (size_t pos = 0; pos <= all.size();) {
      size_t nl = all.find('\n', pos);
      if (nl == std::string_view::npos) nl = all.size();
      const std::string_view t = TrimSpace(all.substr(pos, nl - pos));
      pos = nl + 1;
      // A line "*nat" is stored as "ip nat", the name under which nft lists the same table. It is
      // taken from the table line, so a table without rules is covered as well.
      if (base::HasPrefix(t, "*")) shown.insert("ip " + std::string(t.substr(1)));
    }
  } else if (isMissingTool(listing.error())) {
    out.missing = listing.error();
  } else {
    // Any failure other than a missing tool ends the read: continuing with nft alone would give
    // its chains the numbers that belong to iptables' chains.
    return base::Unexpected(listing.error());
  }
  // iptables' chains come first in the list, so whatever nft adds cannot change their numbers.
  if (needChain > 0 && size_t(needChain) <= out.chains.size()) return out;
  if (auto nft = readNFTRuleset(ctx, runner)) {
    auto parsed = parseNFTRuleset(*nft);
    if (!parsed) {
      // The iptables chains already read remain usable, so a failing nft is recorded for the
      // caller instead of discarding them.
      out.nftFailure = parsed.error();
      return out;
    }
    for (auto& c : *parsed) {
      if (shown.count(std::string_view(c.name).substr(0, c.name.find('/')))) continue;
      out.chains.push_back(std::move(c));
    }
  } else if (!isMissingTool(nft.error())) {
    out.nftFailure = nft.error();
  }
  return out;
}

}  // namespace

// Writes the combined list into the message. Without a runner or a message it does nothing, and a
// failed listing is logged and leaves the message as it was.
void collectHostFirewallStatic(const base::Context& ctx, const base::CommandRunner& runner, Message* msg) {
  if (!runner || !msg) return;
  auto live = readLiveRules(ctx, runner);
  if (!live) {
    logCollectorError("firewall.iptables-save", live.error());
    return;
  }
  if (live->nftFailure) logCollectorError("firewall.nft", live->nftFailure);
  // With neither chains nor a listing there is nothing to describe, so no firewall is reported at
  // all, not even an enabled one with zero chains.
  if (live->chains.empty() && !live->listed) return;
  const std::vector<iptablesChain>& parsed = live->chains;
  // One object serves all rules, so the protocols file is read at most once per collection.
  protocolNumbers protocols;
  const auto* chains = &parsed;
  Message& m = *msg;
  appendField(m, "Device.Firewall.Enable", Bool(true));
  appendField(m, "Device.Firewall.Type", String("Stateful"));
  appendField(m, "Device.Firewall.Config", String("Advanced"));
  appendField(m, "Device.Firewall.ChainNumberOfEntries", Uint(chains->size()));
  for (size_t i = 0; i < chains->size(); ++i) {
    // Numbers start at 1 here and for the rules below; chainAt and the change functions subtract
    // that 1 again.
    const std::string cp = base::Sprintf("Device.Firewall.Chain.%d.", i + 1);
    const iptablesChain& c = (*chains)[i];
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
      appendField(m, rp + "Protocol", Int(protocols(r.protocol)));
      appendField(m, rp + "IPVersion", Int(iptablesIPVersion(r)));
      auto addr = [&](const std::string& text, const char* ipLeaf, const char* maskLeaf) {
        // An absent address and the whole IPv4 range both mean any address, and neither gets a
        // field.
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
      appendField(m, rp + "SourceIPExclude", Bool(r.sourceNeg));
      appendField(m, rp + "DestIPExclude", Bool(r.destNeg));
      appendField(m, rp + "ProtocolExclude", Bool(r.protocolNeg));
      appendField(m, rp + "SourcePortExclude", Bool(r.sourcePortNeg));
      appendField(m, rp + "DestPortExclude", Bool(r.destPortNeg));
    }
  }
}

// Returns chain, rule, leaf and whether the path is valid.
// "Device.Firewall.Chain.2.Rule.3.DestPort" gives 2, 3 and "DestPort"; the prefix may be absent,
// and "2.Rule.3." gives an empty leaf, meaning the rule itself. Numbers below 1 are refused, so
// callers can subtract 1 to get an index.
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

// Accepts the five built-in target names in any case and returns them in upper case, as iptables
// spells them. Other names, including those of user chains, are unsupported.
base::Result<std::string> normalizeFirewallTarget(std::string_view text) {
  const std::string t = base::ToLower(TrimSpace(text));
  if (t.empty()) return base::Unexpected(base::Error::New("firewall target is required"));
  for (const char* k : {"accept", "drop", "reject", "return", "log"}) {
    if (t == k) return base::ToUpper(t);
  }
  return base::Unexpected(ErrPathUnsupported);
}

// An empty result means any protocol and makes callers omit or remove the "-p" clause. Known names
// and numbers map to one spelling, so "6" and "TCP" both give "tcp", while another number up to
// 255 stays a number.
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
  // The zeros are stripped first, so a long text such as "0000000000041" passes the nine digit
  // limit and gives "41".
  if (const int64_t n = plainDecimal(digits); n >= 0 && n <= 255) return std::to_string(n);
  return base::Unexpected(base::Errorf("invalid firewall protocol %q", text));
}

// An empty result means any port. Only a single number from 1 to 65535 is accepted otherwise:
// "00080" gives "80", while a range or a service name is an error.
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
  // Each spelling of "any address" becomes an empty argument, which removes the clause instead of
  // writing a match on everything.
  for (const char* any : {"", "::", "::/0", "all", "any", "0.0.0.0", "0.0.0.0/0"}) {
    if (low == any) return std::string();
  }
  // The first character exists, as the empty text has returned above. A leading dash would make
  // iptables take the value for an option, and blanks or control characters cannot be part of an
  // address. Whether the rest is a usable address is left to iptables.
  bool bad = t[0] == '-';
  for (unsigned char c : t) bad = bad || c <= ' ' || c == 0x7f;
  if (bad) return base::Unexpected(base::Errorf("invalid firewall address %q", text));
  return t;
}

// Maps a field to an iptables option and its checked argument. An empty argument says the rule
// should have no such match. Enable gives two empty strings, because it has no option and each
// caller deals with it separately.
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

// Edits a plain argument list by exact option spelling and changes the first occurrence only.
// Setting "-p" to "udp" in "-p tcp -j DROP" gives "-p udp -j DROP"; an empty argument removes the
// option with its value. An option that is absent is appended only when there is a value.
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
    // The bound keeps the erase inside the list when the option is its last word and has no value.
    args.erase(args.begin() + long(at), args.begin() + long(std::min(at + 2, args.size())));
  }
  return args;
}

base::Result<std::string> readIPTablesListing(const base::Context& ctx, const base::CommandRunner& runner) {
  base::CommandOptions o;
  o.output_cap = kIPTablesListingCap;
  auto out = runner(ctx, "iptables-save", {}, o);
  if (!out) return base::Unexpected(out.error());
  // A cut listing would number rules wrongly and lose the end of a rule.
  if (out->truncated) {
    return base::Unexpected(base::Errorf("iptables-save: listing longer than %d bytes", kIPTablesListingCap));
  }
  return std::move(out->stdout_text);
}

// Asks for JSON, which parseNFTRuleset reads. Cut output is refused, because its last items would
// be lost and the document left incomplete.
base::Result<std::string> readNFTRuleset(const base::Context& ctx, const base::CommandRunner& runner) {
  base::CommandOptions o;
  o.output_cap = kIPTablesListingCap;
  auto out = runner(ctx, "nft", {"-j", "list", "ruleset"}, o);
  if (!out) return base::Unexpected(out.error());
  if (out->truncated) return base::Unexpected(base::Errorf("nft: ruleset longer than %d bytes", kIPTablesListingCap));
  return std::move(out->stdout_text);
}

base::Result<std::vector<iptablesChain>> liveIPTablesChains(const base::Context& ctx, const base::CommandRunner& runner,
                                                            int chain) {
  auto live = readLiveRules(ctx, runner, chain);
  if (!live) return base::Unexpected(live.error());
  // A missing iptables-save is an error only when nft gave no chains either, so a host that uses
  // nft alone can still be listed.
  if (live->chains.empty() && live->missing) return base::Unexpected(live->missing);
  return std::move(live->chains);
}

namespace {

// TR-181 reads a port with its range end and an address with its mask: a
// Set of one keeps the other in force, so writing back a value read leaves
// the rule as it was. A port a multiport list cannot take is refused, never
// applied as a narrower rule. True: the rule already holds the value.
base::Result<bool> keepFlattenedParts(const iptablesRule& r, std::string_view leaf, std::string_view value,
                                      std::string& arg) {
  // A protocol the model shows as -1 stays when -1 is written back.
  if (leaf == "Protocol" && arg.empty() && TrimSpace(value) == "-1" && !r.protocol.empty()) {
    // For a rule on tcp the lookup gives 6, so the result is false and the empty argument goes on
    // to remove the protocol match. For a protocol without a known number it is true, and the rule
    // stays.
    return protocolNumbers()(r.protocol) < 0;
  }
  if ((leaf == "SourcePort" || leaf == "DestPort") && !arg.empty()) {
    const bool src = leaf == "SourcePort";
    const int port = int(plainDecimal(arg));
    const int first = src ? r.sourcePort : r.destPort, last = src ? r.sourcePortMax : r.destPortMax;
    const std::string& list = src ? r.sourcePortList : r.destPortList;
    if (!list.empty()) {
      // The model shows the list's first port, so writing that port back is no change. For the
      // list "80,443" writing 80 succeeds, and writing 443 is refused.
      if (port == first) return true;
      return base::Unexpected(
          base::Errorf("firewall rule matches the port list %s: %s %d cannot express it", list, leaf, port));
    }
    if (last > first) {
      if (port > last) {
        return base::Unexpected(
            base::Errorf("firewall port %d lies beyond the end %d of the rule's port range", port, last));
      }
      // For the range 1000 to 2000, writing 1500 gives "1500:2000" and writing 1000 gives the
      // range as it was. Writing 2000 gives the single port "2000", as both ends would be equal.
      if (port < last) arg += ":" + std::to_string(last);
    }
    return false;
  }
  if ((leaf == "SourceIP" || leaf == "DestIP") && !arg.empty() && arg.find('/') == std::string::npos) {
    const std::string& addr = leaf == "SourceIP" ? r.source : r.dest;
    if (const size_t slash = addr.find('/'); slash != std::string::npos) arg += addr.substr(slash);
  }
  return false;
}

}  // namespace

// Changes one field of one rule. For the saved line "-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT"
// at rule 1, setting DestPort to 2222 runs iptables with "-t filter -R INPUT 1 -p tcp -m tcp
// --dport 2222 -j ACCEPT". Replacing by number keeps the rule's position, which matters because
// rules are tried in order.
base::Error setHostFirewallRule(const base::Context& ctx, const base::CommandRunner& runner, std::string_view path,
                                const Value& value) {
  auto [chainNo, ruleNo, leaf, ok] = parseFirewallRulePath(TrimSpace(path));
  if (!ok) return ErrPathUnsupported;
  auto chains = liveIPTablesChains(ctx, runner, chainNo);
  if (!chains) return chains.error();
  auto ref = chainAt(*chains, chainNo);
  if (!ref) return ref.error();
  if (size_t(ruleNo) > ref->live->rules.size()) return ErrPathNotFound;
  // These chains take part in the numbering, but the commands built below are iptables', so a
  // change to them is refused.
  if (ref->live->nft) return ErrPathUnsupported;
  const std::string number = std::to_string(ruleNo);
  if (leaf == "Enable") {
    // There is no disabled state: switching a rule off deletes it.
    if (value.AsBool()) return {};
    // The rules behind a deleted one move up, so their numbers are one lower in the next listing.
    return runIPTables(ctx, runner, {"-t", ref->table, "-D", ref->chain, number});
  }
  const iptablesRule& rule = ref->live->rules[size_t(ruleNo - 1)];
  const auto words = splitSavedRuleWords(rule.raw);
  if (words.size() < 3) return base::Error::New("invalid live iptables rule");
  auto arg = firewallLeafArgument(leaf, value);
  if (!arg) return arg.error();
  // Must run before the rewrite, as it may extend the argument with the old range end or mask, or
  // find that nothing has to change.
  auto held = keepFlattenedParts(rule, leaf, ValueToString(value), arg->second);
  if (!held) return held.error();
  if (*held) return {};
  // The first two words are "-A" and the chain, which the "-R" command below states itself.
  auto body = rewriteRuleWords(std::vector<std::string>(words.begin() + 2, words.end()), arg->first, arg->second);
  if (!body) return body.error();
  std::vector<std::string> args = {"-t", ref->table, "-R", ref->chain, number};
  args.insert(args.end(), body->begin(), body->end());
  return runIPTables(ctx, runner, args);
}

// Deletes a whole rule. A path that names a field is refused, so a request about one value cannot
// remove the rule it belongs to.
base::Error deleteHostFirewallRuleAt(const base::Context& ctx, const base::CommandRunner& runner, std::string_view raw) {
  std::string_view path = TrimSpace(raw);
  if (!path.empty() && path.back() == '.') path.remove_suffix(1);
  auto [chainNo, ruleNo, leaf, ok] = parseFirewallRulePath(path);
  if (!ok || !leaf.empty()) return ErrPathUnsupported;
  auto chains = liveIPTablesChains(ctx, runner, chainNo);
  if (!chains) return chains.error();
  auto ref = chainAt(*chains, chainNo);
  if (!ref) return ref.error();
  if (size_t(ruleNo) > ref->live->rules.size()) return ErrPathNotFound;
  if (ref->live->nft) return ErrPathUnsupported;
  return runIPTables(ctx, runner, {"-t", ref->table, "-D", ref->chain, std::to_string(ruleNo)});
}

// Appends a rule built from the message's fields and returns the path of the new rule. The path
// must be a chain's rule table, such as "Device.Firewall.Chain.2.Rule.".
base::Result<std::vector<std::string>> addHostFirewallRuleTo(const base::Context& ctx, const base::CommandRunner& runner,
                                                             std::string_view objectPath, const MessagePtr& message) {
  constexpr std::string_view kHead = "Device.Firewall.Chain.", kTail = ".Rule.";
  if (!base::HasPrefix(objectPath, kHead) || !base::HasSuffix(objectPath, kTail) ||
      objectPath.size() < kHead.size() + kTail.size()) {
    return base::Unexpected(ErrPathUnsupported);
  }
  const int64_t chainNo = plainDecimal(objectPath.substr(kHead.size(), objectPath.size() - kHead.size() - kTail.size()));
  if (chainNo < 1) return base::Unexpected(ErrPathUnsupported);
  auto chains = liveIPTablesChains(ctx, runner, int(chainNo));
  if (!chains) return base::Unexpected(chains.error());
  auto ref = chainAt(*chains, int(chainNo));
  if (!ref) return base::Unexpected(ref.error());
  if (ref->live->nft) return base::Unexpected(ErrPathUnsupported);
  std::vector<std::string> args = {"-t", ref->table, "-A", ref->chain};
  if (message) {
    for (const auto& f : message->Fields()) {
      const size_t dot = f.Path.rfind('.');
      const std::string leaf = dot == std::string::npos ? f.Path : f.Path.substr(dot + 1);
      auto arg = firewallLeafArgument(leaf, f.Val);
      if (!arg) return base::Unexpected(arg.error());
      // A field meaning "any", such as port 0, gives an empty argument and adds no clause. One
      // unsupported or invalid field ends the whole call before iptables has been run.
      if (!arg->first.empty() && !arg->second.empty()) {
        args.push_back(arg->first);
        args.push_back(arg->second);
      }
    }
  }
  // A rule without a target would match packets and decide nothing, so ACCEPT is used when the
  // message names none.
  if (std::find(args.begin(), args.end(), "-j") == args.end()) {
    args.push_back("-j");
    args.push_back("ACCEPT");
  }
  if (auto err = runIPTables(ctx, runner, args)) return base::Unexpected(err);
  return std::vector<std::string>{
      base::Sprintf("Device.Firewall.Chain.%d.Rule.%d.", chainNo, ref->live->rules.size() + 1)};
}

}  // namespace rodiravo::nusp::platforms
