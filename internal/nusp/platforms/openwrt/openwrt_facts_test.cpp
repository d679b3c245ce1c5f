/*
 * Checks the OpenWrt backend's device facts, its state file, and the fixed set and delete paths.
 * The tests build a small router out of files and canned bus replies in a fixture, take a backend
 * from it, then compare message fields, file contents and the recorded service reloads. Snapshot
 * tests cover which source wins when several could supply a fact. State and set tests cover what
 * is written, what is refused, and which script is reloaded. The kernel clock reader is a
 * replaceable global, so tests that depend on it swap it for their own scope.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/base/files.hpp"
#include "internal/base/log.hpp"
#include "internal/nusp/platforms/common/host_commands.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_backend.hpp"
#include "internal/nusp/platforms/openwrt/openwrt_fixture_test.hpp"
#include "internal/nusp/validate.hpp"

namespace rodiravo::nusp::platforms {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using testing::fieldTexts;
using testing::openWrtFixture;

// The kernel clock reader answers as told while the test runs.
struct clockSync {
  // The member initializer runs before the constructor body, so this holds the previous reader and
  // not the replacement.
  std::function<std::pair<bool, bool>()> old = readKernelClockSync;
  explicit clockSync(bool synced, bool known) {
    // The two flags are captured by value, so the installed function does not refer back to the
    // constructor's arguments.
    readKernelClockSync = [=] { return std::pair<bool, bool>{synced, known}; };
  }
  // Without this, later tests in the same process would keep the fake answer.
  ~clockSync() { readKernelClockSync = old; }
};

// Turns a missing field into a visible marker, so a test can tell "not reported" from "reported as
// empty".
std::string value(const Message& m, const std::string& path) {
  auto v = m.Get(path);
  return v ? ValueToString(*v) : "<absent>";
}

// No bus reply is set up here, so the facts must come from the release file, the proc files, the
// network class folder and UCI.
TEST(OpenWrtSnapshot, WithoutTheBusFilesFillIn) {
  openWrtFixture f;
  f.dir.write("etc/openwrt_release",
              "DISTRIB_ID='OpenWrt'\nDISTRIB_RELEASE='23.05.3'\nDISTRIB_DEVICE_MODEL='Acme Router X1'\n"
              "DISTRIB_TARGET='ramips/mt7621'\nDISTRIB_ARCH='mipsel_24kc'\nDISTRIB_SERIAL='SN-REL'\n");
  f.dir.write("proc/hostname", " gw1 \n");
  f.dir.write("proc/uptime", "3600.75 100.0\n");
  // MemAvailable is preferred over MemFree: the reported free memory is 128000, not 1000.
  f.dir.write("proc/meminfo", "MemTotal:  256000 kB\nMemFree: 1000 kB\nMemAvailable: 128000 kB\n");
  f.dir.write("proc/tcp_congestion_control", "bbr\n");
  f.dir.write("proc/disable_ipv6", "1\n");
  f.dir.write("net/eth0/address", "00:00:00:00:00:00\n");
  f.dir.write("net/br-lan/address", "a4:bb:6d:01:02:03\n");
  f.dir.write("config/system", "config system\n\toption hostname 'gw1'\n\toption zonename 'Europe/Berlin'\n");
  auto b = f.backend();
  clockSync clock(true, true);
  base::LogCapture logs;
  auto m = b->collectAll(base::Background());
  const std::vector<std::string> want = {
      "Device.RootDataModelVersion=2.20",
      "Device.DeviceInfo.Manufacturer=Acme",
      "Device.DeviceInfo.ManufacturerOUI=A4BB6D",  // eth0 is all zero
      "Device.DeviceInfo.ModelName=Acme Router X1",
      "Device.DeviceInfo.ModelNumber=Acme Router X1",
      "Device.DeviceInfo.Description=Acme Router X1 / 23.05.3",
      "Device.DeviceInfo.ProductClass=ramips/mt7621",
      "Device.DeviceInfo.SerialNumber=SN-REL",
      "Device.DeviceInfo.HardwareVersion=mipsel_24kc",
      "Device.DeviceInfo.SoftwareVersion=23.05.3",
      "Device.DeviceInfo.ProvisioningCode=",
      "Device.DeviceInfo.UpTime=3600",
      "Device.DeviceInfo.HostName=gw1",
      "Device.DeviceInfo.FriendlyName=gw1",
      "Device.DeviceInfo.MemoryStatus.Total=256000",
      "Device.DeviceInfo.MemoryStatus.Free=128000",
  };
  // The snapshot's opening fields are compared in order, so moving one of them fails the test as
  // surely as a wrong value. The size check comes first because it keeps the iterator range below
  // within bounds.
  auto got = fieldTexts(*&m);
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + want.size()), want);
  EXPECT_EQ(value(m, "Device.DeviceInfo.NetworkProperties.TCPImplementation"), "BBR");
  EXPECT_EQ(value(m, "Device.Time.CurrentLocalTime"), "2023-11-14T22:13:20Z");  // the backend's clock
  EXPECT_EQ(value(m, "Device.Time.LocalTimeZone"), "Europe/Berlin");
  EXPECT_EQ(value(m, "Device.Time.Status"), "Synchronized");
  EXPECT_EQ(value(m, "Device.IP.IPv6Enable"), "false");
  EXPECT_EQ(value(m, "Device.IP.IPv6Status"), "Disabled");
  EXPECT_EQ(value(m, "Device.IP.InterfaceNumberOfEntries"), "2");  // the net class entries
  EXPECT_EQ(value(m, "Device.Firewall.Enable"), "true");            // no firewall package
  EXPECT_EQ(value(m, "Device.Firewall.LastChange"), "<absent>");
  // Each of the two failing bus sources must be logged exactly once while collection carries on.
  // Counting the lines also catches a source that is queried, and fails, twice.
  int board = 0, system = 0;
  for (const auto& l : logs.Messages()) {
    board += l.find("source=openwrt.board continue_on_error=true") != std::string::npos;
    system += l.find("source=openwrt.system continue_on_error=true") != std::string::npos;
  }
  EXPECT_EQ(board, 1);
  EXPECT_EQ(system, 1);
}

// Where the bus and a file both offer a fact, the bus wins: uptime is 42 from the reply, not 9999
// from proc. Fractions are cut off, so 42.9 becomes 42.
TEST(OpenWrtSnapshot, BusRepliesComeFirst) {
  openWrtFixture f;
  // The model is empty on purpose, which makes the board name stand in for it. The unknown member
  // "x" must be ignored.
  f.bus["system.board"] =
      R"({"hostname":"board-host","model":"","board_name":"acme,x1","system":"MediaTek MT7621","kernel":"5.15.1",)"
      R"("release":{"distribution":"OpenWrt","target":"ramips/mt7621","description":"OpenWrt 23.05.3 r1"},"x":1})";
  // Memory arrives in bytes and is reported in units of 1024: 2097152 becomes 2048. The localtime
  // is 3600 seconds after 1700000000, which is why the expected time below reads 23:13:20 rather
  // than 22:13:20.
  f.bus["system.info"] = R"({"localtime":1700003600,"uptime":42.9,"memory":{"total":2097152,"free":1048576}})";
  // The entry with a blank name is not counted, while "wan" counts even though it is down, giving
  // 2.
  f.bus["network.interface.dump"] =
      R"({"interface":[{"interface":"lan","up":true},{"interface":" "},{"interface":"wan","up":false}]})";
  f.dir.write("proc/uptime", "9999\n");
  f.dir.write("proc/serial-number", "  SN-DT \n");
  f.dir.write("config/firewall", "config defaults\n\toption disabled '1'\n");
  auto b = f.backend();
  auto m = b->collectAll(base::Background());
  EXPECT_EQ(value(m, "Device.DeviceInfo.HostName"), "board-host");  // no kernel file
  EXPECT_EQ(value(m, "Device.DeviceInfo.ModelName"), "acme,x1");
  EXPECT_EQ(value(m, "Device.DeviceInfo.Manufacturer"), "acme,x1");
  EXPECT_EQ(value(m, "Device.DeviceInfo.HardwareVersion"), "MediaTek MT7621");
  EXPECT_EQ(value(m, "Device.DeviceInfo.SoftwareVersion"), "OpenWrt 23.05.3 r1");
  EXPECT_EQ(value(m, "Device.DeviceInfo.SerialNumber"), "SN-DT");
  EXPECT_EQ(value(m, "Device.DeviceInfo.UpTime"), "42");
  EXPECT_EQ(value(m, "Device.DeviceInfo.MemoryStatus.Total"), "2048");
  EXPECT_EQ(value(m, "Device.DeviceInfo.MemoryStatus.Free"), "1024");  // free when available is missing
  EXPECT_EQ(value(m, "Device.Time.CurrentLocalTime"), "2023-11-14T23:13:20Z");
  EXPECT_EQ(value(m, "Device.IP.InterfaceNumberOfEntries"), "2");
  EXPECT_EQ(value(m, "Device.Firewall.Enable"), "false");
  EXPECT_NE(value(m, "Device.Firewall.LastChange"), "<absent>");

  // A reply of the wrong shape is an error, not a crash.
  EXPECT_FALSE(decodeOpenWrtBoardInfo(R"({"model":7})"));
  // Each of these replies is valid JSON with a wrong type in one place: a number for text, text
  // for an object, a number for an interface entry, an array at the top.
  EXPECT_FALSE(decodeOpenWrtSystemInfo(R"({"memory":"x"})"));
  EXPECT_FALSE(decodeOpenWrtInterfaceDump(R"({"interface":[1]})"));
  EXPECT_FALSE(decodeOpenWrtInterfaceDump("[]"));
}

// The sources are tried in order: the first word of the model, then the trimmed DISTRIB_ID, then
// the board's distribution, and last the fixed name "OpenWrt". A model made only of spaces counts
// as empty.
TEST(OpenWrtSnapshot, ManufacturerRules) {
  openWrtBoardInfo board;
  board.release.distribution = "LEDE";
  const std::map<std::string, std::string> withID = {{"DISTRIB_ID", " Vendor "}}, none;
  EXPECT_EQ(guessOpenWrtManufacturer(withID, "TP-Link Archer C7 v5", board), "TP-Link");
  EXPECT_EQ(guessOpenWrtManufacturer(withID, "  ", board), "Vendor");
  EXPECT_EQ(guessOpenWrtManufacturer(none, "", board), "LEDE");
  EXPECT_EQ(guessOpenWrtManufacturer(none, "", openWrtBoardInfo{}), "OpenWrt");
}

// All-zero and blank addresses do not qualify, so the result is empty rather than 000000.
TEST(OpenWrtSnapshot, NoQualifyingInterfaceLeavesTheOUIOut) {
  openWrtFixture f;
  f.dir.write("net/eth0/address", "00:00:00:00:00:00\n");
  f.dir.write("net/lo/address", "00:00:00:00:00:00\n");
  f.dir.write("net/wg0/address", "\n");
  auto b = f.backend();
  EXPECT_EQ(b->readManufacturerOUI(), "");
  // Dashes and dots are accepted as separators. eth1 alone would give 021122, but once eth0 holds
  // a usable address its first six digits, 001122, are returned.
  f.dir.write("net/eth1/address", "02-11-22-33-44-55\n");
  f.dir.write("net/eth0/address", "0011.2233.4455\n");  // eth0 first, whatever the order
  EXPECT_EQ(b->readManufacturerOUI(), "001122");
}

// Enable is true when either the client or the server side is on, and a disabled service reports
// "Disabled" whatever the kernel clock says.
TEST(OpenWrtSnapshot, TimeStatusRules) {
  struct row {
    std::string timeserver;
    bool synced;
    std::vector<std::string> want;  // Enable, Status, clients, servers
  };
  // The first row shows that a missing "enabled" option means enabled. The third has the client
  // off but enable_server on, so Enable is true with no clients and one server. The last has "off"
  // read as false, yet its server list still makes the client count 1.
  const std::vector<row> rows = {
      {"", false, {"true", "Unsynchronized", "1", "0"}},
      {"\toption enabled '0'\n", true, {"false", "Disabled", "0", "0"}},
      {"\toption enabled '0'\n\toption enable_server '1'\n", true, {"true", "Synchronized", "0", "1"}},
      {"\toption enabled 'off'\n\tlist server '0.pool.ntp.org'\n", false, {"false", "Disabled", "1", "0"}},
  };
  for (const auto& r : rows) {
    openWrtFixture f;
    // The extra options are appended right after the timeserver header, so they belong to that
    // section and not to "system".
    f.dir.write("config/system", "config system\nconfig timeserver 'ntp'\n" + r.timeserver);
    auto b = f.backend();
    clockSync clock(r.synced, true);
    Message m;
    b->appendBaseFields(m, b->readSnapshot(base::Background()));
    EXPECT_EQ((std::vector<std::string>{value(m, "Device.Time.Enable"), value(m, "Device.Time.Status"),
                                        value(m, "Device.Time.ClientNumberOfEntries"),
                                        value(m, "Device.Time.ServerNumberOfEntries")}),
              r.want)
        << r.timeserver;
  }
}

// The stored address is masked to its prefix length: /48 keeps the first three groups, so
// fd12:3456:789a:1::1 becomes fd12:3456:789a::. A length above 128, such as /200, or text that is
// no prefix leaves the field out instead of reporting a bad value.
TEST(OpenWrtSnapshot, ULAPrefix) {
  struct row {
    std::string stored, want;
  };
  for (const auto& r : std::vector<row>{{"fd12:3456:789a:1::1/48", "fd12:3456:789a::/48"},
                                        {"fdaa::/64", "fdaa::/64"},
                                        {"fd12::/200", "<absent>"},
                                        {"auto", "<absent>"}}) {
    openWrtFixture f;
    f.dir.write("config/network", "config globals 'globals'\n\toption ula_prefix '" + r.stored + "'\n");
    auto b = f.backend();
    Message m;
    b->appendBaseFields(m, b->readSnapshot(base::Background()));
    EXPECT_EQ(value(m, "Device.IP.ULAPrefix"), r.want) << r.stored;
  }
}

TEST(OpenWrtState, FileRules) {
  openWrtFixture f;
  f.dir.write("proc/hostname", "gw1\n");
  auto b = f.backend();
  const std::vector<std::string> info = {"Device.DeviceInfo."};
  // Collects afresh on each call, so the pair reflects the state file as it is at that moment.
  auto collect = [&] {
    auto m = b->Collect(base::Background(), info);
    return std::make_pair(value(*m, "Device.DeviceInfo.FriendlyName"), value(*m, "Device.DeviceInfo.ProvisioningCode"));
  };
  // No file: the host name, an empty code.
  EXPECT_EQ(collect(), std::make_pair(std::string("gw1"), std::string("")));

  const std::string path = f.dir.file("state/usp-openwrt.json");
  // An empty text is not stored as a member, so the file is created as an empty object.
  ASSERT_FALSE(b->Set(base::Background(), "Device.DeviceInfo.FriendlyName", String("")));
  EXPECT_EQ(f.read("state/usp-openwrt.json"), "{}");
#if !defined(_WIN32)  // Windows keeps no modes
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving only the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
  // A second name for the old file: a rename leaves it as it was, an
  // in-place write would change it.
  std::filesystem::create_hard_link(base::FsPath(path), base::FsPath(f.dir.file("old-state")));

  // Two separate updates: the second must read back the first one's member and keep it, or the
  // name would be lost when the code is written.
  ASSERT_FALSE(b->Set(base::Background(), "Device.DeviceInfo.FriendlyName", String("Lobby AP")));
  ASSERT_FALSE(b->Set(base::Background(), "Device.DeviceInfo.ProvisioningCode", String("PC-7")));
  EXPECT_EQ(f.read("state/usp-openwrt.json"), "{\n  \"friendly_name\": \"Lobby AP\",\n  \"provisioning_code\": \"PC-7\"\n}");
  EXPECT_EQ(collect(), std::make_pair(std::string("Lobby AP"), std::string("PC-7")));
  // The hard link still shows the old content, which proves the file was replaced by rename. The
  // temporary name must be gone as well.
  EXPECT_EQ(f.read("old-state"), "{}");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // Delete clears one member at a time.
  const std::vector<std::string> del = {"Device.DeviceInfo.FriendlyName"};
  ASSERT_FALSE(b->Delete(base::Background(), del));
  EXPECT_EQ(f.read("state/usp-openwrt.json"), "{\n  \"provisioning_code\": \"PC-7\"\n}");
  const std::vector<std::string> del2 = {"Device.DeviceInfo.ProvisioningCode"};
  ASSERT_FALSE(b->Delete(base::Background(), del2));
  EXPECT_EQ(f.read("state/usp-openwrt.json"), "{}");

  // A broken file is logged, then replaced with only the new member.
  f.dir.write("state/usp-openwrt.json", "{\"friendly_name\": ");
  base::LogCapture logs;
  // The JSON is cut off after the key, so nothing from it is used and the name falls back to the
  // host name.
  EXPECT_EQ(collect(), std::make_pair(std::string("gw1"), std::string("")));
  EXPECT_TRUE(logs.Contains("source=openwrt.state continue_on_error=true"));
  ASSERT_FALSE(b->Set(base::Background(), "Device.DeviceInfo.ProvisioningCode", String("PC-8")));
  EXPECT_EQ(f.read("state/usp-openwrt.json"), "{\n  \"provisioning_code\": \"PC-8\"\n}");
}

TEST(OpenWrtState, UnreadableFileIsLeftAlone) {
  openWrtFixture f;
  auto b = f.backend();
  // A folder where the file should be: the update fails and nothing is lost.
  std::filesystem::create_directories(f.dir.file("state/usp-openwrt.json/keep"));
  // The error must reach the caller, and the child folder still being there shows that the failed
  // update did not clear the path to make room.
  EXPECT_TRUE(b->Set(base::Background(), "Device.DeviceInfo.FriendlyName", String("x")));
  EXPECT_TRUE(std::filesystem::exists(f.dir.file("state/usp-openwrt.json/keep")));
}

// Walks the settable paths one after another on a single backend. Order matters, since the reload
// list near the end is compared as one sequence.
TEST(OpenWrtFixedSet, GoldenUCIAndReloads) {
  openWrtFixture f;
  f.dir.write("config/system",
              "config system\n\toption hostname 'OpenWrt'\n\toption timezone 'UTC'\n\n"
              "config timeserver 'ntp'\n\toption enabled '1'\n");
  f.dir.write("config/network", "config globals 'globals'\n\toption ula_prefix 'fd00::/48'\n");
  f.dir.write("config/firewall", "config defaults\n\toption input 'ACCEPT'\n");
  // The zone file's last line is the POSIX rule that should end up in etc/TZ; the lines before it
  // stand for binary data.
  f.dir.write("zoneinfo/Europe/Berlin", "TZif2...binary...\nCET-1CEST,M3.5.0,M10.5.0/3\n");
  // This file sits where "../outside/zone" would lead from the zone folder. If that name were
  // followed, etc/TZ would hold EVIL0.
  f.dir.write("outside/zone", "x\nEVIL0\n");
  auto b = f.backend();
  auto set = [&](const char* path, const Value& v) { return b->Set(base::Background(), path, v); };
  auto opt = [&](const std::string& pkg, const std::string& needle) {
    return f.read("config/" + pkg).find(needle) != std::string::npos;
  };
  // Bytes not listed are zero. Six bytes of 0xff make a 48-bit mask, and the address starts
  // fd12:3456 with zeros after it, so the stored text is fd12:3456::/48.
  std::array<uint8_t, 16> addr{0xfd, 0x12, 0x34, 0x56};
  std::array<uint8_t, 16> mask{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

  ASSERT_FALSE(set("Device.Time.Enable", String("true")));  // only a boolean true enables
  EXPECT_TRUE(opt("system", "config timeserver 'ntp'\n\toption enabled '0'\n"));
  // The spaces around the path must not prevent a match.
  ASSERT_FALSE(set(" Device.Time.Enable ", Bool(true)));
  EXPECT_TRUE(opt("system", "option enabled '1'"));

  ASSERT_FALSE(set("Device.IP.ULAPrefix", String("fd99::/48")));
  EXPECT_TRUE(opt("network", "option ula_prefix 'fd99::/48'"));
  ASSERT_FALSE(set("Device.IP.ULAPrefix", IP6Prefix(addr, mask)));
  EXPECT_TRUE(opt("network", "option ula_prefix 'fd12:3456::/48'"));
  // Built from parts to carry the prefix type with a payload of sixteen bytes, which is refused as
  // a malformed blob. The error names the reason but leaves its path empty.
  auto bad = Value::FromParts(TypeTag::kIP6Prefix, 0, 0, std::string(16, '\0'));
  auto err = set("Device.IP.ULAPrefix", bad);
  ASSERT_NE(base::As<ValidationError>(err), nullptr);
  EXPECT_EQ(base::As<ValidationError>(err)->Reason, "invalid IPv6 prefix blob");
  EXPECT_EQ(base::As<ValidationError>(err)->Path, "");
  err = set("Device.IP.ULAPrefix", Uint(48));
  ASSERT_NE(base::As<ValidationError>(err), nullptr);
  EXPECT_EQ(base::As<ValidationError>(err)->Reason, "unsupported prefix value type");
  EXPECT_TRUE(opt("network", "fd12:3456::/48"));  // refusals write nothing

  // UCI stores the opposite sense: Enable false is written as disabled '1'.
  ASSERT_FALSE(set("Device.Firewall.Enable", Bool(false)));
  EXPECT_TRUE(opt("firewall", "option disabled '1'"));
  ASSERT_FALSE(set("Device.Firewall.Enable", Bool(true)));
  EXPECT_TRUE(opt("firewall", "option disabled '0'"));

  // UCI keeps the zone name as given, while etc/TZ gets the rule looked up from the zone file. A
  // name without a zone file, such as EST5EDT, is written to etc/TZ as it stands.
  ASSERT_FALSE(set("Device.Time.LocalTimeZone", String("Europe/Berlin")));
  EXPECT_TRUE(opt("system", "option timezone 'Europe/Berlin'"));
  EXPECT_EQ(f.read("etc/TZ"), "CET-1CEST,M3.5.0,M10.5.0/3\n");
  ASSERT_FALSE(set("Device.Time.LocalTimeZone", String("EST5EDT")));
  EXPECT_EQ(f.read("etc/TZ"), "EST5EDT\n");
  ASSERT_FALSE(set("Device.Time.LocalTimeZone", String("../outside/zone")));
  EXPECT_EQ(f.read("etc/TZ"), "../outside/zone\n");  // never looked up outside the zone folder

  // UCI stores the text untouched, spaces included, while both host name files get the trimmed
  // form.
  ASSERT_FALSE(set("Device.DeviceInfo.HostName", String("  edge-7 ")));
  EXPECT_TRUE(opt("system", "option hostname '  edge-7 '"));
  EXPECT_EQ(f.read("proc/hostname"), "edge-7\n");
  EXPECT_EQ(f.read("etc/hostname"), "edge-7\n");

  // One reload for each accepted change: two for time, two for the prefix, two for the firewall,
  // then three time zones and one host name under "system". The two refused prefixes add nothing.
  EXPECT_EQ(f.reloads(), (std::vector<std::string>{"sysntpd|reload", "sysntpd|reload", "network|reload",
                                                   "network|reload", "firewall|reload", "firewall|reload",
                                                   "system|reload", "system|reload", "system|reload",
                                                   "system|reload"}));

  // Line breaks and NUL never reach a file.
  const std::string before = f.read("config/system") + f.read("config/network");
  for (const auto& [path, text] : std::vector<std::pair<const char*, std::string>>{
           {"Device.DeviceInfo.HostName", "gw\nconfig evil"},
           {"Device.Time.LocalTimeZone", "UTC\r"},
           {"Device.IP.ULAPrefix", std::string("fd00::/48\0x", 11)}}) {
    // All three are refused with an error from the UCI layer, before either package or the
    // persistent host name changes, as the comparisons below confirm.
    EXPECT_THAT(set(path, String(text)).Text(), HasSubstr("uci: option")) << path;
  }
  EXPECT_EQ(f.read("config/system") + f.read("config/network"), before);
  EXPECT_EQ(f.read("etc/hostname"), "edge-7\n");
}

// The persistent file fails after UCI and the kernel host name were already updated. Those changes
// stay in place, and the error names the step and the file that failed.
TEST(OpenWrtFixedSet, HostnamePersistenceErrorReachesTheCaller) {
  openWrtFixture f;
  f.dir.write("config/system", "config system\n\toption hostname 'OpenWrt'\n");
  auto b = f.backend();
  // A folder where the persistent file should be cannot be written.
  std::filesystem::create_directories(f.dir.file("etc/hostname/x"));
  auto err = b->Set(base::Background(), "Device.DeviceInfo.HostName", String("gw2"));
  EXPECT_THAT(err.Text(), HasSubstr("nusp openwrt setHostname persistence: " + f.dir.file("etc/hostname") + ": "));
  EXPECT_THAT(f.read("config/system"), HasSubstr("option hostname 'gw2'"));  // UCI holds the new name
  EXPECT_EQ(f.read("proc/hostname"), "gw2\n");
}

// Deleting removes only the option's own line: the section header and the unrelated option x stay,
// and the network is reloaded once. The path is given with spaces around it, which must be trimmed
// here as in Set.
TEST(OpenWrtDelete, ULAPrefixLeavesTheRestOfTheSection) {
  openWrtFixture f;
  f.dir.write("config/network", "config globals 'globals'\n\toption ula_prefix 'fd00::/48'\n\toption x '1'\n");
  auto b = f.backend();
  const std::vector<std::string> paths = {" Device.IP.ULAPrefix "};
  ASSERT_FALSE(b->Delete(base::Background(), paths));
  EXPECT_EQ(f.read("config/network"), "config globals 'globals'\n\toption x '1'\n");
  EXPECT_THAT(f.reloads(), ElementsAre("network|reload"));
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
