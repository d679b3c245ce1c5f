/*
 * Turns loosely written firewall words into fixed names and numbers. Text is trimmed first, except
 * for the policy, which is compared exactly as passed. Numbers all go through decimalIn, so
 * protocols and ports share one rule: the whole text must be a number in range, otherwise the
 * answer is -1.
 */
#include "internal/nusp/platforms/common/firewall_words.hpp"

#include <charconv>
#include <map>

#include "internal/base/strings.hpp"

namespace rodiravo::nusp::platforms {

namespace {

using base::TrimSpace;

// A whole decimal number (optional sign) within [lo, hi], else -1.
int decimalIn(std::string_view s, int lo, int hi) {
  // from_chars takes a minus but no plus, so a plus is removed here; "+-5" keeps its plus and
  // therefore fails.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text, so "80x" gives -1 rather than 80.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) return -1;
  return v;
}

}  // namespace

std::string mapFirewallTarget(std::string_view text) {
  const std::string t = base::ToUpper(TrimSpace(text));
  if (t.empty()) return {};
  if (t == "DROP") return "Drop";
  if (t == "ACCEPT") return "Accept";
  if (t == "REJECT") return "Reject";
  if (t == "RETURN") return "Return";
  // Other words are taken as the name of a chain to jump to.
  return "TargetChain";
}

int mapFirewallProtocol(std::string_view text) {
  static const std::map<std::string, int, std::less<>> kNames = {
      {"", -1},    {"all", -1},  {"any", -1}, {"icmp", 1},    {"igmp", 2},       {"tcp", 6},   {"udp", 17},
      {"gre", 47}, {"esp", 50},  {"ah", 51},  {"icmpv6", 58}, {"ipv6-icmp", 58}, {"ospf", 89}, {"sctp", 132}};
  const std::string t = base::ToLower(TrimSpace(text));
  // Names go first because "", "all" and "any" are valid words that mean -1; what is left must be
  // a number from 0 to 255.
  if (auto it = kNames.find(t); it != kNames.end()) return it->second;
  return decimalIn(t, 0, 255);
}

int mapFirewallFamily(std::string_view text) {
  const std::string t = base::ToLower(TrimSpace(text));
  if (t == "4" || t == "ipv4") return 4;
  if (t == "6" || t == "ipv6") return 6;
  return -1;
}

std::string mapFirewallConfigLevel(std::string_view policy) {
  // The schema's words: a value outside them makes a peer refuse the whole answer.
  if (policy == "ACCEPT") return "Low";
  if (policy == "DROP" || policy == "REJECT") return "High";
  return "Advanced";
}

std::pair<std::string, std::string> splitFirewallCIDR(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  const size_t slash = t.find('/');
  // A leading slash does not split: "/24" comes back whole with an empty mask.
  if (slash == std::string_view::npos || slash == 0) return {std::string(t), ""};
  return {std::string(t.substr(0, slash)), std::string(t.substr(slash + 1))};
}

int parseFirewallPortLow(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return -1;
  // "1000:2000" gives 1000 here and 2000 in parseFirewallPortHigh. ":80" is not cut, so it fails
  // as a number and gives -1.
  if (const size_t colon = t.find(':'); colon != std::string_view::npos && colon > 0) t = t.substr(0, colon);
  return decimalIn(t, 0, 65535);
}

int parseFirewallPortHigh(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  const size_t colon = t.find(':');
  // A single port has no upper end, so "80" gives -1.
  if (colon == std::string_view::npos) return -1;
  return decimalIn(t.substr(colon + 1), 0, 65535);
}

}  // namespace rodiravo::nusp::platforms
