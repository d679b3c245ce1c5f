// The EasyMesh operations against the fake bus daemon (the vendor's
// controller keeps what setTopo saves and hands it back through getTopo)
// and, for faults, against a scripted parameter caller: the pushes and
// their order, the refusals, the worker's outcomes, Close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/eventually_testing.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/mesh/easymesh_operations.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_backend.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_fixture_test.hpp"
#include "internal/nusp/platforms/ubus/fake_bus_test.hpp"
#include "internal/nusp/platforms/ubus/ubus.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::fieldTexts;
using ubus::testing::FakeReply;

// Makes the fake daemon leave a call unanswered, so the caller stays blocked until its time-out or
// a cancelled context frees it.
FakeReply silent() {
  FakeReply r;
  r.mode = FakeReply::kSilent;
  return r;
}

// stateLine cuts this prefix off by length alone, so a pushed field has to start with it for the
// remaining text to make sense.
const std::string kObj = "Device.NUSP_MeshTelemetry.EasyMesh.1.";

// The live mesh: gw (hop 0, no parent) above attic.
const nlohmann::json kLiveTopo = {{"mac", "02:00:00:00:00:01"},
                                  {"name", "gw"},
                                  {"hop", 0},
                                  {"children",
                                   {{{"mac", "02:00:00:00:00:02"},
                                     {"name", "attic"},
                                     {"hop", 1},
                                     {"parent_mac", "02:00:00:00:00:01"}}}}};

// Differs from kSaved on purpose: a dashed MAC, " null " as parent, mixed-case bands, permissive
// with 60 seconds and other thresholds. A test that finds kSaved on the bus has therefore proved
// that the request was rewritten before it was sent. The blanks in " attic " survive in both.
const std::string kPolicy =
    R"({"topOptPolicy":"permissive","convTimeout":60,"deviceArray":[)"
    R"({"alId":"02-00-00-00-00-01","parentAlId":" null ","bStaLinkBand":"6gl","depth":0,"rssiThresh":-50,"apName":"gw"},)"
    R"({"alId":"02:00:00:00:00:02","parentAlId":"02:00:00:00:00:01","bStaLinkBand":"6GH","depth":1,"rssiThresh":-60,"apName":" attic "}]})";
// What is saved: canonical, with the controller's defaults.
const std::string kSaved =
    R"({"topOptPolicy":"strict","convTimeout":120,"deviceArray":[)"
    R"({"alId":"02:00:00:00:00:01","parentAlId":"NULL","bStaLinkBand":"6GHL","depth":0,"rssiThresh":-70,"apName":"gw"},)"
    R"({"alId":"02:00:00:00:00:02","parentAlId":"02:00:00:00:00:01","bStaLinkBand":"6GHL","depth":1,"rssiThresh":-70,"apName":" attic "}]})";

// The search resumes behind the inserted text, because a replacement may contain what it replaces.
// Turning a quote into backslash and quote at position 0 continues at 2; continuing at 1 would
// find the same quote again and never end.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// Flattens a message to "Name=value | Name=value" in field order, so that one string comparison
// covers names, values and their order.
std::string stateLine(const Message& m) {
  std::string out;
  for (const auto& t : fieldTexts(m)) out += (out.empty() ? "" : " | ") + t.substr(kObj.size());
  return out;
}
// Goes through easyMeshOperationMessage, so a recorded state and a pushed message can be compared
// as equal text.
std::string stateLine(const easyMeshOperationState& s) {
  return stateLine(easyMeshOperationMessage(s));
}

// Every push the observer saw, one line each.
struct pushLog {
  // The worker appends lines while the test thread polls them, so both sides take this lock and
  // get() hands out a copy.
  std::mutex mu;
  std::vector<std::string> lines;
  // The callback keeps a pointer to this log, so the log must outlive the backend that holds the
  // callback. Both router fixtures declare the backend after the log for that reason.
  easyMeshObserver observer() {
    return [this](const Message& m) {
      std::lock_guard l(mu);
      lines.push_back(stateLine(m));
    };
  }
  std::vector<std::string> get() {
    std::lock_guard l(mu);
    return lines;
  }
};

