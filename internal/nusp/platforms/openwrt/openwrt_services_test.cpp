/*
 * Runs the collection and the writing of router services kept in UCI config. Fixture files go in,
 * a backend turns them into message fields or changes them through Set, and the tests compare
 * field texts, rewritten files and recorded reloads. Two shared configs mix good, odd and invalid
 * entries, so one run shows what is kept, skipped or normalised. Server and pool numbers follow
 * from the section order in those configs, so moving or adding a section shifts the expectations
 * of both the collection and the Set test. A guard object replaces the clock reader wherever time
 * fields are compared.
 */
#include "internal/nusp/platforms/openwrt/openwrt_services.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/nusp/backend.hpp"
#include "internal/nusp/platforms/common/host_commands.hpp"
#include "internal/nusp/platforms/common/message_paths.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_fixture_test.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::fieldTexts;
using testing::openWrtFixture;
namespace netip = base::netip;

// DNS server numbers run across these sections in order. The lan section keeps its servers in one
// option, the unnamed one in a list. "bogus", "resolver.example" and the zoned fe80 address must
// not become DNS client servers. The upper-case and the blank-padded proto values show that case
// and outer blanks do not matter.
const char* kNetwork =
    "config interface 'lan'\n\toption device 'br-lan'\n\toption proto 'static'\n\toption ipaddr '192.168.1.1'\n"
    "\toption netmask '255.255.255.0'\n\toption dns '192.0.2.1 192.0.2.2 bogus'\n\n"
    "config interface 'wan'\n\toption device 'eth1'\n\toption proto 'DHCP'\n\n"
    "config interface\n\toption ifname 'eth2'\n\toption proto 'pppoe'\n\tlist dns '198.51.100.1'\n"
    "\tlist dns 'resolver.example'\n\tlist dns '2001:db8::53'\n\n"
    "config interface 'guest'\n\toption proto ' Static '\n\toption ipaddr '192.168.2.1/24'\n\tlist dns 'fe80::1%br0'\n";

// The dnsmasq section is not a pool, so pools 1 to 4 are lan, wan, the unnamed section and odd.
// The last has no interface and a lease time that cannot be read, so both rows must be absent for
// it.
const char* kDHCP =
    "config dnsmasq\n\toption domainneeded '1'\n\n"
    "config dhcp 'lan'\n\toption interface 'lan'\n\toption start '100'\n\toption limit '150'\n"
    "\toption leasetime '12h'\n\toption domain ' home.lan '\n\n"
    "config dhcp 'wan'\n\toption interface 'wan'\n\toption ignore '1'\n\n"
    "config dhcp\n\toption interface 'guest'\n\toption leasetime 'infinite'\n\n"
    "config dhcp 'odd'\n\toption leasetime '1w'\n";

// The rows the interface collector would have written.
Message interfaceRows() {
  Message m;
  // Position gives the interface number. The first two names match a section's device option and
  // eth2 matches ifname, while guest has neither option and is found by its section name.
  const char* names[] = {"br-lan", "eth1", "eth2", "guest"};
  for (int i = 1; i <= 4; ++i) {
    const std::string p = "Device.IP.Interface." + std::to_string(i) + ".";
    appendField(m, p + "Name", String(names[i - 1]));
    // A placeholder the collector must overwrite in place; a second row appended for the same path
    // would break the exact list in the collection test.
    appendField(m, p + "IPv4Address.1.AddressingType", String("?"));
  }
  return m;
}

// Fixes the clock state for one scope, so the expected "Unsynchronized" does not depend on the
// host. It must be alive while the fields are collected. The destructor puts the old reader back
// even when an ASSERT leaves the test early.
struct unsyncedClock {
  // Initialised before the constructor body runs, so it holds the reader that was installed before
  // the replacement.
  std::function<std::pair<bool, bool>()> old = readKernelClockSync;
  unsyncedClock() { readKernelClockSync = [] { return std::pair<bool, bool>{false, false}; }; }
  ~unsyncedClock() { readKernelClockSync = old; }
};

