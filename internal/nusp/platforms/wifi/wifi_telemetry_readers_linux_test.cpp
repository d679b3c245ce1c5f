// The ARP reader over a namespace's real /proc/net/arp, against what
// `ip -j neigh` lists there. Needs root.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/base/command.hpp"
#include "internal/base/netns_testing.hpp"
#include "internal/nusp/platforms/wifi/wifi_telemetry_readers.hpp"

namespace rodiravo::nusp::platforms {
namespace {

// Runs one command with a limit of 60 seconds. argv must hold at least the program, or at()
// throws.
base::Result<base::CommandOutput> runIn(const std::vector<std::string>& argv) {
  base::CommandOptions o;
  o.timeout = std::chrono::seconds(60);
  return base::RunCommand(base::Background(), argv.at(0), {argv.begin() + 1, argv.end()}, o);
}

// Builds neighbours in four states inside a fresh namespace, then reads the same table twice, as
// text through the parser and as JSON from ip, and compares the two maps.
TEST(WiFiTelemetryReaders, NamespaceARPTableMatchesIPNeigh) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  base::testing::NetnsFixture nets;
  auto made = nets.Add("arp");
  ASSERT_TRUE(made) << made.error().Text();
  const std::string ns = *made;
  // Both veth ends go up because one end has no carrier while its peer is down. The permanent,
  // reachable and stale entries hold an address and must be listed; the incomplete one has none.
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"link", "add", "va", "type", "veth", "peer", "name", "vb"},
           {"link", "set", "va", "up"},
           {"link", "set", "vb", "up"},
           {"addr", "add", "192.0.2.1/24", "dev", "va"},
           {"neigh", "add", "192.0.2.5", "lladdr", "02:00:00:00:00:05", "dev", "va", "nud", "permanent"},
           {"neigh", "add", "192.0.2.6", "lladdr", "02:AA:00:00:00:06", "dev", "va", "nud", "reachable"},
           {"neigh", "add", "192.0.2.7", "lladdr", "02:00:00:00:00:07", "dev", "va", "nud", "stale"},
           {"neigh", "add", "192.0.2.8", "dev", "va", "nud", "incomplete"},
       }) {
    std::vector<std::string> a = {"ip", "-n", ns};
    a.insert(a.end(), cmd.begin(), cmd.end());
    ASSERT_TRUE(runIn(a)) << cmd[0];
  }
  auto table = runIn({"ip", "netns", "exec", ns, "cat", "/proc/net/arp"});
  auto neigh = runIn({"ip", "-n", ns, "-4", "-j", "neigh", "show"});
  ASSERT_TRUE(table && neigh);
  std::map<std::string, std::string> want;
  for (const auto& n : nlohmann::json::parse(neigh->stdout_text)) {
    if (!n.contains("lladdr")) continue;
    std::string mac = n["lladdr"];
    // Parser keys are lower case, while one address was added with capitals.
    std::transform(mac.begin(), mac.end(), mac.begin(), ::tolower);
    want[mac] = n["dst"];
  }
  // Without this count two empty maps would compare equal and the test would prove nothing.
  EXPECT_EQ(want.size(), 3u);
  std::istringstream in(table->stdout_text);
  std::map<std::string, std::string> got;
  for (const auto& [k, a] : parseProcNetARP(in)) got[k] = a.String();
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
