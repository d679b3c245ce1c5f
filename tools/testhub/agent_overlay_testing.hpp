// The fixture of the agent's system tests: an overlay whose member a runs
// the agent runtime with the hub as its controller, and whose member b
// knows a directly, so b's requests reach a as b's. Needs root. Suite (the
// test's own fixture) gives each suite an overlay of its own. Also the end
// of a suite's overlay, for suites that start theirs otherwise.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include "internal/base/strings.hpp"
#include "tools/testhub/overlay.hpp"

namespace rodiravo::tools::testhub {

// Stops a suite's overlay (its logs shown once a test has failed) and frees it.
inline void StopSuiteOverlay(Overlay*& ov) {
  EXPECT_EQ(ov->Stop(), 0);
  if (::testing::UnitTest::GetInstance()->Failed()) std::cerr << ov->Logs();
  delete ov;
  ov = nullptr;
}

template <class Suite>
class AgentOverlayTest : public ::testing::Test {
 protected:
  // For SetUpTestSuite: a folder made from pattern (mkdtemp's), then the
  // overlay, and agent-start with agentOptions() (called once ov_ and dir_
  // are set).
  static void StartAgentOverlay(const char* pattern, const std::function<std::string()>& agentOptions) {
    if (!MissingPrivileges().empty()) return;
    std::string dir = pattern;
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    OverlayOptions o;
    o.program = TesthubProgram(RODIRAVO_TESTHUB_PATH);
    auto ov = Overlay::Start(o);
    ASSERT_TRUE(ov) << ov.error().Text();
    ov_ = ov->release();
    NodeClient& a = ov_->Member(0);
    NodeClient& b = ov_->Member(1);
    auto ap = a.Call("port");
    auto bp = b.Call("port");
    ASSERT_TRUE(ap && bp);
    aPort_ = ap->value;
    ASSERT_TRUE(a.Call("peer " + b.PublicKey().Hex() + " allowed=" + Topology::MemberOverlay(1) +
                       "/32 endpoint=" + Topology::MemberUnderlay(1) + ":" + bp->value));
    ASSERT_TRUE(b.Call("peer " + a.PublicKey().Hex() + " allowed=" + Topology::MemberOverlay(0) +
                       "/32 endpoint=" + Topology::MemberUnderlay(0) + ":" + ap->value));
    auto started = a.Call("agent-start controller=" + ov_->Hub().PublicKey().Hex() + " " + agentOptions());
    ASSERT_TRUE(started) << started.error().Text();
  }
  static void TearDownTestSuite() {
    if (!ov_) return;
    StopSuiteOverlay(ov_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void SetUp() override {
    if (auto why = MissingPrivileges(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(ov_);
  }
  // One of member a's agent-stats counters; ~0 when it cannot be read.
  static uint64_t stat(const std::string& name) {
    auto r = ov_->Member(0).Call("agent-stats");
    if (!r) return ~0ull;
    for (const auto& l : r->lines) {
      if (base::HasPrefix(l, name + "=")) return std::stoull(l.substr(name.size() + 1));
    }
    return ~0ull;
  }

  static inline Overlay* ov_ = nullptr;
  static inline std::string dir_;
  static inline std::string aPort_;  // member a's engine port
};

}  // namespace rodiravo::tools::testhub