// Builds the expected line through the same conversion as a real state, which leaves the code
// field to the status mapping instead of repeating it here.
std::string pending(const std::string& phase, std::string_view message) {
  return stateLine(easyMeshOperationState{"Pending", phase, std::string(message)});
}
const std::string kSuccess = "LastOperationStatus=Success | LastOperationCode=NUSP_OPERATION_SUCCEEDED | "
                             "LastOperationPhase=Complete | LastOperationMessage=" +
                             std::string(kEasyMeshCompleteMessage);

// A router whose bus is the fake daemon; the vendor's controller keeps
// what setTopo saved and returns it from getTopo inside "data".
// The backend is the last member: it goes first, waiting for its worker.
struct busRouter {
  testing::openWrtFixture fx;
  pushLog pushes;
  std::mutex mu;
  std::string saved;
  std::unique_ptr<ubus::testing::FakeBus> bus;
  std::shared_ptr<OpenWrtBackend> b;

  // The host name tells the backend which node of the live topology it is: "gw" is the hop 0
  // controller in kLiveTopo, "attic" its child, and "cellar" matches no node.
  explicit busRouter(std::chrono::nanoseconds ubusTimeout = 3s, const std::string& hostname = "gw") {
    fx.dir.write("proc/hostname", hostname + "\n");
    bus = std::make_unique<ubus::testing::FakeBus>(fx.dir.file("ubus.sock"));
    auto o = fx.options();
    // The fixture's own caller is cleared so that calls travel through the UbusClient set below to
    // the fake daemon's socket.
    o.UbusCaller = nullptr;
    o.UbusTimeout = ubusTimeout;
    o.UbusClient = ubus::NewClient(ubus::ClientOptions{"", "", nullptr, false, {bus->Path()}});
    b = NewOpenWrtBackend(o);
    b->SetEasyMeshObserver(pushes.observer());
    bus->Reply("device", "getRealTopo", {kLiveTopo});
    // Mode 1 is the controller role, the same value that a promotion sends through setMode;
    // together with the host name it lets the apply operations pass their role check.
    bus->Reply("device", "getMode", {{{"mode", 1}}});
    vendorKeeps();
  }
  // Installs the pair of handlers that share saved under mu. Calling it again replaces handlers a
  // test has put in their place, as the refusal test does after its silent setTopo.
  void vendorKeeps() {
    bus->Handle("device", "setTopo", [this](const nlohmann::json& args) {
      std::lock_guard l(mu);
      saved = args.value("data", "");
      return FakeReply{};
    });
    bus->Handle("device", "getTopo", [this](const nlohmann::json&) {
      std::lock_guard l(mu);
      FakeReply r;
      // Before the first setTopo the reply is an empty object, which the backend reports as a
      // policy missing from the vendor response.
      r.data = {saved.empty() ? nlohmann::json::object() : nlohmann::json{{"data", saved}}};
      return r;
    });
  }
  // Filters by method name only and keeps the order of arrival; the object name is not compared.
  std::vector<ubus::testing::FakeInvocation> callsOf(const std::string& method) {
    std::vector<ubus::testing::FakeInvocation> out;
    for (auto& c : bus->Calls()) {
      if (c.method == method) out.push_back(c);
    }
    return out;
  }
  easyMeshOperationState state() { return easyMeshOperationSnapshot(b.get()); }
  bool settled() { return state().status != "Pending"; }
};

