// The bounded runner over real programs run by sh: a 5 MiB listing is cut
// to its first 4 MiB while the program runs to its end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/command.hpp"
#include "internal/base/format.hpp"
#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/host/firewall_counters.hpp"

namespace rodiravo::nusp::platforms {
namespace {

TEST(FirewallCounters, BoundedRunner) {
  // 5 MiB of output: the first 4 MiB come back and the program ran to its end.
  // A minute, not the product's 5 s, for a busy machine: the limit is not
  // what this checks.
  constexpr auto kLimit = std::chrono::seconds(60);
  auto out = runBoundedWithin(base::Background(), "sh", {"-c", "head -c 5242880 /dev/zero; echo done >&2"}, kLimit);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(out->size(), kFirewallOutputCap);
  // Through the reader: a dump of 5 MiB is parsed from its first 4 MiB and
  // the dumping program still runs to its end.
  testing::tempDir tmp;  // our own: another copy of this program may run beside us
  const std::filesystem::path dir = tmp.path();
  std::filesystem::create_directories(dir);
  auto script = (dir / "iptables-save").string();
  std::ofstream(script) << "#!/bin/sh\necho '*filter'\n"
                           "yes '[7:700] -A INPUT -m comment --comment \"!fw3: big\" -j ACCEPT' | head -c 5242880\n"
                           "echo '[9:900] -A LATE -j DROP'\ntouch \"$0.done\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // Through sh rather than exec'ing the script just written: a fork on
  // another thread of this process can still hold it open for writing
  // (ETXTBSY).
  auto run = [&](const base::Context& ctx, const std::string& name, const std::vector<std::string>& args) {
    if (name != "iptables-save") return runBoundedWithin(ctx, name, args, kLimit);
    std::vector<std::string> shArgs{script};
    shArgs.insert(shArgs.end(), args.begin(), args.end());
    return runBoundedWithin(ctx, "sh", shArgs, kLimit);
  };
  auto [rules, source] = readFirewallRuleCounters(base::Background(), run);
  EXPECT_EQ(source, "iptables");
  // The repeated rule (and perhaps the line cut at 4 MiB); never the late one.
  ASSERT_FALSE(rules.empty());
  EXPECT_LE(rules.size(), 2u);
  EXPECT_EQ(rules[0].Name, "big");
  for (const auto& r : rules) EXPECT_EQ(r.Chain, "INPUT");
  EXPECT_TRUE(std::filesystem::exists(script + ".done"));
  auto missing = runBounded(base::Background(), "rodiravo-no-such-program", {});
  EXPECT_FALSE(missing.has_value());
  EXPECT_FALSE(runBounded(base::Background(), "false", {}).has_value());
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
