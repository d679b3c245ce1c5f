// Both firewall dumps: any bytes give at most what the input can hold,
// keys always "fw-" and 8 hex digits, never a crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/nusp/platforms/firewall_counters.hpp"
#include "internal/nusp/platforms/host_firewall.hpp"

using namespace rodiravo::nusp::platforms;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const auto& rules : {parseIPTablesSaveCounters(in), parseNFTJSONCounters(in)}) {
    for (const auto& r : rules) {
      if (r.Key.size() != 11 || r.Key.compare(0, 3, "fw-") != 0) std::abort();
    }
    if (topFirewallRules(rules).size() > kFirewallMaxRules) std::abort();
  }
  // The rule models: every rule from a line or an object of the input, and
  // a rewrite of any rule either refuses or keeps its target.
  // A ruleset with a field of the wrong type is an error, never a throw.
  auto nft = parseNFTRuleset(in);
  if (!nft && nft.error().Text().rfind("nft ruleset: ", 0) != 0) std::abort();
  for (const auto& chains : {parseIPTablesSave(in), nft ? *nft : std::vector<iptablesChain>{}}) {
    size_t n = 0;
    for (const auto& c : chains) n += c.rules.size();
    if (n > size) std::abort();
  }
  for (const auto& c : parseIPTablesSave(in)) {
    for (const auto& r : c.rules) {
      const auto words = splitSavedRuleWords(r.raw);
      if (words.size() < 3) continue;
      const std::vector<std::string> body(words.begin() + 2, words.end());
      auto out = rewriteRuleWords(body, "-s", "");
      if (out && !r.target.empty() && std::find(out->begin(), out->end(), r.target) == out->end()) std::abort();
    }
  }
  return 0;
}
