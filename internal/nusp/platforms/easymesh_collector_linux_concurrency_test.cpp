// The mesh topology collector and the EasyMesh object against the fake bus
// daemon (a thread of its own) and a stand-in console.
#include "internal/nusp/platforms/mesh/easymesh_collector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "internal/base/eventually_testing.hpp"

#include "internal/nusp/platforms/mesh/easymesh_operations.hpp"
#include "internal/nusp/platforms/mesh/easymesh_testing_test.hpp"
#include "internal/nusp/platforms/mesh/mesh_config.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_backend.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_fixture_test.hpp"
#include "internal/nusp/platforms/ubus/fake_bus_test.hpp"
#include "internal/nusp/platforms/ubus/ubus.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using testing::kEM;
using testing::meshField;

// The router is "Attic" (its host name); the vendor's tree has it below
// the gateway, the console's tree as the agent sees it.
const nlohmann::json kControllerTopo = {
    {"protocol", "EasyMesh"},
    {"mac", "02:aa:00:00:00:01"},
    {"hostname", "Gateway"},
    {"hops", 0},
    {"children", {{{"mac", "02:aa:00:00:00:02"}, {"hostname", "Attic"}, {"hops", 1}}}}};
// The table's node count of 3 for this text is the local device, 02, plus the two devices listed
// below the DB line, 01 and 03. Only 01 carries the controller mark, so the router itself comes
// out as an Agent.
const char* kConsoleStatus =
    "Mode of operation: Agent\r\n"
    "QCA IEEE 1905.1 device: 02:aa:00:00:00:02, IPv4 address: 198.51.100.2\r\n"
    "Package Version: 2.1\r\n"
    "-- DB (1 devices)\r\n"
    "QCA IEEE 1905.1 device: 02:aa:00:00:00:01, IPv4 address: 198.51.100.1 MAP Controller\r\n"
    "Hostname: \"Gateway\"\r\n"
    "Number of hops to the device: 1\r\n"
    "QCA IEEE 1905.1 device: 02:aa:00:00:00:03, IPv4 address: 198.51.100.3\r\n"
    "Hostname: \"Porch\"\r\n"
    "@\r\n";

// Members are destroyed in reverse order, so the backend goes before the bus daemon and the
// directory that holds its socket. The console is shared with the backend, which lets a test add
// answers after construction.
struct collectorFixture {
  testing::openWrtFixture fx;
  std::unique_ptr<ubus::testing::FakeBus> bus;
  std::shared_ptr<OpenWrtBackend> b;
  std::shared_ptr<testing::tableConsole> console = std::make_shared<testing::tableConsole>();

  // The host name must be "Attic", as the role can be found by looking for the router's own name
  // in the tree. Without the bus, the client is given a socket path in the fixture's directory
  // where no daemon was started, so calls to ubus fail.
  explicit collectorFixture(bool withBus = true) {
    fx.dir.write("proc/hostname", "Attic\n");
    auto o = fx.options();
    if (withBus) {
      bus = std::make_unique<ubus::testing::FakeBus>(fx.dir.file("ubus.sock"));
      o.UbusCaller = nullptr;
      o.UbusClient = ubus::NewClient(ubus::ClientOptions{"", "", nullptr, false, {bus->Path()}});
    } else {
      o.UbusCaller = nullptr;
      o.UbusClient = ubus::NewClient(ubus::ClientOptions{"", "", nullptr, false, {fx.dir.file("no-bus.sock")}});
    }
    b = NewOpenWrtBackend(o);
    b->easyMeshConsoleIO = console;
    b->meshLinkDiscovery = [] { return linkdiscovery::SnapshotResult{}; };
  }
  // Runs the topology collector alone, into a fresh message. A second call on the same fixture
  // therefore shows only what that run reported, with nothing left from the first.
  Message collect() {
    Message m;
    appendOpenWrtMeshTopology(*b, base::Background(), m);
    return m;
  }
};

const std::string kMesh = "Device.NUSP_MeshTelemetry.";

