// The NorvaleMesh commands run for real: stand-in shell scripts in place
// of the daemon and its init script, through the backend's own runner and
// through the agent's Operate dispatch.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/operate.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_fixture_test.hpp"
#include "internal/nusp/platforms/mesh/openwrt_norvalemesh.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::openWrtFixture;

// Each script writes its arguments one a line to <name>.args, prints
// <name>.reply and exits with <name>.code; <name>.hang makes it wait.
const char* kStandIn = R"sh(#!/bin/sh
f="$0"
: > "$f.args"
for a in "$@"; do printf '%s\n' "$a" >> "$f.args"; done
[ -e "$f.hang" ] && exec sleep 600
[ -e "$f.reply" ] && cat "$f.reply"
exit "$(cat "$f.code" 2>/dev/null || echo 0)"
)sh";

struct commandFixture {
  openWrtFixture f;
  std::shared_ptr<OpenWrtBackend> b;
  std::string daemon = f.dir.file("root/usr/sbin/nmeshd");
  std::string script = f.dir.file("root/etc/init.d/nmeshd");
  commandFixture() {
    auto o = f.options();
    o.CommandRunner = nullptr;  // the backend's own runner: real programs
    b = NewOpenWrtBackend(o);
    b->norvaleMeshRoot = f.dir.file("root");
    for (const auto& p : {daemon, script}) {
      // dir.write takes a path inside the tree, so the tree's own path and the slash after it are
      // cut off.
      f.dir.write(p.substr(f.dir.path().size() + 1), kStandIn);
      ::chmod(p.c_str(), 0755);
    }
  }
  // Takes a full path, unlike dir.write, and replaces the old content. A reply or exit code stays
  // in force for later runs until it is overwritten.
  void put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string args(const std::string& path) { return f.read(path.substr(f.dir.path().size() + 1) + ".args"); }
};

TEST(NorvaleMeshCommandsRun, Restart) {
  commandFixture c;
  // An empty error means success, hence ASSERT_FALSE.
  ASSERT_FALSE(c.b->RestartNorvaleMesh(base::Background()));
  EXPECT_EQ(c.args(c.script), "restart\n");

  // A non-zero exit fails the command, and the program's output is trimmed and added to the error:
  // "  busy  " ends up as ": busy".
  c.put(c.script + ".code", "3");
  c.put(c.script + ".reply", "  busy  \n");
  auto err = c.b->RestartNorvaleMesh(base::Background());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.String(), StartsWith("restart nmeshd: " + c.script + " restart: "));
  EXPECT_THAT(err.String(), HasSubstr(": busy"));

  // With the script gone but the daemon present, the error names the script. Once the daemon is
  // gone too, the message changes, so installation is checked first.
  std::filesystem::remove(c.script);
  EXPECT_EQ(c.b->RestartNorvaleMesh(base::Background()).String(), "the nmeshd service script is missing");
  std::filesystem::remove(c.daemon);
  EXPECT_EQ(c.b->RestartNorvaleMesh(base::Background()).String(), "NorvaleMesh is not installed on this device");
}