TEST(EasyMeshApply, AcceptedThenPushedInOrder) {
  busRouter r;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the request
  // was accepted.
  ASSERT_FALSE(r.b->StartApplyEasyMeshTopology(base::Background(), kPolicy));
  // The start call returns before the worker is done, so the test waits for the full sequence:
  // three Pending phases, the saved policy and the outcome.
  ASSERT_TRUE(Eventually([&] { return r.pushes.get().size() == 5; }));
  EXPECT_THAT(r.pushes.get(), ElementsAre(pending("Accepted", kEasyMeshAcceptedMessage),
                                          pending("Applying", kEasyMeshApplyingMessage),
                                          pending("Converging", kEasyMeshConvergingMessage),
                                          "TopologyJSON=" + kSaved, kSuccess));
  auto sets = r.callsOf("setTopo");
  ASSERT_EQ(sets.size(), 1u);
  // The policy travels as one JSON string under "data", not as a nested object, and in its
  // canonical form.
  EXPECT_EQ(sets[0].args, (nlohmann::json{{"data", kSaved}}));
  EXPECT_EQ(stateLine(r.state()), kSuccess);

  // After Success a new request is accepted; the synchronous form pushes
  // the saved policy only and leaves the state alone.
  ASSERT_FALSE(r.b->StartApplyEasyMeshTopology(base::Background(), kPolicy));
  // Another five pushes bring the log to 10; the synchronous call below adds just the TopologyJSON
  // line, which makes 11.
  ASSERT_TRUE(Eventually([&] { return r.pushes.get().size() == 10; }));
  EXPECT_EQ(r.pushes.get().back(), kSuccess);
  ASSERT_FALSE(r.b->ApplyEasyMeshTopology(base::Background(), kPolicy));
  EXPECT_EQ(r.pushes.get().size(), 11u);
  EXPECT_EQ(r.pushes.get().back(), "TopologyJSON=" + kSaved);
  EXPECT_EQ(stateLine(r.state()), kSuccess);
}

TEST(EasyMeshApply, RefusalsWhilePendingAndAfterClose) {
  busRouter r;
  // setTopo never answers: the operation stays Pending until Close.
  r.bus->Handle("device", "setTopo", [](const nlohmann::json&) { return silent(); });
  ASSERT_FALSE(r.b->StartApplyEasyMeshTopology(base::Background(), kPolicy));
  // Once setTopo has reached the bus the worker is stuck in it, so the copy of the pushes taken
  // next stays stable and any extra line would come from the refused requests.
  ASSERT_TRUE(Eventually([&] { return r.callsOf("setTopo").size() == 1; }));
  const auto before = r.pushes.get();

  // The document is validated before the pending check, so a faulty policy gets its own error even
  // while another operation runs.
  auto bad = r.b->StartApplyEasyMeshTopology(base::Background(), "{}");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Text(), "topOptPolicy is required");
  // A valid request is turned away while the first is Pending. It is not queued, and it neither
  // pushes a line nor alters the recorded state.
  auto second = r.b->StartApplyEasyMeshTopology(base::Background(), kPolicy);
  ASSERT_TRUE(second);
  EXPECT_EQ(second.Text(), "an EasyMesh topology operation is already converging");
  EXPECT_EQ(r.pushes.get(), before);
  EXPECT_EQ(r.state().status, "Pending");

  // Close cancels the worker's context: setTopo gives up at once, getTopo
  // finds nothing saved, and the outcome is recorded before Close returns.
  ASSERT_FALSE(r.b->Close());
  const auto s = r.state();
  EXPECT_EQ(s.status, "Error");
  EXPECT_EQ(s.phase, "Failed");
  EXPECT_EQ(s.message,
            "device.setTopo failed: context canceled\n"
            "device.getTopo failed: EasyMesh topology policy is missing from vendor response\n"
            "device.setTopo returned, but device.getTopo did not return a saved policy");
  // The final state reaches the observer as well, so after Close the last push and the snapshot
  // agree.
  EXPECT_EQ(r.pushes.get().back(), stateLine(s));
  EXPECT_THAT(stateLine(s), HasSubstr("LastOperationCode=NUSP_DEVICE_REJECTED"));

  // After Close the asynchronous form refuses work with a text of its own, distinct from the one
  // for a converging operation, and closing a second time is no error.
  auto late = r.b->StartApplyEasyMeshTopology(base::Background(), kPolicy);
  ASSERT_TRUE(late);
  EXPECT_EQ(late.Text(), "EasyMesh topology controller is shutting down");
  EXPECT_FALSE(r.b->Close());
  // The synchronous form is not part of the asynchronous machinery.
  r.vendorKeeps();
  EXPECT_FALSE(r.b->ApplyEasyMeshTopology(base::Background(), kPolicy));
}

