/*
 * Checks the neighbour code from hosts text and raw cache entries through to the written message.
 * The hosts test feeds inline text to the parser, the model tests call the normalisers, Build and
 * FirstSeen directly, and the writer tests call Append and read the values back by path. Times are
 * fixed Instants, so no result depends on the clock. Where one FirstSeen serves several calls,
 * their order decides the expected times.
 */
#include "internal/nusp/neighbors/neighbors.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/format.hpp"
#include "internal/base/netip.hpp"

namespace rodiravo::nusp::neighbors {
namespace {

std::vector<uint8_t> ip(const char* text) {
  auto a = base::netip::ParseAddr(text);
  EXPECT_TRUE(a.has_value()) << text;
  if (a->Is4()) {
    auto b = a->As4();
    return {b.begin(), b.end()};
  }
  return {a->As16().begin(), a->As16().end()};
}

// Takes seconds since 1970; a negative value gives a time before the epoch, which StatusForms
// needs.
Instant at(int64_t s) { return Instant(std::chrono::seconds(s)); }

TEST(NeighborHosts, File) {
  std::string text =
      "10.0.0.5 printer printer.lan\r\n"
      "10.0.0.5 other\n"
      "::ffff:10.0.0.7 mapped\n"
      "fe80::1%eth0 zoned\n"
      "10.0.0.0/8 prefixed\n"
      "# 10.0.0.8 commented\n"
      "10.0.0.9\n"
      "10.0.0.10 ten # trailing\n"
      "2001:DB8::1 six";
  auto t = ParseHostsFile(text);
  EXPECT_EQ(t, (HostsTable{{"10.0.0.5", "printer"}, {"10.0.0.7", "mapped"}, {"10.0.0.10", "ten"}, {"2001:db8::1", "six"}}));
  EXPECT_EQ(NameFor(t, ip("10.0.0.5")), "printer");
  EXPECT_EQ(NameFor(t, ip("::ffff:10.0.0.7")), "mapped");
  EXPECT_EQ(NameFor(t, ip("10.0.0.6")), "");
  EXPECT_TRUE(LoadHostsFile("/nonexistent/hosts").empty());

  std::string many;
  for (int i = 0; i < 4097; ++i) many += base::Sprintf("10.%d.%d.1 h%d\n", i / 256, i % 256, i);
  auto m = ParseHostsFile(many);
  EXPECT_EQ(m.size(), 4096u);
  EXPECT_FALSE(m.count("10.16.0.1"));
  // A line over 1 MiB ends the parse with what was read.
  auto cut = ParseHostsFile("10.0.0.1 a\n10.0.0.2 " + std::string(1 << 20, 'x') + "\n10.0.0.3 c\n");
  EXPECT_EQ(cut, (HostsTable{{"10.0.0.1", "a"}}));
}

TEST(NeighborModel, Normalisers) {
  struct Case {
    // The normalisers share this signature, which lets one table drive them. Unknown states become
    // empty, while unknown name sources and interface types become "other"; blank input stays
    // empty.
    std::string (*fn)(std::string_view);
    const char* in;
    const char* want;
  } cases[] = {
      {NormalizeState, " Static ", "permanent"}, {NormalizeState, "UNREACHABLE", "failed"}, {NormalizeState, "gone", ""},
      {NormalizeState, "", ""}, {NormalizeHostNameSource, "mDNS", "mdns"}, {NormalizeHostNameSource, "wins", "other"},
      {NormalizeHostNameSource, " ", ""}, {NormalizeInterfaceType, "WiFi", "wifi"},
      {NormalizeInterfaceType, "token-ring", "other"}, {NormalizeInterfaceType, "", ""},
      {OUIFromMAC, "e0-5d-54-aa-bb-cc", "E05D54"}, {OUIFromMAC, "e0:5d", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.in;
  EXPECT_TRUE(LocallyAdministered("02:00:00:00:00:01"));
  EXPECT_FALSE(LocallyAdministered("00:00:00:00:00:01"));
  EXPECT_FALSE(LocallyAdministered("zz"));
  // An all-zero MAC counts as unresolved, so it must not become a merge key shared by unrelated
  // neighbours.
  EXPECT_EQ(normalizeMAC({0, 0, 0, 0, 0, 0}), "");
  EXPECT_EQ(normalizeMAC({0xaa, 0xbb, 0xcc, 0, 0, 1}), "AA:BB:CC:00:00:01");
  // Twenty bytes would print as 59 characters with colons; the text is cut to 32.
  EXPECT_EQ(normalizeMAC(std::vector<uint8_t>(20, 0xab)).size(), 32u);
  // The separator counts towards the limit: "a" plus comma plus "bb" is exactly 4, and "c" would
  // make 6.
  EXPECT_EQ(joinWithin({" a ", "", "bb", "c"}, 4), "a,bb");
  // The first item that does not fit ends the join, so "b" is not tried although it would fit.
  EXPECT_EQ(joinWithin({"aaaa", "b"}, 3), "");
}

TEST(NeighborModel, BuildMerges) {
  std::vector<Interface> ifaces = {{"eth0", "", "", "", "", {}, "192.168.1.1, bad", true}};
  std::vector<uint8_t> mac{0xe0, 0x5d, 0x54, 1, 2, 3};
  std::vector<Entry> entries = {
      {"eth0", ip("192.168.1.20"), mac, "stale", false, false, " host-a ", "DHCP", 0},
      {"eth0", ip("192.168.1.3"), mac, "reachable", false, true, "host-b", "dns", 0},
      {"eth0", ip("fe80::2"), mac, "failed", false, false, "", "", 0},
      {"eth0", ip("fe80::1"), mac, "", false, false, "", "", 0},
      {"eth0", ip("192.168.1.1"), {0, 0, 0, 0, 0, 0}, "PERMANENT", false, false, "", "", 50},
      {"eth0", ip("192.168.1.9"), {}, "incomplete", false, false, "", "", 0},
      {"eth0", ip("224.0.0.251"), mac, "reachable", false, false, "", "", 0},
      {"eth0", ip("0.0.0.0"), mac, "reachable", false, false, "", "", 0},
      {"eth0", {}, mac, "reachable", false, false, "", "", 0},
  };
  FirstSeen seen;
  auto rows = Build(at(1000), &seen, ifaces, entries);
  ASSERT_EQ(rows.size(), 3u);
  const Row& a = rows[0];
  EXPECT_EQ(a.MACAddress, "E0:5D:54:01:02:03");
  EXPECT_EQ(a.IPv4Address, "192.168.1.20");
  // The entries list fe80::2 first, so this also checks that the addresses are sorted.
  EXPECT_EQ(a.IPv6Addresses, (std::vector<std::string>{"fe80::1", "fe80::2"}));
  // The merged state is the best of stale, reachable, failed and empty, whatever their order in
  // the input.
  EXPECT_EQ(a.State, "reachable");
  EXPECT_TRUE(a.Reachable);
  EXPECT_TRUE(a.IsRouter);
  // Name and source come from the same entry, the stale one, even though the reachable entry
  // carries host-b. The name is trimmed and the source lower-cased.
  EXPECT_EQ(a.HostName, "host-a");
  EXPECT_EQ(a.HostNameSource, "dhcp");
  EXPECT_EQ(a.OUI, "E05D54");
  EXPECT_EQ(a.LastSeenTime, 1000u);
  // A neighbour met for the first time reports 0; the call stores 1000 for the next collection.
  EXPECT_EQ(a.FirstSeenTime, 0u);
  // The all-zero MAC merges by address; the gateway is marked; permanent is static.
  const Row& gw = rows[2];
  EXPECT_EQ(gw.IPv4Address, "192.168.1.1");
  EXPECT_EQ(gw.MACAddress, "");
  EXPECT_TRUE(gw.IsGateway && gw.Static && gw.Reachable);
  EXPECT_EQ(gw.LastSeenTime, 50u);
  EXPECT_EQ(rows[1].IPv4Address, "192.168.1.9");
  // The next collection reports the earlier one's time.
  auto again = Build(at(1060), &seen, ifaces, entries);
  EXPECT_EQ(again[0].FirstSeenTime, 1000u);
  // Without a FirstSeen there is no memory between collections, so the time stays 0.
  EXPECT_EQ(Build(at(1060), nullptr, ifaces, entries)[0].FirstSeenTime, 0u);
  // reachable then failed stays reachable.
  auto kept = Build(at(1), nullptr, {},
                    {{"x", ip("10.0.0.1"), mac, "reachable", false, false, "", "", 0},
                     {"x", ip("10.0.0.1"), mac, "failed", false, false, "", "", 0}});
  EXPECT_EQ(kept[0].State, "reachable");
}

TEST(NeighborModel, FirstSeenPrune) {
  FirstSeen seen;
  // Fills the table to its bound: k0 is stored at 100 and k1023 at 1123, so a higher number means
  // a newer key.
  for (int i = 0; i < 1024; ++i) EXPECT_EQ(seen.observe("k" + std::to_string(i), 100 + i), 0);
  EXPECT_EQ(seen.observe("k5", 2000), 105);
  EXPECT_EQ(seen.observe("k5", 50), 0);  // a stored time in the future answers 0
  EXPECT_EQ(seen.observe("new", 3000), 0);
  // The 1025th key triggers the prune: 1024 less 513 leaves 511, and "new" makes 512.
  EXPECT_EQ(seen.size(), 1024u - 513u + 1u);
  EXPECT_EQ(seen.observe("k512", 4000), 0);  // the 513 oldest went: stored afresh
  // k513 is the oldest survivor, stored at 100 + 513 = 613.
  EXPECT_EQ(seen.observe("k513", 4000), 613);
  EXPECT_EQ(seen.observe("k1000", 4000), 1100);
  // Shared by collections that run at once.
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&seen, t] {
      // The thread number in the key keeps all 8000 keys distinct, so the threads push the table
      // past its bound many times.
      for (int i = 0; i < 2000; ++i) seen.observe("t" + std::to_string(t) + "-" + std::to_string(i), 5000 + i);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(seen.size(), 1024u);
}

// An unset parameter reads as "<absent>", which keeps it apart from one written as an empty
// string.
std::string get(const Message& m, const std::string& p) {
  auto v = m.Get("Device.NUSP_Neighbors." + p);
  return v ? ValueToString(*v) : std::string("<absent>");
}

TEST(NeighborWriter, StatusForms) {
  // Not installed keeps its detail, disabled drops it, an empty status becomes "ok", and a read
  // error keeps its own status with the detail cut to 256.
  struct Case {
    bool installed, enabled;
    const char* status;
    std::string detail;
    const char* wantStatus;
    std::string wantDetail;
    bool lastCollect;
  } cases[] = {
      {false, true, "", "no cache", "not_installed", "no cache", false},
      {true, false, "", "ignored", "disabled", "", false},
      {true, true, "", "", "ok", "", true},
      {true, true, "read_error", std::string(300, 'd'), "read_error", std::string(256, 'd'), false},
  };
  for (const auto& c : cases) {
    Message m;
    Append(&m, c.installed, c.enabled, at(-5), nullptr, "windows", c.status, c.detail, {}, {});
    EXPECT_EQ(get(m, "Installed"), c.installed ? "true" : "false");
    EXPECT_EQ(get(m, "Enable"), c.enabled ? "true" : "false");
    EXPECT_EQ(get(m, "Platform"), "windows");
    EXPECT_EQ(get(m, "Status"), c.wantStatus);
    EXPECT_EQ(get(m, "StatusDetail"), c.wantDetail);
    // The collect time is written for status "ok" alone; at(-5) lies before the epoch and is
    // clamped.
    EXPECT_EQ(get(m, "LastCollectTime"), c.lastCollect ? "0" : "<absent>");  // before 1970: 0
    for (const char* p : {"TotalNeighbors", "ReachableNeighbors", "NamedNeighbors", "InterfaceNumberOfEntries",
                          "NeighborNumberOfEntries"}) {
      EXPECT_EQ(get(m, p), "0") << p;
    }
  }
  // Passes if the call returns without touching the null message.
  Append(nullptr, true, true, at(0), nullptr, "", "", "", {}, {});
  Message noPlatform;
  Append(&noPlatform, true, true, at(0), nullptr, "", "", "", {}, {});
  EXPECT_EQ(get(noPlatform, "Platform"), "<absent>");
}

TEST(NeighborWriter, Caps) {
  std::vector<Interface> ifaces;
  for (int i = 0; i < 40; ++i) ifaces.push_back({"if" + std::to_string(i), "", "WiFi", "", "", {}, "", true});
  std::vector<std::string> v6;
  // Each address takes 38 or 39 characters, so forty of them far exceed the 512 limit for the
  // joined list.
  for (int i = 0; i < 40; ++i) v6.push_back(base::Sprintf("2001:db8:aaaa:bbbb:cccc:dddd:eeee:%x/64", i));
  ifaces[0].IPv6Addresses = v6;
  std::vector<Entry> entries;
  for (int i = 0; i < 300; ++i) {
    Entry e;
    // if39 lies beyond the 32 interface rows, yet its 150 neighbours must still count in the
    // totals.
    e.Interface = i < 150 ? "if0" : "if39";
    e.IP = {10, 0, uint8_t(i / 256), uint8_t(i % 256)};
    // Odd numbers are reachable, 150 of 300; every third entry is named, 100 of 300.
    e.State = i % 2 ? "reachable" : "stale";
    e.LastSeen = 1000 + i;
    if (i % 3 == 0) e.HostName = "h";
    entries.push_back(e);
  }
  Message m;
  Append(&m, true, true, at(5000), nullptr, "", "", "", ifaces, entries);
  EXPECT_EQ(get(m, "TotalNeighbors"), "300");
  EXPECT_EQ(get(m, "ReachableNeighbors"), "150");
  EXPECT_EQ(get(m, "NamedNeighbors"), "100");
  EXPECT_EQ(get(m, "NeighborNumberOfEntries"), "256");
  EXPECT_EQ(get(m, "InterfaceNumberOfEntries"), "32");
  // Rows count from 1 and follow the input order here; sorting the names as text would put if17 in
  // tenth place.
  EXPECT_EQ(get(m, "Interface.10.Name"), "if9");
  EXPECT_EQ(get(m, "Interface.10.Type"), "wifi");
  EXPECT_EQ(get(m, "Interface.33.Name"), "<absent>");
  EXPECT_EQ(get(m, "Interface.1.NeighborCount"), "150");
  EXPECT_LE(get(m, "Interface.1.IPv6Addresses").size(), 512u);
  EXPECT_EQ(get(m, "Interface.1.IPv6Addresses"), joinWithin(v6, 512));
  // The newest entry is i = 299, seen at 1299; 299 / 256 is 1 with remainder 43, which gives
  // 10.0.1.43.
  EXPECT_EQ(get(m, "Neighbor.1.IPv4Address"), "10.0.1.43");  // most recently seen first
  EXPECT_EQ(get(m, "Neighbor.1.LastSeenTime"), "1299");
  EXPECT_EQ(get(m, "Neighbor.257.Interface"), "<absent>");
}

}  // namespace
}  // namespace rodiravo::nusp::neighbors
