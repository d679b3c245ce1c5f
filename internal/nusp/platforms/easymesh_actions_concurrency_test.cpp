// The EasyMesh console actions over a stand-in console; the clean refresh
// sleeps on the fake clock on a task of its own.
#include "internal/nusp/platforms/mesh/easymesh_actions.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "internal/nusp/platforms/mesh/easymesh_testing_test.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_backend.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_fixture_test.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using testing::kEM;
using testing::meshField;

// A controller's status text with one local device above the DB section and one device inside it,
// which is why a push built from it counts two nodes.
const char* kControllerStatus =
    "Mode of operation: Controller\r\n"
    "QCA IEEE 1905.1 device: 02:aa:00:00:00:01, IPv4 address: 198.51.100.1 MAP Controller\r\n"
    "Package Version: 2.1\r\n"
    "-- DB (1 devices)\r\n"
    "QCA IEEE 1905.1 device: 02:aa:00:00:00:02, IPv4 address: 198.51.100.2\r\n"
    "Hostname: \"Attic\"\r\n"
    "Number of hops to the device: 1\r\n"
    "@\r\n";

// A backend whose console is a table of canned answers, with a record of what it pushes. Members
// are built in order: b comes from fx, so fx must stay first. The observer keeps a pointer to the
// fixture, which therefore has to stay in place.
struct actionFixture {
  testing::openWrtFixture fx;
  std::shared_ptr<OpenWrtBackend> b = fx.backend();
  std::shared_ptr<testing::tableConsole> console = std::make_shared<testing::tableConsole>();
  // Guards pushes: the clean refresh runs on another thread and may call the observer from there.
  std::mutex mu;
  std::vector<Message> pushes;

  actionFixture() {
    fx.dir.write("proc/hostname", "Gateway\n");
    b->easyMeshConsoleIO = console;
    // An empty snapshot, so that no discovered links add to the topology the tests count.
    b->meshLinkDiscovery = [] { return linkdiscovery::SnapshotResult{}; };
    // By default each command succeeds; a test makes one fail with drop or replaces its answer.
    for (auto c : {kEasyMeshDiscovery, kEasyMeshNotify, kEasyMeshRadioCap}) console->answer(c, "ok\r\n@");
    console->answer(kEasyMeshStatus, kControllerStatus);
  }
  void observe() {
    b->SetEasyMeshObserver([this](const Message& m) {
      std::lock_guard l(mu);
      pushes.push_back(m);
    });
  }
  // Returns a copy, so the caller can examine it without holding the lock.
  std::vector<Message> seen() {
    std::lock_guard l(mu);
    return pushes;
  }
};


// Blanks around the name are ignored but letter case is not. An unknown or empty name gives no
// command.
TEST(EasyMeshConsoleActions, CommandTable) {
  EXPECT_EQ(easyMeshConsoleActionCommand(" AnnounceTopology "), kEasyMeshNotify);
  EXPECT_EQ(easyMeshConsoleActionCommand("DiscoverNeighbors"), kEasyMeshDiscovery);
  EXPECT_EQ(easyMeshConsoleActionCommand("RefreshRadioCapabilities"), kEasyMeshRadioCap);
  EXPECT_TRUE(easyMeshConsoleActionCommand("RefreshTopology"));
  EXPECT_FALSE(easyMeshConsoleActionCommand("refreshtopology"));
  EXPECT_FALSE(easyMeshConsoleActionCommand(""));
}

TEST(EasyMeshConsoleActions, ActionsSendThenPush) {
  struct {
    const char* action;
    easyMeshConsoleCommand command;
    const char* result;
  } cases[] = {
      {"AnnounceTopology", kEasyMeshNotify, "Topology notification sent"},
      {" DiscoverNeighbors", kEasyMeshDiscovery, "Neighbor discovery sent"},
      {"RefreshRadioCapabilities", kEasyMeshRadioCap, "Radio capabilities refreshed"},
  };
  for (const auto& c : cases) {
    actionFixture f;
    f.observe();
    // A cached status must not serve: the re-read shows the command's effect.
    (void)f.b->meshConsole->consoleRead(base::Background(), f.console.get(), kEasyMeshStatus, std::chrono::hours(1));
    auto r = f.b->RunEasyMeshConsoleAction(base::Background(), c.action);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.result);
    // The first status is the priming read above. If the cache had served the re-read, the list
    // would end at the command.
    EXPECT_EQ(f.console->sent(), (std::vector<easyMeshConsoleCommand>{kEasyMeshStatus, c.command, kEasyMeshStatus}));
    auto pushes = f.seen();
    ASSERT_EQ(pushes.size(), 1u) << c.action;
    const Message& m = pushes[0];
    EXPECT_EQ(meshField(m, "Device.NUSP_MeshTelemetry.EasyMeshNumberOfEntries"), "1");
    EXPECT_EQ(meshField(m, kEM + "Alias"), "controller");
    EXPECT_EQ(meshField(m, kEM + "Role"), "Controller");
    EXPECT_EQ(meshField(m, kEM + "Status"), "Running");
    EXPECT_EQ(meshField(m, kEM + "TopologySource"), "ezcmd.td.s1");
    EXPECT_EQ(meshField(m, kEM + "PackageVersion"), "2.1");
    // The push after a single command leaves this field out; the clean refresh below pushes the
    // collector's object, which has it.
    EXPECT_EQ(meshField(m, kEM + "SupportedOperations"), "<absent>");
    EXPECT_EQ(meshField(m, "Device.NUSP_MeshTelemetry.Protocol.1.Name"), "EasyMesh");
    EXPECT_EQ(meshField(m, "Device.NUSP_MeshTelemetry.NodeNumberOfEntries"), "2");
  }
  actionFixture quiet;  // no observer: the action still succeeds
  EXPECT_TRUE(quiet.b->RunEasyMeshConsoleAction(base::Background(), "AnnounceTopology"));
}