TEST(EasyMeshApply, CloseWaitsForASlowWorker) {
  // getTopo never answers and, taking no arguments, is bounded by the bus
  // time-out alone, not by the cancelled context.
  busRouter r(1500ms);
  r.bus->Handle("device", "getTopo", [](const nlohmann::json&) { return silent(); });
  ASSERT_FALSE(r.b->StartApplyEasyMeshTopology(base::Background(), kPolicy));
  // Waiting for Converging puts the worker past setTopo, so Close has to sit out the unanswered
  // getTopo and the recorded error names that call.
  ASSERT_TRUE(Eventually([&] { return r.state().phase == "Converging"; }));
  ASSERT_FALSE(r.b->Close());
  const auto s = r.state();
  EXPECT_EQ(s.status, "Error");
  EXPECT_THAT(s.message, HasSubstr("device.getTopo failed: "));
  EXPECT_EQ(r.pushes.get().back(), stateLine(s));
}

// Whatever fails before the worker starts must leave no trace: the state stays at its default,
// nothing is pushed and setTopo is not called. Both forms of the operation have to give the same
// error.
TEST(EasyMeshApply, PreparationFailuresChangeNothing) {
  struct {
    std::string name;
    // Breaks one condition on an otherwise working router; null leaves the router as it is, for
    // cases where the policy itself is at fault.
    std::function<void(busRouter&)> arrange;
    std::string policy, want;
  } cases[] = {
      {"invalid document", nullptr, R"({"topOptPolicy":"strict","convTimeout":0})",
       "convTimeout must be between 1 and 3600 seconds"},
      {"agent role", [](busRouter& r) { r.bus->Reply("device", "getMode", {{{"mode", 2}}}); }, kPolicy,
       "apply EasyMesh topology: device is not the active controller"},
      {"role undecided",
       [](busRouter& r) {
         // Mode 9 decides no role, and "cellar" is not in the topology, so neither source can show
         // this device to be the controller and the request is refused.
         r.bus->Reply("device", "getMode", {{{"mode", 9}}});
         r.fx.dir.write("proc/hostname", "cellar\n");
       },
       kPolicy,
       "apply EasyMesh topology: device is not the active controller"},
      {"topology call fails",
       [](busRouter& r) {
         r.bus->Handle("device", "getRealTopo", [](const nlohmann::json&) {
           FakeReply f;
           // A non-zero status makes the call itself fail, unlike the next case, where the call
           // succeeds but its reply holds no nodes.
           f.status = 4;
           return f;
         });
       },
       kPolicy, "verify EasyMesh controller role: "},
      {"topology without nodes", [](busRouter& r) { r.bus->Reply("device", "getRealTopo", {{{"x", 1}}}); }, kPolicy,
       "verify EasyMesh controller role: topology is unavailable"},
      {"node set differs",
       [](busRouter& r) {
         auto live = kLiveTopo;
         // The third node makes the live mesh gw, attic and this one, against two entries in
         // deviceArray, hence "requested 2 nodes" and "reports 3".
         live["children"].push_back({{"mac", "02:00:00:00:00:03"}, {"hop", 1}});
         r.bus->Reply("device", "getRealTopo", {live});
       },
       kPolicy, "apply EasyMesh topology: requested 2 nodes, but the live controller reports 3"},
  };
  for (auto& c : cases) {
    // Each case gets a router of its own, because a changed reply or an earlier push would spoil
    // the checks for an untouched state.
    busRouter r;
    if (c.arrange) c.arrange(r);
    auto e = r.b->StartApplyEasyMeshTopology(base::Background(), c.policy);
    // A want ending in ": " is the start of a wrapped bus error.
    auto matches = [&](const base::Error& got) {
      // For a wrapped error the length test demands that some cause follows the prefix; the bus's
      // own wording is left open.
      return base::HasSuffix(c.want, ": ") ? base::HasPrefix(got.Text(), c.want) && got.Text().size() > c.want.size()
                                           : got.Text() == c.want;
    };
    ASSERT_TRUE(e) << c.name;
    EXPECT_TRUE(matches(e)) << c.name << ": " << e.Text();
    auto sync = r.b->ApplyEasyMeshTopology(base::Background(), c.policy);
    ASSERT_TRUE(sync) << c.name;
    EXPECT_TRUE(matches(sync)) << c.name << ": " << sync.Text();
    EXPECT_EQ(r.state(), easyMeshOperationState{}) << c.name;
    EXPECT_TRUE(r.pushes.get().empty()) << c.name;
    EXPECT_TRUE(r.callsOf("setTopo").empty()) << c.name;
  }
}

