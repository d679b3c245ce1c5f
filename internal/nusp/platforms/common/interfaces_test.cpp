/*
 * Runs the interface and processor collectors on hand-built interface records, a made-up net class
 * folder and prepared uname output. Messages are mostly compared as complete maps from path to
 * text, so an unexpected field fails a test just as a missing one does.
 */
#include <gtest/gtest.h>

#include "internal/nusp/platforms/common/fakes_test.hpp"
#include "internal/nusp/platforms/common/interfaces.hpp"
#include "internal/nusp/message_testing.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using testing::tempDir;

std::vector<uint8_t> v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

// Pads head with zeros to 15 bytes and adds last: 20 01 0d b8 with 5 gives 2001:db8::5. A head
// longer than 15 bytes would be cut.
std::vector<uint8_t> v6(std::initializer_list<uint8_t> head, uint8_t last) {
  std::vector<uint8_t> out(head);
  out.resize(15, 0);
  out.push_back(last);
  return out;
}

// The index stays 0, which does no harm here: appendNetworkInterfaces numbers rows by list order
// and does not read it.
osInterface iface(std::string name, std::vector<uint8_t> hw, bool up = true, bool running = true) {
  osInterface i;
  i.name = std::move(name);
  i.hardwareAddr = std::move(hw);
  i.up = up;
  i.running = running;
  i.mtu = 1500;
  return i;
}

using nusp::testing::TextsOf;