// The rows fix which source wins. Mode 1 is expected to give Controller and mode 2 Agent. An agent
// takes the console's tree of 3 nodes over the vendor's 2, while a controller keeps the vendor's 2
// even though the console calls itself an Agent. A tree marked 802.11s yields no EasyMesh object,
// whatever getMode and the console say.
TEST(EasyMeshCollector, OutcomeTable) {
  struct tc {
    const char* name;
    std::optional<int> mode;             // getMode's "mode", none: no answer
    std::optional<nlohmann::json> topo;  // getRealTopo, none: fails
    bool console;
    // Expected: protocol name, node count, status, EasyMesh count, role, source.
    std::string protocol, nodes, status, count, role, source, ops;
  } cases[] = {
      {"controller from getMode, vendor tree", 1, kControllerTopo, false, "EasyMesh", "2", "Collecting", "1",
       "Controller", "device.getRealTopo", "ApplyTopology,RemoveStation"},
      {"role-only agent", 2, std::nullopt, false, "EasyMesh", "0", "Partial", "1", "Agent", "device.getRealTopo",
       "RemoveStation,SetMode"},
      {"no role, nothing", std::nullopt, std::nullopt, false, "<absent>", "<absent>", "<absent>", "<absent>",
       "<absent>", "<absent>", "<absent>"},
      {"agent: the console's tree wins", 2, kControllerTopo, true, "EasyMesh", "3", "Collecting", "1", "Agent",
       "ezcmd.td.s1", "RemoveStation,SetMode,RefreshTopology,DiscoverNeighbors,AnnounceTopology,RefreshRadioCapabilities"},
      {"central getMode beats the console's Agent", 1, kControllerTopo, true, "EasyMesh", "2", "Collecting", "1",
       "Controller", "device.getRealTopo",
       "ApplyTopology,RemoveStation,RefreshTopology,DiscoverNeighbors,AnnounceTopology,RefreshRadioCapabilities"},
      {"no getRealTopo: the console's tree", std::nullopt, std::nullopt, true, "EasyMesh", "3", "Collecting", "1",
       "Agent", "ezcmd.td.s1",
       "RemoveStation,SetMode,RefreshTopology,DiscoverNeighbors,AnnounceTopology,RefreshRadioCapabilities"},
      {"802.11s only", 1, nlohmann::json{{"protocol", "802.11s"}}, true, "IEEE80211s", "0", "Collecting",
       "<absent>", "<absent>", "<absent>", "<absent>"},
  };
  // Each row gets its own fixture, so a reply set for one row cannot answer a call in the next. A
  // call without a reply set here is how a row makes that source fail.
  for (const auto& c : cases) {
    collectorFixture f;
    if (c.mode) f.bus->Reply("device", "getMode", {{{"mode", *c.mode}}});
    if (c.topo) f.bus->Reply("device", "getRealTopo", {*c.topo});
    if (c.console) f.console->answer(kEasyMeshStatus, kConsoleStatus);
    const Message m = f.collect();
    SCOPED_TRACE(c.name);
    EXPECT_EQ(meshField(m, kMesh + "Protocol.1.Name"), c.protocol);
    EXPECT_EQ(meshField(m, kMesh + "NodeNumberOfEntries"), c.nodes);
    EXPECT_EQ(meshField(m, kMesh + "Status"), c.status);
    EXPECT_EQ(meshField(m, kMesh + "EasyMeshNumberOfEntries"), c.count);
    EXPECT_EQ(meshField(m, kEM + "Role"), c.role);
    EXPECT_EQ(meshField(m, kEM + "TopologySource"), c.source);
    EXPECT_EQ(meshField(m, kEM + "SupportedOperations"), c.ops);
    // Rows without a role have no EasyMesh object, so these fields would be absent there.
    if (c.role != "<absent>") {
      EXPECT_EQ(meshField(m, kMesh + "Protocol.1.Implementation"), "Vendor");
      EXPECT_EQ(meshField(m, kMesh + "Protocol.1.PrimaryObject"), kEM);
      EXPECT_EQ(meshField(m, kEM + "Alias"), base::ToLower(c.role));
      // The version comes from the console's status text alone. It is expected even in the row
      // where the vendor's tree supplies the nodes.
      EXPECT_EQ(meshField(m, kEM + "PackageVersion"), c.console ? "2.1" : "<absent>");
    }
  }
}

