// The enrolment client is shared: several tasks poll the claim at once while
// the settings are replaced under them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/auth/claim.hpp"
#include "internal/auth/fake_console_test.hpp"
#include "internal/base/env.hpp"

namespace rodiravo::auth {
namespace {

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
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        if (t == 0 && i % 5 == 0) SetEnrolmentSettings({pki.CAFile(), nullptr, nullptr});
        auto c = FetchClaimConfig(base::Background(), console.URL(), device, "pk");
        if (c && !c->Claimed) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  SetEnrolmentSettings({});
  EXPECT_EQ(ok.load(), 90);
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace rodiravo::auth
