// The vendor's topology and getMode read over the fake bus daemon, which
// listens on a unix socket as the bus does on a router.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/nusp/platforms/mesh/mesh_evidence.hpp"
#include "internal/nusp/platforms/mesh/mesh_vendor.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_fixture_test.hpp"
#include "internal/nusp/platforms/ubus/fake_bus_test.hpp"
#include "internal/nusp/platforms/ubus/ubus.hpp"

namespace rodiravo::nusp::platforms {
namespace {

// Connects a backend to a fake bus over a real socket inside the fixture's directory. The
// in-process caller is set to null so that calls go through the client. The directory is declared
// first and therefore outlives both the bus and the backend.
struct busFixture {
  testing::openWrtFixture fx;
  std::unique_ptr<ubus::testing::FakeBus> bus;
  std::shared_ptr<OpenWrtBackend> b;

  busFixture() {
    bus = std::make_unique<ubus::testing::FakeBus>(fx.dir.file("ubus.sock"));
    auto o = fx.options();
    o.UbusCaller = nullptr;
    o.UbusClient = ubus::NewClient(ubus::ClientOptions{"", "", nullptr, false, {bus->Path()}});
    b = NewOpenWrtBackend(o);
  }
};

TEST(MeshVendorTopo, ReadOverTheBus) {
  busFixture f;
  // Before a reply is registered the call must fail; the same backend succeeds once there is one.
  EXPECT_FALSE(readOpenWrtRealTopo(*f.b, base::Background()));
  f.bus->Reply("device", "getRealTopo", {nlohmann::json{{"mac", "02:00:00:00:00:01"}}});
  auto got = readOpenWrtRealTopo(*f.b, base::Background());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(parseOpenWrtRealTopo(*got).ok);
}

// The root passed is null, so the topology fallback can give no role and each expected value
// reflects the getMode reply alone. Numbers, padded text, a two-element result wrapper and an
// array of words are covered; mode 3 and a boolean give no role.
TEST(MeshDeviceRole, GetModeAnswers) {
  // Bus replies are objects; bare values come through other callers.
  struct {
    nlohmann::json reply;
    std::optional<std::string> want;
  } cases[] = {
      {{{"mode", 1}}, "Controller"},
      {{{"mode", 2}}, "Agent"},
      {{{"mode", 3}}, std::nullopt},
      {{{"mode", "  CAP "}}, "Controller"},
      {{{"result", {0, {{"mode", "re"}}}}}, "Agent"},
      {{{"Device_Role", "satellite"}}, "Agent"},
      {{{"role", nlohmann::json::array({"x", "central_node"})}}, "Controller"},
      {{{"mode", true}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new bus for each case keeps an earlier reply from answering a later one.
    busFixture f;
    f.bus->Reply("device", "getMode", {c.reply});
    EXPECT_EQ(openWrtDeviceRole(*f.b, base::Background(), nullptr), c.want) << c.reply.dump();
  }
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