// ---- the vendor's answers and faults, through a scripted caller ----

using scriptedCall = std::function<base::Result<std::string>(const nlohmann::json& args)>;

// Replaces the bus by a table of functions, so a test can return odd replies, fail a call or throw
// from inside it. By default it is an active controller with the live mesh, but setTopo and
// getTopo fail until they are scripted.
struct scriptedRouter {
  testing::openWrtFixture fx;
  pushLog pushes;
  std::map<std::string, scriptedCall> script;  // "object.method"; others fail
  std::shared_ptr<OpenWrtBackend> b;

  scriptedRouter() {
    script["device.getRealTopo"] = [](const nlohmann::json&) { return base::Result<std::string>(kLiveTopo.dump()); };
    script["device.getMode"] = [](const nlohmann::json&) { return base::Result<std::string>(R"({"mode":1})"); };
    auto o = fx.options();
    // The table is looked up at call time, so a test may swap an entry between operations. It has
    // no lock, so entries must not change while a worker is running.
    o.UbusParamCaller = [this](const base::Context&, const std::string& object, const std::string& method,
                               const nlohmann::json& args) -> base::Result<std::string> {
      auto it = script.find(object + "." + method);
      if (it == script.end()) return base::Unexpected(base::Error::New(method + " not scripted"));
      return it->second(args);
    };
    fx.dir.write("proc/hostname", "gw\n");
    b = NewOpenWrtBackend(o);
    b->SetEasyMeshObserver(pushes.observer());
  }
  void getTopoReturns(const std::string& reply) {
    script["device.getTopo"] = [reply](const nlohmann::json&) { return base::Result<std::string>(reply); };
  }
  // The outcome, once recorded and (when observed) pushed.
  easyMeshOperationState runAsync(bool observed = true) {
    // A refused start comes back as a made-up state that carries the error text, so the caller's
    // comparison fails with the reason in view.
    if (auto e = b->StartApplyEasyMeshTopology(base::Background(), kPolicy)) return {"start failed", "", e.Text()};
    EXPECT_TRUE(Eventually([&] {
      const auto s = easyMeshOperationSnapshot(b.get());
      if (s.status == "Pending") return false;
      auto p = pushes.get();
      return !observed || (!p.empty() && p.back() == stateLine(s));
    }));
    return easyMeshOperationSnapshot(b.get());
  }
};

base::Result<std::string> fails(const std::string& text) { return base::Unexpected(base::Error::New(text)); }

