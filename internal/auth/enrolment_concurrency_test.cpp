// The enrolment client is shared: several tasks poll the claim at once while
// the settings are replaced under them; and a context cancelled from
// another thread ends a request, the claim wait and the device flow.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/auth/claim.hpp"
#include "internal/auth/claim_wait.hpp"
#include "internal/auth/fake_console_test.hpp"
#include "internal/auth/login.hpp"
#include "internal/base/env.hpp"

namespace rodiravo::auth {
namespace {

// Drives the enrolment calls and a plain HTTP request against a FakeConsole whose answers each
// test scripts. The first test counts good polls, bad signatures and errors across its threads;
// the others use a fixture that clears proxy variables and start a second thread to cancel the
// context while the call under test blocks. SetEnrolmentSettings changes state shared by the whole
// process, so it comes before the enrolment calls and is reset afterwards.
TEST(EnrolmentConcurrency, ParallelClaimPollsShareOneClient) {
  const std::string key = "TestAgentKey-0123456789a";
  const std::string device(64, 'a');
  base::Setenv("NORVALE_AGENT_KEY", key);
  testing::TestPKI pki;
  ASSERT_TRUE(pki.ok());
  testing::FakeConsole console(&pki);
  std::atomic<int> bad{0};
  console.OnHTTP([&](const testing::Request& r) {
    if (!testing::SignatureValid(r, key)) ++bad;
    return testing::Reply{200, R"({"claimed":false})"};
  });
  SetEnrolmentSettings({pki.CAFile(), nullptr, nullptr});
  std::atomic<int> ok{0};
  std::mutex errMu;
  std::vector<std::string> errs;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // Only thread 0 swaps the settings, at i = 0, 5 and 10. The CA file stays the same, so a
        // poll must succeed whichever copy it picks up.
        if (t == 0 && i % 5 == 0) SetEnrolmentSettings({pki.CAFile(), nullptr, nullptr});
        auto c = FetchClaimConfig(base::Background(), console.URL(), device, "pk");
        if (c && !c->Claimed) {
          ++ok;
        } else {
          std::lock_guard lk(errMu);
          errs.push_back(c ? "claimed" : c.error().Text());
        }
      }
    });
  }
  // The threads hold references to these locals, and errs is read below without its mutex, so all
  // of them must have ended first.
  for (auto& th : threads) th.join();
  EXPECT_THAT(errs, ::testing::IsEmpty());
  SetEnrolmentSettings({});
  // 6 threads of 15 polls each make 90.
  EXPECT_EQ(ok.load(), 90);
  EXPECT_EQ(bad.load(), 0);
}

using namespace std::chrono_literals;

class CrossThreadCancel : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Setenv("NORVALE_AGENT_KEY", kKey);
    // The claim wait dials through a proxy when the environment names one, which would bypass the
    // direct path to the console.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
      base::Unsetenv(v);
    }
    ASSERT_TRUE(pki_.ok());
    console_ = std::make_unique<testing::FakeConsole>(&pki_);
  }
  void TearDown() override {
    SetEnrolmentSettings({});
    console_.reset();
  }
  // Runs call with a context that another thread cancels after 200 ms.
  template <class F>
  std::chrono::steady_clock::duration cancelledAfter200ms(F call) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // The init-capture gives the thread its own copy of cancel; before C++20 a lambda cannot
    // capture a structured binding by name.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    // A failed ASSERT inside call returns from that lambda only, so the join below still runs.
    call(ctx);
    const auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    return took;
  }
  static constexpr const char* kKey = "TestAgentKey-0123456789a";
  const std::string device_ = std::string(64, 'a');
  testing::TestPKI pki_;
  std::unique_ptr<testing::FakeConsole> console_;
};

TEST_F(CrossThreadCancel, HttpRequestEndsWithTheContextsError) {
  console_->OnHTTP([](const testing::Request&) {
    // A request that ignored the cancel would get this reply after about 1 s, within the 2 s
    // bound, so ASSERT_FALSE(r) is what catches it.
    std::this_thread::sleep_for(1s);
    return testing::Reply{200, "late"};
  });
  base::HttpClientOptions o;
  o.ca_file = pki_.CAFile();
  base::HttpClient client(o);
  auto took = cancelledAfter200ms([&](const base::Context& ctx) {
    auto r = client.Do(ctx, {"GET", console_->URL() + "/slow", {}, ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Get \"" + console_->URL() + "/slow\": context canceled");
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  });
  EXPECT_LT(took, 2s);
}

TEST_F(CrossThreadCancel, ClaimWaitReturnsAtOnce) {
  SetEnrolmentSettings({pki_.CAFile(), nullptr, nullptr});
  console_->OnWebSocket([&](testing::WsConn& ws, const testing::Request&) { ws.WaitClosed(); });
  // Both limits, 5 s and 60 s, lie well beyond the 2 s bound, so a timeout cannot pass for the
  // cancel.
  const ClaimWaitTimings slow{5000ms, 60000ms, 1 << 20};
  auto took = cancelledAfter200ms([&](const base::Context& ctx) {
    auto got = WaitClaimConfig(ctx, console_->URL(), device_, "pk", slow);
    ASSERT_FALSE(got);
    // A slow machine may still be opening the WebSocket when the cancel comes.
    EXPECT_THAT(got.error().Text(), ::testing::AnyOf("claim wait websocket read: context canceled",
                                                     "claim wait websocket failed: context canceled"));
    EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
  });
  EXPECT_LT(took, 2s);
}

TEST_F(CrossThreadCancel, DeviceFlowStopsWaiting) {
  base::FakeClock fake;
  std::ostringstream ui;
  SetEnrolmentSettings({pki_.CAFile(), &fake, &ui});
  console_->OnHTTP([](const testing::Request& r) {
    if (r.path == "/oauth/device/code") {
      return testing::Reply{200, R"({"device_code":"DEV","user_code":"WXYZ-1234","verification_uri":"https://x.test/d","interval":5,"expires_in":300})"};
    }
    return testing::Reply{400, R"({"error":"authorization_pending"})"};
  });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([&fake, cancel = cancel] {
    // Cancelling waits for a sleeper on the fake clock, not for real time. Nothing here advances
    // that clock.
    fake.BlockUntilSleepers(base::Background(), 1);
    cancel();
  });
  auto tok = RunDeviceFlow(ctx, console_->URL(), kKey);
  // Joined before the ASSERT, which may leave the test early: destroying a joinable std::thread
  // terminates the program.
  canceller.join();
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().Text(), "context canceled");
}

}  // namespace
}  // namespace rodiravo::auth
