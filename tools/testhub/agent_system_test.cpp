// The NUSP runtime over the real engine: member a runs the agent runtime on
// its engine, the hub is the fake controller, member b a stranger that
// reaches a directly. Every request and answer crosses real TUN-backed
// engines in namespaces this test makes and removes. Needs root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/strings.hpp"
#include "tools/testhub/overlay.hpp"

namespace rodiravo::tools::testhub {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

class AgentOverTunnel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!MissingPrivileges().empty()) return;
    OverlayOptions o;
    o.program = TesthubProgram(RODIRAVO_TESTHUB_PATH);
    auto ov = Overlay::Start(o);
    ASSERT_TRUE(ov) << ov.error().Text();
    ov_ = ov->release();
    NodeClient& a = ov_->Member(0);
    NodeClient& b = ov_->Member(1);
    // a and b know each other directly, so b's requests reach a as b's.
    auto ap = a.Call("port");
    auto bp = b.Call("port");
    ASSERT_TRUE(ap && bp);
    ASSERT_TRUE(a.Call("peer " + b.PublicKey().Hex() + " allowed=" + Topology::MemberOverlay(1) +
                       "/32 endpoint=" + Topology::MemberUnderlay(1) + ":" + bp->value));
    ASSERT_TRUE(b.Call("peer " + a.PublicKey().Hex() + " allowed=" + Topology::MemberOverlay(0) +
                       "/32 endpoint=" + Topology::MemberUnderlay(0) + ":" + ap->value));
    auto started = a.Call("agent-start controller=" + ov_->Hub().PublicKey().Hex() + " state=" + ov_->LogDir());
    ASSERT_TRUE(started) << started.error().Text();
  }
  static void TearDownTestSuite() {
    if (!ov_) return;
    EXPECT_EQ(ov_->Stop(), 0);
    if (::testing::UnitTest::GetInstance()->Failed()) std::cerr << ov_->Logs();
    delete ov_;
    ov_ = nullptr;
  }
  void SetUp() override {
    if (auto why = MissingPrivileges(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(ov_);
  }
  // A request from the hub (the controller) to member a.
  static base::Result<Reply> ask(const std::string& options, NodeClient* from = nullptr) {
    NodeClient& node = from ? *from : ov_->Hub();
    return node.Call("nusp-request " + ov_->Member(0).PublicKey().Hex() + " " + options, 15s);
  }
  static std::vector<std::string> lines(const base::Result<Reply>& r) { return r ? r->lines : std::vector<std::string>{}; }
  static inline Overlay* ov_ = nullptr;
};

// The onboarding announcement reaches the hub once the tunnel is up.
TEST_F(AgentOverTunnel, AnnouncesItselfToTheController) {
  std::vector<std::string> notes;
  for (int i = 0; i < 200; ++i) {
    auto r = ov_->Hub().Call("nusp-notifies");
    ASSERT_TRUE(r);
    notes = r->lines;
    bool found = false;
    for (const auto& n : notes) found = found || n.find("event_type=6") != std::string::npos;
    if (found) break;
    std::this_thread::sleep_for(50ms);
  }
  std::string onboard;
  for (const auto& n : notes) {
    if (n.find("event_type=6") != std::string::npos) onboard = n;
  }
  ASSERT_FALSE(onboard.empty());
  EXPECT_THAT(onboard, HasSubstr("notify from=" + ov_->Member(0).PublicKey().Hex()));
  for (const char* kv : {"manufacturer=Norvale", "product_class=rodiravo", "protocol_versions=1.0.0",
                         "serial_number=NORVALE-TESTHUB", "software_version=0.0.0-test"}) {
    EXPECT_THAT(onboard, HasSubstr(kv));
  }
}

TEST_F(AgentOverTunnel, ControllerMethodsGetTheirControlResults) {
  auto get = ask("method=Get id=1 seq=11 paths=Device.DeviceInfo.Manufacturer");
  ASSERT_TRUE(get) << get.error().Text();
  EXPECT_THAT(get->lines, Contains("field Device.DeviceInfo.Manufacturer=Norvale"));
  EXPECT_THAT(get->lines, Contains("meta nusp.result.state=success"));
  EXPECT_THAT(get->lines, Contains("meta nusp.response_sequence=11"));
  EXPECT_THAT(get->lines, Contains("meta nusp.read_replay=1"));

  auto set = ask("method=Set id=2 set=Device.DeviceInfo.ProvisioningCode=via-tunnel");
  EXPECT_THAT(lines(set), Contains("meta nusp.result.state=success"));
  EXPECT_THAT(lines(ask("method=Get id=3 paths=Device.DeviceInfo.ProvisioningCode")),
              Contains("field Device.DeviceInfo.ProvisioningCode=via-tunnel"));

  auto add = ask("method=Add id=4 seq=1 object=Device.NAT.PortMapping.");
  EXPECT_THAT(lines(add), Contains("meta nusp.result.state=success"));
  // A duplicate is answered from the kept fragments: no second row.
  auto dup = ask("method=Add id=4 seq=1 object=Device.NAT.PortMapping. max=600");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->value, "2");
  EXPECT_EQ(dup->lines, add->lines);
  auto inst = ask("method=GetInstances id=5 paths=Device.NAT.PortMapping.");
  EXPECT_THAT(lines(inst), Contains("path Device.NAT.PortMapping.1."));
  EXPECT_THAT(lines(inst), ::testing::Not(Contains("path Device.NAT.PortMapping.2.")));
  EXPECT_THAT(lines(ask("method=Delete id=6 paths=Device.NAT.PortMapping.1.")),
              Contains("meta nusp.result.state=success"));

  auto dm = ask("method=GetSupportedDM id=7 paths=Device.DeviceInfo.");
  EXPECT_THAT(lines(dm), Contains("meta nusp.result.state=success"));
  EXPECT_THAT(lines(dm), Contains(::testing::StartsWith("dm params=")));
  auto proto = ask("method=GetSupportedProtocol id=8");
  EXPECT_THAT(lines(proto), Contains("protocol norvale-nusp-over-wireguard"));
  EXPECT_THAT(lines(proto), Contains("meta nusp.result.state=success"));

  // The same identity with other content.
  auto reused = ask("method=Add id=4 seq=1 object=Device.NAT.");
  EXPECT_THAT(lines(reused), Contains("error request identity 4/1 was reused with different action data"));
  EXPECT_THAT(lines(reused), Contains("meta nusp.result.state=error"));
}