TEST(EasyMeshCollector, RoleFromTheTree) {
  // getMode fails and the console is down: the router's own node decides.
  nlohmann::json topo = kControllerTopo;
  topo.erase("protocol");  // no protocol with a tree reads as EasyMesh
  // The child is still named "Attic" as well, so the host name now matches two nodes. The expected
  // Controller is the role of the root, not that of the child at hop 1.
  topo["hostname"] = "Attic";
  collectorFixture f;
  f.bus->Reply("device", "getRealTopo", {topo});
  Message m = f.collect();
  EXPECT_EQ(meshField(m, kMesh + "Protocol.1.Name"), "EasyMesh");
  EXPECT_EQ(meshField(m, kEM + "Role"), "Controller");
  EXPECT_EQ(meshField(m, kEM + "Status"), "Running");

  // Both nodes are renamed, since either one left as "Attic" would still give the router a role.
  // Without a role the two nodes are still counted, but there is no EasyMesh row.
  topo["hostname"] = "Elsewhere";
  topo["children"][0]["hostname"] = "Cellar";
  collectorFixture lost;
  lost.bus->Reply("device", "getRealTopo", {topo});
  m = lost.collect();
  EXPECT_EQ(meshField(m, kMesh + "NodeNumberOfEntries"), "2");
  EXPECT_EQ(meshField(m, kMesh + "EasyMeshNumberOfEntries"), "0");
  EXPECT_EQ(meshField(m, kEM + "Role"), "<absent>");

  // With every source failing, the collector must add no field at all, not even an empty mesh
  // object.
  collectorFixture noBus(false);  // ubus missing and the console down
  EXPECT_TRUE(noBus.collect().Fields().empty());
}

TEST(EasyMeshCollector, SavedPolicyAndLastOperation) {
  const std::string policy =
      R"({"topOptPolicy":"strict","convTimeout":120,"deviceArray":[)"
      R"({"alId":"02:AA:00:00:00:01","parentAlId":"NULL","bStaLinkBand":"6GHL","depth":0,"rssiThresh":-70,"apName":"Gateway"},)"
      R"({"alId":"02:AA:00:00:00:02","parentAlId":"02:AA:00:00:00:01","bStaLinkBand":"6GHL","depth":1,"rssiThresh":-70,"apName":""}]})";
  collectorFixture f;
  f.bus->Reply("device", "getMode", {{{"mode", 1}}});
  f.bus->Reply("device", "getRealTopo", {kControllerTopo});
  // The policy travels as a string under "data", in the array's second element after the 0, not as
  // nested JSON. That is why TopologyJSON can be compared with the original text character for
  // character.
  f.bus->Reply("device", "getTopo", {{{"result", nlohmann::json::array({0, {{"data", policy}}})}}});
  Message m = f.collect();
  EXPECT_EQ(meshField(m, kEM + "Status"), "Running");
  EXPECT_EQ(meshField(m, kEM + "TopologyJSON"), policy);
  EXPECT_EQ(meshField(m, kEM + "LastOperationStatus"), "<absent>");

  // A policy naming a node the live forest lacks: degraded, still reported.
  nlohmann::json smaller = kControllerTopo;
  // Only 02:aa:00:00:00:01 is left in the live tree, while the policy still names
  // 02:AA:00:00:00:02. That one missing node turns the status from Running to Degraded.
  smaller.erase("children");
  f.bus->Reply("device", "getRealTopo", {smaller});
  {
    // The operation state is shared and guarded by mu. The inner block releases the lock before
    // collect() runs, so the collector is free to take it.
    std::unique_lock lock(f.b->easyMesh->mu);
    f.b->easyMesh->state = {"Pending", "Applying", "saving"};
  }
  m = f.collect();
  EXPECT_EQ(meshField(m, kEM + "Status"), "Degraded");
  EXPECT_EQ(meshField(m, kEM + "TopologyJSON"), policy);
  EXPECT_EQ(meshField(m, kEM + "LastOperationStatus"), "Pending");
  // The state set above holds only a status, a phase and a message. The code is expected although
  // the test never supplies it.
  EXPECT_EQ(meshField(m, kEM + "LastOperationCode"), "NUSP_OPERATION_PENDING");
  EXPECT_EQ(meshField(m, kEM + "LastOperationPhase"), "Applying");
  EXPECT_EQ(meshField(m, kEM + "LastOperationMessage"), "saving");

  // A controller without a root (role-only) is degraded.
  collectorFixture bare;
  bare.bus->Reply("device", "getMode", {{{"mode", 1}}});
  m = bare.collect();
  EXPECT_EQ(meshField(m, kEM + "Status"), "Degraded");
  // ApplyTopology is missing here, unlike in the table's controller row, where the same mode comes
  // with a tree.
  EXPECT_EQ(meshField(m, kEM + "SupportedOperations"), "RemoveStation");
}