TEST(OpenWrtServices, CollectionFromNetworkDHCPAndSystem) {
  openWrtFixture f;
  f.dir.write("config/network", kNetwork);
  f.dir.write("config/dhcp", kDHCP);
  // The blank second entry still occupies slot NTPServer2, but is left out of the joined
  // Client.1.Servers. The repeated name is kept in both places.
  f.dir.write("config/system", "config timeserver 'ntp'\n\tlist server 'a.pool'\n\tlist server ' '\n\tlist server 'a.pool'\n");
  auto b = f.backend();
  unsyncedClock clock;
  Message m = interfaceRows();
  b->appendOpenWrtServiceFields(m);
  // A pppoe interface is reported as DHCP: the type here is Static or DHCP, not the protocol's own
  // name.
  EXPECT_THAT(fieldTexts(m, "Device.IP.Interface."),
              ElementsAre("Device.IP.Interface.1.Name=br-lan", "Device.IP.Interface.1.IPv4Address.1.AddressingType=Static",
                          "Device.IP.Interface.2.Name=eth1", "Device.IP.Interface.2.IPv4Address.1.AddressingType=DHCP",
                          "Device.IP.Interface.3.Name=eth2", "Device.IP.Interface.3.IPv4Address.1.AddressingType=DHCP",
                          "Device.IP.Interface.4.Name=guest",
                          "Device.IP.Interface.4.IPv4Address.1.AddressingType=Static"));
  auto dns = fieldTexts(m, "Device.DNS.");
  // Numbers count usable addresses only: lan gives 1 and 2, the unnamed section 3 and 4. Skipped
  // entries use up no number, so Server.3 is not the third entry of any one list. The Set test
  // relies on this same mapping.
  const std::vector<std::string> wantDNS = {
      "Device.DNS.Client.Server.1.Enable=true", "Device.DNS.Client.Server.1.Status=Enabled",
      "Device.DNS.Client.Server.1.Alias=dns-1", "Device.DNS.Client.Server.1.DNSServer=192.0.2.1",
      "Device.DNS.Client.Server.1.Interface=Device.IP.Interface.1.", "Device.DNS.Client.Server.1.Type=Static",
      "Device.DNS.Client.Server.2.Enable=true", "Device.DNS.Client.Server.2.Status=Enabled",
      "Device.DNS.Client.Server.2.Alias=dns-2", "Device.DNS.Client.Server.2.DNSServer=192.0.2.2",
      "Device.DNS.Client.Server.2.Interface=Device.IP.Interface.1.", "Device.DNS.Client.Server.2.Type=Static",
      "Device.DNS.Client.Server.3.Enable=true", "Device.DNS.Client.Server.3.Status=Enabled",
      "Device.DNS.Client.Server.3.Alias=dns-3", "Device.DNS.Client.Server.3.DNSServer=198.51.100.1",
      "Device.DNS.Client.Server.3.Interface=Device.IP.Interface.3.", "Device.DNS.Client.Server.3.Type=Static",
      "Device.DNS.Client.Server.4.Enable=true", "Device.DNS.Client.Server.4.Status=Enabled",
      "Device.DNS.Client.Server.4.Alias=dns-4", "Device.DNS.Client.Server.4.DNSServer=2001:db8::53",
      "Device.DNS.Client.Server.4.Interface=Device.IP.Interface.3.", "Device.DNS.Client.Server.4.Type=Static",
      "Device.DNS.Client.Enable=true", "Device.DNS.Client.Status=Enabled", "Device.DNS.Client.ServerNumberOfEntries=4",
  };
  EXPECT_EQ(dns, wantDNS);
  const std::vector<std::string> wantDHCP = {
      "Device.DHCPv4.Server.PoolNumberOfEntries=4",
      "Device.DHCPv4.Server.Pool.1.Enable=true", "Device.DHCPv4.Server.Pool.1.Status=Enabled",
      "Device.DHCPv4.Server.Pool.1.Alias=lan", "Device.DHCPv4.Server.Pool.1.Order=1",
      "Device.DHCPv4.Server.Pool.1.Interface=Device.IP.Interface.1.",
      "Device.DHCPv4.Server.Pool.1.SubnetMask=255.255.255.0", "Device.DHCPv4.Server.Pool.1.IPRouters=192.168.1.1",
      "Device.DHCPv4.Server.Pool.1.MinAddress=192.168.1.100", "Device.DHCPv4.Server.Pool.1.MaxAddress=192.168.1.249",
      "Device.DHCPv4.Server.Pool.1.DNSServers=192.0.2.1,192.0.2.2,bogus",
      "Device.DHCPv4.Server.Pool.1.DomainName=home.lan", "Device.DHCPv4.Server.Pool.1.LeaseTime=43200",
      "Device.DHCPv4.Server.Pool.2.Enable=false", "Device.DHCPv4.Server.Pool.2.Status=Disabled",
      "Device.DHCPv4.Server.Pool.2.Alias=wan", "Device.DHCPv4.Server.Pool.2.Order=2",
      "Device.DHCPv4.Server.Pool.2.Interface=Device.IP.Interface.2.",
      "Device.DHCPv4.Server.Pool.3.Enable=true", "Device.DHCPv4.Server.Pool.3.Status=Enabled",
      "Device.DHCPv4.Server.Pool.3.Alias=pool-3", "Device.DHCPv4.Server.Pool.3.Order=3",
      "Device.DHCPv4.Server.Pool.3.Interface=Device.IP.Interface.4.",  // ipaddr in CIDR form: no addresses
      "Device.DHCPv4.Server.Pool.3.DNSServers=fe80::1%br0", "Device.DHCPv4.Server.Pool.3.LeaseTime=-1",
      "Device.DHCPv4.Server.Pool.4.Enable=true", "Device.DHCPv4.Server.Pool.4.Status=Enabled",
      "Device.DHCPv4.Server.Pool.4.Alias=odd", "Device.DHCPv4.Server.Pool.4.Order=4",
      "Device.DHCPv4.Server.Enable=true",
  };
  EXPECT_EQ(fieldTexts(m, "Device.DHCPv4."), wantDHCP);
  EXPECT_EQ(fieldTexts(m, "Device.Time."),
            (std::vector<std::string>{
                "Device.Time.NTPServer1=a.pool", "Device.Time.NTPServer2=", "Device.Time.NTPServer3=a.pool",
                "Device.Time.NTPServer4=", "Device.Time.NTPServer5=", "Device.Time.ClientNumberOfEntries=1",
                "Device.Time.Client.1.Enable=true", "Device.Time.Client.1.Status=Unsynchronized",
                "Device.Time.Client.1.Alias=system-ntp", "Device.Time.Client.1.Mode=Unicast",
                "Device.Time.Client.1.Port=123", "Device.Time.Client.1.Version=4",
                "Device.Time.Client.1.Servers=a.pool,a.pool"}));
}