TEST(NorvaleMeshCommandsRun, RadioChanges) {
  commandFixture c;
  c.put(c.daemon + ".reply", "applied: before=ch36 after=ch40\n");
  // The values are interface, channel, revert window in seconds and probe. Without probe, neither
  // -revert nor the 60 reaches the daemon.
  auto r = c.b->SetNorvaleMeshChannel(base::Background(), {"wlan1", 40, 60, false});
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(*r, std::make_pair(std::string("36"), std::string("40")));
  EXPECT_EQ(c.args(c.daemon), "radio\nchannel\n-iface\nwlan1\n-channel\n40\n");

  // The unit is dropped and the sign kept. With probe set the daemon gets a bare -revert flag,
  // without the 15 seconds.
  c.put(c.daemon + ".reply", "before=20dBm after=-1dBm");
  r = c.b->SetNorvaleMeshTxPower(base::Background(), {"wlan1", 17, 15, true});
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(*r, std::make_pair(std::string("20"), std::string("-1")));
  EXPECT_EQ(c.args(c.daemon), "radio\ntxpower\n-iface\nwlan1\n-dbm\n17\n-revert\n");

  // The program exits with 0 here, but a reply without after= still counts as a failure.
  c.put(c.daemon + ".reply", "before=20dBm");
  r = c.b->SetNorvaleMeshTxPower(base::Background(), {"wlan1", 17, 60, false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "nmeshd radio txpower gave no before/after result");

  c.put(c.daemon + ".code", "2");
  r = c.b->SetNorvaleMeshChannel(base::Background(), {"wlan1", 40, 60, false});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().String(), StartsWith("nmeshd radio channel: " + c.daemon + " radio channel -iface wlan1"));

  // A bad change is refused before the daemon is looked for.
  std::filesystem::remove(c.daemon);
  r = c.b->SetNorvaleMeshChannel(base::Background(), {"-wlan1", 40, 60, false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "interface is not a valid interface name");
  r = c.b->SetNorvaleMeshChannel(base::Background(), {"wlan1", 40, 60, false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "NorvaleMesh is not installed on this device");
}

TEST(NorvaleMeshCommandsRun, TimeLimitsStopTheProgram) {
  commandFixture c;
  // Both limits are cut from their defaults so that the hanging programs are stopped within a
  // moment.
  c.b->norvaleMeshRestartLimit = 200ms;
  c.b->norvaleMeshRadioLimit = 200ms;
  c.put(c.script + ".hang", "");
  c.put(c.daemon + ".hang", "");
  auto err = c.b->RestartNorvaleMesh(base::Background());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.String(), StartsWith("restart nmeshd: "));
  auto r = c.b->SetNorvaleMeshChannel(base::Background(), {"wlan1", 40, 60, false});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().String(), StartsWith("nmeshd radio channel: "));
}

TEST(NorvaleMeshCommandsRun, ThroughOperate) {
  commandFixture c;
  agent::OperateOptions o;
  o.backend = c.b;
  agent::uspOperator op(o);
  auto in = std::make_shared<Message>();
  in->SetString("Device.NUSP_NorvaleMesh.Radio.Interface", "wlan1");
  in->SetString("Device.NUSP_NorvaleMesh.Radio.Channel", "44");
  in->SetString("Device.NUSP_NorvaleMesh.Radio.Probe", "true");
  c.put(c.daemon + ".reply", "before=ch36 after=ch44\n");
  // RevertSeconds is not set, so the call has to fall back on a window within the accepted range.
  // Channel and probe arrive as text and must be converted.
  auto r = op.handleOperate(base::Background(), "Device.NUSP_NorvaleMesh.Radio.SetChannel()", in);
  ASSERT_TRUE(r) << r.error().String();
  const auto get = [&](const std::string& p) {
    auto v = (*r)->Get(p);
    return v ? ValueToString(*v) : "<absent>";
  };
  EXPECT_EQ(get("Device.NUSP_NorvaleMesh.Radio.Before"), "36");
  EXPECT_EQ(get("Device.NUSP_NorvaleMesh.Radio.After"), "44");
  EXPECT_EQ(get("Device.NUSP_NorvaleMesh.LastOperationStatus"), "Success");
  EXPECT_EQ(c.args(c.daemon), "radio\nchannel\n-iface\nwlan1\n-channel\n44\n-revert\n");

  // One second above the upper limit. The message still holds the valid values from before, so the
  // window is the sole reason for the refusal.
  in->SetString("Device.NUSP_NorvaleMesh.Radio.RevertSeconds", "601");
  r = op.handleOperate(base::Background(), "Device.NUSP_NorvaleMesh.Radio.SetChannel()", in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "revert window must be 15-600 seconds");

  // Restart needs no input, so a null message must be accepted.
  r = op.handleOperate(base::Background(), "Device.NUSP_NorvaleMesh.Restart()", nullptr);
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(c.args(c.script), "restart\n");
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
