// Name resolution and the HTTP client against a resolver that never
// answers: every call ends at its time limit or soon after its
// cancellation, and leaves no thread behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/base/blackhole_dns_test.hpp"
#include "internal/base/context.hpp"
#include "internal/base/http_client.hpp"
#include "internal/base/resolver.hpp"

namespace rodiravo::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs call with ctx cancelled after `cancelAt` (or never); its duration.
template <class F>
Clock::duration timed(Clock::duration cancelAt, F call) {
  auto [ctx, cancel] = WithCancel(Background());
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

TEST(BlackholeHelper, Run) {
  if (!testing::BlackholeDNS::Inside()) GTEST_SKIP() << "only run inside the test namespace";
  std::vector<int> fds;
  ASSERT_TRUE(testing::BlackholeDNS::Swallow(fds));
  { auto [c, cancel] = WithTimeout(Background(), 1ms); cancel(); }  // starts the deadline thread
  HttpClientOptions o;
  o.timeout = 400ms;
  HttpClient client(o);
  (void)client.Do(Background(), {"GET", "http://127.0.0.1:1/", {}, ""});  // libcurl's own set-up
  const int threads = testing::BlackholeDNS::Threads();

  // Time limits: the context's deadline, then the client's own time-out.
  auto took = timed(0s, [](const Context& ctx) {
    auto [t, cancel] = WithTimeout(ctx, 300ms);
    auto r = LookupHost(t, "hub.rodiravo.test");
    cancel();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "lookup hub.rodiravo.test: context deadline exceeded");
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  });
  EXPECT_LT(took, 300ms + testing::kBlackholeSlack);
  took = timed(0s, [&](const Context& ctx) {
    auto r = client.Do(ctx, {"GET", "http://hub.rodiravo.test/", {}, ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(),
              "Get \"http://hub.rodiravo.test/\": context deadline exceeded (Client.Timeout exceeded while awaiting "
              "headers)");
  });
  EXPECT_LT(took, 400ms + testing::kBlackholeSlack);

  // Cancellation from another thread ends each call.
  took = timed(150ms, [](const Context& ctx) {
    auto r = LookupHost(ctx, "hub.rodiravo.test");
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Text();
  });
  EXPECT_LT(took, 150ms + testing::kBlackholeSlack);
  took = timed(150ms, [&](const Context& ctx) {
    auto r = client.Do(ctx, {"POST", "https://hub.rodiravo.test/x", {}, "body"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Post \"https://hub.rodiravo.test/x\": context canceled");
  });
  EXPECT_LT(took, 150ms + testing::kBlackholeSlack);

  // A proxy name is resolved the same way.
  Setenv("HTTPS_PROXY", "http://proxy.rodiravo.test:3128");
  took = timed(150ms, [&](const Context& ctx) {
    auto r = client.Do(ctx, {"GET", "https://hub.rodiravo.test/", {}, ""});
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Text();
  });
  Unsetenv("HTTPS_PROXY");
  EXPECT_LT(took, 150ms + testing::kBlackholeSlack);

  EXPECT_EQ(testing::BlackholeDNS::ThreadsSettledAt(threads), threads) << "a thread outlived its call";
  for (int fd : fds) ::close(fd);
}

TEST(BlackholeDNS, CallsEndAtTheirLimitsAndLeaveNoThread) {
  testing::BlackholeDNS ns;
  if (!ns.Skip().empty()) GTEST_SKIP() << ns.Skip();
  const std::string out = ns.RunSelf("BlackholeHelper.Run");
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace rodiravo::base
