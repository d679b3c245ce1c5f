// Device.NUSP_ExitNode. over a fake exit controller.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/exit_backend.hpp"
#include "internal/agent/fakes_test.hpp"
#include "internal/nusp/message_testing.hpp"

namespace rodiravo::agent {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Logs each controller call by name in order, status reads included, so a test can check both what
// was called and that nothing was.
class fakeExit : public exitNodeController {
 public:
  exitnode::ExitNodeStatus status;
  std::vector<std::string> calls;
  std::chrono::nanoseconds lastWait{0};
  base::Error ClearExitNode() override {
    calls.push_back("clear");
    return {};
  }
  exitnode::ExitNodeStatus ExitStatus() override {
    calls.push_back("status");
    return status;
  }
  base::Error SetExitOffer(bool on) override {
    calls.push_back(on ? "offer on" : "offer off");
    return {};
  }
  // Succeeds with an empty optional, which is enough because the backend looks only at success or
  // failure. The wait is kept so that the deadline arithmetic can be checked.
  base::Result<std::optional<exitnode::ExitUse>> UseExitNode(const std::string& ip,
                                                             std::chrono::nanoseconds wait) override {
    calls.push_back("use " + ip);
    lastWait = wait;
    return std::optional<exitnode::ExitUse>{};
  }
};

using nusp::testing::PathsOf;

class ExitBackendTest : public ::testing::Test {
 protected:
  // Builds a status with an exit in use and 70 candidates, six more than the backend publishes.
  // The two users stay default-made, since only their number is read.
  void SetUp() override {
    inner_ = std::make_shared<memBackend>();
    inner_->Put("Device.DeviceInfo.Manufacturer", "Norvale");
    exit_ = std::make_shared<fakeExit>();
    exit_->status.supported = true;
    exit_->status.client_supported = true;
    exit_->status.offering = true;
    exit_->status.backend = "nft";
    exit_->status.users.resize(2);
    exitnode::ExitUse use;
    use.ip = "100.64.0.9";
    use.hostname = "gw";
    use.state = "active";
    use.path = "direct";
    exit_->status.using_ = use;
    for (int i = 0; i < 70; ++i) {
      exitnode::ExitCandidate c;
      c.ip = "100.64.1." + std::to_string(i);
      c.hostname = "h" + std::to_string(i);
      c.offers = "yes";
      c.path = "relay";
      c.online = true;
      exit_->status.candidates.push_back(c);
    }
    // The backend shares exit_ and inner_ with the fixture, so a test can change the status or
    // inject a failure after this and the next call sees it.
    be_ = newExitNodeBackend(inner_, exit_);
  }
  base::Result<nusp::Message> collect(std::vector<std::string> paths) {
    return be_->Collect(base::Background(), paths);
  }
  std::shared_ptr<memBackend> inner_;
  std::shared_ptr<fakeExit> exit_;
  std::shared_ptr<nusp::DataBackend> be_;
};

// Runs the read path from the widest request to the narrowest, then the defaults and an inner
// failure. The status is changed between steps, so their order matters.
TEST_F(ExitBackendTest, CollectWritesWhatIsAskedFor) {
  auto all = collect({"Device."});
  ASSERT_TRUE(all);
  EXPECT_EQ(nusp::ValueToString(*all->Get("Device.DeviceInfo.Manufacturer")), "Norvale");
  EXPECT_TRUE(all->Get("Device.NUSP_ExitNode.Offer")->AsBool());
  EXPECT_EQ(all->Get("Device.NUSP_ExitNode.ActiveUsers")->AsUint(), 2u);
  EXPECT_EQ(all->Get("Device.NUSP_ExitNode.CandidateNumberOfEntries")->AsUint(), 64u) << "at most 64 rows";
  EXPECT_TRUE(all->Get("Device.NUSP_ExitNode.Candidate.64.IP"));
  EXPECT_FALSE(all->Get("Device.NUSP_ExitNode.Candidate.65.IP"));
  EXPECT_EQ(nusp::ValueToString(*all->Get("Device.NUSP_ExitNode.UseState")), "active");

  // The blanks check that both filters trim a path. The in-memory backend ignores the paths and
  // returns its whole model, so the exit-node names are picked out before the comparison.
  auto row = collect({" Device.NUSP_ExitNode.Candidate.1. "});
  ASSERT_TRUE(row);
  std::vector<std::string> ours;
  for (auto& p : PathsOf(*row)) {
    if (p.starts_with("Device.NUSP_ExitNode.")) ours.push_back(p);
  }
  // ElementsAre also fixes the order, which is the order in which appendExitNodeFields sets a
  // row's fields.
  EXPECT_THAT(ours, ::testing::ElementsAre("Device.NUSP_ExitNode.Candidate.1.IP", "Device.NUSP_ExitNode.Candidate.1.Hostname",
                                "Device.NUSP_ExitNode.Candidate.1.Offers", "Device.NUSP_ExitNode.Candidate.1.Online",
                                "Device.NUSP_ExitNode.Candidate.1.Path"));
  // The object's name without its dot reads the status but writes nothing.
  exit_->calls.clear();
  // This path is a prefix of the object's name, which satisfies the coarse filter, but it has no
  // trailing dot and equals no field, so the exact filter rejects everything.
  auto bare = collect({"Device.NUSP_ExitNode"});
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->Get("Device.NUSP_ExitNode.Offer"));
  EXPECT_EQ(exit_->calls, std::vector<std::string>{"status"});
  // Unrelated paths never pay for the status; a full refresh gets everything.
  exit_->calls.clear();
  ASSERT_TRUE(collect({"Device.DeviceInfo."}));
  EXPECT_TRUE(exit_->calls.empty());
  auto full = collect({});
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->Get("Device.NUSP_ExitNode.Supported"));

  // No exit in use: the defaults.
  exit_->status.using_.reset();
  auto off = collect({"Device.NUSP_ExitNode."});
  EXPECT_EQ(nusp::ValueToString(*off->Get("Device.NUSP_ExitNode.UseState")), "off");
  EXPECT_EQ(nusp::ValueToString(*off->Get("Device.NUSP_ExitNode.UsePath")), "offline");
  EXPECT_EQ(nusp::ValueToString(*off->Get("Device.NUSP_ExitNode.Use")), "");
  // The inner error must come through unchanged, in place of an answer that holds exit-node fields
  // alone.
  inner_->failCollect = base::Error::New("inner down");
  EXPECT_EQ(collect({"Device."}).error().Text(), "inner down");
}

