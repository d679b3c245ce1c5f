/*
 * Checks, without namespaces or a hub, the byte frames that carry local-access routes and the
 * choice of which LAN subnets a host shares. The frame tests build their input byte by byte from
 * small helpers, so the decoders are not tested against the encoder's own output. Rows in their
 * tables pair an input with either a wanted value or the exact error text. The discovery tests
 * pass made-up interface candidates to the selection and compare the sorted routes that come out;
 * one call lists the real interfaces. The tests share no state and can run in any order.
 */
#include "internal/device/local_access.hpp"

#include <gtest/gtest.h>

namespace rodiravo::device {
namespace {

namespace netip = base::netip;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

// Joins frame pieces in order. A braced piece such as {9, 2} becomes the two bytes 9 and 2, not
// nine copies of 2, because list initialization prefers the element list over the size
// constructor.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The parentheses matter here: they give 32 copies of b, a full key, where braces would give the
// two bytes 32 and b.
Bytes key(uint8_t b) { return Bytes(32, b); }
// One five-byte route record: the prefix length, then the four address octets. Nothing is masked
// or checked, so a row can carry host bits or a bad length on purpose.
Bytes rec(uint8_t bits, uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {bits, a, b, c, d}; }

TEST(LocalAccessAdvertisement, EncodeTable) {
  struct Case {
    Strings in;
    Bytes want;
    std::string err;
  } cases[] = {
      {{}, {6, 0}, ""},
      {{"192.168.1.77/24", " 10.1.2.3/16 "},
       {0x06, 0x02, 0x10, 0x0A, 0x01, 0x00, 0x00, 0x18, 0xC0, 0xA8, 0x01, 0x00},
       ""},
      {{"10.0.0.0/24", "10.0.0.5/24"}, {6, 1, 24, 10, 0, 0, 0}, ""},
      {{"192.168.2.0/24", "192.168.10.0/24"}, {6, 2, 24, 192, 168, 10, 0, 24, 192, 168, 2, 0}, ""},
      {Strings(17, "10.0.0.0/8"), {}, "too many local-access routes: 17"},
      {{"172.16.0.0/11"}, {}, "local-access route must be a private IPv4 prefix between /8 and /32: 172.0.0.0/11"},
      // Reaches past 192.168.0.0/16 into public space: refused here.
      {{"192.168.0.0/13"}, {}, "local-access route must be a private IPv4 prefix between /8 and /32: 192.168.0.0/13"},
      {{"10.0.0.0/7"}, {}, "local-access route must be a private IPv4 prefix between /8 and /32: 10.0.0.0/7"},
      {{"100.64.0.0/10"}, {}, "local-access route must be a private IPv4 prefix between /8 and /32: 100.64.0.0/10"},
      {{"fd00::/8"}, {}, "local-access route must be a private IPv4 prefix between /8 and /32: fd00::/8"},
      {{"::ffff:10.0.0.0/104"}, {}, "local-access route must be a private IPv4 prefix between /8 and /32: ::ffff:10.0.0.0/104"},
      {{" bogus"}, {}, "invalid local-access route \" bogus\": netip.ParsePrefix(\"bogus\"): no '/'"},
  };
  // An empty err marks a row that must succeed. The ASSERT lines also guard the access to the
  // value or error after them, and the first one to fail ends the test, leaving later rows unrun.
  for (const auto& c : cases) {
    auto r = EncodeLocalAccessAdvertisement(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  EXPECT_TRUE(validLocalAccessPrefix(*netip::ParsePrefix("172.31.255.255/32")));
  EXPECT_TRUE(validLocalAccessPrefix(*netip::ParsePrefix("10.0.0.0/8")));
}

TEST(LocalAccessFrames, UpdateAndRemovalTable) {
  struct Case {
    Bytes in;
    Strings want;
    std::string err;
  } cases[] = {
      {cat({{7}, key(1), {0}}), {}, ""},
      {cat({{7}, key(1), {0, 0}}), {}, "invalid local-access payload length: got 35 want 34"},
      {cat({{7}, key(1), {2}, rec(24, 192, 168, 1, 9), rec(24, 192, 168, 1, 0)}), {"192.168.1.0/24"}, ""},
      {cat({{7}, key(1), {2}, rec(24, 10, 9, 0, 0), rec(16, 10, 1, 0, 0)}), {"10.9.0.0/24", "10.1.0.0/16"}, ""},
      // The wire rule looks at the network address only.
      {cat({{7}, key(1), {1}, rec(13, 192, 168, 0, 0)}), {"192.168.0.0/13"}, ""},
      {cat({{7}, key(1), {1}, rec(7, 10, 0, 0, 0)}), {}, "invalid local-access IPv4 prefix length: 7"},
      {cat({{7}, key(1), {1}, rec(33, 10, 0, 0, 0)}), {}, "invalid local-access IPv4 prefix length: 33"},
      {cat({{7}, key(1), {1}, rec(10, 100, 64, 0, 0)}), {}, "local-access route must be private IPv4: 100.64.0.0/10"},
      {cat({{7}, key(1), {17}}), {}, "too many local-access routes: 17"},
      {cat({{7}, key(1), {1}, {24, 10, 0, 0}}), {}, "invalid local-access payload length: got 38 want 39"},
      {cat({{7}, key(1)}), {}, "local-access update payload too short"},
  };
  for (const auto& c : cases) {
    auto r = decodeLocalAccessRouteUpdate(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      // The owner is compared with a fixed key, so a new row that should succeed must use key(1).
      EXPECT_EQ(Bytes(r->owner.begin(), r->owner.end()), key(1));
      Strings got;
      for (const auto& p : r->routes) got.push_back(p.String());
      EXPECT_EQ(got, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  // A removal is 33 bytes, one type byte and the owner key; index 31 looks at the last byte of the
  // decoded key.
  EXPECT_EQ(decodeLocalAccessRouteRemoval(cat({{8}, key(3)})).value()[31], 3);
  EXPECT_TRUE(decodeLocalAccessRouteRemoval(cat({{0}, key(3)})));  // byte 0 is the dispatcher's
  EXPECT_EQ(decodeLocalAccessRouteRemoval(key(3)).error().Text(), "invalid local-access removal length: 32");
  EXPECT_EQ(decodeLocalAccessRouteRemoval(cat({{8}, key(3), {0}})).error().Text(),
            "invalid local-access removal length: 34");
}

// After 9 and the owner count, a snapshot holds one block per owner: key, route count, records.
// Blocks vary in size, so the decoder has to find truncation and trailing bytes as it walks them.
// Two rules differ from the update: a count of 0 is an error, and equal routes within a block are
// kept.
TEST(LocalAccessFrames, SnapshotTable) {
  // A count byte and eleven distinct records. Three owners with this block make 33 routes; no
  // block is cut short or over 16, so the row that uses it expects a limit across owners, reported
  // with the same text as a short block.
  Bytes elevenRoutes = {11};
  for (uint8_t i = 0; i < 11; i++) {
    auto r = rec(24, 10, 0, i, 0);
    elevenRoutes.insert(elevenRoutes.end(), r.begin(), r.end());
  }
  struct Case {
    Bytes in;
    std::map<uint8_t, Strings> want;
    std::string err;
  } cases[] = {
      {{9, 0}, {}, ""},
      {cat({{9, 2}, key(1), {2}, rec(24, 10, 0, 0, 0), rec(24, 10, 0, 0, 9), key(2), {1}, rec(16, 172, 16, 0, 0)}),
       {{1, {"10.0.0.0/24", "10.0.0.0/24"}}, {2, {"172.16.0.0/16"}}},
       ""},
      // A repeated owner: the later block wins.
      {cat({{9, 2}, key(1), {1}, rec(24, 10, 0, 0, 0), key(1), {1}, rec(24, 10, 0, 1, 0)}), {{1, {"10.0.1.0/24"}}}, ""},
      {{9}, {}, "invalid local-access snapshot header"},
      {{8, 0}, {}, "invalid local-access snapshot header"},
      {{9, 0x21}, {}, "too many local-access snapshot owners: 33"},
      {cat({{9, 1}, key(1)}), {}, "truncated local-access snapshot owner"},
      {cat({{9, 1}, key(1), {0}}), {}, "invalid local-access snapshot route count: 0"},
      {cat({{9, 1}, key(1), {17}}), {}, "invalid local-access snapshot route count: 17"},
      {cat({{9, 1}, key(1), {2}, rec(24, 10, 0, 0, 0)}), {}, "invalid local-access snapshot route payload"},
      {cat({{9, 3}, key(1), elevenRoutes, key(2), elevenRoutes, key(3), elevenRoutes}),
       {},
       "invalid local-access snapshot route payload"},
      {cat({{9, 1}, key(1), {1}, rec(24, 10, 0, 0, 0), {0}}), {}, "trailing local-access snapshot data: 1 bytes"},
      {cat({{9, 1}, key(1), {1}, rec(40, 10, 0, 0, 0)}), {}, "invalid local-access IPv4 prefix length: 40"},
      {cat({{9, 1}, key(1), {1}, rec(8, 11, 0, 0, 0)}), {}, "local-access route must be private IPv4: 11.0.0.0/8"},
  };
  for (const auto& c : cases) {
    auto r = decodeLocalAccessSnapshot(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      std::map<uint8_t, Strings> got;
      // Reduces the owner key to its first byte to keep the table readable. This works because
      // key() repeats one byte; owners that differ only in later bytes would overwrite each other
      // here.
      for (const auto& [k, v] : *r) got[k[0]] = v;
      EXPECT_EQ(got, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(LocalAccessDiscovery, SelectionTable) {
  auto cand = [](std::string name, std::string prefix, bool up = true, bool lo = false, bool p2p = false) {
    localNetworkCandidate c;
    c.InterfaceName = std::move(name);
    c.up = up;
    c.loopback = lo;
    c.pointToPoint = p2p;
    c.Prefix = *netip::ParsePrefix(prefix);
    return c;
  };
  EXPECT_TRUE(selectPrivateLANRoutes({cand("vEthernet (WSL)", "172.20.16.5/20")}, "rdv0").empty());
  EXPECT_EQ(selectPrivateLANRoutes({cand("rdv0", "10.200.0.5/16"), cand("RDV0", "10.201.0.5/16"),
                                    cand("eth0", "192.168.1.20/24"), cand("eth1", "192.168.1.30/24"),
                                    cand("down", "10.3.0.1/24", false), cand("lo", "10.4.0.1/8", true, true),
                                    cand("ppp0", "10.5.0.1/32", true, false, true), cand("wan", "198.18.0.2/24"),
                                    cand("v6", "fd00::1/64"), cand("host", "10.6.0.9/32"),
                                    cand("Docker0", "172.17.0.1/16"), cand("wide", "192.168.0.1/13")},
                                   "rdv0"),
            (Strings{"10.201.0.0/16", "10.6.0.9/32", "192.168.1.0/24"}));
  // Twenty distinct subnets against the limit of 16, which is also the most an advertisement can
  // hold. Sorting comes before the cut: 10.0.0, 10.0.1, 10.0.10 to 10.0.19, then 10.0.2 to 10.0.5
  // make 16, and 10.0.6 to 10.0.9 fall away.
  std::vector<localNetworkCandidate> twenty;
  for (int i = 0; i < 20; i++) twenty.push_back(cand("eth0", "10.0." + std::to_string(i) + ".1/24"));
  auto got = selectPrivateLANRoutes(twenty, "rdv0");
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got.front(), "10.0.0.0/24");
  EXPECT_EQ(got[1], "10.0.1.0/24");
  EXPECT_EQ(got[2], "10.0.10.0/24");  // text order
  EXPECT_EQ(got.back(), "10.0.5.0/24");
  for (const char* n : {"VMware Network Adapter VMnet8", "VirtualBox Host-Only", "Hyper-V", "TAP-Windows",
                        "SSTAP 1", "Bluetooth Network Connection", "Loopback Pseudo-Interface 1"}) {
    EXPECT_TRUE(windowsVirtualAdapter(n)) << n;
  }
  EXPECT_FALSE(windowsVirtualAdapter("Ethernet 2"));
  EXPECT_TRUE(discoverPrivateLANRoutes("rdv0"));  // this host's own interfaces; never fails once listed
}

// A Linux host with container, VM, Kubernetes and overlay links beside its
// LAN: only the LAN is shared. The Windows list alone keeps all but docker0.
TEST(LocalAccessDiscovery, LinuxVirtualLinksAreNotShared) {
  // Takes the kernel's link kind as well; an empty kind leaves the name as the only evidence.
  auto cand = [](std::string name, std::string prefix, std::string kind = "") {
    localNetworkCandidate c;
    c.InterfaceName = std::move(name);
    c.up = true;
    c.Prefix = *netip::ParsePrefix(prefix);
    c.Kind = std::move(kind);
    return c;
  };
  // The check of the Windows list below picks entries 5 and 6 by index, so add new rows after
  // virbr0 or adjust those indexes.
  const std::vector<localNetworkCandidate> host = {
      cand("eth0", "192.168.1.20/24"),
      cand("br-lan", "192.168.8.1/24", "bridge"),  // OpenWrt's LAN bridge
      cand("br0", "192.168.9.1/24", "bridge"),
      cand("eth1", "10.1.0.5/24", "veth"),  // the LAN of an agent inside a container
      cand("docker0", "172.17.0.1/16", "bridge"),
      cand("br-3f2a9c1d7e4b", "172.18.0.1/16", "bridge"),  // a docker user network
      cand("virbr0", "192.168.122.1/24", "bridge"),
      cand("lxcbr0", "10.0.3.1/24", "bridge"),
      cand("lxdbr0", "10.150.0.1/24", "bridge"),
      cand("incusbr0", "10.151.0.1/24", "bridge"),
      cand("cni0", "10.244.0.1/24", "bridge"),
      cand("flannel.1", "10.244.0.0/32", "vxlan"),
      cand("cali8d3f2a1b", "10.245.0.1/32", "veth"),
      cand("cilium_host", "10.246.0.1/32", "veth"),
      cand("weave", "10.32.0.1/12", "bridge"),
      cand("vxlan.calico", "10.247.0.1/32", "vxlan"),
      cand("kube-ipvs0", "10.96.0.1/32", "dummy"),
      cand("podman1", "10.89.0.1/24", "bridge"),
      cand("veth1a2b3c", "10.248.0.1/24", "veth"),
      cand("tun0", "10.8.0.1/24", "tun"),
      cand("tap0", "10.9.0.1/24", "tun"),
      cand("vnet3", "10.10.0.1/24", "tun"),
      cand("vboxnet0", "192.168.56.1/24"),
      cand("vmnet8", "192.168.57.1/24"),
      cand("ztabcdef12", "10.147.17.1/24"),
      cand("tailscale0", "100.100.0.1/32"),
      cand("wg0", "10.66.0.1/24", "wireguard"),
      cand("lab", "10.77.0.1/24", "vxlan"),  // named like a LAN, but the kernel says overlay
      cand("gre1", "10.78.0.1/30", "gre"),
  };
  // Kinds bridge and veth do not exclude a link by themselves: br-lan, br0 and eth1 stay, while
  // docker0 and veth1a2b3c go by name. A vxlan kind is enough, as lab shows.
  EXPECT_EQ(selectPrivateLANRoutes(host, "rdv0", linuxVirtualCandidate),
            (Strings{"10.1.0.0/24", "192.168.1.0/24", "192.168.8.0/24", "192.168.9.0/24"}));
  // The Windows list stays Windows': it knows none of these names.
  EXPECT_EQ(selectPrivateLANRoutes({host[5], host[6]}, "rdv0"), (Strings{"172.18.0.0/16", "192.168.122.0/24"}));
  // With no kind given the name decides alone, in either case. A docker user network is br- and
  // exactly 12 hex digits, so the names with 10 and 13 digits below count as ordinary bridges.
  for (const char* n : {"Docker0", "BR-3F2A9C1D7E4B", "virbr1"}) EXPECT_TRUE(linuxVirtualInterface(n, "")) << n;
  for (const char* n : {"br-lan", "br-0123456789", "br-0123456789abc", "eth0", "enp3s0", "wlan0", "bond0", "eth0.10"}) {
    EXPECT_FALSE(linuxVirtualInterface(n, "")) << n;
  }
}

}  // namespace
}  // namespace rodiravo::device