// The cases stop at successive stages: before anything is sent, at the command, at the status
// re-read and at its parsing. The sent list shows how far each one got.
TEST(EasyMeshConsoleActions, Failures) {
  struct {
    const char* name;
    std::function<void(actionFixture&)> setup;
    const char* action;
    const char* want;
    std::vector<easyMeshConsoleCommand> sent;
  } cases[] = {
      {"no console", [](actionFixture& f) { f.b->easyMeshConsoleIO = nullptr; }, "AnnounceTopology",
       "local EasyMesh console is unavailable", {}},
      {"other letter case", nullptr, "refreshtopology", "unsupported EasyMesh console action \"refreshtopology\"", {}},
      {"command fails", [](actionFixture& f) { f.console->drop(kEasyMeshNotify); }, "AnnounceTopology",
       "run EasyMesh AnnounceTopology: console down", {kEasyMeshNotify}},
      {"re-read fails", [](actionFixture& f) { f.console->drop(kEasyMeshStatus); }, "DiscoverNeighbors",
       "refresh EasyMesh topology after DiscoverNeighbors: console down", {kEasyMeshDiscovery, kEasyMeshStatus}},
      {"no local device line", [](actionFixture& f) { f.console->answer(kEasyMeshStatus, "Mode of operation: x\n@"); },
       "DiscoverNeighbors ", "EasyMesh DiscoverNeighbors  returned an unreadable topology",
       {kEasyMeshDiscovery, kEasyMeshStatus}},
      {"refresh: discovery fails", [](actionFixture& f) { f.console->drop(kEasyMeshDiscovery); }, "RefreshTopology",
       "run EasyMesh RefreshTopology: console down", {kEasyMeshDiscovery}},
  };
  for (const auto& c : cases) {
    actionFixture f;
    f.observe();
    // Runs after the fixture has set its answers, so it overrides them; a null setup keeps the
    // defaults.
    if (c.setup) c.setup(f);
    auto r = f.b->RunEasyMeshConsoleAction(base::Background(), c.action);
    ASSERT_FALSE(r) << c.name;
    // The error repeats the action name as given: "DiscoverNeighbors " keeps its trailing blank,
    // hence the two blanks in the expected text.
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    EXPECT_EQ(f.console->sent(), c.sent) << c.name;
    // No failure may push, not even one that comes after the command went out.
    EXPECT_TRUE(f.seen().empty()) << c.name;
  }
}

// The refresh sends discovery and notify, sleeps, and then collects and pushes only if someone
// observes. Both ways must report success.
TEST(EasyMeshConsoleActions, CleanRefresh) {
  for (bool observer : {false, true}) {
    actionFixture f;
    if (observer) f.observe();
    // Cached answers the refresh must not serve.
    (void)f.b->meshConsole->consoleRead(base::Background(), f.console.get(), kEasyMeshStatus, std::chrono::hours(1));
    // The action blocks in its sleep until the fake clock moves, so it needs its own thread while
    // this one drives the clock.
    auto done = std::async(std::launch::async,
                           [&] { return f.b->RunEasyMeshConsoleAction(base::Background(), "RefreshTopology"); });
    // Wait for the sleep to begin: an Advance made earlier would not wake it, and done.get() would
    // hang. With the task asleep, the sent list is also stable to compare.
    ASSERT_TRUE(f.fx.clock.BlockUntilSleepers(base::Background(), 1));
    EXPECT_EQ(f.console->sent(), (std::vector<easyMeshConsoleCommand>{kEasyMeshStatus, kEasyMeshDiscovery,
                                                                      kEasyMeshNotify}));
    f.fx.clock.Advance(std::chrono::seconds(2));
    auto r = done.get();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, "EasyMesh topology rebuilt from live discovery");
    auto pushes = f.seen();
    if (!observer) {
      EXPECT_TRUE(pushes.empty());
      // The one status read is the priming read.
      EXPECT_EQ(f.console->count(kEasyMeshStatus), 1);  // nothing collected
      continue;
    }
    ASSERT_EQ(pushes.size(), 1u);
    // The priming read plus one by the collector, although a cached answer was there.
    EXPECT_EQ(f.console->count(kEasyMeshStatus), 2);  // read fresh
    EXPECT_EQ(meshField(pushes[0], kEM + "Role"), "Controller");
    EXPECT_EQ(meshField(pushes[0], kEM + "TopologySource"), "ezcmd.td.s1");
    EXPECT_NE(meshField(pushes[0], kEM + "SupportedOperations"), "<absent>");  // the collector's full object
  }

  // A cancel during the sleep must end the action. The clock is not advanced here, so nothing else
  // can wake it.
  actionFixture cancelled;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto done = std::async(std::launch::async,
                         [&, c = ctx] { return cancelled.b->RunEasyMeshConsoleAction(c, "RefreshTopology"); });
  ASSERT_TRUE(cancelled.fx.clock.BlockUntilSleepers(base::Background(), 1));
  cancel();
  auto r = done.get();
  ASSERT_FALSE(r);
  // The cancel cause must stay recognisable through the added prefix; rfind from position 0 then
  // tests that the text starts with that prefix and leaves the rest open.
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Text();
  EXPECT_EQ(r.error().Text().rfind("run EasyMesh RefreshTopology: ", 0), 0u) << r.error().Text();
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
