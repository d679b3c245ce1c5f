// The NUSP runtime over the real engine: member a runs the agent runtime on
// its engine, the hub is the fake controller, member b a stranger that
// reaches a directly. Every request and answer, and every transfer stream
// frame, crosses real TUN-backed engines in namespaces this test makes and
// removes. Needs root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/agent/transfer_testing.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "tools/testhub/agent_overlay_testing.hpp"
#include "tools/testhub/overlay.hpp"

namespace rodiravo::tools::testhub {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

class AgentOverTunnel : public AgentOverlayTest<AgentOverTunnel> {
 protected:
  static void SetUpTestSuite() {
    StartAgentOverlay("/tmp/rdvxfer-XXXXXX", [] {
      return "state=" + ov_->LogDir() + " transfer-dir=" + transferDir() +
             " upload-idle=" + std::to_string(kUploadIdleMs);
    });
  }
  // A request from the hub (the controller) to member a.
  static base::Result<Reply> ask(const std::string& options, NodeClient* from = nullptr) {
    NodeClient& node = from ? *from : ov_->Hub();
    return node.Call("nusp-request " + ov_->Member(0).PublicKey().Hex() + " " + options, 15s);
  }
  static std::vector<std::string> lines(const base::Result<Reply>& r) { return r ? r->lines : std::vector<std::string>{}; }
  // A transfer verb of the hub towards member a.
  static base::Result<Reply> hubVerb(const std::string& verb, const std::string& options, NodeClient* from = nullptr) {
    NodeClient& node = from ? *from : ov_->Hub();
    return node.Call(verb + " " + ov_->Member(0).PublicKey().Hex() + " " + options, 120s);
  }
  static std::string transferDir() { return dir_ + "/norvale-usp"; }
  static std::string file(const std::string& name) { return dir_ + "/" + name; }
  static constexpr int kUploadIdleMs = 4000;
};

using agent::transfertest::Pattern;
using agent::transfertest::Sha256Hex;
using agent::transfertest::Slurp;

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

// A few MiB up without a destination (into the transfer folder) and back
// down again, each checked by hash.
TEST_F(AgentOverTunnel, TransfersBothWaysCheckedByHash) {
  const std::string body = Pattern(3 * 1024 * 1024 + 321);
  ASSERT_FALSE(base::WriteFile(file("big.bin"), body, 0600));
  auto up = hubVerb("nusp-upload", "id=100 src=" + file("big.bin"));
  ASSERT_TRUE(up) << up.error().Text();
  const std::string target = transferDir() + "/Device_Test_.upload";
  EXPECT_THAT(up->lines, Contains("transfer transport=wg-stream"));
  EXPECT_THAT(up->lines, Contains("transfer chunk_size=1120"));
  EXPECT_THAT(up->lines, Contains("transfer destination=" + target));
  EXPECT_THAT(up->lines, Contains(HasSubstr(base::Sprintf("frame phase=4 seq=0 ack=%d offset=%d total=%d final=true",
                                                          (body.size() + 1119) / 1120, body.size(), body.size()))));
  EXPECT_EQ(Sha256Hex(Slurp(target)), Sha256Hex(body));
  struct stat st {};
  ASSERT_EQ(::lstat(transferDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto down = hubVerb("nusp-download", "id=101 source=" + target + " out=" + file("back.bin"));
  ASSERT_TRUE(down) << down.error().Text();
  EXPECT_THAT(down->lines, Contains(base::Sprintf("transfer uri=file://%s bytes=%d", target, body.size())));
  EXPECT_THAT(down->lines, Contains(HasSubstr(base::Sprintf("bytes=%d sha256=%s", body.size(), Sha256Hex(body)))));
  EXPECT_THAT(down->lines, Contains(HasSubstr("frame phase=4 seq=0 ack=" + std::to_string((body.size() + 1119) / 1120))));
  EXPECT_TRUE(WaitFor([] { return stat("transferOpen") == 0; }, 30s));
}

// The controller holds its acknowledgements back: the pending window is
// sent again every 2 s, and the download still completes whole.
TEST_F(AgentOverTunnel, WithheldAcknowledgementGetsTheWindowResent) {
  const std::string body = Pattern(40 * 1120 + 17, 11);
  ASSERT_FALSE(base::WriteFile(file("resend.bin"), body, 0600));
  const uint64_t timeouts = stat("transferAckTimeouts"), resends = stat("transferChunkResends");
  auto down = hubVerb("nusp-download", "id=110 source=" + file("resend.bin") + " out=" + file("resend.out") +
                                           " withhold=4500");
  ASSERT_TRUE(down) << down.error().Text();
  EXPECT_THAT(down->lines, Contains(HasSubstr(base::Sprintf("bytes=%d sha256=%s", body.size(), Sha256Hex(body)))));
  EXPECT_GE(stat("transferAckTimeouts") - timeouts, 1u);
  // A resend is the whole window of 8.
  EXPECT_GE(stat("transferChunkResends") - resends, 8u);
  EXPECT_THAT(ov_->Member(0).Log(), HasSubstr("[USP] resending pending transfer chunks: peer="));
}

// The controller stops sending mid-upload: the idle limit aborts the
// session, frees its entry and deletes the partial file.
TEST_F(AgentOverTunnel, ControllerVanishingMidUploadIsEndedByTheIdleLimit) {
  ASSERT_FALSE(base::WriteFile(file("vanish.src"), Pattern(20 * 1120), 0600));
  const uint64_t aborted = stat("transferSessionsAborted");
  auto up = hubVerb("nusp-upload", "id=120 src=" + file("vanish.src") + " destination=" + file("vanish.bin") +
                                         " chunks=12 end=vanish");
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_THAT(up->lines, Contains("sent chunks=12"));
  EXPECT_TRUE(base::FileExists(file("vanish.bin")));
  EXPECT_EQ(stat("transferOpen"), 1u);
  ASSERT_TRUE(WaitFor([&] { return stat("transferOpen") == 0; }, 60s));
  EXPECT_EQ(stat("transferSessionsAborted") - aborted, 1u);
  EXPECT_FALSE(base::FileExists(file("vanish.bin")));
  // A late frame finds no session.
  auto late = hubVerb("nusp-stream", "session=" + up->value + " phase=2 seq=13 data=late wait=1000");
  EXPECT_FALSE(late);
}

// Another peer's frames for a live session are refused and counted; the
// session goes on with the controller. An abort deletes the partial file.
TEST_F(AgentOverTunnel, OtherPeersFramesAreRefusedAndAnAbortDeletesThePartialUpload) {
  ASSERT_FALSE(base::WriteFile(file("peer.src"), "first", 0600));
  auto up = hubVerb("nusp-upload", "id=130 src=" + file("peer.src") + " destination=" + file("peer.bin") +
                                         " size=10 end=vanish");
  ASSERT_TRUE(up) << up.error().Text();
  const std::string session = up->value;
  const uint64_t refused = stat("transferUnknownSessions");
  ASSERT_TRUE(hubVerb("nusp-stream", "session=" + session + " phase=2 seq=2 data=intruder", &ov_->Member(1)));
  ASSERT_TRUE(hubVerb("nusp-stream", "session=" + session + " phase=5", &ov_->Member(1)));
  ASSERT_TRUE(WaitFor([&] { return stat("transferUnknownSessions") - refused == 2; }, 30s));
  auto next = hubVerb("nusp-stream", "session=" + session + " phase=2 seq=2 data=-last final=1 wait=10000");
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_THAT(next->lines, Contains(HasSubstr("frame phase=3 seq=0 ack=2 offset=10 total=10 final=true")));
  auto done = hubVerb("nusp-stream", "session=" + session + " phase=4 wait=10000");
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_THAT(done->lines, Contains(HasSubstr("frame phase=4 seq=0 ack=2 offset=10")));
  EXPECT_EQ(Slurp(file("peer.bin")), "first-last");

  ASSERT_FALSE(base::WriteFile(file("abort.src"), Pattern(10 * 1120), 0600));
  const uint64_t aborted = stat("transferSessionsAborted");
  auto partial = hubVerb("nusp-upload", "id=131 src=" + file("abort.src") + " destination=" + file("abort.bin") +
                                              " chunks=9 end=vanish");
  ASSERT_TRUE(partial) << partial.error().Text();
  EXPECT_TRUE(base::FileExists(file("abort.bin")));
  ASSERT_TRUE(hubVerb("nusp-stream", "session=" + partial->value + " phase=5"));
  ASSERT_TRUE(WaitFor([&] { return stat("transferSessionsAborted") - aborted == 1; }, 30s));
  EXPECT_FALSE(base::FileExists(file("abort.bin")));
  EXPECT_EQ(stat("transferOpen"), 0u);
}

// A transfer folder planted before the agent makes it (a link, a folder
// another uid owns) is refused, and nothing is written through it.
TEST_F(AgentOverTunnel, PlantedTransferFolderIsRefused) {
  std::error_code ec;
  std::filesystem::remove_all(transferDir(), ec);
  const std::string elsewhere = file("elsewhere");
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0777), 0);
  ASSERT_FALSE(base::WriteFile(file("small.src"), "small", 0600));
  const uint64_t started = stat("transferSessionsStarted");

  ASSERT_EQ(::symlink(elsewhere.c_str(), transferDir().c_str()), 0);
  auto viaLink = hubVerb("nusp-upload", "id=140 src=" + file("small.src"));
  ASSERT_TRUE(viaLink) << viaLink.error().Text();
  EXPECT_THAT(viaLink->lines, Contains(HasSubstr("not a directory of its own")));
  ASSERT_EQ(::unlink(transferDir().c_str()), 0);

  ASSERT_EQ(::mkdir(transferDir().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(transferDir().c_str(), 0777), 0);
  ASSERT_EQ(::symlink((elsewhere + "/victim").c_str(), (transferDir() + "/Device_Test_.upload").c_str()), 0);
  ASSERT_EQ(::lchown(transferDir().c_str(), 65534, 65534), 0);
  auto foreign = hubVerb("nusp-upload", "id=141 src=" + file("small.src"));
  ASSERT_TRUE(foreign) << foreign.error().Text();
  EXPECT_THAT(foreign->lines, Contains(HasSubstr("not owned by this user")));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_EQ(stat("transferSessionsStarted"), started);

  std::filesystem::remove_all(transferDir(), ec);
  auto fresh = hubVerb("nusp-upload", "id=142 src=" + file("small.src"));
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(Slurp(transferDir() + "/Device_Test_.upload"), "small");
}

}  // namespace
}  // namespace rodiravo::tools::testhub