TEST(NetworkInterfaces, SelectionNumberingAndRows) {
  tempDir d;
  const std::vector<uint8_t> mac = {0x02, 0, 0, 0, 0, 1};
  d.write("eth0/statistics/rx_bytes", "12345\n");
  // This is not a number, so no BytesSent field may appear.
  d.write("eth0/statistics/tx_bytes", "lots");
  // The file x serves only to make the bridge folder exist, which is what isWiredPort looks for.
  // The phy80211 and device folders below are made the same way.
  d.write("br0/bridge/x", "");
  d.write("wlan0/phy80211/x", "");
  d.write("veth1@if7/device/x", "");

  osInterface lo = iface("lo", {}, true, true);
  lo.loopback = true;
  osInterface eth0 = iface("eth0", mac);
  eth0.addrs = {{v4(192, 168, 1, 5), v4(255, 255, 255, 0)},
                {v6({0x20, 0x01, 0x0d, 0xb8}, 5), v6({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0)},
                {v4(10, 0, 0, 1), v4(255, 0, 0, 0)}};
  std::vector<uint8_t> mapped(10, 0);
  mapped.insert(mapped.end(), {0xff, 0xff, 172, 16, 0, 9});
  eth0.addrs.push_back({mapped, std::vector<uint8_t>(16, 0xff)});  // a 16-byte mask not in mapped form: null
  // With no hardware address and no cellular name, tun0 gets no row. wwan0 has no hardware address
  // either, but its name keeps it in.
  osInterface tun0 = iface("tun0", {});
  // Up but not running, so its status must be Dormant.
  osInterface wwan0 = iface("wwan0", {}, true, false);
  osInterface br0 = iface("br0", mac, false, false);
  // It is listed because the flag is unset, yet its type is Loopback because that is judged by the
  // lo prefix of the name.
  osInterface lonely = iface("lo-bridge", mac);  // not flagged loopback
  osInterface vlan = iface("eth0.100", mac);
  osInterface wlan = iface("wlan0", mac);
  // The name does not start with eth, so its device folder is what makes it a wired port.
  osInterface veth = iface("veth1@if7", mac);
  // Eight bytes of hardware address are enough to be listed but rule out an Ethernet row. The
  // address error must not remove the fields written before it.
  osInterface fw = iface("fw0", {1, 2, 3, 4, 5, 6, 7, 8});
  fw.addrsErr = base::Error::New("netlink: busy");

  Message m;
  // Ten interfaces go in and eight rows come out, as lo and tun0 are dropped. eth0 and veth1@if7
  // get Ethernet rows, hence the count of 2.
  appendNetworkInterfaces(m, d.path(), {lo, eth0, tun0, wwan0, br0, lonely, vlan, wlan, veth, fw});
  auto t = TextsOf(m);
  const std::map<std::string, std::string> want = {
      {"Device.IP.Interface.1.Name", "eth0"},
      {"Device.IP.Interface.1.Enable", "true"},
      {"Device.IP.Interface.1.Status", "Up"},
      {"Device.IP.Interface.1.Type", "Normal"},
      {"Device.IP.Interface.1.MaxMTUSize", "1500"},
      {"Device.IP.Interface.1.Stats.BytesReceived", "12345"},
      {"Device.IP.Interface.1.LowerLayers", "Device.Ethernet.Interface.1."},
      {"Device.Ethernet.Interface.1.Enable", "true"},
      {"Device.Ethernet.Interface.1.Status", "Up"},
      {"Device.Ethernet.Interface.1.Name", "eth0"},
      {"Device.Ethernet.Interface.1.MACAddress", "02:00:00:00:00:01"},
      {"Device.IP.Interface.1.IPv4Address.1.IPAddress", "192.168.1.5"},
      {"Device.IP.Interface.1.IPv4Address.1.SubnetMask", "255.255.255.0"},
      {"Device.IP.Interface.1.IPv4Address.1.AddressingType", "DHCP"},
      {"Device.IP.Interface.1.IPv6Address.1.IPAddress", "2001:db8::5"},
      {"Device.IP.Interface.1.IPv6Address.1.Prefix", "2001:db8::/64"},
      {"Device.IP.Interface.1.IPv4Address.2.IPAddress", "10.0.0.1"},
      {"Device.IP.Interface.1.IPv4Address.2.SubnetMask", "255.0.0.0"},
      {"Device.IP.Interface.1.IPv4Address.2.AddressingType", "DHCP"},
      {"Device.IP.Interface.1.IPv4Address.3.IPAddress", "172.16.0.9"},
      {"Device.IP.Interface.1.IPv4Address.3.SubnetMask", ""},
      {"Device.IP.Interface.1.IPv4Address.3.AddressingType", "DHCP"},
      {"Device.IP.Interface.2.Name", "wwan0"},
      {"Device.IP.Interface.2.Enable", "true"},
      {"Device.IP.Interface.2.Status", "Dormant"},
      {"Device.IP.Interface.2.Type", "Normal"},
      {"Device.IP.Interface.2.MaxMTUSize", "1500"},
      {"Device.IP.Interface.3.Name", "br0"},
      {"Device.IP.Interface.3.Enable", "false"},
      {"Device.IP.Interface.3.Status", "Down"},
      {"Device.IP.Interface.3.Type", "Normal"},
      {"Device.IP.Interface.3.MaxMTUSize", "1500"},
      {"Device.IP.Interface.4.Name", "lo-bridge"},
      {"Device.IP.Interface.4.Enable", "true"},
      {"Device.IP.Interface.4.Status", "Up"},
      {"Device.IP.Interface.4.Type", "Loopback"},
      {"Device.IP.Interface.4.MaxMTUSize", "1500"},
      {"Device.IP.Interface.5.Name", "eth0.100"},
      {"Device.IP.Interface.5.Enable", "true"},
      {"Device.IP.Interface.5.Status", "Up"},
      {"Device.IP.Interface.5.Type", "Normal"},
      {"Device.IP.Interface.5.MaxMTUSize", "1500"},
      {"Device.IP.Interface.6.Name", "wlan0"},
      {"Device.IP.Interface.6.Enable", "true"},
      {"Device.IP.Interface.6.Status", "Up"},
      {"Device.IP.Interface.6.Type", "Normal"},
      {"Device.IP.Interface.6.MaxMTUSize", "1500"},
      {"Device.IP.Interface.7.Name", "veth1@if7"},
      {"Device.IP.Interface.7.Enable", "true"},
      {"Device.IP.Interface.7.Status", "Up"},
      {"Device.IP.Interface.7.Type", "Normal"},
      {"Device.IP.Interface.7.MaxMTUSize", "1500"},
      {"Device.IP.Interface.7.LowerLayers", "Device.Ethernet.Interface.2."},
      {"Device.Ethernet.Interface.2.Enable", "true"},
      {"Device.Ethernet.Interface.2.Status", "Up"},
      {"Device.Ethernet.Interface.2.Name", "veth1@if7"},
      {"Device.Ethernet.Interface.2.MACAddress", "02:00:00:00:00:01"},
      {"Device.IP.Interface.8.Name", "fw0"},
      {"Device.IP.Interface.8.Enable", "true"},
      {"Device.IP.Interface.8.Status", "Up"},
      {"Device.IP.Interface.8.Type", "Normal"},
      {"Device.IP.Interface.8.MaxMTUSize", "1500"},
      {"Device.Ethernet.InterfaceNumberOfEntries", "2"},
  };
  EXPECT_EQ(t, want);
  // The map loses the order of the fields, so the first and last are checked on the message
  // itself.
  EXPECT_EQ(m.Fields().front().Path, "Device.IP.Interface.1.Name");
  EXPECT_EQ(m.Fields().back().Path, "Device.Ethernet.InterfaceNumberOfEntries");

  Message none;
  // tun0 is dropped, so wlan0 becomes row 1. Being wireless it has no lower layer, and the
  // Ethernet count is left out.
  appendNetworkInterfaces(none, d.path(), {tun0, wlan});
  EXPECT_FALSE(none.Get("Device.Ethernet.InterfaceNumberOfEntries"));
  EXPECT_FALSE(none.Get("Device.IP.Interface.1.LowerLayers"));
}

TEST(NetworkInterfaces, WiredPortAndStats) {
  tempDir d;
  d.write("eth1/wireless/x", "");
  // There is no device entry here: the eth name alone must make it a wired port. The same holds no
  // longer for eth0@if3 below, because of the @.
  d.write("eth2/x", "");
  d.write("eth0@if3/x", "");
  EXPECT_TRUE(isWiredPort(d.path(), "eth2"));
  EXPECT_FALSE(isWiredPort(d.path(), "eth1"));
  EXPECT_FALSE(isWiredPort(d.path(), "eth0@if3"));
  EXPECT_FALSE(isWiredPort(" ", "eth2"));
  EXPECT_FALSE(isWiredPort(d.path(), "../eth2"));
  EXPECT_FALSE(isWiredPort(d.path(), ""));
  d.write("eth2/statistics/rx_packets", " 7 \n");
  // This is one more than the largest 64-bit unsigned number, so the counter must be left out, not
  // clamped or wrapped.
  d.write("eth2/statistics/tx_dropped", "18446744073709551616");
  Message m;
  appendNetworkInterfaceStats(&m, "P.", d.path(), "eth2");
  EXPECT_EQ(TextsOf(m), (std::map<std::string, std::string>{{"P.Stats.PacketsReceived", "7"}}));
  // A null message must simply return; the test passes by not crashing.
  appendNetworkInterfaceStats(nullptr, "P.", d.path(), "eth2");
}

TEST(CPUInfo, ArchitectureAndRunner) {
  // The inputs include a trailing newline and upper case, which must not affect the match, and an
  // unknown machine that maps to nothing.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"aarch64\n", "arm"}, {"armv7l", "arm"}, {"AMD64", "x86_64"}, {"i686", "i386"}, {"mips", "mipseb"},
           {"mipsle", "mipsel"}, {"ppc64le", "powerpc"}, {"riscv64", ""}, {"", ""}}) {
    EXPECT_EQ(tr181Architecture(in), out) << in;
  }
  testing::recordingRunner r;
  r.outputs["uname|-m"] = "aarch64\n";
  Message m;
  collectCPUInfoStatic(base::Background(), r.runner(), m);
  EXPECT_EQ(TextsOf(m), (std::map<std::string, std::string>{{"Device.DeviceInfo.ProcessorNumberOfEntries", "1"},
                                                           {"Device.DeviceInfo.Processor.1.Architecture", "arm"}}));
  testing::recordingRunner riscv;
  riscv.outputs["uname"] = "riscv64";
  Message none;
  // Both calls share one message that must stay empty: riscv64 has no mapping, and a null runner
  // ends the collector at once.
  collectCPUInfoStatic(base::Background(), riscv.runner(), none);
  collectCPUInfoStatic(base::Background(), nullptr, none);
  EXPECT_TRUE(none.Fields().empty());
}

TEST(NetworkInterfaces, CellularNames) {
  for (const char* n : {"wwan0", "rmnet_data0", "qmimux0", "mhi0", "usb0", "eth1", "bridge0", "wan", "wan0"}) {
    EXPECT_TRUE(isCellularNetdev(n)) << n;
  }
  // Wwan0 fails because case matters; wan1 and bridge1 fail because only wan, wan0 and bridge0 are
  // accepted as whole names.
  for (const char* n : {"tun0", "Wwan0", "wan1", "bridge1"}) EXPECT_FALSE(isCellularNetdev(n)) << n;
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
