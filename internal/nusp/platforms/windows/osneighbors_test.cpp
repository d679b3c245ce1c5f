/*
 * Runs the Windows neighbour collector on tables built in memory, so no IP Helper is needed. Rows
 * written as rowFixture values become table bytes in ipNetTable, fakeNeighborHost serves them
 * through the functions of its layer(), and the tests read the result from osReadNeighborCache or
 * from the message collectNeighbors fills. The fake's functions look at its fields when called, so
 * a test sets the fields before collecting. The fake also records library loads and table reads,
 * which lets tests prove that a call was not made.
 */
#include "internal/nusp/platforms/windows/osneighbors.hpp"

#include <gtest/gtest.h>

#include "internal/nusp/backend.hpp"
#include "internal/nusp/platforms/windows/windows_fixtures_test.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using testing::adapterFixture;
using testing::putLE;
using testing::sockaddr4;
using testing::sockaddr6;

// The tests fill this by position, so the field order matters. macLen is apart from mac so that a
// row can claim a length its bytes do not have.
struct rowFixture {
  std::vector<uint8_t> sa;
  uint32_t index = 0;
  std::vector<uint8_t> mac;
  uint32_t macLen = 0;
  uint32_t state = 0;
  uint8_t flags = 0;
};

// Leaving claimed at its default writes the real number of rows into the header.
std::vector<uint8_t> ipNetTable(const std::vector<rowFixture>& rows, uint32_t claimed = UINT32_MAX) {
  // An 8-byte header, then fixed-size rows. Within a row the socket address starts at 0, the
  // interface index at 28, the MAC at 40, its length at 72, the state at 76 and the flags at 80.
  std::vector<uint8_t> b(8 + kIPNetRow2Size * rows.size(), 0);
  putLE(b, 0, claimed == UINT32_MAX ? rows.size() : claimed, 4);
  for (size_t k = 0; k < rows.size(); ++k) {
    size_t off = 8 + k * kIPNetRow2Size;
    std::copy(rows[k].sa.begin(), rows[k].sa.end(), b.begin() + off);
    putLE(b, off + 28, rows[k].index, 4);
    // There are 32 bytes between the MAC and its length field, so a longer fixture MAC would run
    // into the length.
    std::copy(rows[k].mac.begin(), rows[k].mac.end(), b.begin() + off + 40);
    putLE(b, off + 72, rows[k].macLen, 4);
    putLE(b, off + 76, rows[k].state, 4);
    b[off + 80] = rows[k].flags;
  }
  return b;
}

struct fakeNeighborHost {
  std::vector<uint8_t> table;
  uint32_t tableCode = 0;
  bool noTable = false;
  std::vector<adapterFixture> adapters;
  std::vector<osInterface> ifaces;
  std::string hosts;
  std::string systemRoot = "C:\\Windows";
  // Paths given to loadIPHelper, in call order.
  std::vector<std::string> loaded;
  // Stays 0 when a collection ends before it reaches the neighbour table.
  int tableReads = 0;

