// The claim wait and the claim poll against a resolver that never answers:
// the handshake limit and cancellation hold through name resolution, and no
// thread is left behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/auth/claim.hpp"
#include "internal/auth/claim_wait.hpp"
#include "internal/base/blackhole_dns_test.hpp"
#include "internal/base/env.hpp"

namespace rodiravo::auth {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using base::testing::BlackholeDNS;

// Runs call with a fresh context and returns how long it took; a cancelAt of zero means nobody
// cancels. The canceller is joined when the function returns, after the time was taken, so its
// sleep cannot distort the result. It is declared after ctx and cancel and therefore ends before
// they go.
template <class F>
Clock::duration timed(Clock::duration cancelAt, F call) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread canceller;
  if (cancelAt > Clock::duration::zero()) {
    canceller = std::jthread([&, cancel = cancel] {
      std::this_thread::sleep_for(cancelAt);
      cancel();
    });
  }
  const auto start = Clock::now();
  call(ctx);
  const auto took = Clock::now() - start;
  cancel();
  return took;
}

TEST(BlackholeClaimHelper, Run) {
  if (!BlackholeDNS::Inside()) GTEST_SKIP() << "only run inside the test namespace";
  std::vector<int> fds;
  ASSERT_TRUE(BlackholeDNS::Swallow(fds));
  base::Setenv("NORVALE_AGENT_KEY", "TestAgentKey-0123456789a");
  { auto [c, cancel] = base::WithTimeout(base::Background(), 1ms); cancel(); }
  (void)FetchClaimConfig(base::Background(), "http://127.0.0.1:1", std::string(64, 'a'), "pk");
  // Counted after the short-lived context and a first poll have run, so threads they start and
  // keep belong to the baseline and are not mistaken for leaks below.
  const int threads = BlackholeDNS::Threads();
  const std::string device(64, 'a');
  const ClaimWaitTimings timings{600ms, 90s, 1 << 20};

  // The handshake limit holds while the name does not resolve.
  auto took = timed(0s, [&](const base::Context& ctx) {
    // A failed ASSERT inside the lambda leaves only the lambda, so the later cases still run.
    auto r = WaitClaimConfig(ctx, "https://console.rodiravo.test", device, "pk", timings);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "claim wait websocket failed: dial tcp: lookup console.rodiravo.test: i/o timeout");
  });
  EXPECT_LT(took, 600ms + base::testing::kBlackholeSlack);

  // Cancellation ends the wait, and the poll.
  took = timed(300ms, [&](const base::Context& ctx) {
    auto r = WaitClaimConfig(ctx, "https://console.rodiravo.test", device, "pk", timings);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "claim wait websocket failed: context canceled");
  });
  EXPECT_LT(took, 300ms + base::testing::kBlackholeSlack);
  took = timed(300ms, [&](const base::Context& ctx) {
    auto r = FetchClaimConfig(ctx, "https://console.rodiravo.test", device, "pk");
    ASSERT_FALSE(r);
    // Compared by cause, because the text also carries the context that FetchClaimConfig puts in
    // front.
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Text();
  });
  EXPECT_LT(took, 300ms + base::testing::kBlackholeSlack);

  EXPECT_EQ(BlackholeDNS::ThreadsSettledAt(threads), threads) << "a thread outlived its call";
  for (int fd : fds) ::close(fd);
}

// Starts the helper above as a separate run inside the namespace. Looking for one passed test also
// catches a helper that was skipped, since GoogleTest does not count a skipped test as passed.
TEST(BlackholeDNS, ClaimCallsEndAtTheirLimitsAndLeaveNoThread) {
  BlackholeDNS ns;
  if (!ns.Skip().empty()) GTEST_SKIP() << ns.Skip();
  const std::string out = ns.RunSelf("BlackholeClaimHelper.Run");
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace rodiravo::auth