// The policy read back decides the outcome, not the reply to setTopo: a setTopo that times out
// still ends in Success when getTopo returns what was requested, and a setTopo that succeeds ends
// in Error when the timeout or the graph differs.
TEST(EasyMeshApply, OutcomesOfTheRoundTrip) {
  // Long enough to force the cut at 256 bytes: "device.setTopo failed: " takes 23 of them, so 233
  // of the 300 letters remain and the getTopo error no longer fits.
  const std::string longCause(300, 'x');
  struct {
    std::string name;
    scriptedCall setTopo;
    std::string getTopo;  // reply; "" fails the call
    std::string status, message;
  } cases[] = {
      {"setTopo fails, policy reads back", [](const nlohmann::json&) { return fails("timed out"); },
       R"({"result":[0,{"data":")" + replaced(kSaved, "\"", "\\\"") + R"("}]})", "Success",
       std::string(kEasyMeshCompleteMessage)},
      {"vendor shortens convTimeout", nullptr, replaced(kSaved, "\"convTimeout\":120", "\"convTimeout\":60"),
       "Error",
       "device.setTopo did not persist the requested policy: requested convTimeout=120, device.getTopo reports "
       "convTimeout=60"},
      {"vendor changes the graph", nullptr, replaced(kSaved, "\"rssiThresh\":-70,\"apName\":\"gw\"",
                                                             "\"rssiThresh\":-71,\"apName\":\"gw\""),
       "Error", "device.setTopo returned, but device.getTopo reports a different topology graph"},
      {"both calls fail", [longCause](const nlohmann::json&) { return fails(longCause); }, "", "Error",
       ("device.setTopo failed: " + longCause).substr(0, 256)},
  };
  for (auto& c : cases) {
    scriptedRouter r;
    // Without a scripted failure setTopo answers with an empty text, which counts as a successful
    // call.
    r.script["device.setTopo"] = c.setTopo ? c.setTopo : [](const nlohmann::json&) {
      return base::Result<std::string>("");
    };
    if (!c.getTopo.empty()) r.getTopoReturns(c.getTopo);
    auto s = r.runAsync();
    EXPECT_EQ(s.status, c.status) << c.name << ": " << s.message;
    EXPECT_EQ(s.message, c.message) << c.name;
    const bool saved = c.status == "Success";
    const auto p = r.pushes.get();
    // Keeps the index two from the end within range; a failed run has at least its three Pending
    // lines and the outcome.
    ASSERT_GE(p.size(), 4u) << c.name;
    // The saved policy is pushed right before Success and is absent from that place in a failed
    // run.
    EXPECT_EQ(p[p.size() - 2] == "TopologyJSON=" + kSaved, saved) << c.name;
  }

  // The synchronous form returns the three-line error whole.
  scriptedRouter r;
  r.script["device.setTopo"] = [](const nlohmann::json&) { return fails("ubus: timed out"); };
  auto e = r.b->ApplyEasyMeshTopology(base::Background(), kPolicy);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(),
            "device.setTopo failed: ubus: timed out\ndevice.getTopo failed: getTopo not scripted\n"
            "device.setTopo returned, but device.getTopo did not return a saved policy");
  // A failed synchronous call has no policy to announce, so the observer hears nothing.
  EXPECT_TRUE(r.pushes.get().empty());
}

// An exception from a vendor call is caught in the worker and recorded as "panic: " plus its text.
// Were the state left at Pending, later requests would be refused as already converging.
TEST(EasyMeshApply, FaultsInsideTheWorkerEndThePendingState) {
  scriptedRouter r;
  r.script["device.setTopo"] = [](const nlohmann::json&) -> base::Result<std::string> {
    throw std::runtime_error("vendor library fault");
  };
  auto s = r.runAsync();
  EXPECT_EQ(s.status, "Error");
  EXPECT_EQ(s.phase, "Failed");
  EXPECT_EQ(s.message, "panic: vendor library fault");

  // The next request is accepted, and an observer that throws does not stop
  // the worker from recording its outcome.
  r.script["device.setTopo"] = [](const nlohmann::json&) { return base::Result<std::string>(""); };
  r.getTopoReturns(kSaved);
  r.b->SetEasyMeshObserver([](const Message&) { throw std::runtime_error("controller gone"); });
  // The throwing observer never writes to pushes, so only the recorded state can be awaited.
  EXPECT_EQ(stateLine(r.runAsync(false)), kSuccess);
  // Without an observer the state is recorded all the same.
  r.b->SetEasyMeshObserver(nullptr);
  EXPECT_EQ(stateLine(r.runAsync(false)), kSuccess);
  ASSERT_FALSE(r.b->Close());
}