  // The functions capture this, so the fake must outlive the layer and must not move while the
  // layer is in use.
  neighborLayer layer() {
    neighborLayer l;
    l.systemDirectory = [] { return std::string("C:\\Windows\\system32"); };
    l.loadIPHelper = [this](const std::string& p) {
      loaded.push_back(p);
      return base::Error();
    };
    l.ipNetTable2 = [this]() -> std::pair<uint32_t, std::optional<std::vector<uint8_t>>> {
      ++tableReads;
      // A code or noTable gives no bytes, which are the two ways the call can fail to deliver a
      // table.
      if (tableCode) return {tableCode, std::nullopt};
      if (noTable) return {0, std::nullopt};
      return {0, table};
    };
    // The wording for code 5 matters: isPermissionError looks for "access is denied" in it.
    l.errorText = [](uint32_t code) { return code == 5 ? std::string("Access is denied.") : std::string("The parameter is incorrect."); };
    l.adaptersAddresses = [this](uint32_t flags, std::vector<uint8_t>& buf, uint32_t& size, uint64_t& base) -> uint32_t {
      // 0x8e is 0x02, 0x04, 0x08 and 0x80 together, the flags the collector has to pass.
      EXPECT_EQ(flags, 0x8eu);
      // The table is built for this base address, and the parser is given the same one to follow
      // the pointers inside.
      base = 0x10000;
      auto t = testing::adapterTable(adapters, base);
      // Too small a buffer reports the size needed and changes nothing else, so a large adapter
      // list goes through the collector's retry.
      if (buf.size() < t.size()) {
        size = uint32_t(t.size());
        return 111;
      }
      std::copy(t.begin(), t.end(), buf.begin());
      size = uint32_t(t.size());
      return 0;
    };
    l.getenv = [this](const std::string& n) { return n == "SystemRoot" ? systemRoot : std::string(); };
    // The hosts text is served at the default path alone, so a wrongly built path shows up as a
    // missing host name.
    l.readFile = [this](const std::string& p) { return p == "C:\\Windows\\System32\\drivers\\etc\\hosts" ? hosts : std::string(); };
    l.listInterfaces = [this]() -> base::Result<std::vector<osInterface>> { return ifaces; };
    return l;
  }
};

std::vector<uint8_t> mac6{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

TEST(WindowsNeighbors, CacheRows) {
  fakeNeighborHost h;
  std::array<uint8_t, 16> v6{0xfe, 0x80};
  v6[15] = 1;
  std::vector<uint8_t> other(28, 0);
  // Address family 9 is neither IPv4 nor IPv6, so this row is the one dropped from the result.
  putLE(other, 0, 9, 2);
  // 32 bytes fill the MAC field; the row that uses them claims a length of 40.
  std::vector<uint8_t> long40(32, 0xaa);
  h.table = ipNetTable({
      {sockaddr4({10, 0, 0, 5}), 7, mac6, 6, 4, 0},
      {sockaddr4({10, 0, 0, 6}), 7, mac6, 6, 6, 1},
      {sockaddr4({10, 0, 0, 7}), 7, {}, 0, 1, 0},
      {sockaddr4({10, 0, 0, 8}), 7, long40, 40, 9, 2},
      {sockaddr4({10, 0, 0, 9}), 8, mac6, 6, 9, 0},
      {sockaddr6(v6), 9, mac6, 6, 5, 0},
      {other, 7, mac6, 6, 5, 0},
  });
  // The Ethernet adapter is found by its IPv4 index 7. Wi-Fi has 0 there and is found by its IPv6
  // index 9. No adapter has index 8.
  h.adapters = {{"Ethernet", "{g}", mac6, 6, 0, 0, 7, 0, "Intel NIC", {{sockaddr4({10, 0, 0, 1}), 16}}},
                {"Wi-Fi", "{w}", mac6, 71, 0, 0, 0, 9, "Wireless", {{sockaddr6(v6), 20}, {sockaddr6(v6), 28}}}};
  h.hosts = "10.0.0.5 printer\n";
  auto c = osReadNeighborCache(h.layer(), base::Background());
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // One load, by full path inside the system folder.
  EXPECT_EQ(h.loaded, (std::vector<std::string>{"C:\\Windows\\system32\\iphlpapi.dll"}));
  // Seven rows went in, and the unknown address family is skipped.
  ASSERT_EQ(c->Entries.size(), 6u);
  const auto& e = c->Entries;
  EXPECT_EQ(e[0].State, "stale");
  EXPECT_EQ(e[0].MAC, mac6);
  EXPECT_FALSE(e[0].Static);
  EXPECT_EQ(e[0].Interface, "Ethernet");
  EXPECT_EQ(e[0].HostName, "printer");
  EXPECT_EQ(e[0].HostNameSource, "hosts");
  EXPECT_EQ(e[1].State, "permanent");
  // Flag bit 1 marks a router, and state 6 makes the entry static.
  EXPECT_TRUE(e[1].Static && e[1].IsRouter);
  EXPECT_TRUE(e[2].MAC.empty());
  EXPECT_EQ(e[2].State, "incomplete");
  // A claimed length of 40 exceeds the 32-byte field, so the MAC is left empty while the row is
  // kept.
  EXPECT_TRUE(e[3].MAC.empty());
  // State 9 has no word. Flag value 2 marks the row unreachable, hence "failed"; the next row has
  // no flag and gets an empty state.
  EXPECT_EQ(e[3].State, "failed");
  EXPECT_EQ(e[4].State, "");
  EXPECT_EQ(e[4].Interface, "");  // no adapter with index 8
  EXPECT_EQ(e[5].Interface, "Wi-Fi");  // IPv6 index when the IPv4 one is 0
  EXPECT_EQ(e[5].HostName, "");
  EXPECT_EQ(e[5].HostNameSource, "");
  EXPECT_EQ(c->Gateways, (std::map<std::string, std::string>{{"Ethernet", "10.0.0.1"}, {"Wi-Fi", "fe80::1"}}));
  EXPECT_EQ(c->Kinds, (std::map<std::string, std::string>{{"Ethernet", "ethernet"}, {"Wi-Fi", "wifi"}}));
  EXPECT_EQ(c->Descriptions.at("Ethernet"), "Intel NIC");
}

TEST(WindowsNeighbors, HostileTables) {
  fakeNeighborHost h;
  // NumEntries claims far more rows than the bytes hold.
  h.table = ipNetTable({{sockaddr4({10, 0, 0, 5}), 7, mac6, 6, 4, 0}}, 0xffffffff);
  h.table.resize(h.table.size() + 40);
  auto c = osReadNeighborCache(h.layer(), base::Background());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Entries.size(), 1u);
  // Seven bytes are less than the 8-byte header, so there is no row count to read.
  EXPECT_TRUE(parseIPNetTable2(std::vector<uint8_t>(7, 0xff), 10).empty());
  std::vector<rowFixture> many(9000, {sockaddr4({10, 0, 0, 5}), 7, mac6, 6, 4, 0});
  // 9000 rows are cut at kMaxNeighborCacheRows.
  EXPECT_EQ(parseIPNetTable2(ipNetTable(many), kMaxNeighborCacheRows).size(), 8192u);
}

