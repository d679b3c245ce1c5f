// The resolver probes run at once, one task per server.
#include <gtest/gtest.h>

#include <mutex>

#include "internal/platform/dns/dns.hpp"

namespace rodiravo::platform::dns {
namespace {

using Strings = std::vector<std::string>;

TEST(Bootstrap, ProbesEachServerAndKeepsTheReachableInOrder) {
  Strings probed;
  std::mutex mu;
  Hooks h;
  h.lookupWithServer = [&](const base::Context& ctx, const std::string& server,
                                const std::string& host) -> base::Result<Strings> {
    EXPECT_EQ(host, "hub.test");
    EXPECT_TRUE(ctx.Deadline().has_value());
    {
      std::lock_guard l(mu);
      probed.push_back(server);
    }
    if (server == "10.0.0.2") return base::Error::New("i/o timeout");
    return Strings{"192.0.2.7"};
  };
  auto old = SetHooks(h);
  auto got = probeResolverServers(base::Background(), {" 10.0.0.3", "bogus", "10.0.0.2", "fd00::53"}, "hub.test");
  EXPECT_EQ(got, (Strings{"10.0.0.3", "fd00::53"}));
  EXPECT_EQ(probed.size(), 3u);
  SetHooks(old);
}

}  // namespace
}  // namespace rodiravo::platform::dns