TEST(EasyMeshApply, ReadPolicyAndStateTexts) {
  // A null backend gives an error for a read, a default state for a snapshot and no error for
  // closing.
  auto none = readEasyMeshTopologyPolicyFromUbus(nullptr, base::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "nil OpenWrt backend");
  EXPECT_EQ(easyMeshOperationSnapshot(nullptr), easyMeshOperationState{});
  EXPECT_FALSE(closeEasyMeshOperations(nullptr));

  scriptedRouter r;
  // The error of the failed call is passed on without a prefix; the apply operations add
  // "device.getTopo failed: " themselves.
  auto failed = readEasyMeshTopologyPolicyFromUbus(r.b.get(), base::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "getTopo not scripted");
  // The policy may also come as an escaped string under "topology". Reading keeps permissive and
  // 60, so the values strict and 120 belong to saving and are not applied here.
  r.getTopoReturns(R"({"topology":")" + replaced(kPolicy, "\"", "\\\"") + R"("})");
  auto got = readEasyMeshTopologyPolicyFromUbus(r.b.get(), base::Background());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_THAT(*got, HasSubstr(R"("topOptPolicy":"permissive","convTimeout":60)"));

  // "Accepted" is a phase, not a status, so it gets the same fallback code as an empty text.
  for (auto [status, code] : std::vector<std::pair<std::string, std::string>>{
           {" ERROR ", "NUSP_DEVICE_REJECTED"},
           {"Pending", "NUSP_OPERATION_PENDING"},
           {"success", "NUSP_OPERATION_SUCCEEDED"},
           {"", "NUSP_AGENT_ERROR"},
           {"Accepted", "NUSP_AGENT_ERROR"}}) {
    EXPECT_EQ(easyMeshOperationCode(status), code) << status;
  }
  // Blanks are trimmed before the cut: 300 letters with blanks around them give 256 letters, with
  // no leading blank using up a byte.
  EXPECT_EQ(shortEasyMeshOperationMessage("  " + std::string(300, 'a') + " "), std::string(256, 'a'));
  // 255 bytes and a two-byte letter: the letter does not fit.
  EXPECT_EQ(shortEasyMeshOperationMessage(std::string(255, 'a') + "\xc3\xa9z"), std::string(255, 'a'));
}

// ---- promotion and station removal ----

TEST(EasyMeshMode, PromotionGuards) {
  auto withParent = kLiveTopo;
  withParent["children"][0].erase("parent_mac");
  // Hop 0 alone must not make attic a controller while it names a parent; if it did, its promotion
  // would count as already done instead of being blocked by gw.
  withParent["children"][0]["hop"] = 0;
  withParent["children"][0]["parent_mac"] = "02:00:00:00:00:01";
  auto noController = kLiveTopo;
  // Without a hop gw no longer counts as a controller, although it still has no parent, which
  // leaves the mesh without one.
  noController.erase("hop");
  struct {
    std::string name, mode, hostname;
    nlohmann::json topo;
    std::string want;  // "" succeeds
    bool sent;
  } cases[] = {
      {"already controller", "Controller", "gw", kLiveTopo, "", false},
      {"cn with blanks", " cn ", "gw", kLiveTopo, "", false},
      {"another controller", "controller", "attic", kLiveTopo,
       "promotion blocked: another EasyMesh controller is active; DAV 12.2 has no safe controller handover RPC",
       false},
      {"hop 0 with a parent is no controller", "CONTROLLER", "attic", withParent,
       "promotion blocked: another EasyMesh controller is active; DAV 12.2 has no safe controller handover RPC",
       false},
      {"no controller anywhere", "controller", "attic", noController, "", true},
      {"local node unknown", "controller", "cellar", noController,
       "verify EasyMesh controller before promotion: local node is not identifiable", false},
      {"topology without nodes", "controller", "gw", nlohmann::json{{"x", 1}},
       "verify EasyMesh controller before promotion: topology is unavailable", false},
      {"agent", "agent", "gw", kLiveTopo, "DAV 12.2 only supports controller promotion through device.setMode", false},
      {"ctrl", "ctrl", "gw", kLiveTopo, "DAV 12.2 only supports controller promotion through device.setMode", false},
      {"empty", "", "gw", kLiveTopo, "DAV 12.2 only supports controller promotion through device.setMode", false},
  };
  for (auto& c : cases) {
    busRouter r(3s, c.hostname);
    r.bus->Reply("device", "getRealTopo", {c.topo});
    r.bus->Reply("device", "setMode", {});
    auto e = r.b->SetEasyMeshMode(base::Background(), c.mode);
    EXPECT_EQ(e ? e.Text() : "", c.want) << c.name;
    auto sent = r.callsOf("setMode");
    EXPECT_EQ(sent.size(), c.sent ? 1u : 0u) << c.name;
    if (c.sent && !sent.empty()) {
      EXPECT_EQ(sent[0].args, (nlohmann::json{{"mode", 1}})) << c.name;
    }
  }
  // Bus failures name the step.
  busRouter r(3s, "attic");
  // This router has no reply for setMode, so the checks pass and the promotion call itself fails;
  // only the prefix is compared because the rest is the bus's wording.
  r.bus->Reply("device", "getRealTopo", {noController});
  auto e = r.b->SetEasyMeshMode(base::Background(), "controller");
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Text(), ::testing::StartsWith("promote EasyMesh controller: "));
  scriptedRouter s;
  // With the topology call gone the check before promotion fails, and the error names that step
  // instead of the promotion.
  s.script.erase("device.getRealTopo");
  e = s.b->SetEasyMeshMode(base::Background(), "controller");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "verify EasyMesh controller before promotion: getRealTopo not scripted");
}