TEST(OpenWrtServices, MissingPackagesAndNTPClientRows) {
  struct row {
    std::string system;  // "" no package
    std::vector<std::string> want;
  };
  const std::vector<std::string> five = {"Device.Time.NTPServer1=", "Device.Time.NTPServer2=", "Device.Time.NTPServer3=",
                                         "Device.Time.NTPServer4=", "Device.Time.NTPServer5="};
  // Copies the five empty slots before appending, so the rows do not affect one another.
  auto with = [&](std::vector<std::string> tail) {
    auto v = five;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  const std::vector<std::string> enabledNoServers = {
      "Device.Time.ClientNumberOfEntries=1", "Device.Time.Client.1.Enable=true",
      "Device.Time.Client.1.Status=Unsynchronized", "Device.Time.Client.1.Alias=system-ntp",
      "Device.Time.Client.1.Mode=Unicast", "Device.Time.Client.1.Port=123", "Device.Time.Client.1.Version=4",
      "Device.Time.Client.1.Servers="};
  // A missing package and a missing timeserver section both count as an enabled client without
  // servers. Switched off, the client row disappears when there are no servers, but stays with
  // Status Disabled when one is configured. The last row also shows that a single option server is
  // read like a list.
  for (const auto& r : std::vector<row>{
           {"", with(enabledNoServers)},
           {"config system\n", with(enabledNoServers)},
           {"config timeserver 'ntp'\n\toption enabled '0'\n", with({"Device.Time.ClientNumberOfEntries=0"})},
           {"config timeserver\n\toption enabled '0'\n\toption server 'x.pool'\n",
            {"Device.Time.NTPServer1=x.pool", "Device.Time.NTPServer2=", "Device.Time.NTPServer3=",
             "Device.Time.NTPServer4=", "Device.Time.NTPServer5=", "Device.Time.ClientNumberOfEntries=1",
             "Device.Time.Client.1.Enable=false", "Device.Time.Client.1.Status=Disabled",
             "Device.Time.Client.1.Alias=system-ntp", "Device.Time.Client.1.Mode=Unicast",
             "Device.Time.Client.1.Port=123", "Device.Time.Client.1.Version=4",
             "Device.Time.Client.1.Servers=x.pool"}},
       }) {
    openWrtFixture f;
    if (!r.system.empty()) f.dir.write("config/system", r.system);
    auto b = f.backend();
    unsyncedClock clock;
    Message m;
    b->appendOpenWrtServiceFields(m);
    EXPECT_EQ(fieldTexts(m, "Device.Time."), r.want) << r.system;
    // No network package: no servers. No dhcp package: no DHCPv4 object.
    EXPECT_EQ(fieldTexts(m, "Device.DNS."),
              (std::vector<std::string>{"Device.DNS.Client.Enable=false", "Device.DNS.Client.Status=Disabled",
                                        "Device.DNS.Client.ServerNumberOfEntries=0"}));
    EXPECT_TRUE(fieldTexts(m, "Device.DHCPv4.").empty());
  }
}

TEST(OpenWrtServices, Helpers) {
  auto a4 = [](const char* s) { return *netip::ParseAddr(s); };
  struct rangeRow {
    std::string router, mask, start;
    int64_t limit;
    std::string want;
  };
  for (const auto& r : std::vector<rangeRow>{
           {"192.168.1.1", "255.255.255.0", "100", 150, "192.168.1.100-192.168.1.249"},
           {"192.168.1.1", "255.255.0.0", "+5", 2, "192.168.0.5-192.168.0.6"},
           {"192.168.1.1", "255.255.255.0", "192.168.1.50", 10, "192.168.1.50-192.168.1.59"},
           {"192.168.1.1", "255.255.255.0", "10.0.0.1", 1, "10.0.0.1-10.0.0.1"},  // not checked against the subnet
           {"192.168.1.1", "255.255.255.0", "100", 0, ""},
           {"192.168.1.1", "255.255.255.0", "-1", 10, ""},
           {"192.168.1.1", "255.255.255.0", "abc", 10, ""},
           {"fd00::1", "255.255.255.0", "100", 10, ""},
       }) {
    auto got = openWrtDHCPRange(a4(r.router.c_str()), a4(r.mask.c_str()), r.start, r.limit);
    EXPECT_EQ(got ? got->first.String() + "-" + got->second.String() : "", r.want) << r.start;
  }
  EXPECT_EQ(addIPv4(a4("255.255.255.255"), 1).String(), "0.0.0.0");
  EXPECT_EQ(addIPv4(a4("10.0.0.255"), 2).String(), "10.0.1.1");

  // Fractions and combined units add up, as 1.5h and 1h30m both give 5400, and parts of a second
  // are cut off, so 2500ms gives 2. Failure also returns 0, so callers must look at the flag to
  // tell it from a real "0". A day count too large for the seconds fails instead of wrapping.
  for (const auto& [in, secs, ok] : std::vector<std::tuple<std::string, int64_t, bool>>{
           {"12h", 43200, true}, {"1d", 86400, true}, {" Infinite ", -1, true}, {"90", 90, true},
           {"1.5h", 5400, true}, {"1h30m", 5400, true}, {"0", 0, true}, {"2500ms", 2, true}, {"", 0, false},
           {"1w", 0, false}, {"xd", 0, false}, {"99999999999999999d", 0, false}}) {
    EXPECT_EQ(parseOpenWrtLeaseSeconds(in), std::make_pair(secs, ok)) << in;
  }
  using P = std::pair<uint64_t, bool>;
  EXPECT_EQ(indexedServicePath("Device.DHCPv4.Server.Pool.3.Enable", "Device.DHCPv4.Server.Pool.", ".Enable"), P(3, true));
  EXPECT_EQ(indexedServicePath("Device.DHCPv4.Server.Pool.+2.Enable", "Device.DHCPv4.Server.Pool.", ".Enable"), P(2, true));
  // Indexes start at 1, and the suffix must match to the end, so ".Enabled" is not accepted for
  // ".Enable".
  for (const char* bad : {"Device.DHCPv4.Server.Pool.0.Enable", "Device.DHCPv4.Server.Pool.x.Enable",
                          "Device.DHCPv4.Server.Pool..Enable", "Device.DHCPv4.Server.Pool.1.Enabled"}) {
    EXPECT_FALSE(indexedServicePath(bad, "Device.DHCPv4.Server.Pool.", ".Enable").second) << bad;
  }
}

TEST(OpenWrtServices, SetRows) {
  openWrtFixture f;
  f.dir.write("config/network", kNetwork);
  f.dir.write("config/dhcp", kDHCP);
  f.dir.write("config/system", "config system\n\toption hostname 'gw'\n\nconfig timeserver 'ntp'\n\toption enabled '1'\n"
                               "\tlist server 'a.pool'\n\tlist server 'b.pool'\n");
  auto b = f.backend();
  // Set returns an error that tests false on success, so ASSERT_FALSE below means the write was
  // accepted.
  auto set = [&](const std::string& path, const Value& v) { return b->Set(base::Background(), path, v); };
  auto has = [&](const std::string& pkg, const std::string& needle) {
    return f.read("config/" + pkg).find(needle) != std::string::npos;
  };

  // Time client.
  ASSERT_FALSE(set("Device.Time.Client.1.Enable", String("true")));
  EXPECT_TRUE(has("system", "option enabled '0'"));
  // Two servers exist, so slot 3 extends the list and leaves the first two as they were.
  ASSERT_FALSE(set("Device.Time.NTPServer3", String("10.0.0.1")));
  EXPECT_TRUE(has("system", "\tlist server 'a.pool'\n\tlist server 'b.pool'\n\tlist server '10.0.0.1'\n"));
  // The text is split at commas and trimmed, and the new list replaces the old one whole.
  ASSERT_FALSE(set("Device.Time.Client.1.Servers", String("c.pool, d.pool,c.pool")));
  EXPECT_TRUE(has("system", "\tlist server 'c.pool'\n\tlist server 'd.pool'\n"));
  EXPECT_FALSE(has("system", "a.pool"));
  EXPECT_TRUE(set("Device.Time.NTPServer6", String("x")).SameAs(ErrPathUnsupported));
  // One reload for each accepted write; the refused NTPServer6 adds none.
  EXPECT_EQ(f.reloads(), (std::vector<std::string>{"sysntpd|reload", "sysntpd|reload", "sysntpd|reload"}));

  // Names the NTP daemon takes on its command line.
  const std::string before = f.read("config/system");
  const std::string long65(65, 'a'), long64(64, 'b');
  // A leading dash could be read as an option there. One bad name refuses the whole list, so
  // "ok.pool" is not written either. IPv6 addresses must come without brackets.
  for (const auto& [value, text] : std::vector<std::pair<Value, std::string>>{
           {String("-ofoo"), "nusp openwrt set NTP servers: NTP server \"-ofoo\" is not a host name or IP address"},
           {String(long65), "nusp openwrt set NTP servers: NTP server \"" + long65 + "\" is longer than 64 characters"},
           {List({String("ok.pool"), String("bad name")}),
            "nusp openwrt set NTP servers: NTP server \"bad name\" is not a host name or IP address"},
           {String("[2001:db8::1]"),
            "nusp openwrt set NTP servers: NTP server \"[2001:db8::1]\" is not a host name or IP address"}}) {
    EXPECT_EQ(set("Device.Time.Client.1.Servers", value).Text(), text);
  }
  EXPECT_EQ(set("Device.Time.NTPServer1", String("-x")).Text(),
            "nusp openwrt set NTP servers: NTP server \"-x\" is not a host name or IP address");
  EXPECT_EQ(f.read("config/system"), before);
  // Eight entries, more than the five NTPServer slots, with a name of exactly 64 characters at the
  // limit.
  ASSERT_FALSE(set("Device.Time.Client.1.Servers",
                   String(long64 + ",2001:db8::1,a_b.pool,1,2,3,4,5")));  // no count limit on the router
  EXPECT_TRUE(has("system", "list server '" + long64 + "'\n\tlist server '2001:db8::1'"));

  // DHCPv4 pools: once per pool.
  f.runner.calls();
  // Counting from here keeps the reloads of the NTP writes out of the pool count.
  const size_t r0 = f.reloads().size();
  // UCI stores the inverse, so enabling writes ignore '0', also into pools that had no such
  // option.
  ASSERT_FALSE(set("Device.DHCPv4.Server.Enable", Bool(true)));
  EXPECT_EQ(f.reloads().size() - r0, 4u);
  EXPECT_TRUE(has("dhcp", "config dhcp 'wan'\n\toption interface 'wan'\n\toption ignore '0'\n"));
  EXPECT_TRUE(has("dhcp", "config dhcp\n\toption interface 'guest'\n\toption leasetime 'infinite'\n\toption ignore '0'\n"));
  ASSERT_FALSE(set("Device.DHCPv4.Server.Pool.1.Enable", String("true")));  // only a boolean true enables
  EXPECT_TRUE(has("dhcp", "option domain ' home.lan '\n\toption ignore '1'\n"));
  // Zero is written as a real duration with its unit; -1 is what stands for infinite.
  ASSERT_FALSE(set("Device.DHCPv4.Server.Pool.3.LeaseTime", Int(0)));
  EXPECT_TRUE(has("dhcp", "option leasetime '0s'"));
  ASSERT_FALSE(set("Device.DHCPv4.Server.Pool.3.LeaseTime", Int(-1)));
  EXPECT_TRUE(has("dhcp", "config dhcp\n\toption interface 'guest'\n\toption leasetime 'infinite'\n"));
  ASSERT_FALSE(set("Device.DHCPv4.Server.Pool.2.LeaseTime", Uint(3600)));
  EXPECT_TRUE(has("dhcp", "option ignore '0'\n\toption leasetime '3600s'\n"));
  const std::string dhcp = f.read("config/dhcp");
  EXPECT_EQ(set("Device.DHCPv4.Server.Pool.1.LeaseTime", Int(-2)).Text(),
            "nusp openwrt DHCP lease time must be -1 or a non-negative number of seconds");
  // A well-formed index without a pool is "not found", whereas 0 or a word never parses as an
  // index and makes the path unsupported.
  EXPECT_TRUE(set("Device.DHCPv4.Server.Pool.7.Enable", Bool(true)).SameAs(ErrPathNotFound));
  EXPECT_TRUE(set("Device.DHCPv4.Server.Pool.0.Enable", Bool(true)).SameAs(ErrPathUnsupported));
  EXPECT_TRUE(set("Device.DHCPv4.Server.Pool.one.Enable", Bool(true)).SameAs(ErrPathUnsupported));
  EXPECT_EQ(f.read("config/dhcp"), dhcp);

  // DNS client servers: one address replaced, every other entry kept in its place.
  ASSERT_FALSE(set("Device.DNS.Client.Server.4.DNSServer", String(" 2001:db8::54 ")));
  auto lists = [&](size_t i) { return b->uci->reader.readUCIConfig("network")->Sections.at(i).Lists["dns"]; };
  EXPECT_EQ(lists(2), (std::vector<std::string>{"198.51.100.1", "resolver.example", "2001:db8::54"}));
  // Replacing one address turns lan's option dns into a list and carries the unusable "bogus"
  // along.
  ASSERT_FALSE(set("Device.DNS.Client.Server.1.DNSServer", String("192.0.2.9")));
  EXPECT_EQ(lists(0), (std::vector<std::string>{"192.0.2.9", "192.0.2.2", "bogus"}));
  EXPECT_FALSE(has("network", "option dns"));
  const std::string net = f.read("config/network");
  // Server 2 exists, so these refusals come from the value: a host name or an address with a port
  // is not accepted.
  EXPECT_EQ(set("Device.DNS.Client.Server.2.DNSServer", String("dns.example")).Text(),
            "nusp openwrt invalid DNS server \"dns.example\"");
  EXPECT_EQ(set("Device.DNS.Client.Server.2.DNSServer", String("192.0.2.1:53")).Text(),
            "nusp openwrt invalid DNS server \"192.0.2.1:53\"");
  EXPECT_TRUE(set("Device.DNS.Client.Server.9.DNSServer", String("192.0.2.3")).SameAs(ErrPathNotFound));
  EXPECT_EQ(f.read("config/network"), net);
  // Passes on success and on any error other than the unsupported one.
  EXPECT_FALSE(set("Device.NUSP_DNS.Servers", String("192.0.2.1")).SameAs(ErrPathUnsupported))
      << "handed to the DNS server control";
  EXPECT_TRUE(set("Device.DNS.Client.Server.1.Alias", String("x")).SameAs(ErrPathUnsupported));
}

TEST(OpenWrtServices, UnnamedInterfaceIsWrittenByPosition) {
  openWrtFixture f;
  f.dir.write("config/network",
              "config interface 'lan'\nconfig interface 'wan'\nconfig interface\n\toption dns '192.0.2.53'\n");
  auto b = f.backend();
  auto cfg = b->uci->reader.readUCIConfig("network");
  ASSERT_TRUE(cfg);
  // Sections without DNS servers give no binding. The position in @interface[2] counts the named
  // sections too, and the empty map leaves interfaceRef empty.
  auto bindings = openWrtDNSBindings(cfg->Sections, {});
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(bindings[0].sectionRef, "@interface[2]");
  EXPECT_EQ(bindings[0].interfaceRef, "");
  ASSERT_FALSE(b->Set(base::Background(), "Device.DNS.Client.Server.1.DNSServer", String("192.0.2.54")));
  // The new server must land in the third section, with both named sections unchanged.
  EXPECT_EQ(f.read("config/network"),
            "config interface 'lan'\nconfig interface 'wan'\nconfig interface\n\tlist dns '192.0.2.54'\n");
  EXPECT_THAT(f.reloads(), ElementsAre("network|reload"));
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