TEST(EasyMeshCollector, PrunesGhostsOnlyWithTheConsole) {
  nlohmann::json topo = kControllerTopo;
  // This node has no name and an unspecified address, which makes it a ghost candidate. It brings
  // the vendor's tree to 3 nodes.
  topo["children"].push_back({{"mac", "02:aa:00:00:00:0b"}, {"ip", "0.0.0.0"}, {"hops", 1}});
  for (bool console : {false, true}) {
    collectorFixture f;
    f.bus->Reply("device", "getMode", {{{"mode", 1}}});
    f.bus->Reply("device", "getRealTopo", {topo});
    if (console) {
      f.console->answer(kEasyMeshStatus, kConsoleStatus);
      // The listing lacks both 02:aa:00:00:00:0b and the controller, yet only the former is
      // removed, so 3 nodes become 2. Without a listing nothing proves the candidate gone, and all
      // 3 stay.
      f.console->answer(kEasyMeshDetail, "02:aa:00:00:00:02 - 198.51.100.2 - 5G - Attic\n");
    }
    const Message m = f.collect();
    EXPECT_EQ(meshField(m, kMesh + "NodeNumberOfEntries"), console ? "2" : "3") << console;
  }
}

TEST(EasyMeshCollector, InTheCollectionBeside80211s) {
  collectorFixture f;
  f.bus->Reply("device", "getMode", {{{"mode", 1}}});
  f.bus->Reply("device", "getRealTopo", {kControllerTopo});
  // The interface in mesh mode adds a second protocol row next to EasyMesh. The whole collection
  // runs here, and EasyMesh must keep row 1.
  f.fx.dir.write("config/wireless",
                 "config wifi-iface 'mesh0'\n\toption device 'radio0'\n\toption mode 'mesh'\n\toption mesh_id 'm'\n");
  const Message m = f.b->collectAll(base::Background());
  EXPECT_EQ(meshField(m, kMesh + "Protocol.1.Name"), "EasyMesh");
  EXPECT_EQ(meshField(m, kEM + "Role"), "Controller");
  EXPECT_EQ(meshField(m, kMesh + "Protocol.2.Name"), "IEEE80211s");
  EXPECT_EQ(meshField(m, kMesh + "ProtocolNumberOfEntries"), "2");
}

// A console that answers only when its caller gives up (or after a minute).
class emcSlowConsole : public easyMeshConsole {
 public:
  // Counts the entry first, so that a test can wait until a call is really inside, and then blocks
  // until the context is done. If it is done already, the wait returns at once. The call ends in
  // an error either way.
  base::Result<std::string> Run(const base::Context& ctx, easyMeshConsoleCommand) override {
    entered++;
    // Taking mu_ before notifying closes the gap between the waiter's check of the context and its
    // going to sleep. Without it the wake-up could be lost and the wait would last the full
    // minute.
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return ctx.IsDone(); });
    // The callback needs mu_ too, so it is released first: a Stop that waits for a running
    // callback would otherwise deadlock.
    lock.unlock();
    reg.Stop();
    // Stays false when the minute ran out, which tells a cancelled call from one that was merely
    // waited for.
    cutOff = ctx.IsDone();
    return base::Unexpected(base::Error::New("console down"));
  }
  std::atomic<int> entered{0};
  std::atomic<bool> cutOff{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

TEST(EasyMeshCollector, ReleaseWhileTheConsoleIsSlow) {
  // The topology run outlives the collection (its budget spent); the
  // backend then goes, by Close and release or by release alone.
  for (bool closeFirst : {true, false}) {
    SCOPED_TRACE(closeFirst ? "Close, then release" : "release");
    collectorFixture f;
    f.bus->Reply("device", "getMode", {{{"mode", 1}}});
    f.bus->Reply("device", "getRealTopo", {kControllerTopo});
    // The test keeps its own reference, so the counters can still be read after the backend has
    // gone.
    auto console = std::make_shared<emcSlowConsole>();
    f.b->easyMeshConsoleIO = console;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();  // every budget spent at once
    (void)f.b->collectAll(ctx);
    // The console call may start on another thread after collectAll has returned. Releasing before
    // it has begun would not test a call in progress.
    ASSERT_TRUE(base::testing::Eventually([&] { return console->entered > 0; }));
    const auto began = std::chrono::steady_clock::now();
    if (closeFirst) {
      EXPECT_FALSE(f.b->Close());
      // Checked without waiting: the console call must have been ended by the time Close returns.
      EXPECT_TRUE(console->cutOff);
    }
    // Release alone has to cancel the run and wait for it, since cutOff is read straight
    // afterwards.
    f.b.reset();
    EXPECT_TRUE(console->cutOff);
    // The limit is half the console's own minute, so a release that simply sat out the call would
    // fail.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  }
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