TEST(WindowsNeighbors, Failures) {
  struct Case {
    uint32_t code;
    bool noTable;
    const char* status;
    const char* detail;
  } cases[] = {{5, false, "permission_denied", "GetIpNetTable2: Access is denied."},
               {87, false, "read_error", "GetIpNetTable2: The parameter is incorrect."},
               {0, true, "read_error", "GetIpNetTable2 returned no table"}};
  for (const auto& k : cases) {
    fakeNeighborHost h;
    h.tableCode = k.code;
    h.noTable = k.noTable;
    Message m;
    // The empty switch counts as on, and without a clock function the collector uses the system
    // clock. Reaching the table call depends on both the kind "windows" and that default.
    collectNeighbors({"windows", h.layer(), {}, nullptr, nullptr}, base::Background(), m, nullptr);
    EXPECT_EQ(ValueToString(*m.Get("Device.NUSP_Neighbors.Status")), k.status);
    EXPECT_EQ(ValueToString(*m.Get("Device.NUSP_Neighbors.StatusDetail")), k.detail);
  }
  // The phrases are found inside longer texts and in upper case.
  for (const char* t : {"open: ACCESS IS DENIED", "operation not permitted", "x: permission denied", "not privileged"}) {
    EXPECT_TRUE(isPermissionError(base::Error::New(t))) << t;
  }
  EXPECT_FALSE(isPermissionError(base::Error::New("timed out")));
  EXPECT_FALSE(isPermissionError(base::Error()));
  // Without a known system folder the library is never loaded by bare name.
  fakeNeighborHost h;
  auto l = h.layer();
  // Replaces one function of the copied layer; the others still record into h.
  l.systemDirectory = [] { return std::string(); };
  EXPECT_FALSE(osReadNeighborCache(l, base::Background()).has_value());
  EXPECT_TRUE(h.loaded.empty());
}