// Station names are trimmed and may have up to 32 characters; 33, an inner blank, a semicolon or a
// non-ASCII letter are refused. The user may be written with dashes, dots or colons but goes out
// in upper case with colons, and an eight-byte address is refused.
TEST(EasyMeshStation, RemoveChecksAndCanonicalUser) {
  const std::string bad = "EasyMesh station must be a valid interface name";
  struct {
    std::string station, user, want, sentStation;
  } cases[] = {
      {"ath1", "02-0a-0b-0c-0d-0e", "", "ath1"},
      {" wlan0-1.sta ", "020a.0b0c.0d0e", "", "wlan0-1.sta"},
      {std::string(32, 'a'), "02:0a:0b:0c:0d:0e", "", std::string(32, 'a')},
      {std::string(33, 'a'), "02:0a:0b:0c:0d:0e", bad, ""},
      {"wlan 0", "02:0a:0b:0c:0d:0e", bad, ""},
      {"wl\xc3\xa4n0", "02:0a:0b:0c:0d:0e", bad, ""},
      {"wlan0;reboot", "02:0a:0b:0c:0d:0e", bad, ""},
      {"  ", "02:0a:0b:0c:0d:0e", bad, ""},
      {"ath1", "02:0a:0b:0c:0d:0e:0f:10", "EasyMesh user: must be a 48-bit MAC address", ""},
      {"ath1", "not a mac", "EasyMesh user: must be a 48-bit MAC address", ""},
  };
  busRouter r;
  r.bus->Reply("device", "rmStation", {});
  // The router is shared by the cases, so this counts the calls expected so far: a refused case
  // must leave the total unchanged and an accepted one raises it by one.
  size_t sent = 0;
  for (auto& c : cases) {
    auto e = r.b->RemoveEasyMeshStation(base::Background(), c.station, c.user);
    EXPECT_EQ(e ? e.Text() : "", c.want) << c.station;
    auto calls = r.callsOf("rmStation");
    if (!c.want.empty()) {
      EXPECT_EQ(calls.size(), sent) << c.station;
      continue;
    }
    ASSERT_EQ(calls.size(), ++sent) << c.station;
    EXPECT_EQ(calls.back().args, (nlohmann::json{{"station", c.sentStation}, {"user", "02:0A:0B:0C:0D:0E"}}));
  }
  scriptedRouter s;
  auto e = s.b->RemoveEasyMeshStation(base::Background(), "ath1", "02:0a:0b:0c:0d:0e");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "remove EasyMesh station: rmStation not scripted");
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