// Runs a table of writes first, then the wait limits, the two unsupported errors and the hand-down
// of foreign paths.
TEST_F(ExitBackendTest, SetOfferAndUse) {
  const auto bg = base::Background();
  struct Case {
    const char* path;
    nusp::Value v;
    std::string err;
    std::string call;  // last controller call, "" = none
  };
  // The text "true" turns the offer off because only a boolean true turns it on. Blank text clears
  // the exit. IPv6, IPv4-mapped IPv6 and a host name are refused before the controller is touched,
  // hence the empty call.
  const Case cases[] = {
      {"Device.NUSP_ExitNode.Offer", nusp::Bool(true), "", "offer on"},
      {"Device.NUSP_ExitNode.Offer", nusp::String("true"), "", "offer off"},
      {" Device.NUSP_ExitNode.Use ", nusp::String(" 100.64.0.9 "), "", "use 100.64.0.9"},
      {"Device.NUSP_ExitNode.Use", nusp::String("  "), "", "clear"},
      {"Device.NUSP_ExitNode.Use", nusp::String("fd00::1"), "exit node must be a peer VPN IPv4 address", ""},
      {"Device.NUSP_ExitNode.Use", nusp::String("::ffff:100.64.0.9"), "exit node must be a peer VPN IPv4 address", ""},
      {"Device.NUSP_ExitNode.Use", nusp::String("gw"), "exit node must be a peer VPN IPv4 address", ""},
  };
  for (const auto& c : cases) {
    exit_->calls.clear();
    auto e = be_->Set(bg, c.path, c.v);
    EXPECT_EQ(e.Text(), c.err) << c.path;
    std::string last;
    for (auto& x : exit_->calls) {
      // Status reads are skipped here because Set checks for support before it acts, and that read
      // is not the call under test.
      if (x != "status") last = x;
    }
    EXPECT_EQ(last, c.call) << c.path;
  }
  // The value dates from the one table row that reached UseExitNode; the later rows clear or are
  // refused and leave it alone.
  EXPECT_EQ(exit_->lastWait, 10s) << "no deadline: the full wait";
  auto [ctx, cancel] = base::WithTimeout(bg, 5s);
  // An empty error converts to false, so this asserts success. With 5 s granted, the wait is at
  // most 4.9 s.
  ASSERT_FALSE(be_->Set(ctx, "Device.NUSP_ExitNode.Use", nusp::String("100.64.0.9")));
  cancel();
  EXPECT_LT(exit_->lastWait, 5s) << "waits no longer than the request has left";
  // Both flags go off together, as Offer tests supported and Use tests client_supported, each with
  // its own message.
  exit_->status.supported = false;
  exit_->status.client_supported = false;
  EXPECT_EQ(be_->Set(bg, "Device.NUSP_ExitNode.Offer", nusp::Bool(true)).Text(),
            "this device cannot share its internet as an exit node");
  EXPECT_EQ(be_->Set(bg, "Device.NUSP_ExitNode.Use", nusp::String("100.64.0.9")).Text(),
            "this device cannot use an exit node");
  // Everything else is the inner backend's.
  EXPECT_FALSE(be_->Set(bg, "Device.DeviceInfo.X", nusp::String("y")));
  // Exactly one write arrived, so none of the exit-node writes above leaked through to the inner
  // backend.
  EXPECT_EQ(inner_->sets.load(), 1);
}

}  // namespace
}  // namespace rodiravo::agent
