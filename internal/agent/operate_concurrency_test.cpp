// Operate routing, the NorvaleMesh and EasyMesh argument rules and the
// cellular command recovery, over fake capabilities.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "internal/agent/agent.hpp"
#include "internal/agent/fakes_test.hpp"
#include "internal/agent/operate.hpp"
#include "internal/base/env.hpp"
#include "internal/base/eventually_testing.hpp"
#include "internal/base/files.hpp"
#include "internal/nusp/message_testing.hpp"

namespace rodiravo::agent {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string str(const nusp::MessagePtr& m, const std::string& path) {
  if (!m) return "<none>";
  auto v = m->Get(path);
  return v ? nusp::ValueToString(*v) : "<absent>";
}

// Every capability, recording what it was asked.
class fullBackend : public memBackend,
                    public OSUsersOperator,
                    public OLTOperator,
                    public OLTDirOperator,
                    public ONUOperator,
                    public ONUDirOperator,
                    public SpectralCaptureRequester,
                    public EasyMeshModeSetter,
                    public EasyMeshTopologyApplier,
                    public EasyMeshStationRemover,
                    public EasyMeshConsoleActionRunner,
                    public NorvaleMeshRestarter,
                    public NorvaleMeshRadioController {
 public:
  // Guards calls. Tests take it as well when they read the list at their end.
  std::mutex callsMu;
  std::vector<std::string> calls;
  // Above zero, the restart sleeps this long and then fulfils restartEnded. A promise can be
  // fulfilled just once, so such a backend supports a single restart.
  std::chrono::milliseconds restartTakes{0};
  std::atomic<bool> restartSawCancel{false};
  std::promise<void> restartEnded;
  void call(std::string s) {
    std::lock_guard l(callsMu);
    calls.push_back(std::move(s));
  }
  base::Result<nusp::MessagePtr> OSUsersOperate(const base::Context&, std::string_view c, nusp::MessagePtr) override {
    call(std::string(c));
    return nusp::testing::StringsMessage({{"Device.NUSP_OSUsers.Result", "ok"}});
  }
  base::Error OLTOperate(const base::Context&, std::string_view c, nusp::MessagePtr in) override {
    call(std::string(c));
    // Writes into the message it was handed, so the handler must pass a real one even when the
    // caller's input was null; a null pointer here would crash the test.
    if (c == "Device.NUSP_OLT.BackupConfig()") in->SetString("Device.NUSP_OLT.Config", "cfg");
    return {};
  }
  base::Error OLTOperateWithDir(const base::Context&, std::string_view c, const std::string& dir,
                                nusp::MessagePtr) override {
    call(std::string(c) + " " + dir);
    return {};
  }
  // Records the command and then refuses it, which lets a test check that the backend's own error
  // text reaches the caller unchanged.
  base::Error ONUOperate(const base::Context&, std::string_view c, nusp::MessagePtr) override {
    call(std::string(c));
    return base::Error::New("onu busy");
  }
  base::Error ONUOperateWithDir(const base::Context&, std::string_view c, const std::string& dir,
                                nusp::MessagePtr) override {
    call(std::string(c) + " " + dir);
    return {};
  }
  // Answers false and drops the callback; the handler must still report the status "Capturing".
  // Nothing is recorded, so a capture leaves no entry in calls.
  base::Result<bool> RequestSpectralCapture(std::function<void()>) override { return false; }
  base::Error SetEasyMeshMode(const base::Context&, const std::string& m) override {
    call("mode " + m);
    return {};
  }
  base::Error ApplyEasyMeshTopology(const base::Context&, const std::string& t) override {
    call("apply " + t);
    return {};
  }
  base::Error RemoveEasyMeshStation(const base::Context&, const std::string& s, const std::string& u) override {
    call("remove " + s + " " + u);
    return {};
  }
  base::Result<std::string> RunEasyMeshConsoleAction(const base::Context&, const std::string& a) override {
    call("action " + a);
    return "did " + a;
  }
  base::Error RestartNorvaleMesh(const base::Context& ctx) override {
    std::this_thread::sleep_for(restartTakes);
    // Sampled after the sleep, so a deadline that passes while the restart is under way is seen.
    // The promise comes last, when the flag and the call are already stored.
    restartSawCancel = ctx.IsDone();
    call("restart");
    if (restartTakes.count() > 0) restartEnded.set_value();
    return {};
  }
  // The pair is the channel before and after. It is fixed at 36 and 44 whatever was asked, so the
  // texts built from it show the backend's answer rather than the input.
  base::Result<std::pair<std::string, std::string>> SetNorvaleMeshChannel(const base::Context&,
                                                                          const NorvaleMeshRadioChange& c) override {
    call("channel " + c.Interface + " " + std::to_string(c.Value) + " " + std::to_string(c.RevertSeconds) + " " +
         (c.Probe ? "probe" : "apply"));
    return std::pair<std::string, std::string>{"36", "44"};
  }
  base::Result<std::pair<std::string, std::string>> SetNorvaleMeshTxPower(const base::Context&,
                                                                          const NorvaleMeshRadioChange& c) override {
    // Stands for a limit only the backend knows: 31 parses as a whole number and is refused here.
    // Power changes are not recorded in calls.
    if (c.Value > 30) return base::Error::New("power out of range");
    return std::pair<std::string, std::string>{"20", std::to_string(c.Value)};
  }
};

// Only the asynchronous topology form and the restarter.
class starterBackend : public memBackend, public EasyMeshTopologyStarter, public NorvaleMeshRestarter {
 public:
  base::Error StartApplyEasyMeshTopology(const base::Context&, const std::string&) override { return {}; }
  base::Error RestartNorvaleMesh(const base::Context&) override { return {}; }
};

// Leaves the cellular runner, the event emitter and the exit function unset, so an operator made
// here uses the defaults for them. The folder "/staging" is never opened by the fakes; it only
// shows up in the recorded calls.
uspOperator makeOperator(std::shared_ptr<nusp::DataBackend> be) {
  OperateOptions o;
  o.backend = std::move(be);
  o.transferDir = "/staging";
  return uspOperator(o);
}

// memBackend alone offers none of the capabilities, so each path shows which error the routing
// picks when nobody can serve it.
TEST(Operate, PathRulesAndMissingCapabilities) {
  uspOperator bare = makeOperator(std::make_shared<memBackend>());
  const std::string unsupported = nusp::ErrPathUnsupported.Text();
  struct Case {
    const char* path;
    std::string err;
  };
  // The OLT and ONU commands have their own text, while an unknown command below the same object,
  // such as Network.Set(), gets the general one. Matching is case sensitive: "device.reboot()" is
  // not the reboot command.
  const Case cases[] = {
      {"Device.NUSP_OLT.Reboot()", "OLT Operate not supported on this platform"},
      {"Device.NUSP_OLT.Upgrade()", "OLT Operate not supported on this platform"},
      {"Device.NUSP_OLT.ONU.Disable()", "OLT Operate not supported on this platform"},
      {"Device.NUSP_ONU.BackupConfig()", "ONU Operate not supported on this platform"},
      {"Device.NUSP_ONU.Upgrade()", "ONU Operate not supported on this platform"},
      {"Device.NUSP_OSUsers.Reboot()", unsupported},
      {"Device.NUSP_SpectralTelemetry.Capture()", unsupported},
      {"Device.NUSP_MeshTelemetry.EasyMesh.1.SetMode()", unsupported},
      {"Device.NUSP_NorvaleMesh.Radio.SetChannel()", unsupported},
      {"device.reboot()", unsupported},
      {"Device.NUSP_OLT.Network.Set()", unsupported},
      {"Device.Nothing()", unsupported},
  };
  for (const auto& c : cases) {
    auto r = bare.handleOperate(base::Background(), c.path, nullptr);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Text(), c.err) << c.path;
  }
  // A restarter alone does not offer the radio commands, arguments or not.
  uspOperator restartOnly = makeOperator(std::make_shared<starterBackend>());
  // The capability is checked before the arguments: with a null input the answer is "unsupported",
  // not "Interface is required".
  auto r = restartOnly.handleOperate(base::Background(), "Device.NUSP_NorvaleMesh.Radio.SetChannel()", nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), nusp::ErrPathUnsupported));
  r = restartOnly.handleOperate(base::Background(), "Device.NUSP_NorvaleMesh.Restart()", nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(str(*r, "Device.NUSP_NorvaleMesh.LastOperationMessage"), "NorvaleMesh restarted");
  // This backend can only start the topology change, not wait for it, so the answer says
  // "Accepted" in its phase and code and claims no finished result. A backend with the waiting
  // form leaves the phase out.
  r = restartOnly.handleOperate(base::Background(), "Device.NUSP_MeshTelemetry.EasyMesh.1.ApplyTopology()",
                                nusp::testing::StringsMessage({{"TopologyJSON", "{}"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(str(*r, "Device.NUSP_MeshTelemetry.EasyMesh.1.LastOperationPhase"), "Accepted");
  EXPECT_EQ(str(*r, "Device.NUSP_MeshTelemetry.EasyMesh.1.LastOperationCode"), "NUSP_OPERATION_ACCEPTED");
}

// Runs one command after another against a backend that offers the capabilities, then compares the
// whole list of calls. The list also proves what did not happen: a command refused for its
// arguments must leave no entry.
TEST(Operate, CapabilitiesGetTheirCommandsAndArguments) {
  auto be = std::make_shared<fullBackend>();
  uspOperator op = makeOperator(be);
  const auto bg = base::Background();
  // The spaces around the path are trimmed before routing; the backend records the path without
  // them.
  auto r = op.handleOperate(bg, "  Device.NUSP_OLT.BackupConfig() ", nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(*r) << "an output message even without input";
  EXPECT_EQ(str(*r, "Device.NUSP_OLT.Config"), "cfg");
  // Success with a null message: a reboot has nothing to report, so callers must check the pointer
  // inside a successful result before using it.
  r = op.handleOperate(bg, "Device.NUSP_OLT.Reboot()", nusp::testing::StringsMessage({}));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // An ONU upgrade needs the transfer folder and goes to ONUOperateWithDir, recorded with "
  // /staging" at its end. The reboot below goes to ONUOperate, which is the one that fails here.
  EXPECT_TRUE(op.handleOperate(bg, "Device.NUSP_ONU.Upgrade()", nusp::testing::StringsMessage({{"FileName", "fw.bin"}})));
  r = op.handleOperate(bg, "Device.NUSP_ONU.Reboot()", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "onu busy");
  r = op.handleOperate(bg, "Device.NUSP_OSUsers.CreateUser()", nusp::testing::StringsMessage({}));
  ASSERT_TRUE(r);
  EXPECT_EQ(str(*r, "Device.NUSP_OSUsers.Result"), "ok");
  r = op.handleOperate(bg, "Device.NUSP_SpectralTelemetry.Capture()", nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(str(*r, "Device.NUSP_SpectralTelemetry.Status"), "Capturing") << "also when joining a capture";

  const std::string em = "Device.NUSP_MeshTelemetry.EasyMesh.1.";
  // The field is found by its ending: "Device.X.Mode" ends in ".Mode", so it serves as Mode
  // although its path belongs to another object.
  r = op.handleOperate(bg, em + "SetMode()", nusp::testing::StringsMessage({{"Device.X.Mode", "controller"}}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(str(*r, em + "LastOperationMessage"), "Mode updated");
  EXPECT_EQ(op.handleOperate(bg, em + "SetMode()", nusp::testing::StringsMessage({})).error().Text(), "EasyMesh mode is required");
  // Station is present but blank, and the first name found decides, so the lookup does not move on
  // to InterfaceName "wl0". The blank value is then refused before the backend is asked.
  EXPECT_EQ(op.handleOperate(bg, em + "RemoveStation()",
                             nusp::testing::StringsMessage({{"Station", " "}, {"InterfaceName", "wl0"}, {"User", "aa:bb"}}))
                .error()
                .Text(),
            "EasyMesh station and user MAC address are required");
  // Without a Station field the other names count: InterfaceName gives the station and MACAddress
  // the user, recorded as "remove wl0 aa".
  EXPECT_TRUE(op.handleOperate(bg, em + "RemoveStation()", nusp::testing::StringsMessage({{"InterfaceName", "wl0"}, {"MACAddress", "aa"}})));
  // The backend applies the topology before it returns, so the message reports a finished change
  // and no phase is set.
  r = op.handleOperate(bg, em + "ApplyTopology()", nusp::testing::StringsMessage({{"TopologyJSON", "{\"a\":1}"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(str(*r, em + "LastOperationPhase"), "<absent>");
  EXPECT_EQ(str(*r, em + "LastOperationMessage"), "Topology applied");
  EXPECT_EQ(op.handleOperate(bg, em + "ApplyTopology()", nusp::testing::StringsMessage({})).error().Text(), "EasyMesh TopologyJSON is required");
  // A command without a method of its own goes to the console action runner under its bare name,
  // without the parentheses, and the runner's text becomes the message.
  r = op.handleOperate(bg, em + "DiscoverNeighbors()", nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(str(*r, em + "LastOperationMessage"), "did DiscoverNeighbors");
  // Only instance 1 is routed. Mode "x" would otherwise be accepted by the fake and appear below
  // as "mode x".
  EXPECT_FALSE(op.handleOperate(bg, "Device.NUSP_MeshTelemetry.EasyMesh.2.SetMode()", nusp::testing::StringsMessage({{"Mode", "x"}})));

  std::lock_guard l(be->callsMu);
  // Nine entries in the order of the requests. The empty mode, the blank station, the missing
  // topology and instance 2 are absent because they were refused before reaching the backend.
  EXPECT_THAT(be->calls, ::testing::ElementsAre(
                             "Device.NUSP_OLT.BackupConfig()", "Device.NUSP_OLT.Reboot()",
                             "Device.NUSP_ONU.Upgrade() /staging", "Device.NUSP_ONU.Reboot()",
                             "Device.NUSP_OSUsers.CreateUser()", "mode controller", "remove wl0 aa",
                             "apply {\"a\":1}", "action DiscoverNeighbors"));
}

TEST(Operate, NorvaleMeshRadioArguments) {
  auto be = std::make_shared<fullBackend>();
  uspOperator op = makeOperator(be);
  const std::string ch = "Device.NUSP_NorvaleMesh.Radio.SetChannel()";
  const std::string pw = "Device.NUSP_NorvaleMesh.Radio.SetTxPower()";
  struct Case {
    std::string cmd;
    std::vector<std::pair<std::string, std::string>> in;
    std::string err;  // "" = success
  };
  // Power "-1" and "65536" are refused while parsing, while "31" passes and is refused by the
  // backend. Probe accepts any letter case, and an empty RevertSeconds counts as not given, so the
  // last row reaches the backend with the default of 60 seconds.
  const Case cases[] = {
      {ch, {}, "NorvaleMesh radio Interface is required"},
      {ch, {{"Interface", "mesh0"}}, "NorvaleMesh radio Channel is required"},
      {pw, {{"Interface", "mesh0"}, {"Power", "-1"}}, "NorvaleMesh radio Power must be a whole number"},
      {pw, {{"Interface", "mesh0"}, {"Power", "65536"}}, "NorvaleMesh radio Power must be a whole number"},
      {pw, {{"Interface", "mesh0"}, {"Power", "31"}}, "power out of range"},
      {ch, {{"Interface", "mesh0"}, {"Channel", "44"}, {"RevertSeconds", "x"}},
       "NorvaleMesh RevertSeconds must be a whole number"},
      {ch, {{"Interface", "mesh0"}, {"Channel", "44"}, {"Probe", "yes"}}, "NorvaleMesh Probe must be true or false"},
      {ch, {{"Interface", "mesh0"}, {"Channel", "44"}, {"Probe", "TRUE"}, {"RevertSeconds", ""}}, ""},
  };
  for (const auto& c : cases) {
    auto r = op.handleOperate(base::Background(), c.cmd, nusp::testing::StringsMessage(c.in));
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.err;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  // Without Probe the change is a real one, and without RevertSeconds the default of 60 applies;
  // the backend sees "channel mesh0 44 60 apply".
  auto r = op.handleOperate(base::Background(), ch, nusp::testing::StringsMessage({{"Interface", "mesh0"}, {"Channel", "44"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(str(*r, "Device.NUSP_NorvaleMesh.LastOperationMessage"), "Channel on mesh0: 36 -> 44");
  EXPECT_EQ(str(*r, "Device.NUSP_NorvaleMesh.Radio.Before"), "36");
  EXPECT_EQ(str(*r, "Device.NUSP_NorvaleMesh.Radio.After"), "44");
  // The value before is the fake's fixed 20 and the value after is the 17 that was asked for, so
  // this text also shows that the parsed number reached the backend.
  r = op.handleOperate(base::Background(), pw, nusp::testing::StringsMessage({{"Interface", "mesh0"}, {"Power", "17"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(str(*r, "Device.NUSP_NorvaleMesh.LastOperationMessage"), "Transmit power on mesh0: 20 -> 17 dBm");
  std::lock_guard l(be->callsMu);
  // Two calls from all the channel requests: the last table row and the single request after the
  // table. The rows with bad arguments never got this far.
  EXPECT_THAT(be->calls, ::testing::ElementsAre("channel mesh0 44 60 probe", "channel mesh0 44 60 apply"));
}

TEST(Operate, CommandsRunOnTheRequestUnderTheirOwnLimits) {
  // The command's answer is the Operate's: it runs on the request's
  // context, and nothing of it goes on after the handler returns.
  auto be = std::make_shared<fullBackend>();
  // Longer than the 30 ms the request is given below, so the deadline passes in the middle of the
  // restart.
  be->restartTakes = 100ms;
  uspOperator op = makeOperator(be);
  auto ended = be->restartEnded.get_future();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30ms);
  auto r = op.handleOperate(ctx, "Device.NUSP_NorvaleMesh.Restart()", nullptr);
  cancel();
  // The fake ignores the deadline and ends well, and its result stands: an expired request does
  // not turn a finished command into an error.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(str(*r, "Device.NUSP_NorvaleMesh.LastOperationMessage"), "NorvaleMesh restarted");
  // A wait of zero only looks: the restart had already ended when the handler returned, so it was
  // not left to a background thread.
  EXPECT_EQ(ended.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(be->restartSawCancel) << "the command must see the request's deadline";

  // Limit, class (long or short pool) and whether a stop may cut it.
  struct limitCase {
    // A limit of 0 means the command has none of its own and keeps the usual one of a request.
    const char* cmd;
    std::chrono::seconds limit;
    bool isLong = false, uncut = false;
  };
  // Long and uncut are separate: the OLT's backup and restore run in the long class yet may be
  // cut, while the ONU's restore may not. Spaces around a command are ignored, and a path that
  // names no command, such as "Device.NUSP_OLT.Network.", yields zero.
  for (const auto& c : std::vector<limitCase>{
           {"Device.NUSP_OLT.BackupConfig()", 900s, true},
           {"Device.NUSP_OLT.RestoreConfig()", 900s, true},
           {"Device.NUSP_OLT.Upgrade()", 900s, true, true},
           {" Device.NUSP_ONU.Upgrade() ", 900s, true, true},
           {"Device.NUSP_ONU.RestoreConfig()", 900s, true, true},
           {"Device.NUSP_OLT.Reboot()", 60s},
           {"Device.NUSP_OLT.ONU.Reboot()", 60s},
           {"Device.NUSP_ONU.FactoryRestore()", 60s},
           {"Device.NUSP_ONU.Network.DNS.Restart()", 60s},
           {"Device.NUSP_NorvaleMesh.Restart()", 30s},
           {"Device.NUSP_NorvaleMesh.Radio.SetTxPower()", 60s},
           {"Device.NUSP_MeshTelemetry.EasyMesh.1.ApplyTopology()", 45s},
           {"Device.NUSP_MeshTelemetry.EasyMesh.1.RefreshTopology()", 20s},
           {"Device.NUSP_MeshTelemetry.EasyMesh.1.SetMode()", 0s},
           {"Device.Reboot()", 0s},
           {"Device.NUSP_CellularControl.Interface.1.ListSMS()", 0s},
           {"Device.NUSP_OLT.Network.", 0s},
       }) {
    EXPECT_EQ(operateRequestLimit(c.cmd), c.limit) << c.cmd;
    EXPECT_EQ(operateIsLong(c.cmd), c.isLong) << c.cmd;
    EXPECT_EQ(operateMustNotBeCut(c.cmd), c.uncut) << c.cmd;
  }
}

// An upgrade held open by the test.
class heldUpgrades : public memBackend, public OLTDirOperator, public ONUDirOperator, public ONUOperator,
                     public EasyMeshTopologyApplier {
 public:
  // Shared, so that several calls can wait on the same gate. It has no lock: the test replaces it
  // only while no call is inside hold().
  std::shared_future<void> gate;
  std::atomic<int> held{0}, runs{0};
  // held goes up before the wait, so a test that sees 1 knows the command is inside the backend
  // and will stay there until the gate opens.
  base::Error hold() {
    runs++;
    held++;
    gate.wait();
    held--;
    return {};
  }
  // Does not wait at the gate. An OLT upgrade can therefore finish while an ONU upgrade is held,
  // which shows that the two do not share a slot.
  base::Error OLTOperateWithDir(const base::Context&, std::string_view, const std::string&, nusp::MessagePtr) override {
    runs++;
    return {};
  }
  base::Error ONUOperateWithDir(const base::Context&, std::string_view, const std::string&, nusp::MessagePtr) override {
    return hold();
  }
  // Returns at once too, so an ONU backup can complete beside a held upgrade.
  base::Error ONUOperate(const base::Context&, std::string_view, nusp::MessagePtr) override {
    runs++;
    return {};
  }
  base::Error ApplyEasyMeshTopology(const base::Context&, const std::string&) override { return hold(); }
};

TEST(Operate, CommandsThatMustNotRunTwiceAreRefusedWhileOneRuns) {
  struct tc {
    const char* running;
    const char* second;
    std::string refusal;  // "" when the second may run
  };
  const std::string onuUp = "Device.NUSP_ONU.Upgrade()";
  const std::string apply = "Device.NUSP_MeshTelemetry.EasyMesh.1.ApplyTopology()";
  // The ONU's upgrade and restore share one slot, so the refusal names both the command refused
  // and the one that is running. The ONU's backup takes no part in this, and the OLT has a group
  // of its own.
  for (const auto& c : std::vector<tc>{
           {"Device.NUSP_ONU.Upgrade()", "Device.NUSP_ONU.Upgrade()", onuUp + " refused: " + onuUp + " is still running"},
           {"Device.NUSP_ONU.Upgrade()", "Device.NUSP_ONU.RestoreConfig()",
            "Device.NUSP_ONU.RestoreConfig() refused: " + onuUp + " is still running"},
           {"Device.NUSP_ONU.Upgrade()", "Device.NUSP_ONU.BackupConfig()", ""},
           {"Device.NUSP_ONU.Upgrade()", "Device.NUSP_OLT.Upgrade()", ""},
           {apply.c_str(), apply.c_str(), apply + " refused: " + apply + " is still running"},
       }) {
    auto be = std::make_shared<heldUpgrades>();
    std::promise<void> release;
    be->gate = release.get_future().share();
    uspOperator op = makeOperator(be);
    // Carries the arguments of every command in the table, so a refusal can only come from the
    // slot and not from a missing input.
    auto in = nusp::testing::StringsMessage({{"FileName", "fw.bin"}, {"TopologyJSON", "{}"}, {"Config", "x"}});
    std::thread first([&] { EXPECT_TRUE(op.handleOperate(base::Background(), c.running, in)); });
    // The second command must not start before the first holds its slot; otherwise the two would
    // race and the wrong one could be refused.
    ASSERT_TRUE(base::testing::Eventually([&] { return be->held.load() == 1; }));
    auto r = op.handleOperate(base::Background(), c.second, in);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << c.second << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.second;
      EXPECT_EQ(r.error().Text(), c.refusal);
    }
    release.set_value();
    // After the join the first call has returned and its Slot has been destroyed, which frees the
    // group. The table belongs to the process, so a slot left taken would also refuse the later
    // rows, although each has a new operator.
    first.join();
    // Ended: the command runs again.
    std::promise<void> open;
    open.set_value();
    be->gate = open.get_future().share();
    EXPECT_TRUE(op.handleOperate(base::Background(), c.second, in)) << c.second;
  }
}

TEST(Operate, RebootAndFactoryReset) {
  tempDir dir;
  std::promise<int> exited;
  std::atomic<int> exits{0};
  OperateOptions o;
  o.backend = std::make_shared<memBackend>();
  // Replaces the default of 2 seconds, so the delayed exit comes quickly.
  o.restartDelay = 10ms;
  // Only the first call fulfils the promise, since a second set_value would throw; further calls
  // are just counted. The operator copies the options, so later changes to o do not reach it.
  o.exit = [&](int code) {
    if (exits++ == 0) exited.set_value(code);
  };
  o.configFile = dir.File("config.conf");
  // These helpers return an error that is true when something failed, so "false" means the file
  // was written.
  ASSERT_FALSE(base::WriteFile(o.configFile, "x", 0600));
  ASSERT_FALSE(base::WriteFile(dir.File("config.json"), "x", 0600));
  // A folder with content in the place of agent.json must not make the reset fail, unlike the
  // folder given as configFile further down.
  ASSERT_FALSE(base::EnsureDir(dir.File("agent.json/sub"), 0700));
  // Points the configuration folder at the temporary one, so the reset looks for its files there
  // and not in the real settings of the machine.
  base::Setenv("NORVALE_CONFIG", dir.Path());
  uspOperator op(o);
  auto fut = exited.get_future();
  // The answer comes back first, with no message, and the exit follows after restartDelay. The 20
  // seconds below are only an upper bound for slow machines.
  auto r = op.handleOperate(base::Background(), " Device.FactoryReset() ", nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(*r);
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(fut.get(), 0);
  EXPECT_FALSE(base::FileExists(o.configFile));
  EXPECT_FALSE(base::FileExists(dir.File("config.json")));
  EXPECT_FALSE(base::FileExists(dir.File("agent.json")));

  // The configuration in use cannot be removed: an error, and no exit.
  o.configFile = dir.File("stuck");
  // A folder that is not empty stands where the configuration file should be, so its removal
  // fails.
  ASSERT_FALSE(base::EnsureDir(dir.File("stuck/inside"), 0700));
  std::promise<int> again;
  o.exit = [&](int) { exits++; };
  uspOperator op2(o);
  const int before = exits.load();
  r = op2.handleOperate(base::Background(), "Device.FactoryReset()", nullptr);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("factory reset: remove"));
  // Five times the restart delay: an exit scheduled in spite of the error would have been counted
  // by now.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(exits.load(), before);
  // The environment belongs to the whole process, so the setting must not outlive the reset
  // checks.
  base::Unsetenv("NORVALE_CONFIG");

  std::promise<int> rebooted;
  o.exit = [&](int code) { rebooted.set_value(code); };
  uspOperator op3(o);
  auto rf = rebooted.get_future();
  ASSERT_TRUE(op3.handleOperate(base::Background(), "Device.Reboot()", nullptr));
  ASSERT_EQ(rf.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(rf.get(), 0);

  // Unset, the process end is asked of the launcher, which stops the agent
  // in its order; nothing ends the process from the task.
  o.exit = nullptr;
  uspOperator op4(o);
  // The request queue is shared by the process. Emptying it first makes sure the code received
  // below comes from this reboot and not from an earlier one.
  while (processStopRequests().TryRecv()) {
  }
  ASSERT_TRUE(op4.handleOperate(base::Background(), "Device.Reboot()", nullptr));
  auto [wait, cancel] = base::WithTimeout(base::Background(), 20s);
  auto code = processStopRequests().Recv(wait);
  cancel();
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(*code, 0);
}

TEST(Operate, CellularCommandRecoveryAndPaths) {
  // The label, the object path and the "()" are all stripped, leaving the command name. The label
  // may be written in either case and end in ":" or "=", as the next line shows.
  EXPECT_EQ(normalizeCellularOperationHint(" operation:Device.NUSP_CellularControl.Interface.1.SendSMS() "), "SendSMS");
  EXPECT_EQ(normalizeCellularOperationHint("Operation=ListSMS()"), "ListSMS");
  // Nothing follows the last dot, so there is no command name to take and the text comes back as
  // it was.
  EXPECT_EQ(normalizeCellularOperationHint("a.b."), "a.b.");
  const std::string obj = "Device.NUSP_CellularControl.Interface.2.";
  struct Case {
    std::vector<std::pair<std::string, std::string>> in;
    std::string want;
  };
  // A named command wins when it is a cellular one. Otherwise the fields present suggest it, for
  // example a PhoneNumber means SendSMS and a SMSIndex means DeleteSMS. "Reboot" is no cellular
  // command and an empty input says nothing, so both give an empty string.
  const Case cases[] = {
      {{{"Command", "RefreshGNSS"}}, obj + "RefreshGNSS()"},
      {{{"PhoneNumber", "+100"}}, obj + "SendSMS()"},
      {{{"Device.X.SMSIndex", "3"}}, obj + "DeleteSMS()"},
      {{{"Profile", "1"}}, obj + "ApplyAPN()"},
      {{{"Mode", "1"}}, obj + "SetFunctionality()"},
      {{{"Slot", "2"}}, obj + "SwitchSIM()"},
      {{{"IMEI", "1"}}, obj + "SetIMEI()"},
      {{{"Operation", "Reboot"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cellularOperateCommandFallback(obj, nusp::testing::StringsMessage(c.in).get()), c.want);

  OperateOptions o;
  o.backend = std::make_shared<memBackend>();
  std::vector<std::string> ran;
  // Stands in for the modem and records index and command, so the test can see both what was run
  // and what was never let through.
  o.cellular = [&](int idx, const std::string& cmd, nusp::MessagePtr) {
    ran.push_back(std::to_string(idx) + " " + cmd);
    return std::tuple<std::string, std::string, std::string>{"Success", "sent", ""};
  };
  uspOperator op(o);
  // The path names the interface object but no command, and the input gives no hint. The error
  // still counts as ErrPathUnsupported, with the reason added after its text.
  auto r = op.handleOperate(base::Background(), obj, nusp::testing::StringsMessage({}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), nusp::ErrPathUnsupported));
  EXPECT_THAT(r.error().Text(), ::testing::StartsWith(nusp::ErrPathUnsupported.Text() +
                                                      ": cellular operation command metadata is missing"));
  // A lone "To" is enough to recover SendSMS, and the index 2 comes from the path, so the runner
  // gets "2 SendSMS".
  r = op.handleOperate(base::Background(), obj, nusp::testing::StringsMessage({{"To", "+1"}}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(str(*r, obj + "LastCommandStatus"), "Success");
  // Index 0, an index that is no number, a command without "()" and an unknown command: each is
  // refused before the runner is called.
  for (const char* bad : {"Device.NUSP_CellularControl.Interface.0.ListSMS()",
                          "Device.NUSP_CellularControl.Interface.x.ListSMS()",
                          "Device.NUSP_CellularControl.Interface.1.ListSMS", "Device.NUSP_CellularControl.Interface.1.Dial()"}) {
    EXPECT_FALSE(op.handleOperate(base::Background(), bad, nullptr)) << bad;
  }
  // One entry for all the requests above, the recovered SendSMS.
  EXPECT_EQ(ran, std::vector<std::string>{"2 SendSMS"});
  // No modem control interface: every command ends in an error result.
  uspOperator none = makeOperator(std::make_shared<memBackend>());
  r = none.handleOperate(base::Background(), "Device.NUSP_CellularControl.Interface.1.ListSMS()", nullptr);
  // The failure is reported inside a successful answer, in the status and output fields, so
  // callers must read LastCommandStatus and not rely on the result alone.
  ASSERT_TRUE(r);
  EXPECT_EQ(str(*r, "Device.NUSP_CellularControl.Interface.1.LastCommandStatus"), "Error");
  EXPECT_EQ(str(*r, "Device.NUSP_CellularControl.Interface.1.LastCommandOutput"),
            "cellular control backend is not available");
}

}  // namespace
}  // namespace rodiravo::agent
