/*
 * Checks endpoint resolution without a network or real waiting. The fixture installs a lookup that
 * plays back scripted answers and a sleep that only records its length, and the tests then compare
 * the returned address, the recorded calls and the log messages. Hooks are process-wide, so the
 * fixture puts the previous set back after each test.
 */
#include "internal/config/endpoint.hpp"

#include <gtest/gtest.h>

#include "internal/base/log.hpp"
#include "internal/config/config.hpp"

namespace rodiravo::config {
namespace {

using Addrs = std::vector<base::netip::Addr>;

// Dereferences each parse result unchecked, so the texts must be valid address literals.
Addrs addrs(std::initializer_list<const char*> texts) {
  Addrs out;
  for (const char* t : texts) out.push_back(*base::netip::ParseAddr(t));
  return out;
}

// The lookup and the pauses are stand-ins: no query, no real wait.
class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EndpointHooks h;
    // Each call takes the next answer off the front of script_. Once the script is empty, further
    // lookups fail with "no such host", so a test that sets no script gets a host that never
    // resolves.
    h.lookup = [this](const std::string& host, Duration timeout) -> base::Result<Addrs> {
      lookedUp_.push_back(host);
      EXPECT_EQ(timeout, std::chrono::seconds(5));
      if (script_.empty()) return base::Error::New("lookup " + host + ": no such host");
      auto next = script_.front();
      script_.erase(script_.begin());
      return next;
    };
    h.sleep = [this](Duration d) { pauses_.push_back(d); };
    old_ = SetEndpointHooks(h);
  }
  // The installed lambdas capture this fixture, so they have to be gone before it is destroyed.
  void TearDown() override { SetEndpointHooks(old_); }

  std::vector<base::Result<Addrs>> script_;
  std::vector<std::string> lookedUp_;
  std::vector<Duration> pauses_;
  EndpointHooks old_;
};

TEST_F(EndpointTest, OneAttemptPicksTheAnswer) {
  struct Case {
    const char* name;
    base::Result<Addrs> answer;
    std::string want;  // address, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"IPv6 before IPv4 gives the IPv4", addrs({"2001:db8::5", "198.51.100.5"}), "198.51.100.5", true},
      {"first IPv4 of several", addrs({"198.51.100.1", "198.51.100.2"}), "198.51.100.1", true},
      {"IPv4-mapped counts as IPv4", addrs({"2001:db8::5", "::ffff:198.51.100.9"}), "198.51.100.9", true},
      {"IPv6 only gives the first IPv6", addrs({"2001:db8::5", "2001:db8::6"}), "2001:db8::5", true},
      {"no answers", Addrs{}, "no IP addresses found for hostname hub.test", false},
      {"lookup error", base::Error::New("lookup hub.test: i/o timeout"),
       "resolve hostname hub.test: lookup hub.test: i/o timeout", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Replaces the script for each case, leaving exactly one answer for the single attempt below.
    script_ = {tc.answer};
    base::LogCapture cap;
    auto r = resolveEndpoint("hub.test");
    if (tc.ok) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, tc.want);
      EXPECT_EQ(cap.Messages(), (std::vector<std::string>{"Resolved endpoint hub.test -> " + tc.want}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), tc.want);
      // A single attempt reports failure only through its result; the logging of failures belongs
      // to the retry loop.
      EXPECT_TRUE(cap.Messages().empty());
    }
  }
}

TEST_F(EndpointTest, LiteralAddressNeedsNoLookup) {
  base::LogCapture cap;
  for (const char* lit : {"192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1"}) {
    // The mapped literal has to come back in its mapped form, even though the same address from a
    // lookup would be unmapped.
    EXPECT_EQ(*resolveEndpointWithRetry(lit), lit);
  }
  EXPECT_TRUE(lookedUp_.empty());
  EXPECT_TRUE(pauses_.empty());
  EXPECT_TRUE(cap.Messages().empty());
}

TEST_F(EndpointTest, NeverResolvingHostIsTriedEightTimes) {
  base::LogCapture cap;
  auto r = resolveEndpointWithRetry("hub.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "resolve hostname hub.test: lookup hub.test: no such host");
  EXPECT_EQ(lookedUp_.size(), 8u);
  using std::chrono::seconds;
  // One pause fewer than lookups, since none follows the last failure. Together they make 1 + 2 +
  // 4 + 8 + 15 + 15 + 15 = 60 seconds of waiting in real use.
  EXPECT_EQ(pauses_, (std::vector<Duration>{seconds(1), seconds(2), seconds(4), seconds(8), seconds(15), seconds(15),
                                            seconds(15)}));
  const char* pauseText[] = {"1s", "2s", "4s", "8s", "15s", "15s", "15s"};
  std::vector<std::string> want;
  for (int n = 1; n <= 7; ++n) {
    want.push_back(std::string("Endpoint hub.test not resolvable yet (resolve hostname hub.test: lookup hub.test: "
                               "no such host); retrying in ") +
                   pauseText[n - 1] + " (attempt " + std::to_string(n) + "/7)");
  }
  EXPECT_EQ(cap.Messages(), want) << "the eighth failure is not logged";
}

TEST_F(EndpointTest, RetryStopsAtTheFirstSuccess) {
  // An error and an empty answer list are both failed attempts, so the third lookup succeeds after
  // pauses of one and two seconds.
  script_ = {base::Error::New("lookup hub.test: server misbehaving"), Addrs{}, addrs({"192.0.2.44"})};
  auto r = resolveEndpointWithRetry("hub.test");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "192.0.2.44");
  EXPECT_EQ(lookedUp_.size(), 3u);
  EXPECT_EQ(pauses_, (std::vector<Duration>{std::chrono::seconds(1), std::chrono::seconds(2)}));
}

TEST_F(EndpointTest, ChangingAnswerIsFollowed) {
  // Nothing is cached: each validation asks again.
  script_ = {addrs({"192.0.2.1"}), addrs({"192.0.2.2"})};
  for (const char* want : {"192.0.2.1", "192.0.2.2"}) {
    // A fresh Config is needed each round because Validate overwrites the endpoint with the
    // resolved address; reusing it would pass a literal the second time and skip the lookup.
    Config c;
    c.PrivateKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    c.Server.PublicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    c.Server.Endpoint = "hub.test";
    // Validate returns an error value, so false here means the configuration was accepted.
    ASSERT_FALSE(c.Validate());
    EXPECT_EQ(c.Server.Endpoint, want);
  }
}

TEST_F(EndpointTest, WholeAttemptCanBeReplaced) {
  EndpointHooks h;
  int calls = 0;
  h.resolve = [&](const std::string& host) -> base::Result<std::string> {
    ++calls;
    // Calls one to seven fail and the eighth succeeds, which is the last attempt the schedule
    // allows.
    if (calls < 8) return base::Error::New("down " + host);
    return std::string("203.0.113.8");
  };
  h.sleep = [](Duration) {};
  EndpointHooks prev = SetEndpointHooks(h);
  auto r = resolveEndpointWithRetry("hub.test");
  // The resolve hook refers to the local counter, so it is taken out before the test function can
  // return.
  SetEndpointHooks(prev);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "203.0.113.8");
  EXPECT_EQ(calls, 8) << "the eighth lookup is the last chance";
}

}  // namespace
}  // namespace rodiravo::config