TEST(WindowsNeighbors, InterfacesAndTypes) {
  fakeNeighborHost h;
  // Index 3 is zeth, which is down in the interface list below.
  h.table = ipNetTable({{sockaddr4({10, 0, 0, 5}), 3, mac6, 6, 5, 0}});
  h.adapters = {{"zeth", "{a}", mac6, 6, 0, 0, 3, 0, "Z NIC", {{sockaddr4({10, 0, 0, 1}), 16}}}};
  auto iface = [](std::string name, bool up, bool loop, std::vector<uint8_t> hw) {
    osInterface i;
    i.name = std::move(name);
    i.up = i.running = up;
    i.loopback = loop;
    i.hardwareAddr = std::move(hw);
    return i;
  };
  // Five interfaces leave three: "down" has no neighbours and the loopback is dropped although it
  // is up. a-up has no hardware address, which makes it "virtual".
  h.ifaces = {iface("b-up", true, false, mac6), iface("zeth", false, false, mac6), iface("down", false, false, mac6),
              iface("Loopback", true, true, {}), iface("a-up", true, false, {})};
  // The second IPv4 address is there to be ignored. The 8 mask bytes of 0xff on the IPv6 address
  // count as 64 bits.
  h.ifaces[0].addrs = {{{10, 1, 0, 2}, {255, 255, 255, 0}}, {{10, 1, 0, 3}, {255, 255, 0, 0}},
                       {std::vector<uint8_t>{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, std::vector<uint8_t>(8, 0xff)}};
  Message m;
  // A fixed time, so that LastCollectTime can be compared exactly.
  base::Clock::WallTime t{std::chrono::seconds(1700000000)};
  collectNeighbors({"windows", h.layer(), {[] { return true; }, nullptr}, [t] { return t; }, nullptr}, base::Background(), m,
                   nullptr);
  auto get = [&](const std::string& p) {
    auto v = m.Get("Device.NUSP_Neighbors." + p);
    return v ? ValueToString(*v) : std::string("<absent>");
  };
  EXPECT_EQ(get("Status"), "ok");
  EXPECT_EQ(get("Platform"), "windows");
  EXPECT_EQ(get("InterfaceNumberOfEntries"), "3");
  EXPECT_EQ(get("Interface.1.Name"), "zeth");  // down but with entries, first
  EXPECT_EQ(get("Interface.1.Up"), "false");
  EXPECT_EQ(get("Interface.1.Alias"), "Z NIC");
  EXPECT_EQ(get("Interface.1.GatewayAddress"), "10.0.0.1");
  EXPECT_EQ(get("Interface.1.NeighborCount"), "1");
  // Listed after b-up but sorted before it, as neither has neighbours.
  EXPECT_EQ(get("Interface.2.Name"), "a-up");
  EXPECT_EQ(get("Interface.2.Type"), "virtual");
  EXPECT_EQ(get("Interface.3.Name"), "b-up");
  EXPECT_EQ(get("Interface.3.MACAddress"), "00:11:22:33:44:55");
  EXPECT_EQ(get("Interface.3.IPv4Address"), "10.1.0.2/24");
  EXPECT_EQ(get("Interface.3.IPv6Addresses"), "fe80::1/64");
  EXPECT_EQ(get("Neighbor.1.Interface"), "zeth");
  EXPECT_EQ(get("Neighbor.1.IsGateway"), "false");
  EXPECT_EQ(get("LastCollectTime"), "1700000000");

  desktopSnapshot snap;
  // The name alone would give "ethernet"; the tunnel flag has to win.
  snap.Interfaces["Ethernet 2"].Tunnel = true;
  snap.Interfaces["Radio"].Wireless = true;
  struct Case {
    const char* name;
    bool hw;
    const char* kind;
    const desktopSnapshot* snap;
    const char* want;
  } cases[] = {
      {"anything", true, "wifi", nullptr, "wifi"},      {"plain", true, "other", &snap, "ethernet"},
      {"plain", false, "", &snap, "virtual"},           {"wg0", true, "", nullptr, "vpn"},
      {"Ethernet 2", true, "", &snap, "vpn"},           {"Radio", true, "other", &snap, "wifi"},
      {"br-lan", true, "", nullptr, "bridge"},          {"Norvale Tunnel", false, "", nullptr, "vpn"},
      {"Mobile WWAN", true, "", nullptr, "cellular"},   {"Wi-Fi 3", true, "", nullptr, "wifi"},
      {"x", true, "Ethernet", nullptr, "ethernet"},
  };
  // The table covers the order of the sources: a definite kind beats the rest, "other" or an empty
  // kind passes on to the snapshot, then to the name, then to the hardware address.
  for (const auto& c : cases) {
    std::vector<uint8_t> hw = c.hw ? mac6 : std::vector<uint8_t>{};
    EXPECT_EQ(neighborInterfaceType(c.name, hw, c.snap, c.kind), c.want) << c.name;
  }
  EXPECT_EQ(windowsInterfaceKind(243), "cellular");
  EXPECT_EQ(windowsInterfaceKind(24), "virtual");
  EXPECT_EQ(windowsInterfaceKind(1), "other");
}

TEST(WindowsNeighbors, KindsAndSwitch) {
  fakeNeighborHost h;
  Message mac;
  collectNeighbors({"macos", h.layer(), {}, nullptr, nullptr}, base::Background(), mac, nullptr);
  EXPECT_EQ(ValueToString(*mac.Get("Device.NUSP_Neighbors.Status")), "not_installed");
  EXPECT_EQ(ValueToString(*mac.Get("Device.NUSP_Neighbors.Platform")), "macos");
  // The host has a layer that works, so 0 reads shows that the kind stopped the collection.
  EXPECT_EQ(h.tableReads, 0);

  bool stored = true;
  std::vector<bool> sets;
  // The getter and setter share stored, so a value that is set is seen by the next collection.
  neighborSwitch sw{[&] { return stored; }, [&](bool on) {
                      sets.push_back(on);
                      stored = on;
                      return base::Error();
                    }};
  // The spaces around the path are trimmed before it is compared.
  EXPECT_FALSE(setNeighborsParam(sw, " Device.NUSP_Neighbors.Enable ", Bool(false)));
  EXPECT_FALSE(setNeighborsParam(sw, "Device.NUSP_Neighbors.Enable", String("true")));  // only a boolean true turns it on
  EXPECT_TRUE(base::Is(setNeighborsParam(sw, "Device.NUSP_Neighbors.Other", Bool(true)), ErrPathUnsupported));
  // Two calls reached the store, both with false. The unsupported path did not get that far.
  EXPECT_EQ(sets, (std::vector<bool>{false, false}));
  Message off;
  // stored is false by now, so this collection must report "disabled" without touching the table.
  collectNeighbors({"windows", h.layer(), sw, nullptr, nullptr}, base::Background(), off, nullptr);
  EXPECT_EQ(ValueToString(*off.Get("Device.NUSP_Neighbors.Status")), "disabled");
  EXPECT_EQ(ValueToString(*off.Get("Device.NUSP_Neighbors.Enable")), "false");
  EXPECT_EQ(h.tableReads, 0);
  EXPECT_FALSE(setNeighborsParam(sw, "Device.NUSP_Neighbors.Enable", Bool(true)));
  EXPECT_TRUE(stored);
  auto failing = sw;
  failing.set = [](bool) { return base::Error::New("write nusp-os-features.json: read-only file system"); };
  // The store's error comes back with its text unchanged.
  EXPECT_EQ(setNeighborsParam(failing, "Device.NUSP_Neighbors.Enable", Bool(true)).Text(),
            "write nusp-os-features.json: read-only file system");

  fakeNeighborHost blank;
  // A root of spaces counts as unset and falls back to C:\Windows.
  blank.systemRoot = "   ";
  EXPECT_EQ(windowsHostsPath(blank.layer()), "C:\\Windows\\System32\\drivers\\etc\\hosts");
  blank.systemRoot = "D:\\Win";
  EXPECT_EQ(windowsHostsPath(blank.layer()), "D:\\Win\\System32\\drivers\\etc\\hosts");
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