// An answer of many fragments, resent in two named halves: the first half
// alone never completes an answer at the hub, the second does.
TEST_F(AgentOverTunnel, PartialResendsSendTheNamedFragments) {
  auto first = ask("method=Get id=20 seq=1 paths=Device.Hosts. max=200");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_THAT(first->lines, Contains("field Device.Hosts.Host.120.HostName=host-120.lan"));
  ASSERT_TRUE(ask("method=Get id=20 seq=1 paths=Device.Hosts. max=200 resend=0-1 wait=0"));
  // A round trip behind it, then the first half must still be incomplete.
  ASSERT_TRUE(ask("method=GetSupportedProtocol id=21"));
  auto count = ov_->Hub().Call("nusp-responses 20");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->value, "1");
  auto rest = ask("method=Get id=20 seq=1 paths=Device.Hosts. max=200 resend=2-65535");
  ASSERT_TRUE(rest) << rest.error().Text();
  EXPECT_EQ(rest->value, "2");
  EXPECT_EQ(rest->lines, first->lines);
}

TEST_F(AgentOverTunnel, AnotherKeyIsUnauthorizedAndChangesNothing) {
  auto r = ask("method=Set id=30 set=Device.DeviceInfo.ProvisioningCode=stranger", &ov_->Member(1));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_THAT(r->lines, Contains("error unauthorized"));
  auto get = ask("method=Get id=31 paths=Device.DeviceInfo.ProvisioningCode");
  ASSERT_TRUE(get);
  EXPECT_THAT(get->lines, ::testing::Not(Contains("field Device.DeviceInfo.ProvisioningCode=stranger")));
  auto stats = ov_->Member(0).Call("agent-stats");
  ASSERT_TRUE(stats);
  EXPECT_THAT(stats->lines, Contains("unauthorizedRequests=1"));
}

}  // namespace
}  // namespace rodiravo::tools::testhub
